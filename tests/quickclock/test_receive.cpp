// Receiving: sock_cb on the engine's own socket in a private network
// namespace, fed by a test server on loopback; and the time-out sweep.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "log_capture.h"
#include "netns.h"
#include "qc_harness.h"
#include "socktoa.h"

namespace {

using qctest::Bytes;

// Matched by search, so a log prefix may come first. The offset needs a sign and at least one
// decimal, which a reply of coarse precision would not show.
const std::regex RESULT_LINE(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \([+-]\d{4}\) [+-]\d+\.\d+ .* s\d+)");

struct Receive : ::testing::Test {
    qctest::Engine engine;
    testsupport::LogCapture log{"qc-receive", testsupport::LogCapture::kNoStamps};
    int server = -1, stranger = -1;
    sockaddr_u client;          // where sock4 is bound
    lookup_ctx *ctx = nullptr;
    sent_pkt *spkt = nullptr;

    void SetUp() override {
        std::string why;
        // Without a private namespace the test is skipped here. TearDown still runs, which is why
        // the sockets start at -1 and ctx at null.
        if (!testsupport::enter_private_netns(&why))
            GTEST_SKIP() << why;
        qctest::options({});
        ntpver = 4;
        open_sockets();
        ASSERT_NE(sock4, -1);
        socklen_t len = sizeof(client);
        getsockname(sock4, &client.sa, &len);
        // getsockname supplies the port the engine got; the address is replaced by loopback so
        // that the test servers can send to it.
        SET_ADDR4(&client, INADDR_LOOPBACK);
        server = bound("127.0.0.1");
        stranger = bound("127.0.0.2");

        // one request to 127.0.0.1:123, as xmt leaves it
        ctx = static_cast<lookup_ctx *>(calloc(1, sizeof(lookup_ctx)));
        // The name is a string literal, so it must never be freed along with ctx.
        ctx->name = const_cast<char *>("srv.test");
        ctx->flags = CTX_UCST;
        ctx->key_id = -1;
        spkt = static_cast<sent_pkt *>(calloc(1, sizeof(sent_pkt)));
        spkt->dctx = ctx;
        decodenetnum("127.0.0.1", &spkt->addr);
        struct timeval tv = {1700000000 + JAN_1970, 250000};
        generate_pkt(spkt->x_pkt, &tv, -1, nullptr);
        spkt->stime = 1700000000;
        // Replies and time-outs find their request through this list. calloc left the link null,
        // so it is a list of one.
        fam_listheads[0] = spkt;
    }
    void TearDown() override {
        for (int s : {server, stranger})
            if (s != -1)
                close(s);
        free(ctx);
    }
    static int bound(const char *addr) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_u a;
        decodenetnum(addr, &a);
        // Port 0 lets the kernel choose, so replies do not come from port 123 and the sender has
        // to be recognised by its address alone.
        SET_PORT(&a, 0);
        bind(s, &a.sa, SOCKLEN(&a));
        return s;
    }
    // One datagram to sock4, then sock_cb as the loop would call it.
    void deliver(int from, const Bytes &d) {
        ASSERT_EQ(sendto(from, d.data(), d.size(), 0, &client.sa, SOCKLEN(&client)),
                  static_cast<ssize_t>(d.size()));
        struct pollfd p = {sock4, POLLIN, 0};
        // Waiting until the datagram is readable keeps sock_cb from being called on an empty
        // socket.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        testing::internal::CaptureStdout();
        sock_cb(sock4, EV_READ, nullptr);
        // Some messages go to stdout instead of the log. Each delivery replaces the text of the
        // one before.
        stdout_text = testing::internal::GetCapturedStdout();
    }
    int result_lines() const {
        int n = 0;
        for (const auto &l : log.lines())
            n += std::regex_search(l, RESULT_LINE);
        return n;
    }
    std::string stdout_text;
};

TEST_F(Receive, EveryBadReplyIsReadAndDroppedWithItsMessage) {
    // The request was built by hand, so it must be counted as pending by hand too.
    n_pending_ntp = 1;
    Bytes sent(spkt->x_pkt, spkt->x_pkt + QC_PKT_BUF);
    for (const auto &c : qctest::reply_table(sent, "127.0.0.1")) {
        // A positive code marks a reply that is accepted, which has no place in this test.
        if (c.code > 0)
            continue;
        SCOPED_TRACE(c.what);
        log.clear();
        deliver(server, c.r.b);
        EXPECT_EQ(result_lines(), 0) << log.dump();
        if (!c.message.empty()) {
            EXPECT_TRUE(log.contains(c.message) || stdout_text.find(c.message) != std::string::npos)
                << log.dump() << stdout_text;
        }
    }
    // the first reply, bad as it was, finished the request
    EXPECT_TRUE(spkt->done);
    // Many replies came for one request, yet the count fell only once and did not go below zero.
    EXPECT_EQ(n_pending_ntp, 0);
    EXPECT_FALSE(time_derived);
    kod_entry *found = nullptr;     // the DENY and RSTR kisses were noted
    // The host has a single entry although more than one kiss came from it. The entry found is the
    // caller's to free.
    EXPECT_EQ(search_entry("127.0.0.1", &found), 1);
    free(found);
}

TEST_F(Receive, AGoodReplyFromAnyPortGivesTheLine) {
    n_pending_ntp = 1;
    Bytes sent(spkt->x_pkt, spkt->x_pkt + QC_PKT_BUF);
    deliver(server, qctest::reply_to(sent.data()));
    EXPECT_EQ(result_lines(), 1) << log.dump();
    EXPECT_TRUE(log.contains(" srv.test 127.0.0.1 s2")) << log.dump();
    EXPECT_TRUE(time_derived);
    EXPECT_TRUE(shutting_down);    // no wait option: the first time ends the run
    // a second reply is still handled
    deliver(server, qctest::reply_to(sent.data()));
    // The later reply adds a line, but the request is already done, so the pending count stays at
    // zero.
    EXPECT_EQ(result_lines(), 2);
    EXPECT_EQ(n_pending_ntp, 0);
}

TEST_F(Receive, StrangersAndOversizedDatagrams) {
    Bytes sent(spkt->x_pkt, spkt->x_pkt + QC_PKT_BUF);
    deliver(stranger, qctest::reply_to(sent.data()));
    sockaddr_u s;
    socklen_t len = sizeof(s);
    getsockname(stranger, &s.sa, &len);
    // The message contains the port, which the kernel chose, so the stranger's address is read
    // back first.
    EXPECT_TRUE(log.contains("Packet from unexpected source " + std::string(sockporttoa(&s)) +
                             " dropped"))
        << log.dump();
    // A packet from elsewhere must leave the request open, so that the real answer can still come.
    EXPECT_FALSE(spkt->done);

    // 2000 octets: 1500 are read, the rest is gone with the datagram
    Bytes big = qctest::reply_to(sent.data());
    big.resize(2000, 0);
    log.clear();
    deliver(server, big);
    EXPECT_TRUE(log.contains("sock_cb: Incredible packet length: 1500.  Discarding.")) << log.dump();
    EXPECT_EQ(result_lines(), 0);
    struct pollfd p = {sock4, POLLIN, 0};
    // A poll without waiting finds nothing, so the cut-off 500 octets are not read as another
    // packet.
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(Receive, TimeOutsFinishRequestsAndEndTheRun) {
    qctest::options({});
    n_pending_ntp = 2;
    response_timeout = 2;
    struct timeval now;
    gettimeofday_cached(base, &now);
    // The limit is strict: with a time-out of 2 seconds an age of 2 is still in time and an age of
    // 3 is not.
    spkt->stime = now.tv_sec - 2;      // not yet over the time-out
    start_tv = now;
    timeout_queries();
    EXPECT_FALSE(spkt->done);
    EXPECT_FALSE(shutting_down);
    spkt->stime = now.tv_sec - 3;
    timeout_queries();
    EXPECT_TRUE(spkt->done);
    // One of the two counted requests is still pending, so the run goes on until its own start
    // time, start_tv, is too old as well.
    EXPECT_EQ(n_pending_ntp, 1);
    EXPECT_TRUE(log.contains("srv.test 127.0.0.1 no UCST response after 2 seconds")) << log.dump();
    EXPECT_FALSE(shutting_down);
    start_tv.tv_sec = now.tv_sec - 3;
    timeout_queries();
    EXPECT_TRUE(shutting_down);
    // The last sweep passes over the finished request again and must not report it twice.
    EXPECT_EQ(log.count("no UCST response"), 1);
}

}  // namespace
