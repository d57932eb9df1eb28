// The Arcron receivers (type 27) on a pseudo-terminal under /dev/arc0: the
// start and its line, the slow command queue drained by the clock's
// action, the answer stamped read by read, the dates and summer time, the
// hourly resynchronisation with its quality polls, and bad input.
#include <cmath>

#include "machine_harness.h"
#include "refclock/arc.h"
#include "scoped_tz.h"

namespace {

using namespace refclocktest;

// A time answer: "o", time, day of week, date, flags and status.
std::string answer(const char *hhmmss, char wday, const char *ddmmyy, char flags = '0',
                   char status = '3') {
    return std::string("o") + hhmmss + wday + ddmmyy + flags + status;
}

l_fp plus(l_fp t, double s) {
    l_fp d = dtolfp(s);
    L_ADD(&t, &d);
    return t;
}

class RefclockArc : public MachineClock {
protected:
    const char *device() const override { return "/dev/arc0"; }

    void TearDown() override {
        MachineClock::TearDown();
        arc_reset();
    }
    arc_unit *unit(peer *p) { return static_cast<arc_unit *>(state_of(p)->unit_record); }
    peer *start(u_int32 mode = 1) {
        peer *p = clock("127.127.27.0", MODE_CLIENT, 4, 4, mode);
        recorded().clear();
        return p;
    }
    // The answer one character a read, character k at t + its offset +
    // late[k] (when given).
    void one_by_one(peer *p, const std::string &text, l_fp t,
                    const std::vector<double> &late = {}) {
        for (size_t k = 0; k < text.size(); k++) {
            double s = std::ldexp(static_cast<double>(charoffsets[k < 17 ? k : 16]), -32);
            if (k < late.size()) s += late[k];
            feed(p, text.substr(k, 1), plus(t, s));
        }
    }
    // Runs the clock's timer once a second up to current_time t; what the
    // master received, second by second.
    std::vector<std::string> seconds_until(peer *p, u_long t) {
        std::vector<std::string> out;
        while (current_time < t) {
            current_time++;
            refclock_timer(p);
            out.push_back(drain(pty->master, 5));
        }
        return out;
    }
};

TEST_F(RefclockArc, StartsOnANonBlockingLineOfItsOwn) {
    const char *refids[] = {"MSFa", "MSF", "DCF", "WWVB"};
    for (u_int32 mode = 0; mode <= 3; mode++) {
        SCOPED_TRACE(mode);
        peer *p = start(mode);
        ASSERT_NE(p, nullptr);
        refclock_state *pp = state_of(p);
        EXPECT_EQ(std::memcmp(&p->refid, refids[mode], 4), 0);
        EXPECT_EQ(p->precision, -4);
        EXPECT_EQ(p->stratum, 2);
        EXPECT_STREQ(pp->description, "ARCRON MSF/DCF/WWVB Receiver");
        EXPECT_NE(fcntl(pp->io.fd, F_GETFL) & O_NONBLOCK, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(pp->io.fd, &t), 0);
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | ISTRIP));
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B300));
        EXPECT_EQ(pp->action, arc_event_handler);
        EXPECT_EQ(pp->action_time, current_time + 2);
        EXPECT_EQ(unit(p)->next_resync, current_time + 500);
        EXPECT_EQ(unit(p)->quality, -1);
        int fd = pp->io.fd;
        unpeer(p);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
    EXPECT_TRUE(log.contains("MSF_ARCRON tempod " TEMPOD_VERSION ": opening unit 0"));
    EXPECT_FALSE(log.contains("fcntl(F_SETFL"));

    EXPECT_EQ(start(4), nullptr);
    EXPECT_TRUE(log.contains("ARCRON: Invalid mode 4"));
    EXPECT_EQ(peer_list, nullptr);

    // units are staggered; no device, no clock
    Pty second("/dev/arc1");
    peer *p = clock("127.127.27.1", MODE_CLIENT, 4, 4, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(unit(p)->next_resync, current_time + 567);
    EXPECT_EQ(clock("127.127.27.2"), nullptr);

    // the line never becomes the controlling terminal; without O_NOCTTY it
    // would (the check's control)
    unpeer(p);
    EXPECT_EQ(ctty_after([&] { return start() != nullptr; }), 0);
    const std::string slave = pty->slave_path;
    EXPECT_EQ(ctty_after([&] { return ::open(slave.c_str(), O_RDWR) != -1; }), 1);
}

TEST_F(RefclockArc, TheQueueSendsACharacterEveryTwoSeconds) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    poll(p);
    EXPECT_EQ(pp->polls, 1u);
    EXPECT_STREQ(unit(p)->cmdqueue, "o\r");
    EXPECT_EQ(seconds_until(p, current_time + 5),
              (std::vector<std::string>{"", "o", "", "\r", ""}));
    EXPECT_EQ(unit(p)->cmdqueue[0], 0);

    // three of the four slots taken: the time request does not fit
    ASSERT_EQ(send_slow(unit(p), pp->io.fd, "abc"), 1);
    poll(p);
    EXPECT_TRUE(log.contains("ARCRON: send-buffer overrun (2/1)")) << log.dump();
    EXPECT_EQ(pp->current_status, clk_fault);
    EXPECT_EQ(pp->polls, 1u);
    EXPECT_STREQ(unit(p)->cmdqueue, "abc");
    // the free slots are those at the end: a drained first slot is not one
    seconds_until(p, current_time + 2);
    EXPECT_STREQ(unit(p)->cmdqueue, "bc");
    EXPECT_EQ(send_slow(unit(p), pp->io.fd, "o\r"), 1);
    EXPECT_STREQ(unit(p)->cmdqueue, "bco\r");
}

TEST_F(RefclockArc, TheEarliestEstimateOfTheFirstCharacterIsUsed) {
    const double ms[] = {0, 35, 71.667, 108.333, 145, 181.667, 218.333, 255, 291.667, 328.333,
                         365, 401.667, 438.333, 475, 511.667, 548.333, 585};
    for (int k = 0; k <= 16; k++)
        EXPECT_NEAR(std::ldexp(static_cast<double>(charoffsets[k]), -32) * 1000, ms[k], 0.001) << k;
    EXPECT_EQ(charoffsets[1], 0x08F5C28Fu);
    EXPECT_EQ(charoffsets[16], 0x95C28F5Cu);

    peer *p = start();
    ASSERT_NE(p, nullptr);
    const l_fp t = plus(now(), 0.6);
    const std::string code = answer("120000", '1', "211226");
    // every read 10 ms late but the eighth, 2 ms; the "o" (no estimate)
    // would be the earliest of all
    std::vector<double> late(16, 0.010);
    late[0] = -0.5;
    late[7] = 0.002;
    one_by_one(p, code, t, late);
    ASSERT_EQ(recorded().samples.size(), 1u) << log.dump();
    EXPECT_NEAR(recorded().samples[0].offset, -0.602, 1e-6);
    EXPECT_STREQ(state_of(p)->a_lastcode, (code + "6").c_str());  // quality unknown
    EXPECT_EQ(clockstats_lines().back(), "127.127.27.0 " + code + "6");
    EXPECT_TRUE(log.contains("ARCRON: signal acquired"));

    // the line end after it: discarded quietly
    feed(p, "\r", plus(t, 0.7));
    EXPECT_EQ(state_of(p)->lencode, 0);
    EXPECT_EQ(state_of(p)->current_status, clk_unspec);

    // in one read the answer has no time stamp
    testing::internal::CaptureStdout();
    feed(p, code + "\r", t);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("arc: FAILED TO GET SYSTEM TIMESTAMP\n"),
              std::string::npos);
    EXPECT_EQ(state_of(p)->current_status, clk_bad_format);
    EXPECT_EQ(recorded().samples.size(), 1u);
}

TEST_F(RefclockArc, DatesAndSummerTime) {
    testsupport::ScopedTz tz("Europe/Berlin");
    const struct {
        const char *what;
        u_int32 mode;
        int flags;  // fudge
        std::string code;
        int status;
        int year, day, hour, minute;
        const char *logged;
    } cases[] = {
        {"MSF summer time, 00:30 on 1 March 2024", 0, 0, answer("003000", '5', "010324", '2'),
         clk_unspec, 2024, 60, 23, 30, nullptr},
        {"MSF winter time", 0, 0, answer("003000", '5', "011124", '4'), -1, 2024, 306, 0, 30,
         nullptr},
        {"MSF both bits", 0, 0, answer("003000", '5', "010324", '6'), clk_bad_format, 0, 0, 0, 0,
         nullptr},
        {"MSF neither bit", 0, 0, answer("003000", '5', "010324", '0'), clk_bad_format, 0, 0, 0,
         0, nullptr},
        {"year 97", 1, 0, answer("120000", '1', "010397"), -1, 2097, 60, 12, 0,
         "ARCRON: fix me!  EITHER YOUR DATE IS BADLY WRONG or else I will break soon!"},
        {"year 98", 1, 0, answer("120000", '1', "010398"), -1, 1998, 60, 12, 0, nullptr},
        {"DCF local time with flag 1", 2, CLK_FLAG1, answer("120000", '4', "010710", '2'), -1,
         2010, 182, 10, 0, nullptr},
        {"DCF as received without flag 1", 2, 0, answer("120000", '4', "010710", '2'), -1, 2010,
         182, 12, 0, nullptr},
        {"a minute of 60", 1, 0, answer("126000", '1', "211226"), clk_bad_format, 0, 0, 0, 0,
         nullptr},
        {"day of week 8", 1, 0, answer("120000", '8', "211226"), clk_bad_format, 0, 0, 0, 0,
         nullptr},
        {"not digits", 1, 0, answer("12a000", '1', "211226"), clk_bad_format, 0, 0, 0, 0,
         nullptr},
        {"battery low", 1, 0, answer("120000", '1', "211226", '0', ';'), clk_unspec, 2026, 355,
         12, 0, "ARCRON: battery low"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        peer *p = start(c.mode);
        ASSERT_NE(p, nullptr);
        refclock_state *pp = state_of(p);
        pp->fudge_flags = static_cast<u_char>(c.flags);
        if (c.year == 2024) Engine::clock.set_ntp(testsupport::ntp_of(2024, 2, 29, 23, 30));
        else Engine::clock.set_ntp(testsupport::ntp_of(2026, 12, 21, 12));
        one_by_one(p, c.code, plus(now(), 0.1));
        if (c.status >= 0) {
            EXPECT_EQ(pp->current_status, c.status);
        }
        if (c.year != 0) {
            EXPECT_EQ(pp->year, c.year);
            EXPECT_EQ(pp->day, c.day);
            EXPECT_EQ(pp->hour, c.hour);
            EXPECT_EQ(pp->minute, c.minute);
        }
        if (c.status == clk_unspec) {
            EXPECT_EQ(recorded().samples.size(), 1u);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.dump();
        }
        unpeer(p);
    }

    // WWVB: the two low flag bits are the summer-time state
    testsupport::ScopedTz::set("America/Chicago");
    const struct {
        char flags;
        int hour;
    } wwvb[] = {{'3', 17}, {'0', 18}};
    for (const auto &w : wwvb) {
        peer *p = start(3);
        ASSERT_NE(p, nullptr);
        state_of(p)->fudge_flags = CLK_FLAG1;
        one_by_one(p, answer("120000", '4', "010710", w.flags), now());
        EXPECT_EQ(state_of(p)->hour, w.hour) << w.flags;
        unpeer(p);
    }
}

TEST_F(RefclockArc, ResynchronisationAndSignalQuality) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    arc_unit *up = unit(p);
    current_time = up->next_resync;
    poll(p);
    EXPECT_TRUE(log.contains("ARCRON: unit 0: sending resync command"));
    EXPECT_EQ(up->resyncing, 1);
    EXPECT_STREQ(up->cmdqueue, "h\ro\r");
    EXPECT_EQ(up->next_resync, current_time + 3420);

    // while resynchronising an empty queue gets a quality poll at each read
    std::memset(up->cmdqueue, 0, sizeof(up->cmdqueue));
    feed(p, "g");
    EXPECT_STREQ(up->cmdqueue, "g\r");
    feed(p, "3");
    feed(p, "4\r");  // status 3: averaged
    EXPECT_EQ(pp->lencode, 0);
    feed(p, "g32\r");
    feed(p, "g3\x7f");  // not a digit: it stays, a later read makes it rubbish
    EXPECT_EQ(pp->lencode, 3);
    feed(p, std::string(13, 'x'));
    feed(p, "x");
    EXPECT_EQ(pp->lencode, 0);
    EXPECT_EQ(up->resyncing, 1);
    testing::internal::CaptureStdout();
    feed(p, "g02\r");  // another status: the end, at the average of 4 and 2
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "arc: sync finished, signal quality 3: OK, will use clock\n"),
              std::string::npos);
    EXPECT_EQ(up->quality, 3);
    EXPECT_EQ(up->resyncing, 0);

    // a quality of 2: every poll reports a fault, and the next
    // resynchronisation comes 1620 s later
    current_time = up->next_resync;
    poll(p);
    std::memset(up->cmdqueue, 0, sizeof(up->cmdqueue));
    feed(p, "g32");
    current_time += 10;
    feed(p, "g02");
    EXPECT_TRUE(
        log.contains("ARCRON: sync finished, signal quality 2: TOO POOR, will not use clock"));
    EXPECT_EQ(up->next_resync, current_time + 1620);
    std::memset(up->cmdqueue, 0, sizeof(up->cmdqueue));
    for (int k = 0; k < 2; k++) {
        pp->current_status = clk_unspec;
        poll(p);
        EXPECT_EQ(pp->current_status, clk_fault);
        EXPECT_EQ(up->cmdqueue[0], 0);  // no time request
    }
    // with no reading at all the quality is unknown and the clock used
    current_time = up->next_resync;
    poll(p);
    feed(p, "g02");
    EXPECT_TRUE(log.contains("signal quality -1: UNKNOWN, will use clock anyway"));
    // flag 2: no resynchronisation
    pp->fudge_flags = CLK_FLAG2;
    current_time = up->next_resync + 1;
    std::memset(up->cmdqueue, 0, sizeof(up->cmdqueue));
    poll(p);
    EXPECT_STREQ(up->cmdqueue, "o\r");
}

TEST_F(RefclockArc, BadAnswersAndGarbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    const l_fp t = now();
    // an answer of more than 16 characters
    testing::internal::CaptureStdout();
    one_by_one(p, answer("120000", '1', "211226").substr(0, 15), t);
    feed(p, "3xx", plus(t, 1));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "arc: input code too long (17 cf 16); rejected.\n"),
              std::string::npos);
    EXPECT_EQ(pp->current_status, clk_bad_format);
    EXPECT_EQ(pp->lencode, 0);
    // not an answer
    pp->current_status = clk_unspec;
    feed(p, "z");
    EXPECT_EQ(pp->current_status, clk_bad_format);

    const std::string table[] = {
        "", std::string(2000, 'o'), binary(700, 113), std::string(64, '\0'),
        "o" + std::string(20, '\0'),
        "g\xb3\xb2", "\r\r\r", "hhhh",
    };
    for (const auto &g : table) {
        feed(p, g);
        for (size_t k = 0; k < g.size(); k++) feed(p, g.substr(k, 1));
        EXPECT_LE(pp->lencode, 16);
    }
    EXPECT_TRUE(recorded().samples.empty());
}

TEST_F(RefclockArc, TheInputHandlerReadsWithoutBlockingAndTheTimerKeepsSending) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    through_input_handler(pty->master, pp->io.fd, "o1200", now());
    EXPECT_EQ(pp->lencode, 5);
    char c;
    EXPECT_EQ(::read(pp->io.fd, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    poll(p);
    poll(p);
    EXPECT_STREQ(unit(p)->cmdqueue, "o\ro\r");
    auto sent = seconds_until(p, current_time + 8);
    EXPECT_EQ(sent, (std::vector<std::string>{"", "o", "", "\r", "", "o", "", "\r"}));
}

}  // namespace
