// quickclock's text and dump functions: packets and time stamps for the
// debug output, addresses and dates for the result line.
#pragma once

#include <cstdio>
#include <netdb.h>
#include <sys/time.h>

#include "sockaddr.h"
#include "timevals.h"

#define TV_STR_LEN 48

// Hex dump of a packet between lines of 80 dashes.
void pkt_output(const void *pkt, int pkt_length, FILE *output);
// "%s\n" of prettydate().
void l_fp_output(const l_fp *ts, FILE *output);
// The 8 octets of a time stamp in base 2 and in decimal.
void l_fp_output_bin(const l_fp *ts, FILE *output);
void l_fp_output_dec(const l_fp *ts, FILE *output);
// Allocated texts of an address (no port); the caller frees them.
char *addrinfo_to_str(const struct addrinfo *addr);
char *ss_to_str(const sockaddr_u *saddr);
// Allocated local date and time with microseconds and the zone's offset
// from UTC, "2026-07-01 14:00:00.000123 (+0200)"; the caller frees it.
char *tv_to_str(const struct timeval *tv);
// "name address", or the address alone when the name is its text; in the
// shared text ring.
const char *hostnameaddr(const char *hostname, const sockaddr_u *addr);
