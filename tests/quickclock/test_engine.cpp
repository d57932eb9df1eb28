// The engine's schedule and end: the transmit queue, the timer that empties
// it, the end conditions with the wait option, and the worker hooks.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log_capture.h"
#include "netns.h"
#include "qc_harness.h"
#include "socktoa.h"
#include "worker.h"

namespace {

// Keeps the lookup contexts it hands out and frees them in TearDown, before the engine member is
// destroyed and resets the globals. Packets are not kept here: they pass to queue_xmt, and the
// tests read them back through xmt_q and fam_listheads.
struct Queue : ::testing::Test {
    qctest::Engine engine;
    std::vector<lookup_ctx *> contexts;
    void TearDown() override {
        for (lookup_ctx *c : contexts)
            free(c);
    }
    // The name is stored as a pointer, not copied, so it must outlive the context; the tests pass
    // string literals. The memory comes from calloc because TearDown releases it with free.
    lookup_ctx *context(const char *name) {
        auto *c = static_cast<lookup_ctx *>(calloc(1, sizeof(lookup_ctx)));
        c->name = const_cast<char *>(name);
        c->flags = CTX_UCST;
        c->key_id = -1;
        contexts.push_back(c);
        return c;
    }
    static sent_pkt *packet(lookup_ctx *c, const char *addr) {
        auto *s = static_cast<sent_pkt *>(calloc(1, sizeof(sent_pkt)));
        s->dctx = c;
        decodenetnum(addr, &s->addr);
        return s;
    }
    // (address, scheduled second relative to now) of the queue, in order
    static std::vector<std::pair<std::string, long>> queue(time_t now) {
        // Walks xmt_q through link without changing it. The result is plain values, so a queue
        // read before a rejected packet can be compared with one read after it.
        std::vector<std::pair<std::string, long>> out;
        for (xmt_ctx *x = xmt_q; x != nullptr; x = x->link)
            out.emplace_back(socktoa(&x->spkt->addr), static_cast<long>(x->sched - now));
        return out;
    }
};

TEST_F(Queue, AddressesOfANameAreTwoSecondsApartAndDuplicatesAskedOnce) {
    struct timeval now;
    // Scheduled times are checked as offsets from this second, so it is read before the first
    // packet is queued.
    gettimeofday_cached(base, &now);
    lookup_ctx *tri = context("tri.test"), *other = context("other.test");
    // One for each of the six queue_xmt calls on the two names, four accepted and two duplicates.
    // Each duplicate takes one off again, which leaves the 4 checked below.
    n_pending_ntp = 6;
    queue_xmt(-1, tri, packet(tri, "198.18.0.2"), 0);
    queue_xmt(-1, tri, packet(tri, "198.18.0.4"), 1);
    queue_xmt(-1, tri, packet(tri, "198.18.0.5"), 2);
    queue_xmt(-1, other, packet(other, "198.18.0.6"), 0);
    ASSERT_NE(ev_xmt_timer, nullptr);
    // The last argument of queue_xmt is the address's index within its name, and the offset is
    // twice that: 0, 2 and 4 for tri.test. other.test starts at 0 on its own account, and its
    // packet goes behind the one already due in that second.
    std::vector<std::pair<std::string, long>> want = {
        {"198.18.0.2", 0}, {"198.18.0.6", 0}, {"198.18.0.4", 2}, {"198.18.0.5", 4}};
    EXPECT_EQ(queue(now.tv_sec), want);

    testing::internal::CaptureStdout();
    // The first address is already held by another name, the second by the same name, and each
    // case has its own message. Neither packet may enter the queue, so it must still equal want.
    queue_xmt(-1, other, packet(other, "198.18.0.4"), 1);
    queue_xmt(-1, tri, packet(tri, "198.18.0.5"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "198.18.0.4:123 tri.test duplicate address from other.test ignored.\n"
                   "198.18.0.5:123 tri.test, duplicate address ignored.\n");
    EXPECT_EQ(queue(now.tv_sec), want);
    EXPECT_EQ(n_pending_ntp, 4);

    // IPv6 addresses with another scope are other addresses
    lookup_ctx *six = context("six.test");
    // Both packets carry fe80::1 and differ only in scope, 1 against 2. If the comparison left the
    // scope out, the second would be dropped as a duplicate and the IPv6 list would hold one
    // packet, not two.
    queue_xmt(-1, six, packet(six, "fe80::1%1"), 0);
    queue_xmt(-1, six, packet(six, "fe80::1%2"), 1);
    int n6 = 0;
    for (sent_pkt *s = fam_listheads[1]; s != nullptr; s = s->link)
        n6++;
    EXPECT_EQ(n6, 2);
}

TEST_F(Queue, TheTimerSendsOneDueRequestPerExpiryAndWaitsTheGapForTheNext) {
    std::string why;
    // The test binds port 123 and sends real datagrams over loopback, so it needs a network of its
    // own and is skipped where it cannot get one.
    if (!testsupport::enter_private_netns(&why))
        GTEST_SKIP() << why;
    qctest::options({});
    ntpver = 4;
    // Seconds and microseconds: 0.2 s, the delay expected of the rearmed timer below.
    gap = {0, 200000};
    // Comes before the queueing because queue_xmt is given the value of sock4.
    open_sockets();
    int srv = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_u a;
    decodenetnum("127.0.0.1", &a);
    ASSERT_EQ(bind(srv, &a.sa, SOCKLEN(&a)), 0);   // port 123
    lookup_ctx *one = context("one.test"), *two = context("two.test");
    n_pending_ntp = 2;
    queue_xmt(sock4, one, packet(one, "127.0.0.1"), 0);
    sent_pkt *later = packet(two, "127.0.0.2");
    queue_xmt(sock4, two, later, 0);

    // Called directly instead of through the event loop, so exactly one expiry is seen. Both
    // packets are due in this second, yet only the first may go out.
    xmt_timer_cb(-1, EV_TIMEOUT, nullptr);
    u_char buf[100];
    struct pollfd p = {srv, POLLIN, 0};
    // Limits the wait to five seconds, so a request that was never sent fails here instead of
    // blocking in recv.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(recv(srv, buf, sizeof buf, 0), 48);
    // 0xe3 is 11 100 011 in binary: leap 3, version 4, mode 3 (client).
    EXPECT_EQ(buf[0], 0xe3);
    sent_pkt *first = fam_listheads[0]->link;   // newest first: 127.0.0.2, then 127.0.0.1
    // The packet keeps the octets that went out, and a nonzero stime marks it as sent.
    EXPECT_EQ(memcmp(first->x_pkt, buf, 48), 0);
    EXPECT_NE(first->stime, 0);
    EXPECT_EQ(later->stime, 0);                  // due too, but waits the gap

    struct timeval when, now;
    ASSERT_TRUE(event_pending(ev_xmt_timer, EV_TIMEOUT, &when));
    // event_pending gives the expiry as a time of day, so the base's own time is subtracted to get
    // the remaining delay.
    event_base_gettimeofday_cached(base, &now);
    double in = (when.tv_sec - now.tv_sec) + (when.tv_usec - now.tv_usec) * 1e-6;
    EXPECT_NEAR(in, 0.2, 0.05);
    close(srv);

    // later is still queued and due, so only this flag can hold it back.
    shutting_down = TRUE;                        // nothing more goes out
    xmt_timer_cb(-1, EV_TIMEOUT, nullptr);
    EXPECT_EQ(later->stime, 0);
}

TEST(QuickclockEnd, TheFirstTimeEndsTheRunUnlessWaitIsGivenAndEnabled) {
    const struct {
        std::vector<std::string> opts;
        bool ends;
    } cases[] = {{{}, true}, {{"--no-wait"}, true}, {{"--wait"}, false}};
    for (const auto &c : cases) {
        // A new engine for each case: its destructor resets the state, so a shutting_down set by
        // one case cannot decide the next.
        qctest::Engine engine;
        qctest::options(c.opts);
        // One request is still open and one time is already known, which leaves the wait option
        // alone to decide.
        n_pending_ntp = 1;
        time_derived = TRUE;
        check_exit_conditions();
        EXPECT_EQ(shutting_down, c.ends) << (c.opts.empty() ? "none" : c.opts[0]);
        n_pending_ntp = 0;
        check_exit_conditions();   // nothing pending: the end in any case
        EXPECT_TRUE(shutting_down);
    }
    qctest::Engine engine;
    testing::internal::CaptureStdout();
    // Raised for this call only; the engine's destructor puts it back to 0. The count must stay at
    // 0 rather than go to -1.
    debug = 1;
    dec_pending_ntp("x.test", nullptr);
    EXPECT_EQ(n_pending_ntp, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "n_pending_ntp was zero before decrement for x.test\n");
}

// Has socketpair's signature and fails each call. The comma expression sets errno first and then
// yields -1 as the return value.
int no_socketpair(int, int, int, int *) { return errno = EMFILE, -1; }

TEST(QuickclockWorker, APipeForTheWorkerIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the globals it sets do not reach later tests.
    // msyslog_term sends the message to stderr, where the pattern is matched. If handle_lookup
    // returned, exit(0) would give the wrong code and fail the test.
    EXPECT_EXIT(
        {
            syslogit = FALSE;
            msyslog_term = TRUE;
            base = event_base_new();
            worker_seam.socketpair = no_socketpair;
            worker_per_query = TRUE;
            addremove_io_fd = &quickclock_addremove_fd;
            handle_lookup("127.0.0.1", CTX_UCST);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "fatal: pipes not supported on systems with socketpair\\(\\)");
}

TEST(QuickclockWorker, ResponseDescriptorsAreWatchedUntilRemoved) {
    qctest::Engine engine;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    blocking_child child{};
    // The callback is given only a descriptor and finds its child by this field, so sv[0] belongs
    // to the child and sv[1] to none.
    child.resp_read_pipe = sv[0];
    blocking_child *slots[1] = {&child};
    blocking_children = slots;
    blocking_children_alloc = 1;
    quickclock_addremove_fd(sv[0], FALSE, FALSE);
    ASSERT_NE(child.resp_read_ctx, nullptr);
    EXPECT_TRUE(event_pending(static_cast<struct event *>(child.resp_read_ctx), EV_READ, nullptr));
    quickclock_addremove_fd(sv[1], FALSE, FALSE);   // no child's: nothing
    quickclock_addremove_fd(sv[0], FALSE, TRUE);
    EXPECT_EQ(child.resp_read_ctx, nullptr);
    // slots and child are locals, so the globals let go of them before they leave scope and before
    // the engine's destructor runs its resets.
    blocking_children = nullptr;
    blocking_children_alloc = 0;
    close(sv[0]);
    close(sv[1]);

    intres_timeout_req(5);
    ASSERT_NE(ev_worker_timeout, nullptr);
    EXPECT_TRUE(event_pending(ev_worker_timeout, EV_TIMEOUT, nullptr));
    // Zero disarms the timer but keeps the event object, which is why event_pending can still be
    // asked about it.
    intres_timeout_req(0);
    EXPECT_FALSE(event_pending(ev_worker_timeout, EV_TIMEOUT, nullptr));
}

}  // namespace
