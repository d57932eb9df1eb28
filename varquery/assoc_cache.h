// The cache of the server's association list: association IDs with their
// status words, sorted by ID. Opening a host empties it; "&N" arguments
// index it; the association commands read and print it.
#pragma once

#include <cstddef>
#include <cstdio>

#include "ntp_types.h"

struct assoc_cache_entry {
    associd_t assid;
    u_short status;
};

extern assoc_cache_entry *assoc_cache;  // assoc_cache_slots entries, numassoc in use
extern int numassoc;                    // 0: not read since the host was opened
extern size_t assoc_cache_slots;

// The high octet of a peer status word and its bits.
inline unsigned peer_statval(unsigned status) { return (status >> 8) & 0xff; }
enum : unsigned {
    PST_CONFIG = 0x80,
    PST_AUTHENABLE = 0x40,
    PST_AUTHENTIC = 0x20,
    PST_REACH = 0x10,
    PST_BCAST = 0x08,
};

// Reads the association list into the cache: 1 on success, 0 on failure
// (its message printed).
int dogetassoc(FILE *fp);
// Enlarges the cache by one step (1016 entries first, then 1024 more).
void grow_assoc_cache(void);
// Sorts the cache by ascending association ID.
void sortassoc(void);
int assoccmp(const assoc_cache_entry *a, const assoc_cache_entry *b);
// The status table of the cache: every entry, or only the configured or
// reachable ones.
void printassoc(int showall, FILE *fp);

// Tests: an empty cache.
void reset_assoc_cache(void);
