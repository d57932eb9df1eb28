// Type 38, the hopf Elektronik serial clock: it sends its time and date
// (with a status nibble) once a second; the driver takes the first line
// after each poll and hands it over at once.
#include <syslog.h>
#include <termios.h>

#include <cstdio>
#include <cstring>

#include "calendar.h"
#include "drivers.h"
#include "logging.h"
#include "recvbuf.h"
#include "serial_clock.h"
#include "stats.h"

namespace {

constexpr int HOPF_PRECISION = -10;
constexpr int HOPF_STATUS_MASK = 0xc;  // status bits 3-2
constexpr int HOPF_INVALID = 0x0;      // no time
constexpr int HOPF_INTERNAL = 0x4;     // running on its crystal (flag 1 accepts it)

struct hopfser_unit {
    int unit;
    int poll_pending;  // a poll waits for its line
};

void hopfserial_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    hopfser_unit *up = clock_unit<hopfser_unit>(p);
    if (!up->poll_pending) return;
    l_fp stamp;
    char line[REFCLOCK_CODELEN];
    int len = refclock_gtlin(rb, line, sizeof(line), &stamp);
    if (len == 0) return;  // a line end: the poll waits for the next line
    up->poll_pending = 0;
    std::memcpy(pp->a_lastcode, line, static_cast<size_t>(len) + 1);
    pp->lencode = len;
    pp->last_receive = stamp;

    unsigned status, weekday;
    int hour, minute, second, mday, month, year;
    if (std::sscanf(pp->a_lastcode, "%1x%1x%2d%2d%2d%2d%2d%2d", &status, &weekday, &hour,
                    &minute, &second, &mday, &month, &year) != 8 ||
        !in_range(mday, 1, 31) || !in_range(month, 1, 12) || !in_range(year, 0, 99)) {
        refclock_report(p, clk_bad_format);
        return;
    }
    year += year < 98 ? 2000 : 1900;
    if (!set_timecode(pp, year, ymd2yd(year, month, mday), hour, minute, second, 0)) {
        refclock_report(p, clk_bad_format);
        return;
    }
    pp->leap = LEAP_NOWARNING;

    const unsigned sync = status & HOPF_STATUS_MASK;
    if (sync == HOPF_INVALID || (sync == HOPF_INTERNAL && !(pp->fudge_flags & CLK_FLAG1))) {
        refclock_report(p, clk_bad_time);
        pp->leap = LEAP_NOTINSYNC;
        return;
    }
    hand_over(p);
}

void hopfserial_poll(int unit, peer *p) {
    (void)unit;
    clock_state(p)->polls++;
    clock_unit<hopfser_unit>(p)->poll_pending = 1;
}

int hopfserial_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/hopfclock%d", unit);
    int fd = refclock_open(device, B9600, LINE_CLK);
    if (fd <= 0) {
        std::printf("hopfSerialClock(%d) start: open %s failed\n", unit, device);
        return 0;
    }
    msyslog(LOG_NOTICE, "hopfSerialClock(%d) fd: %d dev: %s", unit, fd, device);
    if (!serial_register(p, fd, sizeof(hopfser_unit), hopfserial_receive)) {
        std::printf("hopfSerialClock(%d) io_addclock\n", unit);
        return 0;
    }
    clock_unit<hopfser_unit>(p)->unit = unit;
    serial_identity(p, HOPF_PRECISION, "hopf Elektronik serial clock", "hopf");
    return 1;
}

}  // namespace

const refclock_driver refclock_hopfser = {hopfserial_start, serial_shutdown, hopfserial_poll,
                                          nullptr,          nullptr,         nullptr,
                                          nullptr};
