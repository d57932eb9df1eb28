// Selection, clustering, combining and the system peer (see select.h).
#include "select.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto.h"
#include "events.h"
#include "exit_hook.h"
#include "ifchoice.h"
#include "interface.h"
#include "keys.h"
#include "leapsec.h"
#include "logging.h"
#include "loopfilter.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "socktoa.h"
#include "systime.h"
#include "tempodmain.h"
#include "timer.h"
#include "transmit.h"

// Chooses which time sources to believe and turns them into one system offset, jitter and peer.
// clock_select rebuilds the working lists from peer_list, narrows them by fitness, interval
// intersection and clustering, and then passes the chosen peer to clock_update. That function sets
// the system variables before it calls the discipline, and reacts to the discipline's return code.
// The lists and the clock-hop threshold are static or global state without locking, so passes must
// not overlap. Calls to the discipline, event reports and similar go through the select_calls
// table, which can be replaced.
double sys_clockhop = 0.0;
int leap_vote_ins = 0;
int leap_vote_del = 0;

// The working lists, re-sized in place at every pass.
struct endpoint {
    double val;
    int type;  // -1 lower end, +1 upper end
};
// Survivors are moved to the front of peers as others are dropped, with nlist as the live length.
// The vector's own size stays at the number of associations plus one.
static std::vector<peer_select> peers;
static std::vector<endpoint> endpoints;
static std::vector<int> indx;

static void report_event_default(int code, struct peer *p, const char *text) {
    report_event(code, p, text);
}
static void poll_update_default(struct peer *p, u_char mpoll) { poll_update(p, mpoll); }
static void clear_all_default(void) { clear_all(); }
static void crypto_update_default(void) { crypto_update(); }

const select_calls_t select_calls_default = {local_clock,       report_event_default,
                                             poll_update_default, clear_all_default,
                                             leapsec_add_dyn,   crypto_update_default};
select_calls_t select_calls = select_calls_default;

static double log2d(int e) { return std::ldexp(1.0, e); }

// The age is taken as a signed value, so an update stamped later than current_time gives a small
// negative age and not a huge one. The lower bound also keeps a positive sys_mindisp between this
// result and the division by synch in clock_combine.
double root_distance(struct peer *peer) {
    double age = static_cast<double>(static_cast<long>(current_time - peer->update));
    double dtemp = (peer->delay + peer->rootdelay) / 2 + log2d(peer->precision) +
                   log2d(sys_precision) + clock_phi * age + peer->rootdisp + peer->jitter;
    if (dtemp < sys_mindisp) dtemp = sys_mindisp;
    return dtemp;
}

// The refid is compared with the association's own local address, or with the one findinterface
// picks when that address is missing or multicast. With no interface at all the answer is FALSE.
int local_refid(struct peer *p) {
    local_interface *unicast_ep;
    if (p->dstadr != nullptr && !(p->dstadr->flags & INT_MCASTIF))
        unicast_ep = p->dstadr;
    else
        unicast_ep = findinterface(&p->srcadr);
    return unicast_ep != nullptr && p->refid == unicast_ep->addr_refid ? TRUE : FALSE;
}

// The four tests do not stop at the first failure, so flash shows every reason at once. Other bits
// in flash are kept.
int peer_unfit(struct peer *peer) {
    int rval = 0;
    if (peer->leap == LEAP_NOTINSYNC || peer->stratum < sys_floor || peer->stratum >= sys_ceiling)
        rval |= peer_stratum;
    // The limit grows with the poll interval, because a peer's distance ages between updates: an
    // hpoll of 10 allows for 1024 s of clock_phi. Reference clocks skip this test.
    if (!(peer->flags & FLAG_REFCLOCK) &&
        root_distance(peer) >= sys_maxdist + clock_phi * log2d(peer->hpoll))
        rval |= peer_dist;
    if (peer->stratum > 1 && local_refid(peer)) rval |= peer_loop;
    if (!peer->reach || (peer->flags & FLAG_NOSELECT)) rval |= peer_unreach;
    peer->flash &= ~(peer_stratum | peer_dist | peer_loop | peer_unreach);
    peer->flash |= static_cast<u_int32>(rval);
    return rval;
}

// Weights each offset by 1 / synch. With distances 0.1 and 0.2 and offsets 0.010 and 0.040, the
// weights are 10 and 5 and the result is 0.3 / 15 = 0.020. Jitter joins the weighted spread around
// syspeer with that peer's selection jitter. npeers must be at least 1 and each synch nonzero.
void clock_combine(struct peer_select *list, int npeers, int syspeer) {
    double y = 0, z = 0, w = 0;
    for (int i = 0; i < npeers; i++) {
        double x = 1.0 / list[i].synch;
        double d = list[i].peer->offset - list[syspeer].peer->offset;
        y += x;
        z += x * list[i].peer->offset;
        w += x * d * d;
    }
    sys_offset = z / y;
    sys_jitter = std::sqrt(w / y + list[syspeer].seljit * list[syspeer].seljit);
}

// Statuses are built in new_status and published here in one go. A pass that ends because the
// sample is not new skips this, so the earlier statuses stay visible.
static void commit_statuses(void) {
    for (peer *p = peer_list; p != nullptr; p = p->list_link) p->status = p->new_status;
}

void clock_select(void) {
    peer *osys_peer = sys_peer;
    sys_survivors = 0;
    // Starts at 1 so that peers[0] exists even with no associations; the fall-back code writes to
    // it without checking.
    size_t n = 1;
    for (peer *p = peer_list; p != nullptr; p = p->list_link) n++;
    peers.resize(n);
    endpoints.resize(2 * n);
    indx.resize(2 * n);

    // candidates
    peer *typeacts = nullptr, *typelocal = nullptr, *typeorphan = nullptr, *typepps = nullptr;
    // Twice the largest 32-bit value, so the first orphan candidate can win the comparison.
    double orphmet = 2.0 * 4294967295.0;
    int nlist = 0, nl2 = 0;
    for (peer *p = peer_list; p != nullptr; p = p->list_link) {
        p->new_status = CTL_PST_SEL_REJECT;
        if (peer_unfit(p)) continue;
        if (p->stratum == sys_orphan) {
            // Among orphan peers the lowest address metric wins, but only if it is below that of
            // our own interface. A host whose own metric is the lowest therefore follows no other
            // orphan.
            double localmet =
                p->dstadr != nullptr ? static_cast<double>(ntohl(p->dstadr->addr_refid)) : 4294967295.0;
            double peermet = static_cast<double>(ntohl(addr2refid(&p->srcadr)));
            if (peermet < localmet && peermet < orphmet) {
                typeorphan = p;
                orphmet = peermet;
            }
            continue;
        }
        if (p->stratum > sys_orphan) continue;
        // Unless preferred, the local clock and ACTS drivers do not compete with the other
        // sources. The first of each is set aside as a fall-back, and only once orphwait has
        // passed.
        if ((p->flags & FLAG_REFCLOCK) && !(p->flags & FLAG_PREFER)) {
            if (p->clock_type == REFCLK_LOCALCLOCK) {
                if (current_time > orphwait && typelocal == nullptr) typelocal = p;
                continue;
            }
            if (p->clock_type == REFCLK_ACTS) {
                if (current_time > orphwait && typeacts == nullptr) typeacts = p;
                continue;
            }
        }
        p->new_status = CTL_PST_SEL_SANE;
        double f = root_distance(p);
        peers[nlist] = {p, f, p->jitter, 0.0};
        nlist++;
        // Each candidate claims that true time lies within its distance of its offset: offset
        // 0.010 and distance 0.050 give the interval -0.040 to 0.060.
        endpoints[nl2++] = {p->offset - f, -1};
        endpoints[nl2++] = {p->offset + f, +1};
    }

    // endpoints in ascending order
    for (int i = 0; i < nl2; i++) indx[i] = i;
    // Selection sort on the indexes only; the endpoints stay where they are.
    for (int i = 0; i < nl2; i++) {
        int lowest = i;
        for (int j = i + 1; j < nl2; j++)
            if (endpoints[indx[j]].val < endpoints[indx[lowest]].val) lowest = j;
        int t = indx[i];
        indx[i] = indx[lowest];
        indx[lowest] = t;
    }
    if (debug > 2)
        for (int i = 0; i < nl2; i++)
            std::printf("select: endpoint %2d %.6f\n", endpoints[indx[i]].type,
                        endpoints[indx[i]].val);

    // intersection
    double low = 1e9, high = -1e9;
    // allow is the number of falsetickers tolerated, always fewer than half. For intervals 0-4,
    // 1-5 and 10-12, allow 0 needs three overlapping and fails. With allow 1 two are enough: the
    // upward scan stops at low = 1, the downward scan at high = 4, and the loop ends.
    for (int allow = 0; 2 * allow < nlist; allow++) {
        int c = 0;
        for (int i = 0; i < nl2; i++) {
            low = endpoints[indx[i]].val;
            // Lower ends have type -1, so subtracting counts an interval as entered and an upper
            // end as left. The downward scan adds instead, for the same effect.
            c -= endpoints[indx[i]].type;
            if (c >= nlist - allow) break;
        }
        c = 0;
        for (int j = nl2 - 1; j >= 0; j--) {
            high = endpoints[indx[j]].val;
            c += endpoints[indx[j]].type;
            if (c >= nlist - allow) break;
        }
        if (high > low) break;
    }

    // truechimers; PPS candidates leave the list
    int j = 0;
    for (int i = 0; i < nlist; i++) {
        peer *p = peers[i].peer;
        double h = peers[i].synch;
        bool inside = high > low && p->offset + h >= low && p->offset - h <= high;
        // A source flagged FLAG_TRUE stays even when its interval misses the intersection, or when
        // no intersection was found.
        if (!inside && !(p->flags & FLAG_TRUE)) continue;
        if (p->flags & FLAG_PPS) {
            if (typepps == nullptr) typepps = p;
            continue;
        }
        if (j != i) peers[j] = peers[i];
        j++;
    }
    nlist = j;

    // fall-backs when nothing survived
    if (nlist == 0) {
        // Slot 0 is prepared for one fall-back, in the order ACTS, local clock, orphan. The synch
        // value is set because clock_combine divides by it. If there is no fall-back, nlist stays
        // 0.
        peers[0].error = 0;
        peers[0].seljit = 0;
        peers[0].synch = sys_mindisp;
        peer *fallback = typeacts != nullptr ? typeacts : typelocal != nullptr ? typelocal : typeorphan;
        if (fallback != nullptr) {
            peers[0].peer = fallback;
            nlist = 1;
        }
    }
    for (int i = 0; i < nlist; i++) {
        peers[i].peer->new_status = CTL_PST_SEL_SELCAND;
        if (debug > 1)
            std::printf("select: survivor %s %f\n", socktoa(&peers[i].peer->srcadr), peers[i].synch);
    }

    // clustering
    for (;;) {
        // Each round finds the entry with the largest seljit * synch and drops it. d is the
        // smallest peer jitter and g the selection jitter of that worst entry. Once g is no larger
        // than d, dropping more would not improve the result.
        double d = 1e9, e = -1e9, g = 0;
        int k = 0;
        for (int i = 0; i < nlist; i++) {
            if (peers[i].error < d) d = peers[i].error;
            peers[i].seljit = 0;
            if (nlist > 1) {
                double f = 0;
                for (int m = 0; m < nlist; m++) {
                    double x = peers[m].peer->offset - peers[i].peer->offset;
                    f += x * x;
                }
                // Root mean square distance to the other survivors. For offsets 0, 0 and 0.3 the
                // third gets sqrt(0.18 / 2) = 0.3 and the others about 0.21.
                peers[i].seljit = std::sqrt(f / (nlist - 1));
            }
            if (peers[i].seljit * peers[i].synch > e) {
                g = peers[i].seljit;
                e = peers[i].seljit * peers[i].synch;
                k = i;
            }
        }
        if (g < log2d(sys_precision)) g = log2d(sys_precision);
        // The lower limit of 1 keeps the last survivor even if sys_minclock is 0 or negative. If
        // the worst entry is flagged true or preferred, clustering stops there and does not try
        // the next worst.
        if (nlist <= (sys_minclock > 1 ? sys_minclock : 1) || g <= d ||
            (peers[k].peer->flags & (FLAG_TRUE | FLAG_PREFER)))
            break;
        if (debug > 2)
            std::printf("select: drop %s seljit %.6f jit %.6f\n", socktoa(&peers[k].peer->srcadr), g, d);
        if (nlist > sys_maxclock) peers[k].peer->new_status = CTL_PST_SEL_EXCESS;
        for (int m = k + 1; m < nlist; m++) peers[m - 1] = peers[m];
        nlist--;
    }

    // survivors, leap votes, the metric winner
    leap_vote_ins = leap_vote_del = 0;
    peer *sys_prefer = nullptr, *typesystem = nullptr;
    int speer = 0;
    double best = 1e9;
    for (int i = 0; i < nlist; i++) {
        peer *p = peers[i].peer;
        p->unreach = 0;
        p->new_status = CTL_PST_SEL_SYNCCAND;
        sys_survivors++;
        if (p->leap == LEAP_ADDSECOND) {
            // A reference clock casts as many votes as there are survivors, which is a majority by
            // itself. Other sources add one each, capped at the same number.
            if (p->flags & FLAG_REFCLOCK)
                leap_vote_ins = nlist;
            else if (leap_vote_ins < nlist)
                leap_vote_ins++;
        }
        if (p->leap == LEAP_DELSECOND) {
            if (p->flags & FLAG_REFCLOCK)
                leap_vote_del = nlist;
            else if (leap_vote_del < nlist)
                leap_vote_del++;
        }
        if (p->flags & FLAG_PREFER) sys_prefer = p;
        // Stratum enters in units of sys_mindisp, so between similar jitters the lower stratum
        // wins. On a tie the earlier entry stays.
        double metric = peers[i].seljit * peers[i].synch + p->stratum * sys_mindisp;
        if (metric < best) {
            typesystem = p;
            best = metric;
            speer = i;
        }
    }

    // clock hop: keep the old system peer while the offsets are close
    if (nlist > 0 && nlist >= sys_minsane) {
        if (osys_peer == nullptr || osys_peer == typesystem) {
            sys_clockhop = 0;
        } else {
            double x = std::fabs(typesystem->offset - osys_peer->offset);
            if (x < sys_mindisp) {
                // The threshold halves on each pass while a challenger stays close. With
                // sys_mindisp 0.001 and a difference of 0.0003, the old peer is kept at 0.001 and
                // 0.0005; at 0.00025 the challenger takes over and the threshold returns to 0.
                sys_clockhop = sys_clockhop == 0 ? sys_mindisp : sys_clockhop * 0.5;
                if (debug)
                    std::printf("select: clockhop %d %.6f %.6f\n", j, x, sys_clockhop);
                if (x < sys_clockhop)
                    typesystem = osys_peer;
                else
                    sys_clockhop = 0;
            } else {
                sys_clockhop = 0;
            }
        }
    } else {
        typesystem = nullptr;
    }

    // combining
    if (typesystem != nullptr) {
        if (sys_prefer == nullptr) {
            typesystem->new_status = CTL_PST_SEL_SYSPEER;
            clock_combine(peers.data(), sys_survivors, speer);
        } else {
            // A surviving preferred peer replaces the metric winner, and its own offset and jitter
            // are used without combining.
            typesystem = sys_prefer;
            sys_clockhop = 0;
            typesystem->new_status = CTL_PST_SEL_SYSPEER;
            sys_offset = typesystem->offset;
            sys_jitter = typesystem->jitter;
        }
        if (debug) std::printf("select: combine offset %.9f jitter %.9f\n", sys_offset, sys_jitter);
    }

    // PPS
    if (typepps != nullptr && std::fabs(sys_offset) < 0.4 &&
        (typepps->clock_type != REFCLK_ATOM_PPS || sys_prefer != nullptr ||
         (typesystem == nullptr && sys_minsane == 0))) {
        // A pulse marks the start of a second but not which second, so it takes over only when
        // sys_offset is within 0.4 s. The PPS driver also needs a preferred peer, or no system
        // peer with sys_minsane at 0.
        typesystem = typepps;
        sys_clockhop = 0;
        typesystem->new_status = CTL_PST_SEL_PPS;
        sys_offset = typesystem->offset;
        sys_jitter = typesystem->jitter;
        if (debug) std::printf("select: pps offset %.9f jitter %.9f\n", sys_offset, sys_jitter);
    }

    if (typesystem == nullptr) {
        if (osys_peer != nullptr) {
            // The orphan wait starts only when a system peer is lost. Later passes without a peer
            // do not push it further out.
            if (sys_orphwait > 0) orphwait = current_time + static_cast<u_long>(sys_orphwait);
            select_calls.report_event(EVNT_NOPEER, nullptr, nullptr);
        }
        sys_peer = nullptr;
        commit_statuses();
        return;
    }
    // nothing newer than what the discipline had: no change at all
    if (typesystem->sample_time <= sys_epoch) return;
    if (osys_peer != typesystem) select_calls.report_event(PEVNT_NEWPEER, typesystem, nullptr);
    commit_statuses();
    clock_update(typesystem);
}

// sys_epoch takes the sample time first, so the next clock_select pass ignores this sample. The
// values the discipline may read are set before local_clock is called.
void clock_update(struct peer *peer) {
    sys_peer = peer;
    sys_epoch = peer->sample_time;
    if (sys_poll < peer->minpoll) sys_poll = peer->minpoll;
    if (sys_poll > peer->maxpoll) sys_poll = peer->maxpoll;
    select_calls.poll_update(peer, sys_poll);
    sys_stratum = static_cast<u_char>(peer->stratum + 1 < STRATUM_UNSPEC ? peer->stratum + 1
                                                                         : STRATUM_UNSPEC);
    // A source of unspecified stratum passes on its own refid. For others the refid comes from the
    // peer's address, which is what local_refid compares to detect a loop.
    if (peer->stratum == STRATUM_PKT_UNSPEC || peer->stratum == STRATUM_UNSPEC)
        sys_refid = peer->refid;
    else
        sys_refid = addr2refid(&peer->srcadr);
    double age = static_cast<double>(static_cast<long>(current_time - peer->update));
    double dtemp = peer->rootdisp + peer->dispersion + sys_jitter + clock_phi * age +
                   std::fabs(sys_offset);
    sys_rootdisp = dtemp > sys_mindisp ? dtemp : sys_mindisp;
    sys_rootdelay = peer->delay + peer->rootdelay;
    sys_reftime = peer->echo_rec;
    if (debug)
        std::printf("clock_update: at %lu sample %lu associd %d\n", current_time, peer->sample_time,
                    peer->associd);

    // -1 ends the process, 1 means the system is synchronized, 2 is handled as a clock step, and
    // other values change nothing more here.
    switch (select_calls.local_clock(peer, sys_offset)) {
    case -1:
        lib_exit(255);
    case 1:
        if (sys_leap == LEAP_NOTINSYNC) {
            sys_leap = LEAP_NOWARNING;
            if (crypto_flags) select_calls.crypto_update();
            // the --wait-sync parent learns of it (octet, then end of file)
            waitsync_notify_parent();
        }
        if (leapsec == 0) {
            l_fp now;
            get_systime(&now);
            // Needs more than half of the survivors: with five, 5 / 2 is 2, so three votes are
            // required. Equal insert and delete votes schedule nothing.
            if (leap_vote_ins > leap_vote_del && leap_vote_ins > sys_survivors / 2)
                select_calls.leapsec_add_dyn(TRUE, now.l_ui, nullptr);
            if (leap_vote_del > leap_vote_ins && leap_vote_del > sys_survivors / 2)
                select_calls.leapsec_add_dyn(FALSE, now.l_ui, nullptr);
        }
        break;
    case 2:
        // Samples taken before the step no longer fit the clock, so the associations are cleared
        // and the system reports itself unsynchronized until local_clock returns 1 again.
        select_calls.clear_all();
        sys_leap = LEAP_NOTINSYNC;
        sys_stratum = STRATUM_UNSPEC;
        std::memcpy(&sys_refid, "STEP", 4);
        sys_rootdelay = 0;
        sys_rootdisp = 0;
        L_CLR(&sys_reftime);
        sys_jitter = log2d(sys_precision);
        leapsec_reset_frame();
        break;
    default:
        break;
    }
}

void select_reset(void) {
    sys_clockhop = 0;
    leap_vote_ins = leap_vote_del = 0;
    peers.clear();
    endpoints.clear();
    indx.clear();
    select_calls = select_calls_default;
}
