// Type 35, the Conrad parallel-port radio clock: one 18-octet record per
// poll, read from the clock's device ("/dev/pcfclocks/N" or
// "/dev/pcfclockN"). The record holds the clock's local time as single
// digits, least significant first; the process's time zone turns it into
// UTC.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "calendar.h"
#include "drivers.h"
#include "logging.h"
#include "packet.h"
#include "peer.h"
#include "stats.h"
#include "systime.h"

namespace {

constexpr signed char PCF_PRECISION = -1;
constexpr double PCF_FUDGETIME1 = 0.1725;  // s
constexpr int PCF_RECORD = 18;
constexpr long NS_PER_STEP = 31250000;     // 1/32 s

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }

// Two digits at octet i, units first: the value, or -1 when either is no
// digit.
int digits(const unsigned char *buf, int i) {
    if (buf[i] > 9 || buf[i + 1] > 9) return -1;
    return buf[i] + 10 * buf[i + 1];
}

// The record's local time, every field in its range (the record's own
// ranges, before mktime would carry 31 February into March).
bool local_time(const unsigned char *buf, struct tm *tm) {
    int second = digits(buf, 2), minute = digits(buf, 4), hour = digits(buf, 6);
    int mday = digits(buf, 10), month = digits(buf, 12), year = digits(buf, 14);
    if (second < 0 || second > 60 || minute < 0 || minute > 59 || hour < 0 || hour > 23 ||
        month < 1 || month > 12 || year < 0 || buf[16] > 15)
        return false;
    std::memset(tm, 0, sizeof(*tm));
    tm->tm_year = year < 99 ? year + 100 : year;  // 00-98: 2000-2098, 99: 1999
    int y = tm->tm_year + 1900;
    int leap = (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 1 : 0;
    if (mday < 1 || mday > real_month_table[leap][month] - real_month_table[leap][month - 1])
        return false;
    tm->tm_sec = second;
    tm->tm_min = minute;
    tm->tm_hour = hour;
    tm->tm_mday = mday;
    tm->tm_mon = month - 1;
    tm->tm_isdst = (buf[8] & 1) ? 1 : (buf[8] & 2) ? 0 : -1;  // summer, winter, unknown
    return true;
}

int pcf_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    char device[128];
    std::snprintf(device, sizeof(device), "/dev/pcfclocks/%d", unit);
    // read only, never blocking, never created
    int fd = open(device, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd == -1) {
        std::snprintf(device, sizeof(device), "/dev/pcfclock%d", unit);
        fd = open(device, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    }
    if (debug) mprintf("starting PCF with device %s\n", device);
    if (fd == -1) return 0;
    pp->io.clock_recv = nullptr;  // read at each poll, never registered
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = fd;
    p->precision = PCF_PRECISION;
    pp->fudgetime1 = PCF_FUDGETIME1;
    std::memcpy(&pp->refid, "PCF", 4);
    pp->description = "Conrad parallel port radio clock";
    return 1;
}

void pcf_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    if (pp->io.fd != -1) close(pp->io.fd);
    pp->io.fd = -1;
}

void pcf_poll(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    unsigned char buf[PCF_RECORD];
    if (read(pp->io.fd, buf, sizeof(buf)) < PCF_RECORD || buf[0] != 9) {
        refclock_report(p, clk_fault);
        return;
    }
    struct tm tm;
    if (!local_time(buf, &tm)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    pp->lencode = static_cast<int>(std::strftime(pp->a_lastcode, sizeof(pp->a_lastcode),
                                                 "%Y %m %d %H %M %S", &tm));
    struct tm utc;
    if (gmtime_r(&t, &utc) == nullptr) {
        refclock_report(p, clk_fault);
        return;
    }
    get_systime(&pp->last_receive);
    pp->polls++;
    pp->year = utc.tm_year + 1900;
    pp->day = utc.tm_yday + 1;
    pp->hour = utc.tm_hour;
    pp->minute = utc.tm_min;
    pp->second = utc.tm_sec;
    pp->nsec = buf[16] * NS_PER_STEP + ((buf[17] & 1) ? 500000000L : 0L);
    if (debug)
        mprintf("pcf%d: time is %04d/%02d/%02d %02d:%02d:%02d UTC\n", unit, pp->year,
                utc.tm_mon + 1, utc.tm_mday, pp->hour, pp->minute, pp->second);
    if (!refclock_process(pp)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    record_clock_stats(&p->srcadr, pp->a_lastcode);
    pp->leap = ((buf[1] & 1) && !(pp->fudge_flags & CLK_FLAG2)) ? LEAP_NOTINSYNC : LEAP_NOWARNING;
    pp->last_reference = pp->last_receive;
    refclock_receive(p);
}

}  // namespace

const refclock_driver refclock_pcf = {pcf_start, pcf_shutdown, pcf_poll, nullptr,
                                      nullptr,   nullptr,      nullptr};
