// Spectracom receivers (type 4) on a pty behind /dev/wwvb0: the three
// timecode formats with their quality and leap characters, the on-time
// mark of the CR, the poll character each second and the monitor window,
// PPS through the fake pulse backend, garbage, and the real input path.
#include "pulse_double.h"
#include "serial_harness.h"

namespace {

using namespace serialtest;

class RefclockWwvb : public SerialClock {
protected:
    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/wwvb0");
    }
    peer *start() {
        peer *p = clock("127.127.4.0");
        EXPECT_NE(p, nullptr);
        return p;
    }
    static void timecode(peer *p, const std::string &text, double mark, double line_at) {
        marked(p, text, at(mark), at(line_at));
    }
};

TEST_F(RefclockWwvb, StartsOnItsLine) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    EXPECT_EQ(p->precision, -13);
    EXPECT_EQ(std::memcmp(&p->refid, "WWVB", 4), 0);
    EXPECT_STREQ(pp->description, "Spectracom WWVB/GPS Receiver");
    EXPECT_GT(pp->io.fd, 0);
    EXPECT_EQ(clock("127.127.4.1"), nullptr);  // no /dev/wwvb1
}

TEST_F(RefclockWwvb, FormatsQualityAndLeap) {
    const struct {
        const char *what;
        std::string line;
        int day, hour, minute, second;
        long nsec;
        double disp;
        bool reference;  // last_reference moves to the on-time mark
        int leap;
    } cases[] = {
        {"format 0, synchronised", "   355 12:00:00  TZ=00", 355, 12, 0, 0, 0, .001, true, 0},
        {"format 0, sync ?", "?  355 12:00:00  TZ=00", 355, 12, 0, 0, 0, .001, true, 3},
        {"format 2, quality C", " C 26 355 12:00:00.250  ", 355, 12, 0, 0, 250000000, .5, false, 0},
        {"format 2, quality A, leap L", " A 26 355 12:00:00.000 L", 355, 12, 0, 0, 0, .01, false, 1},
        {"format 2, blank quality and leap", "   26 355 11:59:59.999  ", 355, 11, 59, 59, 999000000,
         .001, true, 0},
        {"format 3, the day from the date", "0003   20261221 120000+0000  ", 355, 12, 0, 0, 0, .001,
         true, 0},
        {"format 3, sync ?", "0003?  20261221 120000+0000  ", 355, 12, 0, 0, 0, .001, true, 3},
    };
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pp->last_reference = lfp(7, 0);
        pp->current_status = clk_unspec;
        timecode(p, c.line, 0.010, 0.500);
        EXPECT_EQ(pp->lencode, static_cast<int>(c.line.size()));
        EXPECT_EQ(pp->current_status, clk_unspec);
        EXPECT_EQ(pp->day, c.day);
        EXPECT_EQ(pp->hour, c.hour);
        EXPECT_EQ(pp->minute, c.minute);
        EXPECT_EQ(pp->second, c.second);
        EXPECT_EQ(pp->nsec, c.nsec);
        EXPECT_DOUBLE_EQ(pp->disp, c.disp);
        EXPECT_EQ(pp->leap, c.leap);
        // the sample is the timecode against the on-time mark, not the line
        EXPECT_EQ(pp->last_receive.l_ui, at(0.010).l_ui);
        EXPECT_EQ(pp->last_receive.l_uf, at(0.010).l_uf);
        double expect = (c.hour - 12) * 3600.0 + c.minute * 60.0 + c.second + c.nsec / 1e9 - 0.010;
        EXPECT_NEAR(last_sample(p), expect, 1e-6);
        if (c.reference)
            EXPECT_EQ(pp->last_reference.l_uf, at(0.010).l_uf);
        else
            EXPECT_EQ(pp->last_reference.l_ui, 7u);
    }
    EXPECT_EQ(state_of(p)->current_status, clk_unspec);
}

TEST_F(RefclockWwvb, BadQualityAndTimesAreReported) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    // an unknown quality character still decodes, with the worst dispersion
    timecode(p, " X 26 355 12:00:00.000  ", 0.01, 0.5);
    EXPECT_EQ(pp->current_status, clk_bad_format);
    EXPECT_EQ(pp->disp, 16.0);
    EXPECT_EQ(stored(p), 1);
    const struct {
        const char *line;
        int status;
    } refused[] = {
        {" A 26 355 24:00:00.000  ", clk_bad_time},        // hour 24
        {" A 26 355 -1:00:00.000  ", clk_bad_time},        // a negative hour
        {"0003   20260230 120000+0000  ", clk_bad_format},  // 30 February
        {" A 26 355 12:00:00.000 ", clk_bad_format},       // 23 characters
        {" A 26 355 06:00:00.000  ", clk_bad_time},        // 6 h off the receive time
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.line);
        pp->current_status = clk_unspec;
        int before = stored(p);
        timecode(p, c.line, 0.01, 0.5);
        EXPECT_EQ(pp->current_status, c.status);
        EXPECT_EQ(stored(p), before);
    }
}

TEST_F(RefclockWwvb, NothingBeforeTheFirstOnTimeMark) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    feed(p, " A 26 355 12:00:00.000  \n", at(0.5));  // no CR came before it
    EXPECT_EQ(stored(p), 0);
    EXPECT_EQ(state_of(p)->current_status, clk_unspec);
}

TEST_F(RefclockWwvb, TimerPollsEachSecondAndPollHandsOver) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (int k = 0; k < 3; k++) timer(p);
    EXPECT_EQ(sent(), "TTT");

    timecode(p, " A 26 355 12:00:00.000  ", 0.01, 0.5);
    timecode(p, " A 26 355 12:00:01.000  ", 1.01, 1.5);
    poll(p);
    EXPECT_EQ(pp->polls, 1u);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.01, 1e-6);
    EXPECT_EQ(clockstats_lines(), std::vector<std::string>{"127.127.4.0  A 26 355 12:00:01.000  "});

    // a poll interval without timecodes: no reply, nothing kept
    refclock_process_offset(pp, at(2), at(2), 0);
    poll(p);
    EXPECT_EQ(pp->current_status, clk_no_reply);
    EXPECT_EQ(stored(p), 0);

    // a line that is gone: the poll character fails
    hang_up();
    timer(p);
    EXPECT_EQ(pp->current_status, clk_fault);
}

TEST_F(RefclockWwvb, MonitorLinesOnceADayWithFlag4) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    fudge(p, CLK_FLAG4);
    timecode(p, " A 26 355 23:59:58.000  ", 0.01, 0.5);
    refclock_state *pp = state_of(p);
    pp->hour = 23;
    poll(p);  // hour 23
    pp->hour = 0;
    poll(p);  // past midnight: the window opens
    recorded().clear();
    std::string polls;
    for (int k = 0; k < 20; k++) {
        timer(p);
        polls += sent();
        if (k < 15) feed(p, "monitor line " + std::to_string(k) + "\n", at(k + 0.5));
    }
    EXPECT_EQ(polls, std::string(15, 'R') + std::string(5, 'T'));
    auto lines = clockstats_lines();
    ASSERT_EQ(lines.size(), 16u);  // the timecode of the first poll, then the monitor
    EXPECT_EQ(lines[1], "127.127.4.0 monitor line 0");
    EXPECT_EQ(lines[15], "127.127.4.0 monitor line 14");
    // after the window, a line that is no timecode is a bad format again
    feed(p, "monitor line 15\n", at(20.5));
    EXPECT_EQ(pp->current_status, clk_bad_format);
}

TEST_F(RefclockWwvb, PpsGivesTheSamplesAndTimecodesNumberThem) {
    testsupport::Pulses pulses;
    auto &src = pulses.source("/dev/wwvb0");
    peer *p = start();
    ASSERT_NE(p, nullptr);
    p->reach = 0xff;
    fudge(p, CLK_FLAG1);
    EXPECT_EQ(src.enables, 1);

    sys_leap = LEAP_NOWARNING;  // pulses count once the daemon is synchronised
    const long long T = static_cast<long long>(testsupport::unix_of(noon()));
    src.pulse(T, 3000, 1);
    timer(p);
    EXPECT_TRUE(p->flags & FLAG_PPS);
    src.pulse(T + 1, 1000, 2);
    timer(p);
    EXPECT_EQ(stored(p), 2);
    // the timecodes count, but store nothing
    timecode(p, " A 26 355 12:00:01.000  ", 1.0, 1.5);
    EXPECT_EQ(stored(p), 2);
    recorded().clear();
    poll(p);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.002, 1e-6);  // the pulses' median
    EXPECT_TRUE(p->flags & FLAG_PPS);

    // a poll without pulses clears the PPS flag; flag 1 off drops the handle
    poll(p);
    EXPECT_FALSE(p->flags & FLAG_PPS);
    fudge(p, 0);
    timecode(p, " A 26 355 12:00:03.000  ", 3.0, 3.5);
    EXPECT_EQ(stored(p), 1);  // a sample of its own again
}

TEST_F(RefclockWwvb, PpsRefusedIsLogged) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    fudge(p, CLK_FLAG1);  // a pty carries no PPS
    EXPECT_TRUE(log.contains("SPECTRACOM(0) flag1 1 but PPSAPI fails")) << log.dump();
}

TEST_F(RefclockWwvb, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const int status[6] = {-1, clk_bad_format, clk_bad_format, clk_bad_format, clk_bad_format,
                           clk_bad_format};
    int n = 0;
    expect_survives(p, garbage(" A yy ddd hh:mm:ss.fff  ", status),
                    [&] { feed(p, "\n", at(n++)); }, at(0.5));
}

TEST_F(RefclockWwvb, LinesComeThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // the on-time CR, the line it marks and its LF, in one write
    EXPECT_EQ(through_input_path(p, "\r A 26 355 12:00:00.000  \r\n", at(0.002)), 3);
    EXPECT_EQ(stored(p), 1);
    EXPECT_NEAR(last_sample(p), -0.002, 1e-6);
}

}  // namespace
