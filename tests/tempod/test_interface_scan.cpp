// The interface scan over a faked address list, in a private network
// namespace that lets sockets bind addresses it does not have
// (ip_nonlocal_bind), and the multicast-capable lists.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cmn_interface.h"
#include "exit_hook.h"
#include "fake_ifaddrs.h"
#include "init_lib.h"
#include "interface.h"
#include "log_capture.h"
#include "logging.h"
#include "netns.h"
#include "nic_rules.h"
#include "watched_fds.h"

namespace interface_scan_test {

// Flags of an ordinary LAN interface. Tests clear IFF_UP from it to describe one that is down.
const unsigned UPMC = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;

// What msyslog wrote, through a temporary log file.
struct LogCapture : testsupport::LogCapture {
    LogCapture() : testsupport::LogCapture("ifscan") {}
};

// One callback from a scan. The address is kept as text and not as a pointer to the record, since
// a record reported as deleted no longer exists when the test looks at the results.
struct Seen {
    std::string address;
    int action;
};
// data is the third argument of update_interfaces, handed through unchanged. It must point to a
// vector of Seen, because the cast cannot check it.
static void record_action(void *data, interface_info *info)
{
    char buf[INET6_ADDRSTRLEN];
    const sockaddr_u *sin = &info->ep->sin;
    inet_ntop(AF(sin), IS_IPV4(sin) ? static_cast<const void *>(&sin->sa4.sin_addr)
                                    : static_cast<const void *>(&sin->sa6.sin6_addr),
              buf, sizeof(buf));
    static_cast<std::vector<Seen> *>(data)->push_back({buf, info->action});
}

sockaddr_u addr(const char *text, u_short port = 123)
{
    sockaddr_u su;
    EXPECT_TRUE(is_ip_address(text, 0, &su)) << text;
    SET_PORT(&su, port);
    return su;
}

// Each test runs real scans that open real sockets, while the addresses come from the faked list.
// The interface, rule and descriptor state is global, so it is reset on both sides of a test.
class Scan : public ::testing::Test {
protected:
    testsupport::FakeIfaddrs list;
    LogCapture log;

    static void SetUpTestSuite()
    {
        std::string why;
        ASSERT_TRUE(testsupport::enter_private_netns(&why)) << why;
        ASSERT_TRUE(testsupport::write_sysctl("net/ipv4/ip_nonlocal_bind", "1"));
        ASSERT_TRUE(testsupport::write_sysctl("net/ipv6/ip_nonlocal_bind", "1"));
        // The default action of SIGIO ends the process, so one raised for a socket opened by a
        // scan would end the whole test run.
        std::signal(SIGIO, SIG_IGN);
    }
    void SetUp() override
    {
        interface_reset();
        nic_rules_reset();
        watched_fds_reset();
        // Both families are switched on by hand, so that the scans take IPv4 and IPv6 entries
        // alike.
        ipv4_works = ipv6_works = 1;
    }
    void TearDown() override
    {
        // The head is read afresh on each pass, and remove_interface has to unlink it before
        // delete_interface frees it, or the loop would not advance. Closing the sockets also frees
        // port 123 on these addresses for the next test.
        while (ep_list != nullptr) {
            local_interface *ep = ep_list;
            remove_interface(ep); // closes its socket

            delete_interface(ep);
        }
        interface_reset();
        nic_rules_reset();
        watched_fds_reset();
    }
    // Walks ep_list itself, so it does not depend on the separate address list that
    // find_addr_in_list searches. The tests check the two against each other.
    local_interface *find(const char *text)
    {
        const sockaddr_u a = addr(text);
        for (local_interface *ep = ep_list; ep != nullptr; ep = ep->link)
            if (ADDR_EQ(&ep->sin, &a))
                return ep;
        return nullptr;
    }
    // Follows mc_link from mc4_list or mc6_list and keeps the list order, which the tests compare
    // too. A null head gives an empty vector.
    static std::vector<std::string> chain(const local_interface *head)
    {
        std::vector<std::string> out;
        for (; head != nullptr; head = head->mc_link) {
            char buf[INET6_ADDRSTRLEN];
            inet_ntop(AF(&head->sin),
                      IS_IPV4(&head->sin) ? static_cast<const void *>(&head->sin.sa4.sin_addr)
                                          : static_cast<const void *>(&head->sin.sa6.sin6_addr),
                      buf, sizeof(buf));
            out.push_back(buf);
        }
        return out;
    }
};

TEST_F(Scan, CreatesRefreshesAndDeletes)
{
    list.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1/8");
    list.add("eth0", UPMC, "192.0.2.1/24", "192.0.2.255");
    list.add("eth0", UPMC, "192.0.2.2/24", "192.0.2.255");
    list.add("eth1", UPMC & ~IFF_UP, "198.51.100.1/24", "198.51.100.255"); // down
    list.add("lo", IFF_UP | IFF_LOOPBACK, "10.9.0.1/24");                // loopback bit dropped
    list.add("eth2", UPMC, "203.0.113.1/24");                             // no broadcast address
    std::vector<Seen> seen;
    // The return value tells whether a new record was made. Six entries are listed and eth1 is
    // down, which leaves five records.
    EXPECT_EQ(1, update_interfaces(123, record_action, &seen));
    ASSERT_EQ(5u, ninterfaces);
    // The entry has IFF_BROADCAST but no broadcast address, so INT_BROADCAST is not set.
    EXPECT_EQ(INT_UP | INT_MULTICAST, find("203.0.113.1")->flags);
    EXPECT_EQ(nullptr, find("198.51.100.1"));

    local_interface *lo = find("127.0.0.1");
    local_interface *two = find("192.0.2.2");
    ASSERT_NE(nullptr, lo);
    ASSERT_NE(nullptr, two);
    EXPECT_EQ(lo, loopback_interface);
    EXPECT_EQ(INT_UP | INT_LOOPBACK, lo->flags);
    EXPECT_EQ(INT_UP, find("10.9.0.1")->flags);
    EXPECT_EQ(INT_UP | INT_BROADCAST | INT_MULTICAST, two->flags);
    EXPECT_EQ(0, two->ignore_packets);
    // New entries go to the front, so the last address scanned comes first. The two lo addresses
    // are absent because their entries lack IFF_MULTICAST.
    EXPECT_EQ(std::vector<std::string>({"203.0.113.1", "192.0.2.2", "192.0.2.1"}),
              chain(mc4_list));
    EXPECT_EQ(two, find_addr_in_list(&two->sin));
    EXPECT_EQ(1, log.count("Listen normally on 2 eth0 192.0.2.2:123"));
    EXPECT_EQ(5u, seen.size());

    // Second scan: 192.0.2.2 is down, 203.0.113.1 has gone, the rest is present.
    list.clear();
    list.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1/8");
    list.add("eth0", UPMC, "192.0.2.1/24", "192.0.2.255");
    list.add("eth0", UPMC & ~IFF_UP, "192.0.2.2/24", "192.0.2.255");
    list.add("lo", IFF_UP | IFF_LOOPBACK, "10.9.0.1/24");
    seen.clear();
    // Returns 0 although two records go away, because refreshing and deleting do not count as
    // making something new.
    EXPECT_EQ(0, update_interfaces(123, record_action, &seen));
    EXPECT_EQ(3u, ninterfaces);
    EXPECT_EQ(nullptr, find("203.0.113.1"));
    EXPECT_EQ(nullptr, find("192.0.2.2"));
    const sockaddr_u gone = addr("192.0.2.2");
    EXPECT_EQ(nullptr, find_addr_in_list(&gone));
    EXPECT_EQ(std::vector<std::string>({"192.0.2.1"}), chain(mc4_list));
    EXPECT_EQ(1, log.count("Deleting interface #2 eth0, 192.0.2.2#123, interface stats: "
                           "received=0, sent=0, dropped=0, active_time=0 secs"));
    // Three refreshed records are reported first, then the two deletions. Records that the scan
    // did not meet can be told apart only after the whole list has been read.
    ASSERT_EQ(5u, seen.size());
    EXPECT_EQ("192.0.2.2", seen[3].address);
    EXPECT_EQ(IFS_DELETED, seen[3].action);
    EXPECT_EQ("203.0.113.1", seen[4].address);
    EXPECT_EQ(IFS_DELETED, seen[4].action);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(IFS_EXISTS, seen[i].action);

    // A failing iterator changes nothing.
    list.fail_errno = ENOMEM;
    EXPECT_EQ(0, update_interfaces(123, nullptr, nullptr));
    EXPECT_EQ(3u, ninterfaces);
}

TEST_F(Scan, RecordThatLostItsSocketIsReplacedOnce)
{
    list.add("eth0", UPMC, "192.0.2.1/24", "192.0.2.255");
    update_interfaces(123, nullptr, nullptr);
    ASSERT_EQ(1u, ninterfaces);
    local_interface *old = ep_list;
    // The descriptor is closed and set to -1 by hand, which leaves a listed record without a
    // socket.
    close_and_delete_fd_from_list(old->fd);
    old->fd = -1;

    EXPECT_EQ(1, update_interfaces(123, nullptr, nullptr));
    // The old record is replaced, not joined by a second one. Its number 0 is not used again, so
    // the new record gets 1. From here the test reads ep_list afresh, since old points to the
    // record that was replaced.
    ASSERT_EQ(1u, ninterfaces);
    EXPECT_NE(-1, ep_list->fd);
    EXPECT_EQ(1u, ep_list->ifnum);
    const sockaddr_u a = addr("192.0.2.1");
    // The address list must lead to the new record, as an entry for the old one would point to a
    // deleted object.
    EXPECT_EQ(ep_list, find_addr_in_list(&a));
    EXPECT_EQ(0, update_interfaces(123, nullptr, nullptr)); // nothing more to make
    EXPECT_EQ(1u, ninterfaces);
}

TEST_F(Scan, OneAddressUnderTwoNamesIsOneRecord)
{
    list.add("eth0", UPMC, "192.0.2.1/24", "192.0.2.255");
    list.add("eth1", UPMC, "192.0.2.1/24", "192.0.2.255");
    update_interfaces(123, nullptr, nullptr);
    ASSERT_EQ(1u, ninterfaces);
    // The second name does not open a second socket. It changes the name of the record that the
    // first one made.
    EXPECT_STREQ("*multiple*", ep_list->name);
    EXPECT_EQ(0, ep_list->ignore_packets);
    // and again at the next scan, with nothing doubled
    update_interfaces(123, nullptr, nullptr);
    ASSERT_EQ(1u, ninterfaces);
    EXPECT_STREQ("*multiple*", ep_list->name);
    // The record must be linked into the multicast list only once. A second insertion of the same
    // record would corrupt the chain.
    EXPECT_EQ(1u, chain(mc4_list).size());
}

TEST_F(Scan, DisagreeingRulesDisableTheAddress)
{
    add_nic_rule(MATCH_IFNAME, "eth0", -1, ACTION_LISTEN);
    add_nic_rule(MATCH_IFNAME, "eth1", -1, ACTION_DROP);
    list.add("eth0", UPMC, "192.0.2.1/24", "192.0.2.255");
    list.add("eth1", UPMC, "192.0.2.1/24", "192.0.2.255");
    list.add("eth2", UPMC, "192.0.2.3/24", "192.0.2.255"); // implicit ignore
    update_interfaces(123, nullptr, nullptr);
    ASSERT_EQ(1u, ninterfaces);
    EXPECT_EQ(1, ep_list->ignore_packets);
    // The record already bears the name *multiple* when the message is written, which is why eth0
    // does not appear in it.
    EXPECT_EQ(1, log.count("WARNING: conflicting enable configuration for interfaces eth1 and "
                           "*multiple* for address 192.0.2.1 - unsupported configuration - "
                           "address DISABLED"));
    // The conflict is found again on each scan, and the address must stay disabled and not go back
    // to listening.
    update_interfaces(123, nullptr, nullptr);
    EXPECT_EQ(1, ep_list->ignore_packets);
    EXPECT_EQ(1u, ninterfaces);
    // It entered the multicast list while it listened; once gone it is off
    // the list too.
    EXPECT_EQ(1u, chain(mc4_list).size());
    list.clear();
    update_interfaces(123, nullptr, nullptr);
    EXPECT_EQ(0u, ninterfaces);
    EXPECT_EQ(nullptr, mc4_list);
}

TEST_F(Scan, DropRuleOpensWithIgnorePacketsAndStaysOffTheMulticastList)
{
    add_nic_rule(MATCH_ALL, nullptr, -1, ACTION_DROP);
    list.add("eth0", UPMC, "192.0.2.1/24", "192.0.2.255");
    update_interfaces(123, nullptr, nullptr);
    ASSERT_EQ(1u, ninterfaces);
    // Dropping is not the same as ignoring: the socket is open and bound, and only the record's
    // flag has the packets thrown away.
    EXPECT_NE(-1, ep_list->fd);
    EXPECT_EQ(1, ep_list->ignore_packets);
    EXPECT_EQ(nullptr, mc4_list);
    EXPECT_EQ(1, log.count("Listen and drop on 0 eth0 192.0.2.1:123"));
}

TEST_F(Scan, FailedSocketUsesItsNumberAndIsRetried)
{
    // Someone else holds 192.0.2.9:123 without SO_REUSEADDR.
    const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_u b = addr("192.0.2.9");
    // The blocker can bind this address only because of the ip_nonlocal_bind setting made for the
    // suite.
    ASSERT_EQ(0, bind(blocker, &b.sa, sizeof(b.sa4)));

    list.add("eth0", UPMC, "192.0.2.1/24", "192.0.2.255");
    list.add("eth0", UPMC, "192.0.2.9/24", "192.0.2.255");
    list.add("eth0", UPMC, "192.0.2.3/24", "192.0.2.255");
    update_interfaces(123, nullptr, nullptr);
    EXPECT_EQ(2u, ninterfaces);
    EXPECT_EQ(0u, find("192.0.2.1")->ifnum);
    EXPECT_EQ(2u, find("192.0.2.3")->ifnum);
    EXPECT_EQ(1, log.count("unable to create socket on eth0 (1) for 192.0.2.9#123"));
    EXPECT_EQ(1, log.count("failed to init interface for address 192.0.2.9"));

    close(blocker);
    // With the blocker closed, the next scan makes just the missing record. It gets the next free
    // number, 3, and not the 1 of the failed attempt.
    EXPECT_EQ(1, update_interfaces(123, nullptr, nullptr));
    ASSERT_NE(nullptr, find("192.0.2.9"));
    EXPECT_EQ(3u, find("192.0.2.9")->ifnum);
}

TEST_F(Scan, IPv6MulticastSourcePreferenceInBothScanOrders)
{
    list.indexes = {{"eth0", 1}}; // lo's index: link-local binds need a real one
    const char *ll = "fe80::1/64";
    const char *global = "2001:db8::1/64";
    // Octet 8 is the first of the interface part. Here it is 0x02, with the bit set. In the other
    // address it is 0x3c, binary 00111100, with the bit clear.
    const char *univ = "2001:db8:1::211:22ff:fe33:4455/64";  // octet 8 has 0x02
    const char *local = "2001:db8:1::3c11:22ff:fe33:4456/64"; // octet 8 lacks it
    // The choice must not depend on which address is scanned first, so each pair runs both ways. A
    // global address displaces the link-local one, and on one subnet the address with the bit set
    // wins. The last case has two subnets, so one address of each stays, the later one in front.
    // inet_ntop leaves a single zero group as 0, hence "2001:db8:1:0:211".
    const struct {
        std::vector<const char *> order;
        std::vector<std::string> want;
    } cases[] = {
        {{ll, global}, {"2001:db8::1"}},
        {{global, ll}, {"2001:db8::1"}},
        {{univ, local}, {"2001:db8:1:0:211:22ff:fe33:4455"}},
        {{local, univ}, {"2001:db8:1:0:211:22ff:fe33:4455"}},
        {{local, univ, global, ll}, {"2001:db8::1", "2001:db8:1:0:211:22ff:fe33:4455"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order.front());
        // gtest calls these once per test, so each case has to run them itself to start without
        // records. The faked list is not touched by either and is cleared separately.
        TearDown();
        SetUp();
        list.clear();
        for (const char *a : c.order)
            list.add("eth0", UPMC, a, nullptr, std::strncmp(a, "fe80", 4) == 0 ? 1 : 0);
        update_interfaces(123, nullptr, nullptr);
        // An address that loses the preference still has its record and socket. It is only kept
        // off the multicast list.
        EXPECT_EQ(c.order.size(), ninterfaces);
        EXPECT_EQ(c.want, chain(mc6_list));
    }
}

// add_interface on hand-made records (no socket): the privacy flag and
// other names.
TEST_F(Scan, MulticastListRules)
{
    // Hand-made records allow INT_PRIVACY to be set directly. They skip the address list, which
    // add_interface does not need for the multicast chains checked here.
    auto make = [](const char *name, const char *text, const char *mask, u_int32 flags) {
        local_interface proto;
        init_interface(&proto);
        std::strcpy(proto.name, name);
        proto.sin = addr(text);
        proto.mask = addr(mask);
        proto.family = static_cast<u_short>(AF(&proto.sin));
        proto.flags = flags;
        local_interface *ep = new_interface(&proto);
        add_interface(ep);
        return ep;
    };
    const char *m64 = "ffff:ffff:ffff:ffff::";
    const u_int32 MC = INT_UP | INT_MULTICAST;
    for (int order = 0; order < 2; order++) {
        SCOPED_TRACE(order);
        TearDown();
        SetUp();
        // privacy loses to a stable address on one subnet (both univ bits clear)
        if (order == 0) {
            make("eth0", "2001:db8::aaaa:1", m64, MC | INT_PRIVACY);
            make("eth0", "2001:db8::bbbb:2", m64, MC);
        } else {
            make("eth0", "2001:db8::bbbb:2", m64, MC);
            make("eth0", "2001:db8::aaaa:1", m64, MC | INT_PRIVACY);
        }
        // other names, other subnets and IPv4 never displace each other
        make("eth1", "fe80::9", m64, MC);
        // A privacy address is still listed when its subnet has no stable one.
        make("eth0", "2001:db8:2::1", m64, MC | INT_PRIVACY);
        make("eth0", "192.0.2.1", "255.255.255.0", MC);
        make("eth0", "192.0.2.2", "255.255.255.0", MC);
        make("lo", "127.0.0.1", "255.0.0.0", MC | INT_LOOPBACK);
        // fe80::9 was added after bbbb:2 but stands last, so a link-local address goes behind the
        // global ones, while a new global address goes to the front.
        EXPECT_EQ(std::vector<std::string>({"2001:db8:2::1", "2001:db8::bbbb:2", "fe80::9"}),
                  chain(mc6_list));
        EXPECT_EQ(std::vector<std::string>({"192.0.2.2", "192.0.2.1"}), chain(mc4_list));
    }
}

TEST_F(Scan, WildcardsListenAndDropAndASecondBindExits)
{
    create_wildcards(123);
    ASSERT_NE(nullptr, any6_interface);
    ASSERT_NE(nullptr, any_interface);
    EXPECT_STREQ("v6wildcard", any6_interface->name);
    EXPECT_EQ(INT_UP | INT_WILDCARD, any6_interface->flags);
    EXPECT_EQ(INT_UP | INT_BROADCAST | INT_WILDCARD, any_interface->flags);
    EXPECT_EQ(1, any_interface->ignore_packets);
    // The IPv6 wildcard is created first and takes number 0, the IPv4 one takes 1, and addresses
    // found by scans continue from 2.
    EXPECT_EQ(0u, any6_interface->ifnum);
    EXPECT_EQ(1, log.count("Listen and drop on 0 v6wildcard [::]:123"));
    EXPECT_EQ(1, log.count("Listen and drop on 1 v4wildcard 0.0.0.0:123"));

    // Per-address sockets share the port with the wildcards.
    list.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1/8");
    list.add("lo", IFF_UP | IFF_LOOPBACK, "::1/128");
    update_interfaces(123, nullptr, nullptr);
    EXPECT_EQ(4u, ninterfaces);
    EXPECT_EQ(1, log.count("Listen normally on 2 lo [::1]:123"));
    EXPECT_EQ(1, log.count("Listen normally on 3 lo 127.0.0.1:123"));

    // A wildcard that cannot be bound ends the daemon.
    EXPECT_EXIT(
        {
            interface_reset();
            create_wildcards(123);
        },
        ::testing::ExitedWithCode(1), "");
    // The exit test runs in a child process. The test process still holds the wildcard sockets, so
    // the child's bind fails even after its reset. The log is a file, so the child's message can
    // be counted here.
    EXPECT_EQ(1, log.count("unable to bind to wildcard address :: - another process may be "
                           "running - EXITING"));
}

} // namespace interface_scan_test
