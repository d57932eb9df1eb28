/*
 * Stands in for the pulse backend by installing a table of two static functions, which reach the
 * object through the file-level pointer current. Both look their descriptor up with find(), count
 * the call and then answer from the Source the test has filled in.
 */
#include "pulse_double.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace testsupport {
namespace {

Pulses *current = nullptr;

std::string resolved(const std::string &path) {
    char buf[PATH_MAX];
    // A path that cannot be resolved is compared as written.
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

std::string file_of(int fd) {
    char proc[48], buf[PATH_MAX];
    std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so one octet is kept free for it.
    ssize_t n = readlink(proc, buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    buf[n] = '\0';
    return buf;
}

}  // namespace

Pulses::Pulses() {
    static const pulse_backend table = {enable, fetch};
    current = this;
    previous_ = pulse_backend_install(&table);
}

Pulses::~Pulses() {
    pulse_backend_install(previous_);
    if (current == this) current = nullptr;
}

Pulses::Source &Pulses::source(const std::string &path) { return paths_[path]; }
Pulses::Source &Pulses::source(int fd) { return fds_[fd]; }

Pulses::Source *Pulses::find(int fd) {
    auto f = fds_.find(fd);
    if (f != fds_.end()) return &f->second;
    std::string file = file_of(fd);
    if (file.empty()) return nullptr;
    // Paths are resolved at each lookup, so a link made after source() was called still matches.
    for (auto &[path, src] : paths_)
        if (resolved(path) == file) return &src;
    return nullptr;
}

int Pulses::enable(int fd) {
    Source *s = current->find(fd);
    if (s == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    s->enables++;
    if (s->enable_err != 0) {
        errno = s->enable_err;
        return -1;
    }
    return 0;
}

int Pulses::fetch(int fd, pulse_event *ev) {
    Source *s = current->find(fd);
    if (s == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    s->fetches++;
    if (s->fetch_failures != 0) {
        // A positive count runs down and a negative one stays: with 2, two fetches fail and the
        // third delivers. Queued pulses are not used up by failures.
        if (s->fetch_failures > 0) s->fetch_failures--;
        errno = s->fetch_err;
        return -1;
    }
    if (!s->next.empty()) {
        s->last = s->next.front();
        s->next.pop_front();
    }
    *ev = s->last;
    return 0;
}

}  // namespace testsupport
