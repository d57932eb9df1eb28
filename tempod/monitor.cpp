// The MRU monitor and rate limiting (see monitor.h).
#include "monitor.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc.h"
#include "cmn_assert.h"
#include "interface.h"
#include "logging.h"
#include "ntp_random.h"
#include "restrict.h"
#include "socktoa.h"

// The list head is itself a link of a ring, so an empty list points to itself and linking needs no
// null tests. next leads to the newest entry, prev to the oldest.
mon_entry mon_mru_list = {nullptr, {&mon_mru_list, &mon_mru_list}, nullptr, {}, {}, 0, 0, 0, 0, 0, {}};
mon_entry **mon_hash = nullptr;
u_int mon_hash_bits = 0;
// Chained through hash_next, which a free entry does not need for a bucket.
mon_entry *mon_free = nullptr;

u_int mru_initalloc = 42;
u_int mru_incalloc = 42;
u_int mru_mindepth = 600;
u_int mru_maxdepth = 10922;
int mru_maxage = 64;
int mon_age = 3000;
u_char ntp_minpoll = 3;
int ntp_minpkt = 2;

u_int mru_entries = 0;
u_int mru_peakentries = 0;
// Entries allocated so far, in use or free. It does not shrink when entries are freed, until
// mon_reset.
u_int mru_alloc = 0;
u_int mon_mem_increments = 0;
// A bit mask of the reasons to run; the monitor works while at least one bit is set.
int mon_enabled = MON_OFF;

namespace {

constexpr u_int MON_HASH_BITS_MIN = 4;
constexpr u_int MON_HASH_BITS_MAX = 16;
// The bucket's head 2^ntp_minpoll is capped here so that the limit (8
// heads) and the level after an over-rate packet (9 heads) fit in an int;
// 2^27 s is over four years between packets.
constexpr int MON_HEAD_LOG2_MAX = 27;

// Starts with one empty bucket: with mon_hash_bits 0 each address maps to index 0, so a lookup is
// valid even before mon_start.
std::vector<mon_entry *> bucket_heads(1, nullptr);  // mon_hash points here
// Entries come in blocks and cannot be freed singly; mon_reset frees the blocks through this list.
std::vector<mon_entry *> mon_chunks;                // allocated blocks

void mru_unlink(mon_entry *mon) {
    mon->mru.prev->mru.next = mon->mru.next;
    mon->mru.next->mru.prev = mon->mru.prev;
    mon->mru.prev = mon->mru.next = nullptr;
}

void mru_add_head(mon_entry *mon) {
    mon->mru.prev = &mon_mru_list;
    mon->mru.next = mon_mru_list.mru.next;
    mon_mru_list.mru.next->mru.prev = mon;
    mon_mru_list.mru.next = mon;
}

void mru_clear(void) { mon_mru_list.mru.prev = mon_mru_list.mru.next = &mon_mru_list; }

// Unlink from the entry's bucket; the entry must be there.
void remove_from_hash(mon_entry *mon) {
    // pp points at the link rather than the entry, so the first of a bucket needs no special case.
    // The bucket is found from rmtadr, so the address must still be intact here.
    mon_entry **pp = &mon_hash[mon_hash_index(&mon->rmtadr)];
    while (*pp != nullptr && *pp != mon) pp = &(*pp)->hash_next;
    mon_entry *punlinked = *pp;
    if (punlinked != nullptr) *pp = punlinked->hash_next;
    ENSURE(punlinked == mon);
    mru_entries--;
}

mon_entry *take_free(void) {
    // Adds at least one entry, so the list is not empty afterwards.
    if (mon_free == nullptr) mon_getmoremem();
    mon_entry *mon = mon_free;
    mon_free = mon->hash_next;
    mon->hash_next = nullptr;
    return mon;
}

// Whole seconds of (later - earlier), rounded to the nearest second, as a
// signed l_fp difference.
int32 rounded_secs(const l_fp &later, const l_fp &earlier) {
    l_fp d = later;
    L_SUB(&d, &earlier);
    // The seconds are the upper 32 bits; adding half a second before the shift rounds. 1.6 s gives
    // 2, and -0.4 s gives 0.
    u_int64 half = lfp_to_u64(d) + 0x80000000u;
    return static_cast<int32>(static_cast<u_int32>(half >> 32));
}

int clamp_int(long long v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v); }

}  // namespace

u_int mon_hash_index(const sockaddr_u *addr) {
    // An index holds for the current mon_hash_bits, so the table may be resized only while no
    // entry is linked.
    return sock_hash(addr) & ((1u << mon_hash_bits) - 1);
}

void init_mon(void) {
    mon_enabled = MON_OFF;
    mru_clear();
    if (mon_hash == nullptr) mon_hash = bucket_heads.data();
}

void mon_getmoremem(void) {
    u_int n = mon_mem_increments == 0 ? mru_initalloc : mru_incalloc;
    if (n == 0) n = 1;
    // never beyond mru_maxdepth, but always at least one entry
    const u_int room = mru_maxdepth > mru_alloc ? mru_maxdepth - mru_alloc : 1;
    // With 10920 allocated and mru_maxdepth 10922, two entries are added whatever the increment.
    if (n > room) n = room;
    auto *chunk = static_cast<mon_entry *>(emalloc_zero(n * sizeof(mon_entry)));
    mon_chunks.push_back(chunk);
    // Runs backwards so that the free list hands out the block from its first entry on.
    for (u_int i = n; i-- > 0;) {
        chunk[i].hash_next = mon_free;
        mon_free = &chunk[i];
    }
    mru_alloc += n;
    mon_mem_increments++;
}

// Takes the entry out of both structures and then clears it, in that order, because the unlinking
// needs its links and address. It is not put on the free list: the caller uses it again at once.
void mon_reclaim_entry(mon_entry *m) {
    INSIST(0L != m);
    mru_unlink(m);
    remove_from_hash(m);
    std::memset(m, 0, sizeof(*m));
}

// Does not unlink. The caller must have taken the entry off the list and its bucket, or be about
// to drop both as mon_stop does.
void mon_free_entry(mon_entry *m) {
    std::memset(m, 0, sizeof(*m));
    m->hash_next = mon_free;
    mon_free = m;
}

void mon_start(int reason) {
    if (reason == MON_OFF) return;
    if (mon_enabled != MON_OFF) {
        // Already running: the new reason is added and the table with its entries stays.
        mon_enabled |= reason;
        return;
    }
    if (mon_mem_increments == 0) mon_getmoremem();

    // Aims at about eight entries to a bucket at full depth: 10922 / 8 + 1 = 1366 gives 10 bits,
    // 1024 buckets.
    const u_int s = mru_maxdepth / 8 + 1;
    u_int bits = 0;
    while ((s >> (bits + 1)) != 0) bits++;  // floor(log2 s)
    if (bits < MON_HASH_BITS_MIN) bits = MON_HASH_BITS_MIN;
    if (bits > MON_HASH_BITS_MAX) bits = MON_HASH_BITS_MAX;
    mon_hash_bits = bits;
    bucket_heads.assign(std::size_t(1) << bits, nullptr);
    mon_hash = bucket_heads.data();
    mon_enabled = reason;
}

void mon_stop(int reason) {
    if (mon_enabled == MON_OFF || reason == MON_OFF || !(mon_enabled & reason)) return;
    mon_enabled &= ~reason;
    if (mon_enabled != MON_OFF) return;

    // the last reason went: every entry back to the free list
    mon_entry *next;
    for (mon_entry *mon = mon_mru_list.mru.next; mon != &mon_mru_list; mon = next) {
        // Read first, since mon_free_entry clears the links.
        next = mon->mru.next;
        mon_free_entry(mon);
    }
    // The entries did not pass through remove_from_hash, so the count and the bucket heads are
    // reset here. The memory stays for the next mon_start.
    mru_entries = 0;
    mru_clear();
    std::fill(bucket_heads.begin(), bucket_heads.end(), nullptr);
}

// Entries keep a pointer to their interface; those of this one are dropped so that no entry refers
// to it any more.
void mon_clearinterface(struct local_interface *lcladr) {
    mon_entry *next;
    for (mon_entry *mon = mon_mru_list.mru.next; mon != &mon_mru_list; mon = next) {
        next = mon->mru.next;
        if (mon->lcladr != lcladr) continue;
        mru_unlink(mon);
        remove_from_hash(mon);
        mon_free_entry(mon);
    }
}

// Returns the restriction flags for this packet: RES_LIMITED survives when the sender is over its
// rate, and RES_KOD when this packet may also be answered with a kiss. Addresses without an entry
// are not limited.
u_short ntp_monitor(recvbuf *rbufp, u_short flags) {
    const u_short unlimited = static_cast<u_short>(flags & ~(RES_LIMITED | RES_KOD));
    if (mon_enabled == MON_OFF) return unlimited;

    sockaddr_u *pkt_addr = &rbufp->recv_srcadr;
    const u_char vn_mode = rbufp->recv_buffer[0] & 0x3f;  // version and mode
    const u_int hash = mon_hash_index(pkt_addr);
    mon_entry *mon = mon_hash[hash];
    while (mon != nullptr && !ADDR_EQ(&mon->rmtadr, pkt_addr)) mon = mon->hash_next;

    if (mon != nullptr) {
        const long long interval = rounded_secs(rbufp->recv_time, mon->last);
        mon->last = rbufp->recv_time;
        SET_PORT(&mon->rmtadr, SRCPORT(pkt_addr));
        if (mon->count < INT_MAX) mon->count++;
        mon->vn_mode = vn_mode;
        // Moving each sender to the front keeps the ring in order of arrival, so the tail is the
        // entry to recycle.
        mru_unlink(mon);
        mru_add_head(mon);

        // the leaky bucket, in 64 bits: a clock stepped back gives a
        // negative interval and large settings must not wrap
        long long leak = mon->leak - interval;
        // The bucket drains by one for each second and does not go below empty, so a long silence
        // earns no extra credit.
        if (leak < 0) leak = 0;
        const long long head =
            1LL << (ntp_minpoll < MON_HEAD_LOG2_MAX ? ntp_minpoll : MON_HEAD_LOG2_MAX);
        const long long headway = leak + head;
        const long long limit = 8 * head;
        if (debug >= 2)
            mprintf("MRU: interval %d headway %d limit %d\n", clamp_int(interval),
                    clamp_int(headway), clamp_int(limit));

        u_short result;
        // With ntp_minpoll 3 the head is 8 and the limit 64; ntp_minpkt 2 refuses a second packet
        // in the same rounded second. An accepted packet adds 6, so at one packet a second the
        // level grows by 5, and after the first packet twelve more pass before the next is
        // limited.
        if (interval + 1 >= ntp_minpkt && headway < limit) {
            leak = headway - 2;
            result = unlimited;
        } else if (leak < limit) {
            // Overfills the bucket, here to 72. Packets that find it still at 64 or more take the
            // branch below and lose RES_KOD, so a kiss is not repeated for about 9 s. To be
            // accepted again, the sender must stay silent for 17 s.
            leak = limit + head;
            result = flags;
        } else {
            result = static_cast<u_short>(flags & ~RES_KOD);
        }
        mon->leak = clamp_int(leak);
        mon->flags = result;
        return result;
    }

    // a new address: a free entry, or the oldest one taken over
    mon_entry *oldest = mon_mru_list.mru.prev != &mon_mru_list ? mon_mru_list.mru.prev : nullptr;
    const bool can_alloc = mon_free != nullptr || mru_alloc < mru_maxdepth;
    // Up to mru_mindepth entries nothing is recycled. Beyond it the order is: a tail older than
    // mru_maxage, then new memory, then a takeover by chance.
    if (mru_entries < mru_mindepth && can_alloc) {
        mon = take_free();
    } else {
        const int32 age = oldest != nullptr ? rounded_secs(rbufp->recv_time, oldest->last) : 0;
        if (oldest != nullptr && age > mru_maxage) {
            mon_reclaim_entry(oldest);
            mon = oldest;
        } else if (can_alloc) {
            mon = take_free();
        } else {
            // Nothing to allocate and nothing to take over, so the packet passes untracked.
            if (oldest == nullptr) return unlimited;
            // take the oldest over with a chance that grows with its age
            const double r = ntp_random() / (2.0 * 4294967296.0);  // [0, 0.25)
            // With mon_age 3000 and an oldest entry of 30 s, r must be at most 0.01 for a
            // takeover. A flood of new addresses thus cannot quickly push out all known ones. With
            // mon_age 0 the oldest is taken unless its age is negative.
            const bool keep_oldest =
                mon_age != 0 ? r > static_cast<double>(age) / mon_age : age < 0;
            if (keep_oldest) return unlimited;
            mon_reclaim_entry(oldest);
            mon = oldest;
        }
    }

    // A recycled entry was already subtracted in remove_from_hash, so the count stays right on
    // each path.
    mru_entries++;
    if (mru_peakentries < mru_entries) mru_peakentries = mru_entries;
    mon->first = mon->last = rbufp->recv_time;
    mon->count = 1;
    mon->flags = unlimited;
    // The first packet is not charged, so the bucket begins empty.
    mon->leak = 0;
    std::memcpy(&mon->rmtadr, pkt_addr, sizeof(mon->rmtadr));
    mon->vn_mode = vn_mode;
    mon->lcladr = rbufp->dstadr;
    const local_interface *ep = rbufp->dstadr;
    if (ep != nullptr && (ep->flags & INT_MCASTOPEN) && rbufp->fd == ep->fd)
        mon->cast_flags = MDF_MCAST;
    else if (ep != nullptr && rbufp->fd == ep->bfd)
        mon->cast_flags = MDF_BCAST;
    else
        mon->cast_flags = MDF_UCAST;

    // The index computed for the lookup is still right, as taking an entry does not resize the
    // table.
    mon->hash_next = mon_hash[hash];
    mon_hash[hash] = mon;
    mru_add_head(mon);
    return mon->flags;
}

void mon_reset(void) {
    for (mon_entry *chunk : mon_chunks) std::free(chunk);
    mon_chunks.clear();
    // The free list, the buckets and the ring all point into the freed blocks, so all three are
    // emptied here.
    bucket_heads.assign(1, nullptr);
    mon_hash = bucket_heads.data();
    mon_hash_bits = 0;
    mon_free = nullptr;
    mru_clear();
    mru_initalloc = 42;
    mru_incalloc = 42;
    mru_mindepth = 600;
    mru_maxdepth = 10922;
    mru_maxage = 64;
    mon_age = 3000;
    ntp_minpoll = 3;
    ntp_minpkt = 2;
    mru_entries = mru_peakentries = mru_alloc = mon_mem_increments = 0;
    mon_enabled = MON_OFF;
}
