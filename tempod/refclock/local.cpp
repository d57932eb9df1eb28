// Type 1, the undisciplined local clock: a sample of exactly 0 at every
// poll while no other source is the system peer, so that the daemon can
// serve its own clock when nothing better is selected.
#include <cstring>

#include "drivers.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"

namespace {

constexpr u_char LOCAL_STRATUM = 5;
constexpr double LOCAL_DISP = 0.01;  // s

int local_start(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = static_cast<refclock_state *>(p->procptr);
    p->precision = sys_precision;
    pp->leap = LEAP_NOTINSYNC;
    p->stratum = LOCAL_STRATUM;
    pp->stratum = LOCAL_STRATUM;
    pp->description = "Undisciplined local clock";
    std::memcpy(&pp->refid, "LOCL", 4);
    return 1;
}

void local_poll(int unit, peer *p) {
    (void)unit;
    if (sys_peer != nullptr && sys_peer != p) return;  // another source leads
    refclock_state *pp = static_cast<refclock_state *>(p->procptr);
    pp->polls++;
    // no fudge: the local clock is its own reference
    refclock_process_offset(pp, pp->last_receive, pp->last_receive, 0.0);
    pp->leap = (pp->fudge_flags & CLK_FLAG1) ? LEAP_ADDSECOND : LEAP_NOWARNING;
    pp->disp = LOCAL_DISP;
    pp->last_reference = pp->last_receive;
    refclock_receive(p);
}

}  // namespace

const refclock_driver refclock_local = {local_start, nullptr, local_poll, nullptr,
                                        nullptr,     nullptr, nullptr};
