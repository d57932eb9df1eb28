// Interface rules: whether an address met by the interface scan (or a
// wildcard) is listened on, ignored, or opened with its packets dropped.
// Rules are only ever added; the newest is checked first and the first
// match decides; without a match fixed defaults apply.
#pragma once

#include "ntp_types.h"
#include "sockaddr.h"

enum nic_rule_class {
    MATCH_ALL = 0,      // every address that is neither loopback nor a wildcard
    MATCH_IPV4 = 1,     // every IPv4 address (loopback and wildcard included)
    MATCH_IPV6 = 2,     // every IPv6 address (loopback and wildcard included)
    MATCH_WILDCARD = 3, // the two wildcard addresses
    MATCH_IFNAME = 4,   // interface name, letter case ignored
    MATCH_IFADDR = 5    // address, exact (prefixlen -1) or by prefix
};

enum nic_rule_action {
    ACTION_LISTEN = 0, // open the address and serve it
    ACTION_IGNORE = 1, // do not open it
    ACTION_DROP = 2    // open it with ignore_packets set
};

struct nic_rule {
    nic_rule *link;
    nic_rule_action action;
    nic_rule_class match_class;
    char *if_name;  // MATCH_IFNAME only (owned copy)
    sockaddr_u addr; // MATCH_IFADDR only
    int prefixlen;  // bits, or -1 for an exact address
};

extern nic_rule *nic_rule_list;    // newest first
extern int listen_to_virtual_ips;  // 1; --novirtualips clears it

// Adds a rule at the head of the list. MATCH_IFNAME needs a name,
// MATCH_IFADDR a numeric address text (is_ip_address), the other classes
// no text: anything else is a broken contract (REQUIRE), so callers
// classify their text with is_ip_address first.
void add_nic_rule(nic_rule_class match_class, const char *if_name, int prefixlen,
                  nic_rule_action action);
// The action for an address: if_name null for a wildcard, if_flags the
// interface's INT_* bits (0 for a wildcard).
nic_rule_action interface_action(const char *if_name, const sockaddr_u *if_addr,
                                 u_int32 if_flags);
// "listen", "ignore" or "drop"; any other value is an internal error.
const char *action_text(nic_rule_action action);
// TRUE when host is a numeric address of an allowed family (0 any,
// AF_INET, AF_INET6); IPv6 may be in brackets and keeps its scope id.
// *addr is zeroed first.
int is_ip_address(const char *host, u_short af, sockaddr_u *addr);
// a and b agree on their first prefixlen bits (b's zone, when set, must
// equal a's).
int addr_eqprefix(const sockaddr_u *a, const sockaddr_u *b, int prefixlen);
// TRUE for 0.0.0.0 and ::.
int is_wildcard_addr(const sockaddr_u *sin);

// Tests: frees every rule, listen_to_virtual_ips back to 1.
void nic_rules_reset(void);
