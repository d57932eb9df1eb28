// Calendar arithmetic, era unfolding, ISO weeks, weekday search, build date
// and the conversions with year guessing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calendar.h"
#include "clock_seam.h"
#include "test_paths.h"

namespace {

// Checks the calendar library with fixed vectors, a reference table, a sweep over ten thousand
// years and extreme inputs. NTP stamps are 32-bit second counts that wrap about every 136 years,
// so a conversion needs a pivot time to pick the era. Some tests pass that pivot directly, while
// others steer now() through the fake value held here, which set_now() stores and fake_time()
// returns. The time function is global state of the library, so the fixture resets it around each
// of its tests. Build dates are fetched in forked children, and refused input is checked with
// death tests.
time_t fake_now_value = 0;
time_t fake_time(time_t *tp) {
    if (tp) *tp = fake_now_value;
    return fake_now_value;
}

// The time function outlives a test, so it is reset both before and after. A fake left behind
// would otherwise shift the era that later conversions choose when they get no pivot.
class Calendar : public testing::Test {
  protected:
    void SetUp() override { ntpcal_reset(); }
    void TearDown() override { ntpcal_reset(); }
    // Fixes the current time for library calls that take no pivot. It may be called repeatedly
    // within a test, since fake_time() reads the variable at each call.
    static void set_now(time_t t) {
        fake_now_value = t;
        ntpcal_set_timefunc(fake_time);
    }
};

// The Gregorian rule, kept apart from the library so that its leap results are compared with a
// second calculation: 2000 is a leap year, 1900 and 2014 are not.
bool is_leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Builds a date without any range check, so tests can pass month 13, hour 24 or second 60 on
// purpose. The yearday and weekday stay 0, which makes caltontp() work from month and monthday.
struct calendar date(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
    struct calendar c {};
    c.year = static_cast<u_short>(y);
    c.month = static_cast<u_char>(m);
    c.monthday = static_cast<u_char>(d);
    c.hour = static_cast<u_char>(hh);
    c.minute = static_cast<u_char>(mm);
    c.second = static_cast<u_char>(ss);
    return c;
}

// ---- the time source -------------------------------------------------------------

struct timespec seam_reading;
// Answers for CLOCK_REALTIME alone and leaves *ts untouched for other clocks, so the test also
// pins down which clock now() asks for.
int fake_gettime(clockid_t id, struct timespec *ts) {
    if (id != CLOCK_REALTIME) return -1;
    *ts = seam_reading;
    return 0;
}

// The nanoseconds are one short of a full second, so the expected 1234567890 also shows that now()
// cuts the fraction off and does not round up to 1234567891.
TEST_F(Calendar, DefaultTimeSourceReadsTheClockSeam) {
    struct clock_seam fake = clock_seam_real;
    fake.clock_gettime = fake_gettime;
    seam_reading.tv_sec = 1234567890;
    seam_reading.tv_nsec = 999999999;
    clock_seam_install(&fake);
    // The reading is stored and the seam restored before the check, so that the assertion itself
    // does not run on the fake clock.
    time_t got = now();
    clock_seam_reset();
    EXPECT_EQ(got, 1234567890);

    set_now(42);
    EXPECT_EQ(now(), 42);
    systime_func_ptr prev = ntpcal_set_timefunc(nullptr);  // back to the seam
    // Setting a time function hands back the one it replaces, here the fake that set_now()
    // installed.
    EXPECT_EQ(prev, &fake_time);
    clock_seam_install(&fake);
    got = now();
    clock_seam_reset();
    EXPECT_EQ(got, 1234567890);
}

// ---- era unfolding -------------------------------------------------------------------

TEST_F(Calendar, UnfoldingPlacesSecondsInTheWindowAroundThePivot) {
    // In NTP seconds the pivot is 1400000000 + 2208988800 = 3608988800. The window reaches from
    // 2^31 below it, 1461505152, up to but not including 2^31 above it. Stamp 0 would lie below
    // the window in era 0, so it becomes 2^32 = 4294967296, which is 2085978496 in Unix time.
    time_t pivot = 1400000000;
    EXPECT_EQ(ntpcal_ntp_to_ntp(0, &pivot), INT64_C(4294967296));
    EXPECT_EQ(ntpcal_ntp_to_time(0, &pivot), INT64_C(2085978496));
    struct calendar c;
    ntpcal_time_to_date(&c, 2085978496);
    EXPECT_EQ(c.year, 2036);
    EXPECT_EQ(c.month, 2);
    EXPECT_EQ(c.monthday, 7);
    EXPECT_EQ(c.hour, 6);
    EXPECT_EQ(c.minute, 28);
    EXPECT_EQ(c.second, 16);
    // The lower end of the window is included, the upper one is not.
    EXPECT_EQ(ntpcal_ntp_to_ntp(1461505152u, &pivot), INT64_C(1461505152));
    // One second below the window's start moves up a whole era, to the last second that the window
    // holds.
    EXPECT_EQ(ntpcal_ntp_to_ntp(1461505151u, &pivot), INT64_C(1461505151) + (INT64_C(1) << 32));
    EXPECT_EQ(ntpcal_ntp_to_time(1461505152u, &pivot), 1400000000 - (INT64_C(1) << 31));

    // A null pivot means the current time, so this must give the same answer as the explicit pivot
    // above.
    set_now(1400000000);
    EXPECT_EQ(ntpcal_ntp_to_ntp(0, nullptr), INT64_C(4294967296));
    // Pivots before the NTP epoch and far out stay exact.
    time_t early = -5000000000;  // 1811
    // The stamp is the low 32 bits of the pivot itself, so unfolding has to return exactly the
    // pivot. The cast wraps: -5000000000 + 2208988800 = -2791011200 becomes 1503956096.
    EXPECT_EQ(ntpcal_ntp_to_time(static_cast<u_int32>(early + JAN_1970), &early), early);
    time_t late = INT64_C(100000000000);
    EXPECT_EQ(ntpcal_ntp_to_time(static_cast<u_int32>(late + JAN_1970), &late), late);
    EXPECT_EQ(vint64_to_time(time_to_vint64(-7)), -7);
}

// ---- the vectors of the design ----------------------------------------------------------

TEST_F(Calendar, SplitsAndDateVectors) {
    // The split rounds towards minus infinity, so the seconds part stays in 0..86399 for negative
    // times too: -1 is day -1 plus 86399 seconds, and -1 * 86400 + 86399 gives -1 again.
    ntpcal_split s = ntpcal_daysplit(-1);
    EXPECT_EQ(s.hi, -1);
    EXPECT_EQ(s.lo, 86399);
    s = ntpcal_daysplit(86400);
    EXPECT_EQ(s.hi, 1);
    EXPECT_EQ(s.lo, 0);
    EXPECT_EQ(ntpcal_dayjoin(-1, 86399), -1);
    // The parts need not be normalised. 25 hours, -1 minute and 3 seconds add up to 89943.
    EXPECT_EQ(ntpcal_etime_to_seconds(25, -1, 3), 25 * 3600 - 60 + 3);

    struct calendar c {};
    // The time of day goes into the structure and the whole days are returned, to be added to a
    // day number by the caller. One second before midnight is 23:59:59 with -1 day carried.
    EXPECT_EQ(ntpcal_daysec_to_date(&c, -1), -1);
    EXPECT_EQ(c.hour, 23);
    EXPECT_EQ(c.minute, 59);
    EXPECT_EQ(c.second, 59);
    // Two days and 3661 seconds leave 01:01:01 in c, so converting c back yields 3661 without the
    // two days.
    EXPECT_EQ(ntpcal_daysec_to_date(&c, 86400 * 2 + 3661), 2);
    EXPECT_EQ(ntpcal_date_to_daysec(&c), 3661);
    struct tm tm {};
    EXPECT_EQ(ntpcal_daysec_to_tm(&tm, 86399), 0);
    EXPECT_EQ(tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec, 235959);
    EXPECT_EQ(ntpcal_tm_to_daysec(&tm), 86399);

    struct {
        // Day numbers count from 0001-01-01 as day 1, a Monday, with Sunday as weekday 0. Day 0 is
        // therefore the last day of year 0, and that leap year begins at -365.
        int32 rd;
        int y, m, d, wd, leap;
    } rds[] = {
        {1, 1, 1, 1, 1, 0},           {693596, 1900, 1, 1, 1, 0},   {719163, 1970, 1, 1, 4, 0},
        {730179, 2000, 2, 29, 2, 1},  {730120, 2000, 1, 1, 6, 1},   {0, 0, 12, 31, 0, 1},
        {-365, 0, 1, 1, 6, 1},        {730485, 2000, 12, 31, 0, 1},
    };
    for (auto &r : rds) {
        SCOPED_TRACE(r.rd);
        struct calendar d {};
        // The return value is the leap flag of the year, 0 or 1, and -1 when the year does not fit
        // the structure.
        EXPECT_EQ(ntpcal_rd_to_date(&d, r.rd), r.leap);
        EXPECT_EQ(d.year, r.y);
        EXPECT_EQ(d.month, r.m);
        EXPECT_EQ(d.monthday, r.d);
        EXPECT_EQ(d.weekday, r.wd);
        EXPECT_EQ(ntpcal_date_to_rd(&d), r.rd);
    }
    struct calendar d;
    // The year field is an unsigned 16-bit value. Day -366 falls before year 0 and is reported as
    // -1 with the year set to 0. At the upper end the first day of 65536 fails, while the day
    // before it still converts.
    EXPECT_EQ(ntpcal_rd_to_date(&d, -366), -1);  // year -1
    EXPECT_EQ(d.year, 0);
    EXPECT_EQ(ntpcal_rd_to_date(&d, ntpcal_year_to_ystart(65536)), -1);
    EXPECT_EQ(ntpcal_rd_to_date(&d, ntpcal_year_to_ystart(65536) - 1), 0);
    EXPECT_EQ(d.year, 65535);

    struct calendar ny = date(2014, 1, 1);
    EXPECT_EQ(ntpcal_date_to_ntp(&ny), 3597523200u);
    EXPECT_EQ(ntpcal_date_to_time(&ny), 3597523200 - INT64_C(2208988800));

    // Day indexes within a year start at 0, so a common year ends at 364 and index 365 has no
    // month: both parts become -1. With the leap flag set, the same index is December 31, month 11
    // and day 30, both counted from 0.
    s = ntpcal_split_yeardays(365, 0);
    EXPECT_EQ(s.hi, -1);
    EXPECT_EQ(s.lo, -1);
    s = ntpcal_split_yeardays(365, 1);
    EXPECT_EQ(s.hi, 11);
    EXPECT_EQ(s.lo, 30);
    s = ntpcal_split_yeardays(-1, 1);
    EXPECT_EQ(s.hi, -1);
    // January and February of a common year take 31 + 28 = 59 days, so index 59 is the first day
    // of month 2.
    s = ntpcal_split_yeardays(59, 0);  // March 1
    EXPECT_EQ(s.hi, 2);
    EXPECT_EQ(s.lo, 0);

    // The result is whole years in hi plus a correction in days in lo. Fourteen months end at
    // March 1 of the second year, which is two full years less the 306 days from March to
    // December. Counting back from the year's end keeps the leap day out of the correction.
    s = ntpcal_days_in_months(14);
    EXPECT_EQ(s.hi, 2);
    EXPECT_EQ(s.lo, -306);
    s = ntpcal_days_in_months(1);
    EXPECT_EQ(s.hi, 0);
    EXPECT_EQ(s.lo, 31);
    s = ntpcal_days_in_months(-1);  // December of the year before
    EXPECT_EQ(s.hi, 0);
    EXPECT_EQ(s.lo, -31);

    // 400 years hold 400 * 365 + 97 leap days = 146097 days, the length of the full Gregorian
    // cycle.
    EXPECT_EQ(ntpcal_days_in_years(400), 146097);
    EXPECT_EQ(ntpcal_days_in_years(-1), -366);  // year 0 is a leap year
    // Months outside 0..11 carry into the years.
    EXPECT_EQ(ntpcal_edate_to_eradays(1999, 13, 0), ntpcal_edate_to_eradays(2000, 1, 0));
    // The first argument counts elapsed years, so 1999 stands at the start of 2000. Fourteen
    // months later is March 1 of 2001: 366 days for the leap year 2000, then 31 + 28 = 59.
    EXPECT_EQ(ntpcal_edate_to_yeardays(1999, 14, 0), 366 + 59);  // 2001-03-01 from 2000-01-01
    EXPECT_EQ(ntpcal_edate_to_yeardays(1999, 2, 0), 60);         // 2000-03-01
    EXPECT_EQ(ntpcal_edate_to_yeardays(1998, -1, 0), -31);       // 1998-12-01 from 1999-01-01

    int leap = -1;
    // Era days start at 0 where day numbers start at 1, hence 730178 for day 730179. Both result
    // parts count elapsed units: 1999 full years and 31 + 28 = 59 full days before February 29.
    s = ntpcal_split_eradays(730178, &leap);  // 2000-02-29
    EXPECT_EQ(s.hi, 1999);
    EXPECT_EQ(s.lo, 59);
    EXPECT_EQ(leap, 1);
    s = ntpcal_split_eradays(146096, &leap);  // last day of a 400-year cycle
    EXPECT_EQ(s.hi, 399);
    EXPECT_EQ(s.lo, 365);
    EXPECT_EQ(leap, 1);
    // The day before the era start belongs to year 0, which has 366 days, so the day index is 365
    // and not 364.
    s = ntpcal_split_eradays(-1, &leap);
    EXPECT_EQ(s.hi, -1);
    EXPECT_EQ(s.lo, 365);

    // January 1 is 59 days before February 29, and 730120 + 31 = 730151 is February 1.
    EXPECT_EQ(ntpcal_rd_to_ystart(730179), 730120);
    EXPECT_EQ(ntpcal_rd_to_mstart(730179), 730151);
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 100, 1 and 29 mean 2000-02-29.
    t.tm_year = 100;
    t.tm_mon = 1;
    t.tm_mday = 29;
    EXPECT_EQ(ntpcal_tm_to_rd(&t), 730179);
    struct tm back {};
    EXPECT_EQ(ntpcal_rd_to_tm(&back, 730179), 1);
    EXPECT_EQ(back.tm_year, 100);
    EXPECT_EQ(back.tm_mon, 1);
    EXPECT_EQ(back.tm_mday, 29);
    EXPECT_EQ(back.tm_yday, 59);
    EXPECT_EQ(back.tm_wday, 2);

    // The seconds part holds 90000, which is one day and 01:00:00. The days come to 730168 + 10 +
    // 1 = 730179, so the carry is needed to land on February 29.
    ntpcal_split ds{10, 86400 + 3600};  // one day carried from the seconds
    struct calendar c2;
    ntpcal_daysplit_to_date(&c2, &ds, 730179 - 11);
    EXPECT_EQ(c2.monthday, 29);
    EXPECT_EQ(c2.hour, 1);
    struct tm t2;
    ntpcal_daysplit_to_tm(&t2, &ds, 730179 - 11);
    EXPECT_EQ(t2.tm_mday, 29);
    EXPECT_EQ(t2.tm_hour, 1);
}

// Weeks run from Monday to Sunday and belong to the year that holds their Thursday. That is why
// days around New Year can have another ISO year: 2005-01-01, a Saturday, is in week 53 of 2004,
// and 2008-12-29, a Monday, opens 2009.
TEST_F(Calendar, IsoWeekVectors) {
    struct {
        int y, m, d, iy, iw, iwd;
    } cases[] = {
        {2005, 1, 1, 2004, 53, 6}, {2008, 12, 29, 2009, 1, 1}, {2010, 1, 3, 2009, 53, 7},
        {2014, 1, 1, 2014, 1, 3},  {1900, 1, 1, 1900, 1, 1},   {2036, 2, 7, 2036, 6, 4},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
        struct calendar cd = date(c.y, c.m, c.d, 12, 34, 56);
        u_int32 ntp = ntpcal_date_to_ntp(&cd);
        // The pivot is the date's own time, which puts the stamp back into the right era whichever
        // year the case uses.
        time_t pivot = static_cast<time_t>(ntpcal_date_to_time(&cd));
        struct isodate id {};
        EXPECT_TRUE(isocal_ntp_to_date(&id, ntp, &pivot));
        EXPECT_EQ(id.year, c.iy);
        EXPECT_EQ(id.week, c.iw);
        EXPECT_EQ(id.weekday, c.iwd);
        EXPECT_EQ(id.hour * 10000 + id.minute * 100 + id.second, 123456);
        EXPECT_EQ(isocal_date_to_ntp(&id), ntp);
    }
    // 146097 days are exactly 20871 weeks, so the ISO year pattern also repeats every 400 years.
    EXPECT_EQ(isocal_weeks_in_years(400), 20871);
    EXPECT_EQ(isocal_weeks_in_years(1), 52);
    EXPECT_EQ(isocal_weeks_in_years(2004) - isocal_weeks_in_years(2003), 53);  // ISO 2004
    // Week counts are elapsed weeks. Adding 52 to the weeks of 2003 full years gives index 52, the
    // 53rd week, which 2004 has and a 52-week year would pass on to its successor.
    ntpcal_split s = isocal_split_eraweeks(isocal_weeks_in_years(2003) + 52);  // 2004-W53
    EXPECT_EQ(s.hi, 2003);
    EXPECT_EQ(s.lo, 52);
}

TEST_F(Calendar, WeekdaySearchAndPeriodicExtension) {
    const int32 wed = 730180;  // 2000-03-01, a Wednesday
    struct calendar c;
    ntpcal_rd_to_date(&c, wed);
    ASSERT_EQ(c.weekday, 3);
    // The closest Sunday lies 3 days back, since the next one is 4 days ahead. For Saturday it is
    // the other way round.
    EXPECT_EQ(ntpcal_weekday_close(wed, 0), wed - 3);
    EXPECT_EQ(ntpcal_weekday_close(wed, 6), wed + 3);
    EXPECT_EQ(ntpcal_weekday_close(wed, 3), wed);
    // When the day already has the wanted weekday, ge and le return it unchanged, while gt and lt
    // move a full week.
    EXPECT_EQ(ntpcal_weekday_ge(wed, 3), wed);
    EXPECT_EQ(ntpcal_weekday_gt(wed, 3), wed + 7);
    EXPECT_EQ(ntpcal_weekday_le(wed, 3), wed);
    EXPECT_EQ(ntpcal_weekday_lt(wed, 3), wed - 7);
    EXPECT_EQ(ntpcal_weekday_ge(wed, 1), wed + 5);
    EXPECT_EQ(ntpcal_weekday_le(wed, 4), wed - 6);

    // A positive cycle gives the value congruent to the second argument in the range that starts
    // at the first: 10..16 here. Thus 2 moves through 9 to 16.
    EXPECT_EQ(ntpcal_periodic_extend(10, 12, 7), 12);
    EXPECT_EQ(ntpcal_periodic_extend(10, 2, 7), 16);
    // A negative cycle searches downwards from the pivot, in 4..10: 2 rises to 9, and 12 falls to
    // 5.
    EXPECT_EQ(ntpcal_periodic_extend(10, 2, -7), 9);
    EXPECT_EQ(ntpcal_periodic_extend(10, 12, -7), 5);
    EXPECT_EQ(ntpcal_periodic_extend(10, 3, 7), 10);
    // Cycles of 1, 0 and -1 leave no choice and return the pivot, which also keeps a division by
    // zero out.
    EXPECT_EQ(ntpcal_periodic_extend(10, 999, 1), 10);
    EXPECT_EQ(ntpcal_periodic_extend(10, 999, 0), 10);
    EXPECT_EQ(ntpcal_periodic_extend(10, 999, -1), 10);
    // The distance INT32_MAX + 5 exceeds 32 bits, so it has to be formed without signed overflow.
    // Its remainder 652 is then added to -5.
    EXPECT_EQ(ntpcal_periodic_extend(-5, INT32_MAX, 1000), -5 + 652);  // 2147483652 % 1000
}

// ---- the reference table ---------------------------------------------------------------------

struct Row {
    int64 ntp64;
    int32 rd;
    int year, month, monthday, yearday, weekday, hour, minute, second, iso_year, iso_week,
        iso_weekday;
};

// Reads the reference file line by line, with c swallowing the commas. A line that does not parse
// is dropped, and a file that cannot be opened gives an empty vector, so callers must check the
// number of rows.
std::vector<Row> load_rows() {
    std::ifstream in(testsupport::source_path("tests/libntp/data/calendar.csv"));
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Row r;
        char c;
        ls >> r.ntp64 >> c >> r.rd >> c >> r.year >> c >> r.month >> c >> r.monthday >> c >>
            r.yearday >> c >> r.weekday >> c >> r.hour >> c >> r.minute >> c >> r.second >> c >>
            r.iso_year >> c >> r.iso_week >> c >> r.iso_weekday;
        if (ls) rows.push_back(r);
    }
    return rows;
}

TEST_F(Calendar, ReferenceTableFromAnIndependentCalendar) {
    std::vector<Row> rows = load_rows();
    // Guards against a missing or cut file, with which the loop below would pass without testing
    // enough.
    ASSERT_GT(rows.size(), 300u);
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "ntp64 " << r.ntp64);
        // Keeps the low 32 bits, as a packet would carry them. The era is lost here, and the
        // conversions have to recover it from the pivot.
        const u_int32 stamp = static_cast<u_int32>(r.ntp64);
        const time_t unix_t = static_cast<time_t>(r.ntp64 - JAN_1970);
        const int daysec = r.hour * 3600 + r.minute * 60 + r.second;
        const int leap = is_leap(r.year) ? 1 : 0;

        // Unfolding against pivots at both ends of the window.
        time_t pivot = unix_t;
        EXPECT_EQ(ntpcal_ntp_to_ntp(stamp, &pivot), r.ntp64);
        // lowest second of the window, and highest
        time_t lo_pivot = unix_t + 0x80000000L, hi_pivot = unix_t - 0x7FFFFFFFL;
        EXPECT_EQ(ntpcal_ntp_to_ntp(stamp, &lo_pivot), r.ntp64);
        EXPECT_EQ(ntpcal_ntp_to_ntp(stamp, &hi_pivot), r.ntp64);

        struct calendar c {};
        EXPECT_EQ(ntpcal_ntp_to_date(&c, stamp, &pivot), leap);
        EXPECT_EQ(c.year, r.year);
        EXPECT_EQ(c.month, r.month);
        EXPECT_EQ(c.monthday, r.monthday);
        EXPECT_EQ(c.yearday, r.yearday);
        EXPECT_EQ(c.weekday, r.weekday);
        EXPECT_EQ(c.hour, r.hour);
        EXPECT_EQ(c.minute, r.minute);
        EXPECT_EQ(c.second, r.second);
        EXPECT_EQ(ntpcal_date_to_rd(&c), r.rd);
        EXPECT_EQ(ntpcal_date_to_ntp(&c), stamp);
        EXPECT_EQ(ntpcal_date_to_time(&c), unix_t);

        struct calendar u {};
        EXPECT_EQ(ntpcal_time_to_date(&u, unix_t), leap);
        EXPECT_EQ(ntpcal_date_to_rd(&u), r.rd);
        EXPECT_EQ(ntpcal_date_to_daysec(&u), daysec);

        struct calendar d {};
        EXPECT_EQ(ntpcal_rd_to_date(&d, r.rd), leap);
        EXPECT_EQ(d.yearday, r.yearday);
        struct tm tm {};
        EXPECT_EQ(ntpcal_rd_to_tm(&tm, r.rd), leap);
        EXPECT_EQ(tm.tm_year, r.year - 1900);
        EXPECT_EQ(tm.tm_mon, r.month - 1);
        EXPECT_EQ(tm.tm_mday, r.monthday);
        EXPECT_EQ(tm.tm_yday, r.yearday - 1);
        EXPECT_EQ(tm.tm_wday, r.weekday);
        EXPECT_EQ(ntpcal_tm_to_rd(&tm), r.rd);

        // The yearday starts at 1, so the year begins yearday - 1 days earlier. For 2000-02-29
        // this is 730179 - 60 + 1 = 730120.
        EXPECT_EQ(ntpcal_year_to_ystart(r.year), r.rd - r.yearday + 1);
        EXPECT_EQ(ntpcal_rd_to_ystart(r.rd), r.rd - r.yearday + 1);
        EXPECT_EQ(ntpcal_rd_to_mstart(r.rd), r.rd - r.monthday + 1);
        ntpcal_split ds = ntpcal_daysplit(r.ntp64);
        // 693596 is the day number of 1900-01-01, the day on which NTP seconds start.
        EXPECT_EQ(ds.hi, r.rd - 693596);
        EXPECT_EQ(ds.lo, daysec);

        struct isodate id {};
        EXPECT_TRUE(isocal_ntp_to_date(&id, stamp, &pivot));
        EXPECT_EQ(id.year, r.iso_year);
        EXPECT_EQ(id.week, r.iso_week);
        EXPECT_EQ(id.weekday, r.iso_weekday);
        EXPECT_EQ(isocal_date_to_ntp(&id), stamp);

        // Conversions with year guessing.
        EXPECT_EQ(caltontp(&c), stamp);
        // With month and monthday at 0, yearday is what names the day. Both ways of giving a date
        // must lead to the same stamp.
        struct calendar by_yday = c;
        by_yday.month = 0;
        by_yday.monthday = 0;
        EXPECT_EQ(caltontp(&by_yday), stamp);
        EXPECT_EQ(ymd2yd(r.year, r.month, r.monthday), r.yearday);
        EXPECT_EQ(year_to_ntp(r.year), static_cast<u_int32>(r.ntp64 - (r.yearday - 1) * INT64_C(86400) - daysec));
        // ntp_to_year() and caljulian() take no pivot and unfold around the current time, so the
        // clock has to stand at the row's own time first.
        set_now(unix_t);
        EXPECT_EQ(ntp_to_year(stamp), r.year);
        struct calendar j {};
        caljulian(stamp, &j);
        EXPECT_EQ(ntpcal_date_to_rd(&j), r.rd);
        EXPECT_EQ(j.yearday, r.yearday);
        EXPECT_EQ(j.weekday, r.weekday);
        EXPECT_EQ(ntpcal_date_to_daysec(&j), daysec);
    }
}

// Walks 3652424 steps from the first day of year 0. Each date is compared with its predecessor, so
// the weekday must advance by one, and the yearday either grows by one or restarts at 1 right
// after a December 31.
TEST_F(Calendar, EveryDayOfTheYears0To9999RoundTrips) {
    // Consecutive RDs give consecutive dates; date -> RD inverts RD -> date.
    const int32 first = ntpcal_year_to_ystart(0), end = ntpcal_year_to_ystart(10000);
    ASSERT_EQ(first, -365);
    struct calendar prev {};
    ASSERT_EQ(ntpcal_rd_to_date(&prev, first), 1);
    ASSERT_EQ(prev.yearday, 1);
    int32 bad = 0;
    for (int32 rd = first + 1; rd < end && bad == 0; rd++) {
        struct calendar c;
        int leap = ntpcal_rd_to_date(&c, rd);
        // The conditions are joined in one flag, since an assertion for each of them would run
        // millions of times.
        bool ok = leap == (is_leap(c.year) ? 1 : 0) && ntpcal_date_to_rd(&c) == rd &&
                  c.weekday == (prev.weekday + 1) % 7 &&
                  (c.yearday == 1 ? prev.month == 12 && prev.monthday == 31 &&
                                        c.year == prev.year + 1
                                  : c.yearday == prev.yearday + 1 && c.year == prev.year);
        if (!ok) bad = rd;
        prev = c;
    }
    EXPECT_EQ(bad, 0) << "first bad RD";
}

// Extreme inputs: no overflow (the sanitizer build checks), results in range.
TEST_F(Calendar, ExtremeInputsStayDefined) {
    // -146097 * 14699 is the lowest whole multiple of the 400-year cycle that fits in 32 bits, an
    // edge for code that splits days by cycles.
    const int32 i32s[] = {INT32_MIN, INT32_MIN + 1, -146097 * 14699, -86400, -1, 0, 1, 365, 366,
                          146097, 86400, INT32_MAX - 1, INT32_MAX};
    const int64 i64s[] = {INT64_MIN, INT64_MIN + 1, -INT64_C(1) << 40, -1, 0, 1,
                          INT64_C(1) << 40, INT64_MAX - 1, INT64_MAX};
    const u_int32 u32s[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (int32 a : i32s) {
        int leap;
        ntpcal_split s = ntpcal_split_eradays(a, &leap);
        EXPECT_GE(s.lo, 0);
        EXPECT_LE(s.lo, 365);
        s = ntpcal_split_yeardays(a, 1);
        // The month is either -1, for a day outside the year, or in 0..11. No other value may come
        // out, however far off the input is.
        EXPECT_TRUE(s.hi == -1 || (s.hi >= 0 && s.hi < 12));
        s = ntpcal_days_in_months(a);
        EXPECT_GE(s.lo, -306);
        EXPECT_LT(s.lo, 61);
        (void)ntpcal_days_in_years(a);
        (void)ntpcal_year_to_ystart(a);
        (void)ntpcal_rd_to_ystart(a);
        (void)ntpcal_rd_to_mstart(a);
        (void)isocal_weeks_in_years(a);
        s = isocal_split_eraweeks(a);
        EXPECT_GE(s.lo, 0);
        EXPECT_LT(s.lo, 53);
        struct calendar c;
        int r = ntpcal_rd_to_date(&c, a);
        EXPECT_TRUE(r == -1 || r == 0 || r == 1);
        EXPECT_LE(c.weekday, 6);
        struct tm tm;
        (void)ntpcal_rd_to_tm(&tm, a);
        // INT32_MAX / 86400 is 24855, so no 32-bit count of seconds can carry more days than that.
        EXPECT_LE(ntpcal_daysec_to_date(&c, a), 24855);
        EXPECT_LE(c.hour, 23);
        (void)ntpcal_daysec_to_tm(&tm, a);
        for (int32 b : i32s) {
            (void)ntpcal_dayjoin(a, b);
            (void)ntpcal_etime_to_seconds(a, b, a);
            ntpcal_split ds{a, b};
            (void)ntpcal_daysplit_to_date(&c, &ds, b);
            (void)ntpcal_daysplit_to_tm(&tm, &ds, b);
            for (int32 e : i32s) {
                (void)ntpcal_edate_to_eradays(a, b, e);
                (void)ntpcal_edate_to_yeardays(a, b, e);
                (void)ymd2yd(a, b, e);
                int32 p = ntpcal_periodic_extend(a, b, e);
                if (e > 1 || e < -1) {
                    // Widened before the sign is changed, because INT32_MIN has no positive
                    // counterpart in 32 bits.
                    int64 n = e > 0 ? e : -static_cast<int64>(e);
                    int64 diff = static_cast<int64>(p) - b;
                    // Congruent modulo the cycle unless the result wrapped.
                    int64 moved = static_cast<int64>(p) - a;
                    // A wrapped result shows up as a move against the direction of the cycle. It
                    // is skipped, since 2^32 is in general no multiple of the cycle and the
                    // remainder would not match.
                    if ((e > 0 && moved >= 0) || (e < 0 && moved <= 0)) {
                        EXPECT_EQ(((diff % n) + n) % n, 0) << a << " " << b << " " << e;
                    }
                }
            }
            (void)ntpcal_weekday_ge(a, b);
            (void)ntpcal_weekday_gt(a, b);
            (void)ntpcal_weekday_le(a, b);
            (void)ntpcal_weekday_lt(a, b);
            (void)ntpcal_weekday_close(a, b);
        }
        (void)year_to_ntp(a);
        struct tm t {};
        t.tm_year = a;
        t.tm_mon = a;
        t.tm_mday = a;
        t.tm_hour = a;
        t.tm_min = a;
        t.tm_sec = a;
        (void)ntpcal_tm_to_rd(&t);
        (void)ntpcal_tm_to_daysec(&t);
    }
    for (int64 v : i64s) {
        ntpcal_split s = ntpcal_daysplit(v);
        EXPECT_GE(s.lo, 0);
        EXPECT_LT(s.lo, 86400);
        struct calendar c;
        (void)ntpcal_time_to_date(&c, v);
        time_t pivot = static_cast<time_t>(v);
        for (u_int32 u : u32s) {
            (void)ntpcal_ntp_to_ntp(u, &pivot);
            (void)ntpcal_ntp_to_time(u, &pivot);
            (void)ntpcal_ntp_to_date(&c, u, &pivot);
            struct isodate id;
            (void)isocal_ntp_to_date(&id, u, &pivot);
            // The two calls that follow get their era from the current time, so the extreme pivot
            // has to reach them through the fake clock.
            set_now(pivot);
            (void)ntp_to_year(u);
            caljulian(u, &c);
        }
    }
    struct calendar top {};
    // Month 13, minute 60 and yearday 366 lie exactly on the limits that the death test below
    // oversteps by one. The yearday is 0 at first, so that month and day are used, and the later
    // call sets it to take the other way.
    top.year = 65535;
    top.month = 13;
    top.monthday = 32;
    top.yearday = 0;
    top.hour = 24;
    top.minute = 60;
    top.second = 60;
    (void)ntpcal_date_to_rd(&top);
    (void)ntpcal_date_to_ntp(&top);
    (void)ntpcal_date_to_time(&top);
    (void)caltontp(&top);
    top.yearday = 366;
    (void)caltontp(&top);
    struct isodate iso {};
    iso.year = 65535;
    iso.week = 255;
    iso.weekday = 255;
    (void)isocal_date_to_ntp(&iso);
    // A cached year start of all ones is tried with the first input, and the later ones begin with
    // an empty cache.
    u_long cache = 0xFFFFFFFFul;
    u_int32 out;
    for (int32 a : i32s) {
        (void)clocktime(a, a, a, a, a, static_cast<u_int32>(a), &cache, &out);
        cache = 0;
    }
}

// ---- conversions with year guessing -------------------------------------------------------

TEST_F(Calendar, ClocktimePicksTheNearestYear) {
    // clocktime() gets a day and time without a year and chooses the year that puts it closest to
    // the receive time. The cache holds the start of the year last used, with 0 for none. The
    // result is TRUE when the chosen time is also close enough to be believed.
    const time_t jan2015 = 1420070400;  // 2015-01-01 00:00:00 UTC
    set_now(jan2015);
    const u_int32 y2014 = year_to_ntp(2014), y2015 = year_to_ntp(2015);
    ASSERT_EQ(y2015 - y2014, 365u * 86400u);
    u_long cache = 0;
    u_int32 ts = 0;

    // Day 1 00:00:30, received 20 s into the year: this year.
    EXPECT_TRUE(clocktime(1, 0, 0, 30, 0, y2015 + 20, &cache, &ts));
    // The value is 30 s into the year and was received at 20 s, so a time slightly in the future
    // is accepted as well.
    EXPECT_EQ(ts, y2015 + 30);
    EXPECT_EQ(cache, y2015);

    // Day 365 23:59:50, received 20 s into the new year: the old year.
    cache = 0;
    EXPECT_TRUE(clocktime(365, 23, 59, 50, 0, y2015 + 20, &cache, &ts));
    EXPECT_EQ(ts, y2015 - 10);
    EXPECT_EQ(cache, y2014);

    // A cached year near enough is taken and kept.
    EXPECT_TRUE(clocktime(365, 23, 59, 55, 0, y2015 + 20, &cache, &ts));
    EXPECT_EQ(ts, y2015 - 5);
    EXPECT_EQ(cache, y2014);

    // A cached year 200 days off is dropped; the search replaces it.
    cache = y2014;
    EXPECT_FALSE(clocktime(1, 0, 0, 30, 0, y2014 + 200 * 86400u, &cache, &ts));
    EXPECT_EQ(ts, y2015 + 30);  // 165 days off beats 200
    EXPECT_EQ(cache, y2015);

    // The nearest candidate 5 hours away: stored all the same, FALSE.
    cache = 0;
    EXPECT_FALSE(clocktime(1, 0, 0, 0, 0, y2015 + 5 * 3600, &cache, &ts));
    EXPECT_EQ(ts, y2015);
    EXPECT_EQ(cache, y2015);

    // The zone offset adds to the hour and may move the time into the
    // previous year.
    cache = 0;
    EXPECT_TRUE(clocktime(1, 0, 0, 0, -1, y2015 + 20, &cache, &ts));
    EXPECT_EQ(ts, y2015 - 3600);
    // The cache keeps the start of the year used for the calculation, 2015, although the hour
    // offset moved the result itself into 2014.
    EXPECT_EQ(cache, y2015);
}

TEST_F(Calendar, ClocktimeAcrossCenturiesAndEras) {
    struct {
        int recv_year;       // received just after New Year of this year
        int yday;            // last day of the year before
        int expect_year;     // the year of the result
    } cases[] = {
        {2001, 366, 2000},  // 2000 is a leap year
        {2100, 365, 2099},
        {1901, 365, 1900},  // 1900 is not
        {2037, 366, 2036},  // across the end of NTP era 0
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.recv_year);
        struct calendar ny = date(c.recv_year, 1, 1);
        // The receive stamp has only 32 bits, so the clock must stand at the same New Year for its
        // true year to be found.
        set_now(static_cast<time_t>(ntpcal_date_to_time(&ny)));
        u_int32 rec = year_to_ntp(c.recv_year) + 40;
        u_long cache = 0;
        u_int32 ts = 0;
        EXPECT_TRUE(clocktime(c.yday, 23, 59, 59, 0, rec, &cache, &ts));
        // The receive time is 40 s after New Year and the result 1 s before it, 41 s apart. In
        // 2037 the year start has already wrapped to 28402304, and the unsigned subtraction still
        // fits.
        EXPECT_EQ(ts, year_to_ntp(c.recv_year) - 1);
        // For 1900 the expected value is 0, because that year starts at NTP second 0.
        EXPECT_EQ(cache, year_to_ntp(c.expect_year));
        struct calendar got;
        caljulian(ts, &got);
        EXPECT_EQ(got.year, c.expect_year);
        EXPECT_EQ(got.month, 12);
        EXPECT_EQ(got.monthday, 31);
    }
}

TEST_F(Calendar, CaltontpAndYearHelpers) {
    struct calendar c = date(2000, 0, 0);
    // Day 61 of a leap year is March 1: 31 + 29 + 1. A common year reaches it on day 60.
    c.yearday = 61;
    struct calendar mar1 = date(2000, 3, 1);
    EXPECT_EQ(caltontp(&c), ntpcal_date_to_ntp(&mar1));
    // Upper bounds carry over.
    struct calendar m13 = date(1999, 13, 1);
    struct calendar jan = date(2000, 1, 1);
    EXPECT_EQ(caltontp(&m13), ntpcal_date_to_ntp(&jan));
    struct calendar s60 = date(2000, 1, 1, 0, 0, 60);
    EXPECT_EQ(caltontp(&s60), ntpcal_date_to_ntp(&jan) + 60);
    struct calendar h24 = date(1999, 12, 31, 24, 0, 0);
    EXPECT_EQ(caltontp(&h24), ntpcal_date_to_ntp(&jan));

    EXPECT_EQ(ymd2yd(2000, 3, 1), 61);
    EXPECT_EQ(ymd2yd(1999, 3, 1), 60);
    // Month 13 is January of the next year, so the count runs on past the 365 days of 1999.
    EXPECT_EQ(ymd2yd(1999, 13, 1), 366);
    EXPECT_EQ(ymd2yd(2000, 0, 1), -30);  // December 1 of 1999
    EXPECT_EQ(year_to_ntp(1900), 0u);
    EXPECT_EQ(year_to_ntp(2036), 4291747200u);
    // The sum 4323369600 exceeds 2^32 and is cut to 28402304, so the start of 2037 compares lower
    // than that of 2036.
    EXPECT_EQ(year_to_ntp(2037), static_cast<u_int32>(INT64_C(4291747200) + 366 * 86400));

    set_now(2085978496);  // the turn of the era
    // The clock stands at 2036-02-07 06:28:16, where the stamp returns to 0. The two stamps lie 16
    // s after and 16 s before that moment and must give the same year. Read without unfolding, the
    // first would be in 1900.
    EXPECT_EQ(ntp_to_year(0x00000010u), 2036);
    EXPECT_EQ(ntp_to_year(0xFFFFFFF0u), 2036);
    EXPECT_EQ(ntp_to_year(year_to_ntp(2037)), 2037);
}

// The patterns match the text of the failed conditions, including how macros in them expand, so
// rewording a check in the library means changing the pattern here too.
TEST(CalendarDeath, CaltontpRefusesFieldsBeyondTheirBounds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct calendar c = date(2000, 14, 1);
    EXPECT_DEATH(caltontp(&c), "jt->month <= 13");
    c = date(2000, 1, 1, 0, 61, 0);
    EXPECT_DEATH(caltontp(&c), "jt->minute <= \\(60\\)");
    c = date(2000, 1, 1);
    c.yearday = 367;
    EXPECT_DEATH(caltontp(&c), "jt->yearday <= 366");
    EXPECT_DEATH(caltontp(nullptr), "jt != 0L");
    EXPECT_DEATH(caljulian(0, nullptr), "0L != jt");
}

// ---- build date ------------------------------------------------------------------------------------

// Runs in a forked child: the environment variable is read once per process.
int build_date_in_child(const char *value, struct calendar *out) {
    int fds[2];
    if (pipe(fds) != 0) return -2;
    pid_t pid = fork();
    if (pid == 0) {
        // The child does not need the read end. Its result travels two ways: the date through the
        // pipe and the return code as its exit status.
        close(fds[0]);
        if (value)
            setenv("TEMPOD_IGNORE_BUILD_DATE", value, 1);
        else
            unsetenv("TEMPOD_IGNORE_BUILD_DATE");
        struct calendar c;
        int r = ntpcal_get_build_date(&c);
        // The first reading holds even when the variable changes later.
        unsetenv("TEMPOD_IGNORE_BUILD_DATE");
        struct calendar again;
        int r2 = ntpcal_get_build_date(&again);
        // A second call with another answer is turned into its own code, which the parent sees as
        // -3.
        if (r2 != r) r = -3;
        if (write(fds[1], &c, sizeof c) != sizeof c) _exit(2);
        // _exit() leaves without the exit handlers and buffered output inherited from the test
        // process. An exit status cannot be negative, so other results are mapped to 3.
        _exit(r == TRUE ? 1 : r == FALSE ? 0 : 3);
    }
    // The parent must give up its write end before reading. Otherwise read() would wait forever if
    // the child ended without writing.
    close(fds[1]);
    ssize_t n = read(fds[0], out, sizeof *out);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A short read covers a failed fork, a child that died early and a failed write, so *out is
    // not to be used when -1 comes back.
    if (n != static_cast<ssize_t>(sizeof *out) || !WIFEXITED(status)) return -1;
    int code = WEXITSTATUS(status);
    return code == 1 ? TRUE : code == 0 ? FALSE : -code;
}

// The word is compared without regard to case, and other values such as "no" or "1" leave the
// build date in use.
TEST(BuildDate, IgnoredOnlyForEmptyOrYes) {
    struct {
        const char *value;
        int expect;
    } cases[] = {{"", FALSE}, {"YES", FALSE}, {"yes", FALSE}, {"yEs", FALSE},
                 {"no", TRUE}, {"1", TRUE},   {nullptr, TRUE}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        struct calendar got {};
        ASSERT_EQ(build_date_in_child(c.value, &got), c.expect);
        // The day of the year and the weekday are left at 0 in both outcomes, so callers cannot
        // rely on them.
        EXPECT_EQ(got.yearday, 0);
        EXPECT_EQ(got.weekday, 0);
        if (c.expect == FALSE) {
            // FALSE still fills the structure, with the start of the Unix epoch at midnight as a
            // fallback.
            EXPECT_EQ(got.year, 1970);
            EXPECT_EQ(got.month, 1);
            EXPECT_EQ(got.monthday, 1);
            EXPECT_EQ(got.hour + got.minute + got.second, 0);
        } else {
            // The compiler's date of the library: a real, recent date.
            EXPECT_GE(got.year, 2024);
            EXPECT_GE(got.month, 1);
            EXPECT_LE(got.month, 12);
            EXPECT_GE(got.monthday, 1);
            EXPECT_LE(got.monthday, 31);
            EXPECT_LE(got.hour, 23);
            EXPECT_LE(got.minute, 59);
            EXPECT_LE(got.second, 60);
        }
    }
}

}  // namespace
