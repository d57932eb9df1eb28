// Type 42, the Zyfer GPStarplus: on a raw line it sends a 29-character
// "!TIME," message once a second, which may arrive in pieces; the first
// good message after each poll is handed over. Three polls in a row
// without a good message report no reply.
#include <syslog.h>
#include <termios.h>

#include <cstdio>
#include <cstring>

#include "drivers.h"
#include "logging.h"
#include "recvbuf.h"
#include "serial_clock.h"
#include "stats.h"

namespace {

constexpr int ZYFER_PRECISION = -20;
constexpr int ZYFER_LEN = 29;       // characters of a message
constexpr int ZYFER_POLLCOUNT = 2;  // polls without a message before no reply
constexpr int ZYFER_UTC = 2;        // time mode: UTC
constexpr int ZYFER_LOCKED = 1;     // operating mode: locked to the satellites

struct zyfer_unit {
    u_char polled;  // a poll waits for a message
    int pollcount;  // the no-reply allowance
};

void zyfer_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    zyfer_unit *up = clock_unit<zyfer_unit>(p);
    if (pp->lencode >= ZYFER_LEN) pp->lencode = 0;  // the last message was whole: a new one
    if (pp->lencode == 0) {
        if (rb->recv_length < 1 || rb->recv_buffer[0] != '!') return;
        pp->lencode = refclock_gtlin(rb, pp->a_lastcode, REFCLOCK_CODELEN, &pp->last_receive);
    } else {
        // the rest of a message, as it comes, as far as the text has room
        for (int k = 0; k < rb->recv_length && pp->lencode < REFCLOCK_CODELEN - 1; k++)
            pp->a_lastcode[pp->lencode++] = static_cast<char>(rb->recv_buffer[k]);
        pp->a_lastcode[pp->lencode] = '\0';
    }
    if (pp->lencode < ZYFER_LEN) return;

    record_clock_stats(&p->srcadr, pp->a_lastcode);
    if (pp->lencode > ZYFER_LEN) {
        refclock_report(p, clk_bad_time);
        return;
    }
    int year, day, hour, minute, second, tmode, tfom, omode;
    if (std::sscanf(pp->a_lastcode, "!TIME,%4d,%3d,%2d,%2d,%2d,%d,%d,%d", &year, &day, &hour,
                    &minute, &second, &tmode, &tfom, &omode) != 8) {
        refclock_report(p, clk_bad_format);
        return;
    }
    if (tmode != ZYFER_UTC || !in_range(year, 0, 9999) ||
        !set_timecode(pp, year, day, hour, minute, second, 0)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    if (omode != ZYFER_LOCKED) {
        pp->leap = LEAP_NOTINSYNC;
        return;
    }
    pp->leap = LEAP_NOWARNING;
    if (!refclock_process(pp)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    up->pollcount = ZYFER_POLLCOUNT;
    if (up->polled) {
        up->polled = 0;
        pp->last_reference = pp->last_receive;
        refclock_receive(p);
    }
}

void zyfer_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    zyfer_unit *up = clock_unit<zyfer_unit>(p);
    if (up->pollcount > 0)
        up->pollcount--;
    else
        refclock_report(p, clk_no_reply);
    pp->polls++;
    up->polled = 1;
}

int zyfer_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/zyfer%d", unit);
    int fd = refclock_open(device, B9600, LINE_RAW);
    if (fd <= 0) return 0;
    msyslog(LOG_NOTICE, "zyfer(%d) fd: %d dev <%s>", unit, fd, device);
    if (!serial_register(p, fd, sizeof(zyfer_unit), zyfer_receive)) return 0;
    zyfer_unit *up = clock_unit<zyfer_unit>(p);
    up->pollcount = ZYFER_POLLCOUNT;
    up->polled = 0;
    serial_identity(p, ZYFER_PRECISION, "Zyfer GPStarplus", "GPS");
    return 1;
}

}  // namespace

const refclock_driver refclock_zyfer = {zyfer_start, serial_shutdown, zyfer_poll, nullptr,
                                        nullptr,     nullptr,         nullptr};
