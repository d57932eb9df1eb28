// Packet and device input through the input handler, the marks it leaves
// for the main loop, and sending; each test in a private network
// namespace of its own (ctest runs every test in its own process).
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "init_lib.h"
#include "interface.h"
#include "io_testing.h"
#include "iosignal.h"
#include "logging.h"
#include "ntp_io.h"
#include "peer.h"
#include "receive.h"
#include "recvbuf.h"
#include "socktoa.h"
#include "systime.h"
#include "watched_fds.h"
#include "worker.h"

namespace {

using iotest::addr;

// Sends real datagrams over loopback, and clock data over a pseudo-terminal, then calls
// input_handler() by hand to see what it queues, counts and holds back. Most tests send, wait
// until the descriptor is readable, call the handler, then take buffers with
// get_full_recv_buffer() and give them back with freerecvbuf(). Work that the handler merely marks
// is done by io_run_deferred(), which also ends a hold on input once the queue is empty. Buffers,
// descriptors and counters are global, so the fixture resets them around each test.
bool wait_readable(int fd, int ms = 2000)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// For a UDP socket on Linux this is the size of the next waiting datagram, not the sum of all, so
// 0 shows that no datagram with data is left. It stays -1 if the call fails.
int queued_octets(int fd)
{
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

class Io : public ::testing::Test {
protected:
    // The records made by record(), kept apart from ep_list so that TearDown() can free them even
    // after a test has emptied that list.
    std::vector<local_interface *> made;

    void SetUp() override
    {
        std::string why;
        // Without a private namespace the test cannot own port 123 or change addresses, so it is
        // skipped with the reason.
        if (!iotest::enter_private_netns(&why))
            GTEST_SKIP() << why;
        signal(SIGIO, SIG_IGN); // the handler is called by hand here
        ipv4_works = ipv6_works = 1;
        watched_fds_reset();
        io_reset();
        interface_reset();
        reset_recvbuff();
        // Exactly 10 buffers: tests below count on the eleventh datagram finding none. A test that
        // needs more resets the pool and makes a larger one.
        init_recvbuff(10);
    }
    void TearDown() override
    {
        // The sockets are closed through the descriptor list before their records are freed, and
        // ep_list is emptied right after, so that it keeps no pointer to freed memory.
        for (local_interface *ep : made) {
            if (ep->fd != -1)
                close_and_delete_fd_from_list(ep->fd);
            if (ep->bfd != -1)
                close_and_delete_fd_from_list(ep->bfd);
            std::free(ep);
        }
        ep_list = nullptr;
        mc4_list = mc6_list = nullptr;
        reset_recvbuff();
        watched_fds_reset();
        io_reset();
    }

    // A record with its socket, appended to ep_list.
    local_interface *record(const char *text, const char *name, int ignore, u_int32 flags)
    {
        local_interface *ep = static_cast<local_interface *>(std::calloc(1, sizeof(*ep)));
        // calloc leaves 0, which is a valid descriptor, so both are set to -1, the value
        // TearDown() takes for "not open".
        ep->fd = ep->bfd = -1;
        ep->sin = addr(text);
        ep->family = static_cast<u_short>(AF(&ep->sin));
        std::snprintf(ep->name, sizeof(ep->name), "%s", name);
        ep->flags = flags;
        ep->ignore_packets = ignore;
        // The third argument is 1 for a wildcard, which makes its bind exclusive; ordinary
        // addresses are opened with 0 so that they can share the port with it.
        ep->fd = open_socket(&ep->sin, 0, (flags & INT_WILDCARD) ? 1 : 0, ep);
        EXPECT_NE(ep->fd, -1) << text;
        // Walks to the last link, so that ep_list keeps the order in which the records were made.
        local_interface **pp = &ep_list;
        while (*pp != nullptr)
            pp = &(*pp)->link;
        *pp = ep;
        made.push_back(ep);
        return ep;
    }

    // Closes the sockets of the records made so far and empties ep_list,
    // for the next case of a table.
    void forget_records()
    {
        for (local_interface *ep : made)
            if (ep->fd != -1) {
                close_and_delete_fd_from_list(ep->fd);
                // The record stays in made and is freed in TearDown(); -1 keeps its descriptor
                // from being closed a second time there, when the number may belong to something
                // else.
                ep->fd = -1;
            }
        ep_list = nullptr;
    }

    // A client socket on 127.0.0.1.
    int client()
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        // Port 0 lets the kernel choose a free port, which a test can read back with
        // getsockname().
        sockaddr_u me = addr("127.0.0.1", 0);
        EXPECT_EQ(bind(s, &me.sa, SOCKLEN(&me)), 0);
        return s;
    }
    static void send_to(int s, const char *to, const char *data, size_t len)
    {
        sockaddr_u dst = addr(to);
        ASSERT_EQ(sendto(s, data, len, 0, &dst.sa, SOCKLEN(&dst)), static_cast<ssize_t>(len));
    }
};

TEST_F(Io, DatagramsAreQueuedCountedOrThrownAway)
{
    local_interface *wild = record("0.0.0.0", "v4wildcard", 1, INT_UP | INT_WILDCARD);
    local_interface *lo = record("127.0.0.1", "lo", 0, INT_UP | INT_LOOPBACK);
    int c = client();
    l_fp ts;
    // An arbitrary time, handed to the handler as its clock reading. Finding it in a buffer shows
    // that it was copied and not read anew.
    ts.l_ui = 3900000000u;
    ts.l_uf = 0x12345678u;

    // three to 127.0.0.1: queued, with one arrival time
    for (int i = 0; i < 3; i++)
        send_to(c, "127.0.0.1", "abcdefgh", 8);
    ASSERT_TRUE(wait_readable(lo->fd));
    input_handler(&ts);
    EXPECT_EQ(handler_calls, 1u);
    // handler_pkts goes up by one for the call although three datagrams were read;
    // packets_received counts the datagrams.
    EXPECT_EQ(handler_pkts, 1u);
    EXPECT_EQ(packets_received, 3u);
    EXPECT_EQ(lo->received, 3);
    EXPECT_EQ(full_recvbuffs(), 3u);
    sockaddr_u me;
    socklen_t melen = sizeof(me);
    getsockname(c, &me.sa, &melen);
    for (int i = 0; i < 3; i++) {
        recvbuf *rb = get_full_recv_buffer();
        ASSERT_NE(rb, nullptr);
        EXPECT_EQ(rb->dstadr, lo);
        EXPECT_EQ(rb->fd, lo->fd);
        EXPECT_EQ(rb->receiver, &receive);
        EXPECT_EQ(rb->recv_length, 8);
        // The source must be the client's own address and port, as the kernel chose them.
        EXPECT_TRUE(SOCK_EQ(&rb->recv_srcadr, &me));
        EXPECT_EQ(rb->recv_time.l_ui, ts.l_ui);
        EXPECT_EQ(rb->recv_time.l_uf, ts.l_uf);
        freerecvbuf(rb);
    }

    struct thrown_case {
        const char *what;
        const char *to;
        size_t len;
        u_long ignored;
    };
    const thrown_case thrown[] = {
        {"no record: the wildcard drops it", "127.0.0.2", 8, 1},
        {"zero length: nothing counted", "127.0.0.1", 0, 0},
    };
    for (const thrown_case &t : thrown) {
        io_clr_stats();
        send_to(c, t.to, "abcdefgh", t.len);
        local_interface *at = std::strcmp(t.to, "127.0.0.1") == 0 ? lo : wild;
        // A datagram of length zero makes the socket readable too, so the wait works for both
        // rows.
        ASSERT_TRUE(wait_readable(at->fd)) << t.what;
        input_handler(&ts);
        EXPECT_EQ(packets_ignored, t.ignored) << t.what;
        EXPECT_EQ(packets_received, 0u) << t.what;
        EXPECT_EQ(packets_dropped, 0u) << t.what;
        EXPECT_FALSE(has_full_recv_buffer()) << t.what;
        // Throwing a datagram away still means reading it; one left in the socket would keep it
        // readable.
        EXPECT_EQ(queued_octets(at->fd), 0) << t.what;
    }
    EXPECT_EQ(wild->received, 0);
    close(c);
}

TEST_F(Io, WithoutFreeBuffersDatagramsAreReadAndDropped)
{
    local_interface *lo = record("127.0.0.1", "lo", 0, INT_UP | INT_LOOPBACK);
    int c = client();
    // One more than the pool of 10 holds.
    for (int i = 0; i < 11; i++)
        send_to(c, "127.0.0.1", "0123456789", 10);
    ASSERT_TRUE(wait_readable(lo->fd));
    l_fp ts{};
    input_handler(&ts); // the main loop is held: no buffer comes back
    EXPECT_EQ(packets_received, 10u);
    EXPECT_EQ(packets_dropped, 1u);
    EXPECT_EQ(lo->received, 10);
    EXPECT_EQ(full_recvbuffs(), 10u);
    // The eleventh datagram was taken out of the socket although there was no buffer for it, so no
    // old packet waits there to be read late.
    EXPECT_EQ(queued_octets(lo->fd), 0);
    close(c);
}

TEST_F(Io, AFloodIsReadInRoundsSoThatTheMainLoopRuns)
{
    local_interface *lo = record("127.0.0.1", "lo", 0, INT_UP | INT_LOOPBACK);
    // 4 MiB, so that the kernel does not discard part of the flood before the handler runs. The
    // FORCE form goes past the system's limit on receive buffers and needs network administration
    // rights.
    int big = 4 << 20;
    ASSERT_EQ(setsockopt(lo->fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)), 0);
    int c = client();
    for (int i = 0; i < 300; i++)
        send_to(c, "127.0.0.1", "f", 1);
    ASSERT_TRUE(wait_readable(lo->fd));
    l_fp ts{};
    input_handler(&ts);
    // The sum is compared because the pool has 10 buffers: of the 256 datagrams read, 10 are
    // received and 246 dropped.
    EXPECT_EQ(packets_received + packets_dropped, 256u); // one round
    EXPECT_TRUE(io_work_pending());
    input_handler(&ts); // held until the main loop has worked off the queue
    EXPECT_EQ(packets_received + packets_dropped, 256u);
    io_run_deferred(); // a pass with buffers still queued: still held
    input_handler(&ts);
    EXPECT_EQ(packets_received + packets_dropped, 256u);
    EXPECT_TRUE(io_work_pending());
    // Emptying the queue is what allows the hold to end; the call to io_run_deferred() above, with
    // buffers still queued, did not end it.
    while (recvbuf *rb = get_full_recv_buffer())
        freerecvbuf(rb);
    io_run_deferred(); // raises SIGIO (ignored here) and lets go
    EXPECT_FALSE(io_work_pending());
    input_handler(&ts);
    // The second round reads the remaining 300 - 256 = 44, fewer than a full round.
    EXPECT_EQ(packets_received + packets_dropped, 300u);
    EXPECT_EQ(queued_octets(lo->fd), 0);
    close(c);
}

// A flood that arrives a few datagrams per signal never reaches the
// per-descriptor limit; the handler holds all the same once a round's
// worth waits in the queue, so that the queue (and the pool) stay bounded.
TEST_F(Io, AFloodOfSmallBurstsStopsAtARoundsWorthQueued)
{
    local_interface *lo = record("127.0.0.1", "lo", 0, INT_UP | INT_LOOPBACK);
    int big = 4 << 20;
    ASSERT_EQ(setsockopt(lo->fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)), 0);
    reset_recvbuff();
    init_recvbuff(600); // room for all: only the hold can stop the reads
    int c = client();
    l_fp ts{};
    // 100 bursts of 4 make 400 datagrams. After 64 bursts 256 are queued and the handler stops
    // reading, so the other 144 wait in the socket.
    for (int burst = 0; burst < 100; burst++) {
        for (int i = 0; i < 4; i++)
            send_to(c, "127.0.0.1", "b", 1);
        // Holds during the later bursts as well, because unread datagrams keep the socket
        // readable.
        ASSERT_TRUE(wait_readable(lo->fd));
        input_handler(&ts);
    }
    EXPECT_EQ(packets_received, 256u);
    EXPECT_EQ(packets_dropped, 0u);
    EXPECT_EQ(full_recvbuffs(), 256u);
    EXPECT_TRUE(io_work_pending());
    while (recvbuf *rb = get_full_recv_buffer())
        freerecvbuf(rb);
    io_run_deferred();
    input_handler(&ts);
    // 256 from before the hold and the 144 that waited. None was lost, as the socket buffer had
    // room for them.
    EXPECT_EQ(packets_received, 400u);
    EXPECT_EQ(queued_octets(lo->fd), 0);
    close(c);
}

// Read several at a time: each socket's datagrams reach the queue in the
// order sent, whole, with nothing of an earlier, longer datagram left in
// the buffer behind them.
TEST_F(Io, BatchedReadsKeepOrderAndLeaveNothingBehind)
{
    // Two sockets, so that a mix-up between the batches of different descriptors would show as
    // well.
    local_interface *lo = record("127.0.0.1", "lo", 0, INT_UP | INT_LOOPBACK);
    local_interface *lo2 = record("127.0.0.2", "lo2", 0, INT_UP | INT_LOOPBACK);
    int big = 4 << 20;
    ASSERT_EQ(setsockopt(lo->fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)), 0);
    reset_recvbuff();
    init_recvbuff(300);
    int c = client();
    l_fp ts{};
    // a first round of long datagrams fills the buffers with 'x'
    std::string longer(600, 'x');
    for (int i = 0; i < 200; i++)
        send_to(c, "127.0.0.1", longer.data(), longer.size());
    ASSERT_TRUE(wait_readable(lo->fd));
    input_handler(&ts);
    ASSERT_EQ(full_recvbuffs(), 200u);
    // The used buffers go back to the pool with their 600 octets of 'x', so the short datagrams
    // below meet them again.
    while (recvbuf *rb = get_full_recv_buffer())
        freerecvbuf(rb);

    // then numbered short ones, interleaved over two sockets
    for (int i = 0; i < 150; i++) {
        char text[8];
        int n = std::snprintf(text, sizeof(text), "%d", i);
        // Multiples of 3 go to the second socket: 50 of the 150, and 100 to the first.
        send_to(c, i % 3 == 0 ? "127.0.0.2" : "127.0.0.1", text, static_cast<size_t>(n));
    }
    ASSERT_TRUE(wait_readable(lo->fd));
    ASSERT_TRUE(wait_readable(lo2->fd));
    input_handler(&ts);
    // The 200 long datagrams and the 150 short ones.
    EXPECT_EQ(packets_received, 350u);
    EXPECT_EQ(packets_dropped, 0u);
    EXPECT_FALSE(io_work_pending()); // short counts ended both sockets
    int last[2] = {-1, -1};
    int count[2] = {0, 0};
    while (recvbuf *rb = get_full_recv_buffer()) {
        int which = rb->dstadr == lo2 ? 1 : 0;
        std::string text(reinterpret_cast<char *>(rb->recv_buffer),
                         static_cast<size_t>(rb->recv_length));
        int seq = std::atoi(text.c_str());
        EXPECT_EQ(seq % 3 == 0, which == 1) << seq;
        // Order is promised within a socket and not between the two, so each has its own last
        // number.
        EXPECT_GT(seq, last[which]) << "out of order on socket " << which;
        EXPECT_EQ(text, std::to_string(seq));
        last[which] = seq;
        count[which]++;
        size_t stale = 0;
        // Looks at the whole rest of the buffer: octets of a longer datagram left there could be
        // taken for part of this packet.
        for (int k = rb->recv_length; k < RX_BUFF_SIZE; k++)
            stale += rb->recv_buffer[k] != 0;
        EXPECT_EQ(stale, 0u) << "octets of an earlier datagram behind " << seq;
        freerecvbuf(rb);
    }
    EXPECT_EQ(count[0], 100);
    EXPECT_EQ(count[1], 50);
    close(c);
}

// The per-descriptor cap holds for batched reads too: the hold starts when
// a call has read 256 with more possibly queued, and not before.
TEST_F(Io, BatchedReadsStopAtTheCapPerDescriptor)
{
    // One row: how many datagrams are sent, how many each of two handler calls reads, and whether
    // the first call leaves input held. With 256 sent the handler stops at its cap before it can
    // learn that the socket is empty, so it holds; with 255 it has seen the end.
    struct cap_case {
        int sent;
        u_long first, second; // read by the first call, then after the release
        bool held;
    };
    const cap_case cases[] = {
        {300, 256, 44, true},
        {256, 256, 0, true}, // the cap reached exactly: held all the same
        {255, 255, 0, false},
        {40, 40, 0, false},
    };
    for (const cap_case &k : cases) {
        SCOPED_TRACE(k.sent);
        local_interface *lo = record("127.0.0.1", "lo", 0, INT_UP | INT_LOOPBACK);
        int big = 4 << 20;
        ASSERT_EQ(setsockopt(lo->fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)), 0);
        reset_recvbuff();
        init_recvbuff(600); // every read goes into a buffer
        io_clr_stats();
        int c = client();
        for (int i = 0; i < k.sent; i++)
            send_to(c, "127.0.0.1", "c", 1);
        ASSERT_TRUE(wait_readable(lo->fd));
        l_fp ts{};
        input_handler(&ts);
        EXPECT_EQ(packets_received, k.first);
        EXPECT_EQ(packets_dropped, 0u);
        EXPECT_EQ(io_input_held() != 0, k.held);
        while (recvbuf *rb = get_full_recv_buffer())
            freerecvbuf(rb);
        // Called with the queue empty, so a hold ends here; in the rows without one it has nothing
        // to release.
        io_run_deferred();
        EXPECT_FALSE(io_input_held());
        input_handler(&ts);
        EXPECT_EQ(packets_received, k.first + k.second);
        EXPECT_EQ(queued_octets(lo->fd), 0);
        while (recvbuf *rb = get_full_recv_buffer())
            freerecvbuf(rb);
        close(c);
        forget_records();
    }
}

// With kernel stamps on, a datagram read late keeps the time it arrived;
// without them (or where the kernel gives none) it gets the handler's.
TEST_F(Io, ArrivalTimesComeFromTheKernelWhereItStampsThem)
{
    // Fuzz would move the stamps by a random amount and could push them out of the narrow windows
    // checked below.
    set_sys_fuzz(0);
    struct stamp_case {
        const char *what;
        int kernel_stamps;
    };
    const stamp_case cases[] = {{"kernel stamps", 1}, {"the handler's reading", 0}};
    for (const stamp_case &k : cases) {
        SCOPED_TRACE(k.what);
        // Set before the socket is opened, because the stamps are asked for per socket at that
        // point.
        io_kernel_stamps = k.kernel_stamps;
        local_interface *lo = record("127.0.0.1", "lo", 0, INT_UP | INT_LOOPBACK);
        int c = client();
        l_fp ts;
        // Far from the real time, so a buffer that got the handler's reading cannot pass for one
        // stamped by the kernel.
        ts.l_ui = 77;
        ts.l_uf = 0;
        auto now = [] {
            struct timespec t;
            clock_gettime(CLOCK_REALTIME, &t);
            return tspec_stamp_to_lfp(t);
        };
        // stamped within its own send call (loopback delivers in it)
        auto within = [](const recvbuf *rb, l_fp before, l_fp after) {
            // True for before <= recv_time <= after. The ends count as inside, since two clock
            // readings can be equal.
            return !L_ISGTU(&before, &rb->recv_time) && !L_ISGTU(&rb->recv_time, &after);
        };
        // The kernel switches its receive stamps on some time after the
        // first socket asks for them; until then it stamps at the read.
        for (int round = 0; k.kernel_stamps && round < 50; round++) {
            // Up to 50 trial datagrams with 20 ms between send and read. A stamp made at the read
            // falls outside the send's window; the first one inside it shows that arrival stamps
            // are on and ends the trial.
            l_fp before = now();
            send_to(c, "127.0.0.1", "w", 1);
            l_fp after = now();
            usleep(20000);
            input_handler(&ts);
            recvbuf *rb = get_full_recv_buffer();
            ASSERT_NE(rb, nullptr);
            bool stamped = within(rb, before, after);
            freerecvbuf(rb);
            if (stamped)
                break;
        }
        l_fp before[3], after[3];
        for (int i = 0; i < 3; i++) {
            before[i] = now();
            send_to(c, "127.0.0.1", "t", 1);
            after[i] = now();
            // The pauses keep the three windows apart, so that one common time for the whole batch
            // could not fit all of them.
            usleep(20000);
        }
        ASSERT_TRUE(wait_readable(lo->fd));
        input_handler(&ts); // read 40 ms and more after the first arrival
        for (int i = 0; i < 3; i++) {
            recvbuf *rb = get_full_recv_buffer();
            ASSERT_NE(rb, nullptr);
            if (k.kernel_stamps) {
                EXPECT_TRUE(within(rb, before[i], after[i]))
                    << i << ": " << lfptod(rb->recv_time) - lfptod(before[i]) << " s after its send";
            } else {
                // Without kernel stamps the three datagrams share one time, the reading passed to
                // the handler.
                EXPECT_TRUE(L_ISEQU(&rb->recv_time, &ts)) << i;
            }
            freerecvbuf(rb);
        }
        close(c);
        forget_records();
    }
}

// The stamp taken from the control data, or the fallback.
TEST(IoArrivalTime, KernelStampOrTheHandlersReading)
{
    systime_reset();
    l_fp ts;
    ts.l_ui = 77;
    ts.l_uf = 5;
    // A quarter of a second, so the fraction of the expected time is 0x40000000 and a wrong
    // conversion of the nanoseconds would show.
    const struct timespec stamp = {1767225600, 250000000}; // .25 s
    const l_fp want = tspec_stamp_to_lfp(stamp);
    struct ctl_case {
        const char *what;
        int level, type;
        struct timespec value;
        int flags;
        bool kernel;
    };
    const ctl_case cases[] = {
        {"the kernel's stamp", SOL_SOCKET, SCM_TIMESTAMPNS, stamp, 0, true},
        {"no control data", -1, 0, stamp, 0, false},
        {"control data cut short", SOL_SOCKET, SCM_TIMESTAMPNS, stamp, MSG_CTRUNC, false},
        {"a zero stamp", SOL_SOCKET, SCM_TIMESTAMPNS, {0, 0}, 0, false},
        {"another message", IPPROTO_IP, IP_TOS, stamp, 0, false},
    };
    for (const ctl_case &k : cases) {
        SCOPED_TRACE(k.what);
        // Aligned for cmsghdr because the macros below treat the octets as such a header.
        // CMSG_SPACE includes the padding behind the data.
        alignas(cmsghdr) u_char ctl[CMSG_SPACE(sizeof(struct timespec))] = {};
        msghdr m{};
        m.msg_flags = k.flags;
        // A level of -1 leaves the control pointer null and its length 0, as for a datagram that
        // came without control data.
        if (k.level != -1) {
            m.msg_control = ctl;
            // The length must be set before CMSG_FIRSTHDR, which gives null when there is no room
            // for a header.
            m.msg_controllen = sizeof(ctl);
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = k.level;
            c->cmsg_type = k.type;
            c->cmsg_len = CMSG_LEN(sizeof(struct timespec));
            // Copied octet by octet, since the data area need not be aligned for a timespec.
            std::memcpy(CMSG_DATA(c), &k.value, sizeof(k.value));
        }
        l_fp got = io_arrival_time(&m, ts);
        EXPECT_TRUE(L_ISEQU(&got, k.kernel ? &want : &ts));
    }

    // fuzzed as a clock reading is: below sys_fuzz, and not always zero
    set_sys_fuzz(1e-3);
    alignas(cmsghdr) u_char ctl[CMSG_SPACE(sizeof(struct timespec))] = {};
    msghdr m{};
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_TIMESTAMPNS;
    c->cmsg_len = CMSG_LEN(sizeof(struct timespec));
    std::memcpy(CMSG_DATA(c), &stamp, sizeof(stamp));
    int moved = 0;
    for (int i = 0; i < 50; i++) {
        l_fp got = io_arrival_time(&m, ts);
        // What is left after taking off the exact stamp is the fuzz alone.
        L_SUB(&got, &want);
        double fuzz = lfptod(got);
        EXPECT_GE(fuzz, 0.0);
        EXPECT_LT(fuzz, 1e-3);
        // Counts the readings that moved at all; a fuzz of 0 each time would pass both range
        // checks, so at least one has to be greater.
        moved += fuzz > 0;
    }
    EXPECT_GT(moved, 0);
    systime_reset();
}

TEST_F(Io, TheSigioHandlerRunsTheInputHandler)
{
    init_systime(); // the handler reads the clock
    // SetUp() has made a pool already; it is cleared so that the count of 10 below comes from
    // init_io() alone.
    reset_recvbuff();
    init_io(); // the real handler, the pool of 10, the worker hook
    EXPECT_EQ(interface_interval, 300);
    EXPECT_EQ(addremove_io_fd, &tempod_addremove_io_fd);
    EXPECT_EQ(free_recvbuffs(), 10u);
    local_interface *lo = record("127.0.0.1", "lo", 0, INT_UP | INT_LOOPBACK);
    int c = client();
    // Signals are blocked before the send, so the SIGIO it raises stays pending until io_handler()
    // waits. Arriving earlier, it would be used up before the wait began.
    block_io_and_alarm();
    send_to(c, "127.0.0.1", "x", 1);
    ASSERT_TRUE(wait_readable(lo->fd));
    // A wait may end without a packet, so it is repeated, but no more than 20 times.
    for (int i = 0; i < 20 && !has_full_recv_buffer(); i++)
        io_handler(); // as the main loop waits
    unblock_io_and_alarm();
    EXPECT_TRUE(has_full_recv_buffer());
    EXPECT_EQ(lo->received, 1);
    // The real handler is taken off again before TearDown() closes the sockets it would read.
    signal(SIGIO, SIG_IGN);
    close(c);
}

int reader_calls;
// Reads one datagram a call, so the number of calls shows how often the main loop came back.
// MSG_DONTWAIT keeps it from blocking when nothing waits.
void counting_reader(asyncio_reader *r)
{
    char buf[64];
    reader_calls++;
    (void)recv(r->fd, buf, sizeof(buf), MSG_DONTWAIT);
}

TEST_F(Io, ReadersAndWorkerResponsesRunOnTheMainLoop)
{
    // A datagram pair keeps the three messages apart; on a stream one read could take them all.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    asyncio_reader *r = new_asyncio_reader();
    r->fd = sv[0];
    r->receiver = counting_reader;
    add_asyncio_reader(r, FD_TYPE_SOCKET);
    int resp[2];
    ASSERT_EQ(pipe(resp), 0);
    // The last argument is 0 to add the descriptor and 1 to remove it, as at the end of this test.
    tempod_addremove_io_fd(resp[0], 1, 0); // as the worker code does
    EXPECT_TRUE(fd_isset(&activefds, resp[0]));

    reader_calls = 0;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send(sv[1], "n", 1, 0), 1);
    ASSERT_EQ(write(resp[1], "r", 1), 1);
    EXPECT_FALSE(io_work_pending());
    l_fp ts{};
    // The handler only marks the reader and the worker pipe as ready. Their code runs later,
    // outside the signal handler, where it is free to use functions that are not allowed inside
    // one.
    input_handler(&ts);
    EXPECT_EQ(reader_calls, 0); // not in the handler
    EXPECT_TRUE(have_marked_blocking_resps());
    EXPECT_TRUE(io_work_pending());
    io_handler(); // returns at once: work is waiting

    io_run_deferred();
    // One mark was enough for three messages: the reader is called for as long as its descriptor
    // is readable.
    EXPECT_EQ(reader_calls, 3); // again while readable
    EXPECT_FALSE(io_work_pending());

    tempod_addremove_io_fd(resp[0], 1, 1);
    EXPECT_FALSE(fd_isset(&activefds, resp[0]));
    EXPECT_FALSE(is_worker_fd(resp[0]));
    remove_asyncio_reader(r);
    delete_asyncio_reader(r);
    close(sv[1]);
    close(resp[0]);
    close(resp[1]);
}

TEST_F(Io, ABadDescriptorIsLoggedAndDroppedOnce)
{
    iotest::LogCapture log;
    record("127.0.0.1", "lo", 0, INT_UP | INT_LOOPBACK);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    maintain_activefds(p[0], 0);
    // The number stays in activefds, so waiting on the set fails until it is taken out.
    close(p[0]); // behind the set's back
    l_fp ts{};
    // A second round, because a descriptor that stayed in the set would be logged again each time.
    for (int round = 0; round < 2; round++) {
        input_handler(&ts);
        io_run_deferred();
    }
    std::string text = "Removing bad file descriptor " + std::to_string(p[0]) + " from select set";
    EXPECT_EQ(log.count(text), 1);
    EXPECT_FALSE(fd_isset(&activefds, p[0]));
    close(p[1]);
}

// --- a pseudo-terminal as clock device

int clock_calls;
void clock_receiver(recvbuf *) { clock_calls++; }
int filter_calls;
// An input filter: 0 means that it consumed the data and the driver gets nothing, 1 passes the
// buffer on.
int drop_x_filter(recvbuf *rb)
{
    filter_calls++;
    return rb->recv_buffer[0] == 'x' ? 0 : 1;
}

struct PtyClock : Io {
    int master = -1, slave = -1;
    struct peer *owner = nullptr;
    clock_io rio{};
    void SetUp() override
    {
        Io::SetUp();
        // A skip in the base class returns from that function alone, so it is asked for again here
        // before a terminal is opened.
        if (IsSkipped())
            return;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct termios t;
        tcgetattr(slave, &t);
        // Raw mode stops the terminal from holding input back until a line is complete, echoing it
        // or changing line ends, so the reader sees exactly the octets written.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        owner = static_cast<struct peer *>(std::calloc(1, sizeof(struct peer)));
        // A reference clock's address of the 127.127.t.u form; refnumtoa() makes the name in the
        // log lines from it.
        owner->srcadr = addr("127.127.1.0");
        rio.clock_recv = clock_receiver;
        rio.srcclock = owner;
        rio.fd = slave;
        clock_calls = filter_calls = 0;
        ASSERT_TRUE(io_addclock(&rio));
    }
    void TearDown() override
    {
        // The clock is closed first, while owner and the descriptor lists still exist; the base
        // class resets those lists afterwards. A test that closed it already has left fd at -1.
        if (rio.fd != -1)
            io_closeclock(&rio);
        if (master != -1)
            close(master);
        std::free(owner);
        Io::TearDown();
    }
};

TEST_F(PtyClock, DeviceInputIsQueuedForTheDriverAndAClosedLineLoggedOnce)
{
    iotest::LogCapture log;
    EXPECT_EQ(refio, &rio);
    EXPECT_TRUE(rio.active);
    EXPECT_TRUE(fd_isset(&activefds, slave));
    EXPECT_NE(fcntl(slave, F_GETFL) & O_NONBLOCK, 0);

    l_fp ts{};
    ts.l_ui = 77;
    ASSERT_EQ(write(master, "$GPRMC\n", 7), 7);
    ASSERT_TRUE(wait_readable(slave));
    input_handler(&ts);
    ASSERT_EQ(full_recvbuffs(), 1u);
    EXPECT_EQ(rio.recvcount, 1u);
    EXPECT_EQ(packets_received, 1u);
    // Looks at the head of the queue without taking it off, because the end of the test needs a
    // buffer that is still queued when the clock is closed.
    recvbuf *rb = full_recv_fifo.phead;
    EXPECT_EQ(rb->receiver, &clock_receiver);
    EXPECT_EQ(rb->recv_peer, owner);
    EXPECT_EQ(rb->dstadr, nullptr);
    EXPECT_EQ(rb->fd, slave);
    EXPECT_EQ(rb->recv_length, 7);
    EXPECT_EQ(rb->recv_time.l_ui, 77u);

    input_handler(&ts); // an idle line: nothing read, nothing logged
    io_run_deferred();
    EXPECT_EQ(full_recvbuffs(), 1u);
    EXPECT_TRUE(log.lines().empty());

    close(master); // the line is hung up: reads give 0 octets here, with POLLHUP
    master = -1;
    // Three rounds on a line that stays hung up; after the first has dropped it from the set there
    // is nothing left to log.
    for (int round = 0; round < 3; round++) {
        input_handler(&ts);
        io_run_deferred();
    }
    std::string name = refnumtoa(&owner->srcadr);
    EXPECT_EQ(log.count(name + " read EOF"), 1);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_FALSE(fd_isset(&activefds, slave));
    EXPECT_EQ(refio, &rio); // still registered and open
    EXPECT_NE(fcntl(slave, F_GETFD), -1);

    // A buffer left in the queue would later hand the driver a peer and a descriptor that are
    // gone.
    io_closeclock(&rio); // its queued buffer goes back to the pool
    EXPECT_EQ(full_recvbuffs(), 0u);
    EXPECT_EQ(rio.fd, -1);
    EXPECT_FALSE(rio.active);
    EXPECT_EQ(refio, nullptr);
    // fcntl() fails on a closed descriptor, so this shows that io_closeclock() really closed it.
    EXPECT_EQ(fcntl(slave, F_GETFD), -1);
}

TEST_F(PtyClock, AnInputFilterRunsOnTheMainLoop)
{
    // Set after io_addclock() and still obeyed, so the filter is looked up when input comes and
    // not when the clock is added.
    rio.io_input = drop_x_filter;
    l_fp ts{};
    for (const char *data : {"x", "k"}) {
        ASSERT_EQ(write(master, data, 1), 1);
        ASSERT_TRUE(wait_readable(slave));
        // The handler runs once per octet, which puts "x" and "k" in separate buffers and lets the
        // filter judge them one by one.
        input_handler(&ts);
    }
    EXPECT_EQ(filter_calls, 0); // not in the handler
    while (recvbuf *rb = get_full_recv_buffer()) {
        (*rb->receiver)(rb); // as the main loop does
        freerecvbuf(rb);
    }
    EXPECT_EQ(filter_calls, 2);
    EXPECT_EQ(clock_calls, 1); // "x" was consumed
    // Both counters leave out "x": device input counts once the filter has let it through.
    EXPECT_EQ(rio.recvcount, 1u);
    EXPECT_EQ(packets_received, 1u);
}

// --- sockets and sending

TEST_F(Io, SocketsAreIpv6OnlyAndTheWildcardStaysExclusive)
{
    // The IPv6 wildcard is opened first. If it also covered IPv4, the IPv4 wildcard on the same
    // port could not be bound next.
    local_interface *w6 = record("::", "v6wildcard", 1, INT_UP | INT_WILDCARD);
    local_interface *w4 = record("0.0.0.0", "v4wildcard", 1, INT_UP | INT_WILDCARD);
    local_interface *lo = record("127.0.0.1", "lo", 0, INT_UP | INT_LOOPBACK);
    int v6only = 0, reuse = 0, tos = 0;
    socklen_t len = sizeof(int);
    getsockopt(w6->fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
    EXPECT_EQ(v6only, 1);
    getsockopt(w4->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse, 1); // switched on after the bind
    getsockopt(lo->fd, IPPROTO_IP, IP_TOS, &tos, &len);
    // 0xb8 is DSCP 46 in the upper six bits (46 * 4 = 184), the 46 that the multicast capture
    // below expects.
    EXPECT_EQ(tos, 0xb8);
    // O_ASYNC together with the owner set to this process is what makes the kernel raise SIGIO
    // here; O_NONBLOCK lets the handler read until nothing is left.
    EXPECT_EQ(fcntl(lo->fd, F_GETFL) & (O_NONBLOCK | O_ASYNC), O_NONBLOCK | O_ASYNC);
    EXPECT_EQ(fcntl(lo->fd, F_GETOWN), getpid());
    EXPECT_TRUE(fd_isset(&activefds, lo->fd));

    // a second wildcard, as a second daemon would try
    sockaddr_u any = addr("0.0.0.0");
    iotest::LogCapture log;
    // SO_REUSEADDR is already on for the first wildcard, yet this bind fails: on Linux both
    // sockets need the option for sharing, and with a third argument of 1 the new one binds
    // without it.
    EXPECT_EQ(open_socket(&any, 0, 1, nullptr), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_TRUE(log.lines().empty()); // only logged at debug level 2 and above
    debug = 2;
    EXPECT_EQ(open_socket(&any, 0, 1, nullptr), -1);
    debug = 0;
    EXPECT_EQ(log.count("AF_INET 0.0.0.0#123 flags 0x0 failed: "), 1);

    ipv6_works = 0; // no IPv6 on this host: -1, quietly
    sockaddr_u six = addr("::1");
    EXPECT_EQ(open_socket(&six, 0, 0, nullptr), -1);
    // Still the one line from the debug attempt above.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(Io, SendsAreCountedPerRecord)
{
    local_interface *lo = record("127.0.0.1", "lo", 0, INT_UP | INT_LOOPBACK);
    int r = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_u at = addr("127.0.0.1", 4123);
    ASSERT_EQ(bind(r, &at.sa, SOCKLEN(&at)), 0);
    sendpkt(&at, lo, 0, "hello", 5);
    EXPECT_EQ(packets_sent, 1u);
    EXPECT_EQ(lo->sent, 1);
    char buf[16];
    EXPECT_EQ(recv(r, buf, sizeof(buf), 0), 5);

    // An IPv6 destination on an IPv4 socket makes the kernel refuse the send, which is counted as
    // not sent, both in total and on the record.
    sockaddr_u six = addr("::1", 4123); // the wrong family for the socket
    sendpkt(&six, lo, 0, "hello", 5);
    EXPECT_EQ(packets_notsent, 1u);
    EXPECT_EQ(lo->notsent, 1);
    sendpkt(&at, nullptr, 0, "hello", 5); // no record: nothing counted
    EXPECT_EQ(packets_sent + packets_notsent, 2u);
    close(r);
}

// tshark on lo: ttl and DSCP of up to `count` packets to 224.0.1.1:123.
struct Capture {
    pid_t pid = -1;
    std::string out, err;
    bool start(int count)
    {
        char o[] = "/tmp/iotest-cap-XXXXXX", e[] = "/tmp/iotest-caperr-XXXXXX";
        // mkstemp() creates the file and puts its name in the array; the child opens it again by
        // that name.
        close(mkstemp(o));
        close(mkstemp(e));
        out = o;
        err = e;
        pid = fork();
        if (pid == 0) {
            freopen(o, "w", stdout);
            freopen(e, "w", stderr);
            std::string c = std::to_string(count);
            execlp("tshark", "tshark", "-i", "lo", "-l", "-c", c.c_str(), "-a", "duration:20",
                   "-f", "udp and dst host 224.0.1.1", "-T", "fields", "-e", "ip.ttl", "-e",
                   "ip.dsfield.dscp", static_cast<char *>(nullptr));
            // Reached only when tshark cannot be started. _exit() ends the child without running
            // the test program's own exit handlers.
            _exit(127);
        }
        // At most 200 looks, 50 ms apart. Packets sent before the capture runs would not be seen,
        // so the test waits for tshark's message and a little longer.
        for (int i = 0; i < 200; i++) { // until it captures
            if (iotest::sh_out("cat " + err).find("Capture started") != std::string::npos) {
                usleep(200000);
                return true;
            }
            usleep(50000);
        }
        return false;
    }
    std::vector<std::string> finish()
    {
        int status;
        for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; i++)
            usleep(50000);
        // Gives 0 only while tshark still runs. If the loop above has collected it already, the
        // call fails with -1 and nothing is killed.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
        }
        std::vector<std::string> lines;
        std::string text = iotest::sh_out("cat " + out), line;
        for (char ch : text) {
            // A line counts once its newline is there, so a last line cut off by the kill is left
            // out.
            if (ch == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += ch;
            }
        }
        unlink(out.c_str());
        unlink(err.c_str());
        return lines;
    }
};

TEST_F(Io, MulticastGoesOutFromEveryMulticastRecordWithItsTtl)
{
    if (iotest::sh("command -v tshark >/dev/null") != 0)
        GTEST_SKIP() << "no tshark";
    ASSERT_EQ(iotest::sh("ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
                         "ip addr add 10.9.0.1/24 dev lo && ip addr add 10.9.0.2/24 dev lo"),
              0);
    local_interface *a = record("10.9.0.1", "lo", 0, INT_UP | INT_MULTICAST);
    local_interface *b = record("10.9.0.2", "lo", 0, INT_UP | INT_MULTICAST);
    for (local_interface *ep : {a, b}) {
        // Ties each socket's multicast to its own address; both sit on lo and would otherwise
        // leave the choice to the route.
        struct in_addr ifa = ep->sin.sa4.sin_addr;
        ASSERT_EQ(setsockopt(ep->fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa)), 0);
    }
    mc4_list = a;
    // sendpkt() follows mc_link from mc4_list, so the two records have to be chained by hand here.
    a->mc_link = b;
    sockaddr_u group = addr("224.0.1.1");
    enable_multicast_if(a, &group); // no copies looped back to us
    enable_multicast_if(b, &group);

    Capture cap;
    // Three sends from two records make 6 packets, after which tshark stops by itself.
    ASSERT_TRUE(cap.start(6));
    // The same TTL twice and then another, with last_ttl kept per record: the capture shows that
    // the repeat still goes out with 1 and that the change to 5 reaches both sockets.
    for (int ttl : {1, 1, 5})
        sendpkt(&group, nullptr, ttl, "0123456789abcdef", 16);
    std::vector<std::string> seen = cap.finish();
    std::vector<std::string> want = {"1\t46", "1\t46", "1\t46", "1\t46", "5\t46", "5\t46"};
    EXPECT_EQ(seen, want);
    // One sendpkt() call counts once for each record it went out from.
    EXPECT_EQ(packets_sent, 6u);
    EXPECT_EQ(a->sent, 3);
    EXPECT_EQ(b->sent, 3);
    EXPECT_EQ(a->last_ttl, 5);
}

} // namespace
