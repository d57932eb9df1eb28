// Packet receive and dispatch: a table of raw datagrams through receive with
// the counters and replies they produce, the dispatch table, the
// association paths (duplicates, bogus origins, authentication, rate
// kisses, crypto-NAKs, broadcast and pool replies) and extreme header
// values.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <functional>
#include <string>
#include <vector>

#include "assoc_harness.h"

namespace {

using namespace assoctest;

// Feeds raw datagrams into receive and judges them by what they leave behind: the system counters
// that moved, the replies collected in sent_packets, and the fields of the association concerned.
// Counters and sent packets pile up during a test, so the tests compare snapshots taken around a
// packet and empty sent_packets before looking for a reply. receive_path supplies the interface, a
// default source and two MD5 keys; receive_assoc adds a configured server and replies that echo
// its org_a, which a test sets by hand in place of a real poll.
struct Counters {
    u_long received, badlength, restricted, newversion, oldversion, limitrejected, declined,
        badauth;
    // The values are matched to the fields by position, so both lists must change together.
    static Counters now() {
        return {sys_received,      sys_badlength, sys_restricted, sys_newversion, sys_oldversion,
                sys_limitrejected, sys_declined,  sys_badauth};
    }
};

class receive_path : public OneInterface {
protected:
    void SetUp() override {
        // Has to come first, because the keys are added to the engine that the base class sets up.
        OneInterface::SetUp();
        MD5auth_setkey(1, NID_md5, reinterpret_cast<const u_char *>("sekrit"), 6);
        authtrust(1, 1);
        MD5auth_setkey(2, NID_md5, reinterpret_cast<const u_char *>("other"), 5);  // untrusted
    }
    // Without an explicit source the packet comes from src, the address that receive_assoc
    // configures as its server, so it meets that association.
    void send(const std::vector<u_char> &d, const sockaddr_u *from = nullptr,
              l_fp arrival = lfp(0xe0000001u)) {
        deliver(from != nullptr ? *from : src, ep, arrival, d.data(), static_cast<int>(d.size()));
    }
    // A datagram with a MAC of key `key` appended to `d`.
    static std::vector<u_char> with_mac(std::vector<u_char> d, keyid_t key) {
        // authencrypt works in place and writes the MAC behind the first n octets, so the buffer
        // is enlarged first and then cut to the length it reports. With key 1 the MAC is 4 octets
        // of key id and 16 of digest, which makes 68 octets out of 48.
        size_t n = d.size();
        d.resize(n + MAX_MAC_LEN + 4);
        size_t m = authencrypt(key, d.data(), n);
        d.resize(n + m);
        return d;
    }
};

std::vector<u_char> cat(std::vector<u_char> a, const std::vector<u_char> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Writes each word in network byte order, four octets apiece, so words({0}) is the 4-octet trailer
// of a crypto-NAK.
std::vector<u_char> words(std::initializer_list<u_int32> w) {
    std::vector<u_char> v(w.size() * 4);
    size_t i = 0;
    for (u_int32 x : w) put_be32(&v[4 * i++], x);
    return v;
}

// ---- the raw-datagram table
TEST_F(receive_path, RawDatagramTable) {
    LogFile log;
    enum Counter { BADLEN, RESTRICTED, DECLINED, BADAUTH, NONE };
    struct Row {
        const char *what;
        std::function<std::vector<u_char>()> make;
        Counter counter;
        int reply_len;  // 0: no reply
        u_short port = 123;
    };
    auto m3 = [] { return header(0, 4, MODE_CLIENT); };
    // The trailer is read as extension fields, with the length in the low 16 bits of the first
    // word, followed by an optional MAC. Seven words are 28 octets: a field of 28 uses them all
    // and leaves no MAC, while a field of 8 leaves 20, read as key 99 and a digest. Lengths 0 and
    // 6 are invalid and 32 exceeds the 28 octets present. A 52-octet reply is a header plus a
    // 4-octet crypto-NAK trailer.
    std::vector<Row> rows = {
        {"47 octets", [&] { auto d = m3(); d.pop_back(); return d; }, BADLEN, 0},
        {"48-octet client request", m3, NONE, 48},
        {"source port 0", m3, BADLEN, 0, 0},
        {"52 octets: crypto-NAK", [&] { return cat(m3(), words({0})); }, RESTRICTED, 0},
        {"50 octets: trailer not a multiple of 4", [&] { auto d = m3(); d.resize(50); return d; },
         BADLEN, 0},
        {"56 octets: MAC too short for the key", [&] { return cat(m3(), words({1, 0})); },
         BADAUTH, 52},
        {"mode 0 version 1 is a client request", [] { return header(0, 1, 0); }, NONE, 48},
        {"mode 0 version 2", [] { return header(0, 2, 0); }, BADLEN, 0},
        {"mode 0 version 7", [] { return header(0, 7, 0); }, BADLEN, 0},
        {"version 0", [] { return header(0, 0, MODE_CLIENT); }, BADLEN, 0},
        {"76 octets, field of 28: no MAC",
         [&] { return cat(m3(), words({0x00020000u | 28, 0, 0, 0, 0, 0, 0})); }, NONE, 52},
        {"76 octets, field of 8: 20-octet MAC, unknown key",
         [&] { return cat(m3(), words({0x00020000u | 8, 0, 99, 1, 2, 3, 4})); }, BADAUTH, 52},
        {"field length 6", [&] { return cat(m3(), words({6, 0, 0, 0, 0, 0, 0})); }, BADLEN, 0},
        {"field length 0", [&] { return cat(m3(), words({0, 0, 0, 0, 0, 0, 0})); }, BADLEN, 0},
        {"field running past the end",
         [&] { return cat(m3(), words({32, 0, 0, 0, 0, 0, 0})); }, BADLEN, 0},
        {"2120 octets of 4-octet fields", [&] {
             // 518 fields of 4 octets take the 48-octet header to exactly 2120.
             auto d = m3();
             while (d.size() < 2120) d = cat(d, words({4}));
             return d;
         }, BADAUTH, 52},
        {"valid MAC", [&] { return with_mac(m3(), 1); }, NONE, 68},
        {"untrusted key", [&] { return cat(m3(), words({2, 1, 2, 3, 4})); }, BADAUTH, 52},
    };
    for (const Row &r : rows) {
        sent_packets().clear();
        Counters before = Counters::now();
        sockaddr_u from = addr("198.51.100.1", r.port);
        send(r.make(), &from);
        Counters after = Counters::now();
        // A datagram counts as received even when it is dropped later on.
        EXPECT_EQ(after.received, before.received + 1) << r.what;
        // Each of the four counters is compared in every row, so one that moves by mistake is
        // noticed as well as one that fails to move.
        EXPECT_EQ(after.badlength - before.badlength, r.counter == BADLEN ? 1u : 0u) << r.what;
        EXPECT_EQ(after.restricted - before.restricted, r.counter == RESTRICTED ? 1u : 0u)
            << r.what;
        EXPECT_EQ(after.declined - before.declined, r.counter == DECLINED ? 1u : 0u) << r.what;
        EXPECT_EQ(after.badauth - before.badauth, r.counter == BADAUTH ? 1u : 0u) << r.what;
        if (r.reply_len == 0) {
            EXPECT_TRUE(sent_packets().empty()) << r.what;
        } else {
            ASSERT_EQ(sent_packets().size(), 1u) << r.what;
            const sent_pkt &s = sent_packets()[0];
            EXPECT_EQ(static_cast<int>(s.data.size()), r.reply_len) << r.what;
            EXPECT_EQ(PKT_MODE(s.data[0]), MODE_SERVER) << r.what;
            EXPECT_TRUE(SOCK_EQ(&s.dest, &from)) << r.what;
            EXPECT_EQ(s.src, ep) << r.what;
            EXPECT_EQ(s.ttl, 0) << r.what;
        }
        // None of these datagrams may create an association, not even those that are answered.
        EXPECT_EQ(peer_associations, 0) << r.what;
    }
    EXPECT_TRUE(log.contains("MAC decrypt: MAC length error"));
}

TEST_F(receive_path, VersionsAgainstTheVersionRestriction) {
    for (int restricted = 0; restricted < 2; restricted++) {
        if (restricted) {
            sockaddr_u any = addr("0.0.0.0"), mask = addr("0.0.0.0");
            hack_restrict(RESTRICT_FLAGS, &any, &mask, 0, RES_VERSION, 0);
        }
        for (int v = 0; v <= 7; v++) {
            Counters b = Counters::now();
            send(header(0, v, MODE_CLIENT));
            Counters a = Counters::now();
            // Without the restriction only version 0 is bad; 4 is the new version and 1 to 3 and 5
            // to 7 count as old. With it, everything but 4 goes to the bad length counter.
            bool newv = v == 4, oldv = !restricted && v >= 1 && v != 4;
            EXPECT_EQ(a.newversion - b.newversion, newv ? 1u : 0u) << v << " " << restricted;
            EXPECT_EQ(a.oldversion - b.oldversion, oldv ? 1u : 0u) << v << " " << restricted;
            EXPECT_EQ(a.badlength - b.badlength, (!newv && !oldv) ? 1u : 0u) << v;
        }
    }
}

TEST_F(receive_path, ExtensionFieldGroupNames) {
    // Allocated with strdup because it is released with free at the end of the test.
    sys_groupname = strdup("grp");
    auto m3 = header(0, 4, MODE_CLIENT);
    // The value starts 20 octets into the field, so a field of 28 has room for 8 and a value
    // length of 9 is an error. The own group row holds the 5 octets a@grp and three of padding.
    // When the length is 4, only abcd belongs to the value, and the @grp behind it must not be
    // taken for a group name.
    struct Row {
        const char *what;
        std::vector<u_char> tail;
        bool badlength, declined;
    } rows[] = {
        // a 4-octet association request: value length test fails (signed)
        {"4-octet request", words({0x02010000u | 4, 0, 0, 0, 0, 0, 0}), true, false},
        // value "abcd" of length 4, an "@" right after it: not searched
        {"@ outside the value",
         cat(words({0x02010000u | 28, 0, 0, 0, 4}), {'a', 'b', 'c', 'd', '@', 'g', 'r', 'p'}),
         false, true},
        {"value length above the field",
         cat(words({0x02010000u | 28, 0, 0, 0, 9}), {'a', '@', 'g', 'r', 'p', 0, 0, 0}), true,
         false},
        {"own group", cat(words({0x02010000u | 28, 0, 0, 0, 5}), {'a', '@', 'g', 'r', 'p', 0, 0, 0}),
         false, false},
    };
    // The two flags are checked separately: a malformed field counts as a bad length, a
    // well-formed one without our group as declined.
    for (const Row &r : rows) {
        Counters b = Counters::now();
        sent_packets().clear();
        send(cat(m3, r.tail));
        Counters a = Counters::now();
        EXPECT_EQ(a.badlength - b.badlength, r.badlength ? 1u : 0u) << r.what;
        EXPECT_EQ(a.declined - b.declined, r.declined ? 1u : 0u) << r.what;
    }
    std::free(sys_groupname);
    sys_groupname = nullptr;
}

TEST_F(receive_path, FlakeDropsAboutOneInTen) {
    sockaddr_u any = addr("0.0.0.0"), mask = addr("0.0.0.0");
    hack_restrict(RESTRICT_FLAGS, &any, &mask, 0, RES_FLAKE, 0);
    // A fixed seed makes the number of drops the same on each run.
    ntp_srandom(12345);
    auto d = header(0, 4, MODE_CLIENT);
    u_long before = sys_restricted;
    for (int i = 0; i < 10000; i++) {
        deliver(src, ep, lfp(0xe0000001u), d.data(), LEN_PKT_NOMAC);
        // The packets that get through are answered, and their replies would otherwise pile up.
        sent_packets().clear();
    }
    u_long dropped = sys_restricted - before;
    // With a chance of one in ten, 10000 packets give about 1000 drops with a standard deviation
    // of 30, so the margin of 100 is more than three deviations.
    EXPECT_GE(dropped, 900u);
    EXPECT_LE(dropped, 1100u);
}

TEST_F(receive_path, RateLimitedKissByMode) {
    sockaddr_u any = addr("0.0.0.0"), mask = addr("0.0.0.0");
    hack_restrict(RESTRICT_FLAGS, &any, &mask, 0, RES_LIMITED | RES_KOD, 0);
    // The rate limit depends on what the monitor has recorded about a source, so it must be
    // running before the first packet.
    mon_start(MON_ON);
    // Each mode has its own source address, so no row inherits the packet history of another.
    struct Row {
        int mode;
        int reply_mode;  // 0 none
        const char *from;
    } rows[] = {{MODE_CLIENT, MODE_SERVER, "198.51.100.20"},
                {MODE_ACTIVE, MODE_ACTIVE, "198.51.100.21"},
                {MODE_SERVER, 0, "198.51.100.22"}};
    for (const Row &r : rows) {
        sockaddr_u from = addr(r.from);
        auto d = header(0, 4, r.mode, 2, 6, lfp(0), lfp(0), lfp(0xe0001111u, 0x2222));
        bool limited = false;
        // Repeats the same packet until the limit counter moves. The bound of 40 turns a limiter
        // that never acts into a failed assertion instead of an endless loop.
        for (int i = 0; i < 40 && !limited; i++) {
            // Emptied before each packet, so what remains after the loop is the answer to the
            // limited packet alone.
            sent_packets().clear();
            u_long before = sys_limitrejected;
            send(d, &from);
            limited = sys_limitrejected > before;
        }
        ASSERT_TRUE(limited) << r.mode;
        if (r.reply_mode == 0) {
            // A server packet is limited without an answer, since a kiss is only sent for the two
            // modes that make requests here.
            EXPECT_TRUE(sent_packets().empty());
            continue;
        }
        ASSERT_EQ(sent_packets().size(), 1u) << r.mode;
        pkt k;
        pkt_decode(sent_packets()[0].data.data(), &k);
        EXPECT_EQ(PKT_MODE(k.li_vn_mode), r.reply_mode);
        EXPECT_EQ(PKT_LEAP(k.li_vn_mode), LEAP_NOTINSYNC);
        EXPECT_EQ(k.stratum, 0);
        EXPECT_TRUE(refid_is(k.refid, "RATE"));
        // All three timestamps of the kiss repeat the transmit time of the request, so the sender
        // recognizes its own origin but learns no time from it.
        l_fp want = lfp(0xe0001111u, 0x2222);
        EXPECT_TRUE(L_ISEQU(&k.org, &want) && L_ISEQU(&k.rec, &want) && L_ISEQU(&k.xmt, &want));
    }
    mon_stop(MON_ON);
}

// Row 0 decides for sources without an association: an active packet may start a passive partner,
// a client packet is answered, a server packet is tried against pool solicitations and a broadcast
// may start a client. In the other rows only matching pairs of modes lead to AM_PROCPKT, and
// packet mode 0 is an error throughout.
TEST_F(receive_path, DispatchTable) {
    // rows: association mode (0 none); columns: packet mode 0..6
    const int want[7][7] = {
        {AM_ERR, AM_NEWPASS, AM_NOMATCH, AM_FXMIT, AM_MANYCAST, AM_NEWBCL, AM_NOMATCH},
        {AM_ERR, AM_PROCPKT, AM_PROCPKT, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
        {AM_ERR, AM_PROCPKT, AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
        {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_PROCPKT, AM_NOMATCH, AM_NOMATCH},
        {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
        {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
        {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_PROCPKT, AM_NOMATCH},
    };
    for (int h = 0; h < 7; h++)
        for (int m = 0; m < 7; m++) EXPECT_EQ(AM[h][m], want[h][m]) << h << "," << m;
}

TEST_F(receive_path, ModesSixAndSevenGoToTheirServers) {
    const u_int64 c = numctlreq;
    // header builds a full 48-octet packet; cutting it to 12 and clearing the second octet leaves
    // a bare control request with opcode 0.
    auto d = header(0, 2, MODE_CONTROL);
    d.resize(12);  // opcode 0 for association 0: the status word alone
    d[1] = 0;
    send(d);
    EXPECT_EQ(numctlreq, c + 1);
    ASSERT_EQ(sent_packets().size(), 1u);
    EXPECT_EQ(sent_packets()[0].data.size(), 12u);
    sent_packets().clear();
    // mode 7 request 7 (memory counters) from implementation 3
    const std::vector<u_char> m7 = {PKT_LI_VN_MODE(0, 2, MODE_PRIVATE), 0, 3, 7, 0, 0, 0, 0};
    const u_long r = sys_restricted;
    send(m7);
    EXPECT_TRUE(sent_packets().empty());  // mode 7 off by default
    // While mode 7 is off the request is dropped and counted as restricted; once it is on, the
    // counter must not move again.
    EXPECT_EQ(sys_restricted, r + 1);
    ntp_mode7 = 1;
    send(m7);
    ASSERT_EQ(sent_packets().size(), 1u);
    const auto &reply = sent_packets()[0];
    // 8 octets of header and 148 of data.
    ASSERT_EQ(reply.data.size(), 8u + 148u);
    // 0x80 marks a response, 2 << 3 is 0x10 and the mode adds 7.
    EXPECT_EQ(reply.data[0], 0x97);  // response, version 2, mode 7
    EXPECT_EQ(reply.ttl, -1);
    EXPECT_EQ(reply.src, ep);
    EXPECT_EQ(sys_restricted, r + 1);
}

// ---- associations
class receive_assoc : public receive_path {
protected:
    peer *server(keyid_t key = 0, int flags = 0) {
        return peer_config(&src, nullptr, ep, MODE_CLIENT, 4, 6, 10, flags, 0, key, nullptr);
    }
    // A server reply to p's last poll.
    std::vector<u_char> reply(peer *p, l_fp xmt = lfp(0xe0000100u, 1), int stratum = 2,
                              int poll = 6) {
        // Copies org_a as it is at this moment. Accepting a reply clears org_a, so a reply built
        // afterwards would carry origin 0; set org_a before each call.
        return header(0, 4, MODE_SERVER, stratum, poll, p->org_a, lfp(0xe00000ffu), xmt);
    }
};

// Acceptance uses up org_a and stores the packet's transmit time in last_xmt. The second copy is
// then recognized by that transmit time: it is flagged as a duplicate and counted in oldpkt, and
// received counts both copies.
TEST_F(receive_assoc, ReplyIsAcceptedOnceThenDuplicate) {
    peer *p = server();
    p->org_a = lfp(0xe0000050u, 9);
    auto r = reply(p);
    send(r);
    EXPECT_EQ(p->received, 1u);
    EXPECT_EQ(p->bogusorg, 0u);
    EXPECT_TRUE(L_ISZERO(&p->org_a));
    l_fp x = lfp(0xe0000100u, 1);
    EXPECT_TRUE(L_ISEQU(&p->last_xmt, &x));
    send(r);
    EXPECT_TRUE(p->flash & pkt_dup);
    EXPECT_EQ(p->oldpkt, 1u);
    EXPECT_EQ(p->received, 2u);
}

// Origin and org_a are both 0 here and would compare equal, but an org_a of 0 means that no
// request is outstanding, so equality alone must not be enough.
TEST_F(receive_assoc, ZeroOriginIsBogusEvenWithZeroOrgA) {
    peer *p = server();
    ASSERT_TRUE(L_ISZERO(&p->org_a));
    send(header(0, 4, MODE_SERVER, 2, 6, lfp(0), lfp(0xe00000ffu), lfp(0xe0000100u, 1)));
    EXPECT_TRUE(p->flash & pkt_bogus);
    EXPECT_EQ(p->bogusorg, 1u);
    EXPECT_EQ(p->seldisp, 1u);     // stopped by the packet tests
    EXPECT_EQ(p->filter_next, 0);  // no sample: the filter never saw it
}

TEST_F(receive_assoc, KeyedAssociationDropsUnauthenticatedReply) {
    peer *p = server(1);
    p->org_a = lfp(0xe0000050u, 9);
    send(reply(p));
    EXPECT_TRUE(p->flash & pkt_auth);
    EXPECT_EQ(p->badauth, 1u);
    int n;
    std::string t;
    events_of(PEVNT_AUTH, &n, &t);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(t, "digest");
    EXPECT_EQ(peer_associations, 1);  // configured: kept
    // the same reply with the key passes
    p->org_a = lfp(0xe0000051u, 9);
    send(with_mac(reply(p, lfp(0xe0000101u)), 1));
    EXPECT_EQ(p->badauth, 1u);
    EXPECT_TRUE(p->flags & FLAG_AUTHENTIC);
}

// A packet that fails authentication must not change any state used to judge later packets. Had it
// stored its transmit time in last_xmt, the genuine packet sent afterwards with the same time
// would be dropped as a duplicate.
TEST_F(receive_assoc, BadMacLeavesEchoStateAlone) {
    peer *p = peer_config(&src, nullptr, ep, MODE_ACTIVE, 4, 6, 10, 0, 0, 1, nullptr);
    p->org_a = lfp(0xe0000050u, 9);
    // Three distinct values, so that an overwritten or swapped field shows.
    p->echo_org = lfp(0x11u);
    p->echo_rec = lfp(0x22u);
    p->last_xmt = lfp(0x33u);
    auto forged = header(0, 4, MODE_PASSIVE, 2, 6, p->org_a, lfp(0xe00000ffu), lfp(0xe0000200u));
    forged = cat(forged, words({1, 0, 0, 0, 0}));  // key 1, wrong digest
    send(forged);
    EXPECT_EQ(p->badauth, 1u);
    l_fp a = lfp(0x11u), b = lfp(0x22u), c = lfp(0x33u);
    EXPECT_TRUE(L_ISEQU(&p->echo_org, &a));
    EXPECT_TRUE(L_ISEQU(&p->echo_rec, &b));
    EXPECT_TRUE(L_ISEQU(&p->last_xmt, &c));
    ASSERT_EQ(sent_packets().size(), 1u);  // a crypto-NAK to the symmetric sender
    EXPECT_EQ(sent_packets()[0].data.size(), 52u);
    EXPECT_EQ(PKT_MODE(sent_packets()[0].data[0]), MODE_ACTIVE);
    // the genuine packet with the same transmit time is no duplicate
    send(with_mac(header(0, 4, MODE_PASSIVE, 2, 6, p->org_a, lfp(0xe00000ffu), lfp(0xe0000200u)), 1));
    EXPECT_EQ(p->oldpkt, 0u);
    EXPECT_EQ(p->bogusorg, 0u);
    l_fp x = lfp(0xe0000200u);
    // Only the authenticated packet moves the state on: its transmit time becomes both last_xmt
    // and the origin to echo in the next poll.
    EXPECT_TRUE(L_ISEQU(&p->last_xmt, &x));
    EXPECT_TRUE(L_ISEQU(&p->echo_org, &x));
}

TEST_F(receive_assoc, RateKissNeedsTheRightOrigin) {
    peer *p = server();
    p->org_a = lfp(0xe0000050u, 9);
    // header takes no refid, so the finished packet is decoded, given the RATE code and encoded
    // again. Adding the poll value to the transmit time keeps the two kisses apart, so the second
    // is not taken for a duplicate.
    auto kiss = [&](l_fp org, int poll) {
        auto d = header(LEAP_NOTINSYNC, 4, MODE_SERVER, 0, poll, org, lfp(0xe00000ffu),
                        lfp(0xe0000300u + static_cast<u_int32>(poll)));
        pkt k;
        pkt_decode(d.data(), &k);
        k.refid = kiss_code("RATE");
        pkt_encode(&k, d.data());
        return d;
    };
    send(kiss(lfp(0xe0000099u), 12));  // wrong origin
    EXPECT_EQ(p->minpoll, 6);
    EXPECT_EQ(p->headway, 0);
    // The kiss with the wrong origin is still counted, though it changes neither the poll limit
    // nor the headway.
    EXPECT_EQ(p->selbroken, 1u);
    send(kiss(p->org_a, 255));
    // The poll exponent 255 is cut to 17, and the headway follows from the cut value: 2^17 is
    // 131072 seconds.
    EXPECT_EQ(p->minpoll, 17);
    EXPECT_EQ(p->headway, 9 * 131072);
    EXPECT_EQ(p->burst, 0);
    EXPECT_EQ(p->retry, 0);
    EXPECT_EQ(p->selbroken, 2u);
    EXPECT_EQ(p->hpoll, 17);
}

// A crypto-NAK (header and a key id alone) needs no key to make and, from a
// broadcast server, answers nothing: it removes a preemptible association
// only when the association uses a key, and for a reply only with the
// right origin. Otherwise it is counted and the association (the system
// peer here) stays; when it goes, the system peer goes with it.
TEST_F(receive_assoc, CryptoNakActsOnlyOnKeyedAssociationsAndAnsweredRequests) {
    struct Case {
        const char *what;
        // his_mode is the mode in the packet, hmode the mode of our association. removed tells
        // whether the association must be gone afterwards.
        int hmode, cast_flags;
        keyid_t key;
        int his_mode;
        bool right_origin, removed;
    } cases[] = {
        {"pool-made client, right origin", MODE_CLIENT, MDF_UCAST | MDF_UCLNT, 0, MODE_SERVER, true,
         false},
        {"keyed client, wrong origin", MODE_CLIENT, MDF_UCAST | MDF_UCLNT, 1, MODE_SERVER, false,
         false},
        {"keyed client, right origin", MODE_CLIENT, MDF_UCAST | MDF_UCLNT, 1, MODE_SERVER, true,
         true},
        {"broadcast client, spoofed 52 octets", MODE_BCLIENT, MDF_BCLNT, 0, MODE_BROADCAST, false,
         false},
        {"keyed broadcast client", MODE_BCLIENT, MDF_BCLNT, 1, MODE_BROADCAST, false, true},
    };
    u_int32 n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peer *p = newpeer(&src, nullptr, ep, c.hmode, 4, 6, 10, FLAG_PREEMPT, c.cast_flags, 0,
                          c.key, nullptr);
        ASSERT_NE(p, nullptr);
        // The counter gives each case its own origin and, below, its own transmit time, so nothing
        // looks like a repeat of the case before.
        p->org_a = lfp(0xe0000050u, ++n);
        sys_peer = p;
        l_fp org = c.right_origin ? p->org_a : lfp(0xe0000077u);
        // A broadcast answers no request, so it carries a zero origin whatever the case says about
        // right_origin.
        if (c.his_mode == MODE_BROADCAST) org = lfp(0);
        auto nak = cat(header(0, 4, c.his_mode, 2, 6, org, lfp(1), lfp(0xe0000400u, n)),
                       words({0}));
        ASSERT_EQ(nak.size(), 52u);
        send(nak);
        if (c.removed) {
            EXPECT_EQ(peer_associations, 0);
            EXPECT_EQ(sys_peer, nullptr);
            continue;
        }
        ASSERT_EQ(peer_associations, 1);
        EXPECT_EQ(sys_peer, p);
        EXPECT_EQ(p->badauth, 1u);
        // Clears the surviving association by hand, so that the next case can create one for the
        // same source.
        unpeer(p);
        EXPECT_EQ(sys_peer, nullptr);  // removing the system peer's association
    }
}

// Key 1 is known and trusted, so only the digest is wrong. The refusal goes out as a crypto-NAK in
// active mode, while the same request without a MAC gets an ordinary passive reply. Neither may
// create an association.
TEST_F(receive_assoc, WrongMacFromUnknownActivePeerWithAuthGetsNak) {
    sys_authenticate = 1;
    auto d = cat(header(0, 4, MODE_ACTIVE), words({1, 1, 2, 3, 4}));
    send(d);
    EXPECT_EQ(peer_associations, 0);
    ASSERT_EQ(sent_packets().size(), 1u);
    EXPECT_EQ(sent_packets()[0].data.size(), 52u);
    EXPECT_EQ(PKT_MODE(sent_packets()[0].data[0]), MODE_ACTIVE);
    // without a MAC: a passive reply, still no association
    sent_packets().clear();
    send(header(0, 4, MODE_ACTIVE));
    EXPECT_EQ(peer_associations, 0);
    ASSERT_EQ(sent_packets().size(), 1u);
    EXPECT_EQ(PKT_MODE(sent_packets()[0].data[0]), MODE_PASSIVE);
}

TEST_F(receive_assoc, ActivePeerMobilisesPassiveWithoutSample) {
    sys_authenticate = 0;  // "disable auth": any active source gets a passive partner
    send(header(0, 4, MODE_ACTIVE, 3, 7));
    ASSERT_EQ(peer_associations, 1);
    peer *p = peer_list;
    EXPECT_EQ(p->hmode, MODE_PASSIVE);
    // The poll value 7 of the packet sets the lower limit, and the upper one is the default.
    EXPECT_EQ(p->minpoll, 7);
    EXPECT_EQ(p->maxpoll, 10);
    EXPECT_TRUE(p->flash & pkt_bogus);  // zero origin: no sample
    EXPECT_EQ(p->filter_next, 0);
}

// The new association asks the server directly first, so it has client mode although its cast flag
// says broadcast client.
TEST_F(receive_assoc, BroadcastFromUnknownServerStartsAClientVolley) {
    sys_bclient = 1;
    sys_authenticate = 0;
    send(header(0, 4, MODE_BROADCAST, 2, 6));
    ASSERT_EQ(peer_associations, 1);
    peer *p = peer_list;
    EXPECT_EQ(p->hmode, MODE_CLIENT);
    EXPECT_EQ(p->cast_flags, MDF_BCLNT);
    EXPECT_EQ(p->flags & (FLAG_BC_VOL | FLAG_IBURST | FLAG_PREEMPT),
              static_cast<u_int32>(FLAG_BC_VOL | FLAG_IBURST | FLAG_PREEMPT));
    EXPECT_EQ(p->received, 0u);  // the packet itself is not processed
    sys_bclient = 0;
}

// The source of the reply has no association of its own. The pool is found by the origin alone,
// and the client is then made for the address the reply came from.
TEST_F(receive_assoc, PoolReplyMakesAClient) {
    sockaddr_u any = addr("0.0.0.0");
    peer *pool = peer_config(&any, "pool.example", nullptr, MODE_CLIENT, 4, 0, 0, FLAG_IBURST, 0,
                             0, nullptr);
    ASSERT_NE(pool, nullptr);
    // an origin-0 reply matches no solicitation, even before the first one
    send(header(0, 4, MODE_SERVER, 2, 6, lfp(0), lfp(1), lfp(0xe0000500u)));
    EXPECT_EQ(peer_associations, 1);
    pool->org_a = lfp(0xe0000042u, 0x42);
    u_long before = sys_restricted;
    send(header(0, 4, MODE_SERVER, 2, 6, pool->org_a, lfp(1), lfp(0xe0000501u)));
    EXPECT_EQ(sys_restricted, before);
    ASSERT_EQ(peer_associations, 2);
    // A new association goes to the head of peer_list, in front of the pool.
    peer *c = peer_list;
    EXPECT_EQ(c->cast_flags, MDF_UCAST | MDF_UCLNT);
    EXPECT_EQ(c->flags & (FLAG_PREEMPT | FLAG_IBURST),
              static_cast<u_int32>(FLAG_PREEMPT | FLAG_IBURST));
    // The pool is due again one second later, not after a full interval.
    EXPECT_EQ(pool->next_poll, current_time + 1);
}

TEST_F(receive_assoc, InterleavedPeersMoveTheirSendTimesApart) {
    peer *p = peer_config(&src, nullptr, ep, MODE_ACTIVE, 4, 6, 10, 0, 0, 0, nullptr);
    p->interleave = 1;
    // The replies below carry this value as their origin, which is what an interleaved association
    // compares instead of org_a.
    p->echo_rec = lfp(0xe0000010u);
    // the reply reschedules the poll (process_packet); then the send time
    // moves by one second: later when the poll is near, earlier when far
    p->last_poll = current_time - 1000;  // next_poll becomes the earliest: now + 2
    send(header(0, 4, MODE_PASSIVE, 2, 6, p->echo_rec, lfp(0xe0000011u), lfp(0xe0000c00u)));
    EXPECT_EQ(p->next_poll, current_time + 3);
    p->last_poll = current_time;  // a full interval of about 64 s ahead
    send(header(0, 4, MODE_PASSIVE, 2, 6, p->echo_rec, lfp(0xe0000012u), lfp(0xe0000c01u)));
    // The interval of about 64 seconds is not exact, so a range is checked after the one second
    // has been taken off.
    EXPECT_GE(p->next_poll, current_time + 63);
    EXPECT_LE(p->next_poll, current_time + 66);
}

// Sends all 16 combinations of two polls, two precisions and four strata to one association. The
// stored values must stay within their ranges whatever the header says.
TEST_F(receive_assoc, ExtremeHeaderValues) {
    peer *p = server();
    int polls[] = {0, 255};
    int precs[] = {-128, 127};
    int strata[] = {0, 16, 17, 255};
    u_int32 n = 0;
    for (int poll : polls)
        for (int prec : precs)
            for (int st : strata) {
                // A fresh origin and transmit time for each packet keep the origin and duplicate
                // tests from ending the processing early.
                p->org_a = lfp(0xe0000600u, ++n);
                auto d = header(0, 4, MODE_SERVER, st, poll, p->org_a, lfp(1), lfp(0xe0000700u, n));
                d[3] = static_cast<u_char>(prec);
                // Octets 4 to 11 are root delay and root dispersion, both set to their largest bit
                // pattern.
                for (int i = 4; i < 12; i++) d[i] = 0xff;
                send(d);
                EXPECT_LE(p->stratum, 16);
                EXPECT_GE(p->ppoll, p->minpoll);
                EXPECT_LE(p->ppoll, NTP_MAXPOLL);
            }
    EXPECT_EQ(p->received, n);
}

}  // namespace
