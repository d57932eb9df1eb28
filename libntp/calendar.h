// Calendar arithmetic: the time source, era unfolding of 32-bit NTP seconds,
// floor splits, proleptic Gregorian dates by rata die (RD 1 = Monday
// 0001-01-01), ISO 8601 week dates, weekday search, the build date, the
// short date texts, and the conversions that guess a year.
//
// Every function takes any 32- or 64-bit input without overflow: results
// that do not fit their type wrap modulo 2^32 (or 2^64), as documented.
#pragma once

#include <time.h>

#include "ntp_types.h"
#include "timevals.h"

typedef int64 vint64;  // signed 64-bit seconds (Unix or NTP, with era)

struct ntpcal_split {
    int32 hi;
    int32 lo;
};

// Broken-down date (10 octets).
struct calendar {
    u_short year;     // full year
    u_short yearday;  // 1..366, 0 when not given
    u_char month;       // 1..12
    u_char monthday;    // 1..31
    u_char hour;        // 0..23
    u_char minute;      // 0..59
    u_char second;      // 0..60
    u_char weekday;     // 0 = Sunday .. 6 = Saturday
};

// ISO 8601 week date.
struct isodate {
    u_short year;  // ISO year
    u_char week;     // 1..53
    u_char weekday;  // 1 = Monday .. 7 = Sunday
    u_char hour;
    u_char minute;
    u_char second;
};

extern const u_short real_month_table[2][13];
extern const u_short shift_month_table[13];
extern const char *const daynames[7];
extern const char *const months[12];

// ---- time source and era unfolding ------------------------------------------

typedef time_t (*systime_func_ptr)(time_t *);
// The time source; by default it reads the real-time clock through the
// clock seam.
extern systime_func_ptr systime_func;
// Install a time source (null restores the default); returns the previous one.
systime_func_ptr ntpcal_set_timefunc(systime_func_ptr nfunc);
// Current Unix seconds from the time source.
time_t now(void);
// Restore the module's state (the default time source and time
// conversion). For tests.
void ntpcal_reset(void);

// NTP seconds unfolded into [pivot + JAN_1970 - 2^31, pivot + JAN_1970 + 2^31)
// (full NTP seconds) or [pivot - 2^31, pivot + 2^31) (Unix seconds); a null
// pivot means now().
vint64 ntpcal_ntp_to_ntp(u_int32 ntp, const time_t *pivot);
vint64 ntpcal_ntp_to_time(u_int32 ntp, const time_t *pivot);
vint64 time_to_vint64(time_t t);
time_t vint64_to_time(vint64 v);

// ---- splitting and joining ---------------------------------------------------

// hi = floor(ts / 86400) (low 32 bits), lo = ts mod 86400 (0..86399).
ntpcal_split ntpcal_daysplit(vint64 ts);
vint64 ntpcal_dayjoin(int32 days, int32 secs);
vint64 ntpcal_etime_to_seconds(int32 hours, int32 minutes, int32 seconds);
// Set the time of day from seconds of day; return the day carry.
int32 ntpcal_daysec_to_date(struct calendar *jd, int32 secs);
int32 ntpcal_daysec_to_tm(struct tm *utm, int32 secs);
int32 ntpcal_date_to_daysec(const struct calendar *jd);
int32 ntpcal_tm_to_daysec(const struct tm *utm);
// Days since 0001-01-01 -> (elapsed years, 0-based day of year).
ntpcal_split ntpcal_split_eradays(int32 days, int *isleapyear);
// 0-based day of year -> (month 0..11, 0-based day of month); (-1, -1)
// outside the year.
ntpcal_split ntpcal_split_yeardays(int32 eyd, int isleapyear);

// ---- Gregorian dates -----------------------------------------------------------

int32 ntpcal_days_in_years(int32 years);
ntpcal_split ntpcal_days_in_months(int32 months);
int32 ntpcal_edate_to_eradays(int32 years, int32 months, int32 mdays);
int32 ntpcal_edate_to_yeardays(int32 years, int32 months, int32 mdays);
int32 ntpcal_date_to_rd(const struct calendar *jd);
int32 ntpcal_tm_to_rd(const struct tm *utm);
// Fill year, yearday, month, monthday, weekday; return the leap flag, or -1
// (year 0) when the year is outside 0..65535.
int ntpcal_rd_to_date(struct calendar *jd, int32 rd);
int ntpcal_rd_to_tm(struct tm *utm, int32 rd);
int ntpcal_daysplit_to_date(struct calendar *jd, const ntpcal_split *ds, int32 dof);
int ntpcal_daysplit_to_tm(struct tm *utm, const ntpcal_split *ds, int32 dof);
int32 ntpcal_year_to_ystart(int32 year);
int32 ntpcal_rd_to_ystart(int32 rd);
int32 ntpcal_rd_to_mstart(int32 rd);
int ntpcal_time_to_date(struct calendar *jd, vint64 ts);
vint64 ntpcal_date_to_time(const struct calendar *jd);
int ntpcal_ntp_to_date(struct calendar *jd, u_int32 ntp, const time_t *pivot);
u_int32 ntpcal_date_to_ntp(const struct calendar *jd);

// ---- ISO 8601 week dates -------------------------------------------------------

int32 isocal_weeks_in_years(int32 years);
ntpcal_split isocal_split_eraweeks(int32 weeks);
// TRUE when the ISO year fits 1..65535.
int isocal_ntp_to_date(struct isodate *id, u_int32 ntp, const time_t *pivot);
u_int32 isocal_date_to_ntp(const struct isodate *id);

// ---- weekday search (RD numbers, weekday 0 = Sunday) ---------------------------

int32 ntpcal_periodic_extend(int32 pivot, int32 value, int32 cycle);
int32 ntpcal_weekday_ge(int32 rd, int32 dow);
int32 ntpcal_weekday_gt(int32 rd, int32 dow);
int32 ntpcal_weekday_le(int32 rd, int32 dow);
int32 ntpcal_weekday_lt(int32 rd, int32 dow);
int32 ntpcal_weekday_close(int32 rd, int32 dow);

// ---- build date ------------------------------------------------------------------

// TRUE and the build date and time; FALSE and 1970-01-01 00:00:00 when the
// environment variable TEMPOD_IGNORE_BUILD_DATE (read on the first call) is
// set and empty or "yes" in any case, or when the build date cannot be read.
int ntpcal_get_build_date(struct calendar *jd);

// ---- date texts (results in the shared text ring) ----------------------------------

// "%08lx.%08lx  %s, %s %2d %4d %2d:%02d:%02d.%03u" in local time / UTC.
char *prettydate(const l_fp *ts);
char *gmprettydate(const l_fp *ts);
// struct tm of the NTP seconds unfolded around now(), or null.
struct tm *ntp2unix_tm(u_int32 ntp, int local);
// localtime/gmtime with the 28-year fall-back, or null. The result lives in
// a static record.
struct tm *get_struct_tm(time_t t, int local);
// "%2d %s %02d:%02d:%02d" of the current local time.
const char *humanlogtime(void);
// "%02d:%02d:%02d" of that local time.
const char *humantime(time_t t);
// "%17s %02d:%03d:%02d:%02d:%02d.%03ld": decimal seconds, then the UTC
// date; a fraction that rounds to 1000 ms carries into the next second.
char *uglydate(const l_fp *ts);

// The system's time conversion used by the texts (localtime_r / gmtime_r by
// default). Tests replace it to make the conversion fail; null restores it.
typedef struct tm *(*tm_convert_func)(const time_t *t, int local, struct tm *out);
tm_convert_func ntpcal_set_tm_convert(tm_convert_func fn);

// ---- conversions with year guessing ------------------------------------------------

// Full date and time of the NTP seconds unfolded around now().
void caljulian(u_int32 ntp, struct calendar *jt);
// NTP seconds (mod 2^32) of the record; a non-zero yearday wins over the
// month fields. Fields must be within month <= 13, monthday <= 32,
// yearday <= 366, hour <= 24, minute <= 60, second <= 60.
u_int32 caltontp(const struct calendar *jt);
// Day of year, time of day and zone offset (hours) to the NTP seconds of the
// year that lies nearest to the receive time; *yearstart caches the chosen
// year's start (0 = empty). TRUE when the result is within 4 hours.
int clocktime(int yday, int hour, int minute, int second, int tzoff, u_int32 rec_ui,
              u_long *yearstart, u_int32 *ts_ui);
int32 ntp_to_year(u_int32 ntp);
u_int32 year_to_ntp(int32 year);
int ymd2yd(int year, int month, int day);
