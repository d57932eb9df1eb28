// What the reference clock fuzz targets share: a process set up once (no
// syslog, the log to /dev/null, the time stamps read, no clock filter
// behind the framework) and a clock association made without the engine.
#pragma once

#include <cstring>

#include "logging.h"
#include "peer.h"
#include "refclock.h"
#include "systime.h"

namespace fuzzclock {

inline void no_filter(peer *, double, double, double) {}

// Once per process; true when the log went to /dev/null.
inline bool quiet() {
    static bool done = [] {
        syslogit = 0;
        init_systime();
        refclock_calls.clock_filter = no_filter;  // samples go nowhere
        return change_logfile("/dev/null", 0) == 0;
    }();
    return done;
}

// p and pp zeroed and made the association 127.127.type.unit and its
// record, with no device.
inline void clock_of(peer *p, refclock_state *pp, int type, int unit) {
    std::memset(p, 0, sizeof(*p));
    std::memset(pp, 0, sizeof(*pp));
    SET_AF(&p->srcadr, AF_INET);
    SET_ADDR4(&p->srcadr, 0x7f7f0000u | static_cast<u_int32>(type) << 8 | static_cast<u_int32>(unit));
    p->flags = FLAG_REFCLOCK;
    p->clock_type = static_cast<u_char>(type);
    p->clock_unit = static_cast<u_char>(unit);
    p->procptr = pp;
    pp->io.fd = -1;
}

}  // namespace fuzzclock
