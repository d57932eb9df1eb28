// Ultralink receivers (type 34) on a pty behind /dev/wwvb0: the on-time
// mark before each line, the 24-character and the "R" and "S" formats with
// their quality, synchronisation and leap characters, the poll with and
// without flag 1, garbage, and the real input path.
#include "serial_harness.h"

namespace {

using namespace serialtest;

// The formats at 12:00:00 of day 355.
std::string line24(char sync, char quality, char leap = ' ') {
    // The result is 24 characters: sync at 0, quality at 1, the year at 4 to 7 and leap at 23. The
    // .50 is why the table expects 500000000 ns for this format.
    return std::string{sync, quality} + "x 2026355 12:00:00.50" + leap;
}
// quality must be two characters: both heads are then 8 long, the hour sits at 21 and 22, and the
// total is 32. sync takes the place of the colon between hours and minutes.
std::string line32(char kind, const char *quality, char sync = ':', char leap = ' ') {
    std::string head = kind == 'R' ? std::string("R1 xx") + quality + " " : std::string("S123 ") + quality + " ";
    return head + "2026/355 UTC 12" + sync + "00:00" + leap + "ab";
}

class RefclockUlink : public SerialClock {
protected:
    void SetUp() override {
        SerialClock::SetUp();
        // The device has to be in place before start() opens the clock.
        device("/dev/wwvb0");
    }
    // A fatal ASSERT needs a void function, so this one only records the failure and each test
    // asserts the pointer again before using it.
    peer *start() {
        peer *p = clock("127.127.34.0");
        EXPECT_NE(p, nullptr);
        return p;
    }
    // The mark comes at 0.01 s and the line at 0.6 s, so a sample taken against the line's own
    // arrival would be 0.59 s off.
    static void timecode(peer *p, const std::string &text) { marked(p, text, at(0.01), at(0.6)); }
};

TEST_F(RefclockUlink, QualityGivesTheDispersion) {
    // Length is part of the format, as a line of 31 characters is refused, so the builders are
    // checked before the table relies on them.
    ASSERT_EQ(line24(' ', '5').size(), 24u);
    ASSERT_EQ(line32('R', "L0").size(), 32u);
    ASSERT_EQ(line32('S', "L0").size(), 32u);
    const struct {
        const char *what;
        std::string line;
        double disp;
        int leap;
        long nsec;
    } cases[] = {
        {"24: quality 5", line24(' ', '5'), 0.002, 0, 500000000},
        {"24: quality 0", line24(' ', '0'), 16, 0, 500000000},
        {"24: quality 3, leap I", line24(' ', '3', 'I'), 0.04, 1, 500000000},
        {"24: quality 9, leap D", line24('x', '9', 'D'), 16, 2, 500000000},  // any sync but ?
        {"24: sync ?", line24('?', '5'), 0.002, 3, 500000000},
        {"S: L", line32('S', "L0"), 0.002, 0, 0},
        {"S: 0 and 3", line32('S', "03"), 0.08, 0, 0},
        {"S: 0 and 4", line32('S', "04"), 16, 0, 0},
        {"S: X", line32('S', "X1"), 16, 0, 0},
        {"S: leap I is no leap", line32('S', "L0", ':', 'I'), 0.002, 0, 0},
        {"S: leap +", line32('S', "L0", ':', '+'), 0.002, 1, 0},
        {"S: sync ?", line32('S', "L0", '?'), 0.002, 3, 0},
        {"R: L", line32('R', "L0"), 0.002, 0, 0},
        {"R: 0 and 2", line32('R', "02"), 0.04, 0, 0},
        {"R: X", line32('R', "X2"), 16, 0, 0},
        {"R: leap D", line32('R', "L0", ':', 'D'), 0.002, 2, 0},
    };
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so that a complaint from one line is not blamed on the next.
        pp->current_status = clk_unspec;
        int before = stored(p);
        timecode(p, c.line);
        EXPECT_EQ(pp->current_status, clk_unspec);
        EXPECT_DOUBLE_EQ(pp->disp, c.disp);
        EXPECT_EQ(pp->leap, c.leap);
        EXPECT_EQ(pp->day, 355);
        EXPECT_EQ(pp->nsec, c.nsec);
        // No poll empties the samples between cases, so the expected count wraps at MAXSTAGE.
        ASSERT_EQ(stored(p), (before + 1) % MAXSTAGE);
        // For the 24-character format this is 0.5 - 0.01 = 0.49, for the others 0 - 0.01 = -0.01.
        EXPECT_NEAR(last_sample(p), c.nsec / 1e9 - 0.01, 1e-6);  // against the mark
    }
}

TEST_F(RefclockUlink, TheMarkBeforeTheLine) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    feed(p, "\n", at(0.01));
    feed(p, "\n", at(0.02));  // two empty lines: the first stamp stays, the switch clear
    feed(p, "\n", at(0.03));  // ... so this one is a mark again
    feed(p, line32('S', "L0") + "\n", at(0.5));
    // Had the third empty line not been taken as a mark, the stamp would still be 0.01 and the
    // sample -0.01.
    EXPECT_NEAR(last_sample(p), -0.03, 1e-6);
    feed(p, line32('S', "L0") + "\n", at(1.5));  // no mark between: the last line's stamp
    EXPECT_NEAR(last_sample(p), -0.5, 1e-6);
}

TEST_F(RefclockUlink, PollsHandOver) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    poll(p);
    EXPECT_EQ(sent(), "");
    // Without flag 1 nothing is written, yet the poll counts and the lack of a timecode is still
    // reported.
    EXPECT_EQ(pp->current_status, clk_no_reply);
    EXPECT_EQ(pp->polls, 1u);
    // With flag 1 each poll writes a character, which the hang-up below also needs: a poll that
    // writes nothing has no write to fail.
    fudge(p, CLK_FLAG1);
    timecode(p, line24(' ', '5'));
    poll(p);
    EXPECT_EQ(sent(), "T");
    ASSERT_EQ(recorded().samples.size(), 1u);
    // The reference time is the mark at 0.01, not the line at 0.6.
    EXPECT_EQ(pp->last_reference.l_uf, at(0.01).l_uf);
    EXPECT_EQ(clockstats_lines(), std::vector<std::string>{"127.127.34.0 " + line24(' ', '5')});
    hang_up();
    poll(p);
    EXPECT_EQ(reports(clk_fault), 1);
    EXPECT_EQ(pp->polls, 2u);  // the failed write is not counted
}

TEST_F(RefclockUlink, RefusedLines) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // Each line breaks one thing: the quality character, the leading letter, the length, the hour
    // (24, then -1) and the year. Hours out of range are a bad time, the rest a bad format. A
    // quality of x is refused here, while X in the longer formats only costs dispersion.
    const struct {
        std::string line;
        int status;
    } cases[] = {
        {line24(' ', 'x'), clk_bad_format},
        {"T" + line32('S', "L0").substr(1), clk_bad_format},
        {line32('S', "L0").substr(0, 31), clk_bad_format},
        {line32('S', "L0", ':').replace(21, 2, "24"), clk_bad_time},
        {line32('S', "L0", ':').replace(21, 2, "-1"), clk_bad_time},
        {line24(' ', '5').replace(4, 4, "ab12"), clk_bad_format},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        state_of(p)->current_status = clk_unspec;
        timecode(p, c.line);
        EXPECT_EQ(state_of(p)->current_status, c.status);
    }
    // Checked once at the end, as a sample from any of the cases would still be there.
    EXPECT_EQ(stored(p), 0);
}

TEST_F(RefclockUlink, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const int status[6] = {-1, clk_bad_format, clk_bad_format, clk_bad_format, clk_bad_format,
                           clk_bad_format};
    // The template has the 24 characters and separators of the short format with letters for
    // digits, so it gets past the length and fails on its fields.
    expect_survives(p, garbage(" 5x abcdefg hi:jk:lm.no ", status), nullptr, at(0.5));
}

TEST_F(RefclockUlink, LinesComeThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // The first CR ends an empty line, which is the mark, the second ends the timecode and the LF
    // ends another empty line: three lines, but one sample.
    EXPECT_EQ(through_input_path(p, "\r" + line32('S', "L0") + "\r\n", at(0.125)), 3);
    EXPECT_EQ(stored(p), 1);
    EXPECT_NEAR(last_sample(p), -0.125, 1e-6);
}

}  // namespace
