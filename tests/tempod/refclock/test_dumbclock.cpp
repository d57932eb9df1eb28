// The dumb clock (type 33) on a pty behind /dev/dumbclock0, under
// TZ=Europe/Berlin with Python's zoneinfo as the oracle: local times on the
// stored date, the day fix around midnight, samples handed over at once,
// garbage, and the real input path.
#include "scoped_tz.h"
#include "serial_harness.h"

namespace {

using namespace serialtest;

constexpr const char *ZONE = "Europe/Berlin";

class RefclockDumbclock : public SerialClock {
protected:
    testsupport::ScopedTz tz{ZONE};

    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/dumbclock0");
    }
    // The engine's clock at a Berlin wall-clock time; its Unix seconds.
    long long now_at(int y, int mo, int d, int h, int mi, int s) {
        long long t = unix_by_python(ZONE, y, mo, d, h, mi, s);
        Engine::clock.set_ntp(static_cast<u_int64>(t) + JAN_1970);
        return t;
    }
    peer *start() {
        peer *p = clock("127.127.33.0");
        EXPECT_NE(p, nullptr);
        return p;
    }
    static void timecode(peer *p, const std::string &text, l_fp stamp) { marked(p, text, stamp, stamp); }
};

TEST_F(RefclockDumbclock, StartsWithoutAPoll) {
    now_at(2026, 12, 21, 12, 0, 0);
    peer *p = start();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->precision, -13);
    EXPECT_EQ(std::memcmp(&p->refid, "dumb", 4), 0);
    EXPECT_STREQ(state_of(p)->description, "Dumb clock");
    EXPECT_EQ(state_of(p)->driver->poll, nullptr);
}

TEST_F(RefclockDumbclock, LocalTimesAroundMidnight) {
    const struct {
        const char *what;
        int start[6];  // the local date and time at start
        int now[6];    // ... when the line comes
        const char *line;
        int taken[6];  // the local time it is taken as
    } cases[] = {
        {"23:59:59 read at 00:00:30: the day before", {2026, 12, 21, 0, 0, 10},
         {2026, 12, 21, 0, 0, 30}, "23:59:59", {2026, 12, 20, 23, 59, 59}},
        {"00:00:09 on the stored day before: the next day", {2026, 12, 20, 23, 59, 50},
         {2026, 12, 21, 0, 0, 10}, "00:00:09", {2026, 12, 21, 0, 0, 9}},
        {"summer time", {2026, 7, 1, 12, 0, 0}, {2026, 7, 1, 12, 0, 1}, "12:00:00",
         {2026, 7, 1, 12, 0, 0}},
        {"winter time", {2026, 12, 1, 12, 0, 0}, {2026, 12, 1, 12, 0, 1}, "12:00:00",
         {2026, 12, 1, 12, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        now_at(c.start[0], c.start[1], c.start[2], c.start[3], c.start[4], c.start[5]);
        peer *p = start();
        ASSERT_NE(p, nullptr);
        long long now = now_at(c.now[0], c.now[1], c.now[2], c.now[3], c.now[4], c.now[5]);
        recorded().clear();
        timecode(p, c.line, ntp_stamp(now));
        long long taken = unix_by_python(ZONE, c.taken[0], c.taken[1], c.taken[2], c.taken[3],
                                         c.taken[4], c.taken[5]);
        ASSERT_EQ(recorded().samples.size(), 1u);  // handed over at once
        EXPECT_NEAR(recorded().samples[0].offset, static_cast<double>(taken - now), 1e-6);
        time_t t = static_cast<time_t>(taken);
        struct tm utc;
        gmtime_r(&t, &utc);
        EXPECT_EQ(state_of(p)->day, utc.tm_yday + 1);
        EXPECT_EQ(state_of(p)->hour, utc.tm_hour);
        EXPECT_EQ(clockstats_lines().back(), std::string("127.127.33.0 ") + c.line);
        // the date taken is the one used next
        recorded().clear();
        timecode(p, c.line, ntp_stamp(now));
        EXPECT_EQ(recorded().samples.size(), 1u);
        unpeer(p);
    }
}

TEST_F(RefclockDumbclock, RefusedLines) {
    long long now = now_at(2026, 12, 21, 12, 0, 0);
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const struct {
        const char *line;
        int status;
    } cases[] = {
        {"12-00-00", clk_bad_format},
        {"24:00:00", clk_bad_time},
        {"12:-1:00", clk_bad_time},
        {"18:00:00", clk_bad_time},  // six hours on: the day before, far off
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        state_of(p)->current_status = clk_unspec;
        timecode(p, c.line, ntp_stamp(now));
        EXPECT_EQ(state_of(p)->current_status, c.status);
    }
    EXPECT_TRUE(recorded().samples.empty());
}

TEST_F(RefclockDumbclock, Garbage) {
    long long now = now_at(2026, 12, 21, 12, 0, 0);
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const int status[6] = {-1, clk_bad_format, clk_bad_format, clk_bad_format, clk_bad_format,
                           clk_bad_format};
    expect_survives(p, garbage("ab:cd:ef", status), [&] { feed(p, "\n", ntp_stamp(now)); }, ntp_stamp(now));
}

TEST_F(RefclockDumbclock, LinesComeThroughTheInputPath) {
    long long now = now_at(2026, 12, 21, 12, 0, 0);
    peer *p = start();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(through_input_path(p, "\r12:00:00\r\n", ntp_stamp(now, 0.25)), 3);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.25, 1e-6);
}

}  // namespace
