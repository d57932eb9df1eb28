// Type 39, the hopf Elektronik PCI radio board: at each poll the board's
// get-UTC request (lib/cmn/hopf_board.h) gives the time and its status.
// Every unit reads the same board: it is opened once, by the first unit
// that starts, and closed when the last unit that uses it stops.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "calendar.h"
#include "drivers.h"
#include "hopf_board.h"
#include "logging.h"
#include "packet.h"
#include "peer.h"
#include "serial_clock.h"
#include "systime.h"

namespace {

constexpr signed char HOPF_PRECISION = -10;
constexpr const char *HOPF_DEVICE = "/dev/hopf6039";
constexpr u_int32 HOPF_VALID = 0xc0;        // status bits 7-6
constexpr u_int32 HOPF_RADIO_ONLY = 0x40;   // 01: accepted only with flag 1
constexpr u_int32 HOPF_LEAP_ANNOUNCED = 0x20;

struct hopfpci_unit {
    u_short unit;
    u_short unused;  // 0
};

// The board, shared by every unit.
int board_fd = -1;
int board_users = 0;

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }

int hopfpci_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    hopfpci_unit *up = static_cast<hopfpci_unit *>(emalloc_zero(sizeof(hopfpci_unit)));
    // the clock starts without the board too: each poll then logs the failure
    if (board_fd == -1) board_fd = open(HOPF_DEVICE, O_RDWR | O_NONBLOCK | O_NOCTTY);
    board_users++;
    pp->io.clock_recv = nullptr;  // no input stream
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = -1;
    pp->unit_record = up;
    get_systime(&pp->last_receive);
    p->precision = HOPF_PRECISION;
    pp->description = "hopf Elektronik PCI radio board";
    std::memcpy(&pp->refid, "hopf", 4);
    up->unit = static_cast<u_short>(unit);
    return 1;
}

void hopfpci_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    if (pp->unit_record == nullptr) return;
    std::free(pp->unit_record);
    pp->unit_record = nullptr;
    if (--board_users == 0 && board_fd != -1) {
        close(board_fd);
        board_fd = -1;
    }
}

void hopfpci_poll(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    hopf_time_record t;
    std::memset(&t, 0, sizeof(t));
    if (hopf_get_utc(board_fd, &t) != 0) {
        // the record was not filled: nothing of it is used
        msyslog(LOG_ERR, "HOPF_P(%d): HOPF_CLOCK_GET_UTC: %m", unit);
        refclock_report(p, clk_fault);
        return;
    }
    pp->polls++;
    pp->day = ymd2yd(static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day));
    pp->hour = static_cast<int>(t.hour);
    pp->minute = static_cast<int>(t.minute);
    pp->second = static_cast<int>(t.second);
    pp->nsec = static_cast<long>(t.milliseconds) * 1000000L;
    pp->leap = (t.status & HOPF_LEAP_ANNOUNCED) ? LEAP_ADDSECOND : LEAP_NOWARNING;
    int n = std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode),
                          "ST: %02X T: %02d:%02d:%02d.%03ld D: %02d.%02d.%04d", t.status,
                          static_cast<int>(t.hour), static_cast<int>(t.minute),
                          static_cast<int>(t.second), static_cast<long>(t.milliseconds),
                          static_cast<int>(t.day), static_cast<int>(t.month), static_cast<int>(t.year));
    pp->lencode = n < 0 ? 0 : n < static_cast<int>(sizeof(pp->a_lastcode)) ? n : static_cast<int>(sizeof(pp->a_lastcode)) - 1;
    get_systime(&pp->last_receive);
    u_int32 valid = t.status & HOPF_VALID;
    if (valid == 0 || (valid == HOPF_RADIO_ONLY && !(pp->fudge_flags & CLK_FLAG1))) {
        refclock_report(p, clk_bad_time);
        pp->leap = LEAP_NOTINSYNC;
        return;
    }
    hand_over(p);
}

}  // namespace

const refclock_driver refclock_hopfpci = {hopfpci_start, hopfpci_shutdown, hopfpci_poll, nullptr,
                                          nullptr,       nullptr,          nullptr};
