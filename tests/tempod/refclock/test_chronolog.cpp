// The Chrono-log K (type 32) on a pty behind /dev/chronolog0, under
// TZ=Europe/Berlin with Python's zoneinfo as the oracle: date lines, time
// lines on the stored date handed over at once, garbage, and the real
// input path.
#include <termios.h>

#include "scoped_tz.h"
#include "serial_harness.h"

namespace {

using namespace serialtest;

// The zone name goes both to the process's TZ and to unix_by_python, so the decoded time and the
// expected time follow the same summer time rules.
constexpr const char *ZONE = "Europe/Berlin";

class RefclockChronolog : public SerialClock {
protected:
    // As a member it is built before SetUp runs and destroyed after TearDown, so the zone holds
    // for the whole test.
    testsupport::ScopedTz tz{ZONE};

    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/chronolog0");
    }
    peer *start() {
        peer *p = clock("127.127.32.0");
        EXPECT_NE(p, nullptr);
        return p;
    }
    // Both stamps that marked() takes get the same value, so a sample's offset is simply the
    // line's time minus this stamp.
    static void line_at(peer *p, const std::string &text, l_fp stamp) { marked(p, text, stamp, stamp); }
};

TEST_F(RefclockChronolog, StartsOnItsLine) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->precision, -13);
    EXPECT_EQ(std::memcmp(&p->refid, "chro", 4), 0);
    EXPECT_STREQ(state_of(p)->description, "Chrono-log K");
    struct termios t;
    ASSERT_EQ(tcgetattr(state_of(p)->io.fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));
}

// A date line only stores the date and gives no sample; the time line after it completes the
// reading. The stamp lies half a second after the second named, hence the offset of -0.5.
TEST_F(RefclockChronolog, DateAndTimeLinesInLocalTime) {
    const struct {
        const char *what;
        const char *date;
        const char *time;
        int local[6];
    } cases[] = {
        {"the last second of 1999", "Y 99/12/31", "Z 23:59:59", {1999, 12, 31, 23, 59, 59}},
        {"68 is 2068", "Y 68/07/01", "Z 12:00:00", {2068, 7, 1, 12, 0, 0}},
        {"summer time", "Y 26/07/01", "Z 12:00:00", {2026, 7, 1, 12, 0, 0}},
        {"a four-digit year", "Y 2026/12/21", "Z 13:00:00", {2026, 12, 21, 13, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peer *p = start();
        ASSERT_NE(p, nullptr);
        // Python converts the local reading on its own: 12:00 on 2026-07-01 is 10:00 UTC, while
        // 13:00 on 2026-12-21 is 12:00 UTC.
        long long t = unix_by_python(ZONE, c.local[0], c.local[1], c.local[2], c.local[3],
                                     c.local[4], c.local[5]);
        recorded().clear();
        line_at(p, c.date, ntp_stamp(t, 0.5));
        EXPECT_TRUE(recorded().samples.empty());
        line_at(p, c.time, ntp_stamp(t, 0.5));
        ASSERT_EQ(recorded().samples.size(), 1u);  // handed over at once
        EXPECT_NEAR(recorded().samples[0].offset, -0.5, 1e-6);
        time_t tt = static_cast<time_t>(t);
        struct tm utc;
        gmtime_r(&tt, &utc);
        refclock_state *pp = state_of(p);
        // The clock record holds UTC, not the local fields of the line. tm_year counts from 1900
        // and tm_yday from 0, so 21 December 2026 is day 355.
        EXPECT_EQ(pp->year, utc.tm_year + 1900);
        EXPECT_EQ(pp->day, utc.tm_yday + 1);
        EXPECT_EQ(pp->hour, utc.tm_hour);
        EXPECT_EQ(pp->minute, utc.tm_min);
        EXPECT_EQ(clockstats_lines().back(), std::string("127.127.32.0 ") + c.time);
        unpeer(p);
    }
    // 1999-12-31 23:59:59 in Berlin is 22:59:59 UTC
    EXPECT_EQ(unix_by_python(ZONE, 1999, 12, 31, 23, 59, 59), 946681199LL);
}

// "Y 05" replaces the year and keeps month and day, so the stored date becomes 2005-12-21, the day
// t lies on. With another date the time line would be far from its stamp and give no sample.
TEST_F(RefclockChronolog, DatesKeepWhatTheyDoNotName) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    long long t = unix_by_python(ZONE, 2005, 12, 21, 12, 0, 0);
    line_at(p, "Y 26/12/21", ntp_stamp(t));
    line_at(p, "Y 05", ntp_stamp(t));  // the year alone
    line_at(p, "Z 12:00:00", ntp_stamp(t));
    EXPECT_EQ(recorded().samples.size(), 1u);
    // refused dates leave the stored one
    for (const char *bad : {"Y 99/13/01", "Y 99/12/32", "Y -5/01/01", "Y 150/01/01"}) {
        SCOPED_TRACE(bad);
        // The status is cleared before each line, so clk_bad_date must come from that line and not
        // from the one before.
        state_of(p)->current_status = clk_unspec;
        line_at(p, bad, ntp_stamp(t));
        EXPECT_EQ(state_of(p)->current_status, clk_bad_date);
    }
    // A second sample shows that the four refused dates left 2005-12-21 in place.
    line_at(p, "Z 12:00:01", ntp_stamp(t));
    EXPECT_EQ(recorded().samples.size(), 2u);
    state_of(p)->current_status = clk_unspec;
    line_at(p, "Z 25:00:00", ntp_stamp(t));
    EXPECT_EQ(state_of(p)->current_status, clk_bad_time);
    // A valid time of day, yet refused because it is too far from the receive stamp.
    line_at(p, "Z 18:00:00", ntp_stamp(t));  // six hours off
    EXPECT_EQ(state_of(p)->current_status, clk_bad_time);
    EXPECT_EQ(recorded().samples.size(), 2u);
    poll(p);  // does nothing
    EXPECT_EQ(state_of(p)->polls, 0u);
}

TEST_F(RefclockChronolog, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // lines that are neither a date nor a time are ignored
    const int status[6] = {-1, -1, -1, -1, -1, -1};
    expect_survives(p, garbage("Z ab:cd:ef", status), [&] { feed(p, "\n", at(0)); }, at(0.5));
}

TEST_F(RefclockChronolog, LinesComeThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    long long t = unix_by_python(ZONE, 2026, 12, 21, 13, 0, 0);
    // The text has four CRs and two LFs, and each ends a line, which makes six. Two of the six
    // carry text, and together they give one sample.
    EXPECT_EQ(through_input_path(p, "\rY 26/12/21\r\n\rZ 13:00:00\r\n", ntp_stamp(t, 0.125)), 6);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.125, 1e-6);
}

}  // namespace
