// The cache of the server's association list: association IDs with their
// status words, sorted by ID. Opening a host empties it; "&N" arguments
// index it.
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

// Reads the association list into the cache: 1 on success, 0 on failure.
int dogetassoc(FILE *fp);
// Enlarges the cache by one step (1016 entries first, then 1024 more).
void grow_assoc_cache(void);
// Sorts the cache by ascending association ID.
void sortassoc(void);

// Tests: an empty cache.
void reset_assoc_cache(void);
