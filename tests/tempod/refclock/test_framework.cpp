// The reference clock framework: the sample filter, the poll and hand-over
// bookkeeping, timecode lines, clock events, the fudge, status and debug
// requests, starting and stopping clocks, the device input path and serial
// lines.
#include <poll.h>
#include <sys/wait.h>

#include <cmath>
#include <csignal>

#include "config_apply.h"
#include "../config_harness.h"
#include "events.h"
#include "iosignal.h"
#include "loopfilter.h"
#include "modem_lines.h"
#include "refclock_harness.h"
#include "select.h"

namespace {

using namespace refclocktest;

// About 0.95 microseconds. The filter reports this as the jitter of a single sample, where there
// is no spread to measure.
const double FLOOR = std::ldexp(1.0, -20);  // 2^sys_precision in these tests

class RefclockFramework : public Refclock {};

// Seconds on a fixed NTP base. Only the integer part is raised, so the fraction of s stays as
// dtolfp made it, and the sum fits the 32 bits of l_ui for the small values used here.
l_fp at(double s) {
    l_fp v = dtolfp(s);
    v.l_ui += 3900000000u;
    return v;
}

// Stores offsets in the ring as a driver does.
void store(refclock_state *pp, const std::vector<double> &offsets) {
    // Every sample has the same receive time, and its clock time is that plus the offset wanted.
    // With o = 0.1 the pair is 0.35 and 0.25, and with a fudge of 0.0 the ring stores 0.1.
    l_fp rec = at(0.25);
    for (double o : offsets) {
        l_fp code = rec;
        l_fp d = dtolfp(o);
        L_ADD(&code, &d);
        refclock_process_offset(pp, code, rec, 0.0);
    }
}

// Both ends are included, so count_up(1, 59) gives 59 offsets, each one second above the one
// before.
std::vector<double> count_up(int from, int to) {
    std::vector<double> v;
    for (int k = from; k <= to; k++) v.push_back(k);
    return v;
}

// --- the sample filter

TEST_F(RefclockFramework, SampleFilterVectors) {
    // The filter sorts the samples, drops those farthest out one at a time, and averages the rest.
    // Jitter is the root of the summed squared steps between kept neighbours over their number:
    // 3..8 has five steps of 1 among six values, so sqrt(5/6). The result is the number of samples
    // taken from the ring, not the number kept.
    const struct {
        const char *what;
        std::vector<double> samples;
        int result;
        double offset, jitter;
    } cases[] = {
        {"one sample", {0.0123}, 1, 0.0123, FLOOR},
        {"two", {0.003, 0.001}, 2, 0.002, std::sqrt(0.000004 / 2)},
        {"1..10 shuffled: 1, 10, 2, 9 dropped", {7, 3, 10, 1, 5, 9, 2, 8, 4, 6}, 10, 5.5,
         std::sqrt(5.0 / 6)},
        {"1..9 and 100: 100, 9, 1, 8 dropped", {100, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 4.5,
         std::sqrt(5.0 / 6)},
        // m kept of n: 1 of 1, 2 of 2, 2 of 3, 6 of 10, 36 of 59; consecutive
        // seconds give jitter sqrt((m - 1) / m)
        {"n 1", count_up(1, 1), 1, 1, FLOOR},
        {"n 2", count_up(1, 2), 2, 1.5, std::sqrt(1.0 / 2)},
        {"n 3", count_up(1, 3), 3, 1.5, std::sqrt(1.0 / 2)},
        {"n 10", count_up(1, 10), 10, 5.5, std::sqrt(5.0 / 6)},
        {"n 59", count_up(1, 59), 59, 29.5, std::sqrt(35.0 / 36)},
        {"61 stored: 1 and 2 dropped", count_up(1, 61), 59, 31.5, std::sqrt(35.0 / 36)},
    };
    peer *p = clock("127.127.28.0");
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (const auto &c : cases) {
        // All cases share one clock. That works because refclock_sample empties the ring, so
        // nothing of one case reaches the next; the check of ring_get against ring_put holds that
        // rule.
        store(pp, c.samples);
        EXPECT_EQ(refclock_sample(pp), c.result) << c.what;
        EXPECT_NEAR(pp->offset, c.offset, 1e-9) << c.what;
        EXPECT_NEAR(pp->jitter, c.jitter, 1e-9) << c.what;
        EXPECT_EQ(pp->ring_get, pp->ring_put) << c.what;
    }
    // an empty ring: nothing changes
    pp->offset = 7;
    // The 7 is a marker: with nothing in the ring the result is 0 and the last offset must stay as
    // it was.
    EXPECT_EQ(refclock_sample(pp), 0);
    EXPECT_EQ(pp->offset, 7);
}

// --- polls and hand-overs

TEST_F(RefclockFramework, PollsWithoutHandOverEmptyTheReachRegister) {
    peer *p = clock("127.127.1.0");
    peer other{};
    sys_peer = &other;  // the local clock then hands nothing over
    p->reach = 0xff;
    for (int poll = 1; poll <= 8; poll++) {
        recorded().clear();
        refclock_transmit(p);
        SCOPED_TRACE(poll);
        // Each poll shifts the register left and no hand-over sets bit 0 again, so 0xff becomes
        // 0xfe, 0xfc, 0xf8, 0xf0 and, at the eighth poll, 0.
        EXPECT_EQ(p->reach, (0xff << poll) & 0xff);
        // At the fourth poll the low four bits are all clear (0xf0). From then on each poll feeds
        // the peer's filter an empty sample with dispersion 16, which marks the missing answers.
        if (poll >= 4) {
            ASSERT_EQ(recorded().samples.size(), 1u);
            EXPECT_EQ(recorded().samples[0].offset, 0.0);
            EXPECT_EQ(recorded().samples[0].delay, 0.0);
            EXPECT_EQ(recorded().samples[0].disp, 16.0);
        } else {
            EXPECT_TRUE(recorded().samples.empty());
        }
        // The event belongs to the change from reachable to unreachable, so it comes once, when
        // the eighth shift clears the last bit.
        EXPECT_EQ(recorded().count(PEVNT_UNREACH), poll == 8 ? 1 : 0);
        EXPECT_EQ(recorded().poll_updates.size(), 1u);
    }
    EXPECT_EQ(p->timereach, current_time);
    EXPECT_EQ(p->sent, 8u);
    // The association counts its eight polls in sent, but the driver's own counter stays at 0
    // because the local clock gives way to the other system peer.
    EXPECT_EQ(state_of(p)->polls, 0u);
}

// The poll shifts first and the driver's hand-over then sets bit 0: 0 becomes 1, and on the next
// poll 2 plus 1 gives 3. PEVNT_REACH is reported only when the register was empty before, so its
// count stays 1.
TEST_F(RefclockFramework, FirstHandOverMakesTheClockReachable) {
    peer *p = clock("127.127.1.0");
    ASSERT_EQ(p->reach, 0);
    current_time = 2000;
    refclock_transmit(p);  // the local clock hands its sample over at once
    EXPECT_EQ(p->reach, 1);
    EXPECT_EQ(recorded().count(PEVNT_REACH), 1);
    EXPECT_EQ(p->timereach, 2000u);
    EXPECT_EQ(p->timerec, 2000u);
    EXPECT_EQ(p->received, 1u);
    EXPECT_EQ(p->leap, LEAP_NOWARNING);
    EXPECT_DOUBLE_EQ(p->rootdisp, 0.01);
    // the empty sample of the shifted register, then the clock's own
    ASSERT_EQ(recorded().samples.size(), 2u);
    EXPECT_EQ(recorded().samples[0].disp, 16.0);
    EXPECT_EQ(recorded().samples[1].offset, 0.0);
    EXPECT_EQ(recorded().samples[1].delay, 0.0);
    EXPECT_EQ(recorded().samples[1].disp, FLOOR);
    refclock_transmit(p);
    EXPECT_EQ(p->reach, 3);
    EXPECT_EQ(recorded().count(PEVNT_REACH), 1);
}

// While the clock says it is not in sync, refclock_receive passes on the leap bits and stops
// there: no reach bit, no count, and the ring untouched. Once the leap clears, both samples go
// through the filter, giving 0.15, and 0x10 becomes 0x11.
TEST_F(RefclockFramework, UnsynchronisedClockKeepsItsSamples) {
    peer *p = clock("127.127.28.0");
    refclock_state *pp = state_of(p);
    p->reach = 0x10;
    store(pp, {0.1, 0.2});
    pp->leap = LEAP_NOTINSYNC;
    refclock_receive(p);
    EXPECT_EQ(p->reach, 0x10);
    EXPECT_EQ(p->received, 0u);
    EXPECT_TRUE(recorded().samples.empty());
    EXPECT_EQ(p->leap, LEAP_NOTINSYNC);
    EXPECT_NE(pp->ring_get, pp->ring_put);
    pp->leap = LEAP_NOWARNING;
    refclock_receive(p);  // the samples waited for this one
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, 0.15, 1e-9);
    EXPECT_EQ(p->reach, 0x11);
}

// A poll shifts reach only when no burst is running. 0x01 becomes 0x03 on the first poll, the five
// burst polls leave it there, and the seventh poll gives 0x07. The driver is polled every time, so
// its counter reaches 6 and then 7.
TEST_F(RefclockFramework, BurstPollsTheDriverWithoutShiftingReach) {
    peer *p = clock("127.127.1.0");
    p->flags |= FLAG_BURST;
    p->reach = 0x01;
    refclock_transmit(p);  // shifts, hands over, starts the burst
    EXPECT_EQ(p->reach, 0x03);
    EXPECT_EQ(p->burst, 5);
    for (int k = 4; k >= 0; k--) {
        refclock_transmit(p);
        EXPECT_EQ(p->reach, 0x03);
        EXPECT_EQ(p->burst, k);
    }
    EXPECT_EQ(state_of(p)->polls, 6u);
    refclock_transmit(p);  // the burst is over: shifted again, a new burst
    EXPECT_EQ(p->reach, 0x07);
    EXPECT_EQ(p->burst, 5);
    EXPECT_EQ(state_of(p)->polls, 7u);
}

TEST_F(RefclockFramework, CalibratesAgainstAPpsSystemPeer) {
    // Calibration needs a system peer that is both flagged as a reference clock and of the PPS
    // type. The peer called server has the type without the flag, so it must not count.
    peer pps{};
    pps.flags = FLAG_REFCLOCK;
    pps.clock_type = REFCLK_ATOM_PPS;
    peer server{};
    server.clock_type = REFCLK_ATOM_PPS;  // not a clock: no calibration
    const struct {
        const char *what;
        int enable;
        // How far last_offset lies under sys_mindisp. A negative value puts it above that limit,
        // which blocks the calibration.
        double below_mindisp;
        peer *sys;
        // The change of fudgetime1 at each hand-over, a tenth of the sample's offset with the sign
        // turned: 0.010 gives -0.001.
        double per_hand_over;
    } cases[] = {
        {"calibrating", 1, 0.0001, &pps, -0.001},
        {"switched off", 0, 0.0001, &pps, 0},
        {"last offset too large", 1, -0.0001, &pps, 0},
        {"no system peer", 1, 0.0001, nullptr, 0},
        {"system peer not a clock", 1, 0.0001, &server, 0},
    };
    peer *p = clock("127.127.28.0");
    refclock_state *pp = state_of(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cal_enable = c.enable;
        last_offset = sys_mindisp - c.below_mindisp;
        sys_peer = c.sys;
        pp->fudgetime1 = 0;
        pp->leap = LEAP_NOWARNING;
        // The second round shows that the steps add up, to -0.002. The stored offset is again
        // 0.010, since store() passes a fudge of 0.0 and not fudgetime1.
        for (int k = 1; k <= 2; k++) {
            store(pp, {0.010});
            refclock_receive(p);
            EXPECT_NEAR(pp->fudgetime1, k * c.per_hand_over, 1e-9);
        }
    }
}

// The action is a plain function pointer and can capture nothing, so its calls are noted in this
// shared record, which the test resets before use.
struct ActionSeen {
    int calls = 0;
    peer *p = nullptr;
} action_seen;
void note_action(peer *p) {
    action_seen.calls++;
    action_seen.p = p;
}

// An action is due once current_time has reached action_time: not at 1499, but at 1500 and on each
// later tick while the driver leaves it set.
TEST_F(RefclockFramework, TimerRunsTheDriverThenADueAction) {
    peer *p = clock("127.127.1.0");
    refclock_state *pp = state_of(p);
    action_seen = ActionSeen();
    pp->action = note_action;
    pp->action_time = 1500;
    current_time = 1499;
    refclock_timer(p);
    EXPECT_EQ(action_seen.calls, 0);
    // The loop variable is the daemon's own clock, so each pass is one second: 1500, 1501 and 1502
    // give the three calls.
    for (current_time = 1500; current_time < 1503; current_time++) refclock_timer(p);
    EXPECT_EQ(action_seen.calls, 3);  // the driver clears it, not the framework
    EXPECT_EQ(action_seen.p, p);
}

// --- timecode lines, clock events, requests

TEST_F(RefclockFramework, TimecodeLines) {
    // The size includes the closing NUL, so 5 leaves room for "ABCD". Text lines lose bit 7 of
    // each octet (0xc1 becomes 0x41, "A") and then their control characters, while raw reads copy
    // the octets as they are. When nothing is left to store, the caller's buffer keeps its old
    // text.
    const struct {
        const char *what;
        std::string data;
        int size;
        bool raw;
        int result;
        std::string line;  // the line buffer afterwards ("prev" before)
    } cases[] = {
        {"CR LF only: untouched", "\r\n", 64, false, 0, "prev"},
        {"controls and DEL dropped", "\x01\x7f\t\n", 64, false, 0, "prev"},
        {"cut at size - 1", "ABCDEFGH\n", 5, false, 4, "ABCD"},
        {"high bit cleared", "\xc1\xe2", 64, false, 2, "Ab"},
        {"line end stripped", " 12:34:56 \r\n", 64, false, 10, " 12:34:56 "},
        {"size 0: untouched", "XYZ\n", 0, false, 0, "prev"},
        {"raw keeps everything", std::string("\x01\r\n\0z", 5), 64, true, 5,
         std::string("\x01\r\n\0z", 5)},
        {"raw cut at size - 1", "ABCDEF", 4, true, 3, "ABC"},
        {"raw size 0: untouched", "ABC", 0, true, 0, "prev"},
    };
    l_fp when = at(1.5);
    for (const auto &c : cases) {
        char line[64] = "prev";
        auto rb = buffer(c.data, when, nullptr, 9);
        l_fp stamp{};
        int n = c.raw ? refclock_gtraw(rb.get(), line, c.size, &stamp)
                      : refclock_gtlin(rb.get(), line, c.size, &stamp);
        EXPECT_EQ(n, c.result) << c.what;
        // Raw data may hold a NUL, so it is compared over the returned length. For text, or when
        // nothing was stored, the string ends at its NUL.
        size_t shown = c.raw && n > 0 ? static_cast<size_t>(n) : std::strlen(line);
        EXPECT_EQ(std::string(line, shown), c.line) << c.what;
        // The receive stamp is filled in even when no character survives; only a size of 0 is left
        // out of this check.
        if (c.size > 0) {
            EXPECT_TRUE(L_ISEQU(&stamp, &when)) << c.what;
        }
    }
}

// Every report raises event_count and, where one fits, the counter of its kind: bad date and bad
// time share baddata, and clk_fault has none of the three. An event goes out only when the code
// differs from the current status, so seven reports give six events.
TEST_F(RefclockFramework, EventsCountAndReportNewCodesOnce) {
    peer *p = clock("127.127.28.0");
    refclock_state *pp = state_of(p);
    recorded().clear();
    const int codes[] = {clk_no_reply, clk_no_reply, clk_bad_format, clk_bad_date,
                         clk_bad_time, clk_fault,    clk_unspec};
    for (int c : codes) refclock_report(p, c);
    EXPECT_EQ(pp->noreply, 2u);
    EXPECT_EQ(pp->badformat, 1u);
    EXPECT_EQ(pp->baddata, 2u);
    EXPECT_EQ(pp->event_count, 7);
    EXPECT_EQ(pp->current_status, clk_unspec);
    std::vector<std::string> texts;
    for (const auto &e : recorded().events) {
        EXPECT_EQ(e.code, PEVNT_CLOCK);
        EXPECT_EQ(e.p, p);
        texts.push_back(e.text);
    }
    const std::vector<std::string> want = {"clk_no_reply", "clk_bad_format", "clk_bad_date",
                                           "clk_bad_time", "clk_fault",      "clk_unspec"};
    EXPECT_EQ(texts, want);
    for (int k = 0; k < 20; k++) refclock_report(p, clk_no_reply);
    // The count stops at 15, although 7 and 20 make 27. The counter for missing replies has no
    // such low limit and goes on to 22.
    EXPECT_EQ(pp->event_count, 15);
    EXPECT_EQ(pp->noreply, 22u);
    peer bare{};
    refclock_report(&bare, clk_fault);  // no clock record: nothing
}

// Records how the framework calls the driver hooks: how often, and with which request and reply
// records. The tests reset it first, since it outlives each of them.
struct SpySeen {
    int control = 0, buginfo = 0;
    const clock_control_record *in = nullptr;
    clock_control_record *out = nullptr;
} spy;
void spy_control(int, const clock_control_record *in, clock_control_record *out, peer *) {
    spy.control++;
    spy.in = in;
    spy.out = out;
}
void spy_buginfo(int, clock_debug_record *bug, peer *) {
    spy.buginfo++;
    bug->value_count = 40;  // more than the record holds
}
// Only the control and debug hooks are filled in; the tests that install this table make just
// those two kinds of request.
const refclock_driver spy_driver = {nullptr, nullptr, nullptr, spy_control,
                                    nullptr, spy_buginfo, nullptr};

// Settings change only what have_flags names, and the driver hook sees each request as well. A
// status request runs the other way: it fills the out record from the clock's state, and
// have_flags then tells which values are in use.
TEST_F(RefclockFramework, FudgeAndStatusRequests) {
    peer *p = clock("127.127.1.0");
    refclock_state *pp = state_of(p);
    pp->driver = &spy_driver;
    spy = SpySeen();
    sockaddr_u a = p->srcadr;

    pp->fudge_flags = CLK_FLAG1 | CLK_FLAG3 | CLK_FLAG4;
    clock_control_record in{};
    in.have_flags = CLK_HAVEFLAG2;
    in.fudge_flags = CLK_FLAG2;  // the others say 0, but are not given
    refclock_control(&a, &in, nullptr);
    EXPECT_EQ(pp->fudge_flags, CLK_FLAG1 | CLK_FLAG2 | CLK_FLAG3 | CLK_FLAG4);
    EXPECT_EQ(spy.control, 1);
    EXPECT_EQ(spy.in, &in);
    EXPECT_EQ(spy.out, nullptr);
    in.fudge_flags = 0;
    // Flag 1 is now named and its value is 0, so it is cleared. The zeros for flags 2, 3 and 4 are
    // not named and change nothing.
    in.have_flags = CLK_HAVEFLAG1;
    refclock_control(&a, &in, nullptr);
    EXPECT_EQ(pp->fudge_flags, CLK_FLAG2 | CLK_FLAG3 | CLK_FLAG4);

    in = clock_control_record{};
    in.have_flags = CLK_HAVEVAL1 | CLK_HAVEVAL2 | CLK_HAVETIME2;
    // The stratum takes the low octet only: 300 - 256 = 44.
    in.fudgeval1 = 300;
    // Four octets, the closing NUL included, are copied as they lie in memory, because the refid
    // is compared as octets and not as a number.
    std::memcpy(&in.fudgeval2, "GPS", 4);
    in.fudgetime2 = 0.25;
    refclock_control(&a, &in, nullptr);
    EXPECT_EQ(pp->stratum, 44);
    EXPECT_EQ(p->stratum, 44);
    EXPECT_EQ(std::memcmp(&p->refid, "GPS", 4), 0);
    EXPECT_EQ(pp->fudgetime1, 0.0);
    EXPECT_EQ(pp->fudgetime2, 0.25);

    // status: the driver is called with no in record
    current_time = 1234;
    pp->time_started = 1000;
    pp->polls = 7;
    pp->event_count = 3;
    pp->current_status = clk_fault;
    std::strcpy(pp->a_lastcode, "last code");
    pp->lencode = 9;
    clock_control_record out{};
    // The address serves only as a marker to compare later; nothing reads a control_variable
    // through it.
    out.variables = reinterpret_cast<control_variable *>(&spy);  // left as it was
    refclock_control(&a, nullptr, &out);
    // Three settings before and this status request make four calls of the hook.
    EXPECT_EQ(spy.control, 4);
    EXPECT_EQ(spy.in, nullptr);
    EXPECT_EQ(spy.out, &out);
    // Stratum and refid are reported whatever their values, a fudge time only when it is not zero,
    // and a flag only when it is set. Flag 1 was cleared and time1 is 0, so both are missing here.
    EXPECT_EQ(out.have_flags, CLK_HAVEVAL1 | CLK_HAVEVAL2 | CLK_HAVETIME2 | CLK_HAVEFLAG2 |
                                  CLK_HAVEFLAG3 | CLK_HAVEFLAG4);
    EXPECT_EQ(out.fudgeval1, 44);
    EXPECT_EQ(out.fudgetime2, 0.25);
    EXPECT_EQ(out.fudge_flags, CLK_FLAG2 | CLK_FLAG3 | CLK_FLAG4);
    // Seconds since the clock was started: 1234 - 1000.
    EXPECT_EQ(out.time_reset, 234u);
    EXPECT_EQ(out.polls, 7u);
    EXPECT_EQ(out.event_count, 3);
    EXPECT_EQ(out.current_status, clk_fault);
    EXPECT_EQ(out.type, 1);
    EXPECT_STREQ(out.description, "Undisciplined local clock");
    // Pointers are compared: the reply refers to the clock's own line buffer and holds no copy, so
    // it is good only as long as the clock is.
    EXPECT_EQ(out.lastcode, pp->a_lastcode);
    EXPECT_EQ(out.lencode, 9);
    EXPECT_EQ(out.variables, reinterpret_cast<control_variable *>(&spy));
    pp->fudgetime1 = -0.5;
    pp->fudgetime2 = 0;
    pp->fudge_flags = 0;
    refclock_control(&a, nullptr, &out);
    EXPECT_EQ(out.have_flags, CLK_HAVEVAL1 | CLK_HAVEVAL2 | CLK_HAVETIME1);

    // addresses that are not a clock's, or no association's: nothing
    spy = SpySeen();
    // One address is outside 127.127, one has the right type but another unit, and one has a type
    // with no association here. All must leave the records zeroed and the driver hooks uncalled.
    for (const char *text : {"192.0.2.1", "127.127.1.1", "127.127.28.0"}) {
        sockaddr_u other = addr(text);
        clock_control_record untouched{};
        refclock_control(&other, &in, &untouched);
        clock_debug_record bug{};
        refclock_buginfo(&other, &bug);
        EXPECT_EQ(untouched.have_flags, 0) << text;
        EXPECT_EQ(bug.value_count + bug.time_count, 0) << text;
    }
    EXPECT_EQ(spy.control + spy.buginfo, 0);
}

TEST_F(RefclockFramework, FudgeLineReachesTheClock) {
    peer *p = clock("127.127.1.0");
    cfgtest::reset_all();
    ASSERT_EQ(cfgtest::parse_remote("fudge 127.127.1.0 time1 0.125 stratum 9 refid XYZ flag1 1\n"),
              0);
    // The tree wanted is the last one in the list, so the walk goes to the end before config_fudge
    // applies it.
    config_tree *t = cfg_tree_history;
    while (t->link != nullptr) t = t->link;
    config_fudge(t);
    refclock_state *pp = state_of(p);
    EXPECT_EQ(pp->fudgetime1, 0.125);
    EXPECT_EQ(p->stratum, 9);
    EXPECT_EQ(std::memcmp(&p->refid, "XYZ", 4), 0);
    EXPECT_EQ(pp->fudge_flags, CLK_FLAG1);
    cfgtest::reset_all();
}

TEST_F(RefclockFramework, DebugRecordStaysWithinItsArrays) {
    peer *p = clock("127.127.1.0");
    refclock_state *pp = state_of(p);
    pp->driver = &spy_driver;
    spy = SpySeen();
    // Each stage holds its index plus one, so a value read back tells which stage it came from.
    for (int k = 0; k < MAXSTAGE; k++) pp->samples[k] = k + 1;
    pp->year = 2026;
    pp->day = 355;
    pp->nsec = 999;
    pp->ring_put = 17;
    pp->last_receive = at(3);
    // The guard lies right behind the record, so a write past the end of its arrays would show up
    // as a nonzero l_fp.
    struct {
        clock_debug_record bug;
        l_fp guard[4];
    } rec{};
    // On entry this is the number of times asked for, and 40 is more than the arrays can take. The
    // fill must stop at the record's end even though the number itself comes back unchanged.
    rec.bug.time_count = 40;
    sockaddr_u a = p->srcadr;
    refclock_buginfo(&a, &rec.bug);
    EXPECT_EQ(spy.buginfo, 1);
    EXPECT_EQ(rec.bug.value_count, 16);  // the driver's 40, cut to the record
    EXPECT_EQ(rec.bug.time_count, 40);
    EXPECT_EQ(rec.bug.value_signed, 0x3f);
    // One bit per entry, set where the value is signed. Bits 0 and 1 are clear because those
    // entries are timestamps; from entry 2 on come the filter samples, so times[2] is samples[0]
    // and times[31] is samples[29].
    EXPECT_EQ(rec.bug.time_signed, 0xfffffffcu);
    EXPECT_EQ(rec.bug.values[0], 2026u);
    EXPECT_EQ(rec.bug.values[1], 355u);
    EXPECT_EQ(rec.bug.values[5], 999u);
    EXPECT_EQ(rec.bug.values[7], 17u);
    EXPECT_TRUE(L_ISEQU(&rec.bug.times[1], &pp->last_receive));
    EXPECT_EQ(lfptod(rec.bug.times[2]), 1.0);
    EXPECT_EQ(lfptod(rec.bug.times[31]), 30.0);
    for (const l_fp &g : rec.guard) EXPECT_TRUE(L_ISZERO(&g));
}

// --- starting and stopping

TEST_F(RefclockFramework, RefusedTypesLeaveNoAssociation) {
    for (int type : {0, 2, 46, 255}) {
        std::string text = "127.127." + std::to_string(type) + ".0";
        log.clear();
        EXPECT_EQ(clock(text.c_str()), nullptr) << text;
        EXPECT_TRUE(log.contains("refclock_newpeer: clock type " + std::to_string(type) +
                                 " invalid"))
            << log.dump();
    }
    EXPECT_EQ(peer_list, nullptr);
    EXPECT_EQ(peer_associations, 0);
    peer p{};
    p.srcadr = addr("192.0.2.1");
    // Called directly with an address that is not a clock's, it returns 0 and attaches no record
    // to the peer.
    EXPECT_EQ(refclock_newpeer(&p), 0);
    EXPECT_TRUE(log.contains("refclock_newpeer: clock address 192.0.2.1 invalid"));
    EXPECT_EQ(p.procptr, nullptr);
}

TEST_F(RefclockFramework, LocalClockStarts) {
    // Both association modes must start the clock alike; only the mode expected of the other side
    // differs, passive for active and server for client.
    for (int hmode : {MODE_CLIENT, MODE_ACTIVE}) {
        peer *p = clock("127.127.1.3", hmode, 4, 6);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->procptr, nullptr);  // every clock association has its record
        refclock_state *pp = state_of(p);
        EXPECT_TRUE(p->flags & FLAG_REFCLOCK);
        EXPECT_EQ(p->clock_type, 1);
        EXPECT_EQ(p->clock_unit, 3);
        EXPECT_EQ(p->stratum, 5);
        EXPECT_EQ(p->leap, LEAP_NOTINSYNC);
        EXPECT_EQ(p->ppoll, p->maxpoll);
        EXPECT_EQ(p->maxpoll, 6);
        EXPECT_EQ(p->pmode, hmode == MODE_ACTIVE ? MODE_PASSIVE : MODE_SERVER);
        EXPECT_EQ(std::memcmp(&p->refid, "LOCL", 4), 0);
        EXPECT_EQ(p->precision, sys_precision);
        EXPECT_EQ(pp->type, 1);
        EXPECT_EQ(pp->io.fd, -1);
        EXPECT_EQ(pp->time_started, current_time);
        EXPECT_EQ(pp->stratum, 5);
        unpeer(p);  // frees the record (the sanitizer build sees a leak otherwise)
    }
    EXPECT_EQ(peer_list, nullptr);
}

TEST_F(RefclockFramework, ClockWithoutItsRecordIsABrokenContract) {
    peer *p = clock("127.127.1.0");
    void *record = p->procptr;
    sockaddr_u a = p->srcadr;
    p->procptr = nullptr;
    // EXPECT_DEATH runs the call in a child process and matches the assertion text on its standard
    // error, so this process and its peer live on.
    EXPECT_DEATH(refclock_control(&a, nullptr, nullptr), "peer->procptr != 0L");
    // The record goes back so that the association is whole again when the fixture cleans up.
    p->procptr = record;
}

// --- device input

std::vector<std::string> &received() {
    static std::vector<std::string> v;
    return v;
}
void clock_recv(recvbuf *rb) {
    // Built from the length and not from a closing NUL, so the test sees exactly the octets the
    // buffer carried.
    received().push_back(std::string(reinterpret_cast<char *>(rb->recv_buffer),
                                     static_cast<size_t>(rb->recv_length)));
}
// An input filter decides by its result whether a line goes on to the driver: 0 drops it, 1 lets
// it pass.
int drop_x(recvbuf *rb) { return rb->recv_buffer[0] == 'x' ? 0 : 1; }

bool readable(int fd) {
    // Waits up to two seconds for the pty to deliver, so input_handler is not called before there
    // is anything to read.
    struct pollfd pfd = {fd, POLLIN, 0};
    return ::poll(&pfd, 1, 2000) == 1;
}

// Input takes two steps: input_handler reads the device and queues a buffer, and the main loop
// later calls the buffer's receiver, which reaches clock_recv. The test plays both parts by hand
// and looks at the state in between.
TEST_F(RefclockFramework, DeviceLinesReachTheDriverThroughTheMainLoop) {
    signal(SIGIO, SIG_IGN);  // the input handler is called by hand here
    peer *p = clock("127.127.1.0");
    for (bool filtered : {false, true}) {
        SCOPED_TRACE(filtered ? "with an input filter" : "without a filter");
        Pty pty;
        ASSERT_TRUE(pty.ok());
        int fd = refclock_open(pty.slave_path.c_str(), B9600, 0);
        ASSERT_GT(fd, 0);
        clock_io io{};
        io.clock_recv = clock_recv;
        io.io_input = filtered ? drop_x : nullptr;
        io.srcclock = p;
        io.fd = fd;
        ASSERT_TRUE(io_addclock(&io));
        received().clear();
        packets_received = 0;
        for (const char *line : {"x1\n", "$GPRMC\n"}) {
            ASSERT_TRUE(pty.put(line));
            ASSERT_TRUE(readable(fd));
            l_fp ts = at(5);
            input_handler(&ts);
        }
        EXPECT_TRUE(received().empty());  // nothing of the driver runs in the handler
        // Without a filter the lines are counted as they are queued. With one the count waits for
        // the receiver, and in the end it holds only the line that passed.
        EXPECT_EQ(io.recvcount, filtered ? 0u : 2u);
        while (recvbuf *rb = get_full_recv_buffer()) {
            EXPECT_EQ(rb->recv_peer, p);
            EXPECT_EQ(rb->fd, fd);
            (*rb->receiver)(rb);  // as the main loop does
            freerecvbuf(rb);
        }
        std::vector<std::string> want = {"x1\n", "$GPRMC\n"};
        if (filtered) want.erase(want.begin());
        EXPECT_EQ(received(), want);
        EXPECT_EQ(io.recvcount, want.size());
        EXPECT_EQ(packets_received, want.size());
        // The io record is a local that the input code still points to, so it has to be taken out
        // before this pass of the loop ends.
        io_closeclock(&io);
    }
}

// --- serial lines

TEST_F(RefclockFramework, OpenSetsTheLineUp) {
    const struct {
        u_int speed, flags;
        tcflag_t iflag, cflag_bits, lflag;
        // A raw line must wait for at least one octet; in the line modes the kernel goes by line
        // ends and this stays 0.
        cc_t vmin;
    } cases[] = {
        {B9600, 0, IGNBRK | IGNPAR | ICRNL, CS8 | CREAD | CLOCAL, ICANON, 0},
        {B4800, LINE_RAW, 0, CS8 | CREAD | CLOCAL, 0, 1},
        // 7O1: a pty keeps PARODD only; the kernel forces CS8 and clears
        // PARENB on every pty (measured)
        {B19200, LINE_7O1, IGNBRK | IGNPAR | ICRNL, CS8 | PARODD | CREAD | CLOCAL, ICANON, 0},
        {B9600, LINE_ECHO | LINE_CLK, IGNBRK | IGNPAR | ICRNL, CS8 | CREAD | CLOCAL,
         ICANON | ECHO, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        Pty pty;
        ASSERT_TRUE(pty.ok());
        int fd = refclock_open(pty.slave_path.c_str(), c.speed, c.flags);
        ASSERT_GT(fd, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(t.c_iflag, c.iflag);
        EXPECT_EQ(t.c_oflag, 0u);
        // On Linux c_cflag also carries the speed, so only the format bits are compared here and
        // the speed is checked apart.
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CREAD | CLOCAL), c.cflag_bits);
        EXPECT_EQ(t.c_lflag, c.lflag);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cc[VMIN], c.vmin);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        close(fd);
    }
}

TEST_F(RefclockFramework, OpenDropsStaleInput) {
    Pty pty("/dev/wwvb0");
    ASSERT_TRUE(pty.ok());
    // One finished line and one unfinished are waiting before the open, since the flush has to
    // drop both kinds.
    ASSERT_TRUE(pty.put("junk before\n"));
    ASSERT_TRUE(pty.put("partial"));
    int fd = refclock_open("/dev/wwvb0", B9600, 0);
    ASSERT_GT(fd, 0);
    char buf[64];
    EXPECT_EQ(read(fd, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_TRUE(pty.put("fresh\n"));
    ASSERT_TRUE(readable(fd));
    // Six octets are "fresh" and its line end. Had "partial" stayed in the line buffer, the read
    // would give thirteen.
    ASSERT_EQ(read(fd, buf, sizeof(buf)), 6);
    EXPECT_EQ(std::string(buf, 6), "fresh\n");
    close(fd);
}

TEST_F(RefclockFramework, OpenNeverYieldsDescriptorZeroNorCreates) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // Done in a child so that the test process keeps its own standard input.
    pid_t child = fork();
    if (child == 0) {
        // With 0 closed, the next open would get it as the lowest free number. The result must be
        // above 0, and 0 must be free again afterwards.
        close(0);
        int fd = refclock_open(pty.slave_path.c_str(), B9600, 0);
        // _exit ends the child at once, without running the test framework's exit handlers a
        // second time.
        _exit(fd > 0 && fcntl(0, F_GETFD) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(refclock_open("/dev/nosuchclock0", B9600, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    struct stat st;
    // The failed open must not have made a plain file under the device's name.
    EXPECT_EQ(stat("/dev/nosuchclock0", &st), -1);
    EXPECT_TRUE(log.contains("refclock_open /dev/nosuchclock0: No such file or directory"))
        << log.dump();
    // not a terminal: the setup fails and the descriptor is closed
    EXPECT_EQ(refclock_open("/dev/null", B9600, 0), -1);
    EXPECT_TRUE(log.contains("tcgetattr: Inappropriate ioctl for device")) << log.dump();
}

TEST_F(RefclockFramework, SetupReadsTheModemLines) {
    testsupport::ModemLines modem;
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int fd = pty.slave;
    // The carrier is honoured, that is CLOCAL is cleared, only when LINE_REMOTE is asked for and
    // DSR is up. Carrier detect without DSR is not enough.
    const struct {
        int lines;
        u_int flags;
        bool clocal;
    } cases[] = {
        {TIOCM_DSR, LINE_REMOTE, false},
        {TIOCM_DSR, 0, true},
        {TIOCM_CAR, LINE_REMOTE, true},
    };
    for (const auto &c : cases) {
        modem.set_lines(fd, c.lines);
        ASSERT_EQ(refclock_setup(fd, B9600, c.flags), 1);
        struct termios t;
        tcgetattr(fd, &t);
        EXPECT_EQ((t.c_cflag & CLOCAL) != 0, c.clocal) << c.lines << " " << c.flags;
    }
    // One query of the modem lines for each setup, and none besides.
    ASSERT_EQ(modem.calls().size(), 3u);
    EXPECT_EQ(modem.calls()[0].call, "TIOCMGET");
    EXPECT_EQ(modem.calls()[0].fd, fd);

    modem.fail("TIOCMGET", EIO);
    modem.set_lines(fd, TIOCM_DSR);
    EXPECT_EQ(refclock_setup(fd, B9600, LINE_REMOTE), 1);  // goes on, carrier not honoured
    EXPECT_TRUE(log.contains("refclock_setup fd " + std::to_string(fd) +
                             " TIOCMGET: Input/output error"))
        << log.dump();
    struct termios t;
    tcgetattr(fd, &t);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    // speed 0 keeps speed and characters and reads no modem lines
    modem.clear_calls();
    // The speed stays at the B9600 of the setup before, but LINE_RAW still takes effect, which is
    // why the local flags end at 0.
    EXPECT_EQ(refclock_setup(fd, 0, LINE_RAW), 1);
    EXPECT_TRUE(modem.calls().empty());
    tcgetattr(fd, &t);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_lflag, 0u);
}

}  // namespace
