// Type 19, the Heath GC-1000 Most Accurate Clock: a WWV/WWVH receiver that
// answers the poll character "T" with one line (time of day with tenths,
// date). RTS is dropped around the poll; the moment of the poll is the
// receive time of the answer, whose sample is handed over at the next
// poll. The line speed comes from the mode (mode & 3).
#include <sys/ioctl.h>
#include <termios.h>

#include <cstdio>

#include "calendar.h"
#include "drivers.h"
#include "logging.h"
#include "modem_lines.h"
#include "recvbuf.h"
#include "serial_clock.h"
#include "stats.h"
#include "systime.h"

namespace {

constexpr int HEATH_PRECISION = -4;
constexpr int HEATH_LEN = 23;  // characters of an answer

const speed_t speeds[4] = {B1200, B2400, B4800, B9600};  // by mode & 3

void heath_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    // the stamp is the poll's, not the line's
    l_fp stamp;
    int len = refclock_gtlin(rb, pp->a_lastcode, REFCLOCK_CODELEN, &stamp);
    if (len == 0) return;
    pp->lencode = len;

    int hour, minute, second, month, mday, year;
    char tenths, ignored[5];
    if (len != HEATH_LEN ||
        std::sscanf(pp->a_lastcode, "%2d:%2d:%2d.%c%5c%2d/%2d/%2d", &hour, &minute, &second,
                    &tenths, ignored, &month, &mday, &year) != 8) {
        refclock_report(p, clk_bad_format);
        return;
    }
    // a two-digit year divisible by 4 is a leap year
    int mlen = in_range(month, 1, 12) ? days_in_month(year % 4 == 0 ? 2000 : 2001, month) : 0;
    const bool set = tenths >= '0' && tenths <= '9';  // else the clock is not set
    if (!in_range(year, 0, 99) || !in_range(mday, 1, mlen) ||
        !set_timecode(pp, pp->year, ymd2yd(year % 4 == 0 ? 2000 : 2001, month, mday), hour,
                      minute, second, set ? (tenths - '0') * 100000000L : 0)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    pp->leap = set ? LEAP_NOWARNING : LEAP_NOTINSYNC;
    if (!refclock_process(pp)) refclock_report(p, clk_bad_time);
}

void heath_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    // the clock answers the poll character: the poll's time is the answer's
    if (modem_tiocmbic(pp->io.fd, TIOCM_RTS) < 0) refclock_report(p, clk_fault);
    get_systime(&pp->last_receive);
    serial_send(p, "T", 1);
    if (modem_tiocmbis(pp->io.fd, TIOCM_RTS) < 0) refclock_report(p, clk_fault);
    if (!poll_hand_over(p)) return;
    record_clock_stats(&p->srcadr, pp->a_lastcode);
    if (debug) mprintf("heath: timecode %d %s\n", pp->lencode, pp->a_lastcode);
    pp->polls++;
}

int heath_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/heath%d", unit);
    if (!serial_start(p, device, speeds[p->ttl & 3], LINE_REMOTE, 0, heath_receive)) return 0;
    serial_identity(p, HEATH_PRECISION, "Heath GC-1000 Most Accurate Clock", "WWV");
    return 1;
}

}  // namespace

const refclock_driver refclock_heath = {heath_start, serial_shutdown, heath_poll, nullptr,
                                        nullptr,     nullptr,         nullptr};
