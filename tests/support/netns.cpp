// Private network namespaces for unit tests (see netns.h).
#include "netns.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

bool enter_private_netns(std::string *why)
{
    // Only the calling thread moves; threads already running stay in the old namespace, so this
    // has to come before any are started.
    if (unshare(CLONE_NEWNET) != 0) {
        if (why != nullptr)
            *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        if (why != nullptr)
            *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first and IFF_UP is added, so the others keep their values.
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP;
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    // The reason is built before close(), which could change errno.
    if (!ok && why != nullptr)
        *why = std::string("loopback up: ") + std::strerror(errno);
    close(s);
    return ok;
}

bool write_sysctl(const std::string &key, const std::string &value)
{
    std::ofstream out("/proc/sys/" + key);
    out << value << "\n";
    // Closing flushes the buffered text, so a value the kernel rejects may show up as a failure
    // only here.
    out.close();
    return !out.fail();
}

int run_command(const std::string &cmd)
{
    const int status = std::system(cmd.c_str());
    // A command that exits with 3 gives 3; a shell ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testsupport
