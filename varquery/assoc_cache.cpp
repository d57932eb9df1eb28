// The association cache (see assoc_cache.h).
#include "assoc_cache.h"

#include <algorithm>
#include <cstdlib>

#include "alloc.h"

assoc_cache_entry *assoc_cache = nullptr;
int numassoc = 0;
size_t assoc_cache_slots = 0;

void grow_assoc_cache(void)
{
    static constexpr size_t prior_sz = 4064;  // the first allocation, in octets
    const size_t octets = assoc_cache_slots * sizeof(assoc_cache_entry);
    const size_t new_octets = octets == 0 ? prior_sz : octets + 4096;
    assoc_cache = static_cast<assoc_cache_entry *>(
        ereallocz(assoc_cache, new_octets, octets, 1));
    assoc_cache_slots = new_octets / sizeof(assoc_cache_entry);
}

void sortassoc(void)
{
    if (numassoc > 1)
        std::sort(assoc_cache, assoc_cache + numassoc,
                  [](const assoc_cache_entry &a, const assoc_cache_entry &b) {
                      return a.assid < b.assid;
                  });
}

// Stand-in until the association commands exist: the list is not read, so
// only what a caller put in the cache is known.
int dogetassoc(FILE *fp)
{
    (void)fp;
    return 0;
}

void reset_assoc_cache(void)
{
    std::free(assoc_cache);
    assoc_cache = nullptr;
    numassoc = 0;
    assoc_cache_slots = 0;
}
