// A clock that stands still at a time the test sets, installed in the clock
// seam for the lifetime of a FixedClock; every call that would change the
// clock fails with EPERM. And NTP seconds of UTC dates, computed without
// the library's calendar, as an independent oracle.
#pragma once

#include <ctime>

#include "ntp_types.h"

namespace testsupport {

// Era-extended NTP seconds of a UTC date and time.
u_int64 ntp_of(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
               unsigned second = 0);

// Unix seconds of era-extended NTP seconds.
inline time_t unix_of(u_int64 ntp) { return static_cast<time_t>(ntp - 2208988800ULL); }

class FixedClock {
public:
    FixedClock();
    ~FixedClock();
    FixedClock(const FixedClock &) = delete;
    FixedClock &operator=(const FixedClock &) = delete;
    // Place the clock at era-extended NTP seconds plus nanoseconds.
    void set_ntp(u_int64 ntp, long nsec = 0);
};

}  // namespace testsupport
