// What the Autokey sources share among themselves (not part of crypto.h's
// interface): the file-name rule, the key loader that tells a missing file
// from an unusable one, the parts of crypto_reset, and the debug lines.
#pragma once

#include <cstddef>

#include "crypto.h"
#include "logging.h"

#define DPRINTF(lvl, ...)                         \
    do {                                          \
        if (debug >= (lvl)) mprintf(__VA_ARGS__); \
    } while (0)

// Longest path of a key, certificate or seed file.
#define MAXFILENAME 255

// The file-name rule: a name starting with '/' as it is, any other under
// keysdir ("%s/%s"). False, and nothing stored, when the path would pass
// MAXFILENAME characters (a path is refused, never cut).
bool crypto_path(const char *name, char *path, size_t size);

// crypto_key, and *corrupt (when given) true when the file exists but its
// key cannot be read (a wrong password, no key in it).
key_info *crypto_key_load(const char *cp, const char *passwd1, sockaddr_u *addr, bool *corrupt);

// Frees cinfo and pkinfo, clears cert_host, the keys and the identity keys.
void crypto_reset_certs(void);
// Frees the configured strings and sys_hostname, sys_groupname; restores
// the random-status seam.
void crypto_reset_setup(void);
