// The authenticated mode 6 operations: the ordered lists (interfaces over
// records made with make_iface, restrictions set with hack_restrict),
// remote configuration through the real text entry point (the appliers'
// calls into other modules recorded), and saveconfig into a temporary
// directory under TZ=UTC.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config_harness.h"
#include "control_handlers.h"
#include "mode6_harness.h"
#include "remote_config.h"
#include "scoped_tz.h"

namespace {

using namespace m6test;
namespace fs = std::filesystem;

// The random tag's name is three lower-case letters, a dot and the number, such as "qzk.2". None
// of the item names used below has exactly three letters, so a tag cannot pass for an item.
const std::regex tag_form("^[a-z]{3}\\.[0-9]+$");

// Items of a list reply grouped per number: name base -> value, and the
// names in their order; the random tag of each number is kept apart.
struct numbered {
    // All three maps are keyed by the number after the dot. An item that was not sent is simply
    // absent here, so comparing a whole inner map finds both absent and surplus items.
    std::map<int, std::map<std::string, std::string>> items;
    std::map<int, std::vector<std::string>> order;
    std::map<int, int> tags;
    std::vector<int> numbers;  // in reply order
};

// Splits each name at its last dot: "rx.2" gives base "rx" and number 2. Names found in bases are
// items and everything else must be a tag. Form errors are reported with EXPECT, so the rest of
// the reply is still grouped and the caller can compare it.
numbered group(const std::string &text, const std::set<std::string> &bases) {
    numbered g;
    // No number is -1, so the first item, even one of number 0, opens a new group, and a tag ahead
    // of all items fails the comparison with current.
    int current = -1;
    for (const auto &[n, v] : items(text)) {
        const size_t dot = n.rfind('.');
        EXPECT_NE(dot, std::string::npos) << n;
        // Needed after the EXPECT, which does not stop the loop: with npos, dot + 1 wraps to 0 and
        // std::stoi would throw on the whole name.
        if (dot == std::string::npos) continue;
        const std::string base = n.substr(0, dot);
        const int idx = std::stoi(n.substr(dot + 1));
        if (bases.count(base) != 0) {
            if (idx != current) g.numbers.push_back(idx);
            // A number may go on or be new, but not come back after another one. The test has to
            // precede the insertion into g.items below, which makes the number known.
            EXPECT_TRUE(idx == current || g.items.count(idx) == 0) << "items of " << idx << " apart";
            current = idx;
            g.items[idx][base] = v;
            // A repeated item would only overwrite its value in the map, while here it adds an
            // entry, so the size of this vector shows duplicates.
            g.order[idx].push_back(base);
        } else {
            EXPECT_TRUE(std::regex_match(n, tag_form)) << n;
            // The tag may stand between the items of its number or after them, but at least one
            // item must come first.
            EXPECT_EQ(idx, current) << "the tag follows its items: " << n;
            EXPECT_FALSE(v.empty());
            EXPECT_EQ(v.find_first_not_of("0123456789"), std::string::npos) << n << "=" << v;
            // Counted rather than flagged, so that the tests can require exactly one tag per
            // number.
            g.tags[idx]++;
        }
    }
    return g;
}

// The appliers reach the real modules, but open no sockets; associations
// made remotely use the test's interface record.
std::vector<std::string> applied;
local_interface *assoc_iface;
void no_sockets() { applied.push_back("io_open_sockets"); }
// Records the address, then passes the call on to the real function, so that the association
// really exists and assoc_of can find it. Only a null interface is replaced, by assoc_iface.
peer *recording_peer_config(sockaddr_u *a, const char *host, local_interface *i, int hmode,
                            int version, int minpoll, int maxpoll, int flags, u_int32 ttl,
                            keyid_t key, const char *ident) {
    applied.push_back(std::string("peer_config(") + socktoa(a) + ")");
    return apply_calls_default.peer_config(a, host, i != nullptr ? i : assoc_iface, hmode, version,
                                           minpoll, maxpoll, flags, ttl, key, ident);
}

// Mode 6 with the configuration modules reset and the recorder in place;
// requests come from 127.0.0.1 port 40000.
class ConfigServer : public Mode6 {
protected:
    LogFile log;
    // Several tests change ntp_syslogmask, which is global; SetUp keeps its value here and
    // TearDown puts it back.
    u_int32 mask_before = 0;
    // The order counts. The base class comes first because it provides ep, then both resets, and
    // only then the control key and the recording functions, so that no reset can undo them.
    void SetUp() override {
        Mode6::SetUp();
        cfgtest::reset_all();
        config_apply_reset();
        ctl_auth_keyid = 1;  // the reset took the control key
        apply_calls.io_open_sockets = no_sockets;
        apply_calls.peer_config = recording_peer_config;
        applied.clear();
        assoc_iface = ep;
        mask_before = ntp_syslogmask;
        src = addr("127.0.0.1", 40000);
        // Clears what the set-up itself logged, so that a test finds only its own lines.
        log.clear();
    }
    void TearDown() override {
        ntp_syslogmask = mask_before;
        cfgtest::reset_all();
        config_apply_reset();
        Mode6::TearDown();
    }
    // Sends one request and returns its replies. Key 0 means no MAC at all; the default, key 1, is
    // the control key set in SetUp, and key 2 is trusted but is not the control key.
    std::vector<reply> ask_op(int op, const std::string &data, keyid_t key = 1, u_int associd = 0,
                              u_int seq = 11) {
        auto d = request(op, seq, associd, data);
        return ask(key != 0 ? with_mac(d, key) : d);
    }
    // The text of a one-fragment reply without its "\r\n"; "<error N>" or
    // "<N replies>" otherwise.
    std::string text_of(const std::vector<reply> &rs) {
        // Covers silence as well as fragments: a request without an answer yields "<0 replies>",
        // which a table row can expect like any other text.
        if (rs.size() != 1) return "<" + std::to_string(rs.size()) + " replies>";
        if (rs[0].e) return "<error " + std::to_string(rs[0].err()) + ">";
        std::string t = rs[0].data;
        if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\r\n") == 0) t.resize(t.size() - 2);
        return t;
    }
    // The reply to "server <address>" as the datagrams went out.
    std::vector<std::vector<u_char>> configure_raw(const std::string &text, u_int seq) {
        // Delivers the request itself instead of using ask, because the caller compares whole
        // datagrams and afterwards looks through sent_packets for the messages that went to other
        // addresses.
        auto d = with_mac(request(CTL_OP_CONFIGURE, seq, 0, text), 1);
        sent_packets().clear();
        deliver(src, ep, lfp(0xeaf00000u), d.data(), static_cast<int>(d.size()));
        std::vector<std::vector<u_char>> out;
        for (const auto &s : sent_packets())
            if (SOCK_EQ(&s.dest, &src)) out.push_back(s.data);
        return out;
    }
    // Length of the history of parsed configurations. A request refused before parsing must leave
    // it unchanged.
    static int trees() {
        int n = 0;
        for (config_tree *t = cfg_tree_history; t != nullptr; t = t->link) n++;
        return n;
    }
    // Finds an association by its address in text form, without the port, or returns null. Tests
    // use it to see whether a "server" line took effect.
    static peer *assoc_of(const char *a) {
        for (peer *p = peer_list; p != nullptr; p = p->list_link)
            if (std::string(socktoa(&p->srcadr)) == a) return p;
        return nullptr;
    }
};

// ---- ordered lists

class mode6_ordlist : public ConfigServer {
protected:
    local_interface *ep6 = nullptr, *bc = nullptr, *bc_closed = nullptr, *gone = nullptr;
    void SetUp() override {
        ConfigServer::SetUp();
        // The counters differ from each other, so that two values swapped in the reply would show.
        ep->received = 17;
        ep->sent = 9;
        ep->notsent = 2;
        ep->last_ttl = 5;
        ep->num_mcast = 1;
        ep->peercnt = 3;
        ep->start_time = 400;
        ep6 = make_iface("2001:db8::10", INT_UP | INT_MULTICAST);
        // This interface is the one that must report en=0.
        ep6->ignore_packets = 1;
        // The two broadcast interfaces have the same broadcast address and differ in
        // INT_BCASTOPEN: only the one with the flag reports the address, the other an empty bcast.
        bc = make_iface("192.0.2.30", INT_UP | INT_BROADCAST | INT_BCASTOPEN);
        bc->bcast = addr("192.0.2.255");
        // Made before bc_closed and removed after it, so that number 3 is used up and the list has
        // a gap: 0, 1, 2, 4.
        gone = make_iface("192.0.2.40");
        bc_closed = make_iface("192.0.2.50", INT_UP | INT_BROADCAST);
        bc_closed->bcast = addr("192.0.2.255");
        remove_interface(gone);
        delete_interface(gone);
    }
};

TEST_F(mode6_ordlist, InterfacesWithTheirTwelveItems) {
    const std::set<std::string> bases = {"addr", "bcast", "en", "name", "flags", "tl",
                                         "mc",   "rx",    "tx", "txerr", "pc", "up"};
    // An empty text and "ifstats" ask for the same list, so both must pass the same checks.
    for (const char *request_text : {"", "ifstats"}) {
        SCOPED_TRACE(std::string("\"") + request_text + "\"");
        auto rs = ask_op(CTL_OP_READ_ORDLIST_A, request_text);
        ASSERT_FALSE(rs.empty());
        ASSERT_FALSE(rs[0].e);
        numbered g = group(joined(rs), bases);
        EXPECT_EQ(g.numbers, (std::vector<int>{0, 1, 2, 4}));  // 3 is gone
        for (local_interface *la : {ep, ep6, bc, bc_closed}) {
            const int n = static_cast<int>(la->ifnum);
            SCOPED_TRACE(n);
            char flags[16];
            std::snprintf(flags, sizeof(flags), "0x%x", la->flags);
            // The expected values come from the interface records themselves, formatted here
            // independently of the server. Comparing the complete map also finds an item too many.
            std::map<std::string, std::string> want = {
                {"addr", sockporttoa(&la->sin)},
                {"bcast", la == bc ? "192.0.2.255:123" : ""},
                {"en", la == ep6 ? "0" : "1"},
                {"name", "\"" + std::string(la->name) + "\""},
                {"flags", flags},
                {"tl", std::to_string(la->last_ttl)},
                {"mc", std::to_string(la->num_mcast)},
                {"rx", std::to_string(la->received)},
                {"tx", std::to_string(la->sent)},
                {"txerr", std::to_string(la->notsent)},
                {"pc", std::to_string(la->peercnt)},
                {"up", std::to_string(current_time - la->start_time)},
            };
            EXPECT_EQ(g.items[n], want);
            // The map comparison cannot see an item sent twice; the count of names can.
            EXPECT_EQ(g.order[n].size(), 12u);
            EXPECT_EQ(g.tags[n], 1);
        }
        // Literal numbers beside the computed ones: with start_time 400 and the clock at 1000, the
        // uptime is 1000 - 400 = 600.
        EXPECT_EQ(g.items[0]["up"], "600");
        EXPECT_EQ(g.items[0]["rx"], "17");
    }
}

// Five replies with four interfaces each give 20 sequences of item names. Two different ones are
// enough to show that the order is not fixed, so no client may rely on it.
TEST_F(mode6_ordlist, ItemOrderVaries) {
    std::set<std::vector<std::string>> orders;
    for (int i = 0; i < 5; i++) {
        numbered g = group(joined(ask_op(CTL_OP_READ_ORDLIST_A, "ifstats")),
                           {"addr", "bcast", "en", "name", "flags", "tl", "mc", "rx", "tx", "txerr", "pc", "up"});
        for (auto &[n, o] : g.order) orders.insert(o);
    }
    EXPECT_GE(orders.size(), 2u);
}

TEST_F(mode6_ordlist, RestrictionsIPv4FirstWithTheirFlags) {
    // An ASSERT leaves only this lambda, not the test. A failed entry therefore shows up again
    // below as a wrong list.
    auto res = [](const char *a, const char *m, u_short mflags, u_short flags) {
        sockaddr_u sa = addr(a, 0), sm = addr(m, 0);
        ASSERT_TRUE(hack_restrict(RESTRICT_FLAGS, &sa, &sm, mflags, flags, 0));
    };
    // The IPv6 entry is added first on purpose, since the reply must put IPv4 first whatever the
    // order of creation.
    res("2001:db8::", "ffff:ffff::", 0, RES_NOQUERY);
    res("192.0.2.0", "255.255.255.0", 0, RES_NOMODIFY | RES_KOD);
    res("10.1.2.3", "255.255.255.255", RESM_NTPONLY, RES_NOMODIFY);
    // This changes the IPv4 default entry that is already there. So four calls lead to five
    // entries: the three others, this default and the untouched IPv6 default "::".
    res("0.0.0.0", "0.0.0.0", 0, RES_NOMODIFY | RES_KOD);
    sockaddr_u hit = addr("192.0.2.77");
    restrictions(&hit);
    restrictions(&hit);
    auto rs = ask_op(CTL_OP_READ_ORDLIST_A, "addr_restrictions");
    ASSERT_FALSE(rs.empty());
    ASSERT_FALSE(rs[0].e);
    numbered g = group(joined(rs), {"addr", "mask", "hits", "flags"});
    EXPECT_EQ(g.numbers, (std::vector<int>{0, 1, 2, 3, 4}));
    using m = std::map<std::string, std::string>;
    // by address; the request itself (from 127.0.0.1) counted on the IPv4
    // default
    std::map<std::string, m> want = {
        {"10.1.2.3", {{"addr", "10.1.2.3"}, {"mask", "255.255.255.255"}, {"hits", "0"}, {"flags", "ntpport nomodify"}}},
        {"192.0.2.0", {{"addr", "192.0.2.0"}, {"mask", "255.255.255.0"}, {"hits", "2"}, {"flags", "nomodify kod"}}},
        {"0.0.0.0", {{"addr", "0.0.0.0"}, {"mask", "0.0.0.0"}, {"hits", "1"}, {"flags", "nomodify kod"}}},
        {"2001:db8::", {{"addr", "2001:db8::"}, {"mask", "ffff:ffff::"}, {"hits", "0"}, {"flags", "noquery"}}},
        {"::", {{"addr", "::"}, {"mask", "::"}, {"hits", "0"}, {"flags", ""}}},
    };
    // numbered in list order, the IPv4 list first
    std::vector<std::string> order;
    // The expected order is read from the lists themselves, so the test depends on the reply
    // following them and not on how the lists are sorted.
    for (const restrict_entry *r = restrictlist4; r != nullptr; r = r->link) {
        sockaddr_u a;
        ZERO_SOCK(&a);
        SET_AF(&a, AF_INET);
        SET_ADDR4(&a, r->u.v4.addr);
        order.push_back(socktoa(&a));
    }
    for (const restrict_entry *r = restrictlist6; r != nullptr; r = r->link) {
        sockaddr_u a;
        ZERO_SOCK(&a);
        SET_AF(&a, AF_INET6);
        SOCK_ADDR6(&a) = r->u.v6.addr;
        order.push_back(socktoa(&a));
    }
    ASSERT_EQ(order.size(), 5u);
    // The IPv4 default is the last of its list. At index 2 it shows that three IPv4 entries fill
    // numbers 0 to 2 and the two IPv6 entries 3 and 4.
    EXPECT_EQ(order[2], "0.0.0.0");
    for (int i = 0; i < 5; i++) {
        // An address that is not in want would give an empty map here and so fail the comparison.
        EXPECT_EQ(g.items[i], want[order[static_cast<size_t>(i)]]) << i;
        EXPECT_EQ(g.tags[i], 1) << i;
    }
}

// The text must match exactly: a trailing blank, a trailing NUL, capitals or one letter less make
// it unknown. Without the control key the answer is a permission error, although the text itself
// is valid.
TEST_F(mode6_ordlist, OtherTextsAndKeysAreRefused) {
    struct {
        const char *what;
        std::string data;
        keyid_t key;
        int err;
    } rows[] = {
        {"\"ifstats \"", "ifstats ", 1, CERR_UNKNOWNVAR},
        {"\"ifstats\\0\"", std::string("ifstats\0", 8), 1, CERR_UNKNOWNVAR},
        {"IFSTATS", "IFSTATS", 1, CERR_UNKNOWNVAR},
        {"addr_restriction", "addr_restriction", 1, CERR_UNKNOWNVAR},
        {"500 octets", std::string(500, 'i'), 1, CERR_UNKNOWNVAR},
        {"no MAC", "ifstats", 0, CERR_PERMISSION},
        {"a trusted key that is not the control key", "ifstats", 2, CERR_PERMISSION},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(text_of(ask_op(CTL_OP_READ_ORDLIST_A, r.data, r.key)),
                  "<error " + std::to_string(r.err) + ">");
    }
}

// ---- configure

class mode6_configure : public ConfigServer {};

TEST_F(mode6_configure, TextIsAppliedAndAnswered) {
    // The log lines expected below are written only with this bit set in the mask.
    ntp_syslogmask |= NLOG_SYSINFO;
    // The rows run on one server without a reset, so associations made by earlier rows stay, and
    // the checks after the loop look at them together. The lengths 1022 and 1023 are the two sides
    // of the limit.
    struct {
        const char *what;
        std::string text;
        const char *reply;
        std::vector<std::string> applied;  // beyond io_open_sockets
        const char *logged;                // a line that must be there, or ""
    } rows[] = {
        {"a server, no newline", "server 192.0.2.5", "Config Succeeded", {"peer_config(192.0.2.5)"},
         "127.0.0.1 config: server 192.0.2.5"},
        {"unpeer 0", "unpeer 0", "unpeer: invalid association id 0, ignored", {}, "1 error in 127.0.0.1 config"},
        {"empty text", "", "Config Succeeded", {}, ""},
        {"a NUL ends the text", std::string("server 192.0.2.7\0server 192.0.2.8\n", 34), "Config Succeeded",
         {"peer_config(192.0.2.7)"}, ""},
        {"1022 octets", "#" + std::string(1021, 'c'), "Config Succeeded", {}, ""},
        {"1023 octets", "#" + std::string(1022, 'c'), "configuration text longer than 1022 octets, ignored", {}, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        applied.clear();
        log.clear();
        const std::string got = text_of(ask_op(CTL_OP_CONFIGURE, r.text));
        EXPECT_EQ(got, r.reply);
        std::vector<std::string> calls;
        // Opening the sockets is left out of the comparison, so that a row lists only the
        // associations it makes.
        for (const auto &c : applied)
            if (c != "io_open_sockets") calls.push_back(c);
        EXPECT_EQ(calls, r.applied);
        if (*r.logged != '\0') {
            EXPECT_TRUE(log.contains(r.logged)) << log.dump();
        }
    }
    EXPECT_NE(assoc_of("192.0.2.5"), nullptr);
    EXPECT_NE(assoc_of("192.0.2.7"), nullptr);
    // This address stood behind the NUL in the text, so it must not have been parsed.
    EXPECT_EQ(assoc_of("192.0.2.8"), nullptr);
}

TEST_F(mode6_configure, RefusalsParseNothing) {
    const u_long restricted = sys_restricted;
    const int before = trees();
    // This mask lacks the bit for the refusal message, so the first refusal is counted but not
    // logged. The second, with the bit set, is both.
    ntp_syslogmask = NLOG_SYNCMASK;  // as the daemon starts
    // a nomodify source
    sockaddr_u host = addr("127.0.0.1", 0), hostmask = addr("255.255.255.255", 0);
    // A host entry for the address the requests come from, so that each of them meets the nomodify
    // flag until it is taken off again.
    ASSERT_TRUE(hack_restrict(RESTRICT_FLAGS, &host, &hostmask, 0, RES_NOMODIFY, 0));
    EXPECT_EQ(text_of(ask_op(CTL_OP_CONFIGURE, "server 192.0.2.5")),
              "runtime configuration prohibited by restrict ... nomodify");
    EXPECT_EQ(sys_restricted, restricted + 1);
    EXPECT_FALSE(log.contains("runtime config from"));  // log mask bit 0x1 clear
    ntp_syslogmask |= NLOG_SYSINFO;
    ask_op(CTL_OP_CONFIGURE, "server 192.0.2.5");
    EXPECT_TRUE(log.contains("runtime config from 127.0.0.1 rejected due to nomodify restriction"))
        << log.dump();
    EXPECT_EQ(sys_restricted, restricted + 2);
    // Without this the next two requests would be refused for nomodify, and their own reasons, the
    // association id and the wrong key, would not be tested.
    ASSERT_TRUE(hack_restrict(RESTRICT_UNFLAG, &host, &hostmask, 0, RES_NOMODIFY, 0));
    // an association id
    EXPECT_EQ(text_of(ask_op(CTL_OP_CONFIGURE, "server 192.0.2.5", 1, 3)), "<error 6>");
    // no MAC under the control key
    EXPECT_EQ(text_of(ask_op(CTL_OP_CONFIGURE, "server 192.0.2.5", 2)), "<error 1>");
    // Covers all four requests above: no configuration tree was added, no applier was called and
    // no association was made.
    EXPECT_EQ(trees(), before);
    EXPECT_TRUE(applied.empty());
    EXPECT_FALSE(log.contains("config: server"));
    EXPECT_EQ(assoc_of("192.0.2.5"), nullptr);
}

// 113 statements of 9 octets make 1017 octets of text, within the limit of 1022. Each one yields
// an error of 41 characters, far more than the message buffer keeps, so the text ends at 1023
// characters.
TEST_F(mode6_configure, AFullErrorTextArrivesWholeInThreeFragments) {
    std::string text;
    while (text.size() + 9 <= 1022) text += "unpeer 0\n";
    auto rs = ask_op(CTL_OP_CONFIGURE, text);
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(remote_config.err_pos, 1023);
    // The 1023 characters and the "\r\n" are 1025 octets: two full fragments of 468 and a last one
    // of 89.
    EXPECT_EQ(joined(rs), std::string(remote_config.err_msg, 1023) + "\r\n");
    EXPECT_EQ(rs[0].count, 468u);
    EXPECT_EQ(rs[1].count, 468u);
    EXPECT_TRUE(rs[0].m && rs[1].m && !rs[2].m);
    const std::string one = "unpeer: invalid association id 0, ignored";
    EXPECT_EQ(std::string(remote_config.err_msg, one.size()), one);
}

// 2100 octets of text in a request of 2112 octets: more than a MAC leaves
// room for in the 2120-octet receive buffer, so the handler is called as
// process_control would call it.
TEST_F(mode6_configure, LongTextInAFullReceiveBufferIsRefused) {
    auto rb = std::make_unique<recvbuf>();
    std::memset(rb.get(), 0, sizeof(recvbuf));
    const auto d = request(CTL_OP_CONFIGURE, 12, 0, std::string(2100, 's'));
    ASSERT_EQ(d.size(), 2112u);
    std::memcpy(rb->recv_buffer, d.data(), d.size());
    rb->recv_length = static_cast<int>(d.size());
    rb->recv_srcadr = src;
    rb->dstadr = ep;
    ctl_builder &b = ctl_request;
    // From here to reqend the builder gets what the handler reads: the request header, opcode,
    // association id and version, the two ends of the connection, and the bounds of the data. The
    // data ends 2100 octets behind the 12-octet header.
    std::memcpy(b.rpkt, d.data(), CTL_HEADER_LEN);
    b.res_opcode = CTL_OP_CONFIGURE;
    b.res_associd = 0;
    b.res_version = 2;
    ctl_builder_init(b);
    b.rmt_addr = &rb->recv_srcadr;
    b.lcl_inter = ep;
    b.reqpt = reinterpret_cast<const char *>(rb->recv_buffer) + CTL_HEADER_LEN;
    b.reqend = b.reqpt + 2100;
    // The search has no end test, so the table must hold an entry for CTL_OP_CONFIGURE.
    const ctl_proc *cc = control_codes;
    while (cc->control_code != CTL_OP_CONFIGURE) cc++;
    // The direct call below goes round the MAC check, so the table entry is tested here for still
    // asking for one.
    ASSERT_EQ(cc->flags, AUTH);
    sent_packets().clear();
    cc->handler(b, rb.get(), 0);
    std::vector<reply> rs;
    for (const auto &s : sent_packets()) rs.push_back(decode(s.data));
    EXPECT_EQ(text_of(rs), "configuration text longer than 1022 octets, ignored");
    EXPECT_TRUE(applied.empty());
}

TEST_F(mode6_configure, EventsGoToTheTrapsNotIntoTheReply) {
    const std::string text = "server 192.0.2.6";
    // The first run has no traps set and gives the reply to compare with. Both runs use sequence
    // number 21, so the two replies can be equal octet for octet.
    const auto quiet = configure_raw(text, 21);
    ASSERT_NE(assoc_of("192.0.2.6"), nullptr);
    // Removed so that the second request creates the association anew and raises the same event
    // again.
    unpeer(assoc_of("192.0.2.6"));
    sockaddr_u r1 = addr("127.0.0.2", 18447), r2 = addr("127.0.0.3", 18448);
    ASSERT_EQ(ctlsettrap(&r1, ep, TRAP_TYPE_PRIO, 2), 1);
    ASSERT_EQ(ctlsettrap(&r2, ep, TRAP_TYPE_CONFIG, 4), 1);
    const auto noisy = configure_raw(text, 21);
    peer *p = assoc_of("192.0.2.6");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(quiet.size(), 1u);
    // at() throws if the second run sent no reply, which fails the test instead of reading beyond
    // the vector.
    EXPECT_EQ(to_hex(noisy.at(0)), to_hex(quiet[0]));
    EXPECT_EQ(noisy.size(), quiet.size());
    EXPECT_EQ(decode(quiet[0]).data, "Config Succeeded\r\n");
    // sent_packets still holds everything the second request caused, as configure_raw clears it
    // only before delivering.
    for (const sockaddr_u &r : {r1, r2}) {
        SCOPED_TRACE(socktoa(&r));
        int mobilize = 0;
        for (const auto &s : sent_packets()) {
            if (!SOCK_EQ(&s.dest, &r)) continue;
            const reply m = decode(s.data);
            EXPECT_EQ(m.op, CTL_OP_ASYNCMSG);
            // The low four bits of the status word are the code of the last event, here 1.
            // Counting only datagrams without the M bit makes a message in several fragments count
            // once.
            if (m.associd == p->associd && (m.status & 0xf) == 1 && !m.m) mobilize++;  // its last fragment
        }
        EXPECT_EQ(mobilize, 1);
    }
}

// ---- saveconfig

class mode6_saveconfig : public ConfigServer {
protected:
    // A member, so UTC is in force before SetUp runs and until after TearDown; the file names made
    // from the date depend on it.
    testsupport::ScopedTz utc{"UTC"};
    std::string dir;
    void SetUp() override {
        ConfigServer::SetUp();
        char tmpl[] = "/tmp/tempod-saveconfig-XXXXXX";
        // mkdtemp writes the name it chose into tmpl, which therefore has to be an array and not a
        // literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The name of the file is put directly behind this text, hence the slash at the end. It
        // must be allocated memory, because a test below frees it.
        saveconfigdir = estrdup((dir + "/").c_str());
        // something to save: the start-up file's statement and a remote one
        cfgtest::TempFile f("driftfile /nonexistent/drift\n");
        ASSERT_EQ(cfgtest::parse_file(f.path()), 0);
        ASSERT_EQ(text_of(ask_op(CTL_OP_CONFIGURE, "server 192.0.2.5")), "Config Succeeded");
        log.clear();
    }
    void TearDown() override {
        fs::remove_all(dir);
        ConfigServer::TearDown();
    }
    std::string save(const std::string &spec) { return text_of(ask_op(CTL_OP_SAVECONFIG, spec)); }
    // A file that cannot be opened gives an empty string, so a search in the result fails instead
    // of stopping the test.
    static std::string read_file(const std::string &path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(mode6_saveconfig, DateNamedFileWithModeSixHundred) {
    // the Engine's clock: 2026-12-21 12:00 UTC
    EXPECT_EQ(save("%Y%m%d"), "Configuration saved to 20261221");
    const std::string path = dir + "/20261221";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = read_file(path);
    EXPECT_NE(text.find("server 192.0.2.5"), std::string::npos) << text;
    EXPECT_NE(text.find("driftfile"), std::string::npos) << text;
    // The log names the full path, while the reply to the client gives only the file name.
    EXPECT_TRUE(log.contains("Configuration saved to " + path + " (requested by 127.0.0.1)")) << log.dump();
    // savedconfig: by name, not in the default read, not in the name list
    EXPECT_EQ(read_text("savedconfig"), "savedconfig=\"20261221\"\r\n");
    EXPECT_EQ(read_text("").find("savedconfig"), std::string::npos);
    const std::string list = read_text("sys_var_list");
    EXPECT_EQ(list.find("savedconfig"), std::string::npos);
    // Shows that the list is not empty, and the quote directly behind the name shows that the list
    // ends there.
    EXPECT_NE(list.find("authdelay\""), std::string::npos);
    std::vector<std::string> left;
    for (const auto &de : fs::directory_iterator(dir)) left.push_back(de.path().filename());
    EXPECT_EQ(left, (std::vector<std::string>{"20261221"}));  // no temporary left behind
}

TEST_F(mode6_saveconfig, NamesAndFailures) {
    const std::string target = dir + "/target";
    {
        // The inner block closes the stream, so the text is on disk before the saves begin.
        std::ofstream(target) << "kept\n";
    }
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link.conf").c_str()), 0);
    // A name of 200 octets is cut to 127. The reply is cut as well: 23 octets of "Configuration
    // saved to " and 127 of the name would be 150, so 104 of the x remain in it.
    const std::string x200(200, 'x'), x127(127, 'x');
    std::string y40;
    // 80 octets as asked but 160 when expanded, which is over the 128 allowed. The file then
    // carries the literal "%Y%Y..." as its name.
    for (int i = 0; i < 40; i++) y40 += "%Y";
    struct {
        const char *what;
        std::string spec;
        std::string reply;
        const char *logged;  // "" none checked
        // Two rows point into x127 and y40, so these strings must outlive the table and stay
        // unchanged.
        const char *file;    // a file the save makes, or ""
    } rows[] = {
        {"a slash", "a/b", "saveconfig does not allow directory in filename",
         "saveconfig with path from 127.0.0.1 rejected", ""},
        {"a backslash", "a\\b", "saveconfig does not allow directory in filename",
         "saveconfig with path from 127.0.0.1 rejected", ""},
        {"a slash from the expansion", "%Y/%m", "saveconfig does not allow directory in filename", "", ""},
        {"a symlink at the name", "link.conf", "Unable to save configuration to file link.conf",
         "saveconfig link.conf from 127.0.0.1 failed", ""},
        {"\".\"", ".", "Unable to save configuration to file .", "", ""},
        {"\"..\"", "..", "Unable to save configuration to file ..", "", ""},
        {"a 200-octet name: its first 127 octets", x200,
         ("Configuration saved to " + x127).substr(0, 127), "", x127.c_str()},
        {"an expansion beyond 128 octets: the name as asked", y40, "Configuration saved to " + y40, "",
         y40.c_str()},
        {"empty data", "", "<0 replies>", "", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        EXPECT_EQ(save(r.spec), r.reply);
        if (*r.logged != '\0') {
            EXPECT_TRUE(log.contains(r.logged)) << log.dump();
        }
        if (*r.file != '\0') {
            EXPECT_TRUE(fs::exists(dir + "/" + r.file));
        }
    }
    // The save neither wrote through the symbolic link nor replaced it.
    EXPECT_EQ(read_file(target), "kept\n");
    EXPECT_TRUE(fs::is_symlink(dir + "/link.conf"));
    EXPECT_FALSE(fs::exists(dir + "/a"));
}

TEST_F(mode6_saveconfig, RefusalsWriteNothing) {
    const u_long restricted = sys_restricted;
    ntp_syslogmask |= NLOG_SYSINFO;
    sockaddr_u host = addr("127.0.0.1", 0), hostmask = addr("255.255.255.255", 0);
    ASSERT_TRUE(hack_restrict(RESTRICT_FLAGS, &host, &hostmask, 0, RES_NOMODIFY, 0));
    EXPECT_EQ(save("nomod.conf"), "saveconfig prohibited by restrict ... nomodify");
    EXPECT_EQ(sys_restricted, restricted + 1);
    EXPECT_TRUE(log.contains("saveconfig from 127.0.0.1 rejected due to nomodify restriction"));
    ASSERT_TRUE(hack_restrict(RESTRICT_UNFLAG, &host, &hostmask, 0, RES_NOMODIFY, 0));

    // A copy is taken before the text is freed, to set the directory again further down.
    const std::string kept = saveconfigdir;
    std::free(saveconfigdir);
    saveconfigdir = nullptr;
    EXPECT_EQ(save("nodir.conf"), "saveconfig prohibited, no saveconfigdir configured");
    EXPECT_TRUE(log.contains("saveconfig from 127.0.0.1 rejected, no saveconfigdir"));
    // With a directory set, empty data gets no reply at all; without one it gets this text, so the
    // directory is tested before the data.
    EXPECT_EQ(save(""), "saveconfig prohibited, no saveconfigdir configured");

    // A directory that does not exist makes the save itself fail, which is answered as text and
    // must not end the process.
    saveconfigdir = estrdup((dir + "/missing/").c_str());
    EXPECT_EQ(save("lost.conf"), "Unable to save configuration to file lost.conf");
    std::free(saveconfigdir);
    saveconfigdir = estrdup(kept.c_str());
    EXPECT_EQ(save("after.conf"), "Configuration saved to after.conf");  // the daemon goes on
    EXPECT_FALSE(fs::exists(dir + "/nomod.conf"));
    EXPECT_FALSE(fs::exists(dir + "/nodir.conf"));
    // the last save; a comma stays inside the value
    EXPECT_EQ(save("x,y"), "Configuration saved to x,y");
    // Both variables are asked for in one request. The quotes keep the comma of "x,y" inside the
    // value, so two items are found and not three.
    const auto it = items(read_text("leap, savedconfig"));
    EXPECT_EQ(names_of(it), (std::vector<std::string>{"leap", "savedconfig"}));
    EXPECT_EQ(it.at(1).second, "\"x,y\"");
}

}  // namespace
