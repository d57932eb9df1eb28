// Internal to the key modules: the digests the library can actually run,
// looked up once per digest id and kept until atexit_ssl_cleanup.
#pragma once

#include <openssl/evp.h>

// The digest id for a name in any case, with unknown names starting with
// "m" or "M" taken as MD5; 0 for any other unknown name (or one too long
// for the text ring).
int keys_nid_from_name(const char *text);
// The digest for id, or NULL when the library names it but cannot start
// it (or does not know it); *size gets its length.
const EVP_MD *keys_digest(int nid, unsigned *size);
// "key type %s %u octet digests are too big, max %lu" on the log and on
// standard error.
void keys_report_too_big(int nid, unsigned size);
// The longest digest a MAC may carry.
#define KEYS_MAX_DIGEST 20u
