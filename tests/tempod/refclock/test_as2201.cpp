// The Austron 2201A (type 10) on a pty behind /dev/gps0: the poll's
// request and its time as the timecode's (or the line's, with flag 2),
// status lines announced by a one-character line and gathered into
// clockstats, the 20 status commands in turn with flag 4, garbage, and the
// real input path.
#include "serial_harness.h"

namespace {

using namespace serialtest;

const char *const COMMANDS[20] = {
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "LORAN TDATA\r", "ID;OPT;VER\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "TRSTAT\r",      "POS;PPS;PPSOFF\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "LORAN TDATA\r", "UTC\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "TRSTAT\r",      "OSC;ET;TEMP\r",
};

class RefclockAs2201 : public SerialClock {
protected:
    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/gps0");
    }
    peer *start() {
        peer *p = clock("127.127.10.0");
        EXPECT_NE(p, nullptr);
        return p;
    }
    static void line_in(peer *p, const std::string &text, double t = 0.5) { feed(p, text + "\n", at(t)); }
};

TEST_F(RefclockAs2201, TimecodesAgainstThePoll) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    EXPECT_EQ(p->precision, -20);
    EXPECT_EQ(std::memcmp(&p->refid, "GPS", 4), 0);
    EXPECT_STREQ(pp->description, "Austron 2201A GPS Receiver");
    poll(p);
    EXPECT_EQ(sent(), "\r*toc\r");
    EXPECT_EQ(pp->polls, 1u);
    EXPECT_EQ(pp->current_status, clk_no_reply);
    const double polled = after_noon(pp->last_receive);
    line_in(p, "26:355:12:00:00.250", 0.7);
    ASSERT_EQ(stored(p), 1);
    EXPECT_NEAR(last_sample(p), 0.25 - polled, 1e-6);
    EXPECT_EQ(pp->leap, 0);
    recorded().clear();
    poll(p);
    EXPECT_EQ(recorded().samples.size(), 1u);

    // with flag 2 the line's own stamp
    fudge(p, CLK_FLAG2);
    poll(p);
    line_in(p, "26:355:12:00:00.250", 0.7);
    EXPECT_NEAR(last_sample(p), -0.45, 1e-6);
}

TEST_F(RefclockAs2201, StatusLinesAndCommands) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    fudge(p, CLK_FLAG2 | CLK_FLAG4);
    sent();
    std::string expect_sent;
    for (int k = 0; k < 21; k++) {
        line_in(p, "26:355:12:00:" + std::string(k < 10 ? "0" : "") + std::to_string(k) + ".000", k);
        expect_sent += COMMANDS[k % 20];
    }
    EXPECT_EQ(sent(), expect_sent);  // in turn, and from the first again
    line_in(p, "5");
    for (int k = 0; k < 5; k++) line_in(p, "status " + std::to_string(k));
    EXPECT_EQ(state_of(p)->current_status, clk_unspec);  // none was taken as a timecode
    line_in(p, "26:355:12:00:30.000", 30);
    auto lines = clockstats_lines();
    EXPECT_EQ(lines.back(),
              "127.127.10.0 26:355:12:00:20.000 ITF status 0 status 1 status 2 status 3 status 4");
    EXPECT_EQ(lines[0], "127.127.10.0 26:355:12:00:00.000 ITF");
}

TEST_F(RefclockAs2201, TheStatusTextStaysWithinItsBound) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    fudge(p, CLK_FLAG2);
    line_in(p, "9");
    for (int k = 0; k < 9; k++) line_in(p, std::string(100, 'a' + k));
    line_in(p, "26:355:12:00:00.000");
    auto lines = clockstats_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "127.127.10.0  " + std::string(100, 'a'));  // the second no longer fits
}

TEST_F(RefclockAs2201, RefusedTimecodes) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    fudge(p, CLK_FLAG2);
    const struct {
        const char *line;
        int status;
    } cases[] = {
        {"26:355:12:00:00.25", clk_bad_format},  // 18 characters
        {"26:355:12:00:xx.250", clk_bad_format},
        {"26:355:24:00:00.250", clk_bad_time},
        {"26:000:12:00:00.250", clk_bad_time},
        {"26:355:06:00:00.250", clk_bad_time},  // six hours off
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        state_of(p)->current_status = clk_unspec;
        line_in(p, c.line);
        EXPECT_EQ(state_of(p)->current_status, c.status);
    }
    EXPECT_EQ(stored(p), 0);
}

TEST_F(RefclockAs2201, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // a line of one character announces up to 9 status lines; ten lines of
    // "x" (no number) end any
    const int status[6] = {-1, -1, clk_bad_format, clk_bad_format, clk_bad_format, clk_bad_format};
    expect_survives(p, garbage("ab:cde:fg:hi:jk.lmn", status),
                    [&] {
                        poll(p);
                        for (int k = 0; k < 10; k++) line_in(p, "x");
                    },
                    at(0.5));
}

TEST_F(RefclockAs2201, LinesComeThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    fudge(p, CLK_FLAG2);
    EXPECT_EQ(through_input_path(p, "26:355:12:00:00.000\r\n", at(0.5)), 2);
    EXPECT_EQ(stored(p), 1);
    EXPECT_NEAR(last_sample(p), -0.5, 1e-6);
}

}  // namespace
