/*
 * Supplies two tables of file operations that differ only in how they open: one opens the path it
 * is given, the other the path last set by cmn_kmem_file_bind. Seeks, reads, writes and closes are
 * shared and act on whichever descriptor the open returned.
 */
#include "cmn_kmem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

int dev_open(const char *name, int flags) { return ::open(name, flags | O_CLOEXEC); }

int dev_seek(int fd, std::uint64_t location) {
    // A location beyond the largest offset becomes negative and is refused
    // by lseek (EINVAL).
    return ::lseek(fd, static_cast<off_t>(location), SEEK_SET) == static_cast<off_t>(-1) ? -1 : 0;
}

ssize_t dev_read4(int fd, std::int32_t *value) { return ::read(fd, value, sizeof *value); }

ssize_t dev_write4(int fd, std::int32_t value) { return ::write(fd, &value, sizeof value); }

int dev_close(int fd) { return ::close(fd); }

std::string bound_path;
bool bound = false;
bool bound_read_only = false;

int file_open(const char *, int flags) {
    if (!bound) {
        errno = ENOENT;
        return -1;
    }
    // Only the access mode is replaced: O_RDWR becomes O_RDONLY and other flags stay, so later
    // writes on the descriptor fail.
    if (bound_read_only) flags = (flags & ~O_ACCMODE) | O_RDONLY;
    return ::open(bound_path.c_str(), flags | O_CLOEXEC);
}

}  // namespace

const cmn_kmem cmn_kmem_device = {dev_open, dev_seek, dev_read4, dev_write4, dev_close};
const cmn_kmem cmn_kmem_file = {file_open, dev_seek, dev_read4, dev_write4, dev_close};

void cmn_kmem_file_bind(const char *path, bool read_only) {
    // Affects later opens only; descriptors already open keep their file.
    bound = path != nullptr;
    bound_path = path ? path : "";
    bound_read_only = read_only;
}
