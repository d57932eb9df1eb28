// What the reference clock fuzz targets share: a process set up once (no
// syslog, the log to /dev/null, the time stamps read, no clock filter
// behind the framework), a clock association made without the engine and
// the receive buffer of one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "logging.h"
#include "peer.h"
#include "recvbuf.h"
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

// rb zeroed and made one read for p of n octets of data (as many as fit),
// arrived at t.
inline void one_read(recvbuf *rb, const uint8_t *data, size_t n, l_fp t, peer *p) {
    if (n > sizeof(rb->recv_buffer)) n = sizeof(rb->recv_buffer);
    std::memset(rb, 0, sizeof(*rb));
    std::memcpy(rb->recv_buffer, data, n);
    rb->recv_length = static_cast<int>(n);
    rb->recv_time = t;
    rb->recv_peer = p;
}

}  // namespace fuzzclock
