// The mode 7 intake: drop tests and their rate-limited log line, the
// error replies of the request table, the authentication of the rows that
// change the daemon (both request forms, the time stamp window, the tail
// rule, nomodify sources) and the assembly of replies from records.
#include <gtest/gtest.h>

#include "mode7_harness.h"
#include "restrict.h"

namespace {

using namespace m7test;

// Datagrams built by the harness go through the request entry point, and the tests check the
// decoded replies, the log, the restriction counter and the daemon's key ids. The authentication
// tests mostly ask to set the control key to 9, because ctl_auth_keyid then shows whether a
// request took effect. They build requests in two forms: a fixed one with the time stamp and MAC
// at set offsets, and a short one with both right after the items. The assembly tests skip
// requests altogether and call prepare_pkt, more_pkt and flush_pkt in that order.
class mode7_intake : public Mode7 {};

TEST_F(mode7_intake, MalformedHeadersGetSilenceAndOneLogLinePerMinute) {
    LogFile log;
    ntp_syslogmask = NLOG_SYSEVENT;
    // The datagram is taken by value, so each row changes one octet of its own copy and fails for
    // that reason alone.
    auto with = [](std::vector<u_char> d, size_t at, u_char v) {
        d[at] = v;
        return d;
    };
    const auto good = request(3, REQ_SYS_STATS);
    struct row {
        const char *what;
        std::vector<u_char> d;
        int test;
    };
    // The first octet holds the response bit 0x80, the more bit 0x40, three bits of version and
    // three of mode. The good request starts with 0x17, version 2 and mode 7, so 0x97 adds the
    // response bit and 0x57 the more bit. The last column is the number of the drop test expected
    // to fail.
    const row rows[] = {
        // a 7-octet datagram is judged by its length before any octet
        {"7 octets with the response bit", {0x97, 0, 3, 5, 0, 0, 0}, 8},
        {"1 octet", {0x17}, 8},
        {"4 octets", {0x17, 0, 3, 5}, 8},
        {"response bit", with(good, 0, 0x97), 1},
        {"more bit", with(good, 0, 0x57), 2},
        {"version 5", with(good, 0, (5 << 3) | 7), 3},
        {"version 0", with(good, 0, 7), 4},
        {"sequence 1", with(good, 1, 1), 5},
        {"error field", with(good, 4, 0x10), 6},
        {"must-be-zero field", with(good, 6, 0x10), 7},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(ask(r.d).empty());
    }
    // Ten datagrams were dropped at the same current_time, yet only the first, which failed test
    // 8, was logged.
    EXPECT_EQ(log.count("process_private: drop test"), 1) << log.dump();
    EXPECT_TRUE(log.contains("process_private: drop test 8 failed, pkt from 198.51.100.1"))
        << log.dump();
    // the quiet time is over 60 s later, for every source
    current_time += 59;
    // After 59 seconds the limit still holds. The log is not cleared in this test, so the counts
    // are running totals.
    ask(with(good, 0, 0x97));
    EXPECT_EQ(log.count("process_private: drop test"), 1);
    current_time += 1;
    // One second later the limit has just expired, so exactly 60 seconds is enough. The new
    // address shows up in the line that gets through.
    sockaddr_u other = addr("198.51.100.2");
    ask(with(good, 0, 0x57), &other);
    EXPECT_TRUE(log.contains("process_private: drop test 2 failed, pkt from 198.51.100.2"))
        << log.dump();
    // without the sys events log class nothing is logged
    ntp_syslogmask = NLOG_SYSMASK & ~NLOG_SYSEVENT;
    // Another 60 seconds rule out the rate limit, so the missing line can only be due to the log
    // mask.
    current_time += 60;
    ask(with(good, 0, (5 << 3) | 7));
    EXPECT_EQ(log.count("process_private: drop test"), 2);
}

TEST_F(mode7_intake, HeaderValidRequestsGetTheirErrorReply) {
    struct row {
        const char *what;
        std::vector<u_char> d;
        int err;
    };
    // Unlike the drops above, these requests have an acceptable header and are answered. The
    // implementation number is judged before the request code, and item sizes are checked against
    // the code and the implementation.
    std::vector<row> rows = {
        {"implementation 1", request(1, REQ_SYS_STATS), INFO_ERR_IMPL},
        {"implementation 4", request(4, REQ_SYS_STATS), INFO_ERR_IMPL},
        {"implementation 255", request(255, REQ_SYS_STATS), INFO_ERR_IMPL},
        {"request 2 with 16-octet items", request(3, REQ_PEER_INFO, 1, 16, std::vector<u_char>(16)),
         INFO_ERR_FMT},
        {"request 4 with 4-octet items", request(3, REQ_SYS_INFO, 1, 4, u32_item(0)), INFO_ERR_FMT},
        {"request 10 with 16-octet items from implementation 2",
         fixed(request(2, REQ_CONFIG, 1, 16, std::vector<u_char>(16))), INFO_ERR_FMT},
        // 240 octets of items declared in a 200-octet datagram
        {"items beyond the datagram",
         [] {
             auto d = request(3, REQ_UNCONFIG, 10, 24);
             // The cut comes after the header is built, so the header still declares ten items of
             // 24 octets.
             d.resize(200);
             return d;
         }(),
         INFO_ERR_FMT},
    };
    // Implementation 0 gets the request error whatever the code, including code 4, which
    // implementation 3 serves.
    for (int code : {0, 4, 10, 45, 255}) rows.push_back({"implementation 0", request(0, code), INFO_ERR_REQ});
    // codes outside the table
    for (int code : {14, 15, 24, 25, 35, 40, 41, 43, 46, 127, 255})
        rows.push_back({"code not served", request(3, code), INFO_ERR_REQ});
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.what) + " code " + std::to_string(r.d[3]));
        auto rs = ask(r.d);
        ASSERT_EQ(rs.size(), 1u);
        // An error reply is the 8-octet header alone. It repeats the implementation and code of
        // the request so that the sender can match it, and declares no items.
        EXPECT_EQ(rs[0].raw.size(), 8u);
        EXPECT_EQ(rs[0].err, r.err);
        EXPECT_TRUE(rs[0].r);
        EXPECT_FALSE(rs[0].m);
        EXPECT_EQ(rs[0].vn, 2);
        EXPECT_EQ(rs[0].mode, 7);
        EXPECT_EQ(rs[0].impl, r.d[2]);
        EXPECT_EQ(rs[0].code, r.d[3]);
        EXPECT_EQ(rs[0].nitems, 0);
        EXPECT_EQ(rs[0].itemsize, 0);
    }
}

TEST_F(mode7_intake, OlderConfigItemPassesTheItemSizeCheck) {
    // The fake records only the address and must return a non-null record, since null would mean
    // that no association was made. It has no captures because the table takes a plain function
    // pointer.
    request_calls.peer_config = [](sockaddr_u *a, const char *, local_interface *, int, int, int,
                                   int, int, u_int32, keyid_t, const char *) -> peer * {
        calls().push_back(socktoa(a));
        return peer_list;  // any record: the association was made
    };
    sockaddr_u a = addr("192.0.2.1");
    // This direct call bypasses the fake and makes a real association, which gives the fake a
    // record to return from peer_list. That is also why calls() holds one entry at the end, not
    // two.
    peer_config(&a, nullptr, ep, MODE_CLIENT, 4, 6, 10, 0, 0, 0, nullptr);
    // In the 16-octet item the address fills octets 0 to 3, the mode octet 4 and the version octet
    // 5. Implementation 3 accepts this size, while the same size from implementation 2 gets a
    // format error in the test above.
    std::vector<u_char> item(16);
    std::memcpy(item.data(), &a.sa4.sin_addr, 4);
    item[4] = MODE_CLIENT;
    item[5] = 4;
    EXPECT_EQ(err_of(auth(request(3, REQ_CONFIG, 1, 16, item))), 0);
    EXPECT_EQ(calls(), std::vector<std::string>{"192.0.2.1"});
}

TEST_F(mode7_intake, RepliesCarryTheRequestsVersion) {
    for (int vn = 1; vn <= 4; vn++) {
        SCOPED_TRACE(vn);
        auto rs = ask(request(3, REQ_SYS_STATS, 0, 0, {}, vn));
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].vn, vn);
        // The reply is the 8-octet header and one record of 44 octets.
        EXPECT_EQ(rs[0].raw.size(), 8u + 44u);
        EXPECT_EQ(err_of(request(3, 14, 0, 0, {}, vn)), INFO_ERR_REQ);
        // Error replies carry the version too. For version 3 the first octet is 0x80 | 0x18 | 7 =
        // 0x9f.
        EXPECT_EQ(sent_packets()[0].data[0], 0x80 | (vn << 3) | 7);
    }
}

TEST_F(mode7_intake, ModeSevenOffOrNoquerySourcesGetNothing) {
    const auto d = request(3, REQ_SYS_STATS);
    ntp_mode7 = 0;
    // The counter is compared with a snapshot because other requests may already have raised it.
    u_long r = sys_restricted;
    EXPECT_TRUE(ask(d).empty());
    EXPECT_EQ(sys_restricted, r + 1);
    ntp_mode7 = 1;
    sockaddr_u net = addr("198.51.100.0"), mask = addr("255.255.255.0");
    // The rule covers the harness's source network, so the same request is now refused by address
    // although mode 7 is on again.
    hack_restrict(RESTRICT_FLAGS, &net, &mask, 0, RES_NOQUERY, 0);
    r = sys_restricted;
    EXPECT_TRUE(ask(d).empty());
    EXPECT_EQ(sys_restricted, r + 1);
    // nomodify alone leaves the reports to it
    hack_restrict(RESTRICT_UNFLAG, &net, &mask, 0, RES_NOQUERY, 0);
    hack_restrict(RESTRICT_FLAGS, &net, &mask, 0, RES_NOMODIFY, 0);
    // With noquery removed and only nomodify left, a request that just reads is answered normally.
    EXPECT_EQ(ask1(d).err, 0);
}

// ---- authentication

class mode7_auth : public Mode7 {};

TEST_F(mode7_auth, FixedAndShortFormVectors) {
    // key 15, MD5 "secret": the digest covers octets 0..191
    const std::string fixed_hex = "178003210001000400000009" + std::string(2 * 172, '0') +
                                  "e000000080000000" + "0000000f" +
                                  "257c9fe0303cac231fdd10f95e6ef783";
    ASSERT_EQ(fixed_hex.size(), 2u * 212);
    auto rs = ask(from_hex(fixed_hex));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(to_hex(rs[0].raw), "9700032100000000");
    EXPECT_EQ(ctl_auth_keyid, 9u);
    // key 16, SHA1 "xyz": the time stamp right after the item, a 24-octet
    // MAC field by the tail rule
    ctl_auth_keyid = 0;
    // The request key has to name the signing key, here 16, or the request would be refused before
    // its digest mattered.
    info_auth_keyid = 16;
    // This form takes 44 octets: header 8, item 4, time stamp 8, key id 4 and a 20-octet SHA1
    // digest. With no padding, the MAC has to be found by counting back from the end.
    rs = ask(from_hex("178003210001000400000009e00000008000000000000010defa9d8b17dcb6f3"
                      "9e17e6373c6dfdc7a821bba4"));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(to_hex(rs[0].raw), "9700032100000000");
    EXPECT_EQ(ctl_auth_keyid, 9u);
}

TEST_F(mode7_auth, TimeStampWithinTenSeconds) {
    const u_int64 at = lfp_to_u64(arrival);
    // Seconds are in the upper 32 bits, so this is ten seconds and adding 1 means 2^-32 of a
    // second.
    const u_int64 ten = u_int64(10) << 32;
    struct row {
        u_int64 ts;
        int err;
    };
    // The limit is inclusive in both directions: exactly ten seconds passes and the smallest step
    // beyond it fails. The last row is 10 * 2^20 seconds ahead, far outside the window.
    const row rows[] = {
        {at + ten, 0}, {at - ten, 0}, {at + ten + 1, 7}, {at - ten - 1, 7}, {at + (ten << 20), 7},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.ts);
        // Cleared for each row, so that a 9 from an accepted row cannot hide or imitate the result
        // of the next.
        ctl_auth_keyid = 0;
        const auto req = request(3, REQ_CONTROL_KEY, 1, 4, u32_item(9));
        EXPECT_EQ(err_of(fixed_auth(req, 15, u64_to_lfp(r.ts))), r.err);
        EXPECT_EQ(err_of(short_auth(req, 15, u64_to_lfp(r.ts))), r.err);
        EXPECT_EQ(ctl_auth_keyid, r.err == 0 ? 9u : 0u);
    }
}

TEST_F(mode7_auth, RefusedRequestsChangeNothing) {
    LogFile log;
    // The key is stored but not marked trusted, so a request naming it has to fail even when it is
    // the request key.
    MD5auth_setkey(17, NID_md5, reinterpret_cast<const u_char *>("untrusted"), 9);
    const auto req = request(3, REQ_CONTROL_KEY, 1, 4, u32_item(9));
    const auto good = auth(req);
    auto flipped = good;
    flipped.back() ^= 1;
    auto flag_clear = good;
    // The second octet also carries the authenticated flag, so zero makes the request claim to be
    // unsigned although its MAC is still there.
    flag_clear[1] = 0;
    auto long217 = good;  // the MAC field (the last 20) still opens with key 15
    // Five octets go in just before the key id, giving 212 + 5 = 217. The tail still looks like a
    // normal MAC field, so it is the length that has to be refused.
    long217.insert(long217.begin() + 192, 5, 0);
    ASSERT_EQ(long217.size(), 217u);
    // a MAC field shorter than a 16-octet digest
    auto short_mac = short_auth(req, 15, arrival);
    short_mac.resize(short_mac.size() - 5);
    // key ids without a usable key (authencrypt makes no MAC for them)
    auto rekey = [&](keyid_t id) {
        auto d = good;
        // In the fixed form the key id is at octet 192. The digest stays the one made with key 15.
        set32(d, 192, id);
        return d;
    };
    // MAC fields whose length is not the key's digest size + 4
    auto sha_in_20 = short_auth(req, 16, arrival);
    // A SHA1 MAC field is 4 + 20 = 24 octets, and dropping four leaves the size of an MD5 one. The
    // next request does the reverse, padding an MD5 field from 20 to 24 octets with zeros.
    sha_in_20.resize(sha_in_20.size() - 4);
    auto md5_in_24 = short_auth(req, 15, arrival);
    md5_in_24.resize(md5_in_24.size() + 4);
    struct row {
        const char *what;
        std::vector<u_char> d;
        keyid_t request_key;
        int err;
        const char *logged;
    };
    // Error 3 stands for a length that leaves no usable MAC field, error 7 for a request that
    // fails authentication. Each row sets the daemon's request key, so the unknown and untrusted
    // ids match it and reach the later key check. A null log text means the log is not examined.
    const row rows[] = {
        {"authenticated flag clear", flag_clear, 15, 7,
         "process_private: failed auth 0 info_auth_keyid 15 pkt keyid 15 maclen 20"},
        {"another key id", short_auth(req, 16, arrival), 15, 7,
         "process_private: failed auth 1 info_auth_keyid 15 pkt keyid 16 maclen 24"},
        {"no request key", good, 0, 7, "failed auth 1 info_auth_keyid 0 pkt keyid 15"},
        {"unknown request key", rekey(99), 99, 7, "process_private: failed auth mod_okay 1"},
        {"untrusted request key", rekey(17), 17, 7, "process_private: failed auth mod_okay 1"},
        {"flipped digest bit", flipped, 15, 7, nullptr},
        {"without a MAC", fixed(req), 15, 7, "failed auth 0"},
        {"header and item only", req, 15, 3, nullptr},
        {"MAC field of 19 octets", short_mac, 15, 3, nullptr},
        {"217 octets", long217, 15, 3, "process_private: bad pkt length 217"},
        {"SHA1 key in a 20-octet MAC field", sha_in_20, 16, 7, "MAC decrypt: MAC length error"},
        {"MD5 key in a 24-octet MAC field", md5_in_24, 15, 7, "MAC decrypt: MAC length error"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        info_auth_keyid = r.request_key;
        // Every datagram asks for key 9, so a zero afterwards shows that the refusal came before
        // the change.
        ctl_auth_keyid = 0;
        EXPECT_EQ(err_of(r.d), r.err);
        EXPECT_EQ(ctl_auth_keyid, 0u);
        if (r.logged != nullptr) {
            EXPECT_TRUE(log.contains(r.logged)) << log.dump();
        }
    }
}

TEST_F(mode7_auth, NomodifySourcesAreRefusedWithAuthenticationOnAndOff) {
    sockaddr_u net = addr("198.51.100.0"), mask = addr("255.255.255.0");
    hack_restrict(RESTRICT_FLAGS, &net, &mask, 0, RES_NOMODIFY, 0);
    const auto req = request(3, REQ_CONTROL_KEY, 1, 4, u32_item(9));
    for (int on : {1, 0}) {
        SCOPED_TRACE(on);
        sys_authenticate = on;
        // The first datagram is signed and 212 octets long, the second is the same request without
        // a MAC.
        for (const auto &d : {auth(req), fixed(req)}) {
            const u_long r = sys_restricted;
            EXPECT_EQ(err_of(d), 7);
            // counted unless the request already fails the key test
            const bool signed_request = d.size() == 212;
            // All four combinations return error 7, so only the counter tells the reasons apart.
            // With authentication on, the unsigned request fails on its key before the restriction
            // is counted. With it off, both requests are counted.
            EXPECT_EQ(sys_restricted, r + (signed_request || !on ? 1 : 0));
        }
    }
    EXPECT_EQ(ctl_auth_keyid, 0u);
}

TEST_F(mode7_auth, AuthenticationOffStillNeedsTheRequestKey) {
    sys_authenticate = 0;
    const auto req = request(3, REQ_CONTROL_KEY, 1, 4, u32_item(9));
    // The unsigned fixed form has the full layout and fails on the key. Switching authentication
    // off does not open these requests to everyone.
    EXPECT_EQ(err_of(fixed(req)), 7);
    EXPECT_EQ(err_of(req), 3);  // not even room for a MAC
    EXPECT_EQ(ctl_auth_keyid, 0u);
    EXPECT_EQ(err_of(auth(req)), 0);
    EXPECT_EQ(ctl_auth_keyid, 9u);
}

TEST_F(mode7_auth, RequestKeyZeroSwitchesAuthenticatedRequestsOff) {
    // This request is itself signed with key 15 and still succeeds. From then on no key id
    // matches, so the loop shows that even a correctly signed attempt to set the request key back
    // to 15 is refused.
    EXPECT_EQ(err_of(auth(request(3, REQ_REQUEST_KEY, 1, 4, u32_item(0)))), 0);
    EXPECT_EQ(info_auth_keyid, 0u);
    for (int code : {REQ_REQUEST_KEY, REQ_CONTROL_KEY, REQ_SET_SYS_FLAG}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(err_of(auth(request(3, code, 1, 4, u32_item(15)))), 7);
    }
    // Interface statistics are refused as well, so this report also requires the request key.
    EXPECT_EQ(err_of(auth(request(3, REQ_IF_STATS))), 7);
    EXPECT_EQ(info_auth_keyid, 0u);
}

TEST_F(mode7_auth, KeyRequestsTakeOneItem) {
    LogFile log;
    for (int code : {REQ_REQUEST_KEY, REQ_CONTROL_KEY}) {
        const char *name = code == REQ_REQUEST_KEY ? "set_request_keyid" : "set_control_keyid";
        SCOPED_TRACE(name);
        // The starting value 3 differs from both offered ids and from 0, so any change would show.
        ctl_auth_keyid = 3;
        // Two items are refused as a whole; the first is not applied.
        EXPECT_EQ(err_of(auth(request(3, code, 2, 4, cat({u32_item(9), u32_item(10)})))), 3);
        EXPECT_TRUE(log.contains(std::string(name) + ": err_nitems > 1")) << log.dump();
        EXPECT_EQ(info_auth_keyid, 15u);
        EXPECT_EQ(ctl_auth_keyid, 3u);
    }
    // no item reads key id 0, also when the time stamp follows the header
    for (auto form : {fixed_auth, short_auth}) {
        ctl_auth_keyid = 3;
        // In the short form without an item, the time stamp starts at octet 8, where the key id
        // would otherwise be. The result must be 0, not the first word of the stamp.
        EXPECT_EQ(err_of(form(request(3, REQ_CONTROL_KEY, 0, 4), 15, arrival)), 0);
        EXPECT_EQ(ctl_auth_keyid, 0u);
    }
    // This goes last because a request key of 0 makes later authenticated requests fail.
    EXPECT_EQ(err_of(short_auth(request(3, REQ_REQUEST_KEY, 0, 4), 15, arrival)), 0);
    EXPECT_EQ(info_auth_keyid, 0u);
}

TEST_F(mode7_auth, FlagRequestsWithoutItemsChangeNothing) {
    // The fakes record calls without acting on them, so an empty list at the end proves that no
    // flag was set and nothing was reset.
    request_calls.proto_config = [](int item, u_long, double, sockaddr_u *) {
        calls().push_back("proto_config " + std::to_string(item));
    };
    request_calls.peer_all_reset = [] { calls().push_back("peer_all_reset"); };
    for (int code : {REQ_SET_SYS_FLAG, REQ_CLR_SYS_FLAG, REQ_RESET_STATS}) {
        SCOPED_TRACE(code);
        // Here too the time stamp lies where the item would start. It has bits set in both words,
        // so taking it for flags would leave entries in calls(). It is still close enough to the
        // arrival time to be accepted.
        EXPECT_EQ(err_of(short_auth(request(3, code, 0, 4), 15, lfp(0xe0000000u, 0x800000ffu))), 0);
        EXPECT_EQ(err_of(auth(request(2, code, 0, 4))), 0);
    }
    EXPECT_TRUE(calls().empty());
}

// ---- assembly

class mode7_assembly : public Mode7 {
protected:
    // n records of size octets, record i carrying i in its first word
    std::vector<reply> offer(size_t size, int n) {
        sent_packets().clear();
        private_request r{};
        r.implementation = 3;
        r.request = 99;
        // prepare_pkt hands out zeroed room for the first record. Each more_pkt counts the record
        // just written and returns room for the next, or null once the reply can take no more,
        // which ends the loop early. The size must be at least 4, as the index takes the first
        // four octets.
        u_char *room = prepare_pkt(&src, ep, &r, size);
        for (int i = 0; i < n && room != nullptr; i++) {
            for (size_t k = 0; k < size; k++) EXPECT_EQ(room[k], 0) << "room not zeroed";
            room[0] = static_cast<u_char>(i >> 24);
            room[1] = static_cast<u_char>(i >> 16);
            room[2] = static_cast<u_char>(i >> 8);
            room[3] = static_cast<u_char>(i);
            // A nonzero filler exposes leftovers: if more_pkt reused this memory without clearing
            // it, the zero check of a later record would fail.
            std::memset(room + 4, 0xa5, size - 4);
            room = more_pkt();
        }
        // flush_pkt sends what is pending. Room handed out but never passed to more_pkt is not
        // counted, so exactly the written records arrive.
        flush_pkt();
        std::vector<reply> out;
        for (const auto &s : sent_packets()) out.push_back(decode(s.data));
        return out;
    }
};

TEST_F(mode7_assembly, WholeRecordsPerPacket) {
    struct row {
        size_t size;
        int per_packet;
    };
    // Records are not split between packets. Six of 72 octets take 432 and a seventh would make
    // 504, while two of 240 or fifteen of 32 fill 480.
    for (const row &r : {row{280, 1}, row{240, 2}, row{72, 6}, row{32, 15}}) {
        SCOPED_TRACE(r.size);
        // One record more than three full packets needs a fourth. For 72 octets that is 19
        // records, sent as 6, 6, 6 and 1.
        const int n = 3 * r.per_packet + 1;
        auto rs = offer(r.size, n);
        ASSERT_EQ(rs.size(), 4u);
        // The expected index runs on across packets, which catches a record lost or repeated at a
        // packet boundary.
        int next = 0;
        for (size_t p = 0; p < rs.size(); p++) {
            EXPECT_EQ(rs[p].seq, static_cast<int>(p));
            EXPECT_EQ(rs[p].m, p + 1 < rs.size());
            EXPECT_EQ(rs[p].nitems, p + 1 < rs.size() ? r.per_packet : 1);
            EXPECT_EQ(rs[p].itemsize, static_cast<int>(r.size));
            EXPECT_EQ(rs[p].impl, 3);
            EXPECT_EQ(rs[p].code, 99);
            ASSERT_EQ(rs[p].data.size(), r.size * rs[p].nitems);
            for (int k = 0; k < rs[p].nitems; k++) EXPECT_EQ(be32(rs[p].record(k), 0), static_cast<u_int32>(next++));
        }
        EXPECT_EQ(next, n);
    }
}

TEST_F(mode7_assembly, ReplyEndsWithPacket127) {
    // With one 280-octet record per packet, 130 records would need 130 packets. The sequence
    // number has seven bits, so the reply stops at 127: records 128 and 129 are dropped, and
    // packet 127 is marked as the last.
    auto rs = offer(280, 130);
    ASSERT_EQ(rs.size(), 128u);
    for (int p = 0; p < 128; p++) {
        EXPECT_EQ(rs[p].seq, p);
        EXPECT_EQ(rs[p].m, p < 127);
        ASSERT_EQ(rs[p].nitems, 1);
        EXPECT_EQ(be32(rs[p].data, 0), static_cast<u_int32>(p));
    }
}

TEST_F(mode7_assembly, NoRecordIsErrorFour) {
    auto rs = offer(72, 0);
    ASSERT_EQ(rs.size(), 1u);
    // The reply is a bare header: 0x63 is request 99, and the 4 in the top half of the fifth octet
    // is the error code, above an item count of zero.
    EXPECT_EQ(to_hex(rs[0].raw), "9700036340000000");
}

}  // namespace
