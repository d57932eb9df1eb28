// The Leitch CSD 5300 master clock (type 13) on a pseudo-terminal under
// /dev/leitch0: the one unit and its driver-wide tables, the line, the
// date and time exchange with the best of three time lines, the fudge
// values, and bad lines.
#include "machine_harness.h"
#include "refclock/drivers.h"
#include "refclock/leitch.h"

namespace {

using namespace refclocktest;

const std::string DATE_REQUEST("D\r\0", 3);
const std::string TIME_REQUEST("T\r\0", 3);

class RefclockLeitch : public MachineClock {
protected:
    const char *device() const override { return "/dev/leitch0"; }

    void SetUp() override {
        MachineClock::SetUp();
        refclock_leitch.init();  // as at daemon start
        own_receiver = leitch_receive;
    }
    leitch_unit *unit() { return &leitchunits[0]; }
    // Polls and answers the date request with date: true when the time
    // request followed.
    bool dated(peer *p, const std::string &date) {
        poll(p);
        if (drain(pty->master, 50) != DATE_REQUEST) return false;
        feed(p, date + "\n");
        return drain(pty->master, 50) == TIME_REQUEST;
    }
};

TEST_F(RefclockLeitch, OneUnitOnANonBlockingLine) {
    EXPECT_EQ(clock("127.127.13.1"), nullptr);
    EXPECT_TRUE(log.contains("leitch_start: unit 1 invalid"));
    pty.reset();  // no /dev/leitch0 at all
    EXPECT_EQ(clock("127.127.13.0"), nullptr);
    EXPECT_TRUE(log.contains("leitch_start: open of /dev/leitch0: No such file or directory"));
    EXPECT_EQ(unitinuse[0], 0);
    pty = std::make_unique<Pty>("/dev/leitch0");

    peer *p = clock("127.127.13.0");
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    const int fd = unit()->leitchio.fd;
    EXPECT_GT(fd, 0);
    EXPECT_EQ(pp->unit_record, unit());
    EXPECT_EQ(p->precision, -20);
    EXPECT_EQ(std::memcmp(&p->refid, "ATOM", 4), 0);
    EXPECT_EQ(p->stratum, 0);
    EXPECT_EQ(pp->description, nullptr);
    EXPECT_EQ(unit()->fudge1, 15);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR | ICRNL));
    EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(ICANON));
    EXPECT_EQ(t.c_cc[VERASE], _POSIX_VDISABLE);
    EXPECT_EQ(t.c_cc[VKILL], _POSIX_VDISABLE);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B300));

    // the in-use mark outlives the clock
    unpeer(p);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(unit()->leitchio.fd, -1);
    EXPECT_EQ(clock("127.127.13.0"), nullptr);
    EXPECT_TRUE(log.contains("leitch_start: unit 0 in use"));

    // never the controlling terminal; a plain open would make it one
    refclock_leitch.init();
    EXPECT_EQ(ctty_after([&] { return clock("127.127.13.0") != nullptr; }), 0);
    const std::string slave = pty->slave_path;
    EXPECT_EQ(ctty_after([&] { return ::open(slave.c_str(), O_RDWR) != -1; }), 1);
}

TEST_F(RefclockLeitch, DatesGiveTheDayOfYear) {
    peer *p = clock("127.127.13.0");
    ASSERT_NE(p, nullptr);
    const struct {
        const char *date;
        bool ok;
        int yearday;
    } cases[] = {
        {"100301", true, 60},  {"080301", true, 61},  {"950301", true, 60},
        {"000301", true, 61},  {"101231", true, 365}, {"080229", true, 60},
        {"101301", false, 0},  {"100230", false, 0},  {"100001", false, 0},
        {"10a301", false, 0},  {"100431", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.date);
        EXPECT_EQ(dated(p, c.date), c.ok);
        EXPECT_EQ(unit()->state, c.ok ? STATE_TIME1 : STATE_IDLE);
        if (c.ok) {
            EXPECT_EQ(unit()->yearday, c.yearday);
        }
        unit()->state = STATE_IDLE;
    }
}

TEST_F(RefclockLeitch, TheBestOfThreeTimeLinesIsHandedOn) {
    peer *p = clock("127.127.13.0");
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    Engine::clock.set_ntp(testsupport::ntp_of(2010, 3, 1, 12));
    const l_fp t = now();
    // t + sec + frac, with the same fraction whatever the second
    auto at = [&](u_int32 sec, double frac) {
        l_fp v = t;
        l_fp d = dtolfp(frac);
        L_ADD(&v, &d);
        v.l_ui += sec;
        return v;
    };
    testing::internal::CaptureStderr();
    debug = 1;
    ASSERT_TRUE(dated(p, "100301"));
    // one second apart, each line 0.2 s after its second: three equal
    // offsets, all at zone 0
    feed(p, "120000\n", at(0, 0.2));
    feed(p, "120001\n", at(1, 0.2));
    EXPECT_EQ(unit()->state, STATE_TIME3);
    EXPECT_TRUE(recorded().samples.empty());
    feed(p, "120002\n", at(2, 0.2));
    debug = 0;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("leitch_recieve(120002\n)\n"), std::string::npos) << err;
    EXPECT_EQ(unit()->state, STATE_IDLE);
    for (const l_fp *ref : {&unit()->reftime1, &unit()->reftime2, &unit()->reftime3}) {
        EXPECT_EQ(ref->l_uf, 64424509u);  // 15 ms
    }
    EXPECT_EQ(unit()->reftime2.l_ui - unit()->reftime1.l_ui, 1u);
    EXPECT_EQ(unit()->reftime3.l_ui - unit()->reftime2.l_ui, 1u);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, 0.015 - 0.2, 1e-6);
    EXPECT_TRUE(L_ISEQU(&pp->last_receive, &unit()->codetime3));  // the later line's pair

    // an earlier line with the smaller offset wins
    recorded().clear();
    ASSERT_TRUE(dated(p, "100301"));
    feed(p, "120010\n", at(10, 0.2));
    feed(p, "120011\n", at(11, 0.5));
    feed(p, "120012\n", at(12, 0.3));
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, 0.015 - 0.5, 1e-6);
    EXPECT_TRUE(L_ISEQU(&pp->last_receive, &unit()->codetime2));
}

TEST_F(RefclockLeitch, BadLinesEndTheExchangeSilently) {
    peer *p = clock("127.127.13.0");
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    Engine::clock.set_ntp(testsupport::ntp_of(2010, 3, 1, 12));

    // reads of other than 7 octets are ignored in every state
    for (short state : {STATE_IDLE, STATE_DATE, STATE_TIME1, STATE_TIME2, STATE_TIME3}) {
        unit()->state = state;
        feed(p, "10030\n");
        feed(p, "1003011\n");
        EXPECT_EQ(unit()->state, state);
    }
    EXPECT_EQ(drain(pty->master), "");
    const struct {
        const char *what;
        const char *line;
    } times[] = {{"hour 24", "240000\n"}, {"not digits", "12x000\n"}, {"second 61", "120061\n"}};
    for (const auto &c : times) {
        SCOPED_TRACE(c.what);
        unit()->state = STATE_IDLE;
        ASSERT_TRUE(dated(p, "100301"));
        feed(p, "120000\n");
        feed(p, c.line);
        EXPECT_EQ(unit()->state, STATE_IDLE);
    }
    // a poll during an exchange abandons it and sends nothing
    ASSERT_TRUE(dated(p, "100301"));
    poll(p);
    EXPECT_EQ(unit()->state, STATE_IDLE);
    EXPECT_EQ(drain(pty->master, 50), "");
    // a state that cannot be
    unit()->state = 9;
    feed(p, "120000\n");
    EXPECT_TRUE(log.contains("leitech_receive: invalid state 9 unit 0"));

    // no events, no samples, whatever came
    const std::string table[] = {"", std::string(7, '\0'), "\xff\xfe\xfd\xfc\xfb\xfa\n",
                                 binary(500, 71),
                                 std::string(2000, '9'), "999999\n"};
    for (short state : {STATE_DATE, STATE_TIME1, STATE_TIME3}) {
        for (const auto &g : table) {
            unit()->state = state;
            feed(p, g);
        }
    }
    EXPECT_TRUE(recorded().samples.empty());
    EXPECT_EQ(pp->event_count, 0);
}

TEST_F(RefclockLeitch, FudgeValuesAreTheStratumAndReferenceId) {
    peer *p = clock("127.127.13.0");
    ASSERT_NE(p, nullptr);
    clock_control_record in{};
    in.have_flags = CLK_HAVEVAL1 | CLK_HAVEVAL2;
    in.fudgeval1 = 3;
    std::memcpy(&in.fudgeval2, "LTCH", 4);
    clock_control_record out{};
    out.polls = 77;
    refclock_control(&p->srcadr, &in, &out);
    EXPECT_EQ(stratumtouse[0], 3);
    EXPECT_EQ(p->stratum, 3);
    EXPECT_EQ(std::memcmp(&p->refid, "LTCH", 4), 0);
    EXPECT_EQ(out.type, 13);
    EXPECT_EQ(out.have_flags, CLK_HAVEVAL1 | CLK_HAVEVAL2);
    EXPECT_EQ(out.fudgeval1, 3);
    EXPECT_EQ(std::memcmp(&out.fudgeval2, "LTCH", 4), 0);
    EXPECT_STREQ(out.lastcode, "");
    EXPECT_STREQ(out.description, "Leitch: CSD 5300 Master Clock System Driver");
    EXPECT_EQ(out.polls, 0u);
    EXPECT_EQ(out.variables, nullptr);

    refclock_leitch.control(1, nullptr, nullptr, p);
    EXPECT_TRUE(log.contains("leitch_control: unit 1 invalid"));
}

TEST_F(RefclockLeitch, TheInputHandlerReadsALineAndNeverWaits) {
    peer *p = clock("127.127.13.0");
    ASSERT_NE(p, nullptr);
    const int fd = unit()->leitchio.fd;
    poll(p);
    drain(pty->master, 50);
    // the date and the start of a time line: the date is read, the rest
    // waits for its line end without holding the handler
    through_input_handler(pty->master, fd, "100301\n1200", now());
    EXPECT_EQ(unit()->state, STATE_TIME1);
    EXPECT_EQ(drain(pty->master, 50), TIME_REQUEST);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
