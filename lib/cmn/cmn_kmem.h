// The kernel memory device: 4-octet values read and written at byte
// locations of a device file. Linux here has no such device (neither
// /dev/kmem nor /dev/mem exists), so the device implementation simply opens
// the path it is given and fails as the system says; a stand-in backed by a
// regular file lets tests drive the same calls.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct cmn_kmem {
    // Opens the named device (open(2) flags); a descriptor, or -1 with errno.
    int (*open)(const char *name, int flags);
    // Moves to the location, counted from the start; 0, or -1 with errno.
    int (*seek)(int fd, std::uint64_t location);
    // Reads one value in host order: the octets read (4 when whole), or -1
    // with errno.
    ssize_t (*read4)(int fd, std::int32_t *value);
    // Writes one value in host order: the octets written, or -1 with errno.
    ssize_t (*write4)(int fd, std::int32_t value);
    int (*close)(int fd);
};

// The device itself, on the path the caller names.
extern const cmn_kmem cmn_kmem_device;

// The stand-in: every open, whatever the name, opens the bound regular file
// instead (read-only when read_only is set, as a device the caller may read
// but not write). Seeks, reads and writes act on that file.
extern const cmn_kmem cmn_kmem_file;
// Binds the stand-in to a file (the path is copied); nullptr unbinds, after
// which its opens fail with ENOENT.
void cmn_kmem_file_bind(const char *path, bool read_only);
