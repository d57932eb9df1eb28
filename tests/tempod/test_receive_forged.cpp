// Forged server packets: anyone who knows a client's server can send it
// packets from the server's address. Those that answer none of its requests
// (origin 0, a wrong origin, no transmit time) are counted and change
// nothing else: not the poll schedule, the poll exponents or the throttle,
// not the echo state and not the server's stored header values. A genuine
// reply afterwards is still accepted.
#include <gtest/gtest.h>

#include <vector>

#include "assoc_harness.h"

namespace {

using namespace assoctest;

// The association state a forged packet could touch.
struct Snapshot {
    u_long next_poll, last_poll;
    int hpoll, ppoll, minpoll, headway, burst, retry, filter_next;
    l_fp echo_org, echo_rec, last_xmt, org_a;
    int leap, stratum;
    u_int32 refid;
    static Snapshot of(const peer *p) {
        return {p->next_poll, p->last_poll, p->hpoll,    p->ppoll,    p->minpoll,
                p->headway,   p->burst,     p->retry,    p->filter_next, p->echo_org,
                p->echo_rec,  p->last_xmt,  p->org_a,    p->leap,     p->stratum,
                p->refid};
    }
    void expect_equal(const Snapshot &o, const char *what) const {
        SCOPED_TRACE(what);
        EXPECT_EQ(next_poll, o.next_poll);
        EXPECT_EQ(last_poll, o.last_poll);
        EXPECT_EQ(hpoll, o.hpoll);
        EXPECT_EQ(ppoll, o.ppoll);
        EXPECT_EQ(minpoll, o.minpoll);
        EXPECT_EQ(headway, o.headway);
        EXPECT_EQ(burst, o.burst);
        EXPECT_EQ(retry, o.retry);
        EXPECT_EQ(filter_next, o.filter_next);
        EXPECT_TRUE(L_ISEQU(&echo_org, &o.echo_org));
        EXPECT_TRUE(L_ISEQU(&echo_rec, &o.echo_rec));
        EXPECT_TRUE(L_ISEQU(&last_xmt, &o.last_xmt));
        EXPECT_TRUE(L_ISEQU(&org_a, &o.org_a));
        EXPECT_EQ(leap, o.leap);
        EXPECT_EQ(stratum, o.stratum);
        EXPECT_EQ(refid, o.refid);
    }
};

class receive_forged : public OneInterface {
protected:
    void send(const std::vector<u_char> &d) {
        deliver(src, ep, lfp(0xe0000901u), d.data(), static_cast<int>(d.size()));
    }
    static std::vector<u_char> kiss(l_fp org, int poll, l_fp xmt) {
        auto d = header(LEAP_NOTINSYNC, 4, MODE_SERVER, 0, poll, org, lfp(0xe00008ffu), xmt);
        pkt k;
        pkt_decode(d.data(), &k);
        k.refid = kiss_code("RATE");
        pkt_encode(&k, d.data());
        return d;
    }
};

TEST_F(receive_forged, PacketsThatAnswerNoRequestChangeNothing) {
    // a synchronised client, between polls: its last reply spent org_a
    peer *p = peer_config(&src, nullptr, ep, MODE_CLIENT, 4, 4, 10, 0, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    p->hpoll = p->ppoll = 6;
    p->reach = 0xff;
    p->last_poll = current_time - 20;
    p->next_poll = current_time + 44;
    p->headway = 20;
    p->echo_org = lfp(0xe0000800u, 7);
    p->echo_rec = lfp(0xe0000800u, 9);
    p->last_xmt = lfp(0xe0000800u, 7);
    p->leap = LEAP_NOWARNING;
    p->stratum = 5;
    p->refid = kiss_code("SRV5");
    const l_fp zero = lfp(0), wrong = lfp(0xe0000777u, 3), xmt = lfp(0xe0000900u, 1);
    struct Case {
        const char *what;
        std::vector<u_char> data;
        l_fp org_a;
    } cases[] = {
        {"origin 0 with org_a spent", header(0, 4, MODE_SERVER, 1, 3, zero, xmt, xmt), zero},
        {"origin 0 while waiting", header(0, 4, MODE_SERVER, 1, 3, zero, xmt, xmt), wrong},
        {"wrong origin", header(0, 4, MODE_SERVER, 16, 3, lfp(0xe0000555u), xmt, xmt), wrong},
        {"no transmit time", header(0, 4, MODE_SERVER, 1, 3, zero, xmt, zero), zero},
        {"RATE kiss, wrong origin", kiss(lfp(0xe0000555u), 255, xmt), wrong},
        {"RATE kiss, no transmit time", kiss(lfp(0xe0000555u), 255, zero), wrong},
        {"RATE kiss, origin 0, no transmit time", kiss(zero, 17, zero), zero},
    };
    u_long bogus = 0;
    for (auto &c : cases) {
        p->org_a = c.org_a;
        Snapshot before = Snapshot::of(p);
        send(c.data);
        Snapshot::of(p).expect_equal(before, c.what);
        EXPECT_TRUE(p->flash & (pkt_bogus | pkt_unsync)) << c.what;
        bogus += (p->flash & pkt_bogus) ? 1 : 0;
    }
    EXPECT_EQ(p->bogusorg, bogus);
    EXPECT_TRUE(sent_packets().empty());

    // the genuine reply to the next poll is taken
    p->org_a = lfp(0xe0000950u, 5);
    send(header(0, 4, MODE_SERVER, 5, 6, p->org_a, lfp(0xe0000950u, 6), lfp(0xe0000950u, 7)));
    EXPECT_EQ(p->flash & 0x1ffu, 0u);
    EXPECT_EQ(p->filter_next, 1);
    EXPECT_TRUE(L_ISZERO(&p->org_a));
    EXPECT_EQ(p->minpoll, 4);
}

}  // namespace
