// Interface rules (see nic_rules.h).
#include "nic_rules.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>

#include "alloc.h"
#include "cmn_assert.h"
#include "cmn_netaddr.h"
#include "interface.h"
#include "logging.h"
#include "socktoa.h"

// Decides how each local address is treated by walking a linked list of rules, newest first, until
// one matches. Rules are added at the head with their text already parsed, so matching needs only
// flag, family, name and address comparisons. When nothing matches, the outcome depends on
// loopback, wildcard and virtual-name checks and then on whether the list is empty. The list and
// the virtual address switch are plain globals without locking, and the reset frees the rules and
// restores the switch.
nic_rule *nic_rule_list;
int listen_to_virtual_ips = 1;

// Tries the strict dotted IPv4 form first, then IPv6, as far as af allows. On failure *addr has
// been zeroed, so its earlier content is lost.
int is_ip_address(const char *host, u_short af, sockaddr_u *addr)
{
    REQUIRE(host != nullptr);
    REQUIRE(addr != nullptr);
    ZERO_SOCK(addr);

    if (af == 0 || af == AF_INET) {
        struct in_addr in4;
        if (inet_pton(AF_INET, host, &in4) == 1) {
            SET_AF(addr, AF_INET);
            addr->sa4.sin_addr = in4;
            return TRUE;
        }
    }
    // The limit of 127 characters guarantees that the copy below fits tmpbuf with its terminator
    // and is not cut short.
    if ((af == 0 || af == AF_INET6) && std::strlen(host) < 128) {
        char tmpbuf[128];
        const bool bracketed = *host == '[';
        std::strncpy(tmpbuf, bracketed ? host + 1 : host, sizeof(tmpbuf) - 1);
        tmpbuf[sizeof(tmpbuf) - 1] = '\0';
        // Whatever follows the closing bracket is dropped: "[fe80::1%2]:123" is parsed as
        // "fe80::1%2".
        char *close = bracketed ? std::strchr(tmpbuf, ']') : nullptr;
        if (close != nullptr)
            *close = '\0';

        struct addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET6;
        // AI_NUMERICHOST rules out a name lookup, so a host name fails here instead of waiting on
        // DNS.
        hints.ai_flags = AI_NUMERICHOST;
        struct addrinfo *result = nullptr;
        if (getaddrinfo(tmpbuf, nullptr, &hints, &result) == 0) {
            const bool ok = result != nullptr && result->ai_family == AF_INET6 &&
                            result->ai_addrlen <= sizeof(*addr);
            // The result is copied before freeaddrinfo releases it; the length test above keeps
            // the copy inside *addr.
            if (ok)
                std::memcpy(addr, result->ai_addr, result->ai_addrlen);
            freeaddrinfo(result);
            if (ok)
                return TRUE;
        }
    }
    return FALSE;
}

int is_wildcard_addr(const sockaddr_u *sin)
{
    if (IS_IPV4(sin))
        return NSRCADR(sin) == htonl(INADDR_ANY) ? TRUE : FALSE;
    if (IS_IPV6(sin))
        return std::memcmp(&sin->sa6.sin6_addr, &in6addr_any, sizeof(in6addr_any)) == 0 ? TRUE
                                                                                        : FALSE;
    return FALSE;
}

int addr_eqprefix(const sockaddr_u *a, const sockaddr_u *b, int prefixlen)
{
    cmn_netaddr cmn_a, cmn_b;
    cmn_netaddr_fromsockaddr(&cmn_a, a);
    cmn_netaddr_fromsockaddr(&cmn_b, b);
    // The callee takes an unsigned length, so a negative one is clamped to 0; a bare cast would
    // turn -1 into a huge value.
    return cmn_netaddr_eqprefix(&cmn_a, &cmn_b, prefixlen < 0 ? 0u : static_cast<u_int>(prefixlen));
}

void add_nic_rule(nic_rule_class match_class, const char *if_name, int prefixlen,
                  nic_rule_action action)
{
    auto *rule = static_cast<nic_rule *>(emalloc_zero(sizeof(nic_rule)));
    rule->match_class = match_class;
    rule->action = action;
    // The prefixlen argument counts for MATCH_IFADDR only; other classes keep -1 whatever the
    // caller passes.
    rule->prefixlen = -1;

    if (match_class == MATCH_IFNAME) {
        REQUIRE(if_name != nullptr);
        rule->if_name = estrdup(if_name);
    } else if (match_class == MATCH_IFADDR) {
        REQUIRE(if_name != nullptr);
        const int is_ip = is_ip_address(if_name, 0, &rule->addr);
        REQUIRE(is_ip);
        rule->prefixlen = prefixlen;
    } else {
        REQUIRE(if_name == nullptr);
    }
    // Adding "ignore all" and then "listen eth0" puts the eth0 rule in front, so eth0 is listened
    // on although the older rule matches it too.
    rule->link = nic_rule_list;
    nic_rule_list = rule;
}

const char *action_text(nic_rule_action action)
{
    switch (action) {
    case ACTION_LISTEN:
        return "listen";
    case ACTION_IGNORE:
        return "ignore";
    case ACTION_DROP:
        return "drop";
    }
    // Each known action has returned above, so only a value outside the enum gets here.
    if (debug > 0)
        std::printf("fatal: unknown nic_rule_action %d\n", static_cast<int>(action));
    INSIST(0);
    return "";
}

nic_rule_action interface_action(const char *if_name, const sockaddr_u *if_addr,
                                 u_int32 if_flags)
{
    if (debug > 3)
        std::printf("interface_action: interface %s ", if_name != nullptr ? if_name : "wildcard");

    const bool iswildcard = is_wildcard_addr(if_addr);
    const bool isloopback = (if_flags & INT_LOOPBACK) != 0;

    for (const nic_rule *rule = nic_rule_list; rule != nullptr; rule = rule->link) {
        switch (rule->match_class) {
        case MATCH_ALL:
            // Loopback and wildcard addresses pass over this rule, so an older rule or the
            // defaults below settle them.
            if (!iswildcard && !isloopback) {
                if (debug > 3)
                    std::printf("nic all %s\n", action_text(rule->action));
                return rule->action;
            }
            break;
        case MATCH_IPV4:
            if (IS_IPV4(if_addr)) {
                if (debug > 3)
                    std::printf("nic ipv4 %s\n", action_text(rule->action));
                return rule->action;
            }
            break;
        case MATCH_IPV6:
            if (IS_IPV6(if_addr)) {
                if (debug > 3)
                    std::printf("nic ipv6 %s\n", action_text(rule->action));
                return rule->action;
            }
            break;
        case MATCH_WILDCARD:
            if (iswildcard) {
                if (debug > 3)
                    std::printf("nic wildcard %s\n", action_text(rule->action));
                return rule->action;
            }
            break;
        case MATCH_IFADDR:
            if (rule->prefixlen == -1) {
                if (ADDR_EQ(&rule->addr, if_addr)) {
                    if (debug > 3)
                        std::printf("address match - %s\n", action_text(rule->action));
                    return rule->action;
                }
            } else if (addr_eqprefix(if_addr, &rule->addr, rule->prefixlen)) {
                if (debug > 3)
                    std::printf("subnet address match - %s\n", action_text(rule->action));
                return rule->action;
            }
            break;
        case MATCH_IFNAME:
            // A wildcard comes without a name, and strcasecmp must not be given null.
            if (if_name != nullptr && strcasecmp(if_name, rule->if_name) == 0) {
                if (debug > 3)
                    std::printf("interface name match - %s\n", action_text(rule->action));
                return rule->action;
            }
            break;
        }
    }

    // The order of the defaults matters: loopback and wildcard are settled before the list is
    // tested for being empty, so adding unrelated rules does not change their outcome.
    if (isloopback) {
        if (debug > 3)
            std::printf("default loopback listen\n");
        return ACTION_LISTEN;
    }
    if (iswildcard) {
        if (debug > 3)
            std::printf("default wildcard drop\n");
        return ACTION_DROP;
    }
    // A colon in the name, as in "eth0:1", marks a virtual address.
    if (!listen_to_virtual_ips && if_name != nullptr && std::strchr(if_name, ':') != nullptr) {
        if (debug > 3)
            std::printf("virtual ip - ignore\n");
        return ACTION_IGNORE;
    }
    // One rule of any class is enough to turn the default from listen to ignore: with only "listen
    // eth0", eth1 is ignored.
    if (nic_rule_list == nullptr) {
        if (debug > 3)
            std::printf("default listen\n");
        return ACTION_LISTEN;
    }
    if (debug > 3)
        std::printf("implicit ignore\n");
    return ACTION_IGNORE;
}

void nic_rules_reset(void)
{
    while (nic_rule_list != nullptr) {
        nic_rule *rule = nic_rule_list;
        // The head moves on before the rule is freed, as its link cannot be read afterwards.
        nic_rule_list = rule->link;
        std::free(rule->if_name);
        std::free(rule);
    }
    listen_to_virtual_ips = 1;
}
