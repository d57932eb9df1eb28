#include "io_testing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging.h"

namespace iotest {

bool enter_private_netns(std::string *why)
{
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

LogCapture::LogCapture()
{
    char tmpl[] = "/tmp/iotest-log-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd != -1)
        close(fd);
    path_ = tmpl;
    change_logfile(path_.c_str(), 0);
}

LogCapture::~LogCapture()
{
    logging_reset();
    unlink(path_.c_str());
}

std::vector<std::string> LogCapture::lines() const
{
    if (syslog_file != nullptr)
        fflush(syslog_file);
    std::ifstream in(path_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

int LogCapture::count(const std::string &text) const
{
    int n = 0;
    for (const auto &l : lines())
        n += l.find(text) != std::string::npos;
    return n;
}

} // namespace iotest
