// The routing socket's reader: the bounded walk over netlink messages and
// what one read schedules.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "io_testing.h"
#include "routing.h"
#include "timer.h"
#include "watched_fds.h"

namespace {

// A message of a type with `extra` octets of body; len overrides the
// length field when not 0.
void put_msg(std::vector<u_char> *buf, int type, size_t extra, u_int32 len = 0)
{
    struct nlmsghdr h {};
    // The length covers the header and body but not the padding, as netlink requires. An extra of
    // 3 gives a length of 19, while the buffer below grows by 20, so the next header starts on a
    // 4-octet boundary.
    h.nlmsg_len = len != 0 ? len : static_cast<u_int32>(sizeof(h) + extra);
    h.nlmsg_type = static_cast<u_short>(type);
    size_t at = buf->size();
    buf->resize(at + NLMSG_ALIGN(sizeof(h) + extra), 0);
    std::memcpy(buf->data() + at, &h, sizeof(h));
}

TEST(RoutingWalk, CountsRescanTypesAndStopsAtBadLengths)
{
    struct msg {
        int type;
        size_t extra;
        u_int32 len;
    };
    struct walk_case {
        const char *what;
        std::vector<msg> msgs;
        size_t cut; // octets cut off the end
        int rescans;
    };
    // In the mixed row the three types that ask for no rescan are NLMSG_DONE, RTM_GETADDR and
    // RTM_NEWNEIGH, which leaves 6 of 9. NLMSG_DONE is skipped and does not end the walk. In the
    // rows with a bad length, a valid RTM_NEWADDR after the bad one must stay uncounted, because
    // without a usable length the next header cannot be found.
    const walk_case cases[] = {
        {"mixed types",
         {{RTM_NEWADDR, 8, 0}, {NLMSG_DONE, 4, 0}, {RTM_DELLINK, 16, 0}, {RTM_GETADDR, 0, 0},
          {RTM_NEWROUTE, 12, 0}, {RTM_DELADDR, 8, 0}, {RTM_NEWLINK, 0, 0}, {RTM_DELROUTE, 3, 0},
          {RTM_NEWNEIGH, 8, 0}},
         0, 6},
        {"length below the header ends the walk",
         {{RTM_NEWADDR, 8, 0}, {RTM_NEWADDR, 8, 8}, {RTM_NEWADDR, 8, 0}}, 0, 1},
        {"length 0 ends the walk", {{RTM_NEWADDR, 8, 1}, {RTM_NEWADDR, 8, 0}}, 0, 0},
        {"length beyond the read ends the walk", {{RTM_DELADDR, 8, 0}, {RTM_NEWADDR, 8, 4096}},
         0, 1},
        {"a truncated last message is not taken", {{RTM_NEWADDR, 8, 0}, {RTM_NEWADDR, 40, 0}},
         20, 1},
        {"a short tail is ignored", {{RTM_NEWADDR, 8, 0}, {RTM_NEWADDR, 0, 0}}, 4, 1},
    };
    for (const walk_case &c : cases) {
        std::vector<u_char> buf;
        for (const msg &m : c.msgs)
            put_msg(&buf, m.type, m.extra, m.len);
        // Cutting 20 octets leaves 36 of the second message's 56, so its header is whole but its
        // body is not. Cutting 4 from a bare 16-octet header leaves 12, too few even to read a
        // length.
        buf.resize(buf.size() - c.cut);
        EXPECT_EQ(routing_msgs_rescans(buf.data(), buf.size()), c.rescans) << c.what;
    }
    EXPECT_EQ(routing_msgs_rescans(nullptr, 0), 0);
}

// Puts one end of a datagram socket pair in the place of the routing socket. Datagrams keep their
// boundaries, so one send is what one read returns. The reader gets sv[0], and the test keeps
// sv[1] to write to.
class RoutingReader : public ::testing::Test {
protected:
    int sv[2] = {-1, -1};
    asyncio_reader *reader = nullptr;
    void SetUp() override
    {
        watched_fds_reset();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        reader = new_asyncio_reader();
        reader->fd = sv[0];
        reader->receiver = process_routing_msgs;
        add_asyncio_reader(reader, FD_TYPE_SOCKET);
        current_time = 1000;
        // Zero stands for no rescan scheduled, so the tests can tell an untouched timer from one
        // set to current_time plus 2.
        interface_timer = 0;
    }
    void TearDown() override
    {
        if (sv[1] != -1)
            close(sv[1]);
        watched_fds_reset();
    }
};

TEST_F(RoutingReader, OneReadOfManyNoticesSchedulesOneRescanTwoSecondsOn)
{
    std::vector<u_char> buf;
    // Ten rescan notices travel in one datagram. The timer must become 1000 + 2 however many of
    // them are counted.
    for (int i = 0; i < 10; i++)
        put_msg(&buf, i % 2 ? RTM_NEWADDR : RTM_DELADDR, 16);
    put_msg(&buf, RTM_NEWNEIGH, 16);
    ASSERT_EQ(send(sv[1], buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
    process_routing_msgs(reader);
    EXPECT_EQ(interface_timer, 1002u);

    interface_timer = 0; // nothing to read: nothing happens
    // An empty socket must not be taken for a read error, so the reader has to stay on the list.
    process_routing_msgs(reader);
    EXPECT_EQ(interface_timer, 0u);
    EXPECT_EQ(asyncio_reader_list, reader);

    buf.clear(); // only ignored types
    put_msg(&buf, RTM_NEWNEIGH, 16);
    ASSERT_GT(send(sv[1], buf.data(), buf.size(), 0), 0);
    process_routing_msgs(reader);
    EXPECT_EQ(interface_timer, 0u);
    remove_asyncio_reader(reader);
    delete_asyncio_reader(reader);
}

TEST_F(RoutingReader, ReadErrorDisablesTheReader)
{
    iotest::LogCapture log;
    // Copied now because the reader is freed before the last checks need the number.
    int fd = reader->fd;
    // A read error: the descriptor is not a socket any more.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // dup2 replaces the socket under the same descriptor number, so the reader's own fd field
    // needs no change.
    ASSERT_EQ(dup2(p[0], fd), fd);
    close(p[0]);
    close(p[1]);
    process_routing_msgs(reader); // reader freed
    EXPECT_TRUE(log.contains("i/o error on routing socket"));
    EXPECT_TRUE(log.contains("- disabling"));
    EXPECT_EQ(asyncio_reader_list, nullptr);
    EXPECT_EQ(fd_list, nullptr);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed
    EXPECT_FALSE(fd_isset(&activefds, fd));
}

TEST(RoutingSocket, OpensInAPrivateNamespaceAndHearsAddressChanges)
{
    std::string why;
    // The test adds an address to lo, so it runs only where that cannot touch the host's own
    // network.
    if (!iotest::enter_private_netns(&why))
        GTEST_SKIP() << why;
    // The default action of SIGIO would end the test process.
    signal(SIGIO, SIG_IGN); // the socket raises it; no handler here
    watched_fds_reset();
    iotest::LogCapture log;
    init_async_notifications();
    ASSERT_NE(asyncio_reader_list, nullptr);
    asyncio_reader *r = asyncio_reader_list;
    EXPECT_TRUE(log.contains("Listening on routing socket on fd #" + std::to_string(r->fd) +
                             " for interface updates"));
    EXPECT_TRUE(fd_isset(&activefds, r->fd));
    current_time = 50;
    interface_timer = 0;
    ASSERT_EQ(iotest::sh("ip addr add 10.9.0.1/24 dev lo"), 0);
    struct pollfd p = {r->fd, POLLIN, 0};
    // The wait is bounded, so a notice that does not come fails the test after two seconds and
    // does not hang it.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    process_routing_msgs(r);
    EXPECT_EQ(interface_timer, 52u);
    remove_asyncio_reader(r);
    delete_asyncio_reader(r);
}

} // namespace
