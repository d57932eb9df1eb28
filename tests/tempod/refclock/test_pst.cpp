// The PSTI/Traconex receiver (type 3) on a pty behind /dev/wwv0: the poll's
// request, the three-line reply parsed once the third line is in, the
// station, synchronisation and dispersion from its status, a reply too
// long for the text, garbage, and the real input path.
#include "serial_harness.h"

namespace {

using namespace serialtest;

// A reply's lines: the time, the date, the status (station character 12,
// synchronisation character 9) with the minutes since the clock was set.
const std::string L1 = "T12:00:00.250C";
const std::string L2 = "WORD12345355";
std::string L3(char sync = '8', char station = 'H', const char *minutes = "0010") {
    std::string info = "INFOabcde8xxH";
    info[9] = sync;
    info[12] = station;
    return info + " " + minutes;
}

class RefclockPst : public SerialClock {
protected:
    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/wwv0");
    }
    // A clock whose association has its dispersion down already (a new
    // one, at 16 s, takes each sample up at once).
    peer *start() {
        peer *p = clock("127.127.3.0");
        EXPECT_NE(p, nullptr);
        if (p != nullptr) p->dispersion = 0.1;
        return p;
    }
    static void reply(peer *p, const std::string &l3, double t = 0.020) {
        feed(p, L1 + "\n", at(t));
        feed(p, L2 + "\n", at(t + 0.1));
        feed(p, l3 + "\n", at(t + 0.2));
    }
};

TEST_F(RefclockPst, StartsOnItsLine) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->precision, -10);
    EXPECT_EQ(std::memcmp(&p->refid, "WWV", 4), 0);
    EXPECT_STREQ(state_of(p)->description, "PSTI/Traconex WWV/WWVH Receiver");
}

TEST_F(RefclockPst, TheThirdLineCompletesTheReply) {
    const struct {
        const char *what;
        std::string l3;
        int leap;
        const char *refid;
        double disp;
        bool reference;
    } cases[] = {
        {"WWVH, set 10 minutes ago", L3(), 0, "WWVH", 0.006, false},
        {"WWV, just set", L3('8', 'V', "0000"), 0, "WWV", 0, true},
        {"not synchronised", L3('5', 'H', "0002"), 3, "WWVH", 0.0012, false},
    };
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        poll(p);
        EXPECT_EQ(sent(), "QTQDQM");
        pp->last_reference = lfp(7);
        feed(p, L1 + "\n", at(0.020));
        feed(p, L2 + "\n", at(0.1));
        EXPECT_EQ(stored(p), 0);  // two lines: waiting
        feed(p, c.l3 + "\n", at(0.2));
        EXPECT_EQ(pp->a_lastcode, L1 + " " + L2 + " " + c.l3 + " ");
        ASSERT_EQ(stored(p), 1);
        EXPECT_NEAR(last_sample(p), 0.230, 1e-6);  // against the first line's stamp
        EXPECT_EQ(pp->day, 355);
        EXPECT_EQ(pp->nsec, 250000000);
        EXPECT_EQ(pp->leap, c.leap);
        EXPECT_EQ(std::memcmp(&pp->refid, c.refid, 4), 0);
        EXPECT_EQ(p->refid, pp->refid);  // stratum 0: the association's too
        EXPECT_NEAR(pp->disp, c.disp, 1e-12);
        EXPECT_EQ(pp->last_reference.l_ui, c.reference ? at(0.020).l_ui : 7u);
        poll(p);  // hands the sample over, unless not synchronised
        EXPECT_EQ(stored(p), c.leap == 3 ? 1 : 0);
        sent();
    }
    EXPECT_EQ(pp->polls, 3u);
    EXPECT_EQ(clockstats_lines().size(), 3u);
}

TEST_F(RefclockPst, PollWithoutSamplesIsNoReply) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    poll(p);
    EXPECT_EQ(sent(), "QTQDQM");
    EXPECT_EQ(state_of(p)->current_status, clk_no_reply);
    EXPECT_EQ(state_of(p)->polls, 0u);
    hang_up();
    poll(p);
    EXPECT_EQ(reports(clk_fault), 1);
}

TEST_F(RefclockPst, AFreshClockIsTakenUpAtOnce) {
    peer *p = clock("127.127.3.0");
    ASSERT_NE(p, nullptr);
    EXPECT_GT(p->dispersion, 1.5);
    reply(p, L3());
    EXPECT_EQ(recorded().samples.size(), 1u);
    EXPECT_EQ(stored(p), 0);
}

TEST_F(RefclockPst, AFourthLongLineStaysWithinTheText) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    pp->year = 12345;  // the field behind the text and its length
    reply(p, L3());
    feed(p, std::string(120, 'x') + "\n", at(0.5));
    feed(p, std::string(120, 'y') + "\n", at(0.6));
    EXPECT_LE(std::strlen(pp->a_lastcode), 126u);
    EXPECT_EQ(pp->lencode, static_cast<int>(std::strlen(pp->a_lastcode)));
    EXPECT_EQ(std::string(pp->a_lastcode).find('y'), std::string::npos);
    EXPECT_EQ(pp->year, 12345);
    EXPECT_EQ(stored(p), 3);  // each line from the third on parses what fits
}

TEST_F(RefclockPst, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const int status[6] = {-1, clk_bad_format, clk_bad_format, clk_bad_format, clk_bad_format,
                           clk_bad_format};
    expect_survives(p, garbage("INFOabcde8xxH abcd", status),
                    [&] {
                        poll(p);
                        feed(p, L1 + "\n", at(0.02));
                        feed(p, L2 + "\n", at(0.1));
                    },
                    at(0.2));
    const struct {
        std::string l3;
        int status;
    } ranges[] = {
        {L3('8', 'H', "-001"), clk_bad_time},
        {L3('8', 'H', "0010"), clk_unspec},
    };
    for (const auto &c : ranges) {
        SCOPED_TRACE(c.l3);
        poll(p);
        state_of(p)->current_status = clk_unspec;
        reply(p, c.l3);
        EXPECT_EQ(state_of(p)->current_status, c.status);
    }
    poll(p);
    state_of(p)->current_status = clk_unspec;
    feed(p, "T24:00:00.250C\n", at(0.02));  // hour 24
    feed(p, L2 + "\n", at(0.1));
    feed(p, L3() + "\n", at(0.2));
    EXPECT_EQ(state_of(p)->current_status, clk_bad_time);
}

TEST_F(RefclockPst, LinesComeThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(through_input_path(p, L1 + "\r" + L2 + "\r" + L3() + "\r", at(0.25)), 3);
    EXPECT_EQ(stored(p), 1);
    EXPECT_NEAR(last_sample(p), 0.0, 1e-6);
}

}  // namespace
