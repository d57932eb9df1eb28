// Type 34, Ultralink WWVB receivers (models 320 and later): each timecode
// line is paired with the on-time mark before it; 24-character lines and
// the 32-character "R" and "S" formats carry a quality that gives the
// dispersion. Samples wait for the poll, which with flag 1 also asks for
// a timecode ("T").
#include <termios.h>

#include <cstdio>
#include <cstring>

#include "clockfilter.h"
#include "drivers.h"
#include "logging.h"
#include "recvbuf.h"
#include "serial_clock.h"
#include "stats.h"

namespace {

constexpr int ULINK_PRECISION = -10;
constexpr int QUALITY_NONE = 99;  // matches no row of the tables

// Dispersion by quality, s.
const double disp_32[] = {0.002, 0.02, 0.04, 0.08, MAXDISPERSE, MAXDISPERSE};
const double disp_24[] = {MAXDISPERSE, 0.16, 0.08, 0.04, 0.02, 0.002};

struct ulink_unit {
    int tcswitch;    // the line switch
    l_fp laststamp;  // the previous line's stamp
};

// The quality of the 32-character formats: 0 for "L", the second
// character's digit after "0", else none.
int quality_32(const char q[3]) {
    if (q[0] == 'L') return 0;
    if (q[0] == '0' && q[1] >= '0' && q[1] <= '9') return q[1] - '0';
    return QUALITY_NONE;
}

void ulink_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    ulink_unit *up = clock_unit<ulink_unit>(p);
    l_fp stamp;
    int len = refclock_gtlin(rb, pp->a_lastcode, REFCLOCK_CODELEN, &stamp);
    if (!ontime_line(len, stamp, &up->laststamp, &up->tcswitch, &pp->last_receive)) return;
    pp->lencode = len;
    if (debug) mprintf("ulink: timecode %d %s\n", len, pp->a_lastcode);

    int quality = QUALITY_NONE;
    char syncchar = ' ', leapchar = ' ', modechar;
    char q[3] = {0, 0, 0};
    int year, day, hour, minute, second;
    long hundredths = 0;
    const double *table;
    if (len == 24) {
        int digit;
        if (std::sscanf(pp->a_lastcode, "%c%1d%c%4d%3d%*c%2d:%2d:%2d.%2ld%c", &syncchar, &digit,
                        &modechar, &year, &day, &hour, &minute, &second, &hundredths,
                        &leapchar) != 10) {
            refclock_report(p, clk_bad_format);
            return;
        }
        quality = digit;
        if (leapchar == 'I') leapchar = '+';
        if (leapchar == 'D') leapchar = '-';
        if (syncchar != '?') syncchar = ':';
        table = disp_24;
    } else if (len == 32 && (pp->a_lastcode[0] == 'R' || pp->a_lastcode[0] == 'S')) {
        const bool r = pp->a_lastcode[0] == 'R';
        const char *fmt = r ? "%*2c %*2c%2c%*c%4d%*c%3d%*4c %2d%c%2d:%2d%c%*2c"
                            : "%*4c %2c %4d%*c%3d%*4c %2d%c%2d:%2d%c%*2c";
        if (std::sscanf(pp->a_lastcode, fmt, q, &year, &day, &hour, &syncchar, &minute, &second,
                        &leapchar) != 8) {
            refclock_report(p, clk_bad_format);
            return;
        }
        quality = quality_32(q);
        if (r && leapchar == 'I') leapchar = '+';
        if (r && leapchar == 'D') leapchar = '-';
        table = disp_32;
    } else {
        refclock_report(p, clk_bad_format);
        return;
    }
    if (!in_range(year, 0, 9999) || !in_range(hundredths, 0, 99) ||
        !set_timecode(pp, year, day, hour, minute, second, hundredths * 10000000L)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    pp->disp = in_range(quality, 0, 5) ? table[quality] : MAXDISPERSE;
    if (syncchar == ':')
        pp->leap = leapchar == '+' ? LEAP_ADDSECOND : leapchar == '-' ? LEAP_DELSECOND : LEAP_NOWARNING;
    else
        pp->leap = LEAP_NOTINSYNC;
    if (!refclock_process(pp)) refclock_report(p, clk_bad_time);
}

void ulink_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    if (!(pp->fudge_flags & CLK_FLAG1) || serial_send(p, "T", 1)) pp->polls++;
    if (!poll_hand_over(p)) return;
    record_clock_stats(&p->srcadr, pp->a_lastcode);
}

int ulink_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/wwvb%d", unit);
    if (!serial_start(p, device, B9600, LINE_CLK, sizeof(ulink_unit), ulink_receive)) return 0;
    serial_identity(p, ULINK_PRECISION, "Ultralink WWVB Receiver", "WWVB");
    return 1;
}

}  // namespace

const refclock_driver refclock_ulink = {ulink_start, serial_shutdown, ulink_poll, nullptr,
                                        nullptr,     nullptr,         nullptr};
