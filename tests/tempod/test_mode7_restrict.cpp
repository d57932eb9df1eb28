// Mode 7 restriction requests: the restriction lists from their least
// specific entry on, in both layouts and over many packets (also from a
// stack as small as the daemon's); adding and removing flags and entries
// with the bad-bit checks before any change and failures reported; the
// monitor list requests; and the rule that every request that changes
// the daemon needs the request key.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "mode7_harness.h"
#include "restrict.h"

namespace {

using namespace m7test;

// A restrict_item: 48 octets, IPv6 when the address text is.
std::vector<u_char> res_item(const char *address, const char *mask, u_short flags,
                             u_short mflags = 0, size_t size = 48) {
    std::vector<u_char> it(48);
    sockaddr_u a = addr(address), m = addr(mask);
    if (IS_IPV6(&a)) {
        set32(it, 12, 1);
        std::memcpy(it.data() + 16, &a.sa6.sin6_addr, 16);
        std::memcpy(it.data() + 32, &m.sa6.sin6_addr, 16);
    } else {
        std::memcpy(it.data(), &a.sa4.sin_addr, 4);
        std::memcpy(it.data() + 4, &m.sa4.sin_addr, 4);
    }
    set16(it, 8, flags);
    set16(it, 10, mflags);
    it.resize(size);
    return it;
}

// One entry as the server lists it.
struct listed {
    std::string addr, mask;
    u_int32 count;
    u_int flags, mflags;
    bool operator==(const listed &) const = default;
};
std::ostream &operator<<(std::ostream &os, const listed &l) {
    return os << l.addr << "/" << l.mask << " count " << l.count << " flags " << std::hex
              << l.flags << " mflags " << l.mflags << std::dec;
}

std::string text6(const u_char *p) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    SET_AF(&a, AF_INET6);
    std::memcpy(&a.sa6.sin6_addr, p, 16);
    return socktoa(&a);
}

// The entries of a list, in list order, as the records would show them;
// without their hit counts (which every request moves) when counts is
// false.
std::vector<listed> entries(const restrict_entry *list, bool v6, bool counts = true) {
    std::vector<listed> v;
    for (const restrict_entry *r = list; r != nullptr; r = r->link) {
        const u_int32 n = counts ? r->count : 0;
        if (v6)
            v.push_back({text6(r->u.v6.addr.s6_addr), text6(r->u.v6.mask.s6_addr), n, r->flags,
                         r->mflags});
        else
            v.push_back({text4(r->u.v4.addr), text4(r->u.v4.mask), n, r->flags, r->mflags});
    }
    return v;
}

class mode7_restrict : public Mode7 {
protected:
    void add(const char *address, const char *mask, u_short flags, u_short mflags = 0) {
        sockaddr_u a = addr(address), m = addr(mask);
        ASSERT_TRUE(hack_restrict(RESTRICT_FLAGS, &a, &m, mflags, flags, 0));
    }
    // The records of a whole reply, checking each field of the layout:
    // an IPv6 record has zero IPv4 fields, an IPv4 one zero IPv6 fields.
    std::vector<listed> listing(const std::vector<reply> &rs, int size) {
        std::vector<listed> v;
        for (const reply &r : rs) {
            EXPECT_EQ(r.err, 0);
            EXPECT_EQ(r.itemsize, size);
            for (int i = 0; i < r.nitems; i++) {
                auto rec = r.record(i);
                const bool v6 = size == 56 && be32(rec, 16) == 1;
                if (size == 56) {
                    EXPECT_EQ(be32(rec, 20), 0u);
                    const std::vector<u_char> zero(32);
                    if (v6) {
                        EXPECT_EQ(be32(rec, 0) | be32(rec, 4), 0u);
                    } else {
                        EXPECT_EQ(be32(rec, 16), 0u);
                        EXPECT_TRUE(std::equal(zero.begin(), zero.end(), rec.begin() + 24));
                    }
                }
                listed l;
                l.addr = v6 ? text6(rec.data() + 24) : text4(be32(rec, 0));
                l.mask = v6 ? text6(rec.data() + 40) : text4(be32(rec, 4));
                l.count = be32(rec, 8);
                l.flags = be16(rec, 12);
                l.mflags = be16(rec, 14);
                v.push_back(l);
            }
        }
        return v;
    }
    // Host entries for 10.0.0.0 + first .. 10.0.0.0 + last - 1.
    static void add_hosts(u_int32 first, u_int32 last) {
        sockaddr_u a = addr("10.0.0.0"), m = addr("255.255.255.255");
        for (u_int32 i = first; i < last; i++) {
            SET_ADDR4(&a, 0x0a000000u + i);
            ASSERT_TRUE(hack_restrict(RESTRICT_FLAGS, &a, &m, 0, RES_NOPEER, 0));
        }
    }
    std::vector<listed> list(int impl) {
        return listing(ask(request(impl, REQ_GET_RESTRICT)), impl == 3 ? 56 : 16);
    }
    // The lists in reply order: each from its last entry to its first.
    static std::vector<listed> expected(bool with_v6) {
        std::vector<listed> v = entries(restrictlist4, false);
        std::reverse(v.begin(), v.end());
        if (with_v6) {
            std::vector<listed> v6 = entries(restrictlist6, true);
            v.insert(v.end(), v6.rbegin(), v6.rend());
        }
        return v;
    }
    int change(int code, const std::vector<u_char> &items, int n = 1, int impl = 3) {
        return err_of(auth(request(impl, code, n, static_cast<int>(items.size() / n), items)));
    }
};

TEST_F(mode7_restrict, ListsFromTheDefaultOnInBothLayouts) {
    add("10.1.0.0", "255.255.0.0", RES_NOQUERY);
    add("10.0.0.0", "255.0.0.0", RES_KOD | RES_LIMITED, RESM_NTPONLY);
    add("2001:db8::", "ffff:ffff::", RES_NOTRAP);
    restrict_def4.flags = RES_NOMODIFY;
    restrict_def6.flags = RES_IGNORE;
    // hits on each entry
    for (const char *from : {"10.1.2.3", "10.2.3.4", "10.2.3.5", "2001:db8::5", "2001:db9::1"}) {
        sockaddr_u a = addr(from);
        restrictions(&a);
    }
    restrict_entry *most = restrictlist4;
    most->count = 0xfffffff0u;
    auto v = list(3);
    // the request itself was counted on the default before the list went
    ASSERT_EQ(v, expected(true));
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], (listed{"0.0.0.0", "0.0.0.0", restrict_def4.count, RES_NOMODIFY, 0}));
    EXPECT_EQ(v[1], (listed{"10.0.0.0", "255.0.0.0", 2, RES_KOD | RES_LIMITED, RESM_NTPONLY}));
    EXPECT_EQ(v[2], (listed{"10.1.0.0", "255.255.0.0", 0xfffffff0u, RES_NOQUERY, 0}));
    EXPECT_EQ(v[3], (listed{"::", "::", 1, RES_IGNORE, 0}));
    EXPECT_EQ(v[4], (listed{"2001:db8::", "ffff:ffff::", 1, RES_NOTRAP, 0}));
    // implementation 2: the IPv4 list only, 16-octet records
    auto v2 = list(2);
    EXPECT_EQ(v2, expected(false));
    EXPECT_EQ(v2.size(), 3u);
}

// The server's work on a stack of the daemon's size (204800 octets): a
// walk that recursed once per entry would not fit.
std::vector<reply> ask_on_small_stack(std::function<std::vector<reply>()> f) {
    struct job {
        std::function<std::vector<reply>()> f;
        std::vector<reply> out;
    } j{std::move(f), {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 204800);
    pthread_t t;
    EXPECT_EQ(pthread_create(
                  &t, &attr,
                  [](void *p) -> void * {
                      auto *jp = static_cast<job *>(p);
                      jp->out = jp->f();
                      return nullptr;
                  },
                  &j),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return j.out;
}

TEST_F(mode7_restrict, LongListsFillPacketsFromTheDefaultOn) {
    // 39 entries and the default: 31 records, then 9
    add_hosts(0, 39);
    auto rs = ask(request(2, REQ_GET_RESTRICT));
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].nitems, 31);
    EXPECT_TRUE(rs[0].m);
    EXPECT_EQ(rs[1].nitems, 9);
    EXPECT_FALSE(rs[1].m);
    EXPECT_EQ(listing(rs, 16), expected(false));

    // 5000 entries: 128 full packets, the default first; the 1032 most
    // specific entries are not sent
    add_hosts(39, 4999);
    for (int impl : {2, 3}) {
        SCOPED_TRACE(impl);
        rs = ask_on_small_stack([&] { return ask(request(impl, REQ_GET_RESTRICT)); });
        const size_t per = impl == 2 ? 31 : 8;
        ASSERT_EQ(rs.size(), 128u);
        for (size_t i = 0; i < rs.size(); i++) {
            EXPECT_EQ(rs[i].seq, static_cast<int>(i));
            EXPECT_EQ(rs[i].nitems, static_cast<int>(per));
            EXPECT_EQ(rs[i].m, i < 127);
        }
        auto v = listing(rs, impl == 2 ? 16 : 56);
        auto all = expected(false);
        ASSERT_EQ(all.size(), 5000u);
        all.resize(128 * per);  // no IPv6 entry once the reply is full
        EXPECT_EQ(v, all);
    }
}

TEST_F(mode7_restrict, BadItemsChangeNothing) {
    LogFile log;
    add("192.0.2.0", "255.255.255.0", RES_NOQUERY);
    const auto before4 = entries(restrictlist4, false, false);
    const auto before6 = entries(restrictlist6, true, false);
    // an IPv6 item with the IPv6 address zero and a non-zero IPv4 mask word
    auto zero6 = res_item("::", "ffff::", RES_NOQUERY);
    set32(zero6, 4, 0xffffff00u);
    // the same item from implementation 2 is an IPv4 item: address 0
    struct row {
        const char *what;
        int code, impl, n;
        std::vector<u_char> items;
        u_int bad;
    } rows[] = {
        {"interface match flag", REQ_RESADDFLAGS, 3, 1,
         res_item("192.0.2.0", "255.255.255.0", RES_NOQUERY, RESM_INTERFACE), 0x1},
        {"source match flag", REQ_RESSUBFLAGS, 3, 1,
         res_item("192.0.2.0", "255.255.255.0", RES_NOQUERY, RESM_SOURCE | RESM_NTPONLY), 0x1},
        {"flag 0x4000", REQ_RESADDFLAGS, 3, 1, res_item("192.0.2.0", "255.255.255.0", 0x4000), 0x2},
        {"both", REQ_RESADDFLAGS, 3, 1,
         res_item("192.0.2.0", "255.255.255.0", 0x8000, RESM_INTERFACE), 0x3},
        {"address 0, mask /24", REQ_RESADDFLAGS, 3, 1, res_item("0.0.0.0", "255.255.255.0", 0), 0x8},
        {"IPv6 address zero", REQ_RESADDFLAGS, 3, 1, zero6, 0x4},
        {"the same from implementation 2", REQ_RESADDFLAGS, 2, 1,
         std::vector<u_char>(zero6.begin(), zero6.begin() + 12), 0x8},
        {"the second of two", REQ_UNRESTRICT, 3, 2,
         cat({res_item("192.0.2.0", "255.255.255.0", 0), res_item("0.0.0.0", "255.0.0.0", 0)}), 0x8},
        {"the first of two bad: its bits only", REQ_UNRESTRICT, 3, 2,
         cat({res_item("192.0.2.0", "255.255.255.0", 0, RESM_INTERFACE),
              res_item("0.0.0.0", "255.0.0.0", 0x4000)}),
         0x1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        EXPECT_EQ(change(r.code, r.items, r.n, r.impl), INFO_ERR_FMT);
        char line[64];
        std::snprintf(line, sizeof(line), "do_restrict: bad = %#x", r.bad);
        EXPECT_EQ(log.count("do_restrict: bad"), 1) << log.dump();
        EXPECT_TRUE(log.contains(line)) << log.dump();
        EXPECT_EQ(entries(restrictlist4, false, false), before4);
        EXPECT_EQ(entries(restrictlist6, true, false), before6);
    }
    // an item of neither size
    EXPECT_EQ(change(REQ_RESADDFLAGS, res_item("192.0.2.0", "255.255.255.0", RES_KOD, 0, 24)), INFO_ERR_FMT);
    EXPECT_EQ(entries(restrictlist4, false, false), before4);
    // the same checks pass what they do not name: a mask that is not
    // contiguous is handed over as given, address 0 with mask 0 is the
    // default
    EXPECT_EQ(change(REQ_RESADDFLAGS, res_item("198.51.100.7", "255.0.255.0", RES_NOTRAP)), 0);
    EXPECT_EQ(entries(restrictlist4, false)[0], (listed{"198.0.100.0", "255.0.255.0", 0, RES_NOTRAP, 0}));
    EXPECT_EQ(change(REQ_RESADDFLAGS, res_item("0.0.0.0", "0.0.0.0", RES_LPTRAP)), 0);
    EXPECT_EQ(restrict_def4.flags, RES_LPTRAP);
}

TEST_F(mode7_restrict, FlagsAndEntriesChangeAndFailuresAreReported) {
    const auto item = res_item("192.0.2.0", "255.255.255.0", RES_NOQUERY);
    EXPECT_EQ(change(REQ_RESADDFLAGS, item), 0);
    listed want{"192.0.2.0", "255.255.255.0", 0, RES_NOQUERY, 0};
    auto v = list(3);
    EXPECT_NE(std::find(v.begin(), v.end(), want), v.end());
    // more flags, then a flag taken away; then the entry removed
    EXPECT_EQ(change(REQ_RESADDFLAGS, res_item("192.0.2.0", "255.255.255.0", RES_NOTRAP | RES_KOD)), 0);
    EXPECT_EQ(change(REQ_RESSUBFLAGS, item), 0);
    EXPECT_EQ(entries(restrictlist4, false)[0], (listed{"192.0.2.0", "255.255.255.0", 0, RES_NOTRAP | RES_KOD, 0}));
    EXPECT_EQ(change(REQ_UNRESTRICT, item), 0);
    EXPECT_EQ(entries(restrictlist4, false).size(), 1u);
    // implementation 2's 12-octet item is an IPv4 item; the IPv6 flag of
    // an implementation 3 item names the IPv6 list
    const auto old = res_item("192.0.2.0", "255.255.255.0", RES_LIMITED, RESM_NTPONLY, 12);
    EXPECT_EQ(change(REQ_RESADDFLAGS, old, 1, 2), 0);
    EXPECT_EQ(entries(restrictlist4, false)[0], (listed{"192.0.2.0", "255.255.255.0", 0, RES_LIMITED, RESM_NTPONLY}));
    EXPECT_EQ(res_limited_refcnt, 1u);
    EXPECT_EQ(change(REQ_RESADDFLAGS,
                     cat({res_item("2001:db8:1::", "ffff:ffff:ffff::", RES_NOPEER),
                          res_item("2001:db8::", "ffff:ffff::", RES_NOPEER)}),
                     2),
              0);
    EXPECT_EQ(entries(restrictlist6, true),
              (std::vector<listed>{{"2001:db8:1::", "ffff:ffff:ffff::", 0, RES_NOPEER, 0},
                                   {"2001:db8::", "ffff:ffff::", 0, RES_NOPEER, 0},
                                   {"::", "::", 0, 0, 0}}));

    // failures: every item is still handed over in order, the answer is
    // error 4
    const auto before4 = entries(restrictlist4, false, false);
    const auto before6 = entries(restrictlist6, true, false);
    EXPECT_EQ(change(REQ_UNRESTRICT, res_item("198.51.100.0", "255.255.255.0", 0)), INFO_ERR_NODATA);
    EXPECT_EQ(change(REQ_UNRESTRICT, res_item("0.0.0.0", "0.0.0.0", 0)), INFO_ERR_NODATA);
    EXPECT_EQ(change(REQ_RESSUBFLAGS, res_item("198.51.100.0", "255.255.255.0", RES_KOD)), INFO_ERR_NODATA);
    EXPECT_EQ(entries(restrictlist4, false, false), before4);
    EXPECT_EQ(entries(restrictlist6, true, false), before6);
    EXPECT_EQ(change(REQ_UNRESTRICT,
                     cat({res_item("198.51.100.0", "255.255.255.0", 0),
                          res_item("2001:db8::", "ffff:ffff::", 0)}),
                     2),
              INFO_ERR_NODATA);
    EXPECT_EQ(entries(restrictlist6, true).size(), 2u);  // the second went
}

TEST_F(mode7_restrict, MonitorListsAreNotServedHere) {
    for (auto [impl, code, hex] : {std::tuple{3, REQ_MON_GETLIST, "9700031440000000"},
                                   std::tuple{3, REQ_MON_GETLIST_1, "9700032a40000000"},
                                   std::tuple{2, REQ_MON_GETLIST, "9700021440000000"},
                                   std::tuple{2, REQ_MON_GETLIST_1, "9700022a40000000"}}) {
        auto rs = ask(request(impl, code));
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(to_hex(rs[0].raw), hex);
    }
}

TEST_F(mode7_restrict, EveryChangeNeedsTheRequestKey) {
    sockaddr_u clk = addr("127.127.1.0");
    struct row {
        int code, size;
        std::vector<u_char> item;
    } rows[] = {
        {REQ_RESADDFLAGS, 48, res_item("192.0.2.0", "255.255.255.0", RES_NOQUERY)},
        {REQ_RESSUBFLAGS, 48, res_item("0.0.0.0", "0.0.0.0", RES_KOD)},
        {REQ_UNRESTRICT, 48, res_item("192.0.2.0", "255.255.255.0", 0)},
        {REQ_REREAD_KEYS, 0, {}},
        {REQ_TRUSTKEY, 8, from_hex("0000000000000011")},
        {REQ_UNTRUSTKEY, 8, from_hex("000000000000000f")},
        {REQ_ADD_TRAP, 48, std::vector<u_char>(48, 1)},
        {REQ_CLR_TRAP, 48, std::vector<u_char>(48, 1)},
        {REQ_SET_CLKFUDGE, 20, cat({std::vector<u_char>(4), u32_item(3), std::vector<u_char>(12)})},
    };
    std::memcpy(rows[8].item.data(), &clk.sa4.sin_addr, 4);
    restrict_def4.flags = RES_KOD;  // request 18 would clear it
    sys_authenticate = 0;           // not even with authentication off
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        const int n = r.size != 0 ? 1 : 0;
        const auto d = request(3, r.code, n, r.size, r.item);
        // unsigned, signed with another trusted key, signed with no request key
        EXPECT_EQ(err_of(fixed(d)), INFO_ERR_AUTH);
        EXPECT_EQ(err_of(auth(d, 16)), INFO_ERR_AUTH);
        info_auth_keyid = 0;
        EXPECT_EQ(err_of(auth(d)), INFO_ERR_AUTH);
        info_auth_keyid = 15;
    }
    EXPECT_EQ(restrictlist4, &restrict_def4);
    EXPECT_EQ(restrict_def4.flags, RES_KOD);
    EXPECT_TRUE(authistrusted(15));
    EXPECT_FALSE(auth_havekey(0x11));
    EXPECT_EQ(num_ctl_traps, 0);
}

}  // namespace
