// Type 33, a dumb clock: a device that sends its local time of day as
// "hh:mm:ss" lines and nothing else. The date is the local date last used,
// moved by a day when the time would lie more than an hour off the
// current time (a line of 23:59:59 read just after midnight belongs to
// the day before); the process's time zone turns it into UTC. Every good
// line is handed over when it arrives: there is no poll.
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "drivers.h"
#include "logging.h"
#include "recvbuf.h"
#include "serial_clock.h"
#include "stats.h"
#include "systime.h"

namespace {

constexpr int DUMB_PRECISION = -13;
constexpr time_t DUMB_WINDOW = 3600;  // s the time may lie off the current time

struct dumbclock_unit {
    int eol_switch;  // the line-end flag
    l_fp laststamp;  // the on-time mark
    int ymd_year, ymd_month, ymd_mday;  // the local date last used
};

// The local date of an instant becomes the stored one.
void store_date(dumbclock_unit *up, const struct tm &local) {
    up->ymd_year = local.tm_year + 1900;
    up->ymd_month = local.tm_mon + 1;
    up->ymd_mday = local.tm_mday;
}

// The local time of day on the stored date, moved by days: -1 when there
// is none.
time_t on_stored_date(const dumbclock_unit *up, int days, int hour, int minute, int second) {
    return local_instant(up->ymd_year, up->ymd_month, up->ymd_mday + days, hour, minute, second);
}

void dumbclock_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    dumbclock_unit *up = clock_unit<dumbclock_unit>(p);
    l_fp stamp;
    int len = refclock_gtlin(rb, pp->a_lastcode, REFCLOCK_CODELEN, &stamp);
    if (!ontime_line(len, stamp, &up->laststamp, &up->eol_switch, &pp->last_receive)) return;
    pp->lencode = len;
    if (debug) mprintf("dumbclock: timecode %d %s\n", len, pp->a_lastcode);

    int hour, minute, second;
    if (std::sscanf(pp->a_lastcode, "%2d:%2d:%2d", &hour, &minute, &second) != 3) {
        refclock_report(p, clk_bad_format);
        return;
    }
    if (!in_range(hour, 0, 23) || !in_range(minute, 0, 59) || !in_range(second, 0, 60)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    struct timespec now;
    get_ostime(&now);
    time_t t = on_stored_date(up, 0, hour, minute, second);
    if (t != static_cast<time_t>(-1) && t > now.tv_sec + DUMB_WINDOW)
        t = on_stored_date(up, -1, hour, minute, second);
    else if (t != static_cast<time_t>(-1) && t < now.tv_sec - DUMB_WINDOW)
        t = on_stored_date(up, 1, hour, minute, second);
    struct tm local;
    if (t == static_cast<time_t>(-1) || localtime_r(&t, &local) == nullptr || !set_utc(pp, t)) {
        refclock_report(p, clk_fault);
        return;
    }
    store_date(up, local);
    hand_over(p);
}

int dumbclock_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/dumbclock%d", unit);
    if (debug) mprintf("starting Dumbclock with device %s\n", device);
    if (!serial_start(p, device, B9600, 0, sizeof(dumbclock_unit), dumbclock_receive)) return 0;
    dumbclock_unit *up = clock_unit<dumbclock_unit>(p);
    struct timespec now;
    get_ostime(&now);
    struct tm local;
    if (localtime_r(&now.tv_sec, &local) == nullptr) return 0;
    store_date(up, local);
    serial_identity(p, DUMB_PRECISION, "Dumb clock", "dumbclock");
    return 1;
}

}  // namespace

const refclock_driver refclock_dumbclock = {dumbclock_start, serial_shutdown, nullptr, nullptr,
                                            nullptr,         nullptr,         nullptr};
