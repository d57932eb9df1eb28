// What the serial timecode drivers share (see serial_clock.h).
#include "serial_clock.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "logging.h"
#include "ntp_io.h"
#include "stats.h"

// Carries the work common to serial clock drivers, from opening a line to passing on a finished
// sample. serial_start opens and registers the line, and unit fields can be set only after it
// succeeds, because a failed start leaves no unit record. The routines meet in the refclock_state
// of the peer: set_timecode or set_utc stores a decoded time there, and hand_over gives that
// record to refclock_process. The text and calendar helpers at the end stand alone.
bool serial_register(peer *p, int fd, size_t size, void (*recv)(recvbuf *)) {
    refclock_state *pp = clock_state(p);
    void *up = size > 0 ? emalloc_zero(size) : nullptr;
    pp->io.clock_recv = recv;
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = fd;
    if (!io_addclock(&pp->io)) {
        close(fd);
        // serial_shutdown tests for -1, so a shutdown after this failure does not close the
        // descriptor a second time.
        pp->io.fd = -1;
        std::free(up);
        return false;
    }
    pp->unit_record = up;
    return true;
}

bool serial_start(peer *p, const char *device, u_int speed, u_int lflags, size_t size,
                  void (*recv)(recvbuf *)) {
    int fd = refclock_open(device, speed, lflags);
    if (fd <= 0) return false;
    return serial_register(p, fd, size, recv);
}

void serial_identity(peer *p, int precision, const char *description, const char *refid) {
    refclock_state *pp = clock_state(p);
    p->precision = static_cast<signed char>(precision);
    pp->description = description;
    char id[4] = {0, 0, 0, 0};
    // The id need not be terminated: "TRUE" fills all four octets, while a shorter one keeps the
    // zeros behind it.
    std::memcpy(id, refid, strnlen(refid, sizeof(id)));
    std::memcpy(&pp->refid, id, sizeof(id));
}

void serial_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    std::free(pp->unit_record);
    pp->unit_record = nullptr;
}

bool serial_send(peer *p, const void *data, size_t len) {
    ssize_t n = write(clock_state(p)->io.fd, data, len);
    // An error (-1) and a short count both fail here; the rest of a short write is not retried.
    if (n != static_cast<ssize_t>(len)) {
        refclock_report(p, clk_fault);
        return false;
    }
    return true;
}

bool ontime_line(int len, const l_fp &stamp, l_fp *mark, int *flag, l_fp *receive) {
    // Example: an empty line at t1 sets the mark, text at t2 receives t1 and moves the mark to t2,
    // and the empty line after it only clears the flag.
    if (len == 0) {
        if (!*flag) {
            *mark = stamp;
            *flag = 1;
        } else {
            *flag = 0;
        }
        return false;
    }
    *receive = *mark;
    *mark = stamp;
    *flag = 1;
    return true;
}

bool set_timecode(refclock_state *pp, int year, int day, int hour, int minute, int second,
                  long nsec) {
    // All checks come before the first store, so a refused time leaves the former one whole.
    // Second 60 admits a leap second; day 366 passes in any year.
    if (!in_range(day, 1, 366) || !in_range(hour, 0, 23) || !in_range(minute, 0, 59) ||
        !in_range(second, 0, 60) || !in_range(nsec, 0, 999999999))
        return false;
    pp->year = year;
    pp->day = day;
    pp->hour = hour;
    pp->minute = minute;
    pp->second = second;
    pp->nsec = nsec;
    return true;
}

bool poll_hand_over(peer *p) {
    refclock_state *pp = clock_state(p);
    if (pp->ring_put == pp->ring_get) {
        refclock_report(p, clk_no_reply);
        return false;
    }
    pp->last_reference = pp->last_receive;
    refclock_receive(p);
    return true;
}

bool hand_over(peer *p) {
    refclock_state *pp = clock_state(p);
    if (!refclock_process(pp)) {
        refclock_report(p, clk_bad_time);
        return false;
    }
    pp->last_reference = pp->last_receive;
    refclock_receive(p);
    record_clock_stats(&p->srcadr, pp->a_lastcode);
    return true;
}

time_t local_instant(int year, int month, int mday, int hour, int minute, int second) {
    struct tm tm;
    std::memset(&tm, 0, sizeof(tm));
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

bool set_utc(refclock_state *pp, time_t t) {
    struct tm utc;
    // -1 is also what local_instant returns on failure, so its result can be passed on unchecked.
    if (t == static_cast<time_t>(-1) || gmtime_r(&t, &utc) == nullptr) return false;
    pp->year = utc.tm_year + 1900;
    // tm_yday counts from 0: 1 February is 31 there and day 32 here.
    pp->day = utc.tm_yday + 1;
    pp->hour = utc.tm_hour;
    pp->minute = utc.tm_min;
    pp->second = utc.tm_sec;
    pp->nsec = 0;
    if (debug)
        mprintf("time is %04d/%02d/%02d %02d:%02d:%02d UTC\n", pp->year, utc.tm_mon + 1,
                utc.tm_mday, pp->hour, pp->minute, pp->second);
    return true;
}

void copy_text(char *to, size_t size, const char *text) {
    if (size == 0) return;
    size_t n = strnlen(text, size - 1);
    std::memcpy(to, text, n);
    to[n] = '\0';
}

void append_text(char *to, size_t size, const char *text) {
    // Without a terminator in the array, used equals size and nothing is written. With "abc" in 8
    // octets, 5 remain, room for 4 characters and the NUL.
    size_t used = strnlen(to, size);
    if (used < size) copy_text(to + used, size - used, text);
}

int days_in_month(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return days[month - 1] + (month == 2 && leap ? 1 : 0);
}
