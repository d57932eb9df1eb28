// The Heath GC-1000 (type 19) on a pty behind /dev/heath0: the speed by
// mode, the poll with RTS dropped around "T" (the modem-line double) and
// its time as the answer's, dates and the tenths character, garbage, and
// the real input path.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "line_doubles.h"
#include "model_clock_seam.h"
#include "modem_lines.h"
#include "serial_harness.h"

namespace {

using namespace serialtest;

// Checks the type 19 clock driver from its setup to its stored samples, over a pty instead of the
// radio. The fixture opens the device and builds answer lines; each test starts a peer, and most
// then poll it and feed lines back. What ties the tests together is that a sample is measured
// against the time of the poll, kept in last_receive, and not against the arrival of the line. A
// poll therefore has to come before the lines whose offsets are compared. The modem-line double
// records the RTS changes and can be told to fail one.
class RefclockHeath : public SerialClock {
protected:
    testsupport::ModemLines modem;

    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/heath0");
    }
    peer *start(u_int32 mode = 0) {
        peer *p = clock("127.127.19.0", MODE_CLIENT, 4, 4, mode);
        EXPECT_NE(p, nullptr);
        return p;
    }
    // The answer to a poll at noon: "hh:mm:ss.t" five characters "mm/dd/yy".
    static std::string answer(const char *time, char tenths, const char *date) {
        // A full answer has 23 characters: 8 of time, the point, the tenths, 5 spaces and 8 of
        // date.
        return std::string(time) + "." + tenths + "     " + date;
    }
};

TEST_F(RefclockHeath, SpeedByMode) {
    const struct {
        u_int32 mode;
        speed_t speed;
    } cases[] = {{0, B1200}, {1, B2400}, {2, B4800}, {3, B9600}, {6, B4800}};
    // Mode 6 is 4 + 2 and must give the speed of mode 2, so the higher bit must not disturb the
    // choice of speed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        peer *p = start(c.mode);
        ASSERT_NE(p, nullptr);
        struct termios t;
        ASSERT_EQ(tcgetattr(state_of(p)->io.fd, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(p->precision, -4);
        // Four bytes are compared, so the NUL after "WWV" has to be in refid as well.
        EXPECT_EQ(std::memcmp(&p->refid, "WWV", 4), 0);
        EXPECT_STREQ(state_of(p)->description, "Heath GC-1000 Most Accurate Clock");
        // Every pass uses the same address and device, so the peer has to go before the next one
        // starts.
        unpeer(p);
    }
}

// Whether the master has data waiting, seen from the modem calls.
std::vector<bool> &readable_at_calls() {
    // The spies are plain functions without access to the fixture, so their findings are kept
    // here; the list outlives a test and has to be cleared before use.
    static std::vector<bool> v;
    return v;
}
int heath_master = -1;
const modem_lines *double_table = nullptr;
bool master_readable() {
    struct pollfd pfd = {heath_master, POLLIN, 0};
    // A timeout of 0 makes this a snapshot that never waits, and the leading :: picks the system's
    // poll.
    return ::poll(&pfd, 1, 0) == 1;
}
int spy_bic(int fd, int bits) {
    // The state is noted before the call is passed on, so it shows what had been written when the
    // line change was asked for.
    readable_at_calls().push_back(master_readable());
    return double_table->bic(fd, bits);
}
int spy_bis(int fd, int bits) {
    readable_at_calls().push_back(master_readable());
    return double_table->bis(fd, bits);
}

TEST_F(RefclockHeath, ThePollDropsRtsAroundItsCharacter) {
    modelclock::ModelClock model(static_cast<std::int64_t>(testsupport::unix_of(noon())) * 1000000000LL);
    model.advance_per_read(1000000);  // 1 ms a reading: the order shows in the times
    peer *p = start();
    ASSERT_NE(p, nullptr);
    heath_master = line->master;
    // The table handed back is the double's own; the spies forward to it, so calls are still
    // recorded and RTS still changes in the double.
    double_table = modem_lines_install(nullptr);
    // The table is static so that the installed pointer stays valid, and its order is bis before
    // bic.
    static const modem_lines spy = {double_table->get, double_table->set, spy_bis, spy_bic};
    modem_lines_install(&spy);
    // Calls made while the clock started are dropped, so that exactly the two of the poll are
    // counted below.
    modem.clear_calls();
    readable_at_calls().clear();
    poll(p);
    // The double is put back before the assertions, since a failing ASSERT returns at once and
    // would leave the spies installed.
    modem_lines_install(double_table);

    const auto &calls = modem.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].call, "TIOCMBIC");
    EXPECT_EQ(calls[0].bits, TIOCM_RTS);
    EXPECT_EQ(calls[1].call, "TIOCMBIS");
    EXPECT_EQ(calls[1].bits, TIOCM_RTS);
    EXPECT_EQ(readable_at_calls(), (std::vector<bool>{false, true}));  // "T" between them
    EXPECT_EQ(sent(), "T");
    const l_fp r = state_of(p)->last_receive;
    // Turns the NTP stamp into Unix nanoseconds to match the times of the calls: the seconds lose
    // the 1900 to 1970 span, and the fraction counts 1/2^32 s. For example 0x80000000 * 1000000000
    // >> 32 is 500000000; the product always fits in 64 bits.
    const std::int64_t taken =
        (static_cast<std::int64_t>(r.l_ui) - JAN_1970) * 1000000000LL +
        static_cast<std::int64_t>((static_cast<u_int64>(r.l_uf) * 1000000000ULL) >> 32);
    // The strict comparisons need the clock that moves 1 ms per reading; with a standing clock all
    // three times would be equal.
    EXPECT_GT(taken, calls[0].ns);
    EXPECT_LT(taken, calls[1].ns);
    EXPECT_EQ(modem.lines(state_of(p)->io.fd) & TIOCM_RTS, TIOCM_RTS);
}

TEST_F(RefclockHeath, AnswersAgainstThePollTime) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    p->reach = 0xff;
    poll(p);  // at noon
    EXPECT_EQ(pp->current_status, clk_no_reply);
    const struct {
        const char *what;
        std::string line;
        int leap;
        double offset;
    } cases[] = {
        {"tenths digit", answer("12:00:00", '5', "12/21/26"), 0, 0.5},
        {"not set: ? for the tenths", answer("12:00:01", '?', "12/21/26"), 3, 1.0},
        {"29 February of a leap year", answer("12:00:00", '0', "02/29/24"), 0, -1},
    };
    // the poll's time, as the clock seam gave it
    const double polled = after_noon(pp->last_receive);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pp->current_status = clk_unspec;
        int before = stored(p);
        // If the arrival at 0.3 s counted, the first case would give 0.5 - 0.3 = 0.2 instead of
        // 0.5 minus the poll's time.
        feed(p, c.line + "\n", at(0.3));  // the line's own stamp does not count
        EXPECT_EQ(pp->leap, c.leap);
        // The -1 is a marker and no expected offset: this case checks leap and day only, with 31 +
        // 29 = 60.
        if (c.offset < 0) {
            EXPECT_EQ(pp->day, 60);  // 2024: day 60 (the year is far from the clock's)
            continue;
        }
        EXPECT_EQ(pp->current_status, clk_unspec);
        ASSERT_EQ(stored(p), before + 1);
        EXPECT_NEAR(last_sample(p), c.offset - polled, 1e-6);
        EXPECT_EQ(pp->day, 355);
    }
    recorded().clear();
    poll(p);
    EXPECT_EQ(pp->polls, 1u);
    EXPECT_EQ(clockstats_lines().size(), 1u);
}

TEST_F(RefclockHeath, ImpossibleDatesAndBadLines) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    poll(p);
    // The first five lines have the right form but one field out of range, such as month 13 or
    // hour 24; the last is a character short and must fail on its form instead.
    const struct {
        std::string line;
        int status;
    } cases[] = {
        {answer("12:00:00", '0', "02/29/25"), clk_bad_time},  // 2025 is no leap year
        {answer("12:00:00", '0', "13/01/26"), clk_bad_time},
        {answer("12:00:00", '0', "04/31/26"), clk_bad_time},
        {answer("12:00:00", '0', "00/10/26"), clk_bad_time},
        {answer("24:00:00", '0', "12/21/26"), clk_bad_time},
        {answer("12:00:00", '0', "12/21/2"), clk_bad_format},  // 22 characters
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Neighbouring cases expect the same status, so without this reset a line that reported
        // nothing would pass on the previous result.
        state_of(p)->current_status = clk_unspec;
        feed(p, c.line + "\n", at(0.3));
        EXPECT_EQ(state_of(p)->current_status, c.status);
    }
    EXPECT_EQ(stored(p), 0);

    // modem calls and the write are checked
    modem.fail("TIOCMBIC", EIO, 1);
    recorded().clear();
    // Dropping RTS is the first modem call of a poll, so the EIO set above must surface as one
    // clk_fault report.
    poll(p);
    EXPECT_EQ(reports(clk_fault), 1);
}

TEST_F(RefclockHeath, Garbage) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    poll(p);
    const int status[6] = {-1, clk_bad_format, clk_bad_format, clk_bad_format, clk_bad_format,
                           clk_bad_format};
    // The sample line has the full 23 characters with letters where digits belong, so a check of
    // the length alone would not reject it.
    expect_survives(p, garbage("ab:cd:ef.5     mm/dd/yy", status), nullptr, at(0.3));
}

TEST_F(RefclockHeath, LinesComeThroughTheInputPath) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    poll(p);
    // This line ends in a carriage return, where the lines fed directly end in a newline.
    EXPECT_EQ(through_input_path(p, answer("12:00:00", '2', "12/21/26") + "\r", at(0.9)), 1);
    ASSERT_EQ(stored(p), 1);
    EXPECT_NEAR(last_sample(p), 0.2 - after_noon(state_of(p)->last_receive), 1e-6);  // the poll's time
}

}  // namespace
