// The Forum Graphic GPS dating station (type 37) on a pty behind
// /dev/fgclock0: its two 26-octet commands, the first reply never
// decoded, dates and times in packed decimal behind the first DLE, the
// year of a clock not yet set, the 10:10 counter, malformed replies,
// garbage, and the real input path.
#include "serial_harness.h"

namespace {

using namespace serialtest;

// A reply: some octets before the DLE, then the date and time in packed
// decimal, padded with zero octets to 26.
std::string reply(u_char year, int day, int hour, int minute, int second, int ms = 0,
                  int lead = 2) {
    auto bcd = [](int v) { return static_cast<char>((v / 10 % 10) << 4 | v % 10); };
    std::string r(static_cast<size_t>(lead), 'x');
    r += {'\x10', 'D', static_cast<char>(year), static_cast<char>(day / 100), bcd(day % 100),
          bcd(hour), bcd(minute), bcd(second), bcd(ms / 10), static_cast<char>((ms % 10) << 4)};
    r.resize(26, '\0');
    return r;
}

const std::string FGINIT = std::string("\x10H\x10\r") + std::string(22, '\0');
const std::string FGDATE = std::string("\x10" "D\x10\r") + std::string(22, '\0');

class RefclockFg : public SerialClock {
protected:
    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/fgclock0");
    }
    // A clock past the reply to its initialisation.
    peer *start() {
        peer *p = clock("127.127.37.0");
        EXPECT_NE(p, nullptr);
        if (p == nullptr) return p;
        EXPECT_EQ(sent(), FGINIT);
        feed(p, reply(0x26, 355, 12, 0, 0), at(0));  // never decoded
        EXPECT_EQ(state_of(p)->lencode, 0);
        return p;
    }
};

TEST_F(RefclockFg, CommandsAndTheFirstReply) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(recorded().samples.empty());
    EXPECT_EQ(p->precision, -10);
    EXPECT_EQ(std::memcmp(&p->refid, "GPS", 4), 0);
    EXPECT_STREQ(state_of(p)->description, "Forum Graphic GPS dating station");
    poll(p);
    EXPECT_EQ(sent(), FGDATE);
    EXPECT_EQ(state_of(p)->polls, 1u);
    EXPECT_TRUE(clockstats_lines().empty());  // no timecode yet
}

TEST_F(RefclockFg, RepliesDecode) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    const struct {
        const char *what;
        std::string r;
        int year;
        const char *text;
        bool sample;
    } cases[] = {
        {"0x26 is 2026", reply(0x26, 355, 12, 0, 0, 250), 2026, "2026 355 12 0 0", true},
        {"0x09 is 2009", reply(0x09, 355, 12, 0, 1), 2009, "2009 355 12 0 1", true},
        {"0x99 is 1999", reply(0x99, 355, 12, 0, 2), 1999, "1999 355 12 0 2", true},
        {"the DLE first", reply(0x26, 355, 12, 0, 3, 0, 0), 2026, "2026 355 12 0 3", true},
        {"day 367", reply(0x26, 367, 12, 0, 3), 0, "2026 367 12 0 3", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        recorded().clear();
        pp->year = 0;
        pp->current_status = clk_unspec;
        feed(p, c.r, at(0.5));
        EXPECT_STREQ(pp->a_lastcode, c.text);
        EXPECT_EQ(pp->year, c.year);
        EXPECT_EQ(pp->disp, 0.00001);
        EXPECT_EQ(pp->current_status, c.sample ? clk_unspec : clk_bad_time);
        ASSERT_EQ(recorded().samples.size(), c.sample ? 1u : 0u);  // handed over at once
        if (c.sample) {
            EXPECT_NEAR(recorded().samples[0].offset, -0.5 + pp->nsec / 1e9 + pp->second, 1e-6);
        }
    }
    EXPECT_EQ(pp->nsec, 0);
    poll(p);
    EXPECT_EQ(clockstats_lines().back(), "127.127.37.0 2026 367 12 0 3");
}

TEST_F(RefclockFg, MalformedReplies) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    const struct {
        const char *what;
        std::string r;
        bool init;  // fginit goes out again
    } cases[] = {
        {"a clock not set yet (1994)", reply(0x94, 355, 12, 0, 0), true},
        {"23 octets", reply(0x26, 355, 12, 0, 0).substr(0, 23), false},
        {"no DLE", std::string(26, 'x'), false},
        {"a DLE too late", std::string(16, 'x') + "\x10" + std::string(9, '\x11'), false},
        {"no decimal digits", reply(0x2a, 355, 12, 0, 0), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        recorded().clear();
        pp->current_status = clk_unspec;
        feed(p, c.r, at(0.5));
        EXPECT_EQ(pp->current_status, clk_bad_format);
        EXPECT_EQ(sent(), c.init ? FGINIT : "");
        EXPECT_TRUE(recorded().samples.empty());
    }
}

TEST_F(RefclockFg, TheTenTenCounter) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (int k = 0; k < 11; k++) feed(p, reply(0x26, 355, 10, 10, k), at(0.5));
    // from now on a reply whose minute octet reads 10 has the time one octet on
    std::string r = reply(0x26, 355, 10, 10, 5);
    r.insert(r.begin() + 2 + 5, '\x77');  // an octet before the hour
    r.resize(26);
    feed(p, r, at(0.5));
    EXPECT_EQ(pp->hour, 10);
    EXPECT_EQ(pp->minute, 10);
    EXPECT_EQ(pp->second, 5);
    feed(p, reply(0x26, 355, 12, 0, 0), at(0.5));  // other times as before
    EXPECT_EQ(pp->hour, 12);
    EXPECT_EQ(pp->second, 0);
}

TEST_F(RefclockFg, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const int status[6] = {clk_bad_format, clk_bad_format, clk_bad_format, clk_bad_format,
                           clk_bad_format, clk_bad_format};
    expect_survives(p, garbage("\x10" + std::string(25, 'J'), status), nullptr, at(0.5));
}

TEST_F(RefclockFg, RepliesComeThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(through_input_path(p, reply(0x26, 355, 12, 0, 0) + "\r", at(0.75)), 1);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.75, 1e-6);
}

}  // namespace
