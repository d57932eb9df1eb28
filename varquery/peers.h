// The peers billboards: one line per association of the server, with its
// remote name, reference id (or local address), stratum, type, last heard,
// poll interval, reach, delay, offset and jitter (or dispersion).
#pragma once

#include <cstddef>
#include <cstdio>

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

// The two layouts: refid and jitter, or the local address and dispersion.
enum peer_layout : int { peervarlist = 1, opeervarlist = 2 };

extern int maxhostlen;  // server column with several hosts; only grows

// The billboards of the server's associations; family AF_INET, AF_INET6 or
// 0 for any.
void dopeers(int showall, FILE *fp, int af);
void doopeers(int showall, FILE *fp, int af);
// One association's line: 1 printed (or of another family), 0 stops the
// billboard.
int dogetpeers(int layout, associd_t associd, FILE *fp, int af);
int doprintpeers(int layout, associd_t associd, int rstatus, size_t datalen, const char *data,
                 FILE *fp, int af);

// Seconds since rec (since reftime when rec is 0; 0 when both are).
long when(const l_fp *now, const l_fp *rec, const l_fp *reftime);
// Seconds as "-", "%ld", "%ldm", "%ldh" or "%ldd"; returns buf.
char *prettyinterval(char *buf, size_t size, long diff);
// The type letter of a local address: m, b, l, - or u.
char decodeaddrtype(const sockaddr_u *sock);

// Tests: the server column back to its start.
void reset_peers(void);
