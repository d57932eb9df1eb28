// The Datum Precision Time System (type 17) on a pty behind /dev/datum: its
// raw line, a descriptor that never blocks and never becomes the
// controlling terminal, the request, 7-octet replies in one or several
// reads (and longer reads), garbage, and the real input path.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "serial_harness.h"

namespace {

using namespace serialtest;

// A reply: day of year, time and milliseconds, one decimal digit a nibble.
std::string reply(int day, int h, int m, int s, int ms) {
    auto bcd = [](int hi, int lo) { return static_cast<char>(hi << 4 | lo); };
    return {bcd(0, day / 100), bcd(day / 10 % 10, day % 10), bcd(h / 10, h % 10),
            bcd(m / 10, m % 10),  bcd(s / 10, s % 10),         bcd(ms / 100, ms / 10 % 10),
            bcd(ms % 10, 0)};
}

class RefclockDatum : public SerialClock {
protected:
    void SetUp() override {
        SerialClock::SetUp();
        init_refclock();  // as the daemon's start does: the request
        device("/dev/datum");
    }
    peer *start(const char *addr = "127.127.17.0") {
        peer *p = clock(addr);
        EXPECT_NE(p, nullptr);
        return p;
    }
};

TEST_F(RefclockDatum, OpensTheLineRawAndNeverBlocking) {
    line.reset();
    EXPECT_EQ(clock("127.127.17.0"), nullptr);
    EXPECT_TRUE(log.contains("Datum_PTS: open(\"/dev/datum\", O_RDWR) failed: No such file or directory"))
        << log.dump();
    EXPECT_FALSE(log.contains("Shutdown"));  // nothing ran, nothing shut down
    EXPECT_EQ(peer_list, nullptr);

    device("/dev/datum");
    peer *p = start("127.127.17.3");  // every unit on the same device
    ASSERT_NE(p, nullptr);
    int fd = state_of(p)->io.fd;
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 30);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(state_of(p)->description, nullptr);  // the driver sets none
    unpeer(p);
    EXPECT_TRUE(log.contains("Datum_PTS: Shutdown Datum PTS"));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(RefclockDatum, TheLineNeverBecomesTheControllingTerminal) {
    int rc = in_child([&] {
        if (setsid() < 0) return 2;
        if (clock("127.127.17.0") == nullptr) return 3;
        int tty = ::open("/dev/tty", O_RDWR);
        return tty < 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(RefclockDatum, RepliesInOneOrSeveralReads) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    pp->fudgetime1 = 0.001;
    poll(p);
    EXPECT_EQ(sent(), "//k/mn");
    std::string r = reply(355, 12, 0, 0, 250);
    feed(p, r.substr(0, 3), at(0.100));  // the first octet's arrival counts
    EXPECT_EQ(recorded().samples.size(), 0u);
    feed(p, r.substr(3), at(0.200));
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, 0.151, 1e-6);
    EXPECT_EQ(pp->last_reference.l_ui, at(0.1).l_ui);
    EXPECT_EQ(pp->last_reference.l_uf, at(0.1).l_uf);
    EXPECT_EQ(pp->day, 355);
    EXPECT_EQ(pp->nsec, 250000000);

    // nine octets: the first seven decode, the rest and what follows go
    poll(p);
    feed(p, reply(355, 12, 0, 1, 0) + "\x12\x34", at(0.5));
    feed(p, reply(355, 12, 0, 2, 0), at(0.6));
    ASSERT_EQ(recorded().samples.size(), 2u);
    EXPECT_NEAR(recorded().samples[1].offset, 0.501, 1e-6);
    EXPECT_EQ(pp->second, 1);
    EXPECT_EQ(pp->polls, 2u);
}

TEST_F(RefclockDatum, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const int status[6] = {-1, -1, clk_bad_time, -1, clk_bad_format, clk_bad_time};
    expect_survives(p, garbage("ABCDEFG", status, true), [&] { poll(p); }, at(0.5));
    // a reply out of range, and one too far from the receive time
    const struct {
        std::string r;
        int status;
    } ranges[] = {
        {reply(367, 12, 0, 0, 0), clk_bad_time},
        {reply(0, 12, 0, 0, 0), clk_bad_time},
        {reply(355, 6, 0, 0, 0), clk_bad_time},
        {std::string("\x03\x55\x12\x00\x00\xa0\x00", 7), clk_bad_format},
    };
    for (const auto &c : ranges) {
        poll(p);
        state_of(p)->current_status = clk_unspec;
        feed(p, c.r, at(0.5));
        EXPECT_EQ(state_of(p)->current_status, c.status);
    }
    EXPECT_EQ(stored(p), 0);
    EXPECT_TRUE(log.contains("Datum_PTS: Bad clocktime"));
}

TEST_F(RefclockDatum, APartialReplyThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    poll(p);
    sent();
    log.clear();
    std::string r = reply(355, 12, 0, 0, 0);
    EXPECT_EQ(through_input_path(p, r.substr(0, 3), at(0.004)), 1);
    char c;
    errno = 0;
    EXPECT_EQ(::read(state_of(p)->io.fd, &c, 1), -1);  // nothing more, and no waiting
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(through_input_path(p, r.substr(3), at(0.010)), 1);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.004, 1e-6);
}

}  // namespace
