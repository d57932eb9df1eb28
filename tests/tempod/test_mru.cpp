// The MRU monitor: the leaky bucket, new entries and recycling, starting and
// stopping, settings at their edges, and an invariant check after a seeded
// random mix of monitor and restriction operations.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "restrict_mru_harness.h"
#include "interface.h"
#include "ntp_random.h"

namespace {

using namespace rmtest;

// Feeds packets to the monitor at chosen times and compares the entries, flags and counters it
// leaves with worked-out values. The engine's state is global, so the fixture resets it before and
// after each test; a test that needs other limits resets or stops the monitor, sets the globals
// and starts it again. Packets go in through monitor() or ntp_monitor(), and find_mon(),
// mru_length() and the mru_ counters show the result. The last test mixes monitor and restriction
// calls over the same state and runs check_invariants() after each step.
class mru_monitor : public ::testing::Test {
protected:
    void SetUp() override {
        reset_engine();
        mon_start(MON_ON);
    }
    void TearDown() override { reset_engine(); }
};

// The two bits that the monitor removes from a packet within the rate. Passing both in shows which
// come back: neither, both, or RES_LIMITED alone.
constexpr u_short LK = RES_LIMITED | RES_KOD;

// A distinct IPv4 address for each n.
sockaddr_u nth(u_int n, u_short port = 123) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    SET_AF(&a, AF_INET);
    SET_ADDR4(&a, 0x0a000000u + n);
    SET_PORT(&a, port);
    return a;
}

// Walks the ring from its head until it meets the head again, so a result equal to mru_entries
// shows that the counter and the links agree.
u_int mru_length() {
    u_int n = 0;
    for (const mon_entry *m = mon_mru_list.mru.next; m != &mon_mru_list; m = m->mru.next) n++;
    return n;
}

TEST_F(mru_monitor, LeakyBucketWithTheDefaults) {
    // head 8, limit 64, one address, packets 1 s apart
    const sockaddr_u src = addr("192.0.2.1");
    struct Row {
        int packet;
        u_short flags;  // returned
        int leak;
    };
    // The first packet makes an entry with an empty bucket and the second leaves 6. From then on
    // each second drains 1 and each packet puts in 6, a gain of 5, so packet 13 stands at 6 + 5 *
    // 11 = 61.
    std::vector<Row> rows = {{1, 0, 0}};
    for (int p = 2; p <= 13; p++) rows.push_back({p, 0, 6 + 5 * (p - 2)});
    // Packet 14 finds 61 drained to 60, and the head of 8 would make 68, past the limit of 64. The
    // bucket is set to limit plus head, 72, and both flags come back.
    rows.push_back({14, LK, 72});
    // At or above the limit the bucket just drains, from 71 at packet 15 to 64 at packet 22, and
    // RES_KOD is taken out. At packet 23 it is down to 63, below the limit, so it jumps to 72 and
    // RES_KOD comes back: one in nine packets.
    for (int p = 15; p <= 22; p++) rows.push_back({p, RES_LIMITED, 71 - (p - 15)});
    rows.push_back({23, LK, 72});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.packet);
        // RES_NOQUERY goes along to show that a flag unrelated to the rate passes through
        // unchanged.
        EXPECT_EQ(monitor(src, at(row.packet), LK | RES_NOQUERY), row.flags | RES_NOQUERY);
        const mon_entry *m = find_mon(src);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->leak, row.leak);
        EXPECT_EQ(m->count, row.packet);
        EXPECT_EQ(m->flags, row.flags | RES_NOQUERY);
    }
    EXPECT_EQ(mru_entries, 1u);
}

TEST_F(mru_monitor, MeteringCases) {
    // the minimum spacing: a packet in the same second fails it
    const sockaddr_u a = addr("192.0.2.1");
    monitor(a, at(0));
    EXPECT_EQ(monitor(a, at(1), LK), 0);
    // The bucket holds only 6 here, so it is the gap of 0.3 s, and not the limit, that brings both
    // flags back.
    EXPECT_EQ(monitor(a, at(1.3), LK), LK);

    // two ports of one IPv4 address share one entry showing the later port
    monitor(addr("192.0.2.2", 123), at(0));
    monitor(addr("192.0.2.2", 40000), at(5));
    const mon_entry *m = find_mon(addr("192.0.2.2"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(SRCPORT(&m->rmtadr), 40000);
    EXPECT_EQ(m->count, 2);

    // two IPv6 scope ids are two addresses
    monitor(addr("fe80::1", 123, 2), at(0));
    monitor(addr("fe80::1", 123, 3), at(0));
    EXPECT_EQ(mru_entries, 4u);
    EXPECT_NE(find_mon(addr("fe80::1", 123, 2)), find_mon(addr("fe80::1", 123, 3)));

    // version and mode of the last packet
    Packet p(a, at(10), (3 << 3) | 1);
    ntp_monitor(&p.rb, 0);
    EXPECT_EQ(find_mon(a)->vn_mode, (3 << 3) | 1);
    EXPECT_EQ(mon_mru_list.mru.next, find_mon(a));  // newest first

    // debug output
    debug = 2;
    testing::internal::CaptureStdout();
    monitor(a, at(30));
    // The packet at 10 s left the bucket at 72. The 20 s since then drain it to 52, and the head
    // of 8 makes the headway 60.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("MRU: interval 20 headway 60 limit 64\n"),
              std::string::npos);
}

TEST_F(mru_monitor, MonitorOffStoresNothing) {
    mon_stop(MON_ON);
    ASSERT_EQ(mon_enabled, MON_OFF);
    // With monitoring off there is no entry to measure a rate by, so both rate flags are taken out
    // and the sender is not limited; RES_NOPEER still passes.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(monitor(addr("192.0.2.1"), at(0), LK | RES_NOPEER), RES_NOPEER);
    EXPECT_EQ(mru_entries, 0u);
    EXPECT_EQ(mru_length(), 0u);
}

TEST_F(mru_monitor, HowTheFirstPacketArrived) {
    local_interface ep{};
    ep.fd = 10;
    ep.bfd = 11;
    ep.flags = INT_MCASTOPEN;
    // The kind of arrival follows from the socket and the flag together: fd with INT_MCASTOPEN is
    // multicast and bfd with INT_BCASTOPEN is broadcast. The rows with the flag off, or with a
    // descriptor that is neither of the two, give unicast.
    const struct {
        int fd;
        u_int32 flags;
        u_char cast;
    } rows[] = {
        {10, INT_MCASTOPEN, MDF_MCAST},
        {10, 0, MDF_UCAST},
        {11, INT_BCASTOPEN, MDF_BCAST},
        {12, INT_MCASTOPEN, MDF_UCAST},
    };
    u_int n = 0;
    for (const auto &row : rows) {
        ep.flags = row.flags;
        Packet p(nth(++n), at(0));
        p.rb.dstadr = &ep;
        p.rb.fd = row.fd;
        ntp_monitor(&p.rb, 0);
        const mon_entry *m = find_mon(nth(n));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->cast_flags, row.cast) << n;
        EXPECT_EQ(m->lcladr, &ep);
    }
}

TEST(mru_hash, BitsFollowTheMaximumDepth) {
    const struct {
        // The bits grow with the depth but stay within 4 and 16: a depth of 0 still gets 16
        // buckets, and the largest u_int gets 65536.
        u_int depth;
        u_int bits;
    } rows[] = {{10922, 10}, {100, 4}, {0, 4}, {1000000, 16}, {4294967295u, 16}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.depth);
        reset_engine();
        mru_maxdepth = row.depth;
        mon_start(MON_ON);
        EXPECT_EQ(mon_hash_bits, row.bits);
        // every bucket can be used
        monitor(addr("192.0.2.1"), at(0));
        EXPECT_EQ(mru_entries, 1u);
    }
    reset_engine();
}

TEST_F(mru_monitor, OldestEntryRecycledByAge) {
    for (u_int i = 0; i < 600; i++) monitor(nth(i), at(0));
    ASSERT_EQ(mru_entries, 600u);
    const u_int alloc = mru_alloc;
    EXPECT_EQ(alloc, 630u);  // chunks of 42
    EXPECT_EQ(mon_mem_increments, 15u);

    // 64 s old is not older than mru_maxage: a free entry
    monitor(nth(600), at(64));
    EXPECT_EQ(mru_entries, 601u);
    EXPECT_NE(find_mon(nth(0)), nullptr);

    // 65 s: the oldest goes
    monitor(nth(601), at(65));
    // 29 allocated entries are still free (630 - 601), so this shows that age is looked at before
    // the free list: the new address takes over the oldest entry although there is room.
    EXPECT_EQ(mru_entries, 601u);
    EXPECT_EQ(mru_alloc, alloc);
    EXPECT_EQ(find_mon(nth(0)), nullptr);
    EXPECT_NE(find_mon(nth(601)), nullptr);
    EXPECT_EQ(mru_peakentries, 601u);
}

TEST_F(mru_monitor, OldestEntryTakenOverByChance) {
    mon_stop(MON_ON);
    mru_mindepth = 50;
    // 84 is two chunks of 42, so the table fills exactly and the free list runs empty. From then
    // on a new address is stored only by taking over the oldest entry.
    mru_maxdepth = 84;
    mon_start(MON_ON);
    for (u_int i = 0; i < 84; i++) monitor(nth(i), at(0));
    ASSERT_EQ(mru_alloc, 84u);
    ASSERT_EQ(mon_mem_increments, 2u);
    ASSERT_EQ(mon_free, nullptr);

    ntp_srandom(12345);
    const int draws = 10000;
    int taken = 0;
    for (int d = 0; d < draws; d++) {
        // the oldest entry is always 30 s old
        l_fp when = mon_mru_list.mru.prev->last;
        // The time is counted from the tail of the list, so the chance stays the same in each
        // draw, however many entries were taken over before. 30 s is also too young for recycling
        // by age.
        when.l_ui += 30;
        const sockaddr_u fresh = nth(1000 + d);
        const u_short got = monitor(fresh, when, LK | RES_NOPEER);
        EXPECT_EQ(got, RES_NOPEER);  // never limited on a first packet
        if (find_mon(fresh) != nullptr) taken++;
    }
    EXPECT_EQ(mru_entries, 84u);
    EXPECT_EQ(mru_alloc, 84u);
    // p = (30 / 3000) / 0.25 = 0.04; within 4 sigma
    const double p = 0.04, sigma = std::sqrt(draws * p * (1 - p));
    // sigma is sqrt(10000 * 0.04 * 0.96), about 19.6, so the count may lie some 78 either side of
    // 400. The fixed seed makes it repeatable.
    EXPECT_NEAR(taken, draws * p, 4 * sigma);
}

TEST_F(mru_monitor, StartingAndStopping) {
    monitor(nth(1), at(0));
    monitor(nth(2), at(0));
    mon_stop(0);
    mon_stop(MON_RES);  // not running for that reason
    EXPECT_EQ(mon_enabled, MON_ON);
    EXPECT_EQ(mru_entries, 2u);

    mon_start(MON_RES);
    // MON_RES still holds the monitor on, so the entries survive; they go when the last bit is
    // cleared.
    mon_stop(MON_ON);
    EXPECT_EQ(mon_enabled, MON_RES);
    EXPECT_EQ(mru_entries, 2u);
    EXPECT_NE(find_mon(nth(1)), nullptr);

    const u_int alloc = mru_alloc;
    // The last bit goes. The entries move to the free list and their memory is kept, which is why
    // the restart below leaves mon_mem_increments at 1.
    mon_stop(MON_RES);
    EXPECT_EQ(mon_enabled, MON_OFF);
    EXPECT_EQ(mru_entries, 0u);
    EXPECT_EQ(mru_length(), 0u);
    EXPECT_EQ(mru_alloc, alloc);
    u_int free_count = 0;
    for (const mon_entry *m = mon_free; m; m = m->hash_next) free_count++;
    EXPECT_EQ(free_count, alloc);
    for (u_int i = 0; i < (1u << mon_hash_bits); i++) EXPECT_EQ(mon_hash[i], nullptr);

    // started again, nothing more is allocated
    mon_start(MON_ON);
    mon_start(0);
    EXPECT_EQ(mon_enabled, MON_ON);
    EXPECT_EQ(mon_mem_increments, 1u);
}

TEST_F(mru_monitor, InterfaceRemovalFreesItsEntries) {
    local_interface a{}, b{};
    for (u_int i = 0; i < 10; i++) {
        Packet p(nth(i), at(i));
        // Addresses 0, 3, 6 and 9 arrive on a. They sit at both ends of the list and in its
        // middle, so clearing a has to unlink from each of these places.
        p.rb.dstadr = i % 3 == 0 ? &a : &b;
        ntp_monitor(&p.rb, 0);
    }
    mon_clearinterface(&a);
    EXPECT_EQ(mru_entries, 6u);
    EXPECT_EQ(mru_length(), 6u);
    for (u_int i = 0; i < 10; i++) EXPECT_EQ(find_mon(nth(i)) != nullptr, i % 3 != 0) << i;
}

TEST_F(mru_monitor, SettingsAtTheirEdges) {
    // initalloc / incalloc 0: one entry at a time
    reset_engine();
    mru_initalloc = 0;
    mru_incalloc = 0;
    mon_start(MON_ON);
    EXPECT_EQ(mru_alloc, 1u);
    for (u_int i = 0; i < 3; i++) monitor(nth(i), at(0));
    EXPECT_EQ(mru_entries, 3u);
    EXPECT_EQ(mru_alloc, 3u);

    // negative maximum age: the oldest is always recycled
    reset_engine();
    mru_mindepth = 2;
    // Equal arrival times give an age of 0, which is greater than -5. Once the minimum depth of 2
    // is reached, each new address takes the oldest one's place.
    mru_maxage = -5;
    mon_start(MON_ON);
    for (u_int i = 0; i < 5; i++) monitor(nth(i), at(0));
    EXPECT_EQ(mru_entries, 2u);
    EXPECT_NE(find_mon(nth(4)), nullptr);

    // discard monitor 0: an exhausted allocation is always taken over
    reset_engine();
    mru_mindepth = 1;
    mru_maxdepth = 2;
    // With mon_age 0 the takeover is certain: addresses 2 to 5 each replace the oldest entry,
    // which leaves 4 and 5.
    mon_age = 0;
    mon_start(MON_ON);
    for (u_int i = 0; i < 6; i++) monitor(nth(i), at(i));
    EXPECT_EQ(mru_entries, 2u);
    EXPECT_EQ(mru_alloc, 2u);
    EXPECT_NE(find_mon(nth(5)), nullptr);

    // discard average 255: the bucket saturates, nothing wraps
    for (int poll : {30, 31, 255}) {
        SCOPED_TRACE(poll);
        reset_engine();
        // A head of 2^30 would put the limit of eight heads at 2^33, more than an int holds, and
        // 31 and 255 are no valid shifts for an int. With the head held at 2^27, nine heads are
        // 1207959552, still below INT_MAX.
        ntp_minpoll = static_cast<u_char>(poll);
        mon_start(MON_ON);
        const sockaddr_u a = addr("192.0.2.1");
        for (int p = 0; p < 20; p++) monitor(a, at(p));
        const mon_entry *m = find_mon(a);
        ASSERT_NE(m, nullptr);
        // over the rate since packet 9, the bucket at 9 heads of 2^27
        EXPECT_EQ(monitor(a, at(21), LK), RES_LIMITED);
        EXPECT_GT(m->leak, 8 * (1 << 27));
        EXPECT_LE(m->leak, 9 * (1 << 27));
    }

    // a clock stepped back: negative intervals do not wrap
    reset_engine();
    mon_start(MON_ON);
    const sockaddr_u a = addr("192.0.2.1");
    monitor(a, at(1e6));
    monitor(a, at(0));
    // The interval is -1000000 s, and draining by a negative amount fills the bucket by as much.
    // It is then over the limit, so no head is added.
    EXPECT_EQ(find_mon(a)->leak, 1000000);
    l_fp far = at(0);
    far.l_ui += 0x80000000u;  // the farthest a signed difference reaches
    monitor(a, far);
    monitor(a, at(0));
    // Read as a signed difference, 2^31 s is -2147483648, which would lift the bucket past
    // INT_MAX; it stops there instead.
    EXPECT_EQ(find_mon(a)->leak, INT_MAX);
}

TEST_F(mru_monitor, AFloodOfAddressesStaysWithinTheMaximumDepth) {
    for (u_int mindepth : {600u, 50u}) {
        SCOPED_TRACE(mindepth);
        reset_engine();
        mru_mindepth = mindepth;  // also above the maximum depth
        mru_maxdepth = 100;
        mon_start(MON_ON);
        // 5000 addresses arrive within 50 s, so no entry gets old enough to be recycled by age and
        // the maximum depth alone has to bound the table.
        for (u_int i = 0; i < 5000; i++) monitor(nth(i), at(i / 100.0));
        EXPECT_LE(mru_alloc, 100u);
        EXPECT_LE(mru_entries, 100u);
        EXPECT_EQ(mru_entries, mru_length());
    }
}

// ---- invariants after a random mix of restriction and monitor operations

void check_invariants() {
    // restriction lists: sorted strictly, ending in the default
    auto v4_key = [](const restrict_entry *r) {
        return std::make_tuple(r->u.v4.addr, r->u.v4.mask, r->mflags);
    };
    u_long limited = 0;
    for (const restrict_entry *r = restrictlist4; r; r = r->link) {
        if (r->link) {
            // Strictly greater also rules out two entries with the same address, mask and mflags.
            ASSERT_GT(v4_key(r), v4_key(r->link));
        } else {
            ASSERT_EQ(r, &restrict_def4);
        }
        limited += (r->flags & RES_LIMITED) != 0;
    }
    for (const restrict_entry *r = restrictlist6; r; r = r->link) {
        if (r->link) {
            int c = std::memcmp(&r->u.v6.addr, &r->link->u.v6.addr, 16);
            if (c == 0) c = std::memcmp(&r->u.v6.mask, &r->link->u.v6.mask, 16);
            ASSERT_TRUE(c > 0 || (c == 0 && r->mflags > r->link->mflags));
        } else {
            ASSERT_EQ(r, &restrict_def6);
        }
        limited += (r->flags & RES_LIMITED) != 0;
    }
    ASSERT_EQ(res_limited_refcnt, limited);
    // MON_RES is set exactly while some entry carries RES_LIMITED, because rate limiting works
    // from the monitor's entries.
    ASSERT_EQ((mon_enabled & MON_RES) != 0, limited != 0);
    const restrict_entry zero4{};
    // A freed entry must be zero behind its link, which is left out because it chains the free
    // list. The comparison starts sizeof(link) octets in, so it relies on link being the first
    // member.
    for (const restrict_entry *list : {resfree4, resfree6})
        for (const restrict_entry *r = list; r; r = r->link)
            ASSERT_EQ(std::memcmp(reinterpret_cast<const char *>(r) + sizeof(r->link),
                                  reinterpret_cast<const char *>(&zero4) + sizeof(r->link),
                                  sizeof(*r) - sizeof(r->link)),
                      0);

    // the monitor: list, buckets and counters agree; free entries zeroed
    u_int in_list = 0;
    for (const mon_entry *m = mon_mru_list.mru.next; m != &mon_mru_list; m = m->mru.next) {
        // The head belongs to the ring, so at the last entry this checks the head's own prev,
        // through which the oldest entry is found.
        ASSERT_EQ(m->mru.next->mru.prev, m);
        in_list++;
    }
    u_int in_buckets = 0;
    // When the monitor is off the buckets are not read and in_buckets stays 0, so the comparisons
    // below then demand that mru_entries is 0 too.
    if (mon_enabled != MON_OFF) {
        for (u_int i = 0; i < (1u << mon_hash_bits); i++)
            for (const mon_entry *m = mon_hash[i]; m; m = m->hash_next) {
                ASSERT_EQ(mon_hash_index(&m->rmtadr), i);
                in_buckets++;
            }
    }
    ASSERT_EQ(mru_entries, in_list);
    ASSERT_EQ(mru_entries, in_buckets);
    u_int free_count = 0;
    const mon_entry zero{};
    for (const mon_entry *m = mon_free; m; m = m->hash_next, free_count++)
        ASSERT_EQ(std::memcmp(reinterpret_cast<const char *>(m) + sizeof(m->hash_next),
                              reinterpret_cast<const char *>(&zero) + sizeof(m->hash_next),
                              sizeof(*m) - sizeof(m->hash_next)),
                  0);
    // An entry that was lost, or that sat in the list and on the free list at once, would break
    // this sum.
    ASSERT_EQ(mru_alloc, in_list + free_count);
    ASSERT_LE(mru_alloc, mru_maxdepth);
}

TEST(mru_restrict_mix, InvariantsHoldAfterARandomMix) {
    reset_engine();
    mru_initalloc = 5;
    // 5 + 5 * 7 = 40, so growth by chunks can reach the maximum depth exactly.
    mru_incalloc = 7;
    mru_mindepth = 20;
    mru_maxdepth = 40;
    mru_maxage = 10;
    mon_start(MON_ON);
    ntp_srandom(77);
    std::mt19937 rng(4242);
    auto pick = [&](u_int n) { return static_cast<u_int>(rng() % n); };
    local_interface eps[3] = {};
    double now = 0;
    const u_short mfs[] = {0, RESM_NTPONLY, RESM_INTERFACE, RESM_SOURCE};

    // There are 40 IPv6 and 90 IPv4 addresses to draw from, few enough that steps often meet
    // entries left by earlier ones.
    auto random_addr = [&]() {
        char text[64];
        if (pick(3) == 0)
            std::snprintf(text, sizeof(text), "2001:db8::%x", pick(40));
        else
            std::snprintf(text, sizeof(text), "10.0.%u.%u", pick(3), pick(30));
        return addr(text, pick(2) ? 123 : 5000);
    };
    for (int step = 0; step < 20000; step++) {
        switch (pick(10)) {
        case 0:
        case 1: {  // change a restriction
            sockaddr_u a = random_addr();
            const int width = IS_IPV4(&a) ? 32 : 128;
            // A quarter of the prefixes have 0 bits. The others have 25 to 32, or 121 to 128 for
            // IPv6, so that they overlap within the small address ranges.
            const int bits = pick(4) == 0 ? 0 : width - static_cast<int>(pick(8));
            sockaddr_u m = prefix_mask(AF(&a), bits);
            const u_short flags = static_cast<u_short>((pick(2) ? RES_LIMITED : 0) | (1u << pick(14)));
            const u_long expire = pick(3) == 0 ? current_time + pick(20) : 0;
            hack_restrict(1 + static_cast<int>(pick(4)), &a, &m, mfs[pick(4)], flags, expire);
            break;
        }
        case 2: {  // association entries
            if (!restrict_source_enabled) hack_restrict(1, nullptr, nullptr, RESM_SOURCE, RES_LIMITED, 0);
            sockaddr_u a = random_addr();
            restrict_source(&a, static_cast<int>(pick(2)), pick(2) ? current_time + 9 : 0);
            break;
        }
        case 3:
        case 4:
        case 5: {  // a packet
            // A quarter of the packets step 1 s back and the others go up to 2.9 s forward, so the
            // monitor meets negative intervals as well as entries past the maximum age of 10 s.
            now += pick(4) == 0 ? -1.0 : pick(30) / 10.0;
            sockaddr_u a = random_addr();
            Packet p(a, at(now));
            p.rb.dstadr = &eps[pick(3)];
            ntp_monitor(&p.rb, restrictions(&a));
            break;
        }
        case 6:
            current_time += pick(5);
            break;
        case 7:
            if (pick(2))
                mon_start(MON_ON);
            else
                mon_stop(MON_ON);
            break;
        case 8:
            mon_clearinterface(&eps[pick(3)]);
            break;
        default: {
            sockaddr_u a = random_addr();
            restrictions(&a);
            break;
        }
        }
        check_invariants();
        // A failed ASSERT leaves check_invariants() but not this loop, which would otherwise go on
        // over a broken state.
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "after step " << step;
            break;
        }
    }
    reset_engine();
}

}  // namespace
