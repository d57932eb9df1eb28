// Type 32, the Chrono-log K: it sends its local date ("Y yy/mm/dd") and
// time ("Z hh:mm:ss") as lines of their own; each time line, on the date
// last received, is turned into UTC under the process's time zone and
// handed over at once. The poll does nothing.
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "drivers.h"
#include "logging.h"
#include "recvbuf.h"
#include "serial_clock.h"
#include "stats.h"

namespace {

constexpr int CHRONOLOG_PRECISION = -13;

struct chronolog_unit {
    int eol_switch;  // the line-end flag
    l_fp laststamp;  // the on-time mark
    int year;        // years since 1900, as received last
    int month;       // 1..12
    int day;         // 1..31
};

// A "Y" line: at least the year. 0 when it is none, -1 when a field is out
// of range, 1 when the date was stored.
int take_date(chronolog_unit *up, const char *line) {
    int year = 0, month = up->month, day = up->day;
    if (std::sscanf(line, "Y %d/%d/%d", &year, &month, &day) < 1) return 0;
    if (year < 0 || year > 9999 || !in_range(month, 1, 12) || !in_range(day, 1, 31)) return -1;
    if (year < 69)
        year += 100;  // 2000-2068
    else if (year >= 1900)
        year -= 1900;
    else if (year >= 100)
        return -1;
    up->year = year;
    up->month = month;
    up->day = day;
    return 1;
}

void chronolog_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    chronolog_unit *up = clock_unit<chronolog_unit>(p);
    l_fp stamp;
    int len = refclock_gtlin(rb, pp->a_lastcode, REFCLOCK_CODELEN, &stamp);
    if (!ontime_line(len, stamp, &up->laststamp, &up->eol_switch, &pp->last_receive)) return;
    pp->lencode = len;
    if (debug) mprintf("chronolog: timecode %d %s\n", len, pp->a_lastcode);

    int date = take_date(up, pp->a_lastcode);
    if (date < 0) refclock_report(p, clk_bad_date);
    if (date != 0) return;
    int hour, minute, second;
    if (std::sscanf(pp->a_lastcode, "Z %2d:%2d:%2d", &hour, &minute, &second) != 3) return;
    if (!in_range(hour, 0, 23) || !in_range(minute, 0, 59) || !in_range(second, 0, 60)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    // local time on the date last received
    if (!set_utc(pp, local_instant(up->year + 1900, up->month, up->day, hour, minute, second))) {
        refclock_report(p, clk_fault);
        return;
    }
    hand_over(p);
}

int chronolog_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/chronolog%d", unit);
    if (debug) mprintf("starting Chronolog with device %s\n", device);
    if (!serial_start(p, device, B2400, 0, sizeof(chronolog_unit), chronolog_receive)) return 0;
    serial_identity(p, CHRONOLOG_PRECISION, "Chrono-log K", "chronolog");
    return 1;
}

// Every good time line is handed over as it arrives.
void chronolog_poll(int unit, peer *p) {
    (void)unit;
    (void)p;
}

}  // namespace

const refclock_driver refclock_chronolog = {chronolog_start, serial_shutdown, chronolog_poll,
                                            nullptr,         nullptr,         nullptr,
                                            nullptr};
