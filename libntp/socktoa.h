// Socket addresses as text and back, hashing and network parts.
// Text results are buffers of the shared text ring (stringbuf.h).
#pragma once

#include "ntp_types.h"
#include "sockaddr.h"

// Numeric address: dotted quad (IPv4 and family 0), IPv6 text with
// "%<scope>" when the scope id is set, "(null)" for no address, else
// "(socktoa unknown family %d)". errno is preserved.
char *socktoa(const sockaddr_u *sock);
// "%s:%hu", or "[%s]:%hu" for IPv6. errno is preserved.
char *sockporttoa(const sockaddr_u *sock);
// 127.127.t.u as "<clock name>(u)" or "REFCLK(t,u)"; otherwise socktoa.
char *refnumtoa(const sockaddr_u *num);
// Host name whose forward lookup gives the address back; the numeric text
// when the address has no name; "<numeric> (<name>)" when the check fails.
char *socktohost(const sockaddr_u *sock);

// Numeric address text ("a.b.c.d[:port]", "v6", "[v6]:port"), shorter than
// 80 characters, into *netnum; no name is ever looked up. The port is 123
// unless given. Returns 1, or 0 with *netnum untouched.
int decodenetnum(const char *num, sockaddr_u *netnum);

// 16-bit hash over family and address (not port or scope).
u_short sock_hash(const sockaddr_u *addr);
// Prefix length of a netmask held as an address, -1 when not contiguous.
int sockaddr_masktoprefixlen(const sockaddr_u *psa);
// The network part of an address, in the next of 8 records used in turn.
// An unknown family is fatal ("netof unknown AF %d", exit status 1).
sockaddr_u *netof(const sockaddr_u *hostaddr);
