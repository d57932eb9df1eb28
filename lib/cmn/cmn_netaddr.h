// Network addresses of the platform layer: a family, 16 address octets
// (IPv4 in the first 4), network byte order, and the IPv6 zone (scope id,
// 0 for none). Built from socket addresses and measured for prefixes.
#pragma once

#include <netinet/in.h>

#include "cmn_error.h"
#include "ntp_types.h"
#include "sockaddr.h"

struct cmn_netaddr {
    u_int32 family; // AF_INET or AF_INET6
    union {
        struct in_addr in;
        struct in6_addr in6;
        u_char octets[16];
    } address;
    u_int32 zone;
};
static_assert(sizeof(cmn_netaddr) == 24, "cmn_netaddr is 24 octets");

// The address of a socket address: IPv4 with zone 0, IPv6 with its scope
// id as zone. Any other family is an internal error (INSIST).
void cmn_netaddr_fromsockaddr(cmn_netaddr *t, const sockaddr_u *s);

// Prefix length of a netmask: CMN_R_SUCCESS with *lenp set,
// CMN_R_MASK_NOT_CONTIGUOUS when the ones are not one leading run, or
// CMN_R_NOT_IMPLEMENTED for a family other than IPv4 and IPv6.
cmn_result_t cmn_netaddr_masktoprefixlen(const cmn_netaddr *s, unsigned int *lenp);

// TRUE when a and b have the same family and agree on their first
// prefixlen bits (capped at 32 for IPv4, 128 for IPv6). A non-zero zone of
// b must equal a's zone; a zone-0 b matches any zone of a. Other families:
// FALSE. Both must be given (REQUIRE).
int cmn_netaddr_eqprefix(const cmn_netaddr *a, const cmn_netaddr *b, unsigned int prefixlen);

// Sets the zone of an IPv6 address (REQUIRE: family AF_INET6).
void cmn_netaddr_setzone(cmn_netaddr *na, u_int32 zone);

// TRUE for an IPv6 address in fe80::/10.
int cmn_netaddr_islinklocal(const cmn_netaddr *na);
