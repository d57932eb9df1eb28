// The HP 58503A (type 26) on a pty behind /dev/hpgps0: the start's
// commands and identity, time-zone replies, the T2 timecode with its
// checksum, dates, leap and validity, the prompt's error rule, the status
// screen of flag 4, the poll countdown, garbage, and the real input path.
#include <termios.h>

#include "serial_harness.h"

namespace {

using namespace serialtest;

// A T2 timecode of local time with its checksum (the sum of its first 21
// octets, in hexadecimal).
std::string t2(const char *ymdhms, char leap = '0', char validity = '0', int sum_error = 0) {
    // The parts add up to the 21 octets under the checksum: 2 for T2, 14 for the date and time, 2
    // zeros, then the leap character, one more zero and the validity. A ymdhms of another length
    // breaks that count.
    std::string tc = std::string("T2") + ymdhms + "00" + leap + "0" + validity;
    unsigned sum = 0;
    // The cast keeps a character above 127 from being added as a negative number where char is
    // signed.
    for (char c : tc) sum += static_cast<unsigned char>(c);
    char hex[4];
    // The mask keeps two hexadecimal digits, which with the final NUL fit the buffer. For
    // 20100615120000 with the defaults the sum is 1064, and 1064 & 0xff is 40, written "28". A
    // sum_error of 1 makes it "29", a wrong checksum on an otherwise good timecode.
    std::snprintf(hex, sizeof(hex), "%02X", (sum + sum_error) & 0xff);
    return tc + hex;
}

class RefclockHpgps : public SerialClock {
protected:
    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/hpgps0");
    }
    // A clock past its identity and zone replies.
    peer *start(const char *zone = "+0,0", u_int32 mode = 0) {
        peer *p = clock("127.127.26.0", MODE_CLIENT, 4, 4, mode);
        EXPECT_NE(p, nullptr);
        // EXPECT_NE records the failure but goes on, so a null peer must leave here before the
        // replies are fed to it.
        if (p == nullptr) return p;
        // The replies come in the order of the questions the driver sends at its start, identity
        // first and zone second. After them the driver is ready for timecodes.
        line_in(p, "HEWLETT-PACKARD,58503A,3625A00123,SW Rev 1.0");
        line_in(p, std::string("scpi > ") + zone);
        // Reading the output empties it, so a test that calls sent() later sees just the commands
        // written after the start.
        sent();
        return p;
    }
    static void line_in(peer *p, const std::string &text, l_fp t = at(0)) { feed(p, text + "\n", t); }
};

TEST_F(RefclockHpgps, StartsWithItsQuestions) {
    peer *p = clock("127.127.26.0", MODE_CLIENT, 4, 4, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sent(), "*IDN?\r:PTIME:TZONE?\r");
    struct termios t;
    // The settings are read back from the descriptor the driver opened, which shows what it really
    // applied for mode 1.
    ASSERT_EQ(tcgetattr(state_of(p)->io.fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B19200));
    EXPECT_NE(t.c_cflag & PARODD, 0u);  // 7O1 in mode 1 (a pty keeps only the parity sense)
    EXPECT_EQ(p->precision, -10);
    EXPECT_EQ(std::memcmp(&p->refid, "GPS", 4), 0);
    EXPECT_STREQ(state_of(p)->description, "HP 58503A GPS Time and Frequency Reference Receiver");
    // the identity goes to clockstats on its own; then the zone
    line_in(p, "HEWLETT-PACKARD,58503A,3625A00123,SW Rev 1.0");
    // The entry has a newline straight after the address and its space; the text of the reply
    // follows on a line of its own.
    EXPECT_NE(testsupport::slurp(dir + "clockstats").find(
                  "127.127.26.0 \nHEWLETT-PACKARD,58503A,3625A00123,SW Rev 1.0\n"),
              std::string::npos);
    line_in(p, "scpi > +1,0");
    EXPECT_EQ(state_of(p)->current_status, clk_unspec);
}

TEST_F(RefclockHpgps, ZonesTurnLocalTimeIntoUtc) {
    // UTC is the local time less the zone. 20:30 on 31 December with -5,0 becomes 01:30 on 1
    // January, and 12:00 with +5,45 becomes 06:15. Both parts of a western zone carry the sign, so
    // -3,-30 adds three and a half hours to 22:00. The day is the day of the year: 15 March 2010
    // is 31 + 28 + 15 = 74.
    const struct {
        const char *what;
        const char *zone;
        const char *local;
        int year, day, hour, minute;
        l_fp now;
    } cases[] = {
        {"-5 h across the new year", "-5,0", "20091231203000", 2010, 1, 1, 30, utc(2010, 1, 1, 1, 30)},
        {"+1 h back into the old year", "+1,0", "20100101003000", 2009, 365, 23, 30,
         utc(2009, 12, 31, 23, 30)},
        {"-3:-30 in a leap year", "-3,-30", "20081231220000", 2009, 1, 1, 30, utc(2009, 1, 1, 1, 30)},
        {"+5:45", "+5,45", "20100315120000", 2010, 74, 6, 15, utc(2010, 3, 15, 6, 15)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The engine's clock is put at the UTC time of the case, because a timecode far from it is
        // refused, as the July row in TimecodesChecked shows.
        Engine::clock.set_ntp(c.now.l_ui);
        peer *p = start(c.zone);
        ASSERT_NE(p, nullptr);
        recorded().clear();
        line_in(p, "scpi > " + t2(c.local), c.now);
        refclock_state *pp = state_of(p);
        EXPECT_EQ(pp->year, c.year);
        EXPECT_EQ(pp->day, c.day);
        EXPECT_EQ(pp->hour, c.hour);
        EXPECT_EQ(pp->minute, c.minute);
        ASSERT_EQ(recorded().samples.size(), 1u);
        EXPECT_NEAR(recorded().samples[0].offset, 0.0, 1e-6);
        // The next case starts a clock at the same address and device, so this one has to go
        // first.
        unpeer(p);
    }
}

TEST_F(RefclockHpgps, TimecodesChecked) {
    Engine::clock.set_ntp(testsupport::ntp_of(2010, 6, 15, 12));
    // A leap of -1 means that the leap indicator is not checked for that row. The others are NTP's
    // values: 1 inserts a second, 2 deletes one, 3 is unsynchronised. Validity 1 wins over the
    // announced "+".
    const struct {
        const char *what;
        std::string tc;
        int status;
        int leap;
    } cases[] = {
        {"a good one", t2("20100615120000"), clk_unspec, 0},
        {"checksum off by one", t2("20100615120000", '0', '0', 1), clk_bad_format, -1},
        {"+ in June", t2("20100615120000", '+'), clk_unspec, 1},
        {"- in June", t2("20100615120000", '-'), clk_unspec, 2},
        {"+ in July", t2("20100715120000", '+'), clk_bad_time, 0},  // a month off the clock
        {"validity 1", t2("20100615120000", '+', '1'), clk_unspec, 3},
        {"an unknown leap character", t2("20100615120000", 'x'), clk_bad_time, -1},
        {"month 13", t2("20101315120000"), clk_bad_time, -1},
        {"day 0", t2("20100600120000"), clk_bad_time, -1},
        {"29 February 2010", t2("20100229120000"), clk_bad_time, -1},
        {"hour 24", t2("20100615240000"), clk_bad_time, -1},
        {"T3", "T3" + t2("20100615120000").substr(2), clk_bad_format, -1},
        {"one character", "T", clk_bad_format, -1},
        {"short of fields", "T22010061512", clk_bad_format, -1},
    };
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pp->current_status = clk_unspec;
        // 7 lies outside the range 0 to 3 of a leap indicator, so an expected 0 proves that the
        // driver stored it.
        pp->leap = 7;
        line_in(p, "scpi > " + c.tc, utc(2010, 6, 15, 12));
        EXPECT_EQ(pp->current_status, c.status);
        if (c.leap >= 0) {
            EXPECT_EQ(pp->leap, c.leap);
        }
    }
    // 29 February of a leap year is a date
    Engine::clock.set_ntp(testsupport::ntp_of(2008, 2, 29, 12));
    pp->current_status = clk_unspec;
    line_in(p, "scpi > " + t2("20080229120000"), utc(2008, 2, 29, 12));
    EXPECT_EQ(pp->current_status, clk_unspec);
    // 31 days of January and 29 of February make day 60.
    EXPECT_EQ(pp->day, 60);
}

TEST_F(RefclockHpgps, ZoneRepliesInRange) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // The rows sit on both sides of the limits: +13 and -12 hours pass while +14 and -13 do not,
    // 59 minutes pass while 60 do not. "+5" lacks the minutes and is refused.
    const struct {
        const char *zone;
        int status;
    } cases[] = {
        {"+14,0", clk_bad_format}, {"-13,0", clk_bad_format}, {"+13,0", clk_unspec},
        {"-12,-59", clk_unspec},   {"+1,60", clk_bad_format}, {"+5", clk_bad_format},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zone);
        state_of(p)->current_status = clk_unspec;
        line_in(p, std::string("scpi > ") + c.zone);
        EXPECT_EQ(state_of(p)->current_status, c.status);
    }
}

TEST_F(RefclockHpgps, PromptsThatShowAnError) {
    // All rows fit one rule: the prompt shows an error when its last E stands after its last s. So
    // "scpiE> " counts, "Escpi > " does not, and in "E-1>s> " the later s cancels the E.
    const struct {
        const char *prompt;
        bool clear;
    } cases[] = {
        {"scpi > ", false},  {"E-113> ", true}, {"scpiE> ", true},
        {"Escpi > ", false}, {"", false},       {"E-1>s> ", false},
    };
    peer *p = start();
    ASSERT_NE(p, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prompt);
        state_of(p)->current_status = clk_unspec;
        line_in(p, std::string(c.prompt) + "+1,0");
        EXPECT_EQ(sent(), c.clear ? "*CLS\r\r" : "");
        EXPECT_EQ(state_of(p)->current_status, clk_unspec);  // the reply is still handled
    }
}

TEST_F(RefclockHpgps, FlagFourCollectsTheStatusScreen) {
    Engine::clock.set_ntp(testsupport::ntp_of(2010, 6, 15, 12));
    peer *p = start();
    ASSERT_NE(p, nullptr);
    fudge(p, CLK_FLAG4);
    // With flag 4 set, an accepted timecode makes the driver ask for the status screen, and the
    // lines that follow are collected instead of being parsed as replies.
    line_in(p, "scpi > " + t2("20100615120000"), utc(2010, 6, 15, 12));
    EXPECT_EQ(sent(), ":SYSTEM:PRINT?\r");
    std::string screen;
    // The 22nd line completes the screen, which is then written as one entry with a newline before
    // each line.
    for (int k = 0; k < 22; k++) {
        std::string l = "screen line " + std::to_string(k);
        screen += "\n" + l;
        line_in(p, l);
    }
    std::string file = testsupport::slurp(dir + "clockstats");
    EXPECT_NE(file.find("127.127.26.0 " + screen + "\n"), std::string::npos) << file;
    // after the screen, replies are replies again
    recorded().clear();
    line_in(p, "scpi > " + t2("20100615120001"), utc(2010, 6, 15, 12));
    EXPECT_EQ(recorded().samples.size(), 1u);
}

TEST_F(RefclockHpgps, PollsCountDown) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    // Each poll sends the request, but the first two pass without a complaint about the missing
    // reply; the third reports it.
    for (int k = 0; k < 3; k++) poll(p);
    EXPECT_EQ(sent(), ":PTIME:TCODE?\r:PTIME:TCODE?\r:PTIME:TCODE?\r");
    EXPECT_EQ(pp->polls, 3u);
    EXPECT_EQ(pp->noreply, 1u);  // the third without a reply
    // A reply of another kind, here a zone, is enough to start the countdown afresh, so the next
    // two polls are quiet again.
    line_in(p, "scpi > +0,0");
    poll(p);
    poll(p);
    EXPECT_EQ(pp->noreply, 1u);
    hang_up();
    recorded().clear();
    poll(p);
    EXPECT_EQ(reports(clk_fault), 1);
    // Three polls and then two more were counted. The one that failed on the dead line reports a
    // fault and leaves the count at 5.
    EXPECT_EQ(pp->polls, 5u);
}

TEST_F(RefclockHpgps, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const int status[6] = {-1, clk_bad_format, clk_bad_format, clk_bad_format, clk_bad_format,
                           clk_bad_format};
    // Letters stand where the digits and the checksum belong. No poll callback is passed, since
    // this driver takes a line without a poll before it.
    expect_survives(p, garbage("scpi > T2yyyymmddhhmmss00000XX", status), nullptr, at(0));
}

TEST_F(RefclockHpgps, LinesComeThroughTheInputPath) {
    Engine::clock.set_ntp(testsupport::ntp_of(2026, 12, 21, 12));
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // The timecode names the second that began 0.0625 s before the arrival stamp, hence the
    // negative offset below.
    EXPECT_EQ(through_input_path(p, "scpi > " + t2("20261221120000") + "\r\n", at(0.0625)), 2);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.0625, 1e-6);
}

}  // namespace
