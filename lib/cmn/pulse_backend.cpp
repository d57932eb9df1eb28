/*
 * Answers enable and fetch through a replaceable table whose default talks to Linux PPS devices.
 * Both default calls first turn the descriptor into a PPS descriptor with pps_fd_of, which looks
 * in mapped, then tries the descriptor itself, then searches sysfs for the terminal's source. The
 * result is cached, so the search and the open are not repeated for each pulse. Failures come back
 * as -1 and are not cached, so the next call tries again.
 */
#include "pulse_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/pps.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

namespace {

std::string sysfs_root = "/sys";

// The PPS device a descriptor is read through: the descriptor itself when
// it is a PPS device, else the /dev/ppsN of its terminal's source, opened
// here and kept while the descriptor names the same file.
struct mapping {
    dev_t dev;
    ino_t ino;
    int pps_fd;
    bool own;  // pps_fd was opened here
};
// Keyed by the caller's descriptor number, which can be reused after a close; dev and ino tell
// whether it still names the same file.
std::map<int, mapping> mapped;

void forget(int fd) {
    auto it = mapped.find(fd);
    if (it == mapped.end()) return;
    // Only a descriptor opened here is closed; otherwise pps_fd is the caller's own.
    if (it->second.own) close(it->second.pps_fd);
    mapped.erase(it);
}

bool is_pps_device(int fd) {
    int caps = 0;
    return ioctl(fd, PPS_GETCAP, &caps) == 0;
}

// "/dev/pts/3" and "pts3" name the same terminal: the line discipline
// names its source after the driver and the line's number.
std::string plain_name(const std::string &path) {
    std::string s = path.compare(0, 5, "/dev/") == 0 ? path.substr(5) : path;
    s.erase(std::remove(s.begin(), s.end(), '/'), s.end());
    return s;
}

int pps_fd_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    auto it = mapped.find(fd);
    if (it != mapped.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino)
        return it->second.pps_fd;
    forget(fd);  // the number now names another file
    if (is_pps_device(fd)) {
        mapped[fd] = mapping{st.st_dev, st.st_ino, fd, false};
        return fd;
    }
    char proc[48], tty[256];
    std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    // readlink writes no terminator, so one byte is held back for it. A descriptor that is not a
    // terminal takes the same error path as a failed readlink.
    ssize_t n = isatty(fd) ? readlink(proc, tty, sizeof(tty) - 1) : -1;
    if (n <= 0) {
        errno = ENOTTY;
        return -1;
    }
    tty[n] = '\0';
    std::string dev = pulse_pps_device_for_tty(sysfs_root.c_str(), tty);
    if (dev.empty()) {
        errno = ENOTTY;
        return -1;
    }
    int pfd = open(dev.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A device that cannot be opened for writing is tried again read-only, which leaves errno from
    // the second attempt.
    if (pfd < 0) pfd = open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (pfd < 0) return -1;
    if (!is_pps_device(pfd)) {
        // Closed before errno is set, because close may change it.
        close(pfd);
        errno = ENOTTY;
        return -1;
    }
    mapped[fd] = mapping{st.st_dev, st.st_ino, pfd, true};
    return pfd;
}

int linux_enable(int fd) {
    int pfd = pps_fd_of(fd);
    if (pfd < 0) return -1;
    struct pps_kparams kp {};
    if (ioctl(pfd, PPS_GETPARAMS, &kp) != 0) return -1;
    // Capture that is already on needs no write, so this succeeds even without the privilege
    // PPS_SETPARAMS requires.
    if (kp.mode & PPS_CAPTUREASSERT) return 0;
    // add the assert edge to what the source's other users asked for
    kp.api_version = PPS_API_VERS;
    kp.mode |= PPS_CAPTUREASSERT;
    return ioctl(pfd, PPS_SETPARAMS, &kp) == 0 ? 0 : -1;
}

int linux_fetch(int fd, pulse_event *ev) {
    int pfd = pps_fd_of(fd);
    if (pfd < 0) return -1;
    struct pps_fdata fdata {};
    fdata.timeout.sec = 0;  // a zero timeout: the last pulse, at once
    fdata.timeout.nsec = 0;
    fdata.timeout.flags = 0;
    int r;
    // A signal can interrupt the ioctl; only EINTR is retried, and other errors go to the caller.
    do
        r = ioctl(pfd, PPS_FETCH, &fdata);
    while (r != 0 && errno == EINTR);
    if (r != 0) return -1;
    ev->sec = fdata.info.assert_tu.sec;
    // Truncated, not rounded: 999999999 ns becomes 999999, so usec never reaches a full second.
    ev->usec = fdata.info.assert_tu.nsec / 1000;
    ev->sequence = fdata.info.assert_sequence;
    return 0;
}

const pulse_backend *current = &pulse_backend_linux;

}  // namespace

const struct pulse_backend pulse_backend_linux = {linux_enable, linux_fetch};

const struct pulse_backend *pulse_backend_install(const struct pulse_backend *table) {
    const pulse_backend *old = current;
    current = table != nullptr ? table : &pulse_backend_linux;
    return old;
}

void pulse_backend_reset(void) {
    current = &pulse_backend_linux;
    sysfs_root = "/sys";
}

int pulse_enable(int fd) { return current->enable(fd); }
int pulse_fetch(int fd, pulse_event *ev) { return current->fetch(fd, ev); }

// Affects later searches only; a descriptor already in mapped keeps its device.
void pulse_linux_set_sysfs_root(const char *root) {
    sysfs_root = root != nullptr ? root : "/sys";
}

std::string pulse_pps_device_for_tty(const char *root, const char *tty_path) {
    std::string dir = std::string(root) + "/class/pps";
    std::vector<std::string> names;
    // A directory that cannot be opened leaves names empty, and the result is then the empty
    // string.
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).compare(0, 3, "pps") == 0) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives no fixed order, so sorting makes the choice repeatable. The order is by text:
    // pps10 comes before pps2.
    std::sort(names.begin(), names.end());
    const std::string want = plain_name(tty_path);
    for (const std::string &name : names) {
        std::ifstream in(dir + "/" + name + "/path");
        std::string path;
        // A source with no readable path line is passed over, and the search goes on.
        if (!std::getline(in, path)) continue;
        while (!path.empty() && (path.back() == ' ' || path.back() == '\n' || path.back() == '\r'))
            path.pop_back();
        // Either the exact path or the plain name may match, so a source path "pts3" matches
        // "/dev/pts/3".
        if (!path.empty() && (path == tty_path || plain_name(path) == want)) return "/dev/" + name;
    }
    return std::string();
}
