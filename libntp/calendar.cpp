// Calendar arithmetic: time source, era unfolding, splits, Gregorian and
// ISO week dates, weekday search.
//
// The work is done in 64-bit arithmetic on values that cannot overflow it;
// the 32-bit interfaces truncate their results modulo 2^32 (well defined
// conversions), so no input leads to undefined behaviour.
#include "calendar.h"

#include "clock_seam.h"

namespace {

// Converts between seconds, day numbers and calendar fields. The 64-bit helpers in the unnamed
// namespace do the work, and the public functions mostly widen their arguments, call a helper and
// narrow the result. Seconds are split into days and time of day, an epoch offset turns the days
// into a day number, and that is split into year, month and day; the reverse path adds the same
// parts up. 32-bit NTP seconds are first unfolded around a pivot. The shared state set here is
// systime_func, which supplies the pivot when the caller gives none.
constexpr int64 SECSPERDAY = 86400;
constexpr int64 DAY_NTP_STARTS = 693596;   // RD of 1900-01-01
constexpr int64 DAY_UNIX_STARTS = 719163;  // RD of 1970-01-01
// 400 years hold 400 * 365 + 97 leap days = 146097 days, which is exactly 20871 weeks, so dates
// and weekdays both repeat with this cycle.
constexpr int64 GREGORIAN_CYCLE_DAYS = 146097;
constexpr int64 GREGORIAN_NORMAL_CENTURY_DAYS = 36524;
constexpr int64 GREGORIAN_NORMAL_LEAP_CYCLE_DAYS = 1461;
constexpr int64 DAYSPERYEAR = 365;
constexpr int64 GREGORIAN_CYCLE_WEEKS = 20871;

// Floor division and the matching remainder in 0..d-1 (d > 0).
struct divmod64 {
    int64 q;
    int64 r;
};
divmod64 floor_divmod(int64 n, int64 d) {
    // C++ division rounds toward zero, so a negative n needs the correction: -1 by 86400 gives 0
    // and -1 here, then -1 and 86399.
    divmod64 res{n / d, n % d};
    if (res.r < 0) {
        res.r += d;
        res.q -= 1;
    }
    return res;
}

int32 trunc32(int64 v) { return static_cast<int32>(v); }  // modulo 2^32

bool is_leapyear64(int64 year) {
    return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0));
}

time_t default_time(time_t *tp) {
    struct timespec ts {};
    // Stays -1 when the clock cannot be read, as time() reports a failure.
    time_t t = static_cast<time_t>(-1);
    if (seam_clock_gettime(CLOCK_REALTIME, &ts) == 0) t = ts.tv_sec;
    if (tp) *tp = t;
    return t;
}

// Days in the years 1..y (y elapsed years, any sign).
int64 days_in_years64(int64 years) {
    divmod64 c = floor_divmod(years, 400);
    // c.r is below 400, so the 400-year leap rule is covered by c.q alone. For 1999 years this
    // gives 4 * 146097 + 399 * 365 + 99 - 3 = 730119, the days before 2000-01-01.
    return c.q * GREGORIAN_CYCLE_DAYS + c.r * DAYSPERYEAR + c.r / 4 - c.r / 100;
}

// Elapsed months -> (years carried, days from that year's January 1).
void days_in_months64(int64 months, int64 *years, int64 *days) {
    divmod64 c = floor_divmod(months, 12);
    int64 q = c.q, r = c.r;
    // Counts in years that start in March, so the leap day comes last and one table fits all
    // years. Month 2 (March) becomes month 0 of the next year, and 0 - 306 places it 306 days
    // before that year's January 1. January and February stay with the present year as months 10
    // and 11.
    if (r >= 2) {
        q += 1;
        r -= 2;
    } else {
        r += 10;
    }
    *years = q;
    *days = static_cast<int64>(shift_month_table[r]) - 306;
}

int64 edate_to_eradays64(int64 years, int64 months, int64 mdays) {
    // A shortcut with the same result, as zero months split into 0 years and 0 days.
    if (months == 0) return days_in_years64(years) + mdays;
    int64 q, d;
    days_in_months64(months, &q, &d);
    return days_in_years64(years + q) + d + mdays;
}

int64 edate_to_yeardays64(int64 years, int64 months, int64 mdays) {
    if (months >= 0 && months < 12)
        return mdays + real_month_table[is_leapyear64(years + 1) ? 1 : 0][months];
    // A month outside the year is counted from the start of the year it falls in, and the start of
    // the original year is taken off again. From 1999 elapsed years, month 12 gives 366, the
    // length of the year 2000.
    int64 q, d;
    days_in_months64(months, &q, &d);
    return mdays + d + days_in_years64(years + q) - days_in_years64(years);
}

// Days since 0001-01-01 -> elapsed years and 0-based day of year.
int64 split_eradays64(int64 days, int32 *yday, int *isleap) {
    divmod64 c = floor_divmod(days, GREGORIAN_CYCLE_DAYS);
    int64 r = c.r;
    // Gives 4 on the last day of the 400-year cycle, because the fourth century is one day longer
    // than the normal length; y below reaches 4 in the same way at the end of a leap year.
    int64 h = r / GREGORIAN_NORMAL_CENTURY_DAYS;
    r %= GREGORIAN_NORMAL_CENTURY_DAYS;
    int64 f = r / GREGORIAN_NORMAL_LEAP_CYCLE_DAYS;
    r %= GREGORIAN_NORMAL_LEAP_CYCLE_DAYS;
    int64 y = r / DAYSPERYEAR;
    r %= DAYSPERYEAR;
    int leap;
    // That extra day belongs to the year before, as day 365. For day 146096, h is 4 and y is 0,
    // which becomes -1, so the result is 399 elapsed years.
    if (h == 4 || y == 4) {
        y -= 1;
        r += DAYSPERYEAR;
        leap = 1;
    } else {
        // The fourth year of a group is a leap year unless it closes a century (f is 24), and then
        // only the fourth century counts: 1900 has h = 2 and gives 0, 2000 has h = 3 and gives 1.
        leap = (y == 3 && (f != 24 || h == 3)) ? 1 : 0;
    }
    if (isleap) *isleap = leap;
    *yday = static_cast<int32>(r);
    return ((4 * c.q + h) * 25 + f) * 4 + y;
}

ntpcal_split split_yeardays(int64 eyd, int isleap) {
    const u_short *lt = real_month_table[isleap ? 1 : 0];
    if (eyd < 0 || eyd >= lt[12]) return {-1, -1};
    // No month is longer than 32 days, so the guess is never too high, and it is at most one too
    // low. Day 59 gives 1; in a common year March starts at 59, so m becomes 2, while in a leap
    // year it stays 1 and the day is February 29.
    int32 m = static_cast<int32>(eyd / 32);
    if (eyd >= lt[m + 1]) m++;
    return {m, static_cast<int32>(eyd - lt[m])};
}

int rd_to_date64(struct calendar *jd, int64 rd) {
    int leap;
    int32 yday;
    // Day number 1 is a Monday, so the remainder by 7 is the weekday with Sunday as 0.
    jd->weekday = static_cast<u_char>(floor_divmod(rd, 7).r);
    int64 years = split_eradays64(rd - 1, &yday, &leap);
    ntpcal_split md = split_yeardays(yday, leap);
    jd->yearday = static_cast<u_short>(yday + 1);
    jd->month = static_cast<u_char>(md.hi + 1);
    jd->monthday = static_cast<u_char>(md.lo + 1);
    int64 year = years + 1;
    // The other date fields are already filled in at this point. Year 0 itself is in range and
    // returns its leap flag.
    if (year < 0 || year > 65535) {
        jd->year = 0;
        return -1;
    }
    jd->year = static_cast<u_short>(year);
    return leap;
}

int rd_to_tm64(struct tm *utm, int64 rd) {
    int leap;
    int32 yday;
    utm->tm_wday = static_cast<int>(floor_divmod(rd, 7).r);
    int64 years = split_eradays64(rd - 1, &yday, &leap);
    ntpcal_split md = split_yeardays(yday, leap);
    utm->tm_year = static_cast<int>(years + 1 - 1900);
    utm->tm_yday = yday;
    utm->tm_mon = md.hi;
    utm->tm_mday = md.lo + 1;
    return leap;
}

// Seconds of day (any value) -> hours, minutes, seconds and the day carry.
int64 daysec_split(int64 secs, int *h, int *m, int *s) {
    divmod64 c = floor_divmod(secs, SECSPERDAY);
    *h = static_cast<int>(c.r / 3600);
    *m = static_cast<int>(c.r / 60 % 60);
    *s = static_cast<int>(c.r % 60);
    return c.q;
}

void set_daytime(struct calendar *jd, int64 secs) {
    int h, m, s;
    // The day carry is dropped; the callers pass a remainder of 0..86399, for which it is 0.
    daysec_split(secs, &h, &m, &s);
    jd->hour = static_cast<u_char>(h);
    jd->minute = static_cast<u_char>(m);
    jd->second = static_cast<u_char>(s);
}

int64 date_to_rd64(const struct calendar *jd) {
    // Month and day are widened before 1 is taken off, so a 0 counts backwards: month 0 is
    // December of the year before, and day 0 the last day of the month before.
    return 1 + edate_to_eradays64(static_cast<int64>(jd->year) - 1, static_cast<int64>(jd->month) - 1,
                                  static_cast<int64>(jd->monthday) - 1);
}

int64 date_daysec64(const struct calendar *jd) {
    return static_cast<int64>(jd->hour) * 3600 + jd->minute * 60 + jd->second;
}

int64 weeks_in_years64(int64 years) {
    static const int32 bctab[4] = {449, 157, 889, 597};
    divmod64 c = floor_divmod(years, 400);
    int64 k = c.r / 100, r = c.r % 100;
    // 53431 / 1024 is close to the mean ISO year of 52.18 weeks, and the offset for each century
    // puts the 53-week years in place. Three years give 160742 / 1024 = 156 and four give 214173 /
    // 1024 = 209, so the fourth year has 53 weeks. Four times 5218 is one more than the cycle,
    // hence the 1 taken off from the third century on.
    return c.q * GREGORIAN_CYCLE_WEEKS + k * 5218 - (k > 1 ? 1 : 0) + (r * 53431 + bctab[k]) / 1024;
}

// Weeks since the start of ISO year 1 -> elapsed ISO years, 0-based week.
int64 split_eraweeks64(int64 weeks, int32 *week) {
    static const int32 bctab[4] = {85, 131, 17, 62};
    divmod64 c = floor_divmod(weeks, GREGORIAN_CYCLE_WEEKS);
    int64 r = c.r;
    // Undoes the 1 that weeks_in_years64 takes off from the third century on, so that division by
    // 5218 finds the century: week 10435 becomes 10436 and gives k = 2.
    if (r >= GREGORIAN_CYCLE_WEEKS / 2) r += 1;
    int64 k = r / 5218;
    r %= 5218;
    // In units of 1/157 week a year is about 8192 long, so the quotient is the year and the
    // remainder the week. Week 208 gives 32741: 3 elapsed years and week 52, the 53rd week of the
    // fourth year.
    int64 t = bctab[k] + r * 157;
    *week = static_cast<int32>((t % 8192) / 157);
    return c.q * 400 + k * 100 + t / 8192;
}

}  // namespace

// Days before each month, common year first. The 13th entry is the length of the year and serves
// as the upper bound in split_yeardays.
const u_short real_month_table[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};
// The same for a year that starts in March; January is at index 10, with 306 days before it.
const u_short shift_month_table[13] = {0, 31, 61, 92, 122, 153, 184, 214, 245, 275, 306, 337, 366};
const char *const daynames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- time source and unfolding ------------------------------------------------

systime_func_ptr systime_func = default_time;

systime_func_ptr ntpcal_set_timefunc(systime_func_ptr nfunc) {
    systime_func_ptr old = systime_func;
    systime_func = nfunc ? nfunc : default_time;
    return old;
}

time_t now(void) { return systime_func(nullptr); }

void ntpcal_reset(void) {
    systime_func = default_time;
    ntpcal_set_tm_convert(nullptr);
}

vint64 ntpcal_ntp_to_time(u_int32 ntp, const time_t *pivot) {
    time_t p = pivot ? *pivot : now();
    // The lower end of the window, 2^31 seconds before the pivot, computed unsigned so that it
    // wraps instead of overflowing.
    u_int64 base = static_cast<u_int64>(p) - 0x80000000u;
    // The distance from the lower end to the first moment with these low 32 bits, always below
    // 2^32. With pivot 0 and an NTP time 10 seconds after 1970, it is 2^31 + 10, and adding the
    // base leaves 10.
    u_int32 diff = ntp - JAN_1970 - static_cast<u_int32>(base);
    return static_cast<vint64>(base + diff);
}

vint64 ntpcal_ntp_to_ntp(u_int32 ntp, const time_t *pivot) {
    return static_cast<vint64>(static_cast<u_int64>(ntpcal_ntp_to_time(ntp, pivot)) + JAN_1970);
}

vint64 time_to_vint64(time_t t) { return static_cast<vint64>(t); }
time_t vint64_to_time(vint64 v) { return static_cast<time_t>(v); }

// ---- splits and joins -----------------------------------------------------------

ntpcal_split ntpcal_daysplit(vint64 ts) {
    divmod64 c = floor_divmod(ts, SECSPERDAY);
    return {trunc32(c.q), static_cast<int32>(c.r)};
}

vint64 ntpcal_dayjoin(int32 days, int32 secs) { return static_cast<int64>(days) * SECSPERDAY + secs; }

vint64 ntpcal_etime_to_seconds(int32 hours, int32 minutes, int32 seconds) {
    return static_cast<int64>(hours) * 3600 + static_cast<int64>(minutes) * 60 + seconds;
}

int32 ntpcal_daysec_to_date(struct calendar *jd, int32 secs) {
    int h, m, s;
    int32 carry = static_cast<int32>(daysec_split(secs, &h, &m, &s));
    jd->hour = static_cast<u_char>(h);
    jd->minute = static_cast<u_char>(m);
    jd->second = static_cast<u_char>(s);
    return carry;
}

int32 ntpcal_daysec_to_tm(struct tm *utm, int32 secs) {
    return static_cast<int32>(daysec_split(secs, &utm->tm_hour, &utm->tm_min, &utm->tm_sec));
}

int32 ntpcal_date_to_daysec(const struct calendar *jd) { return trunc32(date_daysec64(jd)); }

int32 ntpcal_tm_to_daysec(const struct tm *utm) {
    return trunc32(static_cast<int64>(utm->tm_hour) * 3600 + static_cast<int64>(utm->tm_min) * 60 +
                   utm->tm_sec);
}

ntpcal_split ntpcal_split_eradays(int32 days, int *isleapyear) {
    int32 yday;
    int64 years = split_eradays64(days, &yday, isleapyear);
    return {trunc32(years), yday};
}

ntpcal_split ntpcal_split_yeardays(int32 eyd, int isleapyear) { return split_yeardays(eyd, isleapyear); }

// ---- Gregorian dates ----------------------------------------------------------------

int32 ntpcal_days_in_years(int32 years) { return trunc32(days_in_years64(years)); }

ntpcal_split ntpcal_days_in_months(int32 months) {
    int64 q, d;
    days_in_months64(months, &q, &d);
    return {trunc32(q), static_cast<int32>(d)};
}

int32 ntpcal_edate_to_eradays(int32 years, int32 months, int32 mdays) {
    return trunc32(edate_to_eradays64(years, months, mdays));
}

int32 ntpcal_edate_to_yeardays(int32 years, int32 months, int32 mdays) {
    return trunc32(edate_to_yeardays64(years, months, mdays));
}

int32 ntpcal_date_to_rd(const struct calendar *jd) { return trunc32(date_to_rd64(jd)); }

int32 ntpcal_tm_to_rd(const struct tm *utm) {
    // tm_year counts from 1900, so adding 1899 gives the elapsed years; tm_mon is already
    // zero-based.
    return trunc32(1 + edate_to_eradays64(static_cast<int64>(utm->tm_year) + 1899, utm->tm_mon,
                                          static_cast<int64>(utm->tm_mday) - 1));
}

int ntpcal_rd_to_date(struct calendar *jd, int32 rd) { return rd_to_date64(jd, rd); }

int ntpcal_rd_to_tm(struct tm *utm, int32 rd) { return rd_to_tm64(utm, rd); }

int ntpcal_daysplit_to_date(struct calendar *jd, const ntpcal_split *ds, int32 dof) {
    // A lo outside one day is allowed: its carry moves the date. dof shifts the days of another
    // epoch to day numbers, and the sum is formed in 64 bits so it cannot overflow.
    int64 carry = ntpcal_daysec_to_date(jd, ds->lo);
    return rd_to_date64(jd, static_cast<int64>(ds->hi) + carry + dof);
}

int ntpcal_daysplit_to_tm(struct tm *utm, const ntpcal_split *ds, int32 dof) {
    int64 carry = ntpcal_daysec_to_tm(utm, ds->lo);
    return rd_to_tm64(utm, static_cast<int64>(ds->hi) + carry + dof);
}

int32 ntpcal_year_to_ystart(int32 year) { return trunc32(1 + days_in_years64(static_cast<int64>(year) - 1)); }

int32 ntpcal_rd_to_ystart(int32 rd) {
    int32 yday;
    split_eradays64(static_cast<int64>(rd) - 1, &yday, nullptr);
    return trunc32(static_cast<int64>(rd) - yday);
}

int32 ntpcal_rd_to_mstart(int32 rd) {
    int32 yday;
    int leap;
    split_eradays64(static_cast<int64>(rd) - 1, &yday, &leap);
    ntpcal_split md = split_yeardays(yday, leap);
    return trunc32(static_cast<int64>(rd) - md.lo);
}

int ntpcal_time_to_date(struct calendar *jd, vint64 ts) {
    // Floor division keeps times before 1970 right: -1 becomes day -1 and second 86399, which is
    // 1969-12-31 23:59:59.
    divmod64 c = floor_divmod(ts, SECSPERDAY);
    set_daytime(jd, c.r);
    return rd_to_date64(jd, c.q + DAY_UNIX_STARTS);
}

vint64 ntpcal_date_to_time(const struct calendar *jd) {
    return (date_to_rd64(jd) - DAY_UNIX_STARTS) * SECSPERDAY + date_daysec64(jd);
}

int ntpcal_ntp_to_date(struct calendar *jd, u_int32 ntp, const time_t *pivot) {
    divmod64 c = floor_divmod(ntpcal_ntp_to_ntp(ntp, pivot), SECSPERDAY);
    set_daytime(jd, c.r);
    return rd_to_date64(jd, c.q + DAY_NTP_STARTS);
}

u_int32 ntpcal_date_to_ntp(const struct calendar *jd) {
    int64 t = (date_to_rd64(jd) - DAY_NTP_STARTS) * SECSPERDAY + date_daysec64(jd);
    // The era is lost here; a reader needs a pivot near the date to get it back.
    return static_cast<u_int32>(t);
}

// ---- ISO 8601 week dates ------------------------------------------------------------

int32 isocal_weeks_in_years(int32 years) { return trunc32(weeks_in_years64(years)); }

ntpcal_split isocal_split_eraweeks(int32 weeks) {
    int32 week;
    int64 years = split_eraweeks64(weeks, &week);
    return {trunc32(years), week};
}

int isocal_ntp_to_date(struct isodate *id, u_int32 ntp, const time_t *pivot) {
    divmod64 c = floor_divmod(ntpcal_ntp_to_ntp(ntp, pivot), SECSPERDAY);
    int h, m, s;
    daysec_split(c.r, &h, &m, &s);
    id->hour = static_cast<u_char>(h);
    id->minute = static_cast<u_char>(m);
    id->second = static_cast<u_char>(s);
    divmod64 w = floor_divmod(c.q + DAY_NTP_STARTS - 1, 7);  // days since 0001-01-01, a Monday
    id->weekday = static_cast<u_char>(w.r + 1);
    int32 week;
    int64 years = split_eraweeks64(w.q, &week);
    // The fields are stored even when the result is FALSE, with the year then cut to 16 bits.
    id->year = static_cast<u_short>(years + 1);
    id->week = static_cast<u_char>(week + 1);
    return (years >= 0 && years <= 65534) ? TRUE : FALSE;
}

u_int32 isocal_date_to_ntp(const struct isodate *id) {
    // Week and weekday both count from 1, which makes the sum 7 + 1 = 8 days too large; the
    // constant takes them off again. Week 1, day 1 of 1900 gives (99085 + 1) * 7 + 1 - 693603 = 0.
    int64 days = (weeks_in_years64(static_cast<int64>(id->year) - 1) + id->week) * 7 + id->weekday -
                 (DAY_NTP_STARTS - 1 + 8);
    int64 secs = static_cast<int64>(id->hour) * 3600 + id->minute * 60 + id->second;
    return static_cast<u_int32>(days * SECSPERDAY + secs);
}

// ---- weekday search ----------------------------------------------------------------------

int32 ntpcal_periodic_extend(int32 pivot, int32 value, int32 cycle) {
    // With a cycle of 1 the pivot itself always matches, and 0 must not reach the division below.
    if (cycle >= -1 && cycle <= 1) return pivot;
    // Negated in 64 bits, because the lowest int32 has no positive counterpart in 32.
    int64 n = cycle > 0 ? static_cast<int64>(cycle) : -static_cast<int64>(cycle);
    // The distance can reach 2^32 - 1, so it is taken unsigned from the larger number down.
    u_int32 diff = value >= pivot ? static_cast<u_int32>(value) - static_cast<u_int32>(pivot)
                                  : static_cast<u_int32>(pivot) - static_cast<u_int32>(value);
    int64 rem = static_cast<int64>(diff % static_cast<u_int64>(n));
    if (rem == 0) return pivot;
    int64 step;
    if (cycle > 0) {
        // Finds the first number at or after the pivot that differs from value by whole cycles.
        // Pivot 12, value 3, cycle 7: the distance 9 leaves 2, value lies below, so the step is 5
        // and the result 17.
        step = value >= pivot ? rem : n - rem;
        return trunc32(static_cast<int64>(pivot) + step);
    }
    // The mirror image, at or before the pivot: the same numbers with cycle -7 step back 2 to 10.
    step = value <= pivot ? rem : n - rem;
    return trunc32(static_cast<int64>(pivot) - step);
}

namespace {
int32 add32(int32 a, int32 b) {
    return static_cast<int32>(static_cast<u_int32>(a) + static_cast<u_int32>(b));
}
}  // namespace

// The weekday can stand in for a day number because the two agree modulo 7.
int32 ntpcal_weekday_ge(int32 rd, int32 dow) { return ntpcal_periodic_extend(rd, dow, 7); }
int32 ntpcal_weekday_gt(int32 rd, int32 dow) { return ntpcal_periodic_extend(add32(rd, 1), dow, 7); }
int32 ntpcal_weekday_le(int32 rd, int32 dow) { return ntpcal_periodic_extend(rd, dow, -7); }
int32 ntpcal_weekday_lt(int32 rd, int32 dow) { return ntpcal_periodic_extend(add32(rd, -1), dow, -7); }
// Searching from three days earlier covers rd - 3 to rd + 3, so the nearest match is found: for
// day 12 and weekday 3 it is 10, not 17.
int32 ntpcal_weekday_close(int32 rd, int32 dow) { return ntpcal_periodic_extend(add32(rd, -3), dow, 7); }
