// Choosing a local interface: address distances, the kernel's choice in a
// private network namespace, and the broadcast / multicast search over a
// hand-made record list (no sockets are opened for the records).
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ifchoice.h"
#include "interface.h"
#include "netns.h"
#include "nic_rules.h"
#include "peer.h"

namespace ifchoice_test {

// A text that does not parse is reported as a failure but does not stop the test, because
// EXPECT_TRUE is not fatal. The port is set after the parse has filled in the address.
sockaddr_u addr(const char *text, u_short port = 123)
{
    sockaddr_u su;
    EXPECT_TRUE(is_ip_address(text, 0, &su)) << text;
    SET_PORT(&su, port);
    return su;
}

// Gives inet_ntop's shortened form, so expected strings must be written the same way: "::101", not
// "0::0101".
std::string text(const sockaddr_u &su)
{
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF(&su), IS_IPV4(&su) ? static_cast<const void *>(&su.sa4.sin_addr)
                                    : static_cast<const void *>(&su.sa6.sin6_addr),
              buf, sizeof(buf));
    return buf;
}

// A record on ep_list and remoteaddr_list, without a socket.
local_interface *rec(const char *name, const char *address, const char *mask, u_int32 flags,
                     int ignore = 0, const char *bcast = nullptr)
{
    local_interface proto;
    init_interface(&proto);
    std::strcpy(proto.name, name);
    proto.sin = addr(address);
    proto.mask = addr(mask);
    proto.family = static_cast<u_short>(AF(&proto.sin));
    proto.flags = flags;
    proto.ignore_packets = ignore;
    if (bcast != nullptr)
        proto.bcast = addr(bcast);
    local_interface *ep = new_interface(&proto);
    // The lists get ep, not proto, because proto ends with this call while the record must stay
    // reachable for the rest of the test.
    add_addr_to_list(&ep->sin, ep);
    add_interface(ep);
    return ep;
}

// Each test starts with just the two wildcard records. Both drop their packets, so the
// nearest-record search passes them by and they come back only as a fallback.
class IfChoice : public ::testing::Test {
protected:
    // Without a cast flag, select_peerinterface goes by the kernel's source address instead of the
    // broadcast search.
    peer unicast{}; // cast flags 0
    // Runs once for the suite, so the namespace is shared: an address that one test puts on lo is
    // still there for the tests after it.
    static void SetUpTestSuite()
    {
        std::string why;
        ASSERT_TRUE(testsupport::enter_private_netns(&why)) << why;
    }
    void SetUp() override
    {
        interface_reset();
        any6_interface = rec("v6wildcard", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                             INT_UP | INT_WILDCARD, 1);
        any_interface = rec("v4wildcard", "0.0.0.0", "255.255.255.255",
                            INT_UP | INT_BROADCAST | INT_WILDCARD, 1);
    }
    void TearDown() override { interface_reset(); }
};

TEST(AddrDistance, Vectors)
{
    struct Case {
        const char *a1, *a2, *dist;
    };
    const Case cases[] = {
        {"192.0.2.10", "192.0.2.1", "0.0.0.9"},
        {"192.0.2.1", "192.0.2.10", "0.0.0.9"},
        {"10.0.0.0", "9.255.255.255", "0.0.0.1"},
        {"192.0.2.1", "192.0.2.1", "0.0.0.0"},
        {"fd00::100", "fd00::ff", "::101"}, // no borrow between octets
        {"fd00::ff", "fd00::100", "::101"},
        {"2001:db8::1", "2001:db8::1", "::"},
        {"2001:db8::", "fe80::1", "de7f:f348::1"},
    };
    for (const Case &c : cases) {
        const sockaddr_u a1 = addr(c.a1), a2 = addr(c.a2);
        sockaddr_u d;
        calc_addr_distance(&d, &a1, &a2);
        EXPECT_EQ(AF(&a1), AF(&d));
        EXPECT_EQ(c.dist, text(d)) << c.a1 << " " << c.a2;
    }

    struct Cmp {
        const char *d1, *d2;
        int want;
    };
    const Cmp cmps[] = {
        {"0.0.0.9", "0.0.1.0", -1}, {"0.0.1.0", "0.0.0.9", 1}, {"0.0.0.9", "0.0.0.9", 0},
        {"128.0.0.0", "1.0.0.0", 1}, // unsigned
        {"::101", "::1:0", -1},      {"ff00::", "::ffff", 1}, {"::5", "::5", 0},
    };
    for (const Cmp &c : cmps) {
        const sockaddr_u d1 = addr(c.d1), d2 = addr(c.d2);
        EXPECT_EQ(c.want, cmp_addr_distance(&d1, &d2)) << c.d1 << " " << c.d2;
    }
    const sockaddr_u v4 = addr("0.0.0.1"), v6 = addr("::1");
    // Distances of different families have no order, so both functions abort on a mix. The death
    // test runs the call in a child process and looks for "REQUIRE" in what it prints.
    EXPECT_DEATH(cmp_addr_distance(&v4, &v6), "REQUIRE");
    sockaddr_u d;
    EXPECT_DEATH(calc_addr_distance(&d, &v4, &v6), "REQUIRE");
}

TEST_F(IfChoice, ClosestRecordTiesKeepTheEarlierAndRefusalsAreSkipped)
{
    // The nearest address of all, 1 away from the target, but its record drops packets and must
    // not be chosen.
    local_interface *drop = rec("eth9", "192.0.2.9", "255.255.255.0", INT_UP, 1);
    local_interface *five = rec("eth0", "192.0.2.5", "255.255.255.0", INT_UP);
    local_interface *fifteen = rec("eth1", "192.0.2.15", "255.255.255.0", INT_UP);
    local_interface *v6 = rec("eth0", "fd00::ff", "ffff:ffff:ffff:ffff::", INT_UP);
    sockaddr_u target = addr("192.0.2.10");
    EXPECT_EQ(five, findclosestinterface(&target, 0));
    EXPECT_NE(drop, findclosestinterface(&target, 0));
    // The second argument names flags that rule a record out. Once five carries the loopback flag,
    // the tie is gone and fifteen is left.
    five->flags |= INT_LOOPBACK;
    EXPECT_EQ(fifteen, findclosestinterface(&target, INT_LOOPBACK));
    sockaddr_u target6 = addr("fd00::100");
    EXPECT_EQ(v6, findclosestinterface(&target6, INT_WILDCARD));
    // Every record here has INT_UP, so excluding that flag leaves no candidate and the search
    // returns null, not a wildcard.
    EXPECT_EQ(nullptr, findclosestinterface(&target6, INT_UP));
}

TEST_F(IfChoice, KernelChoiceWildcardAndReferenceClocks)
{
    local_interface *lo4 = rec("lo", "127.0.0.1", "255.0.0.0", INT_UP | INT_LOOPBACK);
    local_interface *lo6 = rec("lo", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                               INT_UP | INT_LOOPBACK);
    // rec() does not set this pointer, and the reference clock cases below depend on it.
    loopback_interface = lo4;

    sockaddr_u a = addr("127.0.0.1");
    EXPECT_EQ(lo4, findinterface(&a));
    EXPECT_EQ(lo4, select_peerinterface(&unicast, &a, nullptr));
    a = addr("::1");
    EXPECT_EQ(lo6, select_peerinterface(&unicast, &a, nullptr));
    EXPECT_EQ(lo6, getinterface(&a, 0));
    // The kernel still picks ::1, but its record carries the excluded flag, and getinterface
    // offers no substitute.
    EXPECT_EQ(nullptr, getinterface(&a, INT_LOOPBACK));

    // No route: the wildcard, which an association never gets.
    a = addr("192.0.2.1");
    EXPECT_EQ(any_interface, findinterface(&a));
    EXPECT_EQ(nullptr, select_peerinterface(&unicast, &a, nullptr));
    a = addr("2001:db8::1");
    EXPECT_EQ(any6_interface, findinterface(&a));

    // Reference clocks use the loopback record, whatever is preferred.
    a = addr("127.127.1.0");
    // The wildcard is passed as the preferred record to show that a reference clock address
    // overrides the preference.
    EXPECT_EQ(lo4, select_peerinterface(&unicast, &a, any_interface));
    loopback_interface = nullptr;
    EXPECT_EQ(nullptr, select_peerinterface(&unicast, &a, nullptr));

    // The kernel's record drops its packets and only loopback is left.
    lo4->ignore_packets = 1;
    a = addr("127.0.0.1");
    // The search for a replacement leaves out loopback records, lo6 is of the other family and the
    // wildcards drop packets, so nothing remains.
    EXPECT_EQ(nullptr, select_peerinterface(&unicast, &a, nullptr));

    EXPECT_STREQ("<null>", localaddrtoa(nullptr));
    EXPECT_STREQ("::1", localaddrtoa(lo6));
}

TEST_F(IfChoice, KernelSourceBeatsTheNumericallyNearest)
{
    ASSERT_EQ(0, testsupport::run_command("ip addr add 10.9.0.1/24 dev lo"));
    local_interface *kernels = rec("lo", "10.9.0.1", "255.255.255.0", INT_UP);
    local_interface *nearer = rec("eth0", "10.9.0.199", "255.255.255.0", INT_UP);
    sockaddr_u a = addr("10.9.0.200");
    EXPECT_EQ(kernels, select_peerinterface(&unicast, &a, nullptr));
    // Dropping on the kernel's record: the nearest other record.
    kernels->ignore_packets = 1;
    EXPECT_EQ(nearer, select_peerinterface(&unicast, &a, nullptr));
    // A preferred record is kept.
    EXPECT_EQ(nearer, select_peerinterface(&unicast, &a, nearer));
}

TEST_F(IfChoice, BroadcastAndMulticastDestinations)
{
    rec("lo", "127.0.0.1", "255.0.0.0", INT_UP | INT_LOOPBACK | INT_MULTICAST);
    rec("eth1", "10.1.0.1", "255.255.0.0", INT_UP | INT_BROADCAST, 0, "10.1.255.255");
    local_interface *lan = rec("eth0", "192.168.1.10", "255.255.255.0",
                               INT_UP | INT_BROADCAST | INT_MULTICAST, 0, "192.168.1.255");
    local_interface *global = rec("eth0", "2001:db8::1", "ffff:ffff:ffff:ffff::",
                                  INT_UP | INT_MULTICAST);
    local_interface *linklocal = rec("eth0", "fe80::1%1", "ffff:ffff:ffff:ffff::",
                                     INT_UP | INT_MULTICAST);

    sockaddr_u a = addr("192.168.1.255");
    EXPECT_EQ(lan, findbcastinter(&a));
    a = addr("192.168.1.77"); // same network under the record's mask
    EXPECT_EQ(lan, findbcastinter(&a));
    a = addr("224.0.1.1"); // the first multicast-capable record that is not loopback
    EXPECT_EQ(lan, findbcastinter(&a));
    // The global record was added first and can do multicast, yet it is passed over because its
    // own address is not link-local.
    a = addr("ff02::101"); // a link-scope group: link-local records only
    EXPECT_EQ(linklocal, findbcastinter(&a));
    a = addr("ff05::101");
    EXPECT_EQ(global, findbcastinter(&a));
    a = addr("2001:db8::77"); // same /64
    EXPECT_EQ(global, findbcastinter(&a));
    a = addr("172.16.0.255");
    EXPECT_EQ(any_interface, findbcastinter(&a));

    // Associations with a cast flag search that way.
    peer *bcast = static_cast<peer *>(calloc(1, sizeof(peer)));
    bcast->cast_flags = MDF_BCAST;
    a = addr("192.168.1.255");
    EXPECT_EQ(lan, select_peerinterface(bcast, &a, nullptr));
    // findbcastinter answers with the wildcard here, as shown above, and select_peerinterface
    // turns that into null.
    a = addr("172.16.0.255");
    EXPECT_EQ(nullptr, select_peerinterface(bcast, &a, nullptr));
    free(bcast);
}

} // namespace ifchoice_test
