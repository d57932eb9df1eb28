// Type 10, the Austron 2201A GPS receiver: each poll asks for a timecode
// ("*toc"), which is handed over at the next poll. A one-character line
// announces that many status lines, which are gathered with the timecodes
// into one clockstats line; with flag 4 each accepted timecode is answered
// with the next of 20 status commands, so that a whole round of them is
// logged over 20 polls.
#include <termios.h>

#include <cstdio>
#include <cstring>

#include "drivers.h"
#include "logging.h"
#include "recvbuf.h"
#include "serial_clock.h"
#include "stats.h"
#include "systime.h"

namespace {

constexpr int AS2201_PRECISION = -20;
constexpr size_t AS2201_STATS = 200;  // the status text
constexpr size_t AS2201_STATS_USED = 198;  // ... used at most
constexpr int AS2201_MINTIMECODE = 19;  // characters of a timecode at least

// The status commands, in turn.
const char stat_command[][30] = {
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "LORAN TDATA\r", "ID;OPT;VER\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "TRSTAT\r",      "POS;PPS;PPSOFF\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "LORAN TDATA\r", "UTC\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "TRSTAT\r",      "OSC;ET;TEMP\r",
};
constexpr int NUM_STAT_COMMANDS = sizeof(stat_command) / sizeof(stat_command[0]);
static_assert(NUM_STAT_COMMANDS == 20);

struct as2201_unit {
    size_t lastptr;           // where the status text goes on
    char stats[AS2201_STATS]; // the status text since the last timecode
    int linect;               // status lines still to come
    int index;                // the next status command
};

// Appends a blank (when asked) and len characters of text to the status
// text while it stays within its bound: false when it would not.
bool add_stats(as2201_unit *up, bool blank, const char *text, size_t len) {
    size_t n = (blank ? 1 : 0) + len;
    if (up->lastptr + n > AS2201_STATS_USED) return false;
    if (blank) up->stats[up->lastptr++] = ' ';
    std::memcpy(up->stats + up->lastptr, text, len);
    up->lastptr += len;
    up->stats[up->lastptr] = '\0';
    return true;
}

void as2201_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    as2201_unit *up = clock_unit<as2201_unit>(p);
    l_fp stamp;
    int len = refclock_gtlin(rb, pp->a_lastcode, REFCLOCK_CODELEN, &stamp);
    if (debug) mprintf("gps: timecode %d %d %s\n", up->linect, len, len > 0 ? pp->a_lastcode : "");
    if (len == 0) return;
    pp->lencode = len;
    if (pp->fudge_flags & CLK_FLAG2) pp->last_receive = stamp;

    if (up->linect > 0) {
        up->linect--;
        add_stats(up, true, pp->a_lastcode, static_cast<size_t>(len));
        return;
    }
    if (len == 1) {
        char c = pp->a_lastcode[0];
        up->linect = c >= '0' && c <= '9' ? c - '0' : 0;
        return;
    }
    // a timecode: the status gathered since the last one goes first
    if (up->lastptr > 0) {
        if (debug) mprintf("gps: stat %s\n", up->stats);
        record_clock_stats(&p->srcadr, up->stats);
    }
    up->lastptr = 0;
    up->stats[0] = '\0';

    int year, day, hour, minute, second;
    long ms;
    if (len < AS2201_MINTIMECODE ||
        std::sscanf(pp->a_lastcode, "%2d:%3d:%2d:%2d:%2d.%3ld", &year, &day, &hour, &minute,
                    &second, &ms) != 6) {
        refclock_report(p, clk_bad_format);
        return;
    }
    if (!in_range(year, 0, 99) || !in_range(ms, 0, 999) ||
        !set_timecode(pp, 2000 + year, day, hour, minute, second, ms * 1000000)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    pp->leap = LEAP_NOWARNING;
    if (!refclock_process(pp)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    add_stats(up, false, pp->a_lastcode, static_cast<size_t>(len));
    if (!(pp->fudge_flags & CLK_FLAG4)) return;
    const char *command = stat_command[up->index];
    size_t clen = std::strlen(command);
    if (!add_stats(up, true, command, clen - 1)) return;  // without its CR
    serial_send(p, command, clen);
    up->index = (up->index + 1) % NUM_STAT_COMMANDS;
}

void as2201_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    if (serial_send(p, "\r*toc\r", 6)) {
        pp->polls++;
        if (!(pp->fudge_flags & CLK_FLAG2)) get_systime(&pp->last_receive);
    }
    poll_hand_over(p);
}

int as2201_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/gps%d", unit);
    if (!serial_start(p, device, B9600, LINE_CLK, sizeof(as2201_unit), as2201_receive)) return 0;
    serial_identity(p, AS2201_PRECISION, "Austron 2201A GPS Receiver", "GPS");
    return 1;
}

}  // namespace

const refclock_driver refclock_as2201 = {as2201_start, serial_shutdown, as2201_poll, nullptr,
                                         nullptr,      nullptr,         nullptr};
