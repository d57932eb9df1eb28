// TrueTime receivers (type 5) on a pty behind /dev/true0: the inquiry chain
// of a silent receiver (the sleep double keeps its one-second waits from
// taking time), answers that identify the type, GOES satellites and the
// fudge times, timecodes with their quality, flag 1's quiet line, the
// debug file of flag 2 in the private /tmp, garbage, and the real input
// path.
#include <sys/stat.h>

#include "line_doubles.h"
#include "serial_harness.h"

namespace {

using namespace serialtest;

constexpr const char *DEBUG_FILE = "/tmp/true0.debug";

class RefclockTrue : public SerialClock {
protected:
    testsupport::Sleeps sleeps;

    void SetUp() override {
        SerialClock::SetUp();
        ::unlink(DEBUG_FILE);
        device("/dev/true0");
    }
    void TearDown() override {
        SerialClock::TearDown();
        ::unlink(DEBUG_FILE);
    }
    peer *start() {
        peer *p = clock("127.127.5.0");
        EXPECT_NE(p, nullptr);
        return p;
    }
    static void line_in(peer *p, const std::string &text, l_fp t = at(0.1)) { feed(p, text + "\n", t); }
};

TEST_F(RefclockTrue, ASilentReceiverWalksTheInquiries) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    EXPECT_EQ(p->precision, -10);
    EXPECT_EQ(std::memcmp(&p->refid, "TRUE", 4), 0);
    EXPECT_STREQ(pp->description, "Kinemetrics/TrueTime Receiver");
    EXPECT_EQ(sent(), "\003\r" "P\r");
    EXPECT_EQ(pp->polls, 2u);  // each full write counts

    const char *const steps[] = {"", "", "ST0QV", "C\r", "F18\r", "PO\r", "", "P\r", "ST0QV"};
    for (size_t k = 0; k < sizeof(steps) / sizeof(steps[0]); k++) {
        SCOPED_TRACE(k + 1);
        poll(p);
        EXPECT_EQ(sent(), steps[k]);
        EXPECT_EQ(pp->noreply, k < 2 ? 0u : k - 1);  // from the third silent poll on
    }
    EXPECT_EQ(sleeps.total(), 3u);  // ST0 twice and the TCU inquiry, no real waiting
    EXPECT_EQ(pp->current_status, clk_no_reply);
}

TEST_F(RefclockTrue, HuhAnswersMoveAtOnceAndTheTmBannerOnce) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    sent();
    for (const char *expect : {"ST0QV", "C\r", "F18\r"}) {
        line_in(p, "?");
        EXPECT_EQ(sent(), expect);
    }
    line_in(p, " TRUETIME Mk III");  // in InqTM: the type is tm, its set-up starts
    EXPECT_EQ(sent(), "F18\r");
    line_in(p, " TRUETIME XL 1.0");  // the banner answers: one step
    EXPECT_EQ(sent(), "F50\r");
    line_in(p, "F50");
    EXPECT_EQ(sent(), "F51\r");
    line_in(p, "F51");
    EXPECT_EQ(sent(), "F08\r");
    line_in(p, "123:04:05:06 ");  // in Start: Auto, and nothing sent
    EXPECT_EQ(sent(), "");
    // a silent clock of a known type only repeats its set-up
    for (int k = 0; k < 3; k++) poll(p);
    EXPECT_EQ(sent(), "F18\r");
}

TEST_F(RefclockTrue, GoesSatellitesExchangeTheFudgeTimes) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    pp->fudgetime1 = 0.1;
    pp->fudgetime2 = 0.2;
    sent();
    line_in(p, "12000+045-123");  // west, as stored: no exchange; the type is goes
    EXPECT_EQ(sent(), "CC");  // goes, then omega
    EXPECT_EQ(pp->fudgetime1, 0.1);
    const struct {
        const char *line;
        double t1, t2;
    } cases[] = {
        {"08000+045-123", 0.2, 0.1},  // east: exchanged
        {"08000+045-123", 0.2, 0.1},  // east again: not
        {"07000+045-123", 0.2, 0.1},  // unknown
        {"14000-045+123", 0.2, 0.1},  // unknown
        {"12000+045-123", 0.1, 0.2},  // west: back
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        line_in(p, c.line);
        EXPECT_EQ(pp->fudgetime1, c.t1);
        EXPECT_EQ(pp->fudgetime2, c.t2);
    }
}

TEST_F(RefclockTrue, TimecodesAndTheirQuality) {
    // day 123 of 2026 is 3 May
    Engine::clock.set_ntp(testsupport::ntp_of(2026, 5, 3, 4, 5, 6));
    const l_fp t = utc(2026, 5, 3, 4, 5, 6, 0.25);
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    sent();
    line_in(p, "123:04:05:06 ", t);  // not polled: no sample
    EXPECT_EQ(sent(), "ST0QV");  // the type is still unknown: it answers InqGOES
    EXPECT_EQ(pp->day, 123);
    EXPECT_EQ(pp->hour, 4);
    EXPECT_EQ(pp->second, 6);
    EXPECT_EQ(pp->leap, 0);
    EXPECT_EQ(stored(p), 0);
    poll(p);
    line_in(p, "123:04:05:06 ", t);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.25, 1e-6);
    EXPECT_EQ(sent(), "");  // in InqTL3 a timecode makes it a TL3
    line_in(p, "123:04:05:06?", t);
    EXPECT_EQ(pp->leap, 3);
    pp->current_status = clk_unspec;
    line_in(p, "123:04:05:06", t);  // no quality character
    EXPECT_EQ(pp->current_status, clk_bad_format);
    line_in(p, "123:25:05:06 ", t);
    EXPECT_EQ(pp->current_status, clk_bad_time);
    EXPECT_EQ(recorded().samples.size(), 1u);
    EXPECT_EQ(clockstats_lines().size(), 5u);  // every line
}

TEST_F(RefclockTrue, FlagOneKeepsTheLineQuiet) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    sent();
    fudge(p, CLK_FLAG1);
    for (int k = 0; k < 4; k++) poll(p);  // the inquiries of polls 3 and 4 are not sent
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(state_of(p)->polls, 2u + 4u);  // start's two writes, then the polls alone
}

TEST_F(RefclockTrue, FCodesAndTheDebugFile) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    fudge(p, CLK_FLAG2);
    line_in(p, "F18");
    EXPECT_EQ(state_of(p)->current_status, clk_unspec);  // ignored
    line_in(p, "F80");
    EXPECT_EQ(state_of(p)->current_status, clk_bad_format);
    line_in(p, "N12345678W12345678+");  // a TCU position in InqGOES: nothing changes
    EXPECT_EQ(sent().find("ST0"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::lstat(DEBUG_FILE, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = testsupport::slurp(DEBUG_FILE);
    EXPECT_NE(text.find("true0: receive(F18) [3]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("true0: got F18 - ignoring\n"), std::string::npos) << text;
    EXPECT_NE(text.find("true0: clock unknown, state InqGOES, event Location\n"), std::string::npos);
    EXPECT_NE(text.find("true0: state InqGOES ignores event Location\n"), std::string::npos);
    // flag 2 off closes the file: nothing more goes to it
    fudge(p, 0);
    line_in(p, "F18");
    EXPECT_EQ(testsupport::slurp(DEBUG_FILE), text);
}

TEST_F(RefclockTrue, AnExistingDebugFileIsNotUsed) {
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a symbolic link" : "a file");
        const char *target = "/tmp/planted";
        {
            std::ofstream(target) << "planted\n";
        }
        if (link)
            ASSERT_EQ(::symlink(target, DEBUG_FILE), 0);
        else
            std::ofstream(DEBUG_FILE) << "planted\n";
        peer *p = start();
        ASSERT_NE(p, nullptr);
        fudge(p, CLK_FLAG2);
        line_in(p, "F18");
        line_in(p, "?");
        EXPECT_EQ(testsupport::slurp(target), "planted\n");
        EXPECT_EQ(testsupport::slurp(DEBUG_FILE), "planted\n");
        unpeer(p);
        ::unlink(DEBUG_FILE);
        ::unlink(target);
    }
}

TEST_F(RefclockTrue, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const int status[6] = {-1, clk_bad_format, clk_bad_format, clk_bad_format, clk_bad_format,
                           clk_bad_format};
    expect_survives(p, garbage("abc:de:fg:hi ", status), [&] { poll(p); }, at(0.1));
}

TEST_F(RefclockTrue, LinesComeThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    sent();
    EXPECT_EQ(through_input_path(p, "?\r", at(0.1)), 1);
    EXPECT_EQ(sent(), "ST0QV");
}

}  // namespace
