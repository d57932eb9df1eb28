// Restriction lists: access control by source address. Two lists, IPv4 and
// IPv6, sorted most specific first and each ending in its default entry,
// map a source address to its restriction flags. The management servers
// read the lists directly. Everything here runs on the main loop; no locks.
#pragma once

#include <netinet/in.h>
#include <cstddef>
#include <sys/types.h>

#include "ntp_types.h"
#include "sockaddr.h"

// Access flags of an entry (restrict_flag).
enum restrict_flag : u_short {
    RES_IGNORE = 0x0001,
    RES_NOSERVE = 0x0002,
    RES_NOTRUST = 0x0004,
    RES_VERSION = 0x0008,
    RES_NOPEER = 0x0010,
    RES_LIMITED = 0x0020,
    RES_NOQUERY = 0x0040,
    RES_NOMODIFY = 0x0080,
    RES_NOTRAP = 0x0100,
    RES_LPTRAP = 0x0200,  // lowpriotrap
    RES_KOD = 0x0400,
    RES_MSSNTP = 0x0800,
    RES_FLAKE = 0x1000,
    RES_NOMRULIST = 0x2000,
};
// Match flags of an entry (restrict_match_flag).
enum restrict_match_flag : u_short {
    RESM_INTERFACE = 0x1000,  // made for a local interface address
    RESM_NTPONLY = 0x2000,    // ntpport: only packets from source port 123
    RESM_SOURCE = 0x4000,     // the "restrict source" template
};

// Operations of hack_restrict (restrict_op).
enum restrict_op {
    RESTRICT_FLAGS = 1,     // add flags, making the entry if needed
    RESTRICT_UNFLAG = 2,    // clear flags
    RESTRICT_REMOVE = 3,    // remove the entry (not an interface entry)
    RESTRICT_REMOVEIF = 4,  // remove the entry, interface entries too
};

struct restrict_v4 {
    u_int32 addr;  // host order, already masked
    u_int32 mask;  // host order
};
struct restrict_v6 {
    struct in6_addr addr;  // already masked
    struct in6_addr mask;
};

// One restriction entry. The IPv4 form uses the first 32 octets (u.v4),
// the IPv6 form all 56.
struct restrict_entry {
    restrict_entry *link;  // next entry of the list
    u_int32 count;         // packets matched
    u_short flags;         // restrict_flag bits
    u_short mflags;        // restrict_match_flag bits
    u_long expire;         // current_time at which it goes; 0 permanent
    union {
        restrict_v4 v4;
        restrict_v6 v6;
    } u;
};
static_assert(offsetof(restrict_entry, u) + sizeof(restrict_v4) == 32, "IPv4 form is 32 octets");
static_assert(sizeof(restrict_entry) == 56, "IPv6 form is 56 octets");

// The lists and their defaults (the last entry of each list).
extern restrict_entry *restrictlist4;
extern restrict_entry *restrictlist6;
extern restrict_entry restrict_def4;
extern restrict_entry restrict_def6;
// Free entries of each form, zeroed, linked through link.
extern restrict_entry *resfree4;
extern restrict_entry *resfree6;
// Entries that carry "limited" (they keep the monitor running).
extern u_long res_limited_refcnt;
// The "restrict source" template for association addresses.
extern u_short restrict_source_flags;
extern u_short restrict_source_mflags;
extern int restrict_source_enabled;

// Start-up: the defaults head their (empty) lists.
void init_restrict(void);
// Flags of a source address; counts the hit on the matching entry.
// Multicast sources are "ignore" at once.
u_short restrictions(sockaddr_u *srcadr);
// Add flags to, clear flags of, or remove the entry for address and mask
// with these match flags. Without an address (and mask) op 1 sets the
// "restrict source" template. Returns TRUE when something changed, FALSE
// when nothing matched or the entry may not be removed that way.
int hack_restrict(int op, sockaddr_u *resaddr, sockaddr_u *resmask, u_short mflags,
                  u_short flags, u_long expire);
// Give an association's address its own host entry from the template
// (farewell 0), or remove that entry again (farewell non-zero).
void restrict_source(sockaddr_u *addr, int farewell, u_long expire);

// Tests: lists back to the two bare defaults, template and counts cleared,
// chunks released.
void restrict_reset(void);
