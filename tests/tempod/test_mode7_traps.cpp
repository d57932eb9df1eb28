// Mode 7 trap requests over the real trap slots: setting a configured
// trap from an IPv4 or an IPv6 requester (the wildcard of its family, or
// the interface findinterface gives for a local address), listing the
// slots in both layouts, clearing them, the one-item rule, and a short
// item whose IPv6 fields must read as zero even when the octets after it
// are not.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "ifchoice.h"
#include "mode7_harness.h"
#include "receive.h"

namespace {

using namespace m7test;

// A trap_item: the addresses in the fields of their family.
std::vector<u_char> trap_item(const char *local, const char *trap, u_short port, size_t size = 48) {
    std::vector<u_char> it(48);
    for (auto [text, at4, at6] : {std::tuple{local, 0, 16}, std::tuple{trap, 4, 32}}) {
        if (text == nullptr) continue;
        sockaddr_u a = addr(text);
        if (IS_IPV6(&a))
            std::memcpy(it.data() + at6, &a.sa6.sin6_addr, 16);
        else
            std::memcpy(it.data() + at4, &a.sa4.sin_addr, 4);
    }
    set16(it, 8, port);
    it.resize(size);
    return it;
}

class mode7_traps : public Mode7 {
protected:
    local_interface *ep6 = nullptr;
    sockaddr_u src6;
    static inline std::vector<std::string> asked;
    static inline local_interface *answer = nullptr;
    void SetUp() override {
        Mode7::SetUp();
        any_interface = make_iface("0.0.0.0", INT_UP | INT_WILDCARD);
        any6_interface = make_iface("::", INT_UP | INT_WILDCARD);
        ep6 = make_iface("2001:db8::10");
        src6 = addr("2001:db8::99", 40000);
        asked.clear();
        answer = nullptr;
        request_calls.findinterface = [](sockaddr_u *a) {
            asked.push_back(socktoa(a));
            return answer;
        };
    }
    // The replies to d from an IPv6 requester, received on ep6.
    std::vector<reply> ask6(const std::vector<u_char> &d) {
        sent_packets().clear();
        deliver(src6, ep6, arrival, d.data(), static_cast<int>(d.size()));
        std::vector<reply> out;
        for (const auto &s : sent_packets()) out.push_back(decode(s.data));
        return out;
    }
    int trap_request(int code, const std::vector<u_char> &item, bool v6 = false, int impl = 3,
                     int version = 2) {
        const auto d = auth(request(impl, code, 1, static_cast<int>(item.size()), item, version));
        auto rs = v6 ? ask6(d) : ask(d);
        return rs.size() == 1 ? rs[0].err : -1;
    }
    static const trap_slot *slot_of(const char *address, u_short port) {
        sockaddr_u a = addr(address, port);
        for (const trap_slot &tp : ctl_traps)
            if ((tp.tr_flags & TRAP_INUSE) && SOCK_EQ(&a, &tp.tr_addr)) return &tp;
        return nullptr;
    }
    std::vector<std::vector<u_char>> traps(int impl, bool v6 = false) {
        auto rs = v6 ? ask6(request(impl, REQ_TRAPS)) : ask(request(impl, REQ_TRAPS));
        EXPECT_EQ(rs.size(), 1u);
        std::vector<std::vector<u_char>> v;
        if (rs.size() != 1 || rs[0].err != 0) return v;
        EXPECT_EQ(rs[0].itemsize, impl == 3 ? 64 : 28);
        for (int i = 0; i < rs[0].nitems; i++) v.push_back(rs[0].record(i));
        return v;
    }
};

TEST_F(mode7_traps, SetListAndClearAConfiguredTrap) {
    EXPECT_EQ(ask1(request(3, REQ_TRAPS)).err, INFO_ERR_NODATA);
    current_time = 2000;
    const auto item = trap_item(nullptr, "192.0.2.9", 0);
    EXPECT_EQ(trap_request(REQ_ADD_TRAP, item, false, 3, 3), 0);
    const trap_slot *tp = slot_of("192.0.2.9", 18447);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->tr_flags, TRAP_INUSE | TRAP_CONFIGURED);
    EXPECT_EQ(tp->tr_localaddr, any_interface);
    EXPECT_EQ(tp->tr_version, 3);
    EXPECT_TRUE(asked.empty());
    // set again later: a refresh of the same slot
    current_time = 2030;
    EXPECT_EQ(trap_request(REQ_ADD_TRAP, item), 0);
    EXPECT_EQ(slot_of("192.0.2.9", 18447), tp);
    EXPECT_EQ(num_ctl_traps, 1);
    current_time = 2100;
    for (int impl : {2, 3}) {
        SCOPED_TRACE(impl);
        auto v = traps(impl);
        ASSERT_EQ(v.size(), 1u);
        const auto &r = v[0];
        EXPECT_EQ(r.size(), impl == 3 ? 64u : 28u);
        EXPECT_EQ(to_hex(std::vector<u_char>(r.begin(), r.begin() + 28)),
                  "00000000"   // the wildcard
                  "c0000209"   // 192.0.2.9
                  "480f"       // 18447
                  "0001"       // sequence
                  "00000046"   // 70 s since set
                  "00000064"   // 100 s since first set
                  "00000001"   // set again once
                  "00000005");
        if (impl == 3) {
            EXPECT_EQ(to_hex(std::vector<u_char>(r.begin() + 28, r.end())), std::string(72, '0'));
        }
    }
    // clearing frees the slot; there is nothing to clear twice
    EXPECT_EQ(trap_request(REQ_CLR_TRAP, item), 0);
    EXPECT_EQ(num_ctl_traps, 0);
    EXPECT_EQ(slot_of("192.0.2.9", 18447), nullptr);
    EXPECT_EQ(trap_request(REQ_CLR_TRAP, item), INFO_ERR_NODATA);
    EXPECT_EQ(ask1(request(2, REQ_TRAPS)).err, INFO_ERR_NODATA);
    // three configured traps fill the slots: a fourth gets error 4
    for (u_short port : {1, 2, 3}) EXPECT_EQ(trap_request(REQ_ADD_TRAP, trap_item(nullptr, "192.0.2.9", port)), 0);
    EXPECT_EQ(trap_request(REQ_ADD_TRAP, trap_item(nullptr, "192.0.2.9", 4)), INFO_ERR_NODATA);
    EXPECT_EQ(traps(3).size(), 3u);
}

TEST_F(mode7_traps, AnIpv6RequestersTrapLeavesFromTheIpv6Wildcard) {
    EXPECT_EQ(trap_request(REQ_ADD_TRAP, trap_item(nullptr, "2001:db8::7", 18449), true), 0);
    const trap_slot *tp = slot_of("2001:db8::7", 18449);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->tr_localaddr, any6_interface);
    EXPECT_EQ(tp->tr_flags, TRAP_INUSE | TRAP_CONFIGURED);
    // listed to implementation 3 only: the IPv4 words 0, the wildcard's
    // own address ::
    auto v = traps(3, true);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(to_hex(std::vector<u_char>(v[0].begin(), v[0].begin() + 12)), "000000000000000048110001");
    EXPECT_EQ(be32(v[0], 24), 5u);
    EXPECT_EQ(be32(v[0], 28), 1u);
    EXPECT_EQ(to_hex(std::vector<u_char>(v[0].begin() + 32, v[0].begin() + 48)), std::string(32, '0'));
    EXPECT_EQ(to_hex(std::vector<u_char>(v[0].begin() + 48, v[0].end())),
              "20010db8000000000000000000000007");
    EXPECT_EQ(ask1(request(2, REQ_TRAPS)).err, INFO_ERR_NODATA);
    // with an IPv4 trap beside it, implementation 2 gets that one alone
    EXPECT_EQ(trap_request(REQ_ADD_TRAP, trap_item(nullptr, "192.0.2.9", 0)), 0);
    v = traps(2);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(be32(v[0], 4), 0xc0000209u);
    EXPECT_EQ(traps(3).size(), 2u);
    // cleared by the IPv6 requester with the same item
    EXPECT_EQ(trap_request(REQ_CLR_TRAP, trap_item(nullptr, "2001:db8::7", 18449), true), 0);
    EXPECT_EQ(slot_of("2001:db8::7", 18449), nullptr);
}

TEST_F(mode7_traps, LocalAddressesAndBadItems) {
    LogFile log;
    // IPv4: the interface findinterface gives for the local address
    answer = ep;
    EXPECT_EQ(trap_request(REQ_ADD_TRAP, trap_item("192.0.2.10", "192.0.2.9", 18450)), 0);
    EXPECT_EQ(asked, std::vector<std::string>{"192.0.2.10"});
    const trap_slot *tp = slot_of("192.0.2.9", 18450);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->tr_localaddr, ep);
    auto v = traps(2);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(be32(v[0], 0), 0xc000020au);
    // a trap is found by address and interface: the wildcard has none
    EXPECT_EQ(trap_request(REQ_CLR_TRAP, trap_item(nullptr, "192.0.2.9", 18450)), INFO_ERR_NODATA);
    EXPECT_EQ(trap_request(REQ_CLR_TRAP, trap_item("192.0.2.10", "192.0.2.9", 18450)), 0);
    // IPv6: the local address word decides, the IPv6 local address is
    // looked up
    asked.clear();
    answer = ep6;
    auto item6 = trap_item("2001:db8::10", "2001:db8::7", 0);
    set32(item6, 0, 1);
    EXPECT_EQ(trap_request(REQ_ADD_TRAP, item6, true), 0);
    EXPECT_EQ(asked, std::vector<std::string>{"2001:db8::10"});
    tp = slot_of("2001:db8::7", 18447);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->tr_localaddr, ep6);
    v = traps(3);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(to_hex(std::vector<u_char>(v[0].begin() + 32, v[0].begin() + 48)),
              "20010db8000000000000000000000010");
    EXPECT_EQ(trap_request(REQ_CLR_TRAP, item6, true), 0);
    // an IPv4 requester's item with the IPv6 flag and fields set: the
    // IPv4 fields count
    auto mixed = trap_item("2001:db8::10", "2001:db8::7", 0);
    set32(mixed, 12, 1);
    std::memcpy(mixed.data() + 4, from_hex("c0000208").data(), 4);
    EXPECT_EQ(trap_request(REQ_ADD_TRAP, mixed), 0);
    EXPECT_NE(slot_of("192.0.2.8", 18447), nullptr);
    EXPECT_EQ(num_ctl_traps, 1);

    // no interface for the local address; two items: nothing set
    answer = nullptr;
    EXPECT_EQ(trap_request(REQ_ADD_TRAP, trap_item("192.0.2.77", "192.0.2.9", 0)), INFO_ERR_NODATA);
    const auto two = cat({trap_item(nullptr, "192.0.2.9", 0), trap_item(nullptr, "192.0.2.10", 0)});
    EXPECT_EQ(err_of(auth(request(3, REQ_ADD_TRAP, 2, 48, two))), INFO_ERR_FMT);
    EXPECT_TRUE(log.contains("do_setclr_trap: err_nitems > 1")) << log.dump();
    EXPECT_EQ(err_of(auth(request(2, REQ_CLR_TRAP, 2, 12, cat({trap_item(nullptr, "192.0.2.8", 0, 12),
                                                                 trap_item(nullptr, "192.0.2.8", 0, 12)})))),
              INFO_ERR_FMT);
    EXPECT_EQ(log.count("do_setclr_trap: err_nitems > 1"), 2);
    EXPECT_EQ(num_ctl_traps, 1);
}

TEST_F(mode7_traps, AShortItemReadsNothingBeyondIt) {
    // a 12-octet item in the short authenticated form: the time stamp, key
    // id and digest follow it, the rest of the buffer is 0xaa
    const auto d = short_auth(request(2, REQ_ADD_TRAP, 1, 12, trap_item(nullptr, "192.0.2.9", 18451, 12)), 15,
                              arrival);
    ASSERT_EQ(d.size(), 48u);
    auto rb = std::make_unique<recvbuf>();
    std::memset(rb.get(), 0xaa, sizeof(recvbuf));
    std::memcpy(rb->recv_buffer, d.data(), d.size());
    rb->recv_length = static_cast<int>(d.size());
    rb->recv_srcadr = src6;
    rb->dstadr = ep6;
    rb->fd = ep6->fd;
    rb->recv_time = arrival;
    rb->receiver = receive;
    rb->link = nullptr;
    rb->used = 1;
    sent_packets().clear();
    receive(rb.get());
    ASSERT_EQ(sent_packets().size(), 1u);
    EXPECT_EQ(to_hex(sent_packets()[0].data), "9700021e00000000");
    // the IPv6 requester's trap address and local address are in the
    // IPv6 fields, which the item does not reach
    const trap_slot *tp = slot_of("::", 18451);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->tr_localaddr, any6_interface);
    EXPECT_EQ(num_ctl_traps, 1);
}

}  // namespace
