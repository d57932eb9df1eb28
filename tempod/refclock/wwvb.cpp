// Type 4, Spectracom receivers (WWVB and GPS): the receiver answers each
// poll character with a timecode line whose on-time mark is the CR that
// starts it. The driver sends "T" every second, decodes formats 0, 2 and
// 3 (told apart by their length), and hands the timecodes of a poll
// interval over at the poll; with flag 1 a PPS signal on the same line
// gives the samples and the timecodes only number the seconds. With flag
// 4 the receiver's monitor output (polled with "R") goes to clockstats for
// 15 seconds once a day.
#include <syslog.h>
#include <termios.h>

#include <cstdio>
#include <cstring>

#include "calendar.h"
#include "clockfilter.h"
#include "drivers.h"
#include "logging.h"
#include "recvbuf.h"
#include "refclock_pps.h"
#include "serial_clock.h"
#include "socktoa.h"
#include "stats.h"
#include "systime.h"

namespace {

constexpr int WWVB_PRECISION = -13;
constexpr int MONITOR_LINES = 15;  // seconds of monitor output a day

struct wwvb_unit {
    pps_control pps;     // the PPS handle and its parameters
    int pps_active;      // a PPS handle exists
    int pps_tried;       // flag 1 was seen
    int timecodes;       // timecodes decoded since the last poll
    int pulses;          // PPS samples since the last poll
    l_fp laststamp;      // stamp of the last on-time character or line
    int eol_cr;          // the line-end flag (CR or LF)
    u_char lasthour;     // hour of the last poll's timecode
    u_char monitor_lines;  // monitor lines still expected
};

// What a timecode line holds, whatever its format.
struct timecode {
    char syncchar = ' ';  // blank: synchronised
    char qualchar = ' ';  // blank: best quality
    char leapchar = ' ';  // "L": a leap second is due
    int year = 0, day = 0, hour = 0, minute = 0, second = 0;
    long nsec = 0;
};

// Decodes the line by its length: false when it is no timecode.
bool decode(const char *line, int len, timecode *tc) {
    char tmpchar, dstchar;
    int tz, month, mday, n;
    long ms;
    switch (len) {
    case 22:  // format 0
        return std::sscanf(line, "%c %3d %2d:%2d:%2d%c%cTZ=%2d", &tc->syncchar, &tc->day,
                           &tc->hour, &tc->minute, &tc->second, &tmpchar, &dstchar, &tz) == 8;
    case 24:  // format 2; the leap character is blank when no leap second is due
        n = 0;
        if (std::sscanf(line, "%c%c %2d %3d %2d:%2d:%2d.%3ld%n", &tc->syncchar, &tc->qualchar,
                        &tc->year, &tc->day, &tc->hour, &tc->minute, &tc->second, &ms,
                        &n) < 8 ||
            n == 0 || !in_range(ms, 0, 999))
            return false;
        for (const char *c = line + n; *c != '\0'; c++)
            if (*c != ' ') {
                tc->leapchar = *c;
                break;
            }
        tc->nsec = ms * 1000000;
        return true;
    case 29:  // format 3
        if (std::sscanf(line, "0003%c %4d%2d%2d %2d%2d%2d+0000%c%c", &tc->syncchar, &tc->year,
                        &month, &mday, &tc->hour, &tc->minute, &tc->second, &dstchar,
                        &tc->leapchar) != 9 ||
            !in_range(mday, 1, days_in_month(tc->year, month)))
            return false;
        tc->day = ymd2yd(tc->year, month, mday);
        return true;
    default:
        return false;
    }
}

void wwvb_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    wwvb_unit *up = clock_unit<wwvb_unit>(p);
    l_fp stamp;
    int len = refclock_gtlin(rb, pp->a_lastcode, REFCLOCK_CODELEN, &stamp);
    if (len == 0) {
        bool cr = !up->eol_cr;
        ontime_line(0, stamp, &up->laststamp, &up->eol_cr, nullptr);
        if (debug > 1) mprintf(cr ? "wwvb: <CR> @ %s\n" : "wwvb: <LF> @ %s\n", prettydate(&stamp));
        return;
    }
    pp->lencode = len;
    ontime_line(len, stamp, &up->laststamp, &up->eol_cr, &pp->last_receive);
    if (debug > 1) {
        mprintf("wwvb: code @ %s\n", prettydate(&stamp));
        mprintf("       using %s minus one char\n", prettydate(&pp->last_receive));
    }
    if (L_ISZERO(&pp->last_receive)) return;

    timecode tc;
    if (!decode(pp->a_lastcode, len, &tc)) {
        if (up->monitor_lines > 0) {
            up->monitor_lines--;
            record_clock_stats(&p->srcadr, pp->a_lastcode);
        } else {
            refclock_report(p, clk_bad_format);
        }
        return;
    }
    if (!in_range(tc.year, 0, 9999) ||
        !set_timecode(pp, tc.year, tc.day, tc.hour, tc.minute, tc.second, tc.nsec)) {
        refclock_report(p, clk_bad_time);
        return;
    }

    switch (tc.qualchar) {
    case ' ':
        pp->disp = .001;
        pp->last_reference = pp->last_receive;
        break;
    case 'A': pp->disp = .01; break;
    case 'B': pp->disp = .1; break;
    case 'C': pp->disp = .5; break;
    case 'D': pp->disp = MAXDISPERSE; break;
    default:
        pp->disp = MAXDISPERSE;
        refclock_report(p, clk_bad_format);
        break;
    }
    if (tc.syncchar != ' ')
        pp->leap = LEAP_NOTINSYNC;
    else if (tc.leapchar == 'L')
        pp->leap = LEAP_ADDSECOND;
    else
        pp->leap = LEAP_NOWARNING;

    // with PPS in use the timecode only numbers the seconds
    up->timecodes++;
    if (!(p->flags & FLAG_PPS) && !refclock_process_f(pp, pp->fudgetime2))
        refclock_report(p, clk_bad_time);
}

void wwvb_timer(int unit, peer *p) {
    (void)unit;
    wwvb_unit *up = clock_unit<wwvb_unit>(p);
    const char pollchar = up->monitor_lines > 0 ? 'R' : 'T';
    serial_send(p, &pollchar, 1);
    if (debug) {
        l_fp now;
        get_systime(&now);
        mprintf("%c poll at %s\n", pollchar, prettydate(&now));
    }
    if (up->pps_active && refclock_pps(p, &up->pps) > 0) {
        up->pulses++;
        p->flags |= FLAG_PPS;
    }
}

void wwvb_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    wwvb_unit *up = clock_unit<wwvb_unit>(p);
    pp->polls++;
    // once a day, after midnight, the monitor lines
    if ((pp->fudge_flags & CLK_FLAG4) && pp->hour < up->lasthour) up->monitor_lines = MONITOR_LINES;
    up->lasthour = static_cast<u_char>(pp->hour);
    if (up->pulses == 0) p->flags &= ~FLAG_PPS;
    if (up->timecodes == 0) {
        pp->ring_put = pp->ring_get;  // nothing numbers the waiting samples
        refclock_report(p, clk_no_reply);
        return;
    }
    up->timecodes = 0;
    up->pulses = 0;
    refclock_receive(p);
    record_clock_stats(&p->srcadr, pp->a_lastcode);
    if (debug) mprintf("wwvb: timecode %d %s\n", pp->lencode, pp->a_lastcode);
}

void wwvb_control(int unit, const clock_control_record *in, clock_control_record *out, peer *p) {
    (void)unit;
    (void)in;
    (void)out;
    refclock_state *pp = clock_state(p);
    wwvb_unit *up = clock_unit<wwvb_unit>(p);
    if (up == nullptr) return;
    if (pp->fudge_flags & CLK_FLAG1) {
        if (up->pps_tried) return;
        up->pps_tried = 1;
        if (refclock_ppsapi(pp->io.fd, &up->pps))
            up->pps_active = 1;
        else
            msyslog(LOG_WARNING, "%s flag1 1 but PPSAPI fails", refnumtoa(&p->srcadr));
    } else if (up->pps_tried) {
        up->pps_tried = 0;
        if (!up->pps_active) return;
        p->flags &= ~FLAG_PPS;
        time_pps_destroy(up->pps.pps_handle);
        std::memset(&up->pps, 0, sizeof(up->pps));
        up->pps_active = 0;
    }
}

int wwvb_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/wwvb%d", unit);
    if (!serial_start(p, device, B9600, LINE_CLK, sizeof(wwvb_unit), wwvb_receive)) return 0;
    serial_identity(p, WWVB_PRECISION, "Spectracom WWVB/GPS Receiver", "WWVB");
    return 1;
}

void wwvb_shutdown(int unit, peer *p) {
    wwvb_unit *up = clock_unit<wwvb_unit>(p);
    if (up != nullptr && up->pps_active) time_pps_destroy(up->pps.pps_handle);
    serial_shutdown(unit, p);
}

}  // namespace

const refclock_driver refclock_wwvb = {wwvb_start, wwvb_shutdown, wwvb_poll, wwvb_control,
                                       nullptr,    nullptr,       wwvb_timer};
