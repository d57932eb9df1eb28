// Type 26, the HP 58503A GPS time and frequency reference receiver, which
// takes SCPI commands. At start the driver asks for the identity and the
// receiver's time zone; each poll asks for the T2 timecode, whose local
// time the zone turns into UTC. A prompt that shows an error is cleared
// with "*CLS". With flag 4 each sample is followed by the receiver's
// status screen, written to clockstats as one entry.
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

constexpr int HPGPS_PRECISION = -10;
constexpr int POLLCOUNT = 2;       // polls without a reply before no reply
constexpr int SMAX = 1841;         // the status screen buffer
constexpr int SCREEN_LINES = 22;   // lines of a status screen

const char SETUP[] = "*IDN?\r:PTIME:TZONE?\r";
const char TIMECODE_REQ[] = ":PTIME:TCODE?\r";
const char CLEAR[] = "*CLS\r\r";
const char PRINT_SCREEN[] = ":SYSTEM:PRINT?\r";

struct hpgps_unit {
    int pollcnt;          // the poll countdown
    int tzhour, tzminute; // the receiver's offset of local time from UTC
    int linecnt;          // lines still to capture
    int lastptr;          // where the next captured line goes
    char statscrn[SMAX];  // the status screen
};

void hpgps_send(peer *p, const char *text) { serial_send(p, text, std::strlen(text)); }

// The month lengths of a common and of a leap year.
int month_length(int year, int month) { return days_in_month(year, month); }
int year_length(int year) { return month_length(year, 2) == 29 ? 366 : 365; }

// The T2 timecode of a reply: its sample.
void hpgps_timecode(peer *p, const char *tc) {
    refclock_state *pp = clock_state(p);
    hpgps_unit *up = clock_unit<hpgps_unit>(p);
    int year, month, day, hour, minute, second;
    char c16, c17, leapchar, c19, validity;
    unsigned short expected;
    int n = std::sscanf(tc, "%*c%*c%4d%2d%2d%2d%2d%2d%c%c%c%c%c%2hx", &year, &month, &day, &hour,
                        &minute, &second, &c16, &c17, &leapchar, &c19, &validity, &expected);
    if (n != 12) {
        if (debug) mprintf("hpgps: only %d fields recognized in timecode\n", n < 0 ? 0 : n);
        refclock_report(p, clk_bad_format);
        return;
    }
    unsigned sum = 0;
    for (int k = 0; k <= 20 && tc[k] != '\0'; k++) sum += static_cast<u_char>(tc[k]);
    if ((sum & 0xff) != expected) {
        if (debug)
            mprintf("hpgps: checksum %2hX doesn't match %2hX expected\n",
                    static_cast<unsigned short>(sum & 0xff), expected);
        refclock_report(p, clk_bad_format);
        return;
    }
    if (!in_range(year, 0, 9999) || !in_range(day, 1, month_length(year, month)) ||
        !in_range(hour, 0, 23) || !in_range(minute, 0, 59) || !in_range(second, 0, 60)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    const int local_month = month;
    int yday = ymd2yd(year, month, day);

    // local time to UTC
    minute -= up->tzminute;
    hour -= up->tzhour;
    if (minute < 0) {
        minute += 60;
        hour--;
    } else if (minute > 59) {
        minute -= 60;
        hour++;
    }
    if (hour < 0) {
        hour += 24;
        if (--yday < 1) {
            year--;
            yday = year_length(year);
        }
    } else if (hour > 23) {
        hour -= 24;
        if (++yday > year_length(year)) {
            yday = 1;
            year++;
        }
    }
    set_timecode(pp, year, yday, hour, minute, second, 0);

    if (validity != '0') {
        pp->leap = LEAP_NOTINSYNC;
    } else {
        pp->leap = LEAP_NOWARNING;
        const bool leap_month = local_month == 6 || local_month == 12;
        switch (leapchar) {
        case '+':
            if (leap_month) pp->leap = LEAP_ADDSECOND;
            break;
        case '-':
            if (leap_month) pp->leap = LEAP_DELSECOND;
            break;
        case '0': break;
        default:
            if (debug) mprintf("hpgps: unrecognized leap indicator: %c\n", leapchar);
            refclock_report(p, clk_bad_time);
            return;
        }
    }
    if (!refclock_process(pp)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    pp->last_reference = pp->last_receive;
    refclock_receive(p);
    if (pp->fudge_flags & CLK_FLAG4) {
        up->linecnt = SCREEN_LINES;
        hpgps_send(p, PRINT_SCREEN);
    }
}

void hpgps_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    hpgps_unit *up = clock_unit<hpgps_unit>(p);
    l_fp stamp;
    int len = refclock_gtlin(rb, pp->a_lastcode, REFCLOCK_CODELEN, &stamp);
    if (debug) mprintf("hpgps: lencode: %d timecode:%s\n", len, len > 0 ? pp->a_lastcode : "");
    if (len == 0) return;
    pp->lencode = len;

    if (up->linecnt > 0) {
        // a line of the status screen (or the identity)
        up->linecnt--;
        if (up->lastptr + len + 2 <= SMAX) {
            up->statscrn[up->lastptr++] = '\n';
            std::memcpy(up->statscrn + up->lastptr, pp->a_lastcode, static_cast<size_t>(len));
            up->lastptr += len;
            up->statscrn[up->lastptr] = '\0';
        }
        if (up->linecnt == 0) record_clock_stats(&p->srcadr, up->statscrn);
        return;
    }

    record_clock_stats(&p->srcadr, pp->a_lastcode);
    pp->last_receive = stamp;
    up->lastptr = 0;
    up->statscrn[0] = '\0';
    up->pollcnt = POLLCOUNT;

    // the prompt ends with its last ">"; an "E" after its last "s" shows an error
    char *line = pp->a_lastcode;
    char *gt = std::strrchr(line, '>');
    const char *reply = line;
    if (gt != nullptr) {
        const char *lastE = nullptr, *lasts = nullptr;
        for (const char *c = line; c <= gt; c++) {
            if (*c == 'E') lastE = c;
            if (*c == 's') lasts = c;
        }
        if (lastE != nullptr && (lasts == nullptr || lastE > lasts)) {
            if (debug) mprintf("hpgps: error indicated in prompt: %.*s\n", static_cast<int>(gt - line + 1), line);
            hpgps_send(p, CLEAR);
        }
        reply = gt + 1;
    }
    while (*reply == ' ' || *reply == '\t') reply++;

    if (std::strlen(reply) < 2) {
        if (debug) mprintf("hpgps: no format indicator\n");
        refclock_report(p, clk_bad_format);
        return;
    }
    if (reply[0] == '+' || reply[0] == '-') {
        int hours, minutes;
        int n = std::sscanf(reply, "%d,%d", &hours, &minutes);
        if (n != 2) {
            if (debug) mprintf("hpgps: only %d fields recognized in timezone\n", n < 0 ? 0 : n);
            refclock_report(p, clk_bad_format);
            return;
        }
        if (!in_range(hours, -12, 13) || !in_range(minutes, -59, 59)) {
            if (debug) mprintf("hpgps: timezone %d, %d out of range\n", hours, minutes);
            refclock_report(p, clk_bad_format);
            return;
        }
        up->tzhour = hours;
        up->tzminute = minutes;
        return;
    }
    if (reply[0] == 'T') {
        if (reply[1] == '2') {
            hpgps_timecode(p, reply);
            return;
        }
        if (debug) mprintf("hpgps: unrecognized timecode format %c%c\n", reply[0], reply[1]);
        refclock_report(p, clk_bad_format);
        return;
    }
    if (debug) mprintf("hpgps: unrecognized reply format %c%c\n", reply[0], reply[1]);
    refclock_report(p, clk_bad_format);
}

void hpgps_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    hpgps_unit *up = clock_unit<hpgps_unit>(p);
    if (up->pollcnt > 0)
        up->pollcnt--;
    else
        refclock_report(p, clk_no_reply);
    if (serial_send(p, TIMECODE_REQ, std::strlen(TIMECODE_REQ))) pp->polls++;
}

int hpgps_start(int unit, peer *p) {
    char device[CLOCK_DEVICE_MAX];
    std::snprintf(device, sizeof(device), "/dev/hpgps%d", unit);
    const u_int lflags = LINE_CLK | (p->ttl == 1 ? LINE_7O1 : 0);
    if (!serial_start(p, device, B19200, lflags, sizeof(hpgps_unit), hpgps_receive)) return 0;
    serial_identity(p, HPGPS_PRECISION, "HP 58503A GPS Time and Frequency Reference Receiver", "GPS");
    hpgps_unit *up = clock_unit<hpgps_unit>(p);
    up->tzhour = 0;
    up->tzminute = 0;
    up->lastptr = 0;
    up->statscrn[0] = '\0';
    up->pollcnt = POLLCOUNT;
    up->linecnt = 1;  // the identity
    hpgps_send(p, SETUP);
    return 1;
}

void hpgps_shutdown(int unit, peer *p) { serial_shutdown(unit, p); }

}  // namespace

const refclock_driver refclock_hpgps = {hpgps_start, hpgps_shutdown, hpgps_poll, nullptr,
                                        nullptr,     nullptr,        nullptr};
