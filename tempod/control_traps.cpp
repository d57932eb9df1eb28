// Trap receivers: the three slots, their registration, refresh, release
// and removal, and the mode 6 requests that register and remove the
// requester (see control.h). The messages themselves leave through
// ctl_flushpkt.
#include <cstring>

#include "control.h"
#include "control_handlers.h"
#include "interface.h"
#include "recvbuf.h"
#include "restrict.h"
#include "timer.h"

// Keeps a fixed table of receivers, each known by its address together with the local interface it
// is reached through. A mode 6 request enters at set_trap or unset_trap, which turn the
// restriction mask into a priority and call ctlsettrap or ctlclrtrap; those look the pair up with
// ctlfindtrap and change the slot. A slot is live while TRAP_INUSE is set, and num_ctl_traps has
// to move with that flag. Configured traps neither expire nor give way to a new one.
trap_slot ctl_traps[CTL_MAXTRAPS];
int num_ctl_traps;

trap_slot *ctlfindtrap(sockaddr_u *raddr, local_interface *linter) {
    for (trap_slot &tp : ctl_traps)
        if ((tp.tr_flags & TRAP_INUSE) && SOCK_EQ(raddr, &tp.tr_addr) && linter == tp.tr_localaddr)
            return &tp;
    return nullptr;
}

// Returns 1 when the receiver is registered or refreshed, 0 when no slot can be had for this
// priority.
int ctlsettrap(sockaddr_u *raddr, local_interface *linter, int traptype, int version) {
    // a known receiver: a refresh
    trap_slot *tp = ctlfindtrap(raddr, linter);
    if (tp != nullptr) {
        switch (traptype) {
        case TRAP_TYPE_CONFIG: tp->tr_flags = TRAP_INUSE | TRAP_CONFIGURED; break;
        case TRAP_TYPE_PRIO:
            // A request cannot downgrade a configured trap; it counts as success but leaves the
            // slot, its times included, untouched.
            if (tp->tr_flags & TRAP_CONFIGURED) return 1;
            tp->tr_flags = TRAP_INUSE;
            break;
        case TRAP_TYPE_NONPRIO:
            if (tp->tr_flags & TRAP_CONFIGURED) return 1;
            tp->tr_flags = TRAP_INUSE | TRAP_NONPRIO;
            break;
        default: break;
        }
        // A refresh restarts the expiry time but keeps tr_origtime, tr_sequence and tr_version
        // from the first registration.
        tp->tr_settime = current_time;
        tp->tr_resets++;
        return 1;
    }

    // a new one: release the traps not refreshed within the hour, then
    // choose a free slot or one to replace
    trap_slot *tptouse = nullptr;
    for (trap_slot &t : ctl_traps) {
        if ((t.tr_flags & TRAP_INUSE) && !(t.tr_flags & TRAP_CONFIGURED) &&
            t.tr_settime + CTL_TRAPTIME <= current_time) {
            t.tr_flags = 0;
            num_ctl_traps--;
        }
        // Tested after the release above, so a slot that has just expired is taken in the same
        // pass. A free slot also displaces an in-use candidate found earlier.
        if (!(t.tr_flags & TRAP_INUSE)) {
            tptouse = &t;
        } else if (!(t.tr_flags & TRAP_CONFIGURED)) {
            switch (traptype) {
            case TRAP_TYPE_CONFIG:
                // a free slot, once chosen, is never given up for one in use
                if (tptouse == nullptr) {
                    tptouse = &t;
                } else if (!(tptouse->tr_flags & TRAP_INUSE)) {
                    // keep the free slot
                } else if ((tptouse->tr_flags & TRAP_NONPRIO) && !(t.tr_flags & TRAP_NONPRIO)) {
                    // keep the low-priority choice
                } else if (!(tptouse->tr_flags & TRAP_NONPRIO) && (t.tr_flags & TRAP_NONPRIO)) {
                    tptouse = &t;
                } else if (tptouse->tr_origtime < t.tr_origtime) {
                    tptouse = &t;
                }
                break;
            case TRAP_TYPE_PRIO:
                // A priority trap may replace a low-priority one, never another priority trap.
                // Among several, the latest tr_origtime wins: with 100, 300 and 200 the slot with
                // 300 is taken.
                if ((t.tr_flags & TRAP_NONPRIO) &&
                    (tptouse == nullptr ||
                     ((tptouse->tr_flags & TRAP_INUSE) && tptouse->tr_origtime < t.tr_origtime)))
                    tptouse = &t;
                break;
            default: break;  // a low-priority trap replaces none
            }
        }
    }
    if (tptouse == nullptr) return 0;

    // A replaced trap is already counted, so the count grows just for a free slot.
    if (!(tptouse->tr_flags & TRAP_INUSE)) num_ctl_traps++;
    tptouse->tr_origtime = tptouse->tr_settime = current_time;
    tptouse->tr_count = tptouse->tr_resets = 0;
    tptouse->tr_sequence = 1;
    tptouse->tr_addr = *raddr;
    tptouse->tr_localaddr = linter;
    tptouse->tr_version = static_cast<u_char>(version);
    tptouse->tr_flags = TRAP_INUSE;
    if (traptype == TRAP_TYPE_CONFIG)
        tptouse->tr_flags |= TRAP_CONFIGURED;
    else if (traptype == TRAP_TYPE_NONPRIO)
        tptouse->tr_flags |= TRAP_NONPRIO;
    return 1;
}

int ctlclrtrap(sockaddr_u *raddr, local_interface *linter, int traptype) {
    trap_slot *tp = ctlfindtrap(raddr, linter);
    if (tp == nullptr) return 0;
    // The mode 6 handlers pass the PRIO or NONPRIO type, so a remote request cannot remove a
    // configured trap.
    if ((tp->tr_flags & TRAP_CONFIGURED) && traptype != TRAP_TYPE_CONFIG) return 0;
    tp->tr_flags = 0;
    num_ctl_traps--;
    return 1;
}

void ctl_trap_interface_gone(local_interface *ep) {
    // Moves live traps to the wildcard interface of their address family, so that no slot keeps a
    // pointer to the interface that went away. From then on ctlfindtrap matches them under the
    // wildcard.
    for (trap_slot &tp : ctl_traps)
        if ((tp.tr_flags & TRAP_INUSE) && tp.tr_localaddr == ep)
            tp.tr_localaddr = IS_IPV6(&tp.tr_addr) ? any6_interface : any_interface;
}

void set_trap(ctl_builder &b, recvbuf *rbufp, int restrict_mask) {
    if (restrict_mask & RES_NOTRAP) {
        ctl_error(b, CERR_PERMISSION);
        return;
    }
    const int traptype = (restrict_mask & RES_LPTRAP) ? TRAP_TYPE_NONPRIO : TRAP_TYPE_PRIO;
    // A table with no slot to give is reported with the same error as a forbidden request.
    if (!ctlsettrap(&rbufp->recv_srcadr, rbufp->dstadr, traptype, b.res_version)) {
        ctl_error(b, CERR_PERMISSION);
        return;
    }
    ctl_flushpkt(b, 0);
}

void unset_trap(ctl_builder &b, recvbuf *rbufp, int restrict_mask) {
    if (restrict_mask & RES_NOTRAP) {
        ctl_error(b, CERR_PERMISSION);
        return;
    }
    const int traptype = (restrict_mask & RES_LPTRAP) ? TRAP_TYPE_NONPRIO : TRAP_TYPE_PRIO;
    if (!ctlclrtrap(&rbufp->recv_srcadr, rbufp->dstadr, traptype)) {
        ctl_error(b, CERR_BADASSOC);
        return;
    }
    ctl_flushpkt(b, 0);
}

void control_traps_reset(void) {
    std::memset(ctl_traps, 0, sizeof(ctl_traps));
    num_ctl_traps = 0;
}
