// Nonces and the MRU list over mode 6: nonce vectors against hashlib's
// MD5, their lifetime on a fixed clock, the salt from the cryptographic
// generator; the MRU request's parameters, resumption and filters, the
// shape of its reply, and a client reading a changing list in batches.
// The MRU list is filled through ntp_monitor with built receive buffers.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "control_handlers.h"
#include "mode6_harness.h"

namespace {

using namespace m6test;

// --- the salt's source: libcrypto's generator, or octets 00 01 ... 0f
int rand_calls;
// Makes fixed_salt report failure. Like the call counter it is a global, so MruServer::SetUp has
// to reset both before each test.
bool rand_fails;
int counting_rand_bytes(unsigned char *buf, int num) {
    rand_calls++;
    return RAND_bytes(buf, num);
}
// Follows the convention of RAND_bytes, where 1 is success. A failed call is counted too and
// leaves buf untouched.
int fixed_salt(unsigned char *buf, int num) {
    rand_calls++;
    if (rand_fails) return 0;
    for (int i = 0; i < num; i++) buf[i] = static_cast<unsigned char>(i);
    return 1;
}

// t is a copy, so the caller's stamp stays as it was. A negative s goes back in time, and L_ADD
// carries from the fraction into the seconds.
l_fp plus(l_fp t, double s) {
    l_fp d = dtolfp(s);
    L_ADD(&t, &d);
    return t;
}

// The same form as the server's time items, so a stamp can be compared with reply text directly.
std::string stamp(const l_fp &t) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%08x.%08x", static_cast<unsigned>(t.l_ui),
                  static_cast<unsigned>(t.l_uf));
    return buf;
}

// The order of these items varies from entry to entry, so names are looked up here. An indexed
// name that is not in the list is treated as a random tag.
const std::vector<std::string> entry_items = {"addr", "last", "first", "ct", "mv", "rs"};

// One reply to an MRU request, its items by name and its entries by index.
struct batch {
    std::vector<reply> frags;
    // Stays -1 both when nothing came and when a normal reply came; empty frags tell the two
    // apart.
    int err = -1;
    // Kept in the order sent, which by_name loses and the shape test needs.
    std::vector<std::pair<std::string, std::string>> items;
    std::map<std::string, std::string> by_name;
    std::vector<std::map<std::string, std::string>> entries;
    bool has(const std::string &n) const { return by_name.count(n) != 0; }
    // An absent name gives a readable marker and, unlike the operator of std::map, inserts
    // nothing.
    std::string operator[](const std::string &n) const {
        auto it = by_name.find(n);
        return it == by_name.end() ? "<absent>" : it->second;
    }
    std::vector<std::string> addrs() const {
        std::vector<std::string> v;
        for (const auto &e : entries) v.push_back(e.at("addr"));
        return v;
    }
};

// "addr.12" -> ("addr", 12); index -1 when the name has no such form.
std::pair<std::string, int> split_index(const std::string &name) {
    // The last dot decides. Names such as last.newest and addr.older get -1, because no digits
    // follow it.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return {name, -1};
    for (size_t i = dot + 1; i < name.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return {name, -1};
    return {name.substr(0, dot), std::stoi(name.substr(dot + 1))};
}

// hit() fills the MRU list through the monitor, the ask functions deliver a request and decode the
// replies, and mru() adds a fresh nonce and parses the answer into a batch. The clock, default
// arrival stamps and expected times all come from the member now, so it must be moved through
// set_clock() or advance().
class MruServer : public Mode6 {
protected:
    LogFile log;
    l_fp now;  // the clock
    u_int32 mask_before = 0;
    void SetUp() override {
        Mode6::SetUp();
        // The mask is global and some tests change it; TearDown puts this value back so that the
        // change does not reach the next test.
        mask_before = ntp_syslogmask;
        rand_calls = 0;
        rand_fails = false;
        control_calls.rand_bytes = counting_rand_bytes;
        // The fraction is a quarter of a second, 250000000 ns exactly. It passes through the
        // clock's nanoseconds unchanged, so a reply's time can be tested for equality.
        set_clock(lfp(0xed000000u, 0x40000000u));
        mon_start(MON_ON);
    }
    void TearDown() override {
        ntp_syslogmask = mask_before;
        Mode6::TearDown();
    }
    void set_clock(l_fp t) {
        now = t;
        clock.set_ntp(t.l_ui, lfp_frac_to_ns(t.l_uf));
    }
    // Steps from the stored stamp and not from a clock reading, so rounding to nanoseconds does
    // not add up.
    void advance(double s) { set_clock(plus(now, s)); }

    // One packet from `from` at `at` on `on` (ep when none), through the
    // monitor.
    void hit(const sockaddr_u &from, l_fp at, u_short flags = 0, local_interface *on = nullptr,
             u_char vn_mode = 0x23) {
        monitor_packet(from, on != nullptr ? on : ep, at, flags, vn_mode);
    }
    // The replies to d from `from`, arriving at the clock's time.
    std::vector<reply> ask_from(const sockaddr_u &from, const std::vector<u_char> &d) {
        return ask_at(from, d, now);
    }
    // The arrival stamp is separate from the clock. A nonce carries its request's arrival time, so
    // an arrival set 16 s back yields a nonce that has already expired.
    std::vector<reply> ask_at(const sockaddr_u &from, const std::vector<u_char> &d, l_fp arrival) {
        sent_packets().clear();
        deliver(from, ep, arrival, d.data(), static_cast<int>(d.size()));
        std::vector<reply> out;
        for (const auto &s : sent_packets())
            if (SOCK_EQ(&s.dest, &from)) out.push_back(decode(s.data));
        return out;
    }
    // A nonce from opcode 12 ("" when none came).
    std::string nonce_for(const sockaddr_u &from, l_fp arrival) {
        auto rs = ask_at(from, request(CTL_OP_REQ_NONCE, 5), arrival);
        // A missing, repeated or differently shaped answer gives the empty string, so a caller
        // that depends on the nonce should check for it.
        if (rs.size() != 1) return "";
        auto it = items(rs[0].data);
        return it.size() == 1 && it[0].first == "nonce" ? it[0].second : "";
    }
    std::string nonce_for(const sockaddr_u &from) { return nonce_for(from, now); }
    // An MRU request with text (a fresh nonce of src's put in front unless
    // the text has one, or starts with "raw:"), answered and parsed.
    batch mru(const std::string &text, const sockaddr_u *from = nullptr) {
        const sockaddr_u &who = from != nullptr ? *from : src;
        std::string t = text;
        // rfind at position 0 is a prefix test. An added nonce goes in front because an unknown
        // name ends the server's scan, and a nonce behind it would go unread.
        if (t.rfind("raw:", 0) == 0)
            t.erase(0, 4);
        else if (t.find("nonce=") == std::string::npos)
            t = "nonce=" + nonce_for(who) + (t.empty() ? "" : ", " + t);
        return parse(ask_from(who, request(CTL_OP_READ_MRU, 7, 0, t)));
    }
    static batch parse(const std::vector<reply> &rs) {
        batch b;
        b.frags = rs;
        if (rs.empty()) return b;
        if (rs[0].e) {
            b.err = rs[0].err();
            return b;
        }
        b.items = items(joined(rs));
        for (const auto &[n, v] : b.items) {
            // Checked before the store, since the map would silently hide a repeated item.
            EXPECT_EQ(b.by_name.count(n), 0u) << "item " << n << " twice";
            b.by_name[n] = v;
            auto [base, idx] = split_index(n);
            // Tags and names without an index stay in items and by_name but make no entry.
            if (idx < 0 || std::find(entry_items.begin(), entry_items.end(), base) == entry_items.end())
                continue;
            // Sized by the highest index seen. A skipped index therefore leaves an empty map, on
            // which addrs() throws.
            if (b.entries.size() <= static_cast<size_t>(idx)) b.entries.resize(static_cast<size_t>(idx) + 1);
            b.entries[static_cast<size_t>(idx)][base] = v;
        }
        return b;
    }
    // The entries of the MRU list, oldest first.
    static std::vector<const mon_entry *> list() {
        std::vector<const mon_entry *> v;
        // The list is a ring closed by mon_mru_list itself. Its prev is the oldest entry, and
        // following prev leads to newer ones until the head comes round again.
        for (const mon_entry *m = mon_mru_list.mru.prev; m != &mon_mru_list; m = m->mru.prev) v.push_back(m);
        return v;
    }
    // Builds the texts a reply should hold from the live entry, so a later hit on that entry makes
    // the result out of date.
    static std::map<std::string, std::string> expected(const mon_entry *m) {
        char rs[16];
        std::snprintf(rs, sizeof(rs), "0x%x", m->flags);
        return {{"addr", sockporttoa(&m->rmtadr)}, {"last", stamp(m->last)},
                {"first", stamp(m->first)},       {"ct", std::to_string(m->count)},
                {"mv", std::to_string(m->vn_mode)}, {"rs", rs}};
    }
    // ", addr.N=..., last.N=...", the client's form of prior N
    static std::string prior(size_t n, const std::string &a, const std::string &last) {
        const std::string i = std::to_string(n);
        return ", addr." + i + "=" + a + ", last." + i + "=" + last;
    }
    // the given entries as priors 0, 1, ...
    static std::string priors(const std::vector<std::map<std::string, std::string>> &es,
                              size_t first = 0) {
        // first shifts the numbering: with 1 there is no addr.0, which is how the request table
        // makes its gap.
        std::string t;
        for (size_t i = 0; i < es.size(); i++) t += prior(first + i, es[i].at("addr"), es[i].at("last"));
        return t;
    }
};

// ---- nonces

class mode6_nonce : public MruServer {
protected:
    const l_fp issued = lfp(0xe1234567u, 0x89abcdefu);
    const sockaddr_u v4 = addr("127.0.0.1", 40000);
    const sockaddr_u v6 = addr("::1", 40000);
    void SetUp() override {
        MruServer::SetUp();
        // Must follow the base SetUp, which installs the counting wrapper of the real generator.
        control_calls.rand_bytes = fixed_salt;
    }
    // validate_nonce for a request from `from` read at the clock's time t
    int valid_at(const std::string &text, const sockaddr_u &from, l_fp t) {
        // Clock and arrival get the same time, so the result does not depend on which of them is
        // read.
        set_clock(t);
        recvbuf rb;
        std::memset(&rb, 0, sizeof(rb));
        rb.recv_srcadr = from;
        rb.recv_time = t;
        return validate_nonce(text.c_str(), &rb);
    }
};

// The first 16 digits are the issue time, e1234567 and 89abcdef, and so are equal in both rows.
// The last 8 are the four hash octets, which change with the address.
TEST_F(mode6_nonce, VectorsOfTheFixedSalt) {
    // md5(salt || s || f || address || port || salt)[:4], by hashlib
    struct {
        sockaddr_u from;
        const char *nonce;
    } rows[] = {{v4, "e123456789abcdef3ffceaa9"}, {v6, "e123456789abcdef0e09ae44"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(socktoa(&r.from));
        auto rs = ask_at(r.from, request(CTL_OP_REQ_NONCE, 3), issued);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].op, CTL_OP_REQ_NONCE);
        EXPECT_FALSE(rs[0].e);
        EXPECT_EQ(rs[0].data, std::string("nonce=") + r.nonce + "\r\n");
    }
    EXPECT_EQ(rand_calls, 1);  // one salt for both
}

TEST_F(mode6_nonce, LivesSixteenSecondsForItsSourceOnly) {
    const std::string n = "e123456789abcdef3ffceaa9";
    // 16.0 s later by get_systime, not a fraction below it
    l_fp sixteen = issued;
    // Added to the seconds directly, so the fraction stays that of the issue time and the age is
    // the limit itself.
    sixteen.l_ui += 16;
    struct {
        const char *what;
        std::string text;
        sockaddr_u from;
        l_fp clock;
        int valid;
    } rows[] = {
        {"1 s before its time", n, v4, plus(issued, -1), 0},
        {"at its time", n, v4, issued, 1},
        {"15.9 s later", n, v4, plus(issued, 15.9), 1},
        {"16.0 s later", n, v4, sixteen, 0},
        {"from port 40001", n, addr("127.0.0.1", 40001), plus(issued, 1), 0},
        {"from another address", n, addr("127.0.0.2", 40000), plus(issued, 1), 0},
        {"another value", "e123456789abcdef3ffceaa8", v4, plus(issued, 1), 0},
        {"two fields", "e123456789abcdef", v4, plus(issued, 1), 0},
        {"not hexadecimal", "e123456789abcdefzzfceaa9", v4, plus(issued, 1), 0},
        {"empty", "", v4, plus(issued, 1), 0},
    };
    // A nonce from the future is refused like an old one, and changing its last digit from 9 to 8
    // is enough to fail.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(valid_at(r.text, r.from, r.clock), r.valid);
    }
    // the 16.0 s row read 16 s and less than a microsecond more
    set_clock(sixteen);
    l_fp age;
    get_systime(&age);
    // Going through nanoseconds may add a little to the age: 4295 units of 2^-32 s are about one
    // microsecond.
    L_SUB(&age, &issued);
    EXPECT_EQ(age.l_ui, 16u);
    EXPECT_LT(age.l_uf, 4295u) << stamp(age);
}

TEST_F(mode6_nonce, RenewalInvalidatesTheOldNoncesAndDrawsNoNtpRandom) {
    // Real random octets are needed here. fixed_salt would draw the same salt again, and the old
    // nonce would outlive the renewal.
    control_calls.rand_bytes = counting_rand_bytes;
    char old_nonce[64];
    recvbuf rb;
    std::memset(&rb, 0, sizeof(rb));
    rb.recv_srcadr = v4;
    rb.recv_time = now;
    // the generator of item orders and clock fuzz stays where it was
    ntp_srandom(7);
    // With equal seeds both ntp_random() calls give the first number of the sequence, unless
    // generate_nonce took one in between.
    ASSERT_TRUE(generate_nonce(&rb, old_nonce, sizeof(old_nonce)));
    const long drawn = ntp_random();
    ntp_srandom(7);
    EXPECT_EQ(drawn, ntp_random());
    EXPECT_EQ(rand_calls, 1);
    advance(1);
    EXPECT_EQ(validate_nonce(old_nonce, &rb), 1);
    // The salt ages by current_time, the nonce by the system clock, which stays 1 s past the
    // issue. The refusal below therefore comes from the new salt and not from the 16 s lifetime.
    current_time += 3599;
    EXPECT_EQ(validate_nonce(old_nonce, &rb), 1);
    EXPECT_EQ(rand_calls, 1);
    current_time += 1;  // 3600 s after the salt was drawn
    EXPECT_EQ(validate_nonce(old_nonce, &rb), 0);
    // The check itself drew the new salt, before a new nonce was asked for.
    EXPECT_EQ(rand_calls, 2);
    char new_nonce[64];
    ASSERT_TRUE(generate_nonce(&rb, new_nonce, sizeof(new_nonce)));
    // rb has not changed, so both nonces carry the same time and address and differ in the hash
    // alone.
    EXPECT_STRNE(new_nonce, old_nonce);
    EXPECT_EQ(validate_nonce(new_nonce, &rb), 1);
}

TEST_F(mode6_nonce, NoSaltNoReplyUntilTheGeneratorWorks) {
    rand_fails = true;
    log.clear();
    EXPECT_TRUE(ask_from(v4, request(CTL_OP_REQ_NONCE, 3)).empty());
    EXPECT_TRUE(ask_from(v4, request(CTL_OP_READ_MRU, 4, 0, "nonce=e123456789abcdef3ffceaa9, limit=1")).empty());
    EXPECT_TRUE(ask_from(v4, request(CTL_OP_REQ_NONCE, 3)).empty());
    // Three requests failed but one line was logged, so a generator that stays broken does not
    // flood the log.
    EXPECT_EQ(log.count("nonce salt: no random bits"), 1) << log.dump();
    EXPECT_GE(rand_calls, 3);  // every use tries again
    rand_fails = false;
    EXPECT_FALSE(nonce_for(v4).empty());
}

// ---- the MRU request

class mode6_mru : public MruServer {
protected:
    local_interface *ep2 = nullptr;
    std::map<char, sockaddr_u> e;  // the entries a-e
    void SetUp() override {
        MruServer::SetUp();
        ep2 = make_iface("192.0.2.20");
        // Both interfaces are registered as local addresses, so that the laddr filter can find
        // them.
        add_addr_to_list(&ep->sin, ep);
        add_addr_to_list(&ep2->sin, ep2);
        e['a'] = addr("203.0.113.1", 123);
        e['b'] = addr("203.0.113.2", 40001);
        e['c'] = addr("203.0.113.3", 123);
        e['d'] = addr("2001:db8::4", 123);
        e['e'] = addr("203.0.113.5", 123);
        // oldest first: a once 100 s ago; b three times; c on ep2; d twice; e on ep2
        hit(e['a'], plus(now, -100));
        // Hits are fed in time order because the list is ordered by latest hit. The counts, flags
        // and interfaces given here are what the filter test selects on.
        for (double t : {-50, -48, -46}) hit(e['b'], plus(now, t), RES_NOQUERY | RES_NOMODIFY);
        hit(e['c'], plus(now, -40), RES_NOMODIFY, ep2);
        for (double t : {-10, -5}) hit(e['d'], plus(now, t), RES_NOPEER);
        hit(e['e'], plus(now, -1), 0, ep2);
        ASSERT_EQ(list().size(), 5u);
    }
    // The letters of the entries in a batch, in order.
    std::string letters(const batch &b) {
        std::string s;
        for (const std::string &a : b.addrs()) {
            // An entry outside a to e shows as a question mark and fails the comparison instead of
            // vanishing.
            char c = '?';
            for (auto &[l, sa] : e)
                if (a == sockporttoa(&sa)) c = l;
            s += c;
        }
        return s;
    }
    std::map<std::string, std::string> entry(char c) {
        for (const mon_entry *m : list())
            if (SOCK_EQ(&m->rmtadr, &e[c])) return expected(m);
        return {};
    }
};

// Without a valid nonce there is silence; a bad parameter gets one error. A number out of range is
// an error, while text that is no number leaves frags or limit unset, which fails when neither
// remains. Where an unknown name comes first, the out-of-range value behind it goes unnoticed,
// which proves that the scan ended there.
TEST_F(mode6_mru, RequestTable) {
    const sockaddr_u other_port = addr("198.51.100.1", 124);
    const std::string stale = nonce_for(src, plus(now, -16));
    const std::string theirs = nonce_for(other_port);
    ASSERT_FALSE(stale.empty());
    ASSERT_FALSE(theirs.empty());
    const std::string long_value(128, '7');
    struct row {
        const char *what;
        std::string text;
        int err;               // -1: no reply at all; 0: a reply
        const char *letters;   // its entries
        bool complete;         // "now" and, with entries, "last.newest"
    } rows[] = {
        {"no nonce", "raw:limit=10", -1, "", false},
        {"a nonce issued 16 s ago", "nonce=" + stale + ", limit=10", -1, "", false},
        {"another port's nonce", "nonce=" + theirs + ", limit=10", -1, "", false},
        {"frags=0, limit=0", "frags=0, limit=0", CERR_BADVALUE, "", false},
        {"limit=257", "limit=257", CERR_BADVALUE, "", false},
        {"frags=129", "frags=129", CERR_BADVALUE, "", false},
        {"neither frags nor limit", "", CERR_BADVALUE, "", false},
        {"frags=abc leaves frags unset", "frags=abc", CERR_BADVALUE, "", false},
        {"limit=-1 leaves limit unset", "limit=-1", CERR_BADVALUE, "", false},
        {"frags=1: the nonce alone", "frags=1", 0, "", false},
        {"limit=256: the whole list", "limit=256", 0, "abcde", true},
        {"frags=128: the whole list", "frags=128", 0, "abcde", true},
        {"limit=3: partial", "limit=3", 0, "abc", false},
        {"limit=5 ends with the list", "limit=5", 0, "abcde", true},
        {"resall=zz is unset", "limit=10, resall=zz", 0, "abcde", true},
        {"mincount=x counts as 0", "limit=10, mincount=x", 0, "abcde", true},
        {"mincount=-3 counts as 0", "limit=10, mincount=-3", 0, "abcde", true},
        {"addr.16 is unknown and ends the scan", "limit=2, addr.16=203.0.113.1, limit=257", 0, "ab", false},
        {"an unknown name ends the scan", "limit=2, color=red, frags=129", 0, "ab", false},
        {"a 128-character value", "limit=10, mincount=" + long_value, CERR_BADFMT, "", false},
        {"resumes after the newest prior that matches", "limit=10" + priors({entry('b'), entry('a')}), 0, "cde", true},
        {"a prior that does not match is passed over",
         "limit=10" + prior(0, "203.0.113.9:123", entry('c').at("last")) + priors({entry('b')}, 1),
         0, "cde", true},
        {"a gap ends the complete priors", "limit=10" + priors({entry('b')}, 1), 0, "abcde", true},
        {"limit 1 starts with the matching entry", "limit=1" + priors({entry('c')}), 0, "c", false},
        {"a prior whose time changed",
         "limit=10" + prior(0, entry('d').at("addr"), "0x00000001.00000002"), CERR_UNKNOWNVAR, "", false},
        {"a prior's address on another port", "limit=10" + prior(0, "203.0.113.2:40002", entry('b').at("last")),
         CERR_UNKNOWNVAR, "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.what) + ": " + r.text);
        const u_int64 errors = numctlerrors;
        batch b = mru(r.text);
        // Silence needs its own check, as a batch without fragments has err -1 just like a good
        // one.
        if (r.err == -1) {
            EXPECT_TRUE(b.frags.empty());
            continue;
        }
        ASSERT_FALSE(b.frags.empty());
        if (r.err > 0) {
            EXPECT_EQ(b.frags.size(), 1u);  // the error is the only reply
            EXPECT_EQ(b.err, r.err);
            EXPECT_EQ(numctlerrors, errors + 1);
            continue;
        }
        EXPECT_EQ(b.err, -1);
        EXPECT_EQ(letters(b), r.letters);
        for (size_t i = 0; i < b.entries.size(); i++) EXPECT_EQ(b.entries[i], entry(r.letters[i])) << i;
        EXPECT_TRUE(b.has("nonce"));
        // The server sends this item when the walk reaches the end of the list: limit=5 gets it
        // with five entries, limit=3 does not.
        EXPECT_EQ(b.has("now"), r.complete);
        EXPECT_EQ(b.has("last.newest"), r.complete && !b.entries.empty());
        if (b.has("last.newest")) {
            EXPECT_EQ(b["last.newest"], b.entries.back().at("last"));
        }
        if (b.has("now")) {
            EXPECT_EQ(b["now"], stamp(now));
        }
        // The equals sign in the patterns matters: addr.16=, an unknown name to the reader, must
        // not count as a prior.
        const bool resumed = r.text.find("addr.0=") != std::string::npos ||
                             r.text.find("addr.1=") != std::string::npos;
        // A reply that resumes names its starting point. In the gap row addr.0 is missing, so
        // addr.1 goes unused and the walk starts at the oldest entry.
        EXPECT_EQ(b.has("last.older"), resumed && std::string(r.what).find("gap") == std::string::npos);
    }
}

// Priors go newest first and the first match wins, so b is named and not a. Its two items come
// ahead of the nonce.
TEST_F(mode6_mru, ResumptionNamesTheEntryItContinuesFrom) {
    batch b = mru("limit=10" + priors({entry('b'), entry('a')}));
    ASSERT_GE(b.items.size(), 3u);
    EXPECT_EQ(b.items[0], std::make_pair(std::string("last.older"), entry('b').at("last")));
    EXPECT_EQ(b.items[1], std::make_pair(std::string("addr.older"), entry('b').at("addr")));
    EXPECT_EQ(b.items[2].first, "nonce");
    // limit 1: the matching entry itself follows
    batch one = mru("limit=1" + priors({entry('c')}));
    // Here the matched entry is sent itself, not the one after it, so the starting point and the
    // single entry are both c.
    ASSERT_EQ(one.entries.size(), 1u);
    EXPECT_EQ(one["addr.older"], one.entries[0].at("addr"));
}

TEST_F(mode6_mru, PriorsWhoseEntriesAllChangedGetErrorFive) {
    // Built before the two hits, so it keeps the stamps that those hits replace.
    const std::string text = "limit=10" + priors({entry('b'), entry('a')});
    hit(e['a'], now);
    hit(e['b'], plus(now, 0.5));
    batch b = mru(text);
    EXPECT_EQ(b.err, CERR_UNKNOWNVAR);
    // the client starts over without priors: a and b are now the newest
    EXPECT_EQ(letters(mru("limit=10")), "cdeab");
}

// b has three hits and d two. resall wants both bits of 0xc0, which b alone has; resany is content
// with one bit of 0x90, so c and d pass too. a was last seen 100 s ago and falls to maxlstint=60,
// while b at 46 s stays.
TEST_F(mode6_mru, FiltersSkipExactlyTheirEntries) {
    struct {
        const char *text;
        const char *letters;
    } rows[] = {
        {"mincount=2", "bd"},
        {"resall=0xc0", "b"},
        {"resany=0x90", "bcd"},
        {"maxlstint=60", "bcde"},
        {"laddr=192.0.2.20", "ce"},
        {"laddr=192.0.2.99", "abcde"},  // names no local address: no filter
        {"mincount=2, resany=0x10", "d"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        batch b = mru(std::string("limit=10, ") + r.text);
        EXPECT_EQ(letters(b), r.letters);
        // Skipped entries count as walked, so a filtered reply still reports the end of the list.
        EXPECT_TRUE(b.has("now"));
    }
}

TEST_F(mode6_mru, EmptyListGetsNonceAndNow) {
    // Restarting the monitor drops the five entries made in SetUp.
    mon_stop(MON_ON);
    mon_start(MON_ON);
    ASSERT_TRUE(list().empty());
    batch b = mru("limit=10");
    EXPECT_EQ(names_of(b.items), (std::vector<std::string>{"nonce", "now"}));
}

TEST_F(mode6_mru, NomrulistSourceIsRefused) {
    sockaddr_u host = addr("198.51.100.1", 0), hostmask = addr("255.255.255.255", 0);
    // The mask of all ones limits the rule to the single host that src uses.
    ASSERT_TRUE(hack_restrict(RESTRICT_FLAGS, &host, &hostmask, 0, RES_NOMRULIST, 0));
    ntp_syslogmask |= NLOG_SYSINFO;
    const u_long restricted = sys_restricted;
    log.clear();
    batch b = mru("limit=10");
    EXPECT_EQ(b.err, CERR_PERMISSION);
    EXPECT_EQ(b.frags.size(), 1u);
    // One more, although mru() sends a nonce request ahead of the MRU request.
    EXPECT_EQ(sys_restricted, restricted + 1);
    EXPECT_EQ(log.count("mrulist from 198.51.100.1 rejected due to nomrulist restriction"), 1)
        << log.dump();
    // without the log-mask bit, no line
    ntp_syslogmask &= ~NLOG_SYSINFO;
    log.clear();
    EXPECT_EQ(mru("limit=10").err, CERR_PERMISSION);
    EXPECT_EQ(log.count("rejected due to nomrulist"), 0);
}

TEST_F(mode6_mru, ReplyShape) {
    // Stamps from 0.5 s to 0.31 s ago are newer than e, so these twenty follow the five of SetUp
    // and make 25.
    for (int i = 0; i < 20; i++) hit(addr(("198.18.0." + std::to_string(i + 1)).c_str()), plus(now, -0.5 + i * 0.01));
    batch b = mru("limit=256");
    ASSERT_EQ(b.entries.size(), 25u);
    const std::regex tag_form("^[a-z]{3}\\.[0-9]+=[0-9]+$");
    std::set<std::vector<std::string>> orders;
    std::vector<std::string> order;
    int current = -1;
    std::vector<std::string> tags;
    for (const auto &[n, v] : b.items) {
        auto [base, idx] = split_index(n);
        const bool entry_item = idx >= 0 && std::find(entry_items.begin(), entry_items.end(), base) != entry_items.end();
        if (entry_item) {
            // A change of index closes the previous entry's order. current starts at -1, so the
            // first index has to be 0.
            if (idx != current) {
                if (!order.empty()) orders.insert(order);
                EXPECT_EQ(idx, current + 1);  // entries in index order, items of one together
                order.clear();
                current = idx;
            }
            order.push_back(base);
        } else if (n != "nonce" && n != "now" && n != "last.newest") {
            EXPECT_TRUE(std::regex_match(n + "=" + v, tag_form)) << n << "=" << v;
            tags.push_back(n);
        }
    }
    // The last entry has no successor to trigger the insert in the loop.
    orders.insert(order);
    for (const auto &o : orders) {
        // Equal after sorting means that an order is a permutation of the six items, with none
        // missing or doubled.
        std::vector<std::string> sorted = o, want = entry_items;
        std::sort(sorted.begin(), sorted.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(sorted, want);
    }
    // A server that sent the items in a fixed order would leave just one element in the set.
    EXPECT_GE(orders.size(), 2u);
    // a tag with index 0 after the first entry, one with index 24 at the end
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(split_index(tags[0]).second, 0);
    EXPECT_EQ(split_index(tags[1]).second, 24);
    EXPECT_EQ(names_of(b.items).front(), "nonce");
    // Held in a variable so that both iterators below belong to the same vector.
    const auto n = names_of(b.items);
    EXPECT_EQ(std::vector<std::string>(n.end() - 2, n.end()), (std::vector<std::string>{"now", "last.newest"}));
    EXPECT_EQ(b["last.newest"], b.entries.back().at("last"));
    // the fragments: consecutive offsets, M on all but the last
    for (size_t i = 0; i < b.frags.size(); i++) EXPECT_EQ(b.frags[i].m, i + 1 < b.frags.size());
    EXPECT_GT(b.frags.size(), 2u);
}

TEST_F(mode6_mru, FragmentLimitBoundsTheWalk) {
    // With the five of SetUp this makes 205 entries, more than three fragments hold. The requests
    // send no limit, so frags alone has to end the walk.
    for (int i = 0; i < 200; i++) hit(addr(("198.18.1." + std::to_string(i + 1)).c_str()), plus(now, -0.9 + i * 0.001));
    for (int frags : {2, 3}) {
        SCOPED_TRACE(frags);
        batch b = mru("frags=" + std::to_string(frags));
        EXPECT_EQ(b.frags.size(), static_cast<size_t>(frags));
        EXPECT_FALSE(b.has("now"));
        EXPECT_GT(b.entries.size(), 0u);
        EXPECT_LT(b.entries.size(), 205u);
    }
}

// A client reading 300 entries 40 at a time, the way the query program
// does: priors newest first, the new nonce each time; one entry is hit
// again between two requests.
TEST_F(mode6_mru, ClientRoundTrip) {
    // Drops a to e, so that the list holds exactly the 300 entries made here.
    mon_stop(MON_ON);
    mon_start(MON_ON);
    // The address parts taken from i keep the sources distinct, and stamps half a second apart put
    // the list in the order of i. Address family, flags and mode octet vary so that the final
    // comparison covers them.
    for (int i = 0; i < 300; i++) {
        char a[40];
        if (i % 3 == 2)
            std::snprintf(a, sizeof(a), "2001:db8:1::%x", i);
        else
            std::snprintf(a, sizeof(a), "10.%d.%d.%d", i / 100, i % 100, (i * 7) % 250 + 1);
        const u_short flags = static_cast<u_short>(i % 5 == 0 ? RES_NOQUERY : i % 7 == 0 ? RES_NOPEER : 0);
        hit(addr(a, static_cast<u_short>(1024 + i)), plus(now, -300 + i * 0.5), flags, nullptr,
            static_cast<u_char>(i % 2 ? 0x23 : 0x1b));
    }
    ASSERT_EQ(list().size(), 300u);
    std::map<std::string, std::map<std::string, std::string>> held;  // by address
    std::vector<std::map<std::string, std::string>> newest;          // of the last batch, newest first
    std::string nonce = nonce_for(src);
    int requests = 0;
    std::map<std::string, int> seen;
    std::string rehit;
    bool complete = false;
    // The cap ends the loop should resumption ever fail to advance.
    while (!complete && requests < 20) {
        // The nonce from the last reply is then 0.1 s old, well within its 16 s.
        advance(0.1);
        std::string text = "nonce=" + nonce + ", limit=40";
        // Up to four priors are sent, because one alone would leave nothing to resume from once
        // its entry has changed.
        text += priors(std::vector<std::map<std::string, std::string>>(
            newest.begin(), newest.begin() + std::min<size_t>(newest.size(), 4)));
        batch b = parse(ask_from(src, request(CTL_OP_READ_MRU, static_cast<u_int>(100 + requests), 0, text)));
        requests++;
        ASSERT_EQ(b.err, -1) << "request " << requests;
        ASSERT_TRUE(b.has("nonce"));
        nonce = b["nonce"];
        for (const auto &en : b.entries) {
            seen[en.at("addr")]++;
            held[en.at("addr")] = en;
        }
        complete = b.has("now");
        if (!b.entries.empty()) {
            // Reversed, as entries arrive oldest first and priors go newest first.
            newest.assign(b.entries.rbegin(), b.entries.rend());
        }
        if (requests == 2) {
            // the newest entry the client holds is hit again: the next
            // request's first prior no longer matches
            rehit = newest.front().at("addr");
            sockaddr_u a;
            ASSERT_TRUE(decodenetnum(rehit.c_str(), &a));
            // The entry moves to the end of the list with a new stamp and a count of 2. Request 3
            // therefore resumes from addr.1, and the entry arrives a second time in the last
            // batch.
            hit(a, now);
        }
    }
    EXPECT_TRUE(complete);
    // 300 entries with one sent twice make 301: seven batches of 40 carry 280, and the eighth
    // brings the other 21 and reaches the end.
    EXPECT_EQ(requests, 8);
    for (const auto &[a, times] : seen) EXPECT_EQ(times, a == rehit ? 2 : 1) << a;
    std::map<std::string, std::map<std::string, std::string>> want;
    // Taken from the server's list as it stands at the end, so the client matches only if the
    // second copy of the rehit entry replaced the first.
    for (const mon_entry *m : list()) want[sockporttoa(&m->rmtadr)] = expected(m);
    EXPECT_EQ(held.size(), 300u);
    EXPECT_EQ(held, want);
    EXPECT_EQ(held[rehit].at("ct"), "2");
}

}  // namespace
