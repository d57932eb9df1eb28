/*
 * Gives I/O tests a network namespace of their own, shell commands run from it and socket
 * addresses parsed from text.
 */
#include "io_testing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "socktoa.h"

namespace iotest {

bool enter_private_netns(std::string *why)
{
    // Moves only the calling thread; threads already running stay in the old namespace.
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        *why = "socket";
        return false;
    }
    struct ifreq ifr {};
    std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
    // A fresh namespace starts with lo down. The flags are read first so that only IFF_UP is added
    // to them.
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    if (!ok)
        *why = "cannot bring lo up";
    return ok;
}

int sh(const std::string &cmd)
{
    int rc = std::system(cmd.c_str());
    // A shell ended by a signal gives -1, as does a system() call that cannot create the child.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string sh_out(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

sockaddr_u addr(const char *text, u_short port)
{
    sockaddr_u a;
    ZERO_SOCK(&a);
    EXPECT_EQ(decodenetnum(text, &a), 1) << text;
    SET_PORT(&a, port);
    return a;
}

} // namespace iotest
