// Interface rules: rule order, classes, defaults, numeric address texts.
#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface.h"
#include "nic_rules.h"
#include "test_paths.h"

namespace nic_rules_test {

// Checks which action the interface rules give for a name, an address and flags, and how address
// texts are parsed. addr() turns a text into an address through is_ip_address(), so the rule tests
// lean on the parser that a later test checks by itself. The rules are a global list: a test
// resets it, adds rules with add_nic_rule(), asks interface_action() and resets it again. Rules
// added later are looked at first, so the order of the calls is part of what is tested.
sockaddr_u addr(const char *text)
{
    sockaddr_u su;
    EXPECT_TRUE(is_ip_address(text, 0, &su)) << text;
    return su;
}

// One add_nic_rule() call as data. In the table, text is null for the class rules and prefixlen is
// -1 where no prefix is given; for an address rule that means the exact address, its scope
// included.
struct Rule {
    nic_rule_class cls;
    const char *text;
    int prefixlen;
    nic_rule_action action;
};
struct Query {
    const char *name; // null: a wildcard
    const char *address;
    u_int32 flags;
    nic_rule_action want;
};
struct Scenario {
    const char *what;
    // Goes into listen_to_virtual_ips. At 0 a name with a colon, such as eth0:1, is ignored unless
    // a rule catches it first.
    int virtual_ips;
    std::vector<Rule> rules; // added in this order (the last is checked first)
    std::vector<Query> queries;
};

const u_int32 UP = INT_UP;
const u_int32 LO = INT_UP | INT_LOOPBACK;

TEST(InterfaceAction, RuleTable)
{
    const Scenario scenarios[] = {
        {"no rules", 1, {},
         {{"eth0", "192.0.2.1", UP, ACTION_LISTEN},
          {"eth0:1", "192.0.2.2", UP, ACTION_LISTEN},
          {nullptr, "0.0.0.0", 0, ACTION_DROP},
          {nullptr, "::", 0, ACTION_DROP},
          {"lo", "127.0.0.1", LO, ACTION_LISTEN}}},
        {"no virtual ips", 0, {},
         {{"eth0:1", "192.0.2.2", UP, ACTION_IGNORE},
          {"eth0", "192.0.2.1", UP, ACTION_LISTEN}}},
        {"a rule is checked before the colon rule", 0,
         {{MATCH_IFNAME, "eth0:1", -1, ACTION_LISTEN}},
         {{"eth0:1", "192.0.2.2", UP, ACTION_LISTEN},
          {"eth0:2", "192.0.2.3", UP, ACTION_IGNORE}}},
        {"one name rule; letter case ignored; implicit ignore", 1,
         {{MATCH_IFNAME, "eth0", -1, ACTION_LISTEN}},
         {{"eth0", "192.0.2.1", UP, ACTION_LISTEN},
          {"ETH0", "192.0.2.1", UP, ACTION_LISTEN},
          {"eth1", "198.51.100.1", UP, ACTION_IGNORE},
          {"lo", "127.0.0.1", LO, ACTION_LISTEN},
          {nullptr, "0.0.0.0", 0, ACTION_DROP}}},
        {"newest first: drop all after listen address", 1,
         {{MATCH_IFADDR, "192.0.2.1", -1, ACTION_LISTEN}, {MATCH_ALL, nullptr, -1, ACTION_DROP}},
         {{"eth0", "192.0.2.1", UP, ACTION_DROP},
          {"lo", "127.0.0.1", LO, ACTION_LISTEN},
          {nullptr, "0.0.0.0", 0, ACTION_DROP}}},
        {"newest first: listen address after drop all", 1,
         {{MATCH_ALL, nullptr, -1, ACTION_DROP}, {MATCH_IFADDR, "192.0.2.1", -1, ACTION_LISTEN}},
         {{"eth0", "192.0.2.1", UP, ACTION_LISTEN}, {"eth0", "192.0.2.2", UP, ACTION_DROP}}},
        {"class all skips loopback and wildcards", 1,
         {{MATCH_ALL, nullptr, -1, ACTION_IGNORE}},
         {{"lo", "127.0.0.1", LO, ACTION_LISTEN},
          {"lo", "::1", LO, ACTION_LISTEN},
          {nullptr, "::", 0, ACTION_DROP},
          {"eth0", "2001:db8::1", UP, ACTION_IGNORE}}},
        {"class ipv4 takes loopback and the wildcard", 1,
         {{MATCH_IPV4, nullptr, -1, ACTION_IGNORE}},
         {{"lo", "127.0.0.1", LO, ACTION_IGNORE},
          {nullptr, "0.0.0.0", 0, ACTION_IGNORE},
          {"lo", "::1", LO, ACTION_LISTEN},
          {"eth0", "2001:db8::1", UP, ACTION_IGNORE}}}, // implicit ignore
        {"class ipv6 takes loopback and the wildcard", 1,
         {{MATCH_IPV6, nullptr, -1, ACTION_DROP}},
         {{"lo", "::1", LO, ACTION_DROP},
          {nullptr, "::", 0, ACTION_DROP},
          {"lo", "127.0.0.1", LO, ACTION_LISTEN}}},
        {"class wildcard", 1,
         {{MATCH_WILDCARD, nullptr, -1, ACTION_LISTEN}},
         {{nullptr, "0.0.0.0", 0, ACTION_LISTEN},
          {nullptr, "::", 0, ACTION_LISTEN},
          {"eth0", "192.0.2.1", UP, ACTION_IGNORE}}},
        {"a name rule never matches a wildcard", 1,
         {{MATCH_IFNAME, "v4wildcard", -1, ACTION_IGNORE}},
         {{nullptr, "0.0.0.0", 0, ACTION_DROP}}},
        {"exact IPv6 address: the same scope only", 1,
         {{MATCH_IFADDR, "fe80::1%2", -1, ACTION_DROP}},
         {{"eth0", "fe80::1%2", UP, ACTION_DROP},
          {"eth0", "fe80::1%3", UP, ACTION_IGNORE},
          {"eth0", "fe80::1", UP, ACTION_IGNORE}}},
        {"prefix rule", 1,
         {{MATCH_IFADDR, "192.0.2.0", 24, ACTION_DROP}, {MATCH_IFADDR, "2001:db8::", 32, ACTION_LISTEN}},
         {{"eth0", "192.0.2.77", UP, ACTION_DROP},
          {"eth0", "192.0.3.1", UP, ACTION_IGNORE},
          {"eth0", "2001:db8:ffff::1", UP, ACTION_LISTEN},
          {"eth0", "2001:db9::1", UP, ACTION_IGNORE}}},
    };
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.what);
        // A rule left over from the scenario before would not only match by itself: it would also
        // turn the default for unmatched addresses from listen to ignore.
        nic_rules_reset();
        listen_to_virtual_ips = s.virtual_ips;
        for (const Rule &r : s.rules)
            add_nic_rule(r.cls, r.text, r.prefixlen, r.action);
        for (const Query &q : s.queries) {
            const sockaddr_u a = addr(q.address);
            EXPECT_EQ(q.want, interface_action(q.name, &a, q.flags))
                << (q.name ? q.name : "wildcard") << " " << q.address;
        }
    }
    nic_rules_reset();
}

TEST(InterfaceAction, PrefixRulesAgreeWithPythonIpaddress)
{
    // Generated by tests/tempod/data/gen_nic_prefix_cases.py.
    std::ifstream in(testsupport::source_path("tests/tempod/data/nic_prefix_cases.txt"));
    ASSERT_TRUE(in.good());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string rule, address;
        int prefixlen = 0, inside = 0;
        // A line holds the rule's address, its prefix length, the address to try and 1 if that
        // lies inside the prefix, else 0. A line that does not parse ends the test instead of
        // being passed over.
        ASSERT_TRUE(fields >> rule >> prefixlen >> address >> inside) << line;
        nic_rules_reset();
        add_nic_rule(MATCH_IFADDR, rule.c_str(), prefixlen, ACTION_DROP);
        const sockaddr_u a = addr(address.c_str());
        // The rule stands alone, so an address outside the prefix falls to the implicit ignore,
        // and the two results cannot be confused.
        EXPECT_EQ(inside ? ACTION_DROP : ACTION_IGNORE, interface_action("eth0", &a, UP)) << line;
        n++;
    }
    // An empty or shortened file would go through the loop without testing much, so more than 200
    // cases are demanded.
    EXPECT_GT(n, 200);
    nic_rules_reset();
}

TEST(IsIpAddress, Texts)
{
    // Behind the 5 characters of [::1] these make texts of 127 and 128, the two sides of the
    // length limit. The accepted one also shows that characters after the closing bracket do not
    // matter.
    const std::string pad122(122, 'x'), pad123(123, 'x');
    struct Case {
        std::string text;
        // 0 lets the text be of either family; AF_INET or AF_INET6 refuses the other one.
        u_short af;
        int ok;
        int family;
        const char *canon; // inet_ntop form
        u_int32 scope;
    };
    const Case cases[] = {
        {"192.0.2.1", 0, TRUE, AF_INET, "192.0.2.1", 0},
        {"192.0.2.1", AF_INET, TRUE, AF_INET, "192.0.2.1", 0},
        {"192.0.2.1", AF_INET6, FALSE, 0, "", 0},
        {"::1", AF_INET, FALSE, 0, "", 0},       // AF_INET never tries IPv6
        {"[::1]", AF_INET, FALSE, 0, "", 0},
        {"[::1]", 0, TRUE, AF_INET6, "::1", 0},
        {"::1", AF_INET6, TRUE, AF_INET6, "::1", 0},
        {"fe80::1%3", 0, TRUE, AF_INET6, "fe80::1", 3},
        {"[fe80::2%4]", 0, TRUE, AF_INET6, "fe80::2", 4},
        {"[::1]" + pad122, 0, TRUE, AF_INET6, "::1", 0},  // 127 characters
        {"[::1]" + pad123, 0, FALSE, 0, "", 0},          // 128 characters
        {"::1]", 0, FALSE, 0, "", 0},            // brackets only around the whole text
        {"eth0", 0, FALSE, 0, "", 0},
        {"localhost", 0, FALSE, 0, "", 0},              // numeric only
        {"", 0, FALSE, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        sockaddr_u su;
        // The pattern makes the zero check below mean something: after a refused text the
        // structure can be all zero only if is_ip_address() cleared it.
        std::memset(&su, 0xaa, sizeof(su));
        ASSERT_EQ(c.ok, is_ip_address(c.text.c_str(), c.af, &su));
        if (!c.ok) {
            const sockaddr_u zero{};
            EXPECT_EQ(0, std::memcmp(&zero, &su, sizeof(su))); // zeroed first
            continue;
        }
        EXPECT_EQ(c.family, AF(&su));
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(c.family, c.family == AF_INET ? static_cast<const void *>(&su.sa4.sin_addr)
                                                : static_cast<const void *>(&su.sa6.sin6_addr),
                  buf, sizeof(buf));
        EXPECT_STREQ(c.canon, buf);
        // The scope is the number behind the percent sign, 3 in fe80::1%3, and 0 where the text
        // has none. An IPv4 address has no such field to compare.
        if (c.family == AF_INET6) {
            EXPECT_EQ(c.scope, SCOPE(&su));
        }
    }
}

TEST(NicRules, MalformedRulesAndActionsAreBrokenContracts)
{
    // EXPECT_DEATH runs the call in a child process, so the abort happens there and the rule list
    // here is untouched. An address rule needs a numeric text, a name rule needs a name, and
    // MATCH_ALL takes no text.
    EXPECT_DEATH(add_nic_rule(MATCH_IFADDR, "eth0", -1, ACTION_LISTEN), "REQUIRE");
    EXPECT_DEATH(add_nic_rule(MATCH_IFADDR, nullptr, -1, ACTION_LISTEN), "REQUIRE");
    EXPECT_DEATH(add_nic_rule(MATCH_IFNAME, nullptr, -1, ACTION_LISTEN), "REQUIRE");
    EXPECT_DEATH(add_nic_rule(MATCH_ALL, "eth0", -1, ACTION_LISTEN), "REQUIRE");
    EXPECT_STREQ("listen", action_text(ACTION_LISTEN));
    EXPECT_STREQ("ignore", action_text(ACTION_IGNORE));
    EXPECT_STREQ("drop", action_text(ACTION_DROP));
    // 7 is none of the three actions, so there is no text to return and the call has to abort.
    EXPECT_DEATH(action_text(static_cast<nic_rule_action>(7)), "INSIST");
}

TEST(NicRules, WildcardAddresses)
{
    sockaddr_u a = addr("0.0.0.0");
    EXPECT_TRUE(is_wildcard_addr(&a));
    a = addr("::");
    EXPECT_TRUE(is_wildcard_addr(&a));
    a = addr("::1");
    EXPECT_FALSE(is_wildcard_addr(&a));
    a = addr("0.0.0.1");
    EXPECT_FALSE(is_wildcard_addr(&a));
}

} // namespace nic_rules_test
