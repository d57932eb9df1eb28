// Restriction lists: lookups, changes, association entries, the contract
// assertions, and a seeded comparison with a brute-force longest-prefix
// search, plus a fixture computed independently with Python's ipaddress.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "restrict_mru_harness.h"
#include "socktoa.h"
#include "test_paths.h"

namespace {

using namespace rmtest;

// Drives the restriction lists through res_op, hack_restrict and restrict_source, and reads the
// outcome back through restrictions() and the list heads. The lists are global state, so the
// fixture resets the engine before and after its tests, and the tests with many cases reset it
// again between them. After the hand-written cases come the order of the lists, the assertions and
// the debug output; then random rules are checked against a slow independent search, and finally
// cases are read from a data file.
class restrict_lists : public ::testing::Test {
protected:
    void SetUp() override { reset_engine(); }
    void TearDown() override { reset_engine(); }
};

// Each list ends in its built-in default entry, so the sum includes lookups that fell through to a
// default. A total of 0 therefore means that no entry was matched at all.
u_int32 hits_total() {
    u_int32 n = 0;
    for (const restrict_entry *r = restrictlist4; r; r = r->link) n += r->count;
    for (const restrict_entry *r = restrictlist6; r; r = r->link) n += r->count;
    return n;
}

// This is a real lookup with side effects: it raises the count of the entry it matches and drops
// expired entries on its way. The default port 123 lets ntpport entries match.
u_short lookup(const char *text, u_short port = 123) {
    sockaddr_u a = addr(text, port);
    return restrictions(&a);
}

// The entry for a host address with the given match flags, or none.
restrict_entry *host_entry(const char *text, u_short mflags) {
    sockaddr_u a = addr(text);
    // Looks at the IPv4 list alone. The match flags must be equal, because a configured entry and
    // an association's entry may share address and mask and differ just there.
    for (restrict_entry *r = restrictlist4; r; r = r->link)
        if (r->u.v4.addr == SRCADR(&a) && r->u.v4.mask == 0xffffffffu && r->mflags == mflags)
            return r;
    return nullptr;
}

// The rows share no state, as the engine is reset before each one. An ASSERT that fails inside a
// lambda leaves that lambda only, so the later rows still run.
TEST_F(restrict_lists, EdgeCases) {
    const struct {
        const char *name;
        std::function<void()> run;
    } rows[] = {
        {"only the defaults: every source gets their flags and is counted",
         [] {
             res_op(1, "0.0.0.0", 0, 0, RES_NOQUERY);
             EXPECT_EQ(lookup("192.0.2.1"), RES_NOQUERY);
             EXPECT_EQ(lookup("203.0.113.9", 4000), RES_NOQUERY);
             // Both IPv4 lookups above ended at the default, whatever their port; the IPv6 default
             // keeps a separate count.
             EXPECT_EQ(restrict_def4.count, 2u);
             EXPECT_EQ(lookup("2001:db8::1"), 0);
             EXPECT_EQ(restrict_def6.count, 1u);
         }},
        {"the more specific entry comes first",
         [] {
             res_op(1, "10.0.0.0", 8, 0, RES_NOPEER);
             res_op(1, "10.1.0.0", 16, 0, RES_NOQUERY);
             EXPECT_EQ(lookup("10.1.2.3"), RES_NOQUERY);
             EXPECT_EQ(lookup("10.2.0.1"), RES_NOPEER);
             EXPECT_EQ(lookup("11.0.0.1"), 0);
         }},
        {"an ntpport default applies to port 123 only",
         [] {
             res_op(1, "0.0.0.0", 0, RESM_NTPONLY, RES_NOQUERY);
             // Without match flags this changes the built-in default itself, while the line before
             // had to add an entry. That one has the same address and mask but higher match flags,
             // so it is sorted ahead of the default.
             res_op(1, "0.0.0.0", 0, 0, RES_KOD | RES_LIMITED);
             ASSERT_EQ(list_length(restrictlist4), 2u);
             EXPECT_EQ(restrictlist4->mflags, RESM_NTPONLY);
             EXPECT_EQ(restrictlist4->link, &restrict_def4);
             EXPECT_EQ(lookup("192.0.2.1", 123), RES_NOQUERY);
             EXPECT_EQ(lookup("192.0.2.1", 1234), RES_KOD | RES_LIMITED);
         }},
        {"multicast sources are ignored without a lookup",
         [] {
             // The rule covers the IPv4 multicast range with other flags, so the RES_IGNORE below
             // cannot come from it. The hit total of 0 confirms that the lists were not consulted.
             res_op(1, "224.0.0.0", 4, 0, RES_NOQUERY);
             EXPECT_EQ(lookup("224.0.0.1"), RES_IGNORE);
             EXPECT_EQ(lookup("239.255.255.250"), RES_IGNORE);
             EXPECT_EQ(lookup("ff02::1"), RES_IGNORE);
             EXPECT_EQ(hits_total(), 0u);
         }},
        {"adding twice gives one entry with the union of the flags",
         [] {
             EXPECT_EQ(res_op(1, "192.0.2.0", 24, 0, RES_NOQUERY), TRUE);
             EXPECT_EQ(res_op(1, "192.0.2.77", 24, 0, RES_NOTRAP, 99), TRUE);
             ASSERT_EQ(list_length(restrictlist4), 2u);
             EXPECT_EQ(restrictlist4->flags, RES_NOQUERY | RES_NOTRAP);
             EXPECT_EQ(restrictlist4->u.v4.addr, 0xc0000200u);  // stored masked
             EXPECT_EQ(restrictlist4->expire, 0u);              // keeps its expiry
         }},
        {"clearing limited lowers the count and stops the monitor at zero",
         [] {
             res_op(1, "192.0.2.0", 24, 0, RES_LIMITED | RES_KOD);
             res_op(1, "2001:db8::", 32, 0, RES_LIMITED);
             // The count is of entries that carry RES_LIMITED, over both address families. While
             // it is above zero the monitor has to run.
             EXPECT_EQ(res_limited_refcnt, 2u);
             EXPECT_EQ(mon_enabled, MON_RES);
             EXPECT_EQ(res_op(2, "192.0.2.0", 24, 0, RES_LIMITED), TRUE);
             EXPECT_EQ(restrictlist4->flags, RES_KOD);
             EXPECT_EQ(res_limited_refcnt, 1u);
             // The entry is found, so the result is TRUE, but its flag is already clear. Lowering
             // the count again would bring it to 0 and stop the monitor while the IPv6 entry still
             // needs it.
             EXPECT_EQ(res_op(2, "192.0.2.0", 24, 0, RES_LIMITED), TRUE);  // not there
             EXPECT_EQ(res_limited_refcnt, 1u);
             EXPECT_EQ(res_op(3, "2001:db8::", 32, 0, 0), TRUE);  // removing uncounts
             EXPECT_EQ(res_limited_refcnt, 0u);
             EXPECT_EQ(mon_enabled, MON_OFF);
         }},
        {"the defaults stay; an interface entry needs op 4",
         [] {
             res_op(1, "0.0.0.0", 0, 0, RES_NOQUERY);
             // The defaults end the lists, and a lookup relies on finding them there, so neither
             // op 3 nor op 4 may remove them.
             EXPECT_EQ(res_op(3, "0.0.0.0", 0, 0, 0), FALSE);
             EXPECT_EQ(res_op(4, "::", 0, 0, 0), FALSE);
             EXPECT_EQ(restrictlist4, &restrict_def4);
             EXPECT_EQ(restrict_def4.flags, RES_NOQUERY);
             res_op(1, "192.0.2.5", 32, RESM_INTERFACE, RES_IGNORE);
             EXPECT_EQ(res_op(3, "192.0.2.5", 32, RESM_INTERFACE, 0), FALSE);
             EXPECT_EQ(list_length(restrictlist4), 2u);
             EXPECT_EQ(res_op(4, "192.0.2.5", 32, RESM_INTERFACE, 0), TRUE);
             EXPECT_EQ(list_length(restrictlist4), 1u);
         }},
        {"changes that find no entry change nothing",
         [] {
             res_op(1, "192.0.2.0", 24, 0, RES_NOQUERY);
             // An entry is identified by address, mask and match flags together. These three calls
             // miss in turn by the mask, by the match flags and by the address.
             EXPECT_EQ(res_op(2, "192.0.2.0", 25, 0, RES_NOQUERY), FALSE);
             EXPECT_EQ(res_op(3, "192.0.2.0", 24, RESM_NTPONLY, 0), FALSE);
             EXPECT_EQ(res_op(4, "198.51.100.0", 24, 0, 0), FALSE);
             EXPECT_EQ(restrictlist4->flags, RES_NOQUERY);
         }},
        {"a pool entry with an expiry gives way to the association's entry",
         [] {
             // A null address and mask with RESM_SOURCE add nothing to the lists. They set the
             // template flags that restrict_source gives to the entries it makes.
             hack_restrict(1, nullptr, nullptr, RESM_SOURCE, RES_NOQUERY, 0);
             current_time = 1000;
             sockaddr_u server = addr("192.0.2.10");
             restrict_source(&server, 0, current_time + 9);
             restrict_entry *pool = host_entry("192.0.2.10", RESM_SOURCE);
             ASSERT_NE(pool, nullptr);
             EXPECT_EQ(pool->expire, 1009u);
             // An expiry of 0 asks for a permanent entry. The entry is looked up afresh afterwards
             // instead of through pool, which may no longer point to a listed entry.
             restrict_source(&server, 0, 0);
             restrict_entry *assoc = host_entry("192.0.2.10", RESM_SOURCE);
             ASSERT_NE(assoc, nullptr);
             EXPECT_EQ(assoc->expire, 0u);
             EXPECT_EQ(assoc->flags, RES_NOQUERY);
             // The default and one host entry: the pool entry was replaced, not joined by a second
             // one.
             EXPECT_EQ(list_length(restrictlist4), 2u);
             // the association goes: so does its entry
             restrict_source(&server, 1, 0);
             EXPECT_EQ(list_length(restrictlist4), 1u);
         }},
        {"a configured host entry is never overridden nor removed",
         [] {
             res_op(1, "192.0.2.20", 32, 0, RES_NOTRUST);
             hack_restrict(1, nullptr, nullptr, RESM_SOURCE, RES_NOQUERY, 0);
             sockaddr_u server = addr("192.0.2.20");
             restrict_source(&server, 0, 0);
             // The default and the configured entry; the association added nothing beside it.
             EXPECT_EQ(list_length(restrictlist4), 2u);
             EXPECT_EQ(lookup("192.0.2.20"), RES_NOTRUST);
             restrict_source(&server, 1, 0);
             EXPECT_EQ(lookup("192.0.2.20"), RES_NOTRUST);
         }},
        {"association entries only with a template, and not for special addresses",
         [] {
             sockaddr_u server = addr("192.0.2.30");
             restrict_source(&server, 0, 0);
             // Just the default, since no template has been set yet.
             EXPECT_EQ(list_length(restrictlist4), 1u);
             hack_restrict(1, nullptr, nullptr, RESM_SOURCE, RES_NOQUERY, 0);
             // Unspecified, multicast and reference clock addresses, in both families where they
             // exist.
             for (const char *text : {"0.0.0.0", "224.0.1.1", "127.127.1.0", "::", "ff05::101"}) {
                 sockaddr_u a = addr(text);
                 restrict_source(&a, 0, 0);
             }
             // The two entries left are the two defaults.
             EXPECT_EQ(list_length(restrictlist4) + list_length(restrictlist6), 2u);
             sockaddr_u v6 = addr("2001:db8::30");
             restrict_source(&v6, 0, 0);
             ASSERT_EQ(list_length(restrictlist6), 2u);
             EXPECT_EQ(restrictlist6->mflags, RESM_SOURCE);
             EXPECT_EQ(lookup("2001:db8::30"), RES_NOQUERY);
         }},
        {"an expired entry goes at the next lookup that walks past it",
         [] {
             res_op(1, "192.0.2.0", 24, 0, RES_NOQUERY, 50);
             res_op(1, "198.51.100.0", 24, 0, RES_NOPEER, 50);
             current_time = 49;
             // An entry with expiry 50 still holds at 49 and is gone at 50, so the expiry is the
             // first second in which it no longer applies.
             EXPECT_EQ(lookup("192.0.2.1"), RES_NOQUERY);
             current_time = 50;
             EXPECT_EQ(lookup("198.51.100.1"), 0);  // walked past both
             EXPECT_EQ(list_length(restrictlist4), 1u);
             EXPECT_EQ(restrict_def4.count, 1u);
             ASSERT_NE(resfree4, nullptr);  // zeroed on the free list
             // The fields are joined with OR, so the result is 0 only if all three are.
             EXPECT_EQ(resfree4->flags | resfree4->expire | resfree4->u.v4.addr, 0u);
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        reset_engine();
        row.run();
    }
}

// The flags 1 to 6 serve as labels that record the order of insertion, so the order of the list
// can be read from them.
TEST_F(restrict_lists, ListsStaySortedAndEntriesComeFromChunks) {
    // inserted in a scrambled order
    res_op(1, "10.0.0.0", 8, 0, 1);
    res_op(1, "10.1.0.0", 16, RESM_NTPONLY, 2);
    res_op(1, "192.0.2.0", 24, 0, 3);
    res_op(1, "10.1.0.0", 16, 0, 4);
    res_op(1, "10.1.0.0", 16, RESM_SOURCE, 5);
    res_op(1, "10.1.2.3", 32, 0, 6);
    std::vector<u_short> order;
    for (const restrict_entry *r = restrictlist4; r; r = r->link) order.push_back(r->flags);
    EXPECT_EQ(order, (std::vector<u_short>{3, 6, 5, 2, 4, 1, 0}));

    // 31 IPv4 entries to a chunk, 18 IPv6 ones; all but the first on the free list
    u_int n4 = 0, n6 = 0;
    for (const restrict_entry *r = resfree4; r; r = r->link) n4++;
    // Six entries were taken from the chunk. The default is not counted, as it does not come from
    // a chunk.
    EXPECT_EQ(n4, 31u - 6u);
    res_op(1, "2001:db8::", 32, 0, 1);
    for (const restrict_entry *r = resfree6; r; r = r->link) n6++;
    EXPECT_EQ(n6, 17u);
}

TEST(restrict_contract, MisuseStopsTheProgram) {
    // The threadsafe style runs the test binary anew for each death test instead of continuing in
    // a plain fork.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    sockaddr_u a = addr("192.0.2.1"), m4 = prefix_mask(AF_INET, 24), m6 = prefix_mask(AF_INET6, 64);
    sockaddr_u none;
    ZERO_SOCK(&none);
    // A null address selects the template, which takes no mask and, as the next case shows, no op
    // but 1.
    EXPECT_DEATH(hack_restrict(1, nullptr, &m4, 0, 0, 0), "REQUIRE\\(0L == resmask\\)");
    EXPECT_DEATH(hack_restrict(2, nullptr, nullptr, 0, 0, 0), "REQUIRE\\(1 == op\\)");
    // An IPv4 address with an IPv6 mask; the case after it has no address family at all.
    EXPECT_DEATH(hack_restrict(1, &a, &m6, 0, 0, 0), "REQUIRE");
    EXPECT_DEATH(hack_restrict(1, &none, &none, 0, 0, 0), "REQUIRE");
    EXPECT_DEATH(hack_restrict(5, &a, &m4, 0, 0, 0), "INSIST");
    EXPECT_DEATH(mon_reclaim_entry(nullptr), "INSIST\\(0L != m\\)");
}

TEST_F(restrict_lists, DebugLines) {
    debug = 1;
    testing::internal::CaptureStdout();
    res_op(1, "192.0.2.0", 24, RESM_NTPONLY, RES_NOQUERY | RES_KOD);
    hack_restrict(1, nullptr, nullptr, RESM_SOURCE, RES_NOTRAP, 0);
    sockaddr_u server = addr("198.51.100.1");
    restrict_source(&server, 0, 0);
    restrict_source(&server, 1, 0);
    // Ends the capture before the checks, so that their failure messages reach the real output.
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char *line : {
             "restrict: op 1 addr 192.0.2.0 mask 255.255.255.0 mflags 00002000 flags 00000440\n",
             "restrict: op 1 addr (null) mask (null) mflags 00004000 flags 00000100\n",
             "restrict_source: 198.51.100.1 host restriction added\n",
             "restrict_source: 198.51.100.1 removed\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
}

// ---- the lists against a brute-force longest-prefix search

struct Rule {
    int family;
    // Network byte order; an IPv4 rule uses the first 4 bytes.
    u_char net[16];  // masked
    int bits;
    u_short mflags, flags;
};

// Compares bit by bit from the most significant end: for i = 9 that is byte 1, bit 6. RESM_NTPONLY
// is the one match flag that narrows a rule; the others matter for the ranking in oracle() but not
// here.
bool rule_holds(const Rule &r, const sockaddr_u &a) {
    if (AF(&a) != r.family) return false;
    const u_char *p = r.family == AF_INET ? reinterpret_cast<const u_char *>(&a.sa4.sin_addr)
                                          : a.sa6.sin6_addr.s6_addr;
    for (int i = 0; i < r.bits; i++) {
        int bit = 7 - i % 8;
        if (((p[i / 8] >> bit) & 1) != ((r.net[i / 8] >> bit) & 1)) return false;
    }
    return !(r.mflags & RESM_NTPONLY) || SRCPORT(&a) == 123;
}

// Longest prefix wins, ties by match flags descending; the defaults (mflags
// 0, prefix 0) always hold. Flags of equal rules are merged.
u_short oracle(const std::vector<Rule> &rules, const sockaddr_u &a) {
    // Below any real prefix length or match flags, so that even a rule with 0 bits and no match
    // flags is taken as a first match. If no rule holds, the result is 0, like that of an
    // untouched default.
    int best_bits = -1, best_m = -1;
    u_short flags = 0;
    for (const Rule &r : rules) {
        if (!rule_holds(r, a)) continue;
        if (r.bits > best_bits || (r.bits == best_bits && r.mflags > best_m)) {
            best_bits = r.bits;
            best_m = r.mflags;
            // A better rule drops what weaker ones gathered: after a /8 match, a /16 match starts
            // again from 0. The line below then adds its flags, and those of later rules of equal
            // rank.
            flags = 0;
        }
        if (r.bits == best_bits && r.mflags == best_m) flags |= r.flags;
    }
    return flags;
}

// The bytes are already in network order and are copied as they are. The port stays 0 until the
// caller sets one.
sockaddr_u rule_addr(const Rule &r) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    SET_AF(&a, r.family);
    std::memcpy(r.family == AF_INET ? reinterpret_cast<u_char *>(&a.sa4.sin_addr)
                                    : a.sa6.sin6_addr.s6_addr,
                r.net, r.family == AF_INET ? 4 : 16);
    return a;
}

// The seed is fixed, so a failure comes back in the same round with the same rules.
TEST_F(restrict_lists, AgreeWithALongestPrefixSearch) {
    std::mt19937 rng(20261221);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        reset_engine();
        std::vector<Rule> rules;
        // a few base networks, so that rules nest and share addresses
        for (int i = 0; i < 60; i++) {
            Rule r{};
            r.family = pick(3) == 0 ? AF_INET6 : AF_INET;
            const int width = r.family == AF_INET ? 32 : 128;
            r.net[0] = static_cast<u_char>(pick(2) ? 10 : 0x20);
            r.net[1] = static_cast<u_char>(pick(3));
            for (int k = 2; k < 16; k++) r.net[k] = static_cast<u_char>(pick(4) ? 0 : rng());
            // One rule in six has prefix 0 and so competes with the default or merges into it; the
            // others get 1 to width bits.
            r.bits = pick(6) == 0 ? 0 : 1 + pick(width);
            // Clears the bits after the prefix. With 12 bits it starts at b = 12, which is mask
            // 0x08 in byte 1, so the top half of that byte stays.
            for (int b = r.bits; b < width; b++) r.net[b / 8] &= static_cast<u_char>(~(0x80 >> (b % 8)));
            const u_short mf[] = {0, 0, RESM_NTPONLY, RESM_SOURCE, RESM_INTERFACE};
            r.mflags = mf[pick(5)];
            // One flag bit per rule, so that a missing merge or a wrong choice of entry usually
            // shows in the result.
            r.flags = static_cast<u_short>(1u << pick(16));
            rules.push_back(r);
            sockaddr_u a = rule_addr(r), m = prefix_mask(r.family, r.bits);
            hack_restrict(1, &a, &m, r.mflags, r.flags, 0);
        }
        for (int q = 0; q < 400; q++) {
            // a source inside a rule's network, or anywhere
            Rule base = rules[pick(static_cast<int>(rules.size()))];
            sockaddr_u a = rule_addr(base);
            u_char *p = base.family == AF_INET ? reinterpret_cast<u_char *>(&a.sa4.sin_addr)
                                               : a.sa6.sin6_addr.s6_addr;
            const int width = base.family == AF_INET ? 32 : 128;
            // One query in three may flip any bit of the address. The others change just the bits
            // after the prefix and so stay inside the rule's network.
            for (int b = pick(3) == 0 ? 0 : base.bits; b < width; b++)
                if (rng() & 1) p[b / 8] ^= static_cast<u_char>(0x80 >> (b % 8));
            // Multicast sources get RES_IGNORE without a lookup, which oracle() does not model, so
            // they are left out.
            if (p[0] == 0xff || (base.family == AF_INET && (p[0] & 0xf0) == 0xe0)) continue;
            // Half the queries use port 123. The others take 1024 to 61023, where ntpport rules
            // must not match.
            SET_PORT(&a, pick(2) ? 123 : static_cast<u_short>(1024 + pick(60000)));
            const u_short want = oracle(rules, a);
            ASSERT_EQ(restrictions(&a), want) << socktoa(&a) << " port " << SRCPORT(&a);
        }
    }
}

// Cases computed once with Python's ipaddress module (data/restrict_cases.py).
TEST_F(restrict_lists, FixtureCases) {
    std::ifstream in(testsupport::source_path("tests/tempod/data/restrict_cases.txt"));
    ASSERT_TRUE(in.good());
    int entries = 0, queries = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string kind, text;
        f >> kind >> text;
        if (kind == "entry") {
            int bits;
            unsigned mflags, flags;
            // The prefix length is read as decimal, before std::hex switches the stream for the
            // two flag fields.
            f >> bits >> std::hex >> mflags >> flags;
            sockaddr_u a = addr(text.c_str(), 0);
            sockaddr_u m = prefix_mask(AF(&a), bits);
            hack_restrict(1, &a, &m, static_cast<u_short>(mflags), static_cast<u_short>(flags), 0);
            entries++;
        } else if (kind == "query") {
            unsigned port, want;
            f >> port >> std::hex >> want;
            sockaddr_u a = addr(text.c_str(), static_cast<u_short>(port));
            // Entries are added as their lines are read, so a query is answered from the entries
            // above it in the fixture.
            EXPECT_EQ(restrictions(&a), want) << line;
            queries++;
        }
    }
    // Without these two checks an empty or misread fixture would pass.
    EXPECT_GT(entries, 0);
    EXPECT_GT(queries, 200);
}

}  // namespace
