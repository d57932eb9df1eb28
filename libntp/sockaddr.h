// sockaddr_u: the socket address every program passes around.
//
// One 32-octet union with a generic, an IPv4 and an IPv6 view. Records that
// hold or copy an address (receive buffers, resolver replies, MRU entries)
// copy all 32 octets; lengths handed to the system come from SOCKLEN(), the
// platform's own size of the family's address (sockaddr_in6 is 28 octets).
// Ports and IPv4 addresses are stored in network byte order, as the system
// keeps them; the accessors below convert where their names say "host".
#pragma once

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ntp_types.h"

union sockaddr_u {
    struct sockaddr sa;
    struct sockaddr_in sa4;
    struct sockaddr_in6 sa6;
    u_char octets[32];
};
static_assert(sizeof(sockaddr_u) == 32, "sockaddr_u is 32 octets");

// Family.
inline int AF(const sockaddr_u *p) { return p->sa.sa_family; }
inline void SET_AF(sockaddr_u *p, int af) { p->sa.sa_family = static_cast<sa_family_t>(af); }
inline bool IS_IPV4(const sockaddr_u *p) { return AF(p) == AF_INET; }
inline bool IS_IPV6(const sockaddr_u *p) { return AF(p) == AF_INET6; }

// Port, in host order (IPv4 and IPv6 keep it at the same place).
inline u_short SRCPORT(const sockaddr_u *p) { return ntohs(p->sa4.sin_port); }
inline void SET_PORT(sockaddr_u *p, u_short port) { p->sa4.sin_port = htons(port); }

// IPv4 address: NSRCADR in network order (an lvalue), SRCADR in host order.
inline u_int32 &NSRCADR(sockaddr_u *p) { return p->sa4.sin_addr.s_addr; }
inline u_int32 NSRCADR(const sockaddr_u *p) { return p->sa4.sin_addr.s_addr; }
inline u_int32 SRCADR(const sockaddr_u *p) { return ntohl(p->sa4.sin_addr.s_addr); }
inline void SET_ADDR4N(sockaddr_u *p, u_int32 net) { p->sa4.sin_addr.s_addr = net; }
inline void SET_ADDR4(sockaddr_u *p, u_int32 host) { p->sa4.sin_addr.s_addr = htonl(host); }

// IPv6 address and scope id.
inline struct in6_addr &SOCK_ADDR6(sockaddr_u *p) { return p->sa6.sin6_addr; }
inline const struct in6_addr &SOCK_ADDR6(const sockaddr_u *p) { return p->sa6.sin6_addr; }
inline u_int32 SCOPE(const sockaddr_u *p) { return p->sa6.sin6_scope_id; }
inline void SET_SCOPE(sockaddr_u *p, u_int32 scope) { p->sa6.sin6_scope_id = scope; }

// The platform's length of the address for its family (for bind, sendto,
// getnameinfo ...); the whole union for an unknown family.
inline socklen_t SOCKLEN(const sockaddr_u *p)
{
    if (IS_IPV4(p))
        return sizeof(struct sockaddr_in);
    if (IS_IPV6(p))
        return sizeof(struct sockaddr_in6);
    return sizeof(sockaddr_u);
}

// Clear an address and give it a family (address "any", port 0).
inline void ZERO_SOCK(sockaddr_u *p) { std::memset(p, 0, sizeof(*p)); }
inline void SET_ANYADDR(sockaddr_u *p, int af)
{
    ZERO_SOCK(p);
    SET_AF(p, af);
}

// Same family and address (IPv6: and the same scope id); ports ignored.
inline bool ADDR_EQ(const sockaddr_u *a, const sockaddr_u *b)
{
    if (AF(a) != AF(b))
        return false;
    if (IS_IPV4(a))
        return NSRCADR(a) == NSRCADR(b);
    if (IS_IPV6(a))
        return std::memcmp(&a->sa6.sin6_addr, &b->sa6.sin6_addr, 16) == 0 &&
               SCOPE(a) == SCOPE(b);
    return false;
}

// ADDR_EQ and the same port.
inline bool SOCK_EQ(const sockaddr_u *a, const sockaddr_u *b)
{
    return ADDR_EQ(a, b) && SRCPORT(a) == SRCPORT(b);
}

// The address is the family's wildcard (0.0.0.0 or ::).
inline bool SOCK_UNSPEC(const sockaddr_u *p)
{
    if (IS_IPV4(p))
        return NSRCADR(p) == 0;
    if (IS_IPV6(p))
        return IN6_IS_ADDR_UNSPECIFIED(&p->sa6.sin6_addr);
    return true;
}

// Multicast (224.0.0.0/4 or ff00::/8).
inline bool IS_MCAST(const sockaddr_u *p)
{
    if (IS_IPV4(p))
        return (SRCADR(p) & 0xf0000000u) == 0xe0000000u;
    if (IS_IPV6(p))
        return IN6_IS_ADDR_MULTICAST(&p->sa6.sin6_addr);
    return false;
}
