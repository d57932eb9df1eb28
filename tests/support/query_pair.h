// The open host of the query programs' tests and fuzz targets: a datagram
// socket pair, the program's end (fds[0]) as sockfd, the test's end
// (fds[1]) playing the server.
#pragma once

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "query_transport.h"

namespace querytest {

// The pair as the open host "127.0.0.1", both waits set to wait: 0, or -1
// when no pair could be made (nothing changes then).
inline int pair_host(int fds[2], struct timeval wait = {0, 200000})
{
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0)
        return -1;
    sockfd = fds[0];
    havehost = 1;
    std::strcpy(currenthost, "127.0.0.1");
    tvout = tvsout = wait;
    return 0;
}

// No host open; both ends closed.
inline void unpair_host(int fds[2])
{
    havehost = 0;
    sockfd = -1;
    for (int i = 0; i < 2; i++) {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
}

// Every datagram waiting at fd, in order.
inline std::vector<std::string> waiting_datagrams(int fd)
{
    std::vector<std::string> out;
    char buf[1024];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) >= 0)
        out.emplace_back(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace querytest
