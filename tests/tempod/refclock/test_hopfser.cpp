// The hopf serial clock (type 38) on a pty behind /dev/hopfclock0: the
// status nibble with and without flag 1, one line per poll, field ranges,
// garbage, and the real input path.
#include "serial_harness.h"

namespace {

using namespace serialtest;

// A line: status and weekday nibbles, hhmmss, ddmmyy.
std::string line_of(const char *status, const char *time = "120000", const char *date = "211226") {
    // The fixed "1" is the weekday nibble, so a line has 14 characters: status "8" with the
    // defaults gives "81120000211226", that is status 8, weekday 1, 12:00:00 on 21 December 2026.
    return std::string(status) + "1" + time + date;
}

class RefclockHopfser : public SerialClock {
protected:
    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/hopfclock0");
    }
    peer *start() {
        peer *p = clock("127.127.38.0");
        EXPECT_NE(p, nullptr);
        return p;
    }
};

TEST_F(RefclockHopfser, StartsWithItsMessages) {
    testing::internal::CaptureStdout();
    // SetUp provides the device of unit 0 alone, so unit 1 fails to open and no peer comes back.
    // The driver prints this failure on stdout, hence the capture around the call.
    EXPECT_EQ(clock("127.127.38.1"), nullptr);
    // Text still held in the stdio buffer would be missing from the captured output.
    std::fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "hopfSerialClock(1) start: open /dev/hopfclock1 failed\n"),
              std::string::npos);
    peer *p = start();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(log.contains("hopfSerialClock(0) fd: " + std::to_string(state_of(p)->io.fd) +
                             " dev: /dev/hopfclock0"))
        << log.dump();
    EXPECT_EQ(p->precision, -10);
    EXPECT_EQ(std::memcmp(&p->refid, "hopf", 4), 0);
    EXPECT_STREQ(state_of(p)->description, "hopf Elektronik serial clock");
}

TEST_F(RefclockHopfser, StatusDecidesAndOneLineAPoll) {
    // The decision hangs on bits 3-2 of the status digit. 8 (1000) and C (1100) have bit 3 set and
    // give a sample without any flag; 4 (0100) has bit 2 alone and needs flag 1; 0 and 3 have
    // neither and are refused even with flag 1.
    const struct {
        const char *status;
        u_char flags;
        bool sample;
    } cases[] = {
        {"8", 0, true},         {"C", 0, true},  {"4", CLK_FLAG1, true},
        {"4", 0, false},        {"0", 0, false}, {"0", CLK_FLAG1, false},
        {"3", CLK_FLAG1, false},  // bits 3-2 are 0
    };
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.flags ? " with flag 1" : ""));
        fudge(p, c.flags);
        // The peer is shared by the cases, so the status a refused line left behind must not pass
        // for the result of the next one.
        pp->current_status = clk_unspec;
        recorded().clear();
        feed(p, line_of(c.status) + "\n", at(0.1));  // before the poll: ignored
        EXPECT_TRUE(recorded().samples.empty());
        poll(p);
        feed(p, "\n", at(0.9));  // a line end alone leaves the poll waiting
        feed(p, line_of(c.status) + "\n", at(1.1));
        feed(p, line_of(c.status, "120001") + "\n", at(2.1));  // only the first counts
        EXPECT_EQ(recorded().samples.size(), c.sample ? 1u : 0u);
        if (c.sample) {
            // The line says 12:00:00 and arrived 1.1 s after it, and the offset is the clock's
            // time less the arrival: -1.1. The later line for 12:00:01 must not add a second
            // sample.
            EXPECT_NEAR(recorded().samples[0].offset, -1.1, 1e-6);
            EXPECT_EQ(pp->leap, LEAP_NOWARNING);
            EXPECT_EQ(pp->current_status, clk_unspec);
        } else {
            EXPECT_EQ(pp->leap, LEAP_NOTINSYNC);
            EXPECT_EQ(pp->current_status, clk_bad_time);
        }
    }
    EXPECT_EQ(pp->polls, 7u);
    // Three of the seven cases are accepted, and those are the lines that reach clockstats.
    EXPECT_EQ(clockstats_lines().size(), 3u);
}

TEST_F(RefclockHopfser, FieldsOutOfRange) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const struct {
        std::string line;
        int status;
        int year;
    } cases[] = {
        {line_of("8", "120000", "210026"), clk_bad_format, 0},  // month 0
        {line_of("8", "120000", "211326"), clk_bad_format, 0},
        {line_of("8", "120000", "321226"), clk_bad_format, 0},  // day 32
        {line_of("8", "120000", "001226"), clk_bad_format, 0},
        {line_of("8", "240000", "211226"), clk_bad_format, 0},
        {line_of("8", "-10000", "211226"), clk_bad_format, 0},
        {line_of("8", "126000", "211226"), clk_bad_format, 0},
        {line_of("8", "120000", "211297"), clk_unspec, 2097},  // years below 98: 20yy
        {line_of("8", "120000", "211298"), clk_unspec, 1998},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        state_of(p)->current_status = clk_unspec;
        // With the year cleared, a 0 afterwards shows that a refused line did not store its date.
        state_of(p)->year = 0;
        poll(p);
        feed(p, c.line + "\n", at(0.5));
        EXPECT_EQ(state_of(p)->current_status, c.status);
        EXPECT_EQ(state_of(p)->year, c.year);
    }
    EXPECT_EQ(recorded().samples.size(), 2u);  // the year is not a sample's
}

TEST_F(RefclockHopfser, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // The template is a good line with the hour digits replaced by letters.
    const int status[6] = {-1, clk_bad_format, clk_bad_format, clk_bad_format, clk_bad_format,
                           clk_bad_format};
    expect_survives(p, garbage("81ab0000211226", status), [&] { poll(p); }, at(0.5));
}

TEST_F(RefclockHopfser, LinesComeThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    poll(p);
    // The line travels between STX and ETX with CR LF behind it, and the framing characters must
    // not spoil the 14 that count.
    EXPECT_EQ(through_input_path(p, "\x02" + line_of("8") + "\r\n\x03", at(0.004)), 2);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.004, 1e-6);
}

}  // namespace
