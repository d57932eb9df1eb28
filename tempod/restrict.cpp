// Restriction lists (see restrict.h).
#include "restrict.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc.h"
#include "cmn_assert.h"
#include "logging.h"
#include "monitor.h"
#include "socktoa.h"
#include "timer.h"  // current_time

// Decides which access flags apply to a source address by walking a sorted list, one per address
// family, to the first entry that covers it. hack_restrict edits the lists, keeping them sorted
// and the count of limited entries exact; restrict_source uses it to give single hosts their own
// entry from a stored template. Lookups also discard expired entries as they pass them, so even a
// read can change a list. The two static default entries are all zero in address, mask and match
// flags, which makes them sort last, match everything and end each search.
restrict_entry restrict_def4;
restrict_entry restrict_def6;
restrict_entry *restrictlist4 = &restrict_def4;
restrict_entry *restrictlist6 = &restrict_def6;
// A free entry is zero apart from its link, so alloc_res only has to clear that one field.
restrict_entry *resfree4 = nullptr;
restrict_entry *resfree6 = nullptr;
u_long res_limited_refcnt = 0;
u_short restrict_source_flags = 0;
u_short restrict_source_mflags = 0;
int restrict_source_enabled = 0;

namespace {

// Entries come from zeroed chunks of these sizes and are recycled through
// one free list per family; chunks are kept until a test reset.
constexpr int INC_RESLIST4 = 31;
constexpr int INC_RESLIST6 = 18;
constexpr u_short NTP_SOURCE_PORT = 123;

// Holds the start of each allocation. Entries inside a chunk cannot be freed one by one, so
// restrict_reset needs these pointers.
std::vector<restrict_entry *> res_chunks;

restrict_entry *alloc_res(bool v6) {
    // A reference, so the assignments below change the global list head of the chosen family.
    restrict_entry *&freelist = v6 ? resfree6 : resfree4;
    restrict_entry *res = freelist;
    if (res != nullptr) {
        freelist = res->link;
        res->link = nullptr;
        return res;
    }
    const int count = v6 ? INC_RESLIST6 : INC_RESLIST4;
    auto *chunk = static_cast<restrict_entry *>(emalloc_zero(count * sizeof(restrict_entry)));
    res_chunks.push_back(chunk);
    // Entry 0 goes to the caller and the others onto the free list. Running backwards leaves them
    // linked in rising order: 1, 2, and so on up to count - 1.
    for (int i = count - 1; i > 0; i--) {
        chunk[i].link = freelist;
        freelist = &chunk[i];
    }
    return &chunk[0];
}

// To be called once for each entry that gains RES_LIMITED, with dec_res_limited once for each that
// loses it. The monitor starts as the count leaves 0 and stops as it returns there, so an unpaired
// call would stop it too early or keep it running.
void inc_res_limited(void) {
    if (res_limited_refcnt == 0) mon_start(MON_RES);
    res_limited_refcnt++;
}

void dec_res_limited(void) {
    res_limited_refcnt--;
    if (res_limited_refcnt == 0) mon_stop(MON_RES);
}

// Unlink an entry from its list, zero it and put it on its free list.
void free_res(restrict_entry *res, bool v6) {
    // Has to come before the memset, which wipes the flag this depends on.
    if (res->flags & RES_LIMITED) dec_res_limited();
    // Walks the link fields rather than the entries, so removing the head needs no special case.
    restrict_entry **pp = v6 ? &restrictlist6 : &restrictlist4;
    while (*pp != nullptr && *pp != res) pp = &(*pp)->link;
    restrict_entry *unlinked = *pp;
    if (unlinked != nullptr) *pp = unlinked->link;
    INSIST(unlinked == res);
    std::memset(res, 0, sizeof(*res));
    restrict_entry *&freelist = v6 ? resfree6 : resfree4;
    res->link = freelist;
    freelist = res;
}

// An entry is already expired in the second that equals its expire value; with 0 it stays for
// good.
bool expired(const restrict_entry *res) { return res->expire != 0 && res->expire <= current_time; }

// Only the given address is masked, since the entry's own address was masked when it was stored.
bool v6_in(const struct in6_addr &addr, const restrict_entry *res) {
    for (int i = 0; i < 16; i++)
        if ((addr.s6_addr[i] & res->u.v6.mask.s6_addr[i]) != res->u.v6.addr.s6_addr[i]) return false;
    return true;
}

// The first entry that holds the address, removing expired entries on the
// way. The default entry holds every address, so there is always one.
restrict_entry *match_restrict(const sockaddr_u *addr) {
    const bool v6 = IS_IPV6(addr);
    const bool ntpport = SRCPORT(addr) == NTP_SOURCE_PORT;
    const u_int32 a4 = v6 ? 0 : SRCADR(addr);
    restrict_entry *next;
    for (restrict_entry *res = v6 ? restrictlist6 : restrictlist4; res != nullptr; res = next) {
        next = res->link;  // before free_res zeroes the entry
        if (expired(res)) {
            free_res(res, v6);
            continue;
        }
        const bool in = v6 ? v6_in(SOCK_ADDR6(addr), res) : (a4 & res->u.v4.mask) == res->u.v4.addr;
        // An entry limited to the NTP port does not hold a packet from another port; the search
        // then goes on to later, wider entries.
        if (in && (!(res->mflags & RESM_NTPONLY) || ntpport)) return res;
    }
    return nullptr;
}

// Sort order: address, then mask, then match flags, all descending.
bool sorts_before(const restrict_entry *a, const restrict_entry *b, bool v6) {
    // Descending order puts a narrow network ahead of any wider one around it, because masking off
    // more bits can only lower the address. 0x0a010000 with mask 0xffff0000 precedes 0x0a000000
    // with mask 0xff000000, and at equal addresses the larger mask wins. The first match is
    // therefore the most specific one.
    int c;
    if (v6) {
        c = std::memcmp(&a->u.v6.addr, &b->u.v6.addr, 16);
        if (c == 0) c = std::memcmp(&a->u.v6.mask, &b->u.v6.mask, 16);
    } else {
        // Compared rather than subtracted, as the difference of two unsigned 32 bit values does
        // not fit an int.
        c = a->u.v4.addr > b->u.v4.addr ? 1 : a->u.v4.addr < b->u.v4.addr ? -1 : 0;
        if (c == 0) c = a->u.v4.mask > b->u.v4.mask ? 1 : a->u.v4.mask < b->u.v4.mask ? -1 : 0;
    }
    // With equal address and mask, an entry with RESM_NTPONLY (0x2000) comes before one without
    // match flags, so the port condition is tried first.
    if (c == 0) c = a->mflags > b->mflags ? 1 : a->mflags < b->mflags ? -1 : 0;
    return c > 0;
}

// Access flags and expiry are not part of the key, so two entries may not differ in those alone.
bool same_key(const restrict_entry *a, const restrict_entry *b, bool v6) {
    if (a->mflags != b->mflags) return false;
    if (v6)
        return std::memcmp(&a->u.v6.addr, &b->u.v6.addr, 16) == 0 &&
               std::memcmp(&a->u.v6.mask, &b->u.v6.mask, 16) == 0;
    return a->u.v4.addr == b->u.v4.addr && a->u.v4.mask == b->u.v4.mask;
}

void set_hostmask(sockaddr_u *mask, int family) {
    ZERO_SOCK(mask);
    SET_AF(mask, family);
    if (family == AF_INET)
        SET_ADDR4(mask, 0xffffffffu);
    else
        std::memset(&SOCK_ADDR6(mask), 0xff, 16);
}

bool is_hostmask(const restrict_entry *res, bool v6) {
    if (!v6) return res->u.v4.mask == 0xffffffffu;
    for (int i = 0; i < 16; i++)
        if (res->u.v6.mask.s6_addr[i] != 0xff) return false;
    return true;
}

}  // namespace

void init_restrict(void) {
    restrictlist4 = &restrict_def4;
    restrictlist6 = &restrict_def6;
}

// The flags come from one entry alone; those of wider entries are not merged in. The hit is
// counted on that entry, while the early returns count nothing.
u_short restrictions(sockaddr_u *srcadr) {
    if (IS_IPV4(srcadr)) {
        if (IS_MCAST(srcadr)) return RES_IGNORE;
    } else if (IS_IPV6(srcadr)) {
        if (SOCK_ADDR6(srcadr).s6_addr[0] == 0xff) return RES_IGNORE;
    } else {
        return RES_IGNORE;  // no list for other families
    }
    restrict_entry *match = match_restrict(srcadr);
    INSIST(match != nullptr);
    match->count++;
    return match->flags;
}

int hack_restrict(int op, sockaddr_u *resaddr, sockaddr_u *resmask, u_short mflags, u_short flags,
                  u_long expire) {
    if (debug >= 1)
        mprintf("restrict: op %d addr %s mask %s mflags %08x flags %08x\n", op, socktoa(resaddr),
                socktoa(resmask), mflags, flags);

    if (resaddr == nullptr) {
        // the "restrict source" template
        REQUIRE(0L == resmask);
        REQUIRE(1 == op);
        restrict_source_flags = flags;
        restrict_source_mflags = mflags;
        restrict_source_enabled = 1;
        return TRUE;
    }

    restrict_entry match;
    // The whole struct is copied into a new entry later, so the link and the unused part of the
    // union must be zero.
    std::memset(&match, 0, sizeof(match));
    REQUIRE(IS_IPV4(resaddr) || IS_IPV6(resaddr));
    REQUIRE(resmask != nullptr && AF(resmask) == AF(resaddr));
    const bool v6 = IS_IPV6(resaddr);
    if (v6) {
        match.u.v6.mask = SOCK_ADDR6(resmask);
        for (int i = 0; i < 16; i++)
            match.u.v6.addr.s6_addr[i] = SOCK_ADDR6(resaddr).s6_addr[i] & match.u.v6.mask.s6_addr[i];
    } else {
        match.u.v4.mask = SRCADR(resmask);
        // Host bits are dropped, so 0x0a010203 with mask 0xffff0000 is stored and looked up as
        // 0x0a010000.
        match.u.v4.addr = SRCADR(resaddr) & match.u.v4.mask;
    }
    match.flags = flags;
    match.mflags = mflags;
    match.expire = expire;

    restrict_entry *res = v6 ? restrictlist6 : restrictlist4;
    while (res != nullptr && !same_key(res, &match, v6)) res = res->link;

    switch (op) {
    case RESTRICT_FLAGS:
        if (res == nullptr) {
            res = alloc_res(v6);
            std::memcpy(res, &match, sizeof(*res));
            // Stops at the first entry the new one sorts before. The default has the lowest key,
            // so the new entry lands ahead of it at the latest.
            restrict_entry **pp = v6 ? &restrictlist6 : &restrictlist4;
            while (*pp != nullptr && !sorts_before(res, *pp, v6)) pp = &(*pp)->link;
            res->link = *pp;
            *pp = res;
            if (res->flags & RES_LIMITED) inc_res_limited();
        } else {
            // Tested before the flags are merged, so that setting RES_LIMITED twice counts the
            // entry once. An existing entry keeps its expiry; the expire argument applies to new
            // entries only.
            if ((flags & RES_LIMITED) && !(res->flags & RES_LIMITED)) inc_res_limited();
            res->flags |= flags;
        }
        return TRUE;

    case RESTRICT_UNFLAG:
        if (res == nullptr) return FALSE;
        // Counts down only if the entry has the flag and the request clears it. An entry left with
        // no flags stays in the list and still matches.
        if (res->flags & flags & RES_LIMITED) dec_res_limited();
        res->flags &= static_cast<u_short>(~flags);
        return TRUE;

    case RESTRICT_REMOVE:
    case RESTRICT_REMOVEIF:
        // The defaults must stay, since match_restrict relies on them to end each search with a
        // result.
        if (res != nullptr && res != &restrict_def4 && res != &restrict_def6 &&
            (op == RESTRICT_REMOVEIF || !(res->mflags & RESM_INTERFACE))) {
            free_res(res, v6);
            return TRUE;
        }
        return FALSE;

    default:
        INSIST(0);
    }
    return FALSE;
}

void restrict_source(sockaddr_u *addr, int farewell, u_long expire) {
    // IPv4 addresses whose upper half is 0x7f7f get no entry: 0x7f7f0101 & 0xffff0000 is
    // 0x7f7f0000, so the call returns here.
    if (!restrict_source_enabled || SOCK_UNSPEC(addr) || IS_MCAST(addr) ||
        (IS_IPV4(addr) && (SRCADR(addr) & 0xffff0000u) == 0x7f7f0000u))
        return;
    REQUIRE(IS_IPV4(addr) || IS_IPV6(addr));

    sockaddr_u onesmask;
    set_hostmask(&onesmask, AF(addr));
    if (farewell) {
        // the entry was made with the template's match flags
        hack_restrict(RESTRICT_REMOVE, addr, &onesmask, restrict_source_mflags, 0, 0);
        if (debug >= 1) mprintf("restrict_source: %s removed\n", socktoa(addr));
        return;
    }

    const bool v6 = IS_IPV6(addr);
    // May return a wider network or the default; only an entry with a full mask counts as the
    // host's own.
    restrict_entry *res = match_restrict(addr);
    INSIST(res != nullptr);
    bool specific = is_hostmask(res, v6);
    // A request without expiry replaces a temporary host entry, so that the new entry does not
    // vanish when the old time runs out.
    if (expire == 0 && specific && res->expire != 0) {
        // a short-lived entry made for a pool solicitation gives way
        free_res(res, v6);
        specific = false;
    }
    // Any other host entry is left as it is, with neither its flags nor its expiry updated from
    // the template.
    if (specific) return;
    hack_restrict(RESTRICT_FLAGS, addr, &onesmask, restrict_source_mflags, restrict_source_flags,
                  expire);
    if (debug >= 1) mprintf("restrict_source: %s host restriction added\n", socktoa(addr));
}

// Frees the chunks and then resets every pointer that could lead into them: the free lists, the
// list heads and the links of the defaults. The defaults are static and are cleared, not freed.
void restrict_reset(void) {
    for (restrict_entry *chunk : res_chunks) std::free(chunk);
    res_chunks.clear();
    resfree4 = resfree6 = nullptr;
    std::memset(&restrict_def4, 0, sizeof(restrict_def4));
    std::memset(&restrict_def6, 0, sizeof(restrict_def6));
    restrictlist4 = &restrict_def4;
    restrictlist6 = &restrict_def6;
    res_limited_refcnt = 0;
    restrict_source_flags = restrict_source_mflags = 0;
    restrict_source_enabled = 0;
}
