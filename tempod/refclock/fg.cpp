// Type 37, the Forum Graphic GPS dating station: each poll writes the
// 26-octet date request; the reply holds the date and time in packed
// decimal behind its first DLE. The clock answers its initialisation with
// a reply that is never decoded, and shows the year 1994 until it has
// seen the satellites (it is initialised again then).
#include <termios.h>

#include <cstdio>
#include <cstring>

#include "drivers.h"
#include "logging.h"
#include "recvbuf.h"
#include "serial_clock.h"
#include "stats.h"

namespace {

constexpr int FG_PRECISION = -10;
constexpr int FG_CMDLEN = 26;   // octets of a command
constexpr int FG_MINREPLY = 24; // octets of a reply at least
constexpr u_char DLE = 0x10;
constexpr int FG_NOT_SET = 94;  // the year of a clock that has no time yet
constexpr double FG_DISP = 0.00001;  // s

const u_char fginit[FG_CMDLEN] = {DLE, 'H', DLE, '\r'};  // the rest are zero octets
const u_char fgdate[FG_CMDLEN] = {DLE, 'D', DLE, '\r'};

struct fg_unit {
    int first_reply_seen;  // the reply to the initialisation came
    int y2kwarn;           // readings of 10:10
};

// Writes the initialisation: true when all 26 octets went (else clk_fault).
bool fg_init(peer *p) { return serial_send(p, fginit, FG_CMDLEN); }

// Octet x as two decimal digits: -1 when either nibble is none.
int bcd(u_char x) {
    int hi = x >> 4, lo = x & 0x0f;
    return hi <= 9 && lo <= 9 ? hi * 10 + lo : -1;
}

void fg_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    fg_unit *up = clock_unit<fg_unit>(p);
    if (!up->first_reply_seen) {
        up->first_reply_seen = 1;  // the answer to fginit
        return;
    }
    const u_char *data = rb->recv_buffer;
    const int n = rb->recv_length;
    if (n < FG_MINREPLY) {
        refclock_report(p, clk_bad_format);
        return;
    }
    const u_char *dle = static_cast<const u_char *>(std::memchr(data, DLE, static_cast<size_t>(n)));
    const int at = dle != nullptr ? static_cast<int>(dle - data) : -1;
    if (at < 0 || at + 10 >= n) {  // no DLE, or the date and time lie beyond the read
        refclock_report(p, clk_bad_format);
        return;
    }
    const u_char *r = data + at;
    int year = bcd(r[2]);
    if (year == FG_NOT_SET) {
        refclock_report(p, clk_bad_format);
        fg_init(p);
        return;
    }
    int hundreds = r[3] & 0x0f;
    int day = bcd(r[4]);
    // after ten readings of 10:10 the clock's time is taken one octet on
    const int shift = up->y2kwarn > 10 && bcd(r[6]) == 10 ? 1 : 0;
    int hour = bcd(r[5 + shift]), minute = bcd(r[6 + shift]), second = bcd(r[7 + shift]);
    int ms = bcd(r[8 + shift]), us = r[9 + shift] >> 4;
    if (year < 0 || hundreds > 9 || day < 0 || hour < 0 || minute < 0 || second < 0 || ms < 0 ||
        us > 9) {
        refclock_report(p, clk_bad_format);
        return;
    }
    if (hour == 10 && minute == 10) up->y2kwarn++;
    year = (year < 99 ? year + 100 : year) + 1900;
    day += hundreds * 100;
    pp->lencode = std::snprintf(pp->a_lastcode, REFCLOCK_CODELEN, "%d %d %d %d %d", year, day,
                                hour, minute, second);
    if (debug)
        mprintf("fg: time is %04d/%03d %02d:%02d:%02d UTC\n", year, day, hour, minute, second);
    pp->disp = FG_DISP;
    pp->last_receive = rb->recv_time;
    if (!set_timecode(pp, year, day, hour, minute, second, ms * 1000000L + us * 1000L) ||
        !refclock_process(pp))
        refclock_report(p, clk_bad_time);
    pp->last_reference = pp->last_receive;
    refclock_receive(p);
}

void fg_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    if (serial_send(p, fgdate, FG_CMDLEN)) pp->polls++;
    if (pp->lencode > 0) record_clock_stats(&p->srcadr, pp->a_lastcode);
}

int fg_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/fgclock%d", unit);
    if (debug) mprintf("starting FG with device %s\n", device);
    if (!serial_start(p, device, B9600, LINE_CLK, sizeof(fg_unit), fg_receive)) return 0;
    serial_identity(p, FG_PRECISION, "Forum Graphic GPS dating station", "GPS");
    fg_init(p);
    return 1;
}

}  // namespace

const refclock_driver refclock_fg = {fg_start, serial_shutdown, fg_poll, nullptr,
                                     nullptr,  nullptr,         nullptr};
