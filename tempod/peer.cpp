// The association table (see peer.h).
#include "peer.h"

#include <netdb.h>
#include <strings.h>
#include <syslog.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "cmn_assert.h"
#include "crypto.h"
#include "events.h"
#include "ifchoice.h"
#include "interface.h"
#include "logging.h"
#include "loopfilter.h"
#include "loopfilter.h"
#include "ntp_io.h"
#include "ntp_random.h"
#include "packet.h"
#include "proto.h"
#include "recvbuf.h"
#include "refclock.h"
#include "restrict.h"
#include "socktoa.h"
#include "stubs.h"
#include "select.h"
#include "timer.h"
#include "transmit.h"
#include "tempodmain.h"
#include "monitor.h"

// The do/while wrapper makes the macro one statement, which the unbraced if/else in newpeer relies
// on. Arguments are evaluated only when debug is at least lvl, so they must have no side effects.
#define DPRINTF(lvl, ...)                  \
    do {                                   \
        if (debug >= (lvl)) mprintf(__VA_ARGS__); \
    } while (0)

// A linked association sits on peer_list, on one peer_hash chain and on one assoc_hash chain. A
// free record uses the same list_link to hang on peer_free, so it can never be on both lists at
// once.
peer *peer_list;
peer *peer_hash[NTP_HASH_SIZE];
int peer_hash_count[NTP_HASH_SIZE];
peer *assoc_hash[NTP_HASH_SIZE];
int assoc_hash_count[NTP_HASH_SIZE];
peer *peer_free;
// Must match the real length of peer_free: newpeer tests this count, not the pointer, before it
// takes the head record.
int peer_free_count;
int total_peer_structs;
// The id the next association will get, not the last one given out.
associd_t current_association_ID;
int peer_associations;
int peer_preempt;
int peer_oneset;
u_long peer_demobilizations, peer_allocations, findpeer_calls, assocpeer_calls, peer_timereset;

// The first records need no allocation. They are static storage, so peer_table_reset clears them
// in place instead of passing them to free().
static peer init_peer_alloc[INIT_PEER_ALLOC];

// Allocated blocks, kept only so that tests can release them.
static peer **peer_blocks;
static size_t peer_nblocks;

// The mask keeps the index within 0 to 127, the bounds of both hash tables.
static int addr_hash(const sockaddr_u *a) { return sock_hash(a) & NTP_HASH_MASK; }

// The port counts as well as the address, so two sources on one host with different ports are
// separate associations.
static bool peer_addr_match(const peer *p, const sockaddr_u *addr) {
    return SRCPORT(&p->srcadr) == SRCPORT(addr) && ADDR_EQ(&p->srcadr, addr);
}

// Runs before the first newpeer. It rebuilds the free list from the static records alone, so
// calling it with live associations would hand their records out again.
void init_peer(void) {
    peer_free = nullptr;
    // Pushing from the last record down leaves record 0 at the head, so records are handed out in
    // array order.
    for (int i = INIT_PEER_ALLOC - 1; i >= 0; i--) {
        std::memset(&init_peer_alloc[i], 0, sizeof(peer));
        init_peer_alloc[i].list_link = peer_free;
        peer_free = &init_peer_alloc[i];
    }
    total_peer_structs = peer_free_count = INIT_PEER_ALLOC;
    // The first id is random, and 0 is drawn again because newpeer keeps the rule that no
    // association has id 0.
    do {
        current_association_ID = static_cast<associd_t>(ntp_random());
    } while (current_association_ID == 0);
    // the cookie secret: start-up runs this before any socket is opened
    init_sys_private();
}

// Called when the free list is empty: with 8 static records in use, the ninth association raises
// the total to 12. Records never move once allocated, so peer pointers held elsewhere stay valid.
void getmorepeermem(void) {
    peer *block = static_cast<peer *>(ereallocz(nullptr, INC_PEER_ALLOC * sizeof(peer), 0, TRUE));
    for (int i = INC_PEER_ALLOC - 1; i >= 0; i--) {
        block[i].list_link = peer_free;
        peer_free = &block[i];
    }
    // Only this array of block pointers may move when it grows; the blocks it points to stay where
    // they are.
    peer_blocks = static_cast<peer **>(
        ereallocz(peer_blocks, (peer_nblocks + 1) * sizeof(peer *), 0, FALSE));
    peer_blocks[peer_nblocks++] = block;
    total_peer_structs += INC_PEER_ALLOC;
    peer_free_count += INC_PEER_ALLOC;
}

// Walks the whole of peer_list, since names are not hashed. An address family of 0 on either side
// matches any family, which lets a pool entry with an unspecified address be found. Names compare
// without regard to case.
peer *findexistingpeer_name(const char *hostname, u_short hname_fam, peer *start, int mode) {
    peer *p = start == nullptr ? peer_list : start->list_link;
    for (; p != nullptr; p = p->list_link) {
        if (p->hostname != nullptr && (mode == -1 || mode == p->hmode) &&
            (hname_fam == 0 || AF(&p->srcadr) == 0 || hname_fam == AF(&p->srcadr)) &&
            strcasecmp(p->hostname, hostname) == 0)
            return p;
    }
    return nullptr;
}

// Passing the previous result as start continues along the same hash chain, so start must have
// come from a search for the same address.
peer *findexistingpeer_addr(sockaddr_u *addr, peer *start, int mode, u_char cast_flags) {
    DPRINTF(2, "findexistingpeer_addr(%s, %s, %d, 0x%x)\n", socktoa(addr),
            start == nullptr ? "NULL" : socktoa(&start->srcadr), mode, cast_flags);
    peer *p = start == nullptr ? peer_hash[addr_hash(addr)] : start->addr_link;
    for (; p != nullptr; p = p->addr_link) {
        DPRINTF(3, "candidate %s cast_flags 0x%x\n", socktoa(&p->srcadr), p->cast_flags);
        // Two broadcast clients match whatever their modes, because such an association may run as
        // MODE_CLIENT during its first volley and change mode later.
        if ((mode == -1 || mode == p->hmode ||
             ((cast_flags & MDF_BCLNT) && (p->cast_flags & MDF_BCLNT))) &&
            peer_addr_match(p, addr)) {
            DPRINTF(3, "found.\n");
            return p;
        }
    }
    return nullptr;
}

peer *findexistingpeer(sockaddr_u *addr, const char *hostname, peer *start, int mode,
                       u_char cast_flags) {
    if (hostname != nullptr)
        return findexistingpeer_name(hostname, addr != nullptr ? AF(addr) : 0, start, mode);
    return findexistingpeer_addr(addr, start, mode, cast_flags);
}

// Matches a reply to the request that drew it by origin timestamp, because the replying server's
// address is not the one stored in the pool or manycast association.
peer *findmanycastpeer(recvbuf *rbufp) {
    // The origin timestamp is octets 24 to 31 of the header, so a shorter datagram must be turned
    // away before it is read.
    if (rbufp->recv_length < LEN_PKT_NOMAC) return nullptr;
    l_fp org = get_lfp(rbufp->recv_buffer + 24);
    // a zero origin is what every unsolicited packet carries: never a match
    if (L_ISZERO(&org)) return nullptr;
    for (peer *p = peer_list; p != nullptr; p = p->list_link) {
        if ((p->cast_flags & (MDF_POOL | MDF_ACAST)) && L_ISEQU(&p->org_a, &org)) return p;
    }
    return nullptr;
}

// Walks the hash chain for the sender and takes the first association whose mode pair gives an
// action other than AM_NOMATCH. With none left, the action comes from row 0 of AM, the row for no
// association, and the result is null. Null therefore does not mean drop: the caller must look at
// *action.
peer *findpeer(recvbuf *rbufp, int pkt_mode, int *action) {
    for (;;) {
        findpeer_calls++;
        sockaddr_u *srcadr = &rbufp->recv_srcadr;
        peer *p = peer_hash[addr_hash(srcadr)];
        for (; p != nullptr; p = p->addr_link) {
            if (!peer_addr_match(p, srcadr)) continue;
            *action = pkt_mode > MODE_CONTROL ? AM_ERR : AM[p->hmode < 7 ? p->hmode : 0][pkt_mode];
            // A server already known by address may also answer a pool or manycast request. If the
            // origin is not the one this association sent but fits such a request, the reply
            // belongs there, and AM_ERR keeps it from being processed as this association's own.
            if (pkt_mode == MODE_SERVER && *action == AM_PROCPKT &&
                rbufp->recv_length >= LEN_PKT_NOMAC) {
                l_fp org = get_lfp(rbufp->recv_buffer + 24);
                if (!L_ISEQU(&org, &p->org_a) && findmanycastpeer(rbufp) != nullptr)
                    *action = AM_ERR;
            }
            if (*action == AM_ERR) return nullptr;
            // AM_NOMATCH moves on to the next association with the same address, as one address
            // can have several in different modes.
            if (*action != AM_NOMATCH) break;
        }
        if (p == nullptr) {
            *action = pkt_mode > MODE_CONTROL ? AM_ERR : AM[0][pkt_mode];
            return nullptr;
        }
        // The reply came in on another local address than the one recorded, so the association
        // follows it.
        if (p->dstadr != rbufp->dstadr) {
            set_peerdstadr(p, rbufp->dstadr);
            // set_peerdstadr may refuse the change, so the result is checked. After a refusal the
            // association is returned with its old address.
            if (p->dstadr == rbufp->dstadr) {
                DPRINTF(1, "Changed %s local address to match response\n",
                        socktoa(&p->srcadr));
                // Looks the packet up again with the new binding. The addresses now agree, so the
                // second pass cannot come back here, but findpeer_calls counts it as another call.
                continue;
            }
        }
        return p;
    }
}

// Ids are masked to choose the chain, so ids 5 and 133 share chain 5 and the full id must still be
// compared.
peer *findpeerbyassoc(associd_t assoc) {
    assocpeer_calls++;
    for (peer *p = assoc_hash[assoc & NTP_HASH_MASK]; p != nullptr; p = p->assoc_link)
        if (p->associd == assoc) return p;
    return nullptr;
}

// Broadcast, multicast, pool and manycast associations are passed over: they send or solicit and
// hold no clock samples of their own that a step would spoil.
void clear_all(void) {
    DPRINTF(1, "clear_all: at %lu\n", current_time);
    for (peer *p = peer_list; p != nullptr; p = p->list_link)
        if (!(p->cast_flags & (MDF_MCAST | MDF_BCAST | MDF_POOL | MDF_ACAST))) peer_clear(p, "STEP");
}

// One point for each test passed, from 1 to 6. With no peer flash bits set, status 4 gives 6,
// while status 5 or status 0 gives 5. It cannot be 0, since a status that fails the first status
// test passes the second.
int score(peer *p) {
    int t = 0;
    if (!(p->flash & peer_stratum)) t++;
    if (!(p->flash & peer_unreach)) t++;
    if (!(p->flash & peer_loop)) t++;
    if (!(p->flash & peer_dist)) t++;
    if (p->status >= 3) t++;
    if (p->status != 5) t++;
    return t;
}

// Returns the score of p only when it equals the lowest score among preemptible associations, else
// 0. With preemptible scores 6, 4 and 5, a p scoring 4 returns 4 and a p scoring 6 returns 0.
// Since score() is at least 1, 0 is unambiguous.
int score_all(peer *p) {
    int tamp = score(p);
    // Above any possible score, so with no preemptible association the result is 0.
    int temp = 100;
    for (peer *s = peer_list; s != nullptr; s = s->list_link) {
        if (!(s->flags & FLAG_PREEMPT)) continue;
        int x = score(s);
        if (x < temp) temp = x;
    }
    DPRINTF(1, "score_all: at %lu score %d min %d\n", current_time, tamp, temp);
    return tamp == temp ? tamp : 0;
}

// Pass unlink_peer as FALSE only for a record not yet in the three indexes. The interface list is
// not handled here, so the caller must first unbind with set_peerdstadr(p, nullptr), or the
// interface would keep pointing at a free record.
void free_peer(peer *p, int unlink_peer) {
    // the record goes back to the free list: a system peer pointing at it
    // would make whatever association next takes the record the system
    // peer, and keep the stratum and leap of one that has gone
    if (sys_peer == p) sys_peer = nullptr;
    if (unlink_peer) {
        // The chain is found from the current srcadr, so that address must not change while the
        // record is linked.
        int h = addr_hash(&p->srcadr);
        peer_hash_count[h]--;
        peer **pp = &peer_hash[h];
        while (*pp != nullptr && *pp != p) pp = &(*pp)->addr_link;
        if (*pp == nullptr) {
            // Not found: the count taken off above is put back, so it still gives the chain's
            // length.
            peer_hash_count[h]++;
            msyslog(LOG_ERR, "peer %s not in address table!", socktoa(&p->srcadr));
        } else {
            *pp = p->addr_link;
        }
        int a = p->associd & NTP_HASH_MASK;
        assoc_hash_count[a]--;
        pp = &assoc_hash[a];
        while (*pp != nullptr && *pp != p) pp = &(*pp)->assoc_link;
        if (*pp == nullptr) {
            assoc_hash_count[a]++;
            msyslog(LOG_ERR, "peer %s not in association ID table!", socktoa(&p->srcadr));
        } else {
            *pp = p->assoc_link;
        }
        pp = &peer_list;
        while (*pp != nullptr && *pp != p) pp = &(*pp)->list_link;
        if (*pp == nullptr)
            msyslog(LOG_ERR, "%s not in peer list!", socktoa(&p->srcadr));
        else
            *pp = p->list_link;
    }
    // Must come before the memset, which would wipe the pointers to the owned Autokey data and
    // leak it.
    crypto_peer_release(p);
    std::free(p->hostname);
    std::free(p->ident);
    std::free(p->pool_addrs);
    // newpeer sets only some of the fields and counts on the rest being zero, so a record must go
    // back cleared.
    std::memset(p, 0, sizeof(*p));
    p->list_link = peer_free;
    peer_free = p;
    peer_free_count++;
}

// Takes a live association out of service. The event, the restriction and the interface steps all
// read the record, so free_peer, which wipes it, comes last.
void unpeer(peer *p) {
    mprintf_event(PEVNT_DEMOBIL, p, "assoc %u", p->associd);
    restrict_source(&p->srcadr, TRUE, 0);
    set_peerdstadr(p, nullptr);
    peer_demobilizations++;
    peer_associations--;
    // Pairs with the increment in newpeer. Code that changes FLAG_PREEMPT on a live association
    // must adjust peer_preempt too, or the count drifts.
    if (p->flags & FLAG_PREEMPT) peer_preempt--;
    if (p->flags & FLAG_REFCLOCK) refclock_unpeer(p);
    free_peer(p, TRUE);
}

// Moves p from the old interface's peer list to the new one and keeps both peercnt values in step.
// A null iface only unbinds. The change may be refused without notice, so callers that depend on
// it compare dstadr afterwards.
void set_peerdstadr(peer *p, local_interface *iface) {
    if (p->dstadr == iface) return;
    // During the first volley of a broadcast client, the unicast exchange keeps its own local
    // address instead of moving to the multicast interface.
    if (iface != nullptr && (p->flags & FLAG_BC_VOL) && (iface->flags & INT_MCASTIF) &&
        p->hmode == MODE_CLIENT)
        return;
    if (p->dstadr != nullptr) {
        local_interface *old = p->dstadr;
        old->peercnt--;
        peer **pp = &old->peers;
        while (*pp != nullptr && *pp != p) pp = &(*pp)->iface_link;
        if (*pp != nullptr) *pp = p->iface_link;
        p->iface_link = nullptr;
        msyslog(LOG_INFO, "%s local addr %s -> %s", socktoa(&p->srcadr), localaddrtoa(old),
                localaddrtoa(iface));
    }
    p->dstadr = iface;
    if (iface != nullptr) {
        p->iface_link = iface->peers;
        iface->peers = p;
        iface->peercnt++;
    }
}

// Needs a bound interface; without one nothing is enabled until peer_refresh_interface finds one
// and calls this again.
static void enable_casts(peer *p) {
    if (p->dstadr == nullptr) return;
    if (p->cast_flags & MDF_BCAST) enable_broadcast(p->dstadr, &p->srcadr);
    if (p->cast_flags & MDF_MCAST) enable_multicast_if(p->dstadr, &p->srcadr);
}

void peer_refresh_interface(peer *p) {
    local_interface *niface = select_peerinterface(p, &p->srcadr, nullptr);
    DPRINTF(4, "peer_refresh_interface: %s->%s mode %d vers %d poll %d %d flags 0x%x 0x%x "
               "ttl %u key %08x: new interface: %s\n",
            p->dstadr == nullptr ? "<null>" : localaddrtoa(p->dstadr), socktoa(&p->srcadr),
            p->hmode, p->version, p->minpoll, p->maxpoll, p->flags, p->cast_flags, p->ttl,
            p->keyid, niface == nullptr ? "<null>" : localaddrtoa(niface));
    // The old interface is kept for comparison because set_peerdstadr overwrites it.
    local_interface *piface = p->dstadr;
    set_peerdstadr(p, niface);
    if (p->dstadr == nullptr) return;
    // Samples taken through another local address may not fit the new path, so the association
    // starts afresh. Manycast clients and associations whose peer is in broadcast mode keep their
    // state.
    if (p->dstadr != piface && !(p->cast_flags & MDF_ACAST) && p->pmode != MODE_BROADCAST)
        peer_clear(p, "XFAC");
    enable_casts(p);
}

void refresh_all_peerinterfaces(void) {
    for (peer *p = peer_list; p != nullptr; p = p->list_link) peer_refresh_interface(p);
}

// Derives cast_flags from the mode and address, then hands over to newpeer. A hostname may be
// given only in client mode with an unspecified address, the one case that yields MDF_POOL; with
// any other, the INSIST in newpeer fails.
peer *peer_config(sockaddr_u *srcadr, const char *hostname, local_interface *dstadr, int hmode,
                  int version, int minpoll, int maxpoll, int flags, u_int32 ttl, keyid_t key,
                  const char *ident) {
    int cast_flags;
    switch (hmode) {
    case MODE_BROADCAST:
        cast_flags = IS_MCAST(srcadr) ? MDF_MCAST : MDF_BCAST;
        break;
    case MODE_CLIENT:
        if (hostname != nullptr && SOCK_UNSPEC(srcadr))
            cast_flags = MDF_POOL;
        else if (IS_MCAST(srcadr))
            cast_flags = MDF_ACAST;
        else
            cast_flags = MDF_UCAST;
        break;
    default:
        cast_flags = MDF_UCAST;
    }
    flags |= FLAG_CONFIG;
    if (mode_oneset) flags |= FLAG_IBURST;
    // Pool and manycast associations are the source of others and must not themselves be
    // preempted.
    if (cast_flags & (MDF_POOL | MDF_ACAST)) flags &= ~FLAG_PREEMPT;
    return newpeer(srcadr, hostname, dstadr, hmode, version, minpoll, maxpoll, flags, cast_flags,
                   ttl, key, ident);
}

// Returns the new association, or null when a key needs Autokey that is off, when a duplicate
// exists or when a reference clock fails to start. The record is linked into the indexes only
// after all these checks, so lookups never see a half-made one.
peer *newpeer(sockaddr_u *srcadr, const char *hostname, local_interface *dstadr, int hmode,
              int version, int minpoll, int maxpoll, int flags, int cast_flags, u_int32 ttl,
              keyid_t key, const char *ident) {
    // 1. Autokey keys need Autokey
    if (crypto_flags == 0) {
        // Key ids above 65535 are Autokey ids, so they are refused while Autokey is off.
        if (key > NTP_MAXKEY) return nullptr;
        if (flags & FLAG_SKEY) {
            msyslog(LOG_ERR, "Autokey not configured");
            return nullptr;
        }
    }
    // 2.
    INSIST(0L == hostname || (0x08 & cast_flags));
    // 3. duplicates
    peer *p;
    // With no local address given, any association with the same remote end and mode is a
    // duplicate. With one given, the search goes on past those bound to other interfaces.
    if (dstadr == nullptr) {
        p = findexistingpeer(srcadr, hostname, nullptr, hmode, static_cast<u_char>(cast_flags));
    } else {
        p = findexistingpeer(srcadr, hostname, nullptr, hmode, static_cast<u_char>(cast_flags));
        while (p != nullptr) {
            if (p->dstadr == dstadr ||
                ((cast_flags & MDF_BCLNT) && (p->cast_flags & MDF_BCLNT)))
                break;
            // The wildcard address was asked for, and the existing association already uses the
            // interface that would be chosen for this remote address, so it counts as the same.
            if ((dstadr == any_interface || dstadr == any6_interface) &&
                (dstadr->family == AF(srcadr)) && p->dstadr == findinterface(srcadr))
                break;
            p = findexistingpeer(srcadr, hostname, p, hmode, static_cast<u_char>(cast_flags));
        }
    }
    if (p != nullptr) {
        DPRINTF(2, "newpeer(%s) found existing association\n",
                hostname != nullptr ? hostname : socktoa(srcadr));
        return nullptr;
    }
    // 4. take a record
    if (peer_free_count == 0) getmorepeermem();
    p = peer_free;
    peer_free = p->list_link;
    p->list_link = nullptr;
    peer_free_count--;
    peer_associations++;
    if (flags & FLAG_PREEMPT) peer_preempt++;
    // 5. id, never 0
    p->associd = current_association_ID;
    // When the counter wraps it goes from 0 on to 1, which keeps 0 unused.
    if (++current_association_ID == 0) ++current_association_ID;
    // 6.
    p->srcadr = *srcadr;
    if (hostname != nullptr) p->hostname = estrdup(hostname);
    p->hmode = static_cast<u_char>(hmode);
    p->version = static_cast<u_char>(version);
    p->flags = static_cast<u_int32>(flags);
    p->cast_flags = static_cast<u_char>(cast_flags);
    // Comes after the address, mode and flags are filled in, since set_peerdstadr reads them from
    // the record.
    set_peerdstadr(p, select_peerinterface(p, srcadr, dstadr));
    // 7. poll limits
    p->minpoll = static_cast<u_char>(minpoll == 0 ? NTP_MINDPOLL
                                                  : (minpoll < NTP_MAXPOLL ? minpoll : NTP_MAXPOLL));
    p->maxpoll = static_cast<u_char>(maxpoll == 0 ? NTP_MAXDPOLL
                                                  : (maxpoll > NTP_MINPOLL ? maxpoll : NTP_MINPOLL));
    // Limits can cross after defaults are applied: minpoll 12 with maxpoll 0 gives 12 and 10, and
    // minpoll is lowered to 10.
    if (p->minpoll > p->maxpoll) p->minpoll = p->maxpoll;
    // 8.
    if (p->dstadr != nullptr)
        DPRINTF(3, "newpeer(%s): using fd %d and our addr %s\n", socktoa(srcadr), p->dstadr->fd,
                localaddrtoa(p->dstadr));
    else
        DPRINTF(3, "newpeer(%s): local interface currently not bound\n", socktoa(srcadr));
    // 9.
    enable_casts(p);
    // 10.
    if (key > NTP_MAXKEY) p->flags |= FLAG_SKEY;
    p->ttl = ttl;
    p->keyid = key;
    if (ident != nullptr) p->ident = estrdup(ident);
    p->precision = sys_precision;
    p->hpoll = p->minpoll;
    // 11.
    if (cast_flags & MDF_ACAST)
        peer_clear(p, "ACST");
    else if (cast_flags & MDF_POOL)
        peer_clear(p, "POOL");
    else if (cast_flags & MDF_MCAST)
        peer_clear(p, "MCST");
    else if (cast_flags & MDF_BCAST)
        peer_clear(p, "BCST");
    else
        peer_clear(p, "INIT");
    if (mode_oneset) peer_oneset++;
    p->time_reset = p->timerec = p->timereach = current_time;
    // 12. reference clock
    if (ISREFCLOCKADR(srcadr)) {
        // Without an explicit maxpoll a reference clock keeps a fixed interval: minpoll 6 gives
        // maxpoll 6, not the default 10.
        if (maxpoll == 0) p->maxpoll = p->minpoll;
        if (!refclock_newpeer(p)) {
            // Takes the record off the interface's list before free_peer wipes iface_link.
            set_peerdstadr(p, nullptr);
            // the record never became live: undo step 4 and the quit count
            peer_associations--;
            if (flags & FLAG_PREEMPT) peer_preempt--;
            if (mode_oneset) peer_oneset--;
            free_peer(p, FALSE);
            return nullptr;
        }
    }
    // 13. link
    int h = addr_hash(&p->srcadr);
    p->addr_link = peer_hash[h];
    peer_hash[h] = p;
    peer_hash_count[h]++;
    int a = p->associd & NTP_HASH_MASK;
    p->assoc_link = assoc_hash[a];
    assoc_hash[a] = p;
    assoc_hash_count[a]++;
    p->list_link = peer_list;
    peer_list = p;
    // 14.
    restrict_source(&p->srcadr, FALSE, 0);
    mprintf_event(PEVNT_MOBIL, p, "assoc %d", p->associd);
    DPRINTF(1, "newpeer: %s->%s mode %u vers %u poll %u %u flags 0x%x 0x%x ttl %u key %08x\n",
            p->dstadr == nullptr ? "<null>" : localaddrtoa(p->dstadr), socktoa(&p->srcadr),
            p->hmode, p->version, p->minpoll, p->maxpoll, p->flags, p->cast_flags, p->ttl,
            p->keyid);
    return p;
}

void peer_clr_stats(void) {
    findpeer_calls = 0;
    assocpeer_calls = 0;
    peer_allocations = 0;
    peer_demobilizations = 0;
    peer_timereset = current_time;
}

// These counters lie outside the block peer_clear zeroes, so they survive an association reset and
// are cleared only here or when the record is freed.
void peer_reset(peer *p) {
    if (p == nullptr) return;
    p->time_reset = current_time;
    p->sent = p->received = p->processed = p->badauth = 0;
    p->bogusorg = p->oldpkt = p->seldisp = p->selbroken = 0;
}

void peer_all_reset(void) {
    for (peer *p = peer_list; p != nullptr; p = p->list_link) peer_reset(p);
}

// ---- association reset
void peer_clear(peer *p, const char *ident) {
    // a cleared association has no sample to be the system peer with; the
    // next selection decides what follows
    if (sys_peer == p) sys_peer = nullptr;
    // 1. Autokey resources
    crypto_peer_release(p);
    // 2. zero the Autokey block through rate_out
    constexpr size_t from = offsetof(peer, crypto_request);
    // Every field from crypto_request up to, but not including, update is zeroed. A new field
    // placed between them is lost at each reset, and an owned pointer there must be released by
    // crypto_peer_release first.
    constexpr size_t to = offsetof(peer, update);
    std::memset(reinterpret_cast<char *>(p) + from, 0, to - from);
    // 3.
    p->ppoll = p->maxpoll;
    p->hpoll = p->minpoll;
    // The largest dispersion, set here and in each filter stage, marks the association as having
    // no usable sample yet.
    p->dispersion = 16.0;
    p->flash = static_cast<u_int32>(peer_unfit(p));
    // Two to the power of the system precision: a precision of -20 gives about one microsecond, so
    // jitter never starts at zero.
    p->jitter = ldexp(1.0, sys_precision);
    if (p->flags & FLAG_XLEAVE) p->interleave = 1;
    // 4.
    for (int i = 0; i < NTP_SHIFT; i++) {
        p->filtorder[i] = static_cast<u_char>(i);
        p->filtdisp[i] = 16.0;
    }
    // 5.
    if (!(p->flags & FLAG_REFCLOCK)) {
        // Reference clocks keep their leap, stratum and refid. For others, ident is copied as
        // exactly 4 octets without a terminator, so it must hold at least 4.
        p->leap = LEAP_NOTINSYNC;
        p->stratum = STRATUM_UNSPEC;
        std::memcpy(&p->refid, ident, 4);
    }
    // 6.
    p->last_poll = p->update = p->next_poll = current_time;
    if (initializing)
        p->next_poll += static_cast<u_long>(peer_associations);
    else if (p->hmode == MODE_PASSIVE)
        p->next_poll += static_cast<u_long>(ntp_minpkt);
    else
        p->next_poll += static_cast<u_long>(ntp_random()) % (p->minpoll ? p->minpoll : 1);
    // 7.
    p->refresh_time = current_time + 524288;
    DPRINTF(1, "peer_clear: at %ld next %ld associd %d refid %s\n", current_time, p->next_poll,
            p->associd, ident);
}

// Pointers to any association are invalid afterwards. Free records pass through the same loops
// without harm, because their owned pointers are null and free() accepts null.
void peer_table_reset(void) {
    for (size_t i = 0; i < peer_nblocks; i++) {
        for (int j = 0; j < INC_PEER_ALLOC; j++) {
            // The strings and address blocks owned by each record go first, as they cannot be
            // reached once the block is freed.
            std::free(peer_blocks[i][j].hostname);
            std::free(peer_blocks[i][j].ident);
            std::free(peer_blocks[i][j].pool_addrs);
        }
        std::free(peer_blocks[i]);
    }
    for (auto &r : init_peer_alloc) {
        std::free(r.hostname);
        std::free(r.ident);
        std::free(r.pool_addrs);
        std::memset(&r, 0, sizeof(r));
    }
    std::free(peer_blocks);
    peer_blocks = nullptr;
    peer_nblocks = 0;
    peer_list = nullptr;
    std::memset(peer_hash, 0, sizeof(peer_hash));
    std::memset(peer_hash_count, 0, sizeof(peer_hash_count));
    std::memset(assoc_hash, 0, sizeof(assoc_hash));
    std::memset(assoc_hash_count, 0, sizeof(assoc_hash_count));
    peer_free = nullptr;
    peer_free_count = total_peer_structs = 0;
    current_association_ID = 0;
    peer_associations = peer_preempt = peer_oneset = 0;
    peer_demobilizations = peer_allocations = findpeer_calls = assocpeer_calls = 0;
    peer_timereset = 0;
}
