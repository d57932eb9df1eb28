// Date texts: prettydate, gmprettydate, uglydate, humanlogtime, humantime,
// get_struct_tm's fall-back, tvaltoa and tspectoa.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "calendar.h"
#include "scoped_tz.h"
#include "stringbuf.h"
#include "timevals.h"

namespace {

// Compares the date texts with exact strings while the clock, the time zone and the conversion to
// struct tm are under the test's control. A stamp holds only 32 bits of seconds and so does not
// tell its era; tests therefore set the clock near the date they expect before they format a
// stamp. Replacing the converter forces the paths for dates the platform cannot convert. Clock and
// converter are put back after each test.
time_t fake_now_value = 0;
// Keeps the contract of time(): the value is returned and also stored when the pointer is not
// null.
time_t fake_time(time_t *tp) {
    if (tp) *tp = fake_now_value;
    return fake_now_value;
}

// Conversions that fail beyond a limit, as on a platform with a narrower
// time_t or calendar.
time_t fail_above = 0;
bool fail_negative = false;
// The limit itself already fails: with INT32_MAX the last second that converts is INT32_MAX - 1.
// Both limits are globals that keep their values between tests, so each test sets them before
// installing this function.
struct tm *limited_convert(const time_t *t, int local, struct tm *out) {
    if (*t >= fail_above || (fail_negative && *t < 0)) return nullptr;
    return local ? localtime_r(t, out) : gmtime_r(t, out);
}
struct tm *never_convert(const time_t *, int, struct tm *) { return nullptr; }

// A zone without tzdata: US Eastern rules, UTC-5 in January.
const char *const EASTERN = "EST5EDT,M3.2.0,M11.1.0";

class DateTexts : public testing::Test {
  protected:
    // Both hooks outlive the fixture object, so a later test would run with a failing converter or
    // a frozen clock.
    void TearDown() override {
        ntpcal_set_tm_convert(nullptr);
        ntpcal_reset();
    }
    static void set_tz(const char *tz) { testsupport::ScopedTz::set(tz); }
    static void set_now(time_t t) {
        fake_now_value = t;
        ntpcal_set_timefunc(fake_time);
    }
    // f counts units of 2^-32 second: 0x80000000 is half a second, 0x40000000 a quarter.
    static l_fp stamp(u_int32 s, u_int32 f) {
        l_fp v;
        v.l_ui = s;
        v.l_uf = f;
        return v;
    }

  private:
    testsupport::ScopedTz tz_{"UTC"};
};

const time_t T2014 = 1388534400;  // 2014-01-01 00:00:00 UTC
// The same instant counted from 1900: 1388534400 + 2208988800 = 3597523200.
const u_int32 N2014 = 0xd66dd900u;

TEST_F(DateTexts, PrettydateInUtcAndInAnotherZone) {
    set_now(T2014);
    l_fp ts = stamp(N2014, 0x80000000u);
    EXPECT_STREQ(prettydate(&ts), "d66dd900.80000000  Wed, Jan  1 2014  0:00:00.500");
    EXPECT_STREQ(gmprettydate(&ts), "d66dd900.80000000  Wed, Jan  1 2014  0:00:00.500");
    set_tz(EASTERN);
    // Five hours earlier, which changes weekday, month and year; the hexadecimal stamp stays the
    // same.
    EXPECT_STREQ(prettydate(&ts), "d66dd900.80000000  Tue, Dec 31 2013 19:00:00.500");
    EXPECT_STREQ(gmprettydate(&ts), "d66dd900.80000000  Wed, Jan  1 2014  0:00:00.500");
}

TEST_F(DateTexts, PrettydateCarriesMillisecondsButShowsTheStampAsGiven) {
    set_now(T2014);
    // A fraction this close to 1 rounds to 1000 ms, which has to become a full second in the date.
    l_fp ts = stamp(N2014, 0xffffffffu);
    EXPECT_STREQ(gmprettydate(&ts), "d66dd900.ffffffff  Wed, Jan  1 2014  0:00:01.000");
    // The end of era 0: the carry moves into era 1.
    set_now(2085978495);
    ts = stamp(0xffffffffu, 0xffffffffu);
    EXPECT_STREQ(gmprettydate(&ts), "ffffffff.ffffffff  Thu, Feb  7 2036  6:28:16.000");
    // 4294967 * 999 = 4290672033, just under 0.999 of 2^32: it shows as 999 ms without a carry.
    ts = stamp(0xffffffffu, 4294967u * 999u);
    EXPECT_STREQ(gmprettydate(&ts), "ffffffff.ffbe75a1  Thu, Feb  7 2036  6:28:15.999");
}

TEST_F(DateTexts, GetStructTmFoldsByTwentyEightYears) {
    // 2050 on a system limited to 2038: one fold, the right date and weekday.
    fail_above = INT32_MAX;
    fail_negative = false;
    ntpcal_set_tm_convert(limited_convert);
    // Folded back 28 years this is 2022, below the limit. The calendar repeats after 28 years, so
    // month, day and weekday hold and only the year needs correcting: 122 + 28 = 150.
    const time_t t2050 = 2538894605;  // 2050-06-15 08:30:05 UTC, a Wednesday
    struct tm *tm = get_struct_tm(t2050, 0);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tm_year, 150);
    EXPECT_EQ(tm->tm_mon, 5);
    EXPECT_EQ(tm->tm_mday, 15);
    EXPECT_EQ(tm->tm_wday, 3);
    EXPECT_EQ(tm->tm_hour, 8);
    set_now(t2050);
    // 2538894605 + 2208988800 exceeds 2^32, so the stamp has wrapped into era 1, and the clock set
    // above is what leads back to 2050.
    l_fp ts = stamp(0x1afef38du, 0);
    EXPECT_STREQ(prettydate(&ts), "1afef38d.00000000  Wed, Jun 15 2050  8:30:05.000");
    tm = ntp2unix_tm(0x1afef38du, 1);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tm_year, 150);

    // 1950 on a system without negative times: folded up.
    fail_above = INT64_MAX;
    fail_negative = true;
    // One fold up gives 1978, whose time is positive. Neither year is a leap year, so the day of
    // the year agrees as well: 151 days up to the end of May plus 14 is 165.
    tm = get_struct_tm(-616865395, 0);  // 1950-06-15 08:30:05, a Thursday
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tm_year, 50);
    EXPECT_EQ(tm->tm_wday, 4);
    EXPECT_EQ(tm->tm_yday, 165);
    // Before 1901 the fold is not trusted.
    EXPECT_EQ(get_struct_tm(-2524521600, 0), nullptr);  // 1890-01-01
}

TEST_F(DateTexts, PrettydateFallsBackToTheUtcDateWhenNoFoldHelps) {
    // 2100 folds back to 2072, and tm_year 200 is out of the trusted range.
    fail_above = 4102444800;  // 2100-01-01
    fail_negative = false;
    ntpcal_set_tm_convert(limited_convert);
    const time_t t2100 = 4107585600;  // 2100-03-01 12:00:00 UTC, a Monday
    EXPECT_EQ(get_struct_tm(t2100, 1), nullptr);
    set_now(t2100);
    l_fp ts = stamp(0x787f46c0u, 0);
    // Brackets and the UTC tag mark the fallback. gmprettydate prints its usual form, so it does
    // not depend on the converter that fails here.
    EXPECT_STREQ(prettydate(&ts), "787f46c0.00000000 [Mon, Mar  1 2100 12:00:00.000 UTC]");
    EXPECT_STREQ(gmprettydate(&ts), "787f46c0.00000000  Mon, Mar  1 2100 12:00:00.000");
    // Unlike the text functions, this one has no fallback and hands the failure to its caller.
    EXPECT_EQ(ntp2unix_tm(0x787f46c0u, 0), nullptr);

    ntpcal_set_tm_convert(never_convert);
    // With no time convertible, folding must give up from either side of zero rather than go on
    // searching.
    EXPECT_EQ(get_struct_tm(0, 1), nullptr);
    EXPECT_EQ(get_struct_tm(-1, 1), nullptr);
}

TEST_F(DateTexts, UglydateNeverPrintsAThousandMilliseconds) {
    set_now(T2014);
    l_fp ts = stamp(N2014, 0x80000000u);
    // NTP seconds with microseconds, then two-digit year, day of the year counted from 000, and
    // the time of day.
    const char *half = "3597523200.500000 14:000:00:00:00.500";
    EXPECT_STREQ(uglydate(&ts), half);
    set_tz(EASTERN);  // always UTC
    EXPECT_STREQ(uglydate(&ts), half);
    set_tz("UTC");
    // 59 days are January and February of 2014, hence day 059; 3723 s is 1 h 2 min 3 s.
    ts = stamp(N2014 + 86400u * 59u + 3723u, 0);  // 2014-03-01 01:02:03
    EXPECT_STREQ(uglydate(&ts), "3602624523.000000 14:059:01:02:03.000");
    ts = stamp(N2014, 0xffffffffu);
    EXPECT_STREQ(uglydate(&ts), "3597523201.000000 14:000:00:00:01.000");
    // 4294967000 / 4294967 = 1000, so the milliseconds carry into the first second of 2014.
    ts = stamp(N2014 - 1, 4294967000u);  // exactly 1000 ms by the division
    EXPECT_STREQ(uglydate(&ts), "3597523200.000000 14:000:00:00:00.000");
    // The 512 largest fractions, all within 0.12 microseconds of the next second.
    for (u_int32 f = 0xffffffffu; f >= 0xfffffe00u; f--) {
        ts = stamp(N2014, f);
        ASSERT_EQ(std::strstr(uglydate(&ts), ".1000"), nullptr) << f;
    }
    // Seconds 0: the date fields print as zeros.
    ts = stamp(0, 0);
    EXPECT_STREQ(uglydate(&ts), "         0.000000 00:000:00:00:00.000");
    ts = stamp(0, 0x40000000u);
    EXPECT_STREQ(uglydate(&ts), "         0.250000 00:000:00:00:00.250");
    // The end of the era carries into 2036 of era 1.
    ts = stamp(0xffffffffu, 0xffffffffu);
    // The printed count is 2^32, a value that would show as 0 if the carry were kept in 32 bits.
    EXPECT_STREQ(uglydate(&ts), "4294967296.000000 36:037:06:28:16.000");
}

TEST_F(DateTexts, HumanTimesInLocalTime) {
    // 3661 s is 1 h 1 min 1 s past midnight. humanlogtime takes this from the clock, humantime
    // from its argument.
    set_now(T2014 + 3661);
    EXPECT_STREQ(humanlogtime(), " 1 Jan 01:01:01");
    EXPECT_STREQ(humantime(T2014 + 3661), "01:01:01");
    set_tz(EASTERN);
    EXPECT_STREQ(humanlogtime(), "31 Dec 20:01:01");
    EXPECT_STREQ(humantime(T2014 + 3661), "20:01:01");

    ntpcal_set_tm_convert(never_convert);
    int before = lib_nextbuf;
    EXPECT_STREQ(humanlogtime(), "-- --- --:--:--");
    EXPECT_STREQ(humantime(T2014), "--:--:--");
    EXPECT_EQ(lib_nextbuf, before);  // no ring buffer taken
}

TEST_F(DateTexts, TimevalAndTimespecTexts) {
    // The microseconds count upwards from the negative seconds: -2 + 0.25 = -1.75.
    struct timeval tv = {-2, 250000};
    EXPECT_STREQ(tvaltoa(tv), "-1.750000");
    tv = {3, 5};
    EXPECT_STREQ(tvaltoa(tv), "3.000005");
    struct timespec ts = {1, 5};
    EXPECT_STREQ(tspectoa(ts), "1.000000005");
    // A negative fraction with zero seconds must keep its sign, which a seconds field of 0 cannot
    // carry.
    ts = {0, -1};
    EXPECT_STREQ(tspectoa(ts), "-0.000000001");
}

}  // namespace
