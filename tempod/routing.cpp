// The routing socket: netlink route notices schedule interface rescans.
#include "routing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "iosignal.h"
#include "logging.h"
#include "timer.h"
#include "watched_fds.h"

// Turns kernel notices about links, addresses and routes into requests for an interface rescan.
// Setup binds a netlink socket and registers process_routing_msgs as the receiver of its reader.
// Each receiver call takes one datagram into a static buffer, has routing_msgs_rescans count the
// messages that matter, and sets the interface timer once, however many there were.
static constexpr size_t ROUTING_READ_SIZE = 5120;

// New and deleted links, addresses and routes.
static bool asks_for_rescan(unsigned type)
{
    switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        return true;
    default:
        return false;
    }
}

// off never passes len, so the unsigned len - off cannot wrap. An empty buffer returns 0.
int routing_msgs_rescans(const u_char *buf, size_t len)
{
    int rescans = 0;
    size_t off = 0;
    while (len - off >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr hdr;
        std::memcpy(&hdr, buf + off, sizeof(hdr)); // the buffer need not be aligned
        // A length of 0 would give a step of 0 and loop for ever.
        if (hdr.nlmsg_len < sizeof(struct nlmsghdr) || hdr.nlmsg_len > len - off)
            break;
        if (asks_for_rescan(hdr.nlmsg_type)) {
            rescans++;
            if (debug > 2)
                mprintf("routing message op = %d: scheduling interface update\n",
                        hdr.nlmsg_type);
        } else if (debug > 3) {
            mprintf("routing message op = %d: ignored\n", hdr.nlmsg_type);
        }
        // Messages start on 4-byte boundaries, so a length of 18 advances by 20. An unpadded last
        // message ends the walk after it has been counted.
        size_t step = NLMSG_ALIGN(hdr.nlmsg_len);
        if (step > len - off)
            break;
        off += step;
    }
    return rescans;
}

// The reader leaves the list before it is freed, and the caller must not touch it afterwards.
static void disable_reader(asyncio_reader *reader)
{
    remove_asyncio_reader(reader);
    delete_asyncio_reader(reader);
}

void process_routing_msgs(asyncio_reader *reader)
{
    static u_char buffer[ROUTING_READ_SIZE];
    ssize_t cnt;
    do
        cnt = recv(reader->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    while (cnt < 0 && errno == EINTR);
    if (cnt < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (errno == ENOBUFS) {
            // The kernel dropped notices: what they said is unknown, so
            // look at the interfaces again.
            timer_interfacetimeout(current_time + 2);
            return;
        }
        msyslog(LOG_ERR, "i/o error on routing socket %m - disabling");
        disable_reader(reader);
        return;
    }
    if (routing_msgs_rescans(buffer, static_cast<size_t>(cnt)) > 0)
        timer_interfacetimeout(current_time + 2);
}

void init_async_notifications(void)
{
    int fd = socket(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0) {
        msyslog(LOG_ERR, "unable to open routing socket (%m) - using polled interface update");
        return;
    }
    struct sockaddr_nl sa {};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                   RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) < 0) {
        msyslog(LOG_ERR, "unable to open routing socket (%m) - using polled interface update");
        // Closed after logging, because close could change the errno that %m prints.
        close(fd);
        return;
    }
    fd = move_fd(fd);
    make_socket_nonblocking(fd);
    init_socket_sig(fd);
    asyncio_reader *reader = new_asyncio_reader();
    // Both fields are filled in before the reader is added, since input may arrive from then on.
    reader->fd = fd;
    reader->receiver = process_routing_msgs;
    add_asyncio_reader(reader, FD_TYPE_SOCKET);
    msyslog(LOG_INFO, "Listening on routing socket on fd #%d for interface updates", fd);
}
