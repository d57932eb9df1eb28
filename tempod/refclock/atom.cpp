// Type 22, the PPS clock discipline: the pulses of a PPS device, one
// sample a second once the daemon is synchronised. The pulses number no
// seconds by themselves; another source (or the prefer peer) gives them.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "drivers.h"
#include "logging.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "refclock_pps.h"
#include "stats.h"

namespace {

constexpr signed char PPS_PRECISION = -20;
constexpr u_char PPS_STRATUM = STRATUM_UNSPEC;  // reported only

struct atom_unit {
    pps_control pps;  // the handle, applied parameters and last pulse
    int fd;           // the PPS device
};

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }
atom_unit *unit_of(peer *p) { return static_cast<atom_unit *>(state_of(p)->unit_record); }

int atom_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    p->precision = PPS_PRECISION;
    pp->description = "PPS Clock Discipline";
    std::memcpy(&pp->refid, "PPS", 4);
    pp->stratum = PPS_STRATUM;
    atom_unit *up = static_cast<atom_unit *>(emalloc_zero(sizeof(atom_unit)));
    up->fd = -1;
    pp->unit_record = up;

    char device[80];
    std::snprintf(device, sizeof(device), "/dev/pps%d", unit);
    // never created, never blocking, never the controlling terminal
    up->fd = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (up->fd == 0) {  // keep descriptor 0 free, as refclock_open does
        up->fd = fcntl(0, F_DUPFD, 1);
        close(0);
    }
    if (up->fd <= 0) {
        msyslog(LOG_ERR, "refclock_atom: %s: %m", device);
        return 0;
    }
    return refclock_ppsapi(up->fd, &up->pps);
}

void atom_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    atom_unit *up = unit_of(p);
    if (up == nullptr) return;
    if (up->pps.pps_handle != nullptr) time_pps_destroy(up->pps.pps_handle);
    if (up->fd > 0) close(up->fd);
    std::free(up);
    pp->unit_record = nullptr;
}

void atom_timer(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    atom_unit *up = unit_of(p);
    if (refclock_pps(p, &up->pps) <= 0) return;
    p->flags |= FLAG_PPS;
    if (pp->fudge_flags & CLK_FLAG4) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.9f", pp->samples[pp->ring_put]);
        record_clock_stats(&p->srcadr, text);
    }
}

void atom_poll(int unit, peer *p) {
    (void)unit;
    if (sys_leap == LEAP_NOTINSYNC) return;  // no pulse counts yet
    refclock_state *pp = state_of(p);
    pp->polls++;
    if (pp->ring_put == pp->ring_get) {
        p->flags &= ~FLAG_PPS;
        refclock_report(p, clk_no_reply);
        return;
    }
    pp->last_reference = pp->last_receive;
    refclock_receive(p);
}

}  // namespace

const refclock_driver refclock_atom = {atom_start, atom_shutdown, atom_poll, nullptr,
                                       nullptr,    nullptr,       atom_timer};
