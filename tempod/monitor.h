// The MRU monitor: one entry per remote address that sent NTP traffic
// (modes other than 6 and 7), found through a hash table and kept in a
// most-recently-used list, with a leaky bucket per address for rate
// limiting. Everything here runs on the main loop; no locks.
#pragma once

#include <sys/types.h>

#include "ntp_types.h"
#include "recvbuf.h"
#include "sockaddr.h"
#include "timevals.h"

struct local_interface;

// One monitored remote address (96 octets; the mru maxmem setting and the
// management reports divide by its size).
struct mon_entry {
    mon_entry *hash_next;  // next in the same bucket; also the free-list link
    struct {
        mon_entry *prev;
        mon_entry *next;
    } mru;                             // MRU list links (newest towards the sentinel's next)
    struct local_interface *lcladr;    // interface of the packet that made the entry
    l_fp first;                        // arrival of the first packet
    l_fp last;                         // arrival of the last packet
    int leak;                          // leaky-bucket level, s
    int count;                         // packets seen
    u_short flags;                     // restriction flags returned for the last packet
    u_char vn_mode;                    // version * 8 + mode of the last packet
    u_char cast_flags;                 // first packet: MDF_UCAST, MDF_MCAST or MDF_BCAST
    sockaddr_u rmtadr;                 // remote address; port of the last packet
};
static_assert(sizeof(mon_entry) == 96, "mon_entry is 96 octets");

// cast_flags values
#define MDF_UCAST 0x01
#define MDF_MCAST 0x02
#define MDF_BCAST 0x04

// Reasons to run the monitor (bits of mon_enabled).
#define MON_OFF 0x00
#define MON_ON 0x01   // the monitor option
#define MON_RES 0x02  // restriction entries with "limited"

// Lists: the MRU sentinel (next = newest, prev = oldest; an empty list
// points at itself), the hash buckets and the free list.
extern mon_entry mon_mru_list;
extern mon_entry **mon_hash;  // 2^mon_hash_bits bucket heads, none while never started
extern u_int mon_hash_bits;
extern mon_entry *mon_free;
// Bucket of an address: sock_hash masked to mon_hash_bits bits.
u_int mon_hash_index(const sockaddr_u *addr);

// Settings (mru and discard statements).
extern u_int mru_initalloc;  // entries in the first allocation (42)
extern u_int mru_incalloc;   // entries in each later allocation (42)
extern u_int mru_mindepth;   // below this a new address always gets an entry (600)
extern u_int mru_maxdepth;   // entries allocated at most (10922)
extern int mru_maxage;       // recycle the oldest entry once older than this, s (64)
extern int mon_age;          // age scale of recycling by chance, s (3000)
extern u_char ntp_minpoll;   // log2 s of the average spacing allowed (3)
extern int ntp_minpkt;       // minimum spacing, s (2)

// Counters.
extern u_int mru_entries;      // entries in use
extern u_int mru_peakentries;  // most entries in use
extern u_int mru_alloc;        // entries allocated
extern u_int mon_mem_increments;  // allocations made
extern int mon_enabled;        // MON_* reasons in force; 0 off

// Start-up: monitor off, lists empty.
void init_mon(void);
// Start for a reason (0: nothing); stop for one, emptying the list when
// the last reason goes.
void mon_start(int reason);
void mon_stop(int reason);
// Meter a received packet whose source has the restriction flags rflags;
// returns the flags to act on ("limited" kept: over the rate; "kod" kept: a
// Kiss-o'-Death may be sent).
u_short ntp_monitor(recvbuf *rbufp, u_short rflags);
// Free every entry made on that interface (it is going away).
void mon_clearinterface(struct local_interface *lcladr);
// Allocate the next chunk of entries onto the free list.
void mon_getmoremem(void);
// Unlink an entry from the MRU list and its bucket and zero it (for reuse).
void mon_reclaim_entry(mon_entry *m);
// Zero an unlinked entry and put it on the free list.
void mon_free_entry(mon_entry *m);

// Tests: every setting, counter and list back to program start; the
// allocated chunks are released.
void mon_reset(void);
