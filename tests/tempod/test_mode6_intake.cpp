// The mode 6 intake: drop tests and counters, error replies, the MAC rules
// of the control key, the status words and the association list with its
// fragments, through receive with the send recorder.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "mode6_harness.h"
#include "refclock.h"
#include "test_paths.h"

namespace {

using namespace m6test;

// The 14 counters, to compare before and after.
struct counters {
    // The positions are those of the enum and of counter_names below. A new counter has to go to
    // the same place in all three, and the length 14 changes with them.
    u_int64 v[14];
    // Copies the current values. The counters run on during the process, so tests subtract two
    // such copies instead of expecting absolute numbers.
    static counters now() {
        return {{numctlreq, numctltooshort, numctlinputresp, numctlinputfrag, numctlinputerr,
                 numctlbadoffset, numctlbadversion, numctldatatooshort, numctlbadop, numctlbadpkts,
                 numctlerrors, numctlresponses, numctlfrags, numasyncmsgs}};
    }
};
enum { REQ, TOOSHORT, INRESP, INFRAG, INERR, BADOFF, BADVER, DATASHORT, BADOP, BADPKTS, ERRORS,
       RESPONSES, FRAGS, ASYNC };
const char *const counter_names[14] = {
    "numctlreq", "numctltooshort", "numctlinputresp", "numctlinputfrag", "numctlinputerr",
    "numctlbadoffset", "numctlbadversion", "numctldatatooshort", "numctlbadop", "numctlbadpkts",
    "numctlerrors", "numctlresponses", "numctlfrags", "numasyncmsgs"};

class mode6_intake : public Mode6 {
protected:
    // Hands exactly len octets to process_control in a buffer whose other
    // octets are 0xff, so that a read past the datagram would show.
    std::vector<reply> raw(const std::vector<u_char> &d) {
        // Goes to process_control directly instead of through receive, with restriction flags 0.
        // The datagram must fit into recv_buffer, as its size is not tested here.
        auto rb = std::make_unique<recvbuf>();
        std::memset(rb->recv_buffer, 0xff, sizeof(rb->recv_buffer));
        std::memcpy(rb->recv_buffer, d.data(), d.size());
        rb->recv_length = static_cast<int>(d.size());
        rb->recv_srcadr = src;
        rb->dstadr = ep;
        sent_packets().clear();
        process_control(rb.get(), 0);
        std::vector<reply> out;
        for (const auto &s : sent_packets()) out.push_back(decode(s.data));
        return out;
    }
};

TEST_F(mode6_intake, RequestsEndInACounterAnErrorReplyOrSilence) {
    struct row {
        const char *what;
        std::vector<u_char> d;
        // -2 is needed because err() itself returns -1 for a reply without the E bit, while -1 in
        // this table already means silence.
        int err;            // error code of the one reply; -1 none, -2 a normal reply
        std::vector<int> counted;  // counters besides numctlreq that move by one
    };
    auto req = [](int op, int vn = 2) { return request(op, 9, 0, "", vn); };
    // Takes the datagram by value, so calls can be nested. Octet 1 holds the R, E and M bits
    // (0x80, 0x40, 0x20) above the opcode, octets 8 and 9 the offset, and octet 11 the low part of
    // the count.
    auto with = [](std::vector<u_char> d, int at, u_char v) {
        d[static_cast<size_t>(at)] = v;
        return d;
    };
    // One datagram can move several counters: 0xe0 sets R, E and M and counts in all three. A
    // request with a bad header gets no reply, while one with a good header that cannot be served
    // gets an error reply.
    std::vector<row> rows = {
        {"opcode 0", req(0), -2, {RESPONSES}},
        {"M bit and an offset", with(with(req(0), 1, 0x20), 9, 4), -1, {INFRAG, BADOFF}},
        {"R bit", with(req(0), 1, 0x80), -1, {INRESP}},
        {"E bit", with(req(0), 1, 0x40), -1, {INERR}},
        {"R, E and M", with(req(0), 1, 0xe0), -1, {INRESP, INERR, INFRAG}},
        {"offset high octet", with(req(2), 8, 1), -1, {BADOFF}},
        {"version 0", req(0, 0), -1, {BADVER}},
        {"version 5", req(0, 5), -1, {BADVER}},
        {"version 7", req(0, 7), -1, {BADVER}},
        {"count beyond the data", with(req(2), 11, 4), 2, {DATASHORT, ERRORS}},
        {"opcode 7", req(7), 3, {BADOP, ERRORS}},
        {"opcode 13", req(13), 3, {BADOP, ERRORS}},
        {"opcode 30", req(30), 3, {BADOP, ERRORS}},
        {"opcode 4 without a clock", req(4), 4, {ERRORS}},
        {"opcode 5", req(5), 1, {ERRORS}},
        {"opcode 10 without a nonce", req(10), -1, {}},
        {"opcode 12", req(12), -2, {RESPONSES}},
        {"opcode 3 without a MAC", req(3), 1, {ERRORS}},
        {"opcode 8 without a MAC", req(8), 1, {ERRORS}},
        {"opcode 9 without a MAC", req(9), 1, {ERRORS}},
        {"opcode 11 without a MAC", req(11), 1, {ERRORS}},
        {"opcode 6 without a MAC", req(6), 1, {ERRORS}},
        {"opcode 31 without a MAC", req(31), 1, {ERRORS}},
    };
    // a length that is not a multiple of 4, even with count 2: 14 octets
    auto fourteen = req(2);
    // The count agrees with the length, 12 + 2 = 14, so only the alignment can be the reason for
    // the refusal.
    fourteen[11] = 2;
    fourteen.resize(14, 'x');
    rows.push_back({"14 octets, count 2", fourteen, 2, {DATASHORT, ERRORS}});
    // trailers of 1 to 3 octets
    for (int t = 1; t <= 3; t++) {
        auto d = req(2);
        // Lengths 13 to 15 with count 0. The octets left over are too few even for a key id.
        d.resize(12 + static_cast<size_t>(t));
        rows.push_back({"trailer of 1-3", d, 2, {DATASHORT, ERRORS}});
    }
    // every short length but 0 (receive drops that)
    for (int n = 1; n < 12; n++) {
        auto d = req(0);
        // Opcode 0 without R, E or M, so the lengths 1 to 11 move nothing but the counter for
        // short datagrams.
        d.resize(static_cast<size_t>(n));
        rows.push_back({"short", d, -1, {TOOSHORT}});
    }
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.what) + " (" + std::to_string(r.d.size()) + " octets)");
        counters before = counters::now();
        auto got = ask(r.d);
        counters after = counters::now();
        for (int i = 0; i < 14; i++) {
            // numctlreq moves for every row, even for a datagram that is dropped. All 14 counters
            // are compared, so one that moves without being listed fails too.
            u_int64 want = i == REQ ? 1 : 0;
            for (int c : r.counted)
                if (c == i) want++;
            EXPECT_EQ(after.v[i] - before.v[i], want) << counter_names[i];
        }
        if (r.err == -1) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].r);
        EXPECT_EQ(got[0].seq, 9u);
        EXPECT_EQ(got[0].err(), r.err == -2 ? -1 : r.err);
        if (r.err >= 0) {
            EXPECT_EQ(got[0].raw.size(), 12u);
            // The error code is in the high octet of the status word: code 3 gives 0x0300. The
            // reply is the bare header of 12 octets.
            EXPECT_EQ(got[0].status, static_cast<u_int>(r.err) << 8);
            EXPECT_EQ(got[0].count, 0u);
        }
    }
}

TEST_F(mode6_intake, StatusRequestGetsTheSystemWordInTheRequestsVersion) {
    sys_leap = 1;
    report_event(EVNT_TAI, nullptr, nullptr);  // 1 event, last code 14
    for (int vn = 1; vn <= 4; vn++) {
        SCOPED_TRACE(vn);
        auto got = ask(request(CTL_OP_UNSPEC, 0x1234, 0, "", vn));
        ASSERT_EQ(got.size(), 1u);
        const reply &r = got[0];
        EXPECT_EQ(r.raw.size(), 12u);
        EXPECT_TRUE(r.r && !r.e && !r.m);
        EXPECT_EQ(r.op, 0);
        EXPECT_EQ(r.vn, vn);
        EXPECT_EQ(r.mode, 6);
        EXPECT_EQ(r.li, 1);
        EXPECT_EQ(r.seq, 0x1234u);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.status, ctlsysstatus());
        // Leap 1 in the top two bits gives 0x4000, clock source 0 adds nothing, one event gives
        // 0x0010 and the last code 14 gives 0x000e: 0x401e together. The literal keeps the test
        // from resting on ctlsysstatus alone.
        EXPECT_EQ(r.status, 0x401eu);
        EXPECT_EQ(sent_packets()[0].dest.sa4.sin_addr.s_addr, src.sa4.sin_addr.s_addr);
        // The reply leaves by the interface on which the request came in.
        EXPECT_EQ(sent_packets()[0].src, ep);
        EXPECT_EQ(sent_packets()[0].ttl, 0);
    }
    peer *p = peer_config(&src, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    auto got = ask(request(CTL_OP_UNSPEC, 1, p->associd));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, ctlpeerstatus(p));
    EXPECT_EQ(got[0].associd, p->associd);
    // There is only one association here, so its id plus 100 belongs to none. Both opcodes must
    // answer with the same error.
    got = ask(request(CTL_OP_UNSPEC, 1, static_cast<u_int>(p->associd) + 100));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].err(), CERR_BADASSOC);
    got = ask(request(CTL_OP_READSTAT, 1, static_cast<u_int>(p->associd) + 100));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].err(), CERR_BADASSOC);
}

TEST_F(mode6_intake, ShortDatagramsAreReadOnlyAsFarAsTheyGo) {
    // 7 octets; the buffer behind them holds 0xff, which would count a bad
    // offset (octets 8-9) if read
    std::vector<u_char> d = {0x16, 0x02, 0, 1, 0, 0, 0};
    counters before = counters::now();
    EXPECT_TRUE(raw(d).empty());
    counters after = counters::now();
    for (int i = 0; i < 14; i++)
        EXPECT_EQ(after.v[i] - before.v[i], (i == REQ || i == TOOSHORT) ? 1u : 0u) << counter_names[i];
    // 0xa2 is the R bit, the M bit and opcode 2. Octet 1 is within the 7 octets, so both flags
    // count besides the short length, but the offset still must not.
    d[1] = 0xa2;
    before = counters::now();
    EXPECT_TRUE(raw(d).empty());
    after = counters::now();
    for (int i = 0; i < 14; i++)
        EXPECT_EQ(after.v[i] - before.v[i],
                  (i == REQ || i == TOOSHORT || i == INRESP || i == INFRAG) ? 1u : 0u)
            << counter_names[i];
    // the request's count is taken from the datagram, not from the octets behind it
    auto r = raw(request(CTL_OP_READVAR, 2, 0, "stratum"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].data, "stratum=16\r\n");
}

// ---- MACs under the control key (digests computed with Python hashlib)

class mode6_auth : public Mode6 {
protected:
    void SetUp() override {
        Mode6::SetUp();
        // A value the writes below try to change. It also shows in the first octet of each reply:
        // leap 3, version 4 and mode 6 make 0xe6.
        sys_leap = 3;
    }
    // 24 octets long, so that a MAC appended to it starts on a boundary of 8 octets without more
    // padding.
    const std::string leap1 = "2603000500000000000000066c6561703d31000000000000";
    // at() throws when nothing was sent, so a lost reply fails the test.
    std::vector<u_char> sent(size_t i = 0) { return sent_packets().at(i).data; }
};

TEST_F(mode6_auth, ControlKeyVectors) {
    struct row {
        const char *what;
        std::string request;  // hex
        std::string reply;    // hex
    };
    // A MAC is a key id of 4 octets and the digest: 20 octets for MD5, 24 for SHA1. An error reply
    // has it directly behind the 12-octet header, so 32 or 36 octets in all. When the digest does
    // not fit, only a zero key id follows, 16 octets.
    const row rows[] = {
        {"MD5 under the control key: error 0, MAC behind the header",
         leap1 + "00000001875768c137934bfb8d8b1986b7cf32f4",
         "e6c30005000000000000000000000001e91417ffe8457408ea4055112c0ae19a"},
        {"SHA1 under a trusted key that is not the control key: error 1 signed",
         leap1 + "0000000215a4931764bc4bb354cd169be8a20d29edd75299",
         "e6c3000501000000000000000000000200ffa44c1df002ab97d6d83b34f5a232d4bf11fc"},
        {"no trailer", leap1, "e6c300050100000000000000"},
        {"a 28-octet trailer is no MAC", leap1 + std::string(56, 'a'), "e6c300050100000000000000"},
        {"wrong digest", leap1 + "00000001875768c137934bfb8d8b1986b7cf32f5",
         "e6c30005010000000000000000000000"},
        {"MD5-sized trailer for the SHA1 key",
         leap1 + "0000000215a4931764bc4bb354cd169be8a20d29", "e6c30005010000000000000000000000"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto got = ask(from_hex(r.request));
        ASSERT_EQ(got.size(), 1u);
        // The complete datagram is compared, so header, key id and digest of the reply all have to
        // be right.
        EXPECT_EQ(to_hex(sent()), r.reply);
        // Holds for the first row too: the control key alone does not make this variable writable.
        EXPECT_EQ(sys_leap, 3);
    }
    // authentication off: error 1 whatever the MAC, without a trailer
    sys_authenticate = 0;
    // Row 0 carries the good MAC of the control key, so only the switched-off authentication can
    // cause the refusal.
    ask(from_hex(rows[0].request));
    EXPECT_EQ(to_hex(sent()), "e6c300050100000000000000");
}

TEST_F(mode6_auth, OpenOpcodesAreServedWhateverTheirMac) {
    const std::vector<u_char> req = request(CTL_OP_READVAR, 7, 0, "stratum", 4);  // 20 octets
    const std::string text = "stratum=16\r\n";       // 12 octets: 24 sent, 24 padded to 8
    struct row {
        const char *what;
        std::vector<u_char> d;
        std::string trailer;  // hex of what follows the 24 octets
    };
    auto mac = with_mac(req, 1);  // count 7: properlen 24
    auto bad = mac;
    // One bit changed in the last octet of the digest; key id and length stay valid.
    bad.back() ^= 1;
    // Builds a MAC-sized trailer by hand: padding to 24, the key id in 4 octets and 16 octets of
    // filler. The digest need not be right, as these keys are turned down before it matters.
    auto trailer_of = [&](u_char keyid) {
        auto d = req;
        d.resize(24);
        for (u_char c : {u_char(0), u_char(0), u_char(0), keyid}) d.push_back(c);
        d.resize(d.size() + 16, 0x5a);
        return d;
    };
    auto unknown = trailer_of(9);
    MD5auth_setkey(3, NID_md5, reinterpret_cast<const u_char *>("def"), 3);  // not trusted
    auto untrusted = trailer_of(3);
    // All rows must get the same data, as reading a variable needs no authentication. Only what
    // follows the data differs.
    const row rows[] = {
        {"no MAC", req, ""},
        {"a failed MAC: key id 0 only", bad, "00000000"},
        {"an unknown key id: padded, nothing after", unknown, ""},
        {"an untrusted key: padded, nothing after", untrusted, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto got = ask(r.d);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, text);
        std::vector<u_char> s = sent();
        // The trailer is in hex, two characters to an octet.
        EXPECT_EQ(s.size(), 24u + r.trailer.size() / 2);
        EXPECT_EQ(to_hex(std::vector<u_char>(s.begin() + 24, s.end())), r.trailer);
    }
    // a good MAC under a trusted key: the reply carries that key's MAC
    auto got = ask(mac);
    ASSERT_EQ(got.size(), 1u);
    std::vector<u_char> s = sent();
    ASSERT_EQ(s.size(), 24u + 20u);
    // Computes the MAC again over the 24 octets of the reply and compares everything. The buffer
    // first grows by 24 octets, room for the longest MAC, and is then cut to the 20 that MD5 used:
    // 24 + 20 = 44.
    std::vector<u_char> check(s.begin(), s.begin() + 24);
    check.resize(24 + 24);
    ASSERT_EQ(authencrypt(1, check.data(), 24), 20u);
    check.resize(44);
    EXPECT_EQ(to_hex(s), to_hex(check));
}

TEST_F(mode6_auth, TrailerPlaceFollowsTheCount) {
    // count 8: the MAC sits at 12 + 8 rounded to 24; an authenticated
    // opcode then passes the control key test
    set_sys_var("abcdefgh=1", 11, RW);
    // A name without "=" writes an empty value, so the variable changes from "1" to "".
    std::string data = "abcdefgh";
    auto d = with_mac(request(CTL_OP_WRITEVAR, 3, 0, data), 1);
    // 12 + 8 = 20, rounded up to 24, and 20 octets of MAC make 44. A MAC looked for directly
    // behind the data, at 20, would fail.
    ASSERT_EQ(d.size(), 44u);
    auto got = ask(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].err(), -1);
    EXPECT_STREQ(get_ext_sys_var("abcdefgh"), "");
    // the same request under key 2: a trusted key that is not the control key
    got = ask(with_mac(request(CTL_OP_WRITEVAR, 3, 0, "abcdefgh=2"), 2));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].err(), CERR_PERMISSION);
    // Still empty, so the refused request did not store its "2".
    EXPECT_STREQ(get_ext_sys_var("abcdefgh"), "");
}

// ---- status words

class mode6_status : public Mode6 {};

TEST_F(mode6_status, ClockSourceOfAReferenceClockSystemPeer) {
    peer *p = peer_config(&src, nullptr, ep, MODE_CLIENT, 4, 6, 10, 0, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    sys_peer = p;
    EXPECT_EQ((ctlsysstatus() >> 8) & 0x3f, 6);  // an NTP association
    // A clock_source other than 0 goes before the type: 20/9 gives 9, while 20/0 gives the 4 that
    // belongs to type 20. Type 0 stays at 6, the value of a plain NTP association.
    struct row {
        int type, source, want;
    } rows[] = {{20, 0, 4}, {20, 9, 9}, {46, 0, 0}, {0, 0, 6}, {18, 0, 9}, {45, 0, 4}};
    // Set only after the check above, which needs the same peer without the flag.
    p->flags |= FLAG_REFCLOCK;
    for (const row &r : rows) {
        p->clock_type = static_cast<u_char>(r.type);
        p->clock_source = static_cast<u_char>(r.source);
        EXPECT_EQ((ctlsysstatus() >> 8) & 0x3f, r.want) << r.type << "/" << r.source;
    }
    // Without a system peer the source is 0, even though the association still exists.
    sys_peer = nullptr;
    EXPECT_EQ((ctlsysstatus() >> 8) & 0x3f, 0);
}

TEST_F(mode6_status, ClockStatusWord) {
    clock_control_record cs{};
    cs.current_status = 3;
    cs.event_count = 2;
    // The event count is in bits 7-4 and the status in bits 3-0: count 2 and status 3 give 0x23.
    EXPECT_EQ(ctlclkstatus(&cs), 0x0023);
    cs.current_status = 0x1f;
    cs.event_count = 0x1f;
    // Both values are cut to four bits, 0x1f to 0xf, so neither runs into the other or into the
    // high octet.
    EXPECT_EQ(ctlclkstatus(&cs), 0x00ff);  // bits 15-8 stay 0
}

TEST_F(mode6_status, StandInsOfTheServerAreGone) {
    // a weak stand-in left in stubs.o could keep the real one out of the link
    std::ifstream in(testsupport::source_path("tempod/stubs.cpp"));
    // A file that could not be opened would give an empty text, in which no name is found, and the
    // test would pass for nothing.
    ASSERT_TRUE(in.good());
    std::stringstream ss;
    ss << in.rdbuf();
    // Looks for the whole word followed by an opening parenthesis, so a name that is only
    // mentioned in a comment does not count.
    for (const char *name : {"process_control", "init_control", "ctl_clr_stats", "set_sys_var",
                             "ctlsettrap", "mprintf_event"})
        EXPECT_FALSE(std::regex_search(ss.str(), std::regex(std::string("\\b") + name + "\\s*\\(")))
            << name;
}

// ---- the association list

class mode6_assoclist : public Mode6 {
protected:
    // Associations made so far; a second call of make_peers goes on with new addresses instead of
    // repeating the first ones.
    int made = 0;
    void make_peers(int n) {
        for (int i = made; i < made + n; i++) {
            sockaddr_u a = addr(("10.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200)).c_str());
            ASSERT_NE(peer_config(&a, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, 0, 0, nullptr),
                      nullptr);
        }
        made += n;
    }
    // Builds the expected data from peer_list in list order: the association id and then the
    // status word, each with the high octet first, so 4 octets per association. The status must
    // not change between the reply and this call.
    std::string expected_pairs() {
        std::string s;
        for (peer *p = peer_list; p != nullptr; p = p->list_link) {
            u_int st = ctlpeerstatus(p);
            s += static_cast<char>(p->associd >> 8);
            s += static_cast<char>(p->associd & 0xff);
            s += static_cast<char>(st >> 8);
            s += static_cast<char>(st & 0xff);
        }
        return s;
    }
};

TEST_F(mode6_assoclist, HundredSeventeenPairsFillOneFragment) {
    make_peers(117);
    auto got = ask(request(CTL_OP_READSTAT, 5));
    ASSERT_EQ(got.size(), 1u);
    // 117 pairs of 4 octets are 468, exactly one full fragment, and 480 with the header. The reply
    // must end there, without the M bit and without an empty fragment behind it.
    EXPECT_EQ(got[0].count, 468u);
    EXPECT_EQ(got[0].raw.size(), 480u);
    EXPECT_FALSE(got[0].m);
    EXPECT_EQ(got[0].status, ctlsysstatus());
    EXPECT_EQ(got[0].data, expected_pairs());

    make_peers(1);  // the 118th (new associations go first in peer_list)
    got = ask(request(CTL_OP_READSTAT, 6));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].m);
    EXPECT_FALSE(got[1].m);
    EXPECT_EQ(got[0].count, 468u);
    // The offset goes on where the first fragment ended, and the one remaining pair makes 468 + 4
    // = 472 octets in all.
    EXPECT_EQ(got[1].offset, 468u);
    EXPECT_EQ(got[1].count, 4u);
    EXPECT_EQ(got[1].seq, 6u);
    EXPECT_EQ(joined(got), expected_pairs());
    // Counts over both requests: the reply in one fragment added nothing, the one in two fragments
    // added one.
    EXPECT_EQ(numctlfrags, 1u);
}

TEST_F(mode6_assoclist, AnAuthenticatedStatusReadClearsTheEventCount) {
    make_peers(1);
    peer *p = peer_list;
    // Making the association already reported an event. Without it the checks on clearing the
    // count would prove nothing.
    ASSERT_GT(p->event_count, 0);
    auto got = ask(request(CTL_OP_READSTAT, 1, p->associd));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].status, ctlpeerstatus(p));
    EXPECT_GT(p->event_count, 0);  // not authenticated
    // Reading the status is open to everybody, but only an authenticated read clears the count.
    // Key 2 shows that this does not take the control key.
    got = ask(with_mac(request(CTL_OP_READSTAT, 1, p->associd), 2));  // any trusted key
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(p->event_count, 0);
    // the default peer variables follow the status word
    EXPECT_EQ(items(joined(got)).front(), std::make_pair(std::string("srcadr"), std::string("10.0.0.1")));
}

}  // namespace
