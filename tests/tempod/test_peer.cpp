// The association table: creation rules, ids, lookups, rebinding, scoring,
// removal, and an invariant check after a seeded random mix of operations.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "assoc_harness.h"
#include "ifchoice.h"

namespace {

using namespace assoctest;

// Builds associations through peer_config and newpeer, looks them up with findpeer and its
// relatives, removes them with unpeer, and compares the returned records with the global counters
// kept beside them. The tests work on process-wide state such as peer_list, peer_free, the two
// hash tables and current_association_ID, and the exact counts they expect need a table with
// nothing left over from an earlier test. An interface has to exist before an association can be
// bound to it. The last test applies a random mix of these operations and, after a step, walks the
// lists from both ends to see that they still agree.
class peer_table : public Engine {};

// Configures an unkeyed version 4 client association to the address written in a. Poll limits of 0
// leave the choice to the defaults. The result is null when peer_config refuses, which a caller
// has to rule out before using it.
peer *client(const char *a, local_interface *ep, int minp = 0, int maxp = 0, int flags = 0) {
    sockaddr_u s = addr(a);
    return peer_config(&s, nullptr, ep, MODE_CLIENT, 4, minp, maxp, flags, 0, 0, nullptr);
}

// Each row gives the requested limits and the ones the record must hold. 0/0 takes the defaults 6
// and 10; 20/0 is pulled down to the default maximum, giving 10/10; in 2/1 the maximum is raised
// to 3 while the minimum stays 2; 17/17 passes unchanged.
TEST_F(peer_table, PollLimitsAreClamped) {
    local_interface *ep = make_iface("192.0.2.10");
    struct Row {
        int minp, maxp, want_min, want_max;
    } rows[] = {{0, 0, 6, 10}, {20, 0, 10, 10}, {2, 1, 2, 3}, {4, 12, 4, 12}, {17, 17, 17, 17}};
    // Numbers the hosts .1 to .5, so no row meets the association left by the row before.
    int i = 0;
    for (const Row &r : rows) {
        char a[32];
        std::snprintf(a, sizeof(a), "198.51.100.%d", ++i);
        peer *p = client(a, ep, r.minp, r.maxp);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->minpoll, r.want_min) << r.minp << "/" << r.maxp;
        EXPECT_EQ(p->maxpoll, r.want_max) << r.minp << "/" << r.maxp;
        EXPECT_EQ(p->hpoll, p->minpoll);
    }
}

// Ids are 16 bits wide and 0 is not a valid one. With the counter at 65535 the first association
// takes that value and the next one skips 0 and gets 1. Both must be found by id afterwards, and
// 2, not yet handed out, must find nothing.
TEST_F(peer_table, IdsWrapToOneNeverZero) {
    local_interface *ep = make_iface("192.0.2.10");
    EXPECT_NE(current_association_ID, 0);
    current_association_ID = 65535;
    peer *a = client("198.51.100.1", ep);
    peer *b = client("198.51.100.2", ep);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->associd, 65535);
    EXPECT_EQ(b->associd, 1);
    EXPECT_EQ(findpeerbyassoc(1), b);
    EXPECT_EQ(findpeerbyassoc(65535), a);
    EXPECT_EQ(findpeerbyassoc(2), nullptr);
}

// Running init_peer again after a reset must replace sys_private. Two independent 32-bit draws
// agree about once in four billion runs, so a failure here in practice means that the value was
// not redrawn.
TEST_F(peer_table, StartUpDrawsTheCookieSecret) {
    u_int32 first = sys_private;
    peer_table_reset();
    init_peer();
    EXPECT_NE(sys_private, first);  // 32 fresh random bits each time
}

// A pool association is made from a hostname, the wildcard address and no interface. The call asks
// for FLAG_PREEMPT, yet the record must come out configured and not preemptible, and peer_preempt
// must not count it.
TEST_F(peer_table, PoolAssociation) {
    sockaddr_u any = addr("0.0.0.0");
    peer *p = peer_config(&any, "pool.example", nullptr, MODE_CLIENT, 4, 0, 0,
                          FLAG_PREEMPT | FLAG_IBURST, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->cast_flags, MDF_POOL);
    EXPECT_EQ(p->flags & FLAG_PREEMPT, 0u);
    EXPECT_TRUE(p->flags & FLAG_CONFIG);
    EXPECT_TRUE(refid_is(p->refid, "POOL"));
    EXPECT_STREQ(p->hostname, "pool.example");
    EXPECT_EQ(peer_preempt, 0);
    // found by name, ignoring case; a second one is a duplicate
    EXPECT_EQ(findexistingpeer(&any, "POOL.Example", nullptr, -1, 0), p);
    EXPECT_EQ(peer_config(&any, "pool.example", nullptr, MODE_CLIENT, 4, 0, 0, 0, 0, 0, nullptr),
              nullptr);
    int n;
    std::string text;
    // The refused duplicate must report nothing, so exactly one mobilize event is expected, and
    // its text carries the id of p.
    events_of(PEVNT_MOBIL, &n, &text);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(text, "assoc " + std::to_string(p->associd));
}

TEST_F(peer_table, CastFlagsAndKissCodes) {
    local_interface *ep = make_iface("192.0.2.10", INT_UP | INT_MULTICAST);
    struct Row {
        const char *a;
        int hmode;
        u_char cast;
        const char *refid;
    } rows[] = {{"198.51.100.1", MODE_CLIENT, MDF_UCAST, "INIT"},
                {"239.1.2.3", MODE_CLIENT, MDF_ACAST, "ACST"},
                {"224.0.1.1", MODE_BROADCAST, MDF_MCAST, "MCST"},
                {"198.51.100.255", MODE_BROADCAST, MDF_BCAST, "BCST"},
                {"198.51.100.7", MODE_ACTIVE, MDF_UCAST, "INIT"}};
    for (const Row &r : rows) {
        sockaddr_u s = addr(r.a);
        peer *p = peer_config(&s, nullptr, ep, r.hmode, 4, 0, 0, FLAG_PREEMPT, 0, 0, nullptr);
        ASSERT_NE(p, nullptr) << r.a;
        EXPECT_EQ(p->cast_flags, r.cast) << r.a;
        EXPECT_TRUE(refid_is(p->refid, r.refid)) << r.a;
        EXPECT_EQ(p->leap, LEAP_NOTINSYNC);
        EXPECT_EQ(p->stratum, STRATUM_UNSPEC);
    }
}

// For broadcast clients the source alone decides what counts as a duplicate. The second call
// differs in both interface and mode and must still be refused, because an association with
// MDF_BCLNT to that source exists.
TEST_F(peer_table, SecondBroadcastClientToOneSourceIsRefused) {
    local_interface *ep = make_iface("192.0.2.10");
    sockaddr_u s = addr("198.51.100.1");
    peer *a = newpeer(&s, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_PREEMPT, MDF_BCLNT, 0, 0, nullptr);
    ASSERT_NE(a, nullptr);
    local_interface *ep2 = make_iface("192.0.2.11");
    EXPECT_EQ(newpeer(&s, nullptr, ep2, MODE_BCLIENT, 4, 6, 6, FLAG_PREEMPT, MDF_BCLNT, 0, 0,
                      nullptr),
              nullptr);
    // a plain client to the same source on another interface is no duplicate
    EXPECT_NE(newpeer(&s, nullptr, ep2, MODE_CLIENT, 4, 6, 6, 0, MDF_UCAST, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(peer_associations, 2);
}

// Either sign of autokey is enough for a refusal: key id 70000, which does not fit in 16 bits, or
// FLAG_SKEY with key 0.
TEST_F(peer_table, AutokeyRequestsWithoutAutokeyAreRefused) {
    local_interface *ep = make_iface("192.0.2.10");
    sockaddr_u s = addr("198.51.100.1");
    EXPECT_EQ(newpeer(&s, nullptr, ep, MODE_CLIENT, 4, 0, 0, 0, MDF_UCAST, 0, 70000, nullptr),
              nullptr);
    EXPECT_EQ(newpeer(&s, nullptr, ep, MODE_CLIENT, 4, 0, 0, FLAG_SKEY, MDF_UCAST, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(peer_associations, 0);
    // A refused call must not keep a record, so the free list still has its initial size.
    EXPECT_EQ(peer_free_count, INIT_PEER_ALLOC);
}

// An address of the form 127.127.t.u names a reference clock, here type 2, unit 0. Its creation
// fails, and the failure must leave no trace in the four counters or in peer_list.
TEST_F(peer_table, FailingReferenceClockLeavesCountersAlone) {
    sockaddr_u s = addr("127.127.2.0");
    // Turned on so that the peer_oneset comparison below has something to catch, just as
    // FLAG_PREEMPT does for peer_preempt.
    mode_oneset = 1;
    int assoc = peer_associations, pre = peer_preempt, one = peer_oneset, fr = peer_free_count;
    EXPECT_EQ(newpeer(&s, nullptr, nullptr, MODE_CLIENT, 4, 4, 0, FLAG_PREEMPT, MDF_UCAST, 0, 0,
                      nullptr),
              nullptr);
    EXPECT_EQ(peer_associations, assoc);
    EXPECT_EQ(peer_preempt, pre);
    EXPECT_EQ(peer_oneset, one);
    EXPECT_EQ(peer_free_count, fr);
    EXPECT_EQ(peer_list, nullptr);
    // The checks above are EXPECTs and do not leave the test early, so this line is reached and
    // the global flag does not stay set for later tests.
    mode_oneset = 0;
}

// A hostname may only come with the pool cast flag, 0x08. The call aborts in a child process, so
// the table of the test process is untouched. The pattern is a regular expression matched against
// the assertion text, hence the escaped bars and parentheses.
TEST_F(peer_table, HostnameWithoutPoolIsABrokenContract) {
    sockaddr_u s = addr("198.51.100.1");
    EXPECT_DEATH(newpeer(&s, "host", nullptr, MODE_CLIENT, 4, 0, 0, 0, MDF_UCAST, 0, 0, nullptr),
                 "0L == hostname \\|\\| \\(0x08 & cast_flags\\)");
}

// score_all gives the peer's own score when no preemptible association scores lower, and 0
// otherwise. With a at 6 and b at 1 the minimum is 1, so a yields 0 and b yields 1. c takes no
// part in setting the minimum but equals it, so it yields its own 1.
TEST_F(peer_table, ScoreAllIsZeroUnlessTheMinimum) {
    local_interface *ep = make_iface("192.0.2.10");
    peer *a = client("198.51.100.1", ep, 0, 0, FLAG_PREEMPT);
    peer *b = client("198.51.100.2", ep, 0, 0, FLAG_PREEMPT);
    peer *c = client("198.51.100.3", ep);  // not preemptible: not in the minimum
    a->flash = 0;
    a->status = 4;  // candidate, not excess: 6
    b->flash = peer_unreach | peer_dist | peer_stratum | peer_loop;
    b->status = 5;  // candidate but excess: 1 (the lowest a score can be)
    c->flash = b->flash;
    c->status = 1;  // not a candidate: 1
    EXPECT_EQ(score(a), 6);
    EXPECT_EQ(score(b), 1);
    EXPECT_EQ(score(c), 1);
    EXPECT_EQ(score_all(a), 0);
    EXPECT_EQ(score_all(b), 1);
    EXPECT_EQ(score_all(c), 1);
    b->flags &= ~FLAG_PREEMPT;  // now a is the only preemptible one
    EXPECT_EQ(score_all(a), 6);
}

TEST_F(peer_table, FindpeerRebindsAndStartsOver) {
    local_interface *e1 = make_iface("192.0.2.10");
    local_interface *e2 = make_iface("192.0.2.11");
    peer *p = client("198.51.100.1", e1);
    ASSERT_EQ(p->dstadr, e1);
    auto rb = std::make_unique<recvbuf>();
    std::memset(rb.get(), 0, sizeof(recvbuf));
    rb->recv_srcadr = addr("198.51.100.1");
    // The packet arrives on e2 while p is bound to e1; this mismatch is what makes findpeer move
    // the association.
    rb->dstadr = e2;
    rb->recv_length = LEN_PKT_NOMAC;
    u_long calls = findpeer_calls;
    int action = 99;
    EXPECT_EQ(findpeer(rb.get(), MODE_SERVER, &action), p);
    EXPECT_EQ(action, AM_PROCPKT);
    EXPECT_EQ(p->dstadr, e2);
    EXPECT_EQ(findpeer_calls, calls + 2);  // it started over once
    // Both ends of the move are checked: the old interface gives up its count and the new one
    // gains the count and the list entry.
    EXPECT_EQ(e1->peercnt, 0u);
    EXPECT_EQ(e2->peercnt, 1u);
    EXPECT_EQ(e2->peers, p);
    // an unknown source: AM[0][mode]
    rb->recv_srcadr = addr("198.51.100.99");
    EXPECT_EQ(findpeer(rb.get(), MODE_CLIENT, &action), nullptr);
    EXPECT_EQ(action, AM_FXMIT);
}

TEST_F(peer_table, ServerReplyMatchingAPoolSolicitationIsAnError) {
    local_interface *ep = make_iface("192.0.2.10");
    sockaddr_u any = addr("0.0.0.0");
    peer *pool = peer_config(&any, "pool.example", nullptr, MODE_CLIENT, 4, 0, 0, 0, 0, 0, nullptr);
    peer *c = client("198.51.100.1", ep);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(c, nullptr);
    // The packet built below has origin 77 in its fraction, which equals the pool's org_a and not
    // the 5 of c. Although its source address belongs to c, the match with the solicitation wins
    // and findpeer returns null with AM_ERR.
    pool->org_a = lfp(0xe1000000u, 77);
    c->org_a = lfp(0xe1000000u, 5);
    auto rb = std::make_unique<recvbuf>();
    std::memset(rb.get(), 0, sizeof(recvbuf));
    rb->recv_srcadr = addr("198.51.100.1");
    rb->dstadr = ep;
    auto h = header(0, 4, MODE_SERVER, 2, 6, lfp(0xe1000000u, 77));
    std::memcpy(rb->recv_buffer, h.data(), h.size());
    rb->recv_length = LEN_PKT_NOMAC;
    int action = 0;
    EXPECT_EQ(findpeer(rb.get(), MODE_SERVER, &action), nullptr);
    EXPECT_EQ(action, AM_ERR);
    EXPECT_EQ(findmanycastpeer(rb.get()), pool);
    // a zero origin matches no solicitation, even one whose org_a is 0
    pool->org_a = lfp(0);
    h = header(0, 4, MODE_SERVER, 2, 6, lfp(0));
    std::memcpy(rb->recv_buffer, h.data(), h.size());
    EXPECT_EQ(findmanycastpeer(rb.get()), nullptr);
    // Once no solicitation matches, the same source leads to c again. findpeer does not compare
    // the origin with c's org_a, since 0 against 5 still gives AM_PROCPKT.
    EXPECT_EQ(findpeer(rb.get(), MODE_SERVER, &action), c);
    EXPECT_EQ(action, AM_PROCPKT);
}

TEST_F(peer_table, FreeListGrowsFourAtATimeAndUnpeerReturnsRecords) {
    local_interface *ep = make_iface("192.0.2.10");
    std::vector<peer *> v;
    for (int i = 1; i <= 9; i++) {
        char a[32];
        std::snprintf(a, sizeof(a), "198.51.100.%d", i);
        v.push_back(client(a, ep, 0, 0, FLAG_PREEMPT));
    }
    EXPECT_EQ(total_peer_structs, 12);
    // Nine of the twelve records are in use, which leaves three; removing one below makes it four.
    EXPECT_EQ(peer_free_count, 3);
    EXPECT_EQ(peer_preempt, 9);
    unpeer(v[3]);
    EXPECT_EQ(peer_free_count, 4);
    EXPECT_EQ(peer_associations, 8);
    EXPECT_EQ(peer_demobilizations, 1u);
    // The released record goes to the head of the free list. From here on v[3] no longer stands
    // for an association, so the test goes on with v[0].
    EXPECT_EQ(peer_free, v[3]);
    int n;
    events_of(PEVNT_DEMOBIL, &n);
    EXPECT_EQ(n, 1);
    peer_reset(nullptr);  // nothing happens
    v[0]->sent = v[0]->selbroken = 7;
    current_time = 2000;
    peer_all_reset();
    EXPECT_EQ(v[0]->sent, 0u);
    EXPECT_EQ(v[0]->selbroken, 0u);
    EXPECT_EQ(v[0]->time_reset, 2000u);
    clear_all();
    for (peer *p = peer_list; p != nullptr; p = p->list_link)
        EXPECT_TRUE(refid_is(p->refid, "STEP"));
}

// ---- invariants after a seeded random sequence
void check_invariants() {
    // Both are counted by walking peer_list and compared further down with the counters the table
    // keeps itself.
    int live = 0, preempt = 0;
    std::set<peer *> seen;
    for (peer *p = peer_list; p != nullptr; p = p->list_link) {
        // A repeated record would make the walk endless, so this is an ASSERT. It leaves only this
        // function, which is why the caller has to ask HasFailure.
        ASSERT_TRUE(seen.insert(p).second) << "peer_list has a loop";
        live++;
        if (p->flags & FLAG_PREEMPT) preempt++;
        // A live association must sit exactly once in each hash table, and in the bucket its
        // address or id selects. All buckets are searched, so an entry in a wrong one is found as
        // well.
        int in_addr = 0, in_assoc = 0;
        for (int h = 0; h < NTP_HASH_SIZE; h++) {
            for (peer *q = peer_hash[h]; q != nullptr; q = q->addr_link)
                if (q == p) {
                    in_addr++;
                    EXPECT_EQ(h, sock_hash(&p->srcadr) & NTP_HASH_MASK);
                }
            for (peer *q = assoc_hash[h]; q != nullptr; q = q->assoc_link)
                if (q == p) {
                    in_assoc++;
                    EXPECT_EQ(h, p->associd & NTP_HASH_MASK);
                }
        }
        EXPECT_EQ(in_addr, 1);
        EXPECT_EQ(in_assoc, 1);
        EXPECT_NE(p->associd, 0);
        if (p->dstadr != nullptr) {
            int in_if = 0;
            for (peer *q = p->dstadr->peers; q != nullptr; q = q->iface_link)
                if (q == p) in_if++;
            EXPECT_EQ(in_if, 1);
        }
    }
    // Counts in the other direction. Since each live record was found once, totals equal to live
    // mean that no chain holds a record that peer_list lacks.
    int hc = 0, ac = 0;
    for (int h = 0; h < NTP_HASH_SIZE; h++) {
        int n = 0;
        for (peer *q = peer_hash[h]; q != nullptr; q = q->addr_link) n++;
        EXPECT_EQ(n, peer_hash_count[h]);
        hc += n;
        n = 0;
        for (peer *q = assoc_hash[h]; q != nullptr; q = q->assoc_link) n++;
        EXPECT_EQ(n, assoc_hash_count[h]);
        ac += n;
    }
    EXPECT_EQ(hc, live);
    EXPECT_EQ(ac, live);
    EXPECT_EQ(live, peer_associations);
    EXPECT_EQ(preempt, peer_preempt);
    int nfree = 0;
    static const peer zero{};
    for (peer *f = peer_free; f != nullptr; f = f->list_link) {
        nfree++;
        // list_link is the one field a free record may use, so it is cleared in a copy and the
        // free list itself stays intact.
        peer copy = *f;
        copy.list_link = nullptr;
        EXPECT_EQ(std::memcmp(&copy, &zero, sizeof(peer)), 0) << "free record not zero";
    }
    EXPECT_EQ(nfree, peer_free_count);
    // Records are either free or live; a smaller sum means that one was lost.
    EXPECT_EQ(nfree + live, total_peer_structs);
    // Completes the interface check from the other side: whatever an interface lists must point
    // back to it, and peercnt must equal the length of the list.
    for (local_interface *ep = ep_list; ep != nullptr; ep = ep->link) {
        u_int32 n = 0;
        for (peer *q = ep->peers; q != nullptr; q = q->iface_link) {
            n++;
            EXPECT_EQ(q->dstadr, ep);
        }
        EXPECT_EQ(n, ep->peercnt);
    }
}

// The seed is fixed and the mt19937 sequence is laid down by the C++ standard, so a failing step
// number can be reproduced.
TEST_F(peer_table, InvariantsHoldAfterRandomOperations) {
    std::vector<local_interface *> ifs = {make_iface("192.0.2.10"), make_iface("192.0.2.11"),
                                          make_iface("2001:db8::10")};
    std::mt19937 rng(20261221);
    for (int step = 0; step < 600; step++) {
        // Out of ten values, 0 to 4 create, 5 and 6 remove, 7 and 8 rebind, and 9 refreshes the
        // interfaces. Creation leads, so the table tends to fill while still shrinking at times.
        int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            char a[48];
            bool v6 = rng() % 4 == 0;
            if (v6)
                std::snprintf(a, sizeof(a), "2001:db8:1::%x", static_cast<unsigned>(rng() % 40));
            else
                std::snprintf(a, sizeof(a), "198.51.100.%u", static_cast<unsigned>(rng() % 40));
            sockaddr_u s = addr(a);
            int modes[] = {MODE_CLIENT, MODE_ACTIVE, MODE_PASSIVE, MODE_BCLIENT};
            int m = modes[rng() % 4];
            int cast = m == MODE_BCLIENT ? MDF_BCLNT : MDF_UCAST;
            local_interface *ep = rng() % 3 == 0 ? nullptr : ifs[rng() % ifs.size()];
            // The result is ignored on purpose: with 40 hosts per address family sources repeat,
            // and a refusal is as good a step as a success as long as the invariants hold.
            newpeer(&s, nullptr, ep, m, 4, 0, 0, (rng() % 2) ? FLAG_PREEMPT : 0, cast, 0, 0,
                    nullptr);
        } else if (op < 7) {
            int n = 0;
            for (peer *p = peer_list; p != nullptr; p = p->list_link) n++;
            if (n == 0) continue;
            int k = static_cast<int>(rng() % static_cast<unsigned>(n));
            peer *p = peer_list;
            while (k-- > 0) p = p->list_link;
            unpeer(p);
        } else if (op < 9) {
            // The walk goes on through p->list_link after the call, so it relies on rebinding
            // leaving peer_list alone.
            for (peer *p = peer_list; p != nullptr; p = p->list_link)
                if (rng() % 3 == 0) {
                    // One index more than there are interfaces stands for no interface at all.
                    size_t i = rng() % (ifs.size() + 1);
                    set_peerdstadr(p, i == ifs.size() ? nullptr : ifs[i]);
                }
        } else {
            refresh_all_peerinterfaces();
        }
        check_invariants();
        if (HasFailure()) {
            ADD_FAILURE() << "after step " << step;
            return;
        }
    }
}

}  // namespace
