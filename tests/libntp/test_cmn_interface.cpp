// Interface iterator over a faked address list, and the protocol probes.
// (The iterator against the kernel's own lists: tests/e2e/test_ifiter.py.)
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <net/if.h>
#include <netpacket/packet.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmn_interface.h"
#include "fake_ifaddrs.h"

namespace cmn_interface_test {

// Runs the interface iterator over a made-up address list and compares what it yields with
// hand-written rows. A test fills the fixture's list, then create, first, current, next and
// destroy run in that order; entries are added before create, which is also the call that reports
// a failing list. Broken contracts are tried in death tests, which run in a child process and
// leave the parent's iterator usable. The closing probe test leaves the fake list alone and asks
// the host itself.
static std::string unexpected_text;
// The first two arguments are ignored, so tests compare the formatted message alone. vsnprintf
// cuts the text at 255 characters and still terminates it.
static void capture_unexpected(const char *, int, const char *fmt, va_list ap)
{
    char buf[256];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    unexpected_text = buf;
}

// The list is a member and so starts empty in each test. TearDown removes the error callback even
// when a test stops at a failed ASSERT.
class IfIterFake : public ::testing::Test {
protected:
    testsupport::FakeIfaddrs list;
    // The 7 comes back below as the ifindex of the IPv6 rows on veth0 and as the zone of fe80::1.
    void SetUp() override { list.indexes = {{"veth0", 7}}; }
    void TearDown() override { cmn_error_setunexpected(nullptr); }
    std::vector<cmn_interface> walk()
    {
        std::vector<cmn_interface> out;
        // Must start out null: create aborts on a pointer that is already set.
        cmn_interfaceiter_t *iter = nullptr;
        EXPECT_EQ(CMN_R_SUCCESS, cmn_interfaceiter_create(this, &iter));
        // Any result other than success ends the loop, and a list without usable entries gives an
        // empty vector.
        for (cmn_result_t r = cmn_interfaceiter_first(iter); r == CMN_R_SUCCESS;
             r = cmn_interfaceiter_next(iter)) {
            cmn_interface ci;
            EXPECT_EQ(CMN_R_SUCCESS, cmn_interfaceiter_current(iter, &ci));
            out.push_back(ci);
        }
        cmn_interfaceiter_destroy(&iter);
        EXPECT_EQ(nullptr, iter);
        return out;
    }
};

// A field whose family is neither IPv4 nor IPv6 gives "", which is how the expected rows spell an
// absent broadcast or destination address.
static std::string text(const cmn_netaddr &na)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (na.family == AF_INET || na.family == AF_INET6)
        inet_ntop(static_cast<int>(na.family), na.address.octets, buf, sizeof(buf));
    return buf;
}

TEST_F(IfIterFake, YieldsIPv6FirstSkipsUnusableAndMapsFields)
{
    // A link-layer entry of the same interface. It is no IP address, so no row is expected for it.
    sockaddr_ll ll;
    std::memset(&ll, 0, sizeof(ll));
    ll.sll_family = AF_PACKET;
    const unsigned bcastif = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
    list.add("veth0", bcastif, reinterpret_cast<sockaddr *>(&ll), nullptr);
    list.add("veth0", bcastif, list.sa("10.99.0.1"), list.sa("255.255.255.0"),
             list.sa("10.99.0.255"));
    list.add("veth0:1", bcastif, list.sa("10.99.0.7"), list.sa("255.255.255.0"));
    list.add("veth0", bcastif, list.sa("10.98.0.1"), list.sa("255.255.255.0"),
             list.sa("10.98.0.1")); // getifaddrs' way of saying "no broadcast address"
    // For a point-to-point link the last argument is the peer, and it has to show up as
    // destination, not as broadcast.
    list.add("ppp0", IFF_UP | IFF_POINTOPOINT | IFF_MULTICAST, list.sa("10.0.0.1"),
             list.sa("255.255.255.255"), list.sa("10.0.0.2"));
    // Not up and without a real address: no row is expected.
    list.add("dummy0", IFF_BROADCAST, list.sa("0.0.0.0"), list.sa("255.0.0.0"));
    list.add("veth0", bcastif, list.sa("2001:db8::1"), list.sa("ffff:ffff:ffff:ffff::"));
    list.add("veth0", bcastif, list.sa("fe80::1"), list.sa("ffff:ffff:ffff:ffff::"));
    // The 5 sits in the second 16-bit group of the address. It is expected to move into the zone,
    // leaving fe80::2.
    list.add("veth0", bcastif, list.sa("fe80:5::2"), list.sa("ffff:ffff:ffff:ffff::"));
    // An explicit scope id of 9 has to win over the interface index 7.
    list.add("veth0", bcastif, list.sa("fe80::3", 9), list.sa("ffff:ffff:ffff:ffff::"));
    // Up, but with the unspecified address, so again no row.
    list.add("lo", IFF_UP | IFF_LOOPBACK, list.sa("::"), list.sa("::"));

    const std::vector<cmn_interface> got = walk();
    // Exactly one release of the list: 0 would be a leak, 2 a double free.
    EXPECT_EQ(1, list.frees);

    struct Want {
        const char *name;
        const char *addr, *mask, *brd, *dst;
        u_int32 zone, flags, ifindex;
    };
    // These are not the kernel's bits, where multicast is 0x1000 on Linux, so the flags have to be
    // translated, not copied. The ppp0 row has 0x2 in place of 0x8, just as its input has
    // point-to-point in place of broadcast.
    const u_int32 up_b_m = 0x1 | 0x8 | 0x10;
    // IPv6 rows come first although IPv4 was added first; within a family the list order holds.
    // IPv4 rows expect ifindex 0 even for veth0, whose index is known.
    const Want want[] = {
        {"veth0", "2001:db8::1", "ffff:ffff:ffff:ffff::", "", "", 0, up_b_m, 7},
        {"veth0", "fe80::1", "ffff:ffff:ffff:ffff::", "", "", 7, up_b_m, 7},  // index as zone
        {"veth0", "fe80::2", "ffff:ffff:ffff:ffff::", "", "", 5, up_b_m, 7},  // embedded scope
        {"veth0", "fe80::3", "ffff:ffff:ffff:ffff::", "", "", 9, up_b_m, 7},  // scope id
        {"veth0", "10.99.0.1", "255.255.255.0", "10.99.0.255", "", 0, up_b_m, 0},
        {"veth0:1", "10.99.0.7", "255.255.255.0", "", "", 0, up_b_m, 0},     // no broadcast address
        {"veth0", "10.98.0.1", "255.255.255.0", "", "", 0, up_b_m, 0},
        {"ppp0", "10.0.0.1", "255.255.255.255", "", "10.0.0.2", 0, 0x1 | 0x2 | 0x10, 0},
    };
    // Stops the test on a mismatch, since the loop indexes want by the size of got.
    ASSERT_EQ(COUNTOF(want), got.size());
    for (size_t i = 0; i < got.size(); i++) {
        const cmn_interface &c = got[i];
        const Want &w = want[i];
        SCOPED_TRACE(w.addr);
        EXPECT_STREQ(w.name, c.name);
        EXPECT_EQ(c.address.family, c.family);
        EXPECT_EQ(std::strchr(w.addr, ':') ? AF_INET6 : AF_INET, static_cast<int>(c.family));
        EXPECT_EQ(w.addr, text(c.address));
        EXPECT_EQ(w.zone, c.address.zone);
        EXPECT_EQ(w.mask, text(c.netmask));
        EXPECT_EQ(w.brd, text(c.broadcast));
        EXPECT_EQ(w.dst, text(c.destination));
        EXPECT_EQ(w.flags, c.flags);
        EXPECT_EQ(w.ifindex, c.ifindex);
    }
}

TEST_F(IfIterFake, EmptyListAndRestartedWalk)
{
    cmn_interfaceiter_t *iter = nullptr;
    ASSERT_EQ(CMN_R_SUCCESS, cmn_interfaceiter_create(this, &iter));
    // An empty list is no error at creation; only the first step reports that there is nothing.
    EXPECT_EQ(CMN_R_NO_MORE, cmn_interfaceiter_first(iter));
    cmn_interfaceiter_destroy(&iter);

    list.add("eth0", IFF_UP, list.sa("192.0.2.1"), list.sa("255.255.255.0"));
    list.add("eth0", IFF_UP, list.sa("192.0.2.2"), list.sa("255.255.255.0"));
    ASSERT_EQ(CMN_R_SUCCESS, cmn_interfaceiter_create(this, &iter));
    // The second pass starts after the first ran into CMN_R_NO_MORE, so first has to rewind the
    // same iterator without a new create.
    for (int pass = 0; pass < 2; pass++) {
        cmn_interface ci;
        ASSERT_EQ(CMN_R_SUCCESS, cmn_interfaceiter_first(iter));
        ASSERT_EQ(CMN_R_SUCCESS, cmn_interfaceiter_current(iter, &ci));
        EXPECT_EQ("192.0.2.1", text(ci.address));
        ASSERT_EQ(CMN_R_SUCCESS, cmn_interfaceiter_next(iter));
        EXPECT_EQ(CMN_R_NO_MORE, cmn_interfaceiter_next(iter));
    }
    cmn_interfaceiter_destroy(&iter);
}

TEST_F(IfIterFake, FailingListFailsCreation)
{
    list.fail_errno = EMFILE;
    cmn_error_setunexpected(capture_unexpected);
    cmn_interfaceiter_t *iter = nullptr;
    EXPECT_EQ(CMN_R_UNEXPECTED, cmn_interfaceiter_create(this, &iter));
    // After a failed create the pointer is still null, so there is nothing to destroy.
    EXPECT_EQ(nullptr, iter);
    EXPECT_EQ(std::string("get interface configuration: ") + std::strerror(EMFILE),
              unexpected_text);
}

TEST_F(IfIterFake, NextAfterNoMoreAndBadArgumentsAreBrokenContracts)
{
    list.add("eth0", IFF_UP, list.sa("192.0.2.1"), list.sa("255.255.255.0"));
    cmn_interfaceiter_t *iter = nullptr;
    ASSERT_EQ(CMN_R_SUCCESS, cmn_interfaceiter_create(this, &iter));
    ASSERT_EQ(CMN_R_SUCCESS, cmn_interfaceiter_first(iter));
    // The iterator remembers this result, and the next call aborts on it instead of reporting the
    // end again.
    ASSERT_EQ(CMN_R_NO_MORE, cmn_interfaceiter_next(iter));
    EXPECT_DEATH(cmn_interfaceiter_next(iter), "REQUIRE.*result == CMN_R_SUCCESS");
    cmn_interface ci;
    EXPECT_DEATH(cmn_interfaceiter_current(iter, &ci), "REQUIRE");
    // A copy of a live pointer, to show that create refuses to overwrite one.
    cmn_interfaceiter_t *other = iter;
    EXPECT_DEATH(cmn_interfaceiter_create(this, &other), "REQUIRE");
    EXPECT_DEATH(cmn_interfaceiter_create(nullptr, &other), "REQUIRE");
    cmn_interfaceiter_destroy(&iter);
}

TEST(NetProbe, BothFamiliesWorkHere)
{
    EXPECT_EQ(CMN_R_SUCCESS, cmn_net_probeipv4());
    EXPECT_EQ(CMN_R_SUCCESS, cmn_net_probeipv6());
    EXPECT_EQ(CMN_R_SUCCESS, cmn_net_probeipv6()); // cached
}

} // namespace cmn_interface_test
