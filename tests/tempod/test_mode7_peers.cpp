// Mode 7 association requests: the list and summary records by client
// implementation, the information and statistics records of named
// associations (filter order, local addresses, square-root fields), and
// configuring, removing and resetting associations.
#include <gtest/gtest.h>

#include <cmath>

#include "mode7_harness.h"

namespace {

using namespace m7test;

// Checks mode 7 replies octet by octet against associations built directly in the server's state.
// A test creates them with make, sets fields by hand, then sends a request and reads the returned
// records at fixed offsets; refused requests are compared by error number instead. The
// configuration tests further down derive from this fixture and run the other way: they send
// signed requests and then look at the associations, or at the recorded peer_config calls. The
// tests work on server globals such as sys_peer and current_time, so values must be set before the
// request that reads them.
class mode7_peers : public Mode7 {
protected:
    // The IPv6 counterpart of ep. Its address, 2001:db8::10, is what IPv6 records show as their
    // local address.
    local_interface *ep6 = nullptr;
    void SetUp() override {
        Mode7::SetUp();
        ep6 = make_iface("2001:db8::10");
    }
    // Without an explicit interface the address family picks one, ep6 for IPv6 and ep for IPv4.
    // Every association gets version 4, poll range 6 to 10 and no key. The null check is an
    // EXPECT, so a failed creation is reported but the null pointer still reaches the caller.
    peer *make(const char *text, int mode = MODE_CLIENT, local_interface *iface = nullptr) {
        sockaddr_u a = addr(text);
        if (iface == nullptr) iface = IS_IPV6(&a) ? ep6 : ep;
        peer *p = peer_config(&a, nullptr, iface, mode, 4, 6, 10, 0, 0, 0, nullptr);
        EXPECT_NE(p, nullptr) << text;
        return p;
    }
    // The records of every reply packet to d.
    std::vector<std::vector<u_char>> records(const std::vector<u_char> &d, int *itemsize = nullptr) {
        std::vector<std::vector<u_char>> out;
        for (const reply &r : ask(d)) {
            EXPECT_EQ(r.err, 0);
            // Overwritten by each reply, so the caller ends up with the size from the last packet;
            // with no reply at all the caller's value stays as it was.
            if (itemsize) *itemsize = r.itemsize;
            for (int i = 0; i < r.nitems; i++) out.push_back(r.record(i));
        }
        return out;
    }
    // Reads four octets in network order without a bounds check, so the record must hold at least
    // at + 4 octets. Callers assert the record count before they index.
    static std::string ip4(const std::vector<u_char> &rec, size_t at) {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, rec.data() + at, buf, sizeof(buf));
        return buf;
    }
    static std::string ip6(const std::vector<u_char> &rec, size_t at) {
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, rec.data() + at, buf, sizeof(buf));
        return buf;
    }
};

// The IPv6 association is created between the two IPv4 ones, so an implementation 2 list has to
// skip a middle entry and an implementation 3 list has it at index 1 of 3.
TEST_F(mode7_peers, ListsByImplementationInListOrder) {
    make("192.0.2.1");
    make("2001:db8::1");
    peer *c = make("192.0.2.3");
    c->status = 6;  // a system peer candidate of the last selection
    sys_peer = c;
    int size = 0;
    auto v4 = records(request(2, REQ_PEER_LIST), &size);
    EXPECT_EQ(size, 8);
    ASSERT_EQ(v4.size(), 2u);  // newest first, the IPv6 one passed over
    EXPECT_EQ(ip4(v4[0], 0), "192.0.2.3");
    EXPECT_EQ(ip4(v4[1], 0), "192.0.2.1");
    EXPECT_EQ(be16(v4[0], 4), 123u);
    EXPECT_EQ(v4[0][6], MODE_CLIENT);
    // Compare SummaryFields, where status 4 on an association not named as system peer gives 0x40
    // and leaves both 0x02 and 0x80 clear.
    EXPECT_EQ(v4[0][7], 0x01 | 0x02 | 0x80);
    auto v6 = records(request(3, REQ_PEER_LIST), &size);
    EXPECT_EQ(size, 32);
    ASSERT_EQ(v6.size(), 3u);
    // Offset 8 tells the families apart in the 32-octet layout: 1 means the IPv6 address at 16
    // counts and the IPv4 field at 0 is zero, 0 means the reverse.
    EXPECT_EQ(be32(v6[1], 8), 1u);
    EXPECT_EQ(be32(v6[1], 0), 0u);
    EXPECT_EQ(ip6(v6[1], 16), "2001:db8::1");
    EXPECT_EQ(be32(v6[2], 8), 0u);
    EXPECT_EQ(ip6(v6[2], 16), "::");
    // the summary: 72 or 32 octets, the same associations
    auto s6 = records(request(3, REQ_PEER_LIST_SUM), &size);
    EXPECT_EQ(size, 72);
    ASSERT_EQ(s6.size(), 3u);
    EXPECT_EQ(ip6(s6[1], 40), "2001:db8::10");
    auto s4 = records(request(2, REQ_PEER_LIST_SUM), &size);
    EXPECT_EQ(size, 32);
    ASSERT_EQ(s4.size(), 2u);
    EXPECT_EQ(ip4(s4[1], 0), "192.0.2.10");
    // The global would otherwise still point to this test's association after the test ends.
    sys_peer = nullptr;
}

// Error 4 depends on what is left after the family filter, not on the total: one IPv6 association
// exists in the second check, yet implementation 2 has nothing to list.
TEST_F(mode7_peers, NoAssociationIsErrorFour) {
    for (int code : {REQ_PEER_LIST, REQ_PEER_LIST_SUM}) EXPECT_EQ(err_of(request(3, code)), 4);
    make("2001:db8::1");
    EXPECT_EQ(err_of(request(2, REQ_PEER_LIST)), 4);
}

// Each field gets its own value, so that two swapped octets in the record show up. Delay and
// offset are negative to cover the sign in both fixed-point widths.
TEST_F(mode7_peers, SummaryFields) {
    peer *p = make("192.0.2.1");
    p->dispersion = 4.0;
    p->delay = -1.5;
    p->offset = -0.5;
    p->stratum = 2;
    p->hpoll = 7;
    p->ppoll = 8;
    p->reach = 0x7f;
    p->flags |= FLAG_BURST | FLAG_PREFER | FLAG_IBURST;
    p->status = 4;
    auto s = records(request(3, REQ_PEER_LIST_SUM));
    ASSERT_EQ(s.size(), 1u);
    const auto &r = s[0];
    EXPECT_EQ(ip4(r, 0), "192.0.2.10");
    EXPECT_EQ(ip4(r, 4), "192.0.2.1");
    EXPECT_EQ(be16(r, 8), 123u);
    EXPECT_EQ(r[10], 2);
    EXPECT_EQ(r[11], 7);
    EXPECT_EQ(r[12], 8);
    EXPECT_EQ(r[13], 0x7f);
    EXPECT_EQ(r[14], 0x01 | 0x04 | 0x10 | 0x40);  // no iburst bit here
    EXPECT_EQ(r[15], MODE_CLIENT);
    // Delay is 16.16 fixed point: -1.5 * 65536 = -98304, which is 0xfffe8000 in two's complement.
    // The offset is 32.32: -0.5 * 2^32 = -2^31, sign-extended over the upper word.
    EXPECT_EQ(be32(r, 16), 0xfffe8000u);
    EXPECT_EQ(be64(r, 20), 0xffffffff80000000ull);
    EXPECT_EQ(be32(r, 28), 0x00020000u);  // the square root of 4 s
}

TEST_F(mode7_peers, PeerInfoRecord) {
    peer *p = make("192.0.2.1");
    // A wrong item size gives error 3, whereas a well-formed item that matches nothing gives 4 as
    // in the next check.
    EXPECT_EQ(err_of(request(3, REQ_PEER_INFO, 1, 8, std::vector<u_char>(8))), 3);
    EXPECT_EQ(err_of(request(3, REQ_PEER_INFO, 1, 32, list_item("192.0.2.99"))), 4);
    // another port names no association
    EXPECT_EQ(err_of(request(3, REQ_PEER_INFO, 1, 32, list_item("192.0.2.1", 124))), 4);
    // the filter: stage 2 is the next to fill, so stage 1 is the newest
    p->filter_next = 2;
    for (int j = 0; j < 8; j++) {
        // Each stage gets different values, so a wrong order cannot pass. They are exact binary
        // fractions and convert without rounding: 1/1024 s is 64 in 16.16, and 1/8 s is 2^29 in
        // 32.32.
        p->filtdelay[j] = (j + 1) / 1024.0;
        p->filtoffset[j] = -(j + 1) / 8.0;
        p->filtorder[j] = static_cast<u_char>(7 - j);
    }
    p->dispersion = 0.25;
    p->jitter = 0.0625;
    p->delay = 0.5;
    p->offset = 1.5;
    // Wider than one octet on purpose: the record has the low octet, 0x34, at offset 22 and the
    // full value at 24.
    p->flash = 0x1234;
    p->keyid = 7;
    p->refid = htonl(0xc0000201u);
    p->unreach = 0x1ff;
    p->precision = -20;
    p->rootdelay = 0.125;
    auto recs = records(request(3, REQ_PEER_INFO, 1, 32, list_item("192.0.2.1")));
    ASSERT_EQ(recs.size(), 1u);
    // A copy, not a reference: recs is assigned again for implementation 2 below, and r is still
    // needed for the comparison after that.
    const auto r = recs[0];
    ASSERT_EQ(r.size(), 280u);
    EXPECT_EQ(ip4(r, 0), "192.0.2.10");  // processed nothing yet: the interface's own address
    EXPECT_EQ(ip4(r, 4), "192.0.2.1");
    // Precision is a signed octet: -20 is 256 - 20 = 236, or 0xec.
    EXPECT_EQ(r[17], 0xec);
    EXPECT_EQ(r[21], 0xff);
    EXPECT_EQ(r[22], 0x34);
    EXPECT_EQ(be16(r, 24), 0x1234u);
    EXPECT_EQ(be16(r, 26), p->associd);
    EXPECT_EQ(be32(r, 28), 7u);
    EXPECT_EQ(ip4(r, 36), "192.0.2.1");
    EXPECT_EQ(be32(r, 44), 0x00002000u);
    // Stages run backwards from filter_next - 1 and wrap at 8: 1, 0, then 7 down to 2.
    const int newest_first[8] = {1, 0, 7, 6, 5, 4, 3, 2};
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        const int j = newest_first[i];
        EXPECT_EQ(be32(r, 84 + 4 * i), static_cast<u_int32>(64 * (j + 1)));
        EXPECT_EQ(be64(r, 116 + 8 * i), 0 - (static_cast<u_int64>(j + 1) << 29));
        // filtorder holds stage indexes, but the record gives positions in the newest-first order.
        // Stage s is at position (filter_next + 7 - s) % 8. For i = 0 the stage is 7, so the
        // position is (2 + 7 - 7) % 8 = 2, which is where 7 stands in newest_first.
        EXPECT_EQ(r[180 + i], (2 + 7 - (7 - i)) % 8);
    }
    EXPECT_EQ(be32(r, 188), 0x8000u);
    EXPECT_EQ(be32(r, 192), 0x8000u);   // sqrt(0.25)
    EXPECT_EQ(be64(r, 196), 0x0000000180000000ull);
    EXPECT_EQ(be32(r, 204), 0x4000u);   // sqrt(0.0625)
    EXPECT_EQ(be32(r, 236), 0x8000u);
    // The IPv6 flag, zero for this IPv4 association; LocalAddressRules expects 1 at the same
    // offset.
    EXPECT_EQ(be32(r, 240), 0u);
    // implementation 2 gets the 240-octet layout
    int size = 0;
    recs = records(request(2, REQ_PEER_INFO, 1, 32, list_item("192.0.2.1")), &size);
    EXPECT_EQ(size, 240);
    ASSERT_EQ(recs.size(), 1u);
    // The shorter layout is a prefix of the 280-octet one, so the octets after the two leading
    // IPv4 addresses must agree up to 240.
    EXPECT_EQ(std::vector<u_char>(recs[0].begin() + 8, recs[0].end()),
              std::vector<u_char>(r.begin() + 8, r.begin() + 240));
}

// Which local address a record shows depends on the association's state. The rows cover one that
// has processed nothing, one in normal use, a broadcast one and one without an interface, which
// shows as 0.0.0.0.
TEST_F(mode7_peers, LocalAddressRules) {
    ep->bcast = addr("192.0.2.255");
    peer *fresh = make("192.0.2.1");
    peer *used = make("192.0.2.2");
    used->processed = 1;
    peer *bcast = make("192.0.2.3");
    // Non-zero so that the broadcast rule is tested apart from the case of an association that has
    // processed nothing yet.
    bcast->processed = 1;
    bcast->cast_flags = MDF_BCAST;
    peer *none = make("192.0.2.4");
    set_peerdstadr(none, nullptr);
    peer *v6 = make("2001:db8::1");
    v6->processed = 1;
    v6->cast_flags = MDF_BCAST;
    ep6->bcast = addr("ff02::101");
    (void)fresh;
    struct row {
        const char *item;
        std::string local;
    };
    for (const row &r : {row{"192.0.2.1", "192.0.2.10"}, row{"192.0.2.2", "192.0.2.10"},
                         row{"192.0.2.3", "192.0.2.255"}, row{"192.0.2.4", "0.0.0.0"}}) {
        SCOPED_TRACE(r.item);
        // Information and statistics records must agree on the local address; both keep the IPv4
        // one at offset 0.
        for (int code : {REQ_PEER_INFO, REQ_PEER_STATS}) {
            auto recs = records(request(3, code, 1, 32, list_item(r.item)));
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(ip4(recs[0], 0), r.local);
        }
    }
    // IPv6: the broadcast address for a broadcast association, except in the summary
    auto info = records(request(3, REQ_PEER_INFO, 1, 32, list_item("2001:db8::1")));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(be32(info[0], 0), 0u);
    EXPECT_EQ(be32(info[0], 240), 1u);
    EXPECT_EQ(ip6(info[0], 248), "ff02::101");
    EXPECT_EQ(ip6(info[0], 264), "2001:db8::1");
    auto stats = records(request(3, REQ_PEER_STATS, 1, 32, list_item("2001:db8::1")));
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(ip6(stats[0], 88), "ff02::101");
    // implementation 2 never names an IPv6 association
    EXPECT_EQ(err_of(request(2, REQ_PEER_INFO, 1, 32, list_item("2001:db8::1"))), 4);
}

// Times are reported relative to current_time, so it is set first: 5000 - 4990 = 10 since the last
// receipt, 5016 - 5000 = 16 until the next poll, and 5000 - 4000 = 1000 for timereach.
TEST_F(mode7_peers, PeerStatsRecord) {
    peer *p = make("192.0.2.1");
    current_time = 5000;
    p->timerec = 4990;
    p->next_poll = 5016;
    p->timereach = 4000;
    p->sent = 0x100000005ull;  // the low 32 bits
    p->processed = 6;
    p->badauth = 7;
    p->bogusorg = 8;
    p->oldpkt = 9;
    p->seldisp = 10;
    p->selbroken = 11;
    p->status = 5;
    p->flags |= FLAG_IBURST;
    EXPECT_EQ(err_of(request(3, REQ_PEER_STATS, 1, 48, std::vector<u_char>(48))), 3);
    auto item = list_item("192.0.2.1");
    // Implementation 2 also accepts the item cut to its first 8 octets, the size that
    // PeerInfoRecord sees refused from implementation 3.
    item.resize(8);
    auto recs = records(request(2, REQ_PEER_STATS, 1, 8, item));
    ASSERT_EQ(recs.size(), 1u);
    const auto &r = recs[0];
    ASSERT_EQ(r.size(), 80u);
    // The flags field is 16 bits wide here, which leaves room for the iburst bit 0x100 that the
    // one-octet field of the summary cannot hold.
    EXPECT_EQ(be16(r, 10), 0x101u);
    // Consecutive 32-bit words from offset 16 on. The zeros at offsets 32, 40, 56 and 60 are
    // checked too, so a counter written one word off fails.
    const u_int32 want[] = {10, 16, 1000, 5, 0, 6, 0, 7, 8, 9, 0, 0, 10, 11};
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++)
        EXPECT_EQ(be32(r, 16 + 4 * i), want[i]) << "offset " << 16 + 4 * i;
    EXPECT_EQ(r[76], 5);
}

// Items are not merged when they name the same association: 66 equal items give 66 replies,
// because two 280-octet records do not share a packet. The 2112 octets of items plus the header
// fill a receive buffer exactly, so this is also the largest request of its kind.
TEST_F(mode7_peers, OneRecordPerItemWithinTheReplyBound) {
    make("192.0.2.1");
    std::vector<u_char> items;
    for (int i = 0; i < 66; i++) {
        auto it = list_item("192.0.2.1");
        items.insert(items.end(), it.begin(), it.end());
    }
    auto d = request(3, REQ_PEER_INFO, 66, 32, items);
    ASSERT_EQ(d.size(), static_cast<size_t>(RX_BUFF_SIZE));
    auto rs = ask(d);
    ASSERT_EQ(rs.size(), 66u);
    EXPECT_EQ(rs[65].seq, 65);
    EXPECT_FALSE(rs[65].m);
    // The more bit is set on every packet but the last, so the check looks at both sides of that
    // boundary.
    EXPECT_TRUE(rs[64].m);
}

// ---- configuration requests

class mode7_conf : public mode7_peers {
protected:
    // A 168-octet item (or its first `size` octets).
    static std::vector<u_char> conf_item(const char *text, int mode = MODE_CLIENT, int ttl = 0,
                                         u_int32 key = 0, int flags = 0, size_t size = 168) {
        // The item is built at full length and cut at the end, so a shorter, older item is simply
        // a prefix with the same offsets for its leading fields.
        std::vector<u_char> it = addr_item(text, 168, 144, 152);
        it[4] = static_cast<u_char>(mode);
        it[5] = 4;
        it[6] = 6;
        it[7] = 10;
        it[8] = static_cast<u_char>(flags);
        it[9] = static_cast<u_char>(ttl);
        set32(it, 12, key);
        it.resize(size);
        return it;
    }
    // Signs and sends a single item, and takes the item size in the header from the vector, so
    // shortened items need no further argument.
    int conf(const std::vector<u_char> &item, int impl = 3) {
        return err_of(auth(request(impl, REQ_CONFIG, 1, static_cast<int>(item.size()), item)));
    }
    static void record_peer_config() {
        // Replaces the server's call with one that writes its arguments into a string, so one
        // comparison covers them all. The non-null result makes the server treat the item as a
        // success; a null one would count as a failure.
        request_calls.peer_config = [](sockaddr_u *a, const char *, local_interface *, int mode,
                                       int version, int minpoll, int maxpoll, int flags, u_int32 ttl,
                                       keyid_t key, const char *) -> peer * {
            calls().push_back(std::string(socktoa(a)) + " port " + std::to_string(SRCPORT(a)) +
                              " mode " + std::to_string(mode) + " v" + std::to_string(version) +
                              " poll " + std::to_string(minpoll) + "-" + std::to_string(maxpoll) +
                              " flags " + std::to_string(flags) + " ttl " + std::to_string(ttl) +
                              " key " + std::to_string(key));
            return reinterpret_cast<peer *>(1);  // made (never read)
        };
    }
};

TEST_F(mode7_conf, DoConfItemsReachPeerConfig) {
    record_peer_config();
    struct row {
        const char *what;
        std::vector<u_char> item;
        int err;
        const char *call;  // nullptr: none
    };
    // TTL 7 and 8 sit on either side of the limit, and the reference clock row shows that 9 passes
    // there because the octet holds a mode. The flag bits are translated, not handed on: 0x2e in
    // the item reaches peer_config as 2400.
    const row rows[] = {
        {"loopback other than 127.0.0.1", conf_item("127.0.0.2"), 3, nullptr},
        {"127.0.0.1", conf_item("127.0.0.1"), 0,
         "127.0.0.1 port 123 mode 3 v4 poll 6-10 flags 0 ttl 0 key 0"},
        {"reference clock, its mode in the TTL octet", conf_item("127.127.20.0", MODE_CLIENT, 9), 0,
         "127.127.20.0 port 123 mode 3 v4 poll 6-10 flags 0 ttl 9 key 0"},
        {"mode 7", conf_item("192.0.2.1", 7), 3, nullptr},
        {"TTL 8", conf_item("192.0.2.1", MODE_BROADCAST, 8), 3, nullptr},
        {"TTL 7", conf_item("192.0.2.1", MODE_BROADCAST, 7), 0,
         "192.0.2.1 port 123 mode 5 v4 poll 6-10 flags 0 ttl 7 key 0"},
        {"flags", conf_item("192.0.2.2", MODE_CLIENT, 0, 5, 0x02 | 0x04 | 0x08 | 0x20), 0,
         "192.0.2.2 port 123 mode 3 v4 poll 6-10 flags 2400 ttl 0 key 5"},
        {"IPv6", conf_item("2001:db8::5"), 0, "2001:db8::5 port 123 mode 3 v4 poll 6-10 flags 0 ttl 0 key 0"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The list outlives a row, so without clearing, a refused item would seem to have made the
        // call of the row before it.
        calls().clear();
        EXPECT_EQ(conf(r.item), r.err);
        if (r.call == nullptr)
            EXPECT_TRUE(calls().empty());
        else
            EXPECT_EQ(calls(), std::vector<std::string>{r.call});
    }
    // implementation 2 items are IPv4 whatever their IPv6 flag says
    calls().clear();
    auto it = conf_item("192.0.2.6");
    set32(it, 144, 1);
    it.resize(144);
    EXPECT_EQ(conf(it, 2), 0);
    EXPECT_EQ(calls(), std::vector<std::string>{"192.0.2.6 port 123 mode 3 v4 poll 6-10 flags 0 ttl 0 key 0"});
}

TEST_F(mode7_conf, DoConfMakesAssociations) {
    // the older 16-octet item from implementation 3: IPv4
    EXPECT_EQ(conf(conf_item("192.0.2.1", MODE_CLIENT, 0, 0, 0, 16)), 0);
    sockaddr_u a = addr("192.0.2.1");
    peer *p = findexistingpeer(&a, nullptr, nullptr, -1, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->flags & FLAG_CONFIG);
    EXPECT_EQ(p->hmode, MODE_CLIENT);
    // an Autokey key id without Autokey, a second identical association,
    // and a reference clock the build has no driver for: no association
    EXPECT_EQ(conf(conf_item("192.0.2.2", MODE_CLIENT, 0, 70000)), 4);
    EXPECT_EQ(conf(conf_item("192.0.2.1")), 4);
    EXPECT_EQ(conf(conf_item("127.127.20.0")), 4);
    // the first bad item ends the request; earlier ones stay (three
    // older items: more than one full item does not fit an authenticated
    // request)
    auto three = cat({conf_item("192.0.2.3", MODE_CLIENT, 0, 0, 0, 16),
                      conf_item("127.0.0.9", MODE_CLIENT, 0, 0, 0, 16),
                      conf_item("192.0.2.4", MODE_CLIENT, 0, 0, 0, 16)});
    // Items are handled one at a time with no rollback: the first is already made when the second
    // gives error 3, and the third is never reached. Removal works differently, see
    // DoUnconfAllOrNothing.
    EXPECT_EQ(err_of(auth(request(3, REQ_CONFIG, 3, 16, three))), 3);
    a = addr("192.0.2.3");
    EXPECT_NE(findexistingpeer(&a, nullptr, nullptr, -1, 0), nullptr);
    a = addr("192.0.2.4");
    EXPECT_EQ(findexistingpeer(&a, nullptr, nullptr, -1, 0), nullptr);
    // without a MAC nothing is made
    auto unsigned_conf = request(3, REQ_CONFIG, 1, 168, conf_item("192.0.2.5"));
    unsigned_conf.resize(REQ_LEN_MAX);
    EXPECT_EQ(err_of(unsigned_conf), 7);
    a = addr("192.0.2.5");
    EXPECT_EQ(findexistingpeer(&a, nullptr, nullptr, -1, 0), nullptr);
}

// All items are looked up before the first removal, so one unknown address leaves the known one in
// place.
TEST_F(mode7_conf, DoUnconfAllOrNothing) {
    make("192.0.2.1");
    sockaddr_u a = addr("192.0.2.1");
    auto req = [](std::vector<u_char> items, int n) {
        return request(3, REQ_UNCONFIG, n, 24, items);
    };
    EXPECT_EQ(err_of(auth(req(cat({address_item("192.0.2.1"), address_item("192.0.2.9")}), 2))), 4);
    EXPECT_NE(findexistingpeer(&a, nullptr, nullptr, -1, 0), nullptr);
    // an association that is not configured is no match
    peer *p = make("192.0.2.2");
    // Clearing the flag by hand stands for an association that was not set up by configuration;
    // the address matches, but the request still gets error 4.
    p->flags &= ~FLAG_CONFIG;
    EXPECT_EQ(err_of(auth(req(address_item("192.0.2.2"), 1))), 4);
    // the same address twice: removed once
    EXPECT_EQ(err_of(auth(req(cat({address_item("192.0.2.1"), address_item("192.0.2.1")}), 2))), 0);
    EXPECT_EQ(findexistingpeer(&a, nullptr, nullptr, -1, 0), nullptr);
    // 4-octet items of implementation 2
    make("192.0.2.3");
    EXPECT_EQ(err_of(auth(request(2, REQ_UNCONFIG, 1, 4, address_item("192.0.2.3", 4)))), 0);
    a = addr("192.0.2.3");
    EXPECT_EQ(findexistingpeer(&a, nullptr, nullptr, -1, 0), nullptr);
}

// Two associations may share an address when their modes differ, and one item has to reset both.
// The first request pairs the address with an unknown one to show that nothing is reset unless
// every item matches.
TEST_F(mode7_conf, ResetPeerResetsEveryAssociationOfTheAddress) {
    peer *active = make("192.0.2.1", MODE_ACTIVE);
    peer *client = make("192.0.2.1", MODE_CLIENT);
    peer *other = make("192.0.2.2");
    for (peer *p : {active, client, other}) p->sent = 5;
    // A value of its own, so that time_reset can be seen to come from the clock at the reset.
    current_time = 2000;
    EXPECT_EQ(err_of(auth(request(3, REQ_RESET_PEER, 2, 24,
                                  cat({address_item("192.0.2.1"), address_item("192.0.2.9")})))),
              4);
    EXPECT_EQ(active->sent, 5u);
    EXPECT_EQ(err_of(auth(request(3, REQ_RESET_PEER, 1, 24, address_item("192.0.2.1")))), 0);
    EXPECT_EQ(active->sent, 0u);
    EXPECT_EQ(client->sent, 0u);
    EXPECT_EQ(active->time_reset, 2000u);
    EXPECT_EQ(other->sent, 5u);
}

}  // namespace
