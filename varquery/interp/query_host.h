// Host names and addresses as both query programs look them up: the host
// a program opens, and the address arguments of commands.
#pragma once

#include <netdb.h>

#include "sockaddr.h"

// The addresses of a host operand for opening it: "[name]" names the host
// by the text inside the brackets (cut to 255 characters; without the
// closing bracket nothing is looked up and nothing printed). The name is
// looked up as a numeric address first, then with canonical names for the
// configured families, then with canonical names alone (UDP, service
// "ntp", family fam). A failure prints the resolver's text on the error
// stream. The list is the caller's (freeaddrinfo); nullptr when none.
struct addrinfo *query_resolve_host(const char *hname, int fam);

// The address of an argument: a numeric text (with an optional port) as
// it is, else the first address a lookup in family af finds, after
// "***Can't find host %s" when none. fullhost (256 octets, may be nullptr)
// receives the canonical name or the reverse lookup's. 1 found, 0 not.
int query_lookup_address(const char *hname, sockaddr_u *num, char *fullhost, int af);
