// The Zyfer GPStarplus (type 42) on a raw pty behind /dev/zyfer0: messages
// in one read or in pieces, the time and operating modes, the no-reply
// allowance of the polls, messages too long, garbage, and the real input
// path.
#include <termios.h>

#include "serial_harness.h"

namespace {

using namespace serialtest;

// A message of 29 characters: time of day, time mode, operating mode.
std::string message(const char *time = "12,00,00", int tmode = 2, int omode = 1) {
    return std::string("!TIME,2026,355,") + time + "," + std::to_string(tmode) + ",9," +
           std::to_string(omode);
}

class RefclockZyfer : public SerialClock {
protected:
    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/zyfer0");
    }
    peer *start() {
        peer *p = clock("127.127.42.0");
        EXPECT_NE(p, nullptr);
        return p;
    }
};

TEST_F(RefclockZyfer, StartsOnARawLine) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    int fd = state_of(p)->io.fd;
    EXPECT_TRUE(log.contains("zyfer(0) fd: " + std::to_string(fd) + " dev </dev/zyfer0>")) << log.dump();
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    EXPECT_EQ(p->precision, -20);
    EXPECT_EQ(std::memcmp(&p->refid, "GPS", 4), 0);
    EXPECT_STREQ(state_of(p)->description, "Zyfer GPStarplus");
}

TEST_F(RefclockZyfer, MessagesWholeOrInPieces) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    ASSERT_EQ(message().size(), 29u);
    feed(p, message(), at(0.25));  // not polled: stored only
    EXPECT_EQ(stored(p), 1);
    EXPECT_NEAR(last_sample(p), -0.25, 1e-6);
    EXPECT_TRUE(recorded().samples.empty());

    poll(p);
    std::string m = message("12,00,01");
    feed(p, "\r\n", at(0.9));  // the rest of the last message: ignored
    feed(p, m.substr(0, 12), at(1.5));  // the first piece's stamp counts
    feed(p, m.substr(12), at(1.6));
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.375, 1e-6);  // the median of -0.25 and -0.5
    EXPECT_EQ(pp->leap, LEAP_NOWARNING);
    EXPECT_EQ(clockstats_lines().size(), 2u);

    // the rest of a message comes as it is: its line end makes it too long
    feed(p, m.substr(0, 12), at(2.5));
    feed(p, m.substr(12) + "\r\n", at(2.6));
    EXPECT_EQ(pp->current_status, clk_bad_time);
    EXPECT_EQ(stored(p), 0);
}

TEST_F(RefclockZyfer, ModesDecide) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    feed(p, message("12,00,00", 2, 0), at(0.5));  // not locked
    EXPECT_EQ(pp->leap, LEAP_NOTINSYNC);
    EXPECT_EQ(stored(p), 0);
    feed(p, message("12,00,01"), at(1.5));  // a good one clears it again
    EXPECT_EQ(pp->leap, LEAP_NOWARNING);
    EXPECT_EQ(stored(p), 1);
    feed(p, message("12,00,02", 1), at(2.5));  // not UTC
    EXPECT_EQ(pp->current_status, clk_bad_time);
    EXPECT_EQ(stored(p), 1);
    pp->current_status = clk_unspec;
    feed(p, message("24,00,02"), at(2.5));
    EXPECT_EQ(pp->current_status, clk_bad_time);
    feed(p, "!TIME,2026,355,12,00,03,2,9,x", at(3.5));
    EXPECT_EQ(pp->current_status, clk_bad_format);
}

TEST_F(RefclockZyfer, TheThirdSilentPollIsNoReply) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    poll(p);
    poll(p);
    EXPECT_EQ(pp->noreply, 0u);
    poll(p);
    EXPECT_EQ(pp->noreply, 1u);
    EXPECT_EQ(pp->current_status, clk_no_reply);
    feed(p, message(), at(0.5));  // a good message restores the allowance
    poll(p);
    poll(p);
    EXPECT_EQ(pp->noreply, 1u);
    EXPECT_EQ(pp->polls, 5u);
}

TEST_F(RefclockZyfer, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    // without a "!" first, nothing is taken
    const int ignored[6] = {-1, -1, -1, -1, -1, -1};
    expect_survives(p, garbage("TIME,abcd,efg,hi,jk,lm,n,o,p!", ignored, true), nullptr, at(0.5));
    // behind a "!", each case from a fresh start
    const int status[6] = {-1, -1, clk_bad_time, -1, -1, clk_bad_format};
    auto cases = garbage("TIME,abcd,efg,hi,jk,lm,n,o,p", status, true);
    for (auto &c : cases) c.data = "!" + c.data;
    expect_survives(p, cases, [&] { pp->lencode = 0; }, at(0.5));
}

TEST_F(RefclockZyfer, MessagesComeThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(through_input_path(p, message(), at(0.125)), 1);
    EXPECT_EQ(stored(p), 1);
    EXPECT_NEAR(last_sample(p), -0.125, 1e-6);
}

}  // namespace
