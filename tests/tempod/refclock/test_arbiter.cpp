// The Arbiter 1088A/B (type 11) on a pty behind /dev/gps0: the mode's
// command family, the request chain after each poll with and without the
// position, timecodes paired with the line before them and their quality,
// garbage, and the real input path.
#include "serial_harness.h"

namespace {

using namespace serialtest;

// A broadcast timecode of 12:00:00, day 355, with a sync character; 26
// characters (character 22 takes the quality).
std::string timecode_line(char sync = ' ', const char *time = "12:00:00") {
    return std::string(1, sync) + "26 355 " + time + "  ...........";
}

// Fixture around the driver's request chain. Lines are fed with their arrival time given in
// seconds, so a test decides which line precedes which and how far apart they are.
class RefclockArbiter : public SerialClock {
protected:
    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/gps0");
    }
    peer *start(u_int32 mode = 1) {
        peer *p = clock("127.127.11.0", MODE_CLIENT, 4, 4, mode);
        EXPECT_NE(p, nullptr);
        // A low dispersion keeps samples in the ring until the next poll, so stored() can count
        // them; at 16 each one would be taken up at once.
        if (p != nullptr) p->dispersion = 0.1;
        return p;
    }
    static void line_in(peer *p, const std::string &text, double t) { feed(p, text + "\n", at(t)); }
    // A poll and the chain's answers up to the broadcast, quality q.
    void chain(peer *p, char q) {
        // Works only without flag 4, since otherwise the answer to SR brings LA instead of the
        // broadcast command. The closing sent() discards what was sent so far, so a later check
        // sees only what follows the chain.
        poll(p);
        line_in(p, std::string("TQ") + q, 0.1);
        line_in(p, "SR4A21", 0.2);
        sent();
    }
};

// The refused mode must leave nothing behind: no association, no registered input and no command
// on the line.
TEST_F(RefclockArbiter, ModeTwoIsRefused) {
    EXPECT_EQ(clock("127.127.11.0", MODE_CLIENT, 4, 4, 2), nullptr);
    EXPECT_TRUE(log.contains("ARBITER: Invalid mode 2")) << log.dump();
    EXPECT_EQ(peer_list, nullptr);
    EXPECT_EQ(refio, nullptr);
    EXPECT_EQ(sent(), "");
}

TEST_F(RefclockArbiter, TheRequestChain) {
    for (u_int32 mode : {0u, 1u}) {
        for (bool position : {false, true}) {
            SCOPED_TRACE(std::to_string(mode) + (position ? " with the position" : ""));
            const std::string f = mode == 1 ? "O" : "B";
            peer *p = start(mode);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(sent(), f + "0");
            EXPECT_EQ(p->precision, -20);
            EXPECT_EQ(std::memcmp(&p->refid, "GPS ", 4), 0);
            EXPECT_STREQ(state_of(p)->description, "Arbiter 1088A/B GPS Receiver");
            if (position) fudge(p, CLK_FLAG4);
            poll(p);
            EXPECT_EQ(sent(), "TQ");
            // The 0 is the quality; it yields the dispersion of 1e-7 and is written into the last
            // timecode, both checked below.
            line_in(p, "TQ0", 0.1);
            EXPECT_EQ(sent(), "SR");
            line_in(p, "SR4A21", 0.2);
            if (position) {
                EXPECT_EQ(sent(), "LA");
                line_in(p, "LAN 40:00.000", 0.3);
                EXPECT_EQ(sent(), "LO");
                line_in(p, "LOW 105:00.000", 0.4);
                EXPECT_EQ(sent(), "LH");
                line_in(p, "LH 1600.0", 0.5);
                EXPECT_EQ(sent(), "DB");
                line_in(p, "DB 0.1", 0.6);
                // The line is built from the four answers without their two-letter prefixes: "LAN
                // 40:00.000" gives "N 40:00.000" and "LH 1600.0" gives " 1600.0".
                EXPECT_EQ(clockstats_lines().back(),
                          "127.127.11.0 N 40:00.000 W 105:00.000  1600.0  0.1");
            }
            EXPECT_EQ(sent(), f + "5");
            // broadcast: each line pairs with the one before it; the first
            // after the chain counts only as a mark, and DB is one
            recorded().clear();
            line_in(p, timecode_line(), 1.0);
            EXPECT_EQ(stored(p), position ? 1 : 0);
            // With the position, the first timecode already made a sample and drew its own
            // command; it is dropped here so the check below sees just one.
            if (position) sent();
            line_in(p, timecode_line(' ', "12:00:01"), 2.0);
            ASSERT_EQ(stored(p), position ? 2 : 1);
            // 12:00:01 is compared with the arrival of the previous line at 1.0, not with its own
            // at 2.0, which would give an offset of a second.
            EXPECT_NEAR(last_sample(p), 0.0, 1e-6);  // against the line before
            EXPECT_EQ(sent(), f + "0");
            EXPECT_EQ(state_of(p)->disp, 1e-7);
            // The quality from TQ0 replaces character 22, and the SR answer without its prefix,
            // "4A21", is appended.
            EXPECT_STREQ(state_of(p)->a_lastcode, (timecode_line(' ', "12:00:01").replace(22, 1, "0") + "4A21").c_str());
            poll(p);
            EXPECT_EQ(sent(), "TQ");
            // The poll turns whatever the ring holds, one sample or two, into a single recorded
            // one and empties it.
            EXPECT_EQ(recorded().samples.size(), 1u);
            EXPECT_EQ(stored(p), 0);
            unpeer(p);
        }
    }
}

// A quality that is refused gives a dispersion of 16, sets a status and stores nothing, yet the
// command ending in 0 is still sent, as after a good timecode.
TEST_F(RefclockArbiter, QualityDecides) {
    const struct {
        char q;
        double disp;
        int status;
    } cases[] = {
        {'4', 1e-6, clk_unspec},  {'7', 1e-3, clk_unspec},       {'B', 10, clk_unspec},
        {'3', 16, clk_bad_format}, {'F', 16, clk_fault},          {'G', 16, clk_bad_format},
    };
    for (u_int32 mode : {0u, 1u}) {
        peer *p = start(mode);
        ASSERT_NE(p, nullptr);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(1, c.q) + " in mode " + std::to_string(mode));
            chain(p, c.q);
            // Cleared so that a status left by the previous case can't pass for this one's.
            state_of(p)->current_status = clk_unspec;
            // Counted after the chain's poll, so the difference is only what the two timecodes
            // add.
            int before = stored(p);
            line_in(p, timecode_line(), 1.0);
            line_in(p, timecode_line(' ', "12:00:01"), 2.0);
            EXPECT_EQ(state_of(p)->current_status, c.status);
            EXPECT_EQ(state_of(p)->disp, c.disp);
            EXPECT_EQ(stored(p), before + (c.status == clk_unspec ? 1 : 0));
            EXPECT_EQ(sent(), mode == 1 ? "O0" : "B0");
        }
        unpeer(p);
    }
}

TEST_F(RefclockArbiter, SyncFormatAndAFreshClock) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    chain(p, '0');
    line_in(p, timecode_line(), 1.0);
    line_in(p, timecode_line('?', "12:00:01"), 2.0);  // not synchronised
    EXPECT_EQ(pp->leap, 3);
    line_in(p, timecode_line(' ', "xx:00:02"), 3.0);
    EXPECT_EQ(pp->current_status, clk_bad_format);
    // One command for the accepted line and one for the line that does not scan; the first line, a
    // mere mark, drew none.
    EXPECT_EQ(sent(), "O0O0");
    pp->current_status = clk_unspec;
    // This one scans, but minute 60 is out of range, so the status is clk_bad_time and not
    // clk_bad_format.
    line_in(p, timecode_line(' ', "12:60:02"), 3.0);
    EXPECT_EQ(pp->current_status, clk_bad_time);
    // with the association's dispersion high, each sample is taken up at once
    p->dispersion = 16;
    recorded().clear();
    line_in(p, timecode_line(' ', "12:00:04"), 4.0);
    EXPECT_EQ(recorded().samples.size(), 1u);
}

TEST_F(RefclockArbiter, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const int status[6] = {-1, -1, clk_bad_format, -1, -1, clk_bad_format};
    expect_survives(p, garbage("x2b 3cd ef:gh:ij  ...........", status),
                    [&] {
                        // The chain and a mark line come first, so that the garbage is taken as a
                        // timecode and not just as the mark.
                        chain(p, '0');
                        line_in(p, "mark line", 0.5);
                    },
                    at(1.0));
}

TEST_F(RefclockArbiter, LinesComeThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    poll(p);
    sent();
    // Here the line ends in a carriage return and passes through the input path instead of being
    // fed directly; the chain must still go on to SR.
    EXPECT_EQ(through_input_path(p, "TQ0\r", at(0.1)), 1);
    EXPECT_EQ(sent(), "SR");
}

}  // namespace
