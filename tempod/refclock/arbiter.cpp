// Type 11, the Arbiter 1088A/B GPS receiver. Each poll starts a chain of
// requests, each sent when the answer to the one before has come: the
// time quality (TQ), the status (SR), with flag 4 the position (LA, LO,
// LH, DB), then the broadcast of timecodes is switched on; after each
// timecode it is switched off again. The mode picks the command family:
// "O" commands in mode 1, "B" commands in mode 0. Each timecode is paired
// with the stamp of the line before it, its on-time mark.
#include <syslog.h>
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

constexpr int ARB_PRECISION = -20;
constexpr int ARB_MINTIMECODE = 24;  // characters of a timecode line at least
constexpr size_t ARB_STATUS = 40;    // the status text, terminator included
constexpr size_t ARB_POSITION = 80;  // the position text, terminator included

struct arbiter_unit {
    l_fp laststamp;           // the previous line's stamp
    int tcswitch;             // lines since the request chain ended
    char qualchar;            // the time quality of the last TQ answer
    char status[ARB_STATUS];  // the last SR answer
    char latlon[ARB_POSITION];  // the position answers
};

// The commands of the clock's family: "O0" or "B0", "O5" or "B5".
void arb_send(peer *p, char command) {
    const char text[2] = {p->ttl == 1 ? 'O' : 'B', command};
    serial_send(p, text, 2);
}

// Answers to the request chain; true when the line is done with.
bool chain_answer(peer *p, arbiter_unit *up, const char *line) {
    const char *rest = line + 2;
    if (std::strncmp(line, "TQ", 2) == 0) {
        up->qualchar = line[2];
        serial_send(p, "SR", 2);
    } else if (std::strncmp(line, "SR", 2) == 0) {
        copy_text(up->status, sizeof(up->status), rest);
        if (clock_state(p)->fudge_flags & CLK_FLAG4)
            serial_send(p, "LA", 2);
        else
            arb_send(p, '5');
    } else if (std::strncmp(line, "LA", 2) == 0) {
        copy_text(up->latlon, sizeof(up->latlon), rest);
        serial_send(p, "LO", 2);
    } else if (std::strncmp(line, "LO", 2) == 0 || std::strncmp(line, "LH", 2) == 0) {
        append_text(up->latlon, sizeof(up->latlon), " ");
        append_text(up->latlon, sizeof(up->latlon), rest);
        serial_send(p, line[1] == 'O' ? "LH" : "DB", 2);
    } else if (std::strncmp(line, "DB", 2) == 0) {
        append_text(up->latlon, sizeof(up->latlon), " ");
        append_text(up->latlon, sizeof(up->latlon), rest);
        record_clock_stats(&p->srcadr, up->latlon);
        if (debug) mprintf("arbiter: %s\n", up->latlon);
        arb_send(p, '5');
        return false;
    } else {
        return false;
    }
    return true;
}

void arb_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    arbiter_unit *up = clock_unit<arbiter_unit>(p);
    char line[REFCLOCK_CODELEN];
    l_fp stamp;
    int len = refclock_gtlin(rb, line, sizeof(line), &stamp);
    if (len == 0) return;
    pp->last_receive = up->laststamp;
    up->laststamp = stamp;
    if (len <= 2) return;
    if (up->tcswitch == 0 && chain_answer(p, up, line)) return;

    if (++up->tcswitch < 2 || len < ARB_MINTIMECODE) return;
    // the timecode with the quality in place of character 22 and the status
    line[22] = up->qualchar;
    copy_text(pp->a_lastcode, REFCLOCK_CODELEN, line);
    append_text(pp->a_lastcode, REFCLOCK_CODELEN, up->status);
    pp->lencode = static_cast<int>(std::strlen(pp->a_lastcode));

    char syncchar;
    int year, day, hour, minute, second;
    if (std::sscanf(line, "%c%2d %3d %2d:%2d:%2d", &syncchar, &year, &day, &hour, &minute,
                    &second) != 6) {
        refclock_report(p, clk_bad_format);
        arb_send(p, '0');
        return;
    }
    switch (up->qualchar) {
    case '0':
        pp->disp = 1e-7;
        pp->last_reference = pp->last_receive;
        break;
    case '4': pp->disp = 1e-6; break;
    case '5': pp->disp = 1e-5; break;
    case '6': pp->disp = 1e-4; break;
    case '7': pp->disp = 1e-3; break;
    case '8': pp->disp = 1e-2; break;
    case '9': pp->disp = 1e-1; break;
    case 'A': pp->disp = 1; break;
    case 'B': pp->disp = 10; break;
    case 'F':
        pp->disp = MAXDISPERSE;
        refclock_report(p, clk_fault);
        arb_send(p, '0');
        return;
    default:
        pp->disp = MAXDISPERSE;
        refclock_report(p, clk_bad_format);
        arb_send(p, '0');
        return;
    }
    if (!in_range(year, 0, 99) || !set_timecode(pp, 2000 + year, day, hour, minute, second, 0)) {
        refclock_report(p, clk_bad_time);
    } else {
        pp->leap = syncchar == ' ' ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        if (!refclock_process(pp))
            refclock_report(p, clk_bad_time);
        else if (p->dispersion > 1.5)
            refclock_receive(p);
    }
    arb_send(p, '0');
}

void arb_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    arbiter_unit *up = clock_unit<arbiter_unit>(p);
    pp->polls++;
    up->tcswitch = 0;
    serial_send(p, "TQ", 2);
    if (pp->ring_put == pp->ring_get) {
        refclock_report(p, clk_no_reply);
        return;
    }
    refclock_receive(p);
    record_clock_stats(&p->srcadr, pp->a_lastcode);
    if (debug) mprintf("arbiter: timecode %d %s\n", pp->lencode, pp->a_lastcode);
}

int arb_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/gps%d", unit);
    if (!serial_start(p, device, B9600, LINE_CLK, sizeof(arbiter_unit), arb_receive)) return 0;
    if (debug) mprintf("arbiter: mode = %d.\n", static_cast<int>(p->ttl));
    if (p->ttl > 1) {
        msyslog(LOG_NOTICE, "ARBITER: Invalid mode %d", static_cast<int>(p->ttl));
        serial_shutdown(unit, p);
        return 0;
    }
    serial_identity(p, ARB_PRECISION, "Arbiter 1088A/B GPS Receiver", "GPS ");
    arb_send(p, '0');
    return 1;
}

}  // namespace

const refclock_driver refclock_arbiter = {arb_start, serial_shutdown, arb_poll, nullptr,
                                          nullptr,   nullptr,         nullptr};
