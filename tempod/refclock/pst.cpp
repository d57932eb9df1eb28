// Type 3, the PSTI/Traconex WWV/WWVH receiver: each poll sends "QTQDQM",
// which the receiver answers with three lines (time, date and status);
// they are collected in the last timecode text and parsed as one once the
// third has come. The status tells the station heard (WWV or WWVH), the
// synchronisation and the minutes since the clock was last set, which give
// the dispersion.
#include <termios.h>

#include <cstdio>
#include <cstring>

#include "drivers.h"
#include "logging.h"
#include "recvbuf.h"
#include "serial_clock.h"
#include "stats.h"

namespace {

constexpr int PST_PRECISION = -10;
constexpr int PST_LIMIT = 126;        // the reply's text ends before this position
constexpr int PST_MINLEN = 46;        // a whole reply is at least this long
constexpr double PST_DISP_PER_MIN = 0.00001 * 60;  // s per minute since set

struct pst_unit {
    int lines;    // lines received since the poll
    int lastptr;  // where the next line goes in a_lastcode
};

void pst_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    pst_unit *up = clock_unit<pst_unit>(p);
    // a line and a blank behind it, as long as room is left before the limit
    char line[REFCLOCK_CODELEN];
    l_fp stamp;
    int len = refclock_gtlin(rb, line, sizeof(line), &stamp);
    if (len == 0) return;  // a line end without text
    int room = PST_LIMIT - up->lastptr;
    if (room > 1) {
        int n = len < room - 1 ? len : room - 1;
        std::memcpy(pp->a_lastcode + up->lastptr, line, static_cast<size_t>(n));
        up->lastptr += n;
        pp->a_lastcode[up->lastptr++] = ' ';
        pp->a_lastcode[up->lastptr] = '\0';
    }
    if (++up->lines == 1) pp->last_receive = stamp;
    pp->lencode = static_cast<int>(std::strlen(pp->a_lastcode));
    if (up->lines < 3) return;

    char c1, c2, word[10] = {0}, info[14] = {0};
    int hour, minute, second, day;
    long ms, minutes;
    if (pp->lencode < PST_MINLEN ||
        std::sscanf(pp->a_lastcode, "%c%2d:%2d:%2d.%3ld%c %9s%3d%13s%4ld", &c1, &hour, &minute,
                    &second, &ms, &c2, word, &day, info, &minutes) != 10) {
        refclock_report(p, clk_bad_format);
        return;
    }
    if (!in_range(ms, 0, 999) || minutes < 0 ||
        !set_timecode(pp, pp->year, day, hour, minute, second, ms * 1000000)) {
        refclock_report(p, clk_bad_time);
        return;
    }

    pp->leap = info[9] != '8' ? LEAP_NOTINSYNC : LEAP_NOWARNING;
    std::memcpy(&pp->refid, info[12] == 'H' ? "WWVH" : "WWV\0", 4);
    if (p->stratum <= 1) p->refid = pp->refid;
    if (minutes == 0) pp->last_reference = pp->last_receive;
    pp->disp = PST_DISP_PER_MIN * static_cast<double>(minutes);

    if (!refclock_process(pp)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    if (p->dispersion > 1.5) refclock_receive(p);  // a fresh clock is taken up at once
}

void pst_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    pst_unit *up = clock_unit<pst_unit>(p);
    up->lines = 0;
    up->lastptr = 0;
    serial_send(p, "QTQDQM", 6);
    if (pp->ring_put == pp->ring_get) {
        refclock_report(p, clk_no_reply);
        return;
    }
    refclock_receive(p);
    record_clock_stats(&p->srcadr, pp->a_lastcode);
    if (debug) mprintf("pst: timecode %d %s\n", pp->lencode, pp->a_lastcode);
    pp->polls++;
}

int pst_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/wwv%d", unit);
    if (!serial_start(p, device, B9600, LINE_CLK, sizeof(pst_unit), pst_receive)) return 0;
    serial_identity(p, PST_PRECISION, "PSTI/Traconex WWV/WWVH Receiver", "WWV");
    return 1;
}

}  // namespace

const refclock_driver refclock_pst = {pst_start, serial_shutdown, pst_poll, nullptr,
                                      nullptr,   nullptr,         nullptr};
