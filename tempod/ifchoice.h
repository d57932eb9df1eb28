// Choosing the local interface record (interface.h) that traffic for a
// remote address goes out from: ask the kernel which source address it
// would use (a throw-away UDP socket is connected; no packet is sent),
// else take the record whose address is numerically nearest. Broadcast and
// multicast destinations have their own search; reference clocks
// (127.127.t.u) use the loopback record. A wildcard record is never the
// answer for an association.
#pragma once

#include "interface.h"
#include "ntp_types.h"
#include "sockaddr.h"

struct peer;

// The record an association with the given cast flags is to use for
// srcadr (dstadr: a preferred record or null); null when none fits.
local_interface *select_peerinterface(struct peer *peer, sockaddr_u *srcadr,
                                      local_interface *dstadr);
// The record the kernel would send from, or the family's wildcard record.
local_interface *findinterface(sockaddr_u *addr);
// The kernel's choice (bcast: with SO_BROADCAST), else the nearest record;
// records with a flag in `flags` or with ignore_packets are refused.
local_interface *findlocalinterface(sockaddr_u *addr, u_int32 flags, int bcast);
// The record of addr's family whose address is nearest (earliest on a tie).
local_interface *findclosestinterface(sockaddr_u *addr, u_int32 flags);
// Address distance of a1 and a2 (same family, REQUIRE) into *dist.
void calc_addr_distance(sockaddr_u *dist, const sockaddr_u *a1, const sockaddr_u *a2);
// -1, 0 or 1 (same family, REQUIRE).
int cmp_addr_distance(const sockaddr_u *d1, const sockaddr_u *d2);
// The record listed for addr, or null (also when its flags share a bit
// with `flags`).
local_interface *getinterface(sockaddr_u *addr, u_int32 flags);
// The record to send a broadcast / multicast to addr from, or the
// family's wildcard record.
local_interface *findbcastinter(sockaddr_u *addr);
// The record's address as text, "<null>" for none.
const char *localaddrtoa(local_interface *la);

