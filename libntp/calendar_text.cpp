// Short date texts for logs and query programs. Results live in the shared
// text ring.
#include <cstdio>

#include "calendar.h"
#include "numtoa.h"
#include "stringbuf.h"

namespace {

// 28 years of 365.25 days: weekdays and leap years repeat after it between
// 1901 and 2099.
constexpr time_t SOLAR_CYCLE_SECS = 883612800;
// The 28 years are 10227 days, exactly 1461 weeks, so a date moved by whole cycles keeps its
// weekday, month and day, and only the year has to be put back.
constexpr int SOLAR_CYCLE_YEARS = 28;
constexpr int MAX_FOLDS = 3;

struct tm *default_convert(const time_t *t, int local, struct tm *out) {
    return local ? localtime_r(t, out) : gmtime_r(t, out);
}

tm_convert_func tm_convert = default_convert;
// Every get_struct_tm() call writes here, so a caller must use or copy the result before the next
// call.
struct tm tm_result;

char *common_prettydate(const l_fp *ts, int local) {
    char *bp;
    LIB_GETBUF(bp);
    u_int32 ntps = ts->l_ui;
    // The divisor is 2^32 / 1000 cut to an integer, so the quotient can reach 1000: an l_uf of
    // 4294967000 or more gives 1000, which becomes 0 ms of the next second.
    u_int32 msec = ts->l_uf / 4294967u;  // fraction -> milliseconds
    if (msec >= 1000u) {
        msec -= 1000u;
        ntps++;
    }
    time_t sec = vint64_to_time(ntpcal_ntp_to_time(ntps, nullptr));
    struct tm *tm = get_struct_tm(sec, local);
    if (tm != nullptr) {
        std::snprintf(bp, LIB_BUFLENGTH, "%08lx.%08lx  %s, %s %2d %4ld %2d:%02d:%02d.%03u",
                      static_cast<u_long>(ts->l_ui), static_cast<u_long>(ts->l_uf),
                      daynames[tm->tm_wday], months[tm->tm_mon], tm->tm_mday, 1900L + tm->tm_year,
                      tm->tm_hour, tm->tm_min, tm->tm_sec, msec);
    } else {
        // With no struct tm to be had, the calendar code computes the date in UTC, even for a
        // local request; the brackets and the UTC mark show that. jd.month counts from 1, months[]
        // from 0.
        struct calendar jd;
        ntpcal_time_to_date(&jd, time_to_vint64(sec));
        std::snprintf(bp, LIB_BUFLENGTH,
                      local ? "%08lx.%08lx [%s, %s %2d %4ld %2d:%02d:%02d.%03u UTC]"
                            : "%08lx.%08lx  %s, %s %2d %4ld %2d:%02d:%02d.%03u",
                      static_cast<u_long>(ts->l_ui), static_cast<u_long>(ts->l_uf),
                      daynames[jd.weekday], months[jd.month - 1], jd.monthday,
                      static_cast<long>(jd.year), jd.hour, jd.minute, jd.second, msec);
    }
    return bp;
}

}  // namespace

tm_convert_func ntpcal_set_tm_convert(tm_convert_func fn) {
    tm_convert_func old = tm_convert;
    tm_convert = fn ? fn : default_convert;
    return old;
}

struct tm *get_struct_tm(time_t t, int local) {
    int folds = 0;
    struct tm *tm;
    // Each refused time is moved one cycle toward the epoch and tried again, with folds counting
    // the moves: positive for late times, negative for early ones. The fourth move in one
    // direction gives up.
    while ((tm = tm_convert(&t, local, &tm_result)) == nullptr) {
        if (t < 0) {
            if (--folds < -MAX_FOLDS) return nullptr;
            t += SOLAR_CYCLE_SECS;
        } else if (t < SOLAR_CYCLE_SECS) {
            return nullptr;
        } else {
            if (++folds > MAX_FOLDS) return nullptr;
            t -= SOLAR_CYCLE_SECS;
        }
    }
    if (folds != 0) {
        // Undoes the moves in the year alone: a 2040 date converted as 2012 has tm_year 112, and
        // one fold makes it 140.
        tm->tm_year += SOLAR_CYCLE_YEARS * folds;
        if (tm->tm_year <= 0 || tm->tm_year >= 200) return nullptr;  // outside 1901..2099
    }
    return tm;
}

struct tm *ntp2unix_tm(u_int32 ntp, int local) {
    return get_struct_tm(vint64_to_time(ntpcal_ntp_to_time(ntp, nullptr)), local);
}

char *prettydate(const l_fp *ts) { return common_prettydate(ts, 1); }

char *gmprettydate(const l_fp *ts) { return common_prettydate(ts, 0); }

const char *humanlogtime(void) {
    time_t cursec = now();
    struct tm tmbuf;
    // A struct of its own keeps this call from overwriting tm_result, which a get_struct_tm()
    // caller may still be reading.
    struct tm *tm = tm_convert(&cursec, 1, &tmbuf);
    if (tm == nullptr) return "-- --- --:--:--";
    char *bp;
    LIB_GETBUF(bp);
    std::snprintf(bp, LIB_BUFLENGTH, "%2d %s %02d:%02d:%02d", tm->tm_mday, months[tm->tm_mon],
                  tm->tm_hour, tm->tm_min, tm->tm_sec);
    return bp;
}

const char *humantime(time_t t) {
    struct tm tmbuf;
    struct tm *tm = tm_convert(&t, 1, &tmbuf);
    if (tm == nullptr) return "--:--:--";
    char *bp;
    LIB_GETBUF(bp);
    std::snprintf(bp, LIB_BUFLENGTH, "%02d:%02d:%02d", tm->tm_hour, tm->tm_min, tm->tm_sec);
    return bp;
}

char *uglydate(const l_fp *ts) {
    char *bp;
    LIB_GETBUF(bp);
    const char *timep = dolfptoa(ts->l_ui, ts->l_uf, 0, 6, 0);
    long msec = static_cast<long>(ts->l_uf / 4294967u);
    u_int32 carry = 0;
    if (msec >= 1000) {  // rounds up to the next whole second
        msec -= 1000;
        carry = 1;
    }
    int year = 0, yday = 0, hour = 0, minute = 0, second = 0;
    // A zero seconds field is not converted to a date: year, day, hour and minute print as 0.
    if (ts->l_ui == 0) {
        second = static_cast<int>(carry);
    } else {
        // The subtraction is modulo 2^32, so a count below JAN_1970 does not go negative but wraps
        // to a time in 2036 or later.
        time_t t = static_cast<time_t>(static_cast<u_int32>(ts->l_ui + carry - JAN_1970));
        struct tm tmbuf;
        struct tm *tm = tm_convert(&t, 0, &tmbuf);
        if (tm != nullptr) {
            year = tm->tm_year % 100;
            yday = tm->tm_yday;
            hour = tm->tm_hour;
            minute = tm->tm_min;
            second = tm->tm_sec;
        }
    }
    std::snprintf(bp, LIB_BUFLENGTH, "%17s %02d:%03d:%02d:%02d:%02d.%03ld", timep, year, yday, hour,
                  minute, second, msec);
    return bp;
}
