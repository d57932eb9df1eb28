// Transmit, poll and server replies: poll_update's exponent and schedule,
// transmit's reachability, removal, manycast ring and quit-mode exit, the
// packets of an association, fast_xmit's replies and the pool's
// solicitations through a fake resolver.
#include <gtest/gtest.h>

#include <netdb.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstdlib>

#include "assoc_harness.h"
#include "exit_hook.h"
#include "resolver.h"

namespace {

using namespace assoctest;

class xmit_path : public OneInterface {
protected:
    // Configures a version 4 client association to `src` on the endpoint `ep`. The defaults allow
    // poll exponents 6 to 10, that is 64 to 1024 s, and key 0 means no authentication.
    peer *client(int minp = 6, int maxp = 10, int flags = 0, keyid_t key = 0) {
        return peer_config(&src, nullptr, ep, MODE_CLIENT, 4, minp, maxp, flags, 0, key, nullptr);
    }
};

// The exponent asked for is held within the association's own limits: 12 comes down to the maximum
// of 10, and 3 goes up to the minimum of 6.
TEST_F(xmit_path, PollUpdateClampsTheExponent) {
    peer *p = client();
    p->burst = 0;
    poll_update(p, 12);
    EXPECT_EQ(p->hpoll, 10);
    poll_update(p, 3);
    EXPECT_EQ(p->hpoll, 6);
}

// Checks two ways of choosing next_poll. A due burst goes out after the minimum spacing of 2 s,
// and an ordinary poll is spread at random over a narrow range above 2^e seconds.
TEST_F(xmit_path, EarliestTimeAndSpread) {
    peer *p = client(3, 10);
    p->headway = 0;
    p->burst = 1;
    p->next_poll = current_time;  // due: the burst goes at the earliest time
    poll_update(p, 3);
    EXPECT_EQ(p->next_poll, current_time + 2);
    // the spread: floor(r * 2^e / 4096) with r mod 256 over its range
    p->burst = 0;
    p->retry = 0;
    p->reach = 0;
    // The rows fit r running from 4096 to 4351. For e = 10 that gives 4096 * 1024 / 4096 = 1024 up
    // to floor(4351 * 1024 / 4096) = 1087. For e = 4 the top is 16.99, which is cut to 16, so
    // there is no spread at all.
    struct Row {
        int e;
        u_long lo, hi;
    } rows[] = {{4, 16, 16}, {5, 32, 33}, {10, 1024, 1087}};
    for (const Row &r : rows) {
        // Limits this wide keep the exponents 4, 5 and 10 from being clamped.
        p->minpoll = 3;
        p->maxpoll = 17;
        u_long lo = ~0ul, hi = 0;
        // For e = 10, four of the 256 values of r give the lowest delay and four the highest. With
        // 2000 draws, missing either end is practically impossible, so both bounds can be checked
        // exactly.
        for (int i = 0; i < 2000; i++) {
            p->last_poll = current_time;
            poll_update(p, static_cast<u_char>(r.e));
            u_long d = p->next_poll - current_time;
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        EXPECT_EQ(lo, r.lo) << r.e;
        EXPECT_EQ(hi, r.hi) << r.e;
    }
}

TEST_F(xmit_path, PassiveAssociationTimesOutAtSeventeenthUnansweredPoll) {
    peer *p = newpeer(&src, nullptr, ep, MODE_PASSIVE, 4, 6, 10, 0, MDF_UCAST, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    p->reach = 1;  // one reply heard
    // Copied now, because transmit frees the association in the end and p may not be read after
    // that. The loop condition looks it up by id for the same reason, and the limit of 40 ends the
    // loop if the removal doesn't happen.
    associd_t id = p->associd;
    int polls = 0;
    while (findpeerbyassoc(id) != nullptr && polls < 40) {
        polls++;
        transmit(p);
    }
    EXPECT_EQ(polls, 17);
    int n;
    std::string t;
    // The removal is reported once, with the reason "timeout", and the association count is back
    // at zero.
    events_of(PEVNT_RESTART, &n, &t);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(t, "timeout");
    EXPECT_EQ(peer_associations, 0);
}

// The first poll of an unreachable server does more than send: it puts a sample with the maximum
// dispersion of 16 into the clock filter and sets up the retries that lead to the burst.
TEST_F(xmit_path, UnansweredPollsFeedTheFilterAndArmIburst) {
    peer *p = client(6, 10, FLAG_IBURST);
    transmit(p);
    // unreachable: a (0, 0, 16) sample entered the filter, a burst is armed
    EXPECT_EQ(p->filter_next, 1);
    EXPECT_DOUBLE_EQ(p->filtdisp[0], 16.0);
    EXPECT_EQ(p->retry, 2);  // armed with 3, one spent on this send
    ASSERT_EQ(sent_packets().size(), 1u);
    const sent_pkt &s = sent_packets()[0];
    // A bare NTP header without a key id or digest.
    EXPECT_EQ(s.data.size(), 48u);
    pkt x;
    pkt_decode(s.data.data(), &x);
    EXPECT_EQ(PKT_MODE(x.li_vn_mode), MODE_CLIENT);
    EXPECT_EQ(PKT_VERSION(x.li_vn_mode), 4);
    EXPECT_EQ(PKT_LEAP(x.li_vn_mode), LEAP_NOTINSYNC);
    EXPECT_EQ(x.stratum, 0);  // 16 goes out as 0
    // The association remembers the transmit stamp it sent. A reply has to carry it back as its
    // origin stamp, which the later tests use to build replies that are accepted.
    EXPECT_TRUE(L_ISEQU(&x.xmt, &p->org_a));
    EXPECT_EQ(p->sent, 1u);
    // Equal to 2^6 - 2, with 6 as the minimum poll exponent of this association.
    EXPECT_EQ(p->headway, 62);
}

// The first answer ends the retries and arms a burst of five packets. The test then plays the
// timer itself and checks the distance between the sends.
TEST_F(xmit_path, IburstFirstReplyStartsABurstTwoSecondsApart) {
    peer *p = client(6, 10, FLAG_IBURST);
    transmit(p);
    ASSERT_EQ(p->retry, 2);
    p->retry = 3;
    // the reply
    auto d = header(0, 4, MODE_SERVER, 2, 6, p->org_a, lfp(0xe00000ffu), lfp(0xe0000100u));
    // The reply is accepted because its origin stamp is p->org_a, the stamp of the request just
    // sent.
    deliver(src, ep, lfp(0xe0000101u), d.data(), 48);
    EXPECT_EQ(p->burst, 5);
    EXPECT_EQ(p->retry, 0);
    // the burst goes out at the earliest allowed time, ntp_minpkt apart
    p->headway = 0;
    u_long t0 = current_time;
    int sends = 0;
    u_long last = 0;
    // Moves current_time by hand, one second per round, and sends whenever next_poll has come. The
    // window of 40 s leaves ample room for five sends 2 s apart, and the loop stops as soon as the
    // burst is used up.
    for (current_time = t0; current_time < t0 + 40 && p->burst > 0; current_time++) {
        if (p->next_poll <= current_time) {
            if (sends > 0) {
                EXPECT_EQ(current_time - last, 2u);
            }
            last = current_time;
            sends++;
            transmit(p);
        }
    }
    EXPECT_EQ(sends, 5);
}

TEST_F(xmit_path, ManycastTtlReturnsToZeroAfterBeacon) {
    sys_ttlmax = 3;
    sys_beacon = 5;
    sockaddr_u group = addr("239.1.2.3");
    peer *m = peer_config(&group, nullptr, ep, MODE_CLIENT, 4, 6, 10, 0, 0, 0, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->cast_flags, MDF_ACAST);
    set_peerdstadr(m, ep);  // the fake table has no multicast-capable record
    std::vector<u_int32> ttls;
    // The ttl is read after each send, so it is the index for the next one. It climbs to
    // sys_ttlmax, 3, and stays there until the seventh send takes it back to 0; the eighth starts
    // the climb again.
    for (int i = 0; i < 8; i++) {
        transmit(m);
        ttls.push_back(m->ttl);
    }
    EXPECT_EQ(ttls, (std::vector<u_int32>{1, 2, 3, 3, 3, 3, 0, 1}));
    // a configured ttl beyond the table never reads past it
    m->ttl = 200;
    sent_packets().clear();
    m->unreach = 0;
    sys_survivors = 0;
    transmit(m);
    ASSERT_FALSE(sent_packets().empty());
    // An index of 200 must end up as the last valid one, so the packet goes out with the value in
    // sys_ttl[3].
    EXPECT_EQ(sent_packets().back().ttl, sys_ttl[3]);
}

// Starts at a value that no test expects, so a 0 afterwards can only come from the hook.
int exit_status = -100;
// Stands in for the process exit. It may not return, since its caller counts on the exit being
// final, so it throws the status and unwinds out of transmit to the test's catch.
[[noreturn]] void catch_exit(int status) {
    exit_status = status;
    throw status;
}

TEST_F(xmit_path, QuitModeWithoutServersExitsZero) {
    LogFile log;
    // Set before the client is made, because peer_oneset counts the association as it is created.
    // With that count at 1 and a burst of 1, this client's last send ends the program.
    mode_oneset = 1;
    peer *p = client();
    ASSERT_EQ(peer_oneset, 1);
    p->burst = 1;
    exit_hook_t old = set_exit_hook(catch_exit);
    testing::internal::CaptureStdout();
    bool exited = false;
    try {
        transmit(p);
    } catch (int) {
        exited = true;
    }
    std::string out = testing::internal::GetCapturedStdout();
    // Taken back before the expectations, so that no later exit throws through code that has no
    // catch for it.
    set_exit_hook(old);
    EXPECT_TRUE(exited);
    EXPECT_EQ(exit_status, 0);
    EXPECT_NE(out.find("tempod: no servers found\n"), std::string::npos);
    EXPECT_TRUE(log.contains("tempod: no servers found"));
    mode_oneset = 0;
}

// A missing key must stop the packet before it is sent, set the flash bit, count one bad
// authentication and report "no key". Once the key is there and trusted, the same association
// sends.
TEST_F(xmit_path, NoKeyReportsAndSendsNothing) {
    peer *p = client(6, 10, 0, 42);  // key 42 is not in the table
    transmit(p);
    EXPECT_TRUE(sent_packets().empty());
    EXPECT_TRUE(p->flash & pkt_auth);
    EXPECT_EQ(p->badauth, 1u);
    int n;
    std::string t;
    events_of(PEVNT_AUTH, &n, &t);
    EXPECT_EQ(t, "no key");
    // with the key: 48 + 20 octets
    MD5auth_setkey(42, NID_md5, reinterpret_cast<const u_char *>("k"), 1);
    authtrust(42, 1);
    p->next_poll = current_time;
    transmit(p);
    ASSERT_EQ(sent_packets().size(), 1u);
    // 48 octets of header, 4 of key id and 16 of MD5 digest. authdecrypt gets the same split: 48
    // octets covered and 20 behind them.
    EXPECT_EQ(sent_packets()[0].data.size(), 68u);
    EXPECT_TRUE(authdecrypt(42, sent_packets()[0].data.data(), 48, 20));
}

// ---- fast_xmit
class fast_xmit_reply : public xmit_path {
protected:
    // Builds a received packet as fast_xmit expects it: source, arrival endpoint, arrival time and
    // octets, with everything else zero. The octets must fit into recv_buffer, as they are copied
    // at full length.
    std::unique_ptr<recvbuf> request(std::vector<u_char> d, l_fp arrival = lfp(0xe0000800u, 5)) {
        auto rb = std::make_unique<recvbuf>();
        std::memset(rb.get(), 0, sizeof(recvbuf));
        rb->recv_srcadr = src;
        rb->dstadr = ep;
        rb->recv_time = arrival;
        rb->recv_length = static_cast<int>(d.size());
        std::memcpy(rb->recv_buffer, d.data(), d.size());
        return rb;
    }
};

// The reply takes over the client's version, 3, and its transmit stamp as origin, and uses the
// arrival time as the receive stamp. Stratum 16 goes out as 0, and the client's poll of 1 is
// raised to ntp_minpoll.
TEST_F(fast_xmit_reply, NormalReply) {
    sys_stratum = 16;
    auto rb = request(header(0, 3, MODE_CLIENT, 0, 1, lfp(0), lfp(0), lfp(0xe0000777u, 0x99)));
    fast_xmit(rb.get(), MODE_SERVER, 0, 0);
    ASSERT_EQ(sent_packets().size(), 1u);
    pkt x;
    pkt_decode(sent_packets()[0].data.data(), &x);
    EXPECT_EQ(sent_packets()[0].data.size(), 48u);
    EXPECT_EQ(PKT_VERSION(x.li_vn_mode), 3);
    EXPECT_EQ(PKT_MODE(x.li_vn_mode), MODE_SERVER);
    EXPECT_EQ(x.stratum, 0);
    EXPECT_EQ(x.ppoll, ntp_minpoll);
    l_fp org = lfp(0xe0000777u, 0x99), rec = lfp(0xe0000800u, 5);
    EXPECT_TRUE(L_ISEQU(&x.org, &org));
    EXPECT_TRUE(L_ISEQU(&x.rec, &rec));
    EXPECT_FALSE(L_ISZERO(&x.xmt));
}

// The request is 48 + 20 octets: key id 7 in octets 48 to 51, then 16 filler octets in place of a
// digest. The answer keeps only a zero key id behind its header, 48 + 4 = 52 octets.
TEST_F(fast_xmit_reply, CryptoNakIsHeaderPlusFourZeros) {
    auto d = header(0, 4, MODE_CLIENT);
    d.resize(68, 0xaa);
    put_be32(&d[48], 7);
    auto rb = request(d);
    fast_xmit(rb.get(), MODE_SERVER, 0, 0);
    ASSERT_EQ(sent_packets().size(), 1u);
    const auto &o = sent_packets()[0].data;
    ASSERT_EQ(o.size(), 52u);
    EXPECT_EQ(get_be32(&o[48]), 0u);
}

TEST_F(fast_xmit_reply, RateKiss) {
    auto d = header(0, 4, MODE_CLIENT, 2, 10, lfp(1), lfp(2), lfp(0xe0000999u, 0x1234));
    // Octet 3 of the NTP header is the precision, a signed value. The kiss packet must hand it
    // back unchanged, as it does the poll of 10.
    d[3] = static_cast<u_char>(-12);
    auto rb = request(d);
    u_long kod = sys_kodsent;
    fast_xmit(rb.get(), MODE_SERVER, 0, RES_KOD);
    EXPECT_EQ(sys_kodsent, kod + 1);
    ASSERT_EQ(sent_packets().size(), 1u);
    pkt x;
    pkt_decode(sent_packets()[0].data.data(), &x);
    EXPECT_EQ(PKT_LEAP(x.li_vn_mode), LEAP_NOTINSYNC);
    EXPECT_EQ(x.stratum, 0);
    EXPECT_EQ(x.ppoll, 10);
    EXPECT_EQ(x.precision, -12);
    EXPECT_TRUE(refid_is(x.refid, "RATE"));
    // All three stamps repeat the client's own transmit stamp, so the packet gives away no server
    // time that could be used to set a clock.
    l_fp t = lfp(0xe0000999u, 0x1234);
    EXPECT_TRUE(L_ISEQU(&x.org, &t) && L_ISEQU(&x.rec, &t) && L_ISEQU(&x.xmt, &t));
}

// ---- pool (the lookup's completion is called directly)
TEST_F(xmit_path, PoolSolicitsOneServerPerPollAndMakesAClient) {
    LogFile log;
    sockaddr_u any = addr("0.0.0.0");
    peer *pool = peer_config(&any, "pool.example", nullptr, MODE_CLIENT, 4, 0, 0, 0, 0, 0, nullptr);
    ASSERT_NE(pool, nullptr);
    // the lookup's answer: two servers
    sockaddr_u s1 = addr("198.51.100.51"), s2 = addr("198.51.100.52");
    addrinfo a2{};
    a2.ai_family = AF_INET;
    a2.ai_socktype = SOCK_DGRAM;
    a2.ai_addrlen = sizeof(sockaddr_in);
    a2.ai_addr = &s2.sa;
    addrinfo a1 = a2;
    // Copied from a2 first, then given its own address and linked, so the answer reads s1, then
    // s2.
    a1.ai_addr = &s1.sa;
    a1.ai_next = &a2;
    // The context is the association's id packed into a pointer-sized value, not a pointer to the
    // peer. A lookup that ends after the association has gone can then be noticed; the call with
    // id + 100 further down takes that path.
    pool_name_resolved(0, 0, reinterpret_cast<void *>(static_cast<uintptr_t>(pool->associd)),
                       "pool.example", "ntp", nullptr, &a1);
    ASSERT_EQ(sent_packets().size(), 1u);
    EXPECT_TRUE(ADDR_EQ(&sent_packets()[0].dest, &s1));
    EXPECT_TRUE(log.contains("Soliciting pool server 198.51.100.51"));
    EXPECT_FALSE(L_ISZERO(&pool->org_a));
    // the reply makes a client; the pool polls again at once
    auto d = header(0, 4, MODE_SERVER, 2, 6, pool->org_a, lfp(1), lfp(0xe0000a00u));
    deliver(s1, ep, lfp(0xe0000a01u), d.data(), 48);
    // The pool association itself and the client made from the reply. The new one is at the head
    // of peer_list.
    ASSERT_EQ(peer_associations, 2);
    EXPECT_EQ(peer_list->cast_flags, MDF_UCAST | MDF_UCLNT);
    EXPECT_EQ(pool->next_poll, current_time + 1);
    // next poll: one solicitation, of the next server
    sent_packets().clear();
    // The second server comes from the answer already held, without another lookup.
    transmit(pool);
    ASSERT_EQ(sent_packets().size(), 1u);
    EXPECT_TRUE(ADDR_EQ(&sent_packets()[0].dest, &s2));
    // unknown association and failed lookups are logged
    pool_name_resolved(0, 0, reinterpret_cast<void *>(static_cast<uintptr_t>(pool->associd + 100)),
                       "pool.example", "ntp", nullptr, &a1);
    EXPECT_TRUE(log.contains("Could not find assoc"));
    pool_name_resolved(EAI_NONAME, 0, nullptr, "pool.example", "ntp", nullptr, nullptr);
    EXPECT_TRUE(log.contains("error resolving pool pool.example: "));
}

// Follows one pool server through a default that forbids new associations. Soliciting it opens a
// temporary entry, and its reply turns that into a lasting one.
TEST_F(xmit_path, PoolSourceRestrictionIsTemporaryThenPermanent) {
    sockaddr_u any = addr("0.0.0.0"), mask = addr("0.0.0.0");
    hack_restrict(RESTRICT_FLAGS, &any, &mask, 0, RES_NOPEER, 0);
    hack_restrict(RESTRICT_FLAGS, nullptr, nullptr, RESM_SOURCE, 0, 0);  // restrict source
    peer *pool = peer_config(&any, "pool.example", nullptr, MODE_CLIENT, 4, 0, 0, 0, 0, 0, nullptr);
    sockaddr_u s1 = addr("198.51.100.61");
    addrinfo a1{};
    a1.ai_family = AF_INET;
    a1.ai_addrlen = sizeof(sockaddr_in);
    a1.ai_addr = &s1.sa;
    pool_name_resolved(0, 0, reinterpret_cast<void *>(static_cast<uintptr_t>(pool->associd)),
                       "pool.example", "ntp", nullptr, &a1);
    ASSERT_EQ(sent_packets().size(), 1u);
    EXPECT_EQ(restrictions(&s1) & RES_NOPEER, 0);  // the 9 s entry
    bool found_expiring = false;
    for (restrict_entry *r = restrictlist4; r != nullptr; r = r->link)
        if (r->u.v4.addr == SRCADR(&s1) && r->expire == current_time + 9) found_expiring = true;
    EXPECT_TRUE(found_expiring);
    auto d = header(0, 4, MODE_SERVER, 2, 6, pool->org_a, lfp(1), lfp(0xe0000b00u));
    deliver(s1, ep, lfp(0xe0000b01u), d.data(), 48);
    ASSERT_EQ(peer_associations, 2);
    bool permanent = false;
    // An expire of 0 marks an entry that does not run out.
    for (restrict_entry *r = restrictlist4; r != nullptr; r = r->link)
        if (r->u.v4.addr == SRCADR(&s1) && r->expire == 0) permanent = true;
    EXPECT_TRUE(permanent);
}

}  // namespace
