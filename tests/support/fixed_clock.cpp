/*
 * Answers clock reads from one stored time, whichever clock id is asked for, and refuses the other
 * seam calls with EPERM, the ntp_gettime read included. The time lives outside the FixedClock
 * object, so it carries over to the next one until set_ntp() runs.
 */
#include "fixed_clock.h"

#include <cerrno>

#include "clock_seam.h"

namespace testsupport {
namespace {

struct timespec fixed_now {};

int fixed_gettime(clockid_t, struct timespec *ts) {
    *ts = fixed_now;
    return 0;
}
int refuse_adjtime(const struct timeval *, struct timeval *) { return errno = EPERM, -1; }
int refuse_settime(clockid_t, const struct timespec *) { return errno = EPERM, -1; }
int refuse_settimeofday(const struct timeval *, const struct timezone *) {
    return errno = EPERM, -1;
}
int refuse_stime(const time_t *) { return errno = EPERM, -1; }
int refuse_ntp_adjtime(struct timex *) { return errno = EPERM, -1; }
int refuse_ntp_gettime(struct ntptimeval *) { return errno = EPERM, -1; }

const clock_seam fixed_table = {fixed_gettime,       refuse_adjtime, refuse_settime,
                                refuse_settimeofday, refuse_stime,   refuse_ntp_adjtime,
                                refuse_ntp_gettime};

}  // namespace

u_int64 ntp_of(int y, unsigned m, unsigned d, unsigned hh, unsigned mm, unsigned ss) {
    // days from civil, proleptic Gregorian calendar
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // With years starting in March the leap day falls last, so one formula gives the days before
    // each month: 1 January yields (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 era is 4 and doe is 135080: 584388 + 135080 - 719468 = 0, so the result is
    // the 2208988800 offset alone.
    const long unix_days = era * 146097 + static_cast<long>(doe) - 719468;
    return static_cast<u_int64>(unix_days * 86400 + hh * 3600L + mm * 60L + ss + 2208988800LL);
}

FixedClock::FixedClock() { clock_seam_install(&fixed_table); }
FixedClock::~FixedClock() { clock_seam_reset(); }

void FixedClock::set_ntp(u_int64 ntp, long nsec) {
    fixed_now.tv_sec = unix_of(ntp);
    fixed_now.tv_nsec = nsec;
}

}  // namespace testsupport
