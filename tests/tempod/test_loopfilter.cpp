// The clock discipline against the in-process model clock: the state
// machine, the frequency settings, quit mode, huff-puff, the poll
// adaptation and the kernel path (recorded by the model clock).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "discipline_harness.h"
#include "events.h"
#include "exit_hook.h"
#include "loopfilter.h"
#include "model_clock_seam.h"
#include "peer.h"
#include "proto.h"
#include "systime.h"
#include "timer.h"

namespace {

using modelclock::KernelRefusal;
using modelclock::ModelClock;

// Carries the exit status as an exception. With throw_exit as the exit hook, code that would end
// the process unwinds into the test's catch block instead, so the test program survives and can
// check the status.
struct Exit {
    int status;
};
[[noreturn]] void throw_exit(int status) { throw Exit{status}; }

struct Event {
    int code;
    std::string text;
};
std::vector<Event> events;
std::vector<int> polls;
int reinits;

// A null text is stored as an empty string, since building a std::string from a null pointer is
// undefined.
void rec_event(int code, peer *, const char *text) { events.push_back({code, text ? text : ""}); }
void rec_poll(peer *, u_char mpoll) { polls.push_back(mpoll); }
void rec_reinit() { reinits++; }

// An empty text matches an event of that code whatever it says, so this cannot ask for an event
// whose text is empty.
bool has_event(int code, const std::string &text = "") {
    for (const auto &e : events)
        if (e.code == code && (text.empty() || e.text == text)) return true;
    return false;
}

class discipline : public ::testing::Test {
protected:
    // Table tests call this again for each row, on top of the call the framework makes. The log
    // and clock members live as long as the fixture, so rows that count clock calls also clear the
    // clock's log.
    void SetUp() override {
        disctest::reset_engine();
        events.clear();
        polls.clear();
        reinits = 0;
        loop_calls = {rec_event, rec_poll, rec_reinit};
        set_exit_hook(throw_exit);
        init_loopfilter();
        std::memset(&p, 0, sizeof(p));
        // Poll exponents, powers of two in seconds: 64 s up to 1024 s.
        p.minpoll = 6;
        p.maxpoll = 10;
    }
    void TearDown() override {
        loopfilter_reset();
        systime_reset();
        set_exit_hook(nullptr);
    }
    // Start the discipline as start-up does, with or without a drift value.
    void start(bool with_freq, double ppm = 0, bool kernel = false) {
        // Switched off before LOOP_DRIFTINIT, which would otherwise probe the kernel and start its
        // loop.
        if (!kernel) kern_enable = 0;
        // The frequency has to come first: LOOP_DRIFTINIT picks the starting state from it, FSET
        // when one was given and NSET when not.
        if (with_freq) loop_config(LOOP_FREQ, ppm);
        loop_config(LOOP_DRIFTINIT, 0);
        // Start-up reports events too. They are dropped here, so a test that uses start() sees
        // those that follow it; one that cares about start-up events calls loop_config itself.
        events.clear();
    }
    // Either call can step the clock, so both count.
    size_t steps() const { return clock.count("clock_settime") + clock.count("settimeofday"); }
    // ntp_adjtime calls that changed something
    std::vector<modelclock::LogEntry> kernel_writes() const {
        // Keeps the order of the log, so w[0] is the first call since the log was last cleared.
        std::vector<modelclock::LogEntry> out;
        for (const auto &e : clock.log())
            if (e.call == "ntp_adjtime") out.push_back(e);
        return out;
    }
    disctest::LogFile log;
    ModelClock clock;
    peer p;
};

// (state, offset, mu) -> (result, state, clock action)
TEST_F(discipline, StateTable) {
    // mu is the time since the last update used. The result is 0 for an offset ignored, 1 for one
    // accepted without a step and 2 for a step. slewed means that adjtime ran inside local_clock
    // itself: the last row returns 1 without it, because in SYNC the offset is left for
    // adj_host_clock to work off second by second.
    struct Row {
        const char *name;
        int state;
        double offset;
        u_long mu;
        int result;
        int next;
        bool stepped;
        bool slewed;
    } rows[] = {
        {"FSET steps at once", EVNT_FSET, 0.3, 0, 2, EVNT_SYNC, true, false},
        {"NSET steps, enters FREQ", EVNT_NSET, 0.3, 0, 2, EVNT_FREQ, true, false},
        {"NSET slews the whole offset", EVNT_NSET, 0.01, 0, 1, EVNT_FREQ, false, true},
        {"SYNC holds a spike off", EVNT_SYNC, 0.3, 0, 0, EVNT_SPIK, false, false},
        {"SPIK within the stepout", EVNT_SPIK, 0.3, 299, 0, EVNT_SPIK, false, false},
        {"SPIK after the stepout steps", EVNT_SPIK, 0.3, 300, 2, EVNT_SYNC, true, false},
        {"FREQ within 300 s ignores", EVNT_FREQ, 0.01, 100, 0, EVNT_FREQ, false, false},
        {"FREQ after 300 s enters SYNC", EVNT_FREQ, 0.01, 300, 1, EVNT_SYNC, false, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        clock.clear_log();
        state = r.state;
        clock_epoch = 1000;
        // local_clock sees mu as current_time - clock_epoch. The stepout is inclusive: 1299 - 1000
        // = 299 still holds the spike off, 1300 - 1000 = 300 steps.
        current_time = 1000 + r.mu;
        EXPECT_EQ(local_clock(&p, r.offset), r.result);
        EXPECT_EQ(state, r.next);
        EXPECT_EQ(steps(), r.stepped ? 1u : 0u);
        EXPECT_EQ(clock.count("adjtime") > 0, r.slewed);
        EXPECT_EQ(has_event(EVNT_CLOCKRESET, "+0.300000 s"), r.stepped);
        // A step moves the time under the interval timer, so the timer is set up anew, once per
        // step.
        EXPECT_EQ(reinits, r.stepped ? 1 : 0);
    }
}

TEST_F(discipline, SpikeThenSmallOffsetReturnsToSync) {
    state = EVNT_SYNC;
    EXPECT_EQ(local_clock(&p, 0.3), 0);
    EXPECT_EQ(state, EVNT_SPIK);
    EXPECT_TRUE(has_event(EVNT_SPIK, "+0.300000 s"));
    // Holding a spike off leaves the clock entirely alone: neither a step nor a slew is attempted.
    EXPECT_TRUE(clock.log().empty());
    EXPECT_EQ(local_clock(&p, 0.01), 1);
    EXPECT_EQ(state, EVNT_SYNC);
    EXPECT_TRUE(has_event(EVNT_SYNC));
}

TEST_F(discipline, FreqStateMeasuresTheFrequencyDirectly) {
    start(false);
    EXPECT_EQ(state, EVNT_NSET);
    current_time = 10;
    EXPECT_EQ(local_clock(&p, 0.05), 1);  // slewed whole, FREQ from now
    EXPECT_TRUE(has_event(EVNT_FREQ));
    current_time = 10 + 400;
    EXPECT_EQ(local_clock(&p, 0.02), 1);
    EXPECT_EQ(state, EVNT_SYNC);
    // The first offset was slewed away whole, so what has built up since is due to frequency
    // alone: 0.02 s in 400 s is 50e-6, or 50 PPM.
    EXPECT_DOUBLE_EQ(drift_comp, 0.02 / 400);
    EXPECT_TRUE(has_event(EVNT_FSET, "tempod 50.000 PPM"));
}

TEST_F(discipline, NoStepWithZeroThresholdAndKernelOff) {
    // Started with the kernel allowed, so that it is LOOP_MAX 0 and not the start helper that
    // clears kern_enable.
    start(true, 0, true);
    loop_config(LOOP_MAX, 0);
    EXPECT_EQ(kern_enable, 0);
    state = EVNT_SYNC;
    // 5 s is far past the default step threshold but below the panic limit. With a threshold of 0
    // it is taken as an ordinary offset, with no spike state on the way.
    EXPECT_EQ(local_clock(&p, 5.0), 1);
    EXPECT_EQ(steps(), 0u);
    EXPECT_EQ(state, EVNT_SYNC);
}

TEST_F(discipline, FailedStepLeavesEverythingForTheNextUpdate) {
    // The three calls are alternatives for setting the clock. Leaving one of them working would
    // let the step succeed.
    clock.refuse("clock_settime");
    clock.refuse("settimeofday");
    clock.refuse("stime");
    // 500 - 100 = 400 s is past the stepout of 300 s, so a step is due at once.
    current_time = 500;
    clock_epoch = 100;
    state = EVNT_SPIK;
    EXPECT_EQ(local_clock(&p, 0.3), 0);
    EXPECT_EQ(state, EVNT_SPIK);
    // The epoch stays put, so mu goes on growing and the next large offset is again past the
    // stepout and tries the step once more.
    EXPECT_EQ(clock_epoch, 100u);
    EXPECT_FALSE(has_event(EVNT_CLOCKRESET));
    EXPECT_EQ(reinits, 0);
    EXPECT_TRUE(log.contains("clock step of +0.300000 s failed"));
}

TEST_F(discipline, Panic) {
    state = EVNT_SYNC;
    // local_clock reports the panic by returning -1 and does not exit here; ending the process is
    // left to its caller.
    EXPECT_EQ(local_clock(&p, -2000), -1);
    EXPECT_TRUE(has_event(EVNT_SYSFAULT, "-2000 s; set clock manually within 1000 s."));
    EXPECT_EQ(steps(), 0u);
    allow_panic = 1;  // -g
    // NSET steps at the first update. In SYNC the same offset would first be held off as a spike.
    state = EVNT_NSET;
    EXPECT_EQ(local_clock(&p, -2000), 2);
    EXPECT_EQ(steps(), 1u);
    EXPECT_NEAR(clock.theta_ns() / 1e9, -2000, 1e-3);
}

TEST_F(discipline, FrequencySettings) {
    struct Row {
        double ppm;
        // PPM in, seconds per second out, bounded at 500 PPM either way: 600 becomes 500e-6, and
        // infinity ends at the same bound.
        double expect;
    } rows[] = {{600, 500e-6}, {-600, -500e-6}, {HUGE_VAL, 500e-6}, {12.5, 12.5e-6}};
    for (const auto &r : rows) {
        SetUp();
        start(true, r.ppm);
        EXPECT_DOUBLE_EQ(drift_comp, r.expect) << r.ppm;
        EXPECT_EQ(state, EVNT_FSET);
    }
    // NaN never reaches the frequency
    SetUp();
    // NaN compares false with both bounds, so clamping alone would let it through. It is refused
    // and logged instead, freq_set stays 0, and the start that follows behaves as if no drift
    // value existed.
    loop_config(LOOP_FREQ, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(freq_set, 0);
    start(false);
    EXPECT_EQ(drift_comp, 0.0);
    EXPECT_EQ(state, EVNT_NSET);
    EXPECT_TRUE(log.contains("loop_config: frequency"));
}

TEST_F(discipline, OtherSettings) {
    loop_config(LOOP_PANIC, 10);
    loop_config(LOOP_PHI, 20);
    loop_config(LOOP_MINSTEP, 100);
    loop_config(LOOP_ALLAN, 12.9);
    loop_config(LOOP_CODEC, 3);
    loop_config(7, 1);
    EXPECT_EQ(clock_panic, 10);
    // Given in PPM and held as a fraction: 20 becomes 20e-6. LOOP_CODEC is scaled by 1e-6 as well.
    EXPECT_DOUBLE_EQ(clock_phi, 20e-6);
    // The stepout has a floor of 300 s: 100 ends as 300, while 900 further down is taken as it is.
    EXPECT_EQ(clock_minstep, 300);
    // Held as an integer, so 12.9 loses its fraction.
    EXPECT_EQ(allan_xpt, 12);
    EXPECT_DOUBLE_EQ(clock_codec, 3e-6);
    EXPECT_TRUE(log.contains("loop_config: unsupported option 7"));
    loop_config(LOOP_MINSTEP, 900);
    EXPECT_EQ(clock_minstep, 900);
    EXPECT_EQ(freq_cnt, 300);  // the hold-off was taken at start
}

TEST_F(discipline, QuitMode) {
    struct Row {
        // The two offsets straddle the step threshold of 128 ms, which itself still slews: 0.128
        // goes through adjtime, 0.129 sets the clock.
        double offset;
        const char *line;
        size_t steps;
    } rows[] = {{0.128, "tempod: time slew +0.128000s\n", 0},
                {0.129, "tempod: time set +0.129000s\n", 1}};
    for (const auto &r : rows) {
        SetUp();
        mode_oneset = 1;
        clock.clear_log();
        testing::internal::CaptureStdout();
        // In quit mode local_clock leaves through the exit hook. A status still at -1 afterwards
        // means that it returned instead.
        int status = -1;
        try {
            local_clock(&p, r.offset);
        } catch (const Exit &e) {
            status = e.status;
        }
        // Fetching the text also ends the capture, so it must happen after the catch and before
        // the next row starts a new one.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.line);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(steps(), r.steps);
    }
}

TEST_F(discipline, QuitModeFailureIsNoSuccess) {
    mode_oneset = 1;
    clock.refuse("adjtime");
    testing::internal::CaptureStdout();
    int status = -1;
    try {
        local_clock(&p, 0.01);
    } catch (const Exit &e) {
        status = e.status;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    // A refused slew must not be announced as done. The output still names the offset, and the
    // exit status of 1 tells a calling script that the time was not set.
    EXPECT_EQ(out.find("time slew"), std::string::npos) << out;
    EXPECT_NE(out.find("+0.010000"), std::string::npos) << out;
    EXPECT_FALSE(log.contains("time slew"));
}

TEST_F(discipline, HuffPuffCorrectsTowardsTheMinimumDelay) {
    loop_config(LOOP_HUFFPUFF, 3600);
    // One slot for each 900 s of the window: 3600 / 900 = 4.
    EXPECT_EQ(sys_hufflen, 4);
    state = EVNT_SYNC;
    freq_cnt = 1;  // no frequency training in the way
    p.delay = 0.010;
    local_clock(&p, 0.001);  // sets the minimum
    EXPECT_DOUBLE_EQ(sys_mindly, 0.010);
    p.delay = 0.030;  // 10 ms above the minimum: half of it corrects
    local_clock(&p, 0.020);
    // Half of the delay above the minimum, (0.030 - 0.010) / 2 = 0.010, is taken off the size of
    // the offset: 0.020 becomes 0.010. For a negative offset it is added, so both move towards
    // zero.
    EXPECT_NEAR(last_offset, 0.010, 1e-12);
    local_clock(&p, -0.020);
    EXPECT_NEAR(last_offset, -0.010, 1e-12);
    // the periods roll over; the minimum goes with its period
    for (int i = 0; i < 4; i++) huffpuff();
    EXPECT_EQ(sys_mindly, 1e9);
}

TEST_F(discipline, PollRisesOnlyPastTheCounterAndNotBeyondMaxpoll) {
    state = EVNT_SYNC;
    freq_cnt = 0;
    sys_poll = 6;
    p.maxpoll = 7;
    // An offset of 1e-5 is small against this jitter, so each update speaks for a longer interval
    // and adds sys_poll to the counter.
    clock_jitter = 1e-3;
    int updates = 0;
    while (sys_poll == 6 && updates < 20) {
        local_clock(&p, 1e-5);
        updates++;
    }
    // Five updates reach exactly 30, which is not yet past the limit; the sixth raises the poll.
    EXPECT_EQ(updates, 6);  // 6 x 6 = 36 > 30
    EXPECT_EQ(sys_poll, 7);
    // Six updates made one call: the hook runs when the interval changes, not at each update.
    EXPECT_EQ(polls, std::vector<int>{7});
    for (int i = 0; i < 20; i++) local_clock(&p, 1e-5);
    EXPECT_EQ(sys_poll, 7);
    // At maxpoll the counter is held at its limit instead of growing by 7 an update to 140 or
    // more.
    EXPECT_EQ(tc_counter, 30);
}

TEST_F(discipline, OnceASecondSlewAndDispersion) {
    state = EVNT_SYNC;
    freq_cnt = 0;
    sys_poll = 6;
    pll_control = 0;
    drift_comp = 10e-6;
    clock_offset = 0.001024;
    sys_rootdisp = 0;
    adj_host_clock();
    // The dispersion grows by clock_phi, 15 PPM by default, for the second that passed.
    EXPECT_DOUBLE_EQ(sys_rootdisp, 15e-6);
    EXPECT_DOUBLE_EQ(clock_offset, 0.001024 - 0.001024 / (16 * 64));
    ASSERT_EQ(clock.count("adjtime"), 1u);
    // 0.001024 / (16 x 64) is 1 us of phase, where 64 is 2 to the power sys_poll; the frequency of
    // 10 PPM adds 10 us for the second.
    EXPECT_EQ(clock.log().back().arg("usec"), 11);
    // the start-up hold-off slews with time constant 2 and counts down
    freq_cnt = 2;
    clock_offset = 0.0032;
    adj_host_clock();
    // 0.0032 / (16 x 2) = 0.0001.
    EXPECT_DOUBLE_EQ(clock_offset, 0.0032 - 0.0001);
    EXPECT_EQ(freq_cnt, 1);
    // bounded at 500 PPM in all
    freq_cnt = 0;
    clock_offset = 1.0;
    drift_comp = 400e-6;
    adj_host_clock();
    // 1.0 / 1024 would be about 977 us. Frequency comes first and takes 400 of the 500 us allowed
    // in one second, which leaves 100 us for the phase.
    EXPECT_NEAR(clock_offset, 1.0 - 100e-6, 1e-12);
}

// --- the kernel path

TEST_F(discipline, KernelStartAndUpdate) {
    start(true, 5, true);
    ASSERT_EQ(pll_control, 1);
    auto w = kernel_writes();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0].arg("modes"), 0x103d);
    EXPECT_EQ(w[1].arg("modes"), 0x1002);
    // The kernel takes frequency in PPM scaled by 2^16, so 5 PPM is 5 x 65536 = 327680.
    EXPECT_EQ(w[1].arg("freq"), static_cast<long>(5e-6 * 65536e6));
    state = EVNT_SYNC;
    freq_cnt = 0;
    sys_poll = 8;
    p.minpoll = 6;
    struct Row {
        double offset;
        long usec;
        int leap;
        long status;
    } rows[] = {{1.5e-6, 2, 0, STA_PLL}, {-2.5e-6, -3, 1, STA_PLL | STA_INS},
                {100e-6, 100, 2, STA_PLL | STA_DEL}};
    for (const auto &r : rows) {
        clock.clear_log();
        sys_leap = r.leap;
        sys_rootdelay = 0.0000038;
        sys_rootdisp = 0.0000009;
        last_offset = r.offset;  // jitter stays at the floor
        EXPECT_EQ(local_clock(&p, r.offset), 1);
        w = kernel_writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].arg("modes"), 0x103d);
        EXPECT_EQ(w[0].arg("offset"), r.usec);
        EXPECT_EQ(w[0].arg("constant"), 4);
        EXPECT_EQ(w[0].arg("status"), r.status);
        // Half the root delay plus the root dispersion: 1.9 + 0.9 = 2.8 us.
        EXPECT_EQ(w[0].arg("maxerror"), 2);  // 2.8 us truncated
        EXPECT_EQ(w[0].arg("esterror"), static_cast<long>(clock_jitter * 1e6));
    }
    // the kernel amortises the phase: the daemon slews nothing
    clock.clear_log();
    adj_host_clock();
    EXPECT_EQ(clock.count("adjtime"), 0u);
}

TEST_F(discipline, KernelPpsTransitionsOnly) {
    start(true, 0, true);
    state = EVNT_SYNC;
    freq_cnt = 0;
    auto pps_events = [](const char *prefix) {
        int n = 0;
        // rfind with position 0 looks at the start of the text alone, which makes it a prefix
        // test; the bool adds 0 or 1.
        for (const auto &e : events) n += e.code == EVNT_KERN && e.text.rfind(prefix, 0) == 0;
        return n;
    };
    pps_enable = 1;
    local_clock(&p, 1e-6);
    EXPECT_TRUE(has_event(EVNT_KERN, "PPS enabled"));
    pll_status |= STA_PPSTIME;  // what a kernel with a PPS signal reports
    local_clock(&p, 1e-6);
    // Still one event after the second update: PPS is reported when it changes, not while it
    // lasts.
    EXPECT_EQ(pps_events("PPS enabled"), 1);
    events.clear();
    pps_enable = 0;
    pll_status |= STA_PPSTIME;
    local_clock(&p, 1e-6);
    EXPECT_TRUE(has_event(EVNT_KERN, "PPS disabled"));
    events.clear();
    local_clock(&p, 1e-6);
    // The shorter prefix covers both the enabled and the disabled text.
    EXPECT_EQ(pps_events("PPS"), 0);
}

TEST_F(discipline, KernelMissingRaisesSigsys) {
    clock.refuse_kernel(KernelRefusal::sigsys);
    // Called directly because start() would clear the events that are checked below. A kernel
    // without the call is a normal case: the daemon's loop takes over with no event and no log
    // line.
    loop_config(LOOP_DRIFTINIT, 0);
    EXPECT_EQ(pll_control, 0);
    EXPECT_FALSE(has_event(EVNT_KERN));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(discipline, KernelRefusingWritesFallsBackToTheDaemon) {
    clock.refuse_kernel(KernelRefusal::eperm);
    start(true, 20, true);
    EXPECT_EQ(pll_control, 0);
    EXPECT_FALSE(has_event(EVNT_KERN, "kernel time sync enabled"));
    EXPECT_EQ(log.count("ntp_adjtime"), 1) << log.lines().size();
    EXPECT_DOUBLE_EQ(drift_comp, 20e-6);
    state = EVNT_SYNC;
    freq_cnt = 0;
    clock.clear_log();
    local_clock(&p, 0.001);
    adj_host_clock();
    // After the refusal at start-up the kernel is left alone, so updates neither repeat the call
    // nor log the error again.
    EXPECT_EQ(kernel_writes().size(), 0u);
    EXPECT_EQ(clock.count("adjtime"), 1u);
    EXPECT_EQ(log.count("ntp_adjtime"), 1);
}

// A kernel that refuses an update after it took the drift frequency: the
// daemon's own loop must not add that frequency a second time. It is set
// back to 0 where the kernel allows; else it is left out of the slew.
TEST_F(discipline, KernelRefusingLaterLeavesNoFrequencyTwice) {
    struct Row {
        const char *name;
        double drift_ppm;
        int refusals;       // ntp_adjtime writes refused from the update on
        long kernel_after;  // the kernel's frequency afterwards, PPM
        bool daemon_slews_drift;
        int kept_notices;
    } rows[] = {
        {"refuses everything: kernel keeps it", -20, -1, -20, false, 1},
        {"refuses the update only: set back to 0", -20, 1, 0, true, 0},
        {"never held a frequency", 0, -1, 0, true, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        loopfilter_reset();
        init_loopfilter();
        // Lifts the refusals left by the row before. Otherwise start-up itself would be refused
        // and the kernel loop would not be running when the row begins.
        clock.refuse("ntp_adjtime", 0);
        start(true, r.drift_ppm, true);
        ASSERT_EQ(pll_control, 1);
        // -1 refuses without end. With 1, the update is refused but the write that sets the
        // frequency back to 0 gets through.
        clock.refuse("ntp_adjtime", r.refusals);
        state = EVNT_SYNC;
        freq_cnt = 0;
        clock.clear_log();
        // The log spans the rows, so notices are counted as a difference.
        int notices = log.count("kernel keeps frequency");
        local_clock(&p, 0.0);
        EXPECT_EQ(pll_control, 0);
        EXPECT_EQ(log.count("kernel keeps frequency") - notices, r.kept_notices);
        EXPECT_EQ(clock.snapshot().p.kfreq, static_cast<long>(r.kernel_after * 65536));
        EXPECT_NEAR(drift_comp, r.drift_ppm * 1e-6, 1e-9);
        // what the clock runs at in all: the kernel's share plus the slew's
        clock.clear_log();
        // With no phase left, the slew shows the frequency share alone.
        clock_offset = 0;
        adj_host_clock();
        ASSERT_LE(clock.count("adjtime"), 1u);  // a slew of 0 is not made
        long slew_us = clock.count("adjtime") ? static_cast<long>(clock.log().back().arg("usec")) : 0;
        EXPECT_EQ(slew_us, r.daemon_slews_drift ? static_cast<long>(r.drift_ppm) : 0);
        // 1 PPM is 1 us in a second, so the two shares add directly: -20 from the kernel and 0
        // from the slew, or 0 and -20. Counted twice, the sum would be -40.
        EXPECT_EQ(slew_us + r.kernel_after, static_cast<long>(r.drift_ppm));
    }
}

TEST_F(discipline, DisabledKernelIsNotTouchedAtStartUp) {
    select_loop(0);
    start(true, 7);
    EXPECT_EQ(kernel_writes().size(), 0u);
    EXPECT_EQ(pll_control, 0);
    // enabling it later probes and starts it, moving the frequency there
    select_loop(1);
    EXPECT_EQ(pll_control, 1);
    auto w = kernel_writes();
    // The first write probes and sets up the loop; the second hands over the frequency the daemon
    // has held so far.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].arg("freq"), static_cast<long>(7e-6 * 65536e6));
    EXPECT_TRUE(has_event(EVNT_KERN, "kernel time sync enabled"));
    // and off again: reported, frequency handed back to the daemon
    events.clear();
    select_loop(0);
    EXPECT_TRUE(has_event(EVNT_KERN, "kernel time sync disabled"));
    EXPECT_TRUE(has_event(EVNT_FSET, "tempod 7.000 PPM"));
}

}  // namespace
