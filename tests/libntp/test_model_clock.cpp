// The model clock through the clock seam, on a manual time base.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "clock_seam.h"
#include "model_clock_seam.h"

namespace {

using modelclock::KernelRefusal;
using modelclock::ModelClock;
using modelclock::NS;

constexpr std::int64_t MS = 1000000;
constexpr std::int64_t US = 1000;
constexpr std::int64_t T0 = 1767225600 * NS;  // 2026-01-01 00:00:00 UTC

// One call through the seam with a zeroed timex, so fields that fill does not set are 0. fill is a
// plain function pointer: lambdas passed here cannot capture, and tests with a run-time value
// build their own timex. out receives the structure as the call left it, which is how tests read
// the state back, usually with modes 0.
int kernel(unsigned modes, void (*fill)(timex &) = nullptr, timex *out = nullptr) {
    timex tx;
    std::memset(&tx, 0, sizeof tx);
    tx.modes = modes;
    if (fill) fill(tx);
    int r = seam_ntp_adjtime(&tx);
    if (out) *out = tx;
    return r;
}

// The status as a daemon sets it, with a maximum error far from the limit
// (past it the kernel reports the clock unsynchronised).
int set_status(long status) {
    timex tx;
    std::memset(&tx, 0, sizeof tx);
    tx.modes = ADJ_STATUS | ADJ_MAXERROR;
    tx.status = static_cast<int>(status);
    // In microseconds. It grows by 500 a second, so the limit of 16000000 is about 31998 s away,
    // well beyond the hour that the leap second test runs.
    tx.maxerror = 1000;
    return seam_ntp_adjtime(&tx);
}

// This is a read that the model counts. In strict mode a second read at the same moment comes back
// 1 ns later, so tests that compare exact values take care how often they read; theta_ns and
// snapshot give the state without this function.
std::int64_t read_ns() {
    timespec ts{};
    EXPECT_EQ(seam_clock_gettime(CLOCK_REALTIME, &ts), 0);
    return static_cast<std::int64_t>(ts.tv_sec) * NS + ts.tv_nsec;
}

TEST(model_clock, starts_as_the_kernel_reads_here) {
    ModelClock mc(T0);
    timex tx;
    // TIME_ERROR is a successful result here: it says that the clock is unsynchronised, while a
    // refused call returns -1. Several tests below expect it from calls that worked.
    EXPECT_EQ(kernel(0, nullptr, &tx), TIME_ERROR);
    EXPECT_EQ(tx.status, STA_UNSYNC);
    EXPECT_EQ(tx.freq, 0);
    EXPECT_EQ(tx.maxerror, 16000000);
    EXPECT_EQ(tx.esterror, 16000000);
    EXPECT_EQ(tx.constant, 2);
    EXPECT_EQ(tx.precision, 1);
    // Frequencies are in units of 2^-16 ppm, so this is 500 * 65536, or 500 ppm.
    EXPECT_EQ(tx.tolerance, 32768000);
    EXPECT_EQ(tx.tick, 10000);
    EXPECT_EQ(tx.time.tv_sec, T0 / NS);
    EXPECT_EQ(mc.count("ntp_adjtime"), 0u);  // reads are not logged
}

TEST(model_clock, adjtime_slews_at_500_us_per_second) {
    ModelClock mc(T0);
    // old starts at -1 so that the zeros checked below must have been written by the call.
    timeval d = {0, 10000}, old = {-1, -1};
    ASSERT_EQ(seam_adjtime(&d, &old), 0);
    EXPECT_EQ(old.tv_sec, 0);
    EXPECT_EQ(old.tv_usec, 0);
    mc.advance(10 * NS);
    // At 500 us a second, 10 s make 5 ms, half of the 10 ms asked for. The rest takes another 10
    // s, after which the clock stays put.
    EXPECT_EQ(mc.theta_ns(), 5 * MS);
    mc.advance(10 * NS);
    EXPECT_EQ(mc.theta_ns(), 10 * MS);
    mc.advance(10 * NS);
    EXPECT_EQ(mc.theta_ns(), 10 * MS);  // done

    // a new call replaces the slew in progress and returns its remainder
    timeval d2 = {0, 10000};
    ASSERT_EQ(seam_adjtime(&d2, nullptr), 0);
    mc.advance(10 * NS);
    timeval neg = {0, -2000};
    ASSERT_EQ(seam_adjtime(&neg, &old), 0);
    EXPECT_EQ(old.tv_sec, 0);
    // 5 ms of the second slew were done in 10 s, so 5000 us are handed back and dropped in favour
    // of the new -2 ms.
    EXPECT_EQ(old.tv_usec, 5000);
    mc.advance(10 * NS);
    // The first slew gave 10 ms and the replaced one 5 ms. The last needs 4 s for its -2 ms and is
    // over well before the 10 s end, leaving 13 ms.
    EXPECT_EQ(mc.theta_ns(), 15 * MS - 2 * MS);

    ASSERT_EQ(mc.count("adjtime"), 3u);
    EXPECT_EQ(mc.log()[0].arg("usec"), 10000);
    EXPECT_EQ(mc.log()[2].arg("old_usec"), 5000);
}

TEST(model_clock, adjtime_limit_is_the_c_librarys) {
    ModelClock mc(T0);
    // INT_MAX microseconds are about 2147 s, and the C library stays two seconds below that. It
    // compares whole seconds, so 2145.999999 s still passes and 2146 s does not.
    timeval ok = {2145, 999999}, over = {2146, 0}, under = {-2146, 0};
    EXPECT_EQ(seam_adjtime(&ok, nullptr), 0);
    errno = 0;
    EXPECT_EQ(seam_adjtime(&over, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(seam_adjtime(&under, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(mc.log().size(), 3u);
    EXPECT_EQ(mc.log()[1].err, EINVAL);
    EXPECT_EQ(mc.snapshot().slew_ns, (2145 * 1000000LL + 999999) * US);  // failures change nothing
}

TEST(model_clock, frequency_error_and_kernel_frequency_add) {
    ModelClock mc(T0);
    mc.set_freq_error(50);
    mc.advance(NS);
    EXPECT_EQ(mc.theta_ns(), 50 * US);
    // -3276800 is -50 * 65536, or -50 ppm, which cancels the clock's own error of 50 ppm. Theta
    // therefore stays at 50 us for the next 100 s.
    ASSERT_EQ(kernel(MOD_FREQUENCY, [](timex &t) { t.freq = -3276800; }), TIME_ERROR);
    mc.advance(100 * NS);
    EXPECT_EQ(mc.theta_ns(), 50 * US);

    // tick - 10000 us changes the rate by 100 ppm per us
    ASSERT_EQ(kernel(ADJ_TICK, [](timex &t) { t.tick = 10001; }), TIME_ERROR);
    mc.advance(NS);
    // One microsecond more per tick of 10000 us is 100 ppm, which adds 100 us in this second to
    // the 50 us already there.
    EXPECT_EQ(mc.theta_ns(), 150 * US);
}

TEST(model_clock, kernel_limits) {
    ModelClock mc(T0);
    timex tx;
    // A frequency out of range is cut to the limit without an error, unlike the tick values below,
    // which are refused with EINVAL.
    kernel(MOD_FREQUENCY, [](timex &t) { t.freq = 600L << 16; });
    kernel(0, nullptr, &tx);
    EXPECT_EQ(tx.freq, 500L << 16);
    kernel(MOD_FREQUENCY, [](timex &t) { t.freq = -(600L << 16); });
    kernel(0, nullptr, &tx);
    EXPECT_EQ(tx.freq, -(500L << 16));

    // The nearest values outside the accepted range of 9000 to 11000, which is 10 % either side of
    // 10000.
    for (long tick : {8999L, 11001L}) {
        errno = 0;
        timex t;
        std::memset(&t, 0, sizeof t);
        t.modes = ADJ_TICK;
        t.tick = tick;
        EXPECT_EQ(seam_ntp_adjtime(&t), -1) << tick;
        EXPECT_EQ(errno, EINVAL) << tick;
    }
    kernel(0, nullptr, &tx);
    EXPECT_EQ(tx.tick, 10000);

    // the offset is clamped to 0.5 s; the status keeps its read-only bits
    set_status(STA_PLL | STA_CLOCKERR);
    kernel(MOD_OFFSET, [](timex &t) { t.offset = 900000; });
    kernel(0, nullptr, &tx);
    EXPECT_EQ(tx.offset, 500000);
    EXPECT_EQ(tx.status, STA_PLL);
}

TEST(model_clock, nano_and_micro_switch_the_offset_unit) {
    ModelClock mc(T0);
    timex tx;
    // The switch to nanoseconds takes effect before the offset of the same call is read: 1000000
    // counts as ns and gives 1 ms. In microseconds it would be a whole second and be clamped to
    // 0.5 s.
    kernel(ADJ_STATUS | ADJ_NANO | ADJ_OFFSET, [](timex &t) {
        t.status = STA_PLL;
        t.offset = 1000000;
    });
    EXPECT_EQ(mc.snapshot().koffset_ns, 1 * MS);
    kernel(0, nullptr, &tx);
    EXPECT_EQ(tx.status, STA_PLL | STA_NANO);
    EXPECT_EQ(tx.offset, 1000000);
    // The stored offset is not touched by the change of unit. The same 1 ms now reads as 1000 us,
    // and STA_NANO is gone from the status.
    kernel(ADJ_MICRO, nullptr, &tx);
    EXPECT_EQ(tx.status, STA_PLL);
    EXPECT_EQ(tx.offset, 1000);
}

// The kernel loop, worked out by hand from Linux's rules (see model_clock.h):
// each case runs its calls, each after its pause, and checks what the last
// call returned (and theta then). Folds fall on the whole seconds after T0.
constexpr long X = LONG_MIN;  // not checked
constexpr long NANO_PLL = STA_PLL | STA_NANO;

// Brace lists such as Call{0, modes} fill the first two members, so those must stay in front.
// Members left at 0 are still copied into the timex; modes decides which of them count.
struct Call {
    double after_s;
    unsigned modes;
    long offset = 0, freq = 0, status = 0, constant = 0, maxerror = 0;
    long sec = 0, usec = 0;  // ADJ_SETOFFSET
};
// result has no "not checked" value: a case that leaves the clock unsynchronised must state
// TIME_ERROR, since TIME_OK is assumed. err matters only with a result of -1. Designated
// initialisers must follow the order of the members here.
struct Want {
    int result = TIME_OK;
    int err = 0;
    long freq = X, offset = X, status = X, constant = X, maxerror = X;
    std::int64_t theta = X;
};
struct LoopCase {
    const char *what;
    std::vector<Call> calls;
    Want want;
};

// The loop on, nanosecond units, constant 0 (c' 0: a quarter folded each
// second), maxerror 0; with an offset when one is given.
Call nano0(long offset = 0, unsigned more = 0, long status = NANO_PLL) {
    // An offset of 0 sends no ADJ_OFFSET. The loop then starts without an update, and the interval
    // of the first real update counts from this call.
    Call c{0, ADJ_STATUS | ADJ_NANO | ADJ_TIMECONST | ADJ_MAXERROR | (offset ? ADJ_OFFSET : 0u) | more};
    c.status = status;
    c.offset = offset;
    return c;
}
// Unlike nano0, this sends ADJ_OFFSET even for 0, which is a real update: it replaces the offset
// left and can clear STA_MODE.
Call offset_after(double s, long offset) {
    Call c{s, ADJ_OFFSET};
    c.offset = offset;
    return c;
}
Call read_after(double s, unsigned modes = 0) { return Call{s, modes}; }

// Worked numbers: 1000000 ns after 8 s at c' 0 give 1000000 * 8 / 2^8 = 31250 ns/s, or 31.25 ppm,
// times 65536 = 2048000. At 256 s with STA_FLL, 1000000 / 256 / 4, about 976.6 ns/s, comes on top:
// 2112000. An offset of 1000000 folds to 750000, then 562500, and the first 250000 are slewed by
// the end of second 2. In the step case half of that quarter is done at 1.5 s, 125000, and 1 ppm
// over 3 s adds 3000.
const LoopCase loop_cases[] = {
    // phase-locked loop: o * min(secs, 2^(3 + c')) / 2^(2 (4 + c')), ns/s
    {"one update 8 s after the loop started: 31.25 ppm",
     {nano0(), offset_after(8, 1000000)}, {.freq = 2048000, .offset = 1000000, .status = NANO_PLL}},
    {"the interval is clamped to 2^(3 + c')", {nano0(), offset_after(100, 1000000)}, {.freq = 2048000}},
    {"negative offsets move it down", {nano0(), offset_after(8, -1000000)}, {.freq = -2048000}},
    {"three updates add up", {nano0(), offset_after(8, 1000000), offset_after(8, 1000000),
                              offset_after(8, 1000000)}, {.freq = 6144000}},
    {"micro units: constant 2 is c' 6, reported as set",
     {[] { Call c{0, ADJ_STATUS | ADJ_TIMECONST | ADJ_MAXERROR}; c.status = STA_PLL; c.constant = 2;
           // Without ADJ_NANO the offset is in microseconds: 1000 us are 1000000 ns. With c' 6,
           // 1000000 * 64 / 2^20 is about 61.04 ns/s, which is 4000 in units of 2^-16 ppm.
           return c; }(),
      offset_after(64, 1000)},
     {.freq = 4000, .offset = 1000, .status = STA_PLL, .constant = 2}},
    {"the first offset with the loop turned on moves no frequency",
     {[] { Call c = nano0(0, 0, STA_NANO); return c; }(),
      [] { Call c{100, ADJ_STATUS | ADJ_OFFSET}; c.status = STA_PLL; c.offset = 1000000; return c; }()},
     {.freq = 0, .offset = 1000000}},
    {"STA_FREQHOLD: the offset is taken, the frequency kept",
     {[] { Call c = nano0(0, ADJ_FREQUENCY, NANO_PLL | STA_FREQHOLD); c.freq = 65536; return c; }(),
      offset_after(8, 1000000)},
     {.freq = 65536, .offset = 1000000, .status = NANO_PLL | STA_FREQHOLD}},
    // frequency-locked loop: o / secs / 4 from 256 s with STA_FLL, past 2048 s without
    {"FLL at 256 s with STA_FLL, STA_MODE set",
     {nano0(0, 0, NANO_PLL | STA_FLL), offset_after(256, 1000000)},
     {.freq = 2112000, .status = NANO_PLL | STA_FLL | STA_MODE}},
    {"no FLL below 256 s", {nano0(0, 0, NANO_PLL | STA_FLL), offset_after(255, 1000000)},
     {.freq = 2048000, .status = NANO_PLL | STA_FLL}},
    {"FLL past 2048 s without STA_FLL", {nano0(), offset_after(2049, 2049000)},
     {.freq = 4212736, .status = NANO_PLL | STA_MODE}},
    {"no FLL at 2048 s without STA_FLL", {nano0(), offset_after(2048, 2048000)},
     {.freq = 4194304, .status = NANO_PLL}},
    {"STA_MODE cleared by the next update", {nano0(), offset_after(2049, 2049000),
                                             offset_after(8, 0)},
     {.freq = 4212736, .status = NANO_PLL}},
    // the offset left, folded each second: a quarter at c' 0, slewed over the next second
    {"after 1 s: folded once, nothing slewed yet", {nano0(1000000), read_after(1)},
     {.offset = 750000, .theta = 0}},
    {"after 2 s: the first quarter slewed", {nano0(1000000), read_after(2)},
     {.offset = 562500, .theta = 250000}},
    {"after 2.5 s: half the second fold", {nano0(1000000), read_after(2.5)},
     {.offset = 562500, .theta = 343750}},
    {"after 3 s", {nano0(1000000), read_after(3)}, {.offset = 421875, .theta = 437500}},
    {"a new offset leaves the fold in progress going", {nano0(1000000), offset_after(1.5, 0),
                                                        read_after(1.5)},
     {.offset = 0, .theta = 250000}},
    {"micro constant 0 is c' 4: a 64th a second",
     {[] { Call c{0, ADJ_STATUS | ADJ_TIMECONST | ADJ_MAXERROR | ADJ_OFFSET}; c.status = STA_PLL;
           // 64000 us are 64000000 ns. The first fold takes a 64th, 1000000, and the second takes
           // 984375 of the remaining 63000000. That leaves 62015625 ns, read as 62015 us, with
           // only the first fold slewed by then.
           c.offset = 64000; return c; }(),
      read_after(2)},
     {.offset = 62015, .theta = 1000000}},
    // maximum error, synchronisation state, return codes
    {"maxerror grows 500 us a second", {nano0(), read_after(3)}, {.maxerror = 1500}},
    {"at 16 s still synchronised",
     {[] { Call c = nano0(); c.maxerror = 15999000; return c; }(), read_after(2)},
     {.status = NANO_PLL, .maxerror = 16000000}},
    {"past 16 s: STA_UNSYNC, TIME_ERROR",
     {[] { Call c = nano0(); c.maxerror = 15999000; return c; }(), read_after(3)},
     {.result = TIME_ERROR, .status = NANO_PLL | STA_UNSYNC, .maxerror = 16000000}},
    {"STA_PPSTIME without a PPS signal: TIME_ERROR", {nano0(0, 0, NANO_PLL | STA_PPSTIME)},
     {.result = TIME_ERROR}},
    // steps clear the loop, keep the frequency
    {"ADJ_SETOFFSET of 0: offset and fold in progress gone, maxerror 16 s",
     {[] { Call c = nano0(1000000, ADJ_FREQUENCY); c.freq = 65536; return c; }(),
      [] { Call c{1.5, ADJ_SETOFFSET | ADJ_NANO}; return c; }(), read_after(1.5)},
     {.result = TIME_ERROR, .freq = 65536, .offset = 0, .status = NANO_PLL | STA_UNSYNC,
      .maxerror = 16000000, .theta = 125000 + 3000}},
    {"ADJ_SETOFFSET by a timeval",
     {[] { Call c{0, ADJ_SETOFFSET}; c.sec = -1; c.usec = 500000; return c; }()},
     {.result = TIME_ERROR, .theta = -500000000}},
    // single shot (adjtime's call): the old slew back, or read without change
    {"single shot returns the slew left",
     {[] { Call c{0, ADJ_OFFSET_SINGLESHOT}; c.offset = 10000; return c; }(),
      [] { Call c{4, ADJ_OFFSET_SINGLESHOT}; return c; }()},
     {.result = TIME_ERROR, .offset = 8000, .theta = 2000000}},
    {"single shot read changes nothing",
     {[] { Call c{0, ADJ_OFFSET_SINGLESHOT}; c.offset = 10000; return c; }(),
      read_after(4, ADJ_OFFSET_SS_READ), read_after(2, ADJ_OFFSET_SS_READ)},
     {.result = TIME_ERROR, .offset = 7000, .theta = 3000000}},
    // bad input: clamped, ignored or refused as Linux does
    {"an offset beyond 0.5 s (us) is clamped, the frequency to 500 ppm",
     {[] { Call c{0, ADJ_STATUS | ADJ_TIMECONST | ADJ_MAXERROR}; c.status = STA_PLL;
           // Microsecond units add 4, so -4 gives c' 0. The offset is first cut to 0.5 s;
           // 500000000 * 8 / 2^8 would then be 15625 ppm, far beyond the limit of 500.
           c.constant = -4; return c; }(),
      offset_after(8, 900000)},
     {.freq = 500L << 16, .offset = 500000, .constant = 0}},
    {"an offset beyond 0.5 s (ns) is clamped", {nano0(), offset_after(0, -600000000)},
     {.offset = -500000000}},
    {"a huge offset (us) is clamped", {nano0(0, ADJ_MICRO), offset_after(0, LONG_MAX)},
     {.offset = 500000}},
    {"a frequency beyond 500 ppm is clamped",
     {[] { Call c{0, ADJ_FREQUENCY}; c.freq = -(600L << 16); return c; }()},
     {.result = TIME_ERROR, .freq = -(500L << 16)}},
    {"a frequency whose scaling overflows: EINVAL",
     {[] { Call c{0, ADJ_FREQUENCY}; c.freq = LONG_MAX; return c; }()},
     {.result = -1, .err = EINVAL}},
    {"a time constant above 10 is clamped, the loop's too",
     {[] { Call c = nano0(); c.constant = 15; return c; }(), offset_after(8192, 1000000)},
     {.freq = 4000, .status = NANO_PLL | STA_MODE, .constant = 10}},
    {"unknown mode bits are ignored",
     {[] { Call c = nano0(0, 0x0040 | 0x0400 | 0x0800); return c; }()},
     {.status = NANO_PLL}},
    {"the adjtime bit without the single shot: EINVAL", {Call{0, 0x8000}},
     {.result = -1, .err = EINVAL}},
};

TEST(model_clock, kernel_loop_table) {
    for (const auto &c : loop_cases) {
        SCOPED_TRACE(c.what);
        // A new clock for each case, so that no frequency, offset or status is carried over from
        // the case before.
        ModelClock mc(T0);
        // Declared outside the inner loop because the checks look at what the last call wrote into
        // it; results of earlier calls are dropped.
        timex tx{};
        int r = 0;
        for (const Call &call : c.calls) {
            mc.advance(static_cast<std::int64_t>(call.after_s * 1e9));
            // The previous call filled tx with the clock's state. Without clearing, those values
            // would go back in as input.
            std::memset(&tx, 0, sizeof tx);
            tx.modes = call.modes;
            tx.offset = call.offset;
            tx.freq = call.freq;
            tx.status = static_cast<int>(call.status);
            tx.constant = call.constant;
            tx.maxerror = call.maxerror;
            tx.time.tv_sec = call.sec;
            // With ADJ_NANO in modes this field carries nanoseconds in spite of its name.
            tx.time.tv_usec = call.usec;
            errno = 0;
            r = seam_ntp_adjtime(&tx);
        }
        const Want &w = c.want;
        EXPECT_EQ(r, w.result);
        if (w.result == -1) {
            // After a failed call only errno is compared; the fields of tx are not looked at.
            EXPECT_EQ(errno, w.err);
            continue;
        }
        if (w.freq != X) {
            EXPECT_EQ(tx.freq, w.freq);
        }
        if (w.offset != X) {
            EXPECT_EQ(tx.offset, w.offset);
        }
        if (w.status != X) {
            EXPECT_EQ(tx.status, w.status);
        }
        if (w.constant != X) {
            EXPECT_EQ(tx.constant, w.constant);
        }
        if (w.maxerror != X) {
            EXPECT_EQ(tx.maxerror, w.maxerror);
        }
        if (w.theta != X) {
            // No time passes between the last call and this check, so theta belongs to the moment
            // of that call.
            EXPECT_EQ(mc.theta_ns(), w.theta);
        }
    }
}

// The closed form against the kernel's own per-second arithmetic: the offset
// in ns * 2^32, a fold each second shifting it right by 2 + c' (toward zero),
// that chunk slewed evenly over the next second. Offsets at odd moments,
// reads in between, several time constants. The model rounds to a
// nanosecond at each change point (an offset here), so they may part by up
// to a nanosecond for each.
TEST(model_clock, kernel_phase_agrees_with_the_per_second_loop) {
    for (int tc : {0, 3, 6}) {
        SCOPED_TRACE(tc);
        ModelClock mc(T0);
        // STA_FREQHOLD keeps the offsets from moving the frequency, which stays 0. Theta then
        // consists of the phase slew alone and can be set against slewed.
        kernel(ADJ_STATUS | ADJ_NANO | ADJ_TIMECONST | ADJ_MAXERROR | ADJ_FREQUENCY,
               [](timex &t) { t.status = STA_PLL | STA_FREQHOLD | STA_NANO; });
        timex tx{};
        tx.modes = ADJ_TIMECONST;
        // Given in a second call because the lambda above cannot capture tc. STA_NANO is already
        // on, so tc is taken as c' itself and not raised by 4.
        tx.constant = tc;
        seam_ntp_adjtime(&tx);
        // the reference, in 1/10 s steps
        __int128 koff = 0;     // ns * 2^32
        __int128 chunk = 0;    // ns * 2^32 over this second
        double slewed = 0;     // ns
        // A fixed seed for each time constant, so a failure shows up again at the same tenth.
        std::uint64_t rng = 12345 + tc;
        int changes = 0;
        for (int tenth = 1; tenth <= 600; ++tenth) {
            // The tenth that ends now still belongs to the running chunk, so it is added before a
            // fold at the whole second puts a new chunk in place.
            slewed += static_cast<double>(chunk) / 4294967296.0 / 10;
            mc.advance(NS / 10);
            if (tenth % 10 == 0) {  // a fold at the whole second
                __int128 mag = koff < 0 ? -koff : koff;
                // The shift works on the magnitude and the sign is put back afterwards, because
                // shifting a negative number right would round down instead of toward zero.
                chunk = (mag >> (2 + tc)) * (koff < 0 ? -1 : 1);
                koff -= chunk;
            }
            rng = rng * 6364136223846793005ull + 1442695040888963407ull;
            // The top four bits are 0 about once in 16 steps, which makes some 37 new offsets in
            // the 600 tenths.
            if ((rng >> 60) == 0) {  // now and then a new offset
                // The remainder runs from 0 to 2000000, so offsets lie between -1000000 and
                // 1000000 ns, within the 0.5 s limit.
                long o = static_cast<long>((rng >> 20) % 2000001) - 1000000;
                tx = timex{};
                tx.modes = ADJ_OFFSET;
                tx.offset = o;
                seam_ntp_adjtime(&tx);
                // Only the offset left is replaced. chunk keeps running to the end of its second,
                // as the model must do with a fold in progress.
                koff = static_cast<__int128>(o) << 32;
                ++changes;
            }
            // 7 and 10 have no common factor, so the comparisons fall on all ten tenths of a
            // second in turn, not just next to the folds.
            if (tenth % 7 == 0) {
                ASSERT_NEAR(static_cast<double>(mc.theta_ns()), slewed, 1.0 + changes) << tenth;
                ASSERT_NEAR(static_cast<double>(mc.snapshot().koffset_ns),
                            static_cast<double>(koff) / 4294967296.0, 1.0 + changes)
                    << tenth;
            }
        }
    }
}

TEST(model_clock, a_step_ends_the_slew_and_clears_the_kernel_offset) {
    ModelClock mc(T0);
    kernel(ADJ_STATUS | ADJ_OFFSET | ADJ_FREQUENCY, [](timex &t) {
        t.status = STA_PLL;
        t.offset = 300000;
        t.freq = 65536;  // 1 ppm
    });
    // A slew of a full second would run for 2000 s, so it is certainly still in progress when the
    // step comes.
    timeval d = {1, 0};
    seam_adjtime(&d, nullptr);
    mc.advance(NS);
    timeval to = {static_cast<time_t>(T0 / NS) + 100, 0};
    ASSERT_EQ(seam_settimeofday(&to, nullptr), 0);
    auto s = mc.snapshot();
    EXPECT_EQ(s.model_ns, T0 + 100 * NS);
    EXPECT_EQ(s.slew_ns, 0);
    EXPECT_EQ(s.koffset_ns, 0);
    EXPECT_EQ(s.p.kfreq, 65536);
    EXPECT_TRUE(s.p.status & STA_UNSYNC);
    EXPECT_EQ(s.state, TIME_ERROR);
    mc.advance(NS);
    // A slew that had survived the step would add 500 us here. The 1000 ns are what 1 ppm makes in
    // one second, which shows that the frequency is kept.
    EXPECT_EQ(mc.snapshot().model_ns, T0 + 101 * NS + 1000);  // only the 1 ppm

    // clock_settime and ADJ_SETOFFSET step too
    timespec ts = {static_cast<time_t>(T0 / NS), 5};
    ASSERT_EQ(seam_clock_settime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(mc.snapshot().model_ns, T0 + 5);
    // -1 s plus 500000000 ns is a step of -0.5 s. The sign sits in the seconds alone, and the
    // fraction stays positive.
    kernel(ADJ_SETOFFSET | ADJ_NANO, [](timex &t) {
        t.time.tv_sec = -1;
        t.time.tv_usec = 500000000;
    });
    EXPECT_EQ(mc.snapshot().model_ns, T0 + 5 - 500 * MS);
    EXPECT_EQ(mc.count("clock_settime"), 1u);
    EXPECT_EQ(mc.log().back().arg("modes"), ADJ_SETOFFSET | ADJ_NANO);
}

TEST(model_clock, inserted_leap_second_repeats_23_59_59) {
    const std::int64_t before = 1483228799 * NS + 500 * MS;  // 2016-12-31 23:59:59.5
    ModelClock mc(before);
    ASSERT_EQ(set_status(STA_INS), TIME_INS);
    EXPECT_EQ(read_ns(), before);
    mc.advance(NS);
    EXPECT_EQ(read_ns(), before);  // the same second again
    // TIME_OOP marks the repeated second itself. Once it has passed, the state is TIME_WAIT.
    EXPECT_EQ(kernel(0), TIME_OOP);
    mc.advance(NS);
    EXPECT_EQ(read_ns(), before + NS);
    EXPECT_EQ(kernel(0), TIME_WAIT);
    mc.advance(3600 * NS);
    EXPECT_EQ(kernel(0), TIME_WAIT);  // until STA_INS is cleared
    EXPECT_EQ(set_status(0), TIME_OK);
    // 3602 s were advanced in all, but the clock moved 3601, because one of them was the inserted
    // second.
    EXPECT_EQ(read_ns(), before + 3601 * NS);
}

TEST(model_clock, deleted_leap_second_skips_23_59_59) {
    const std::int64_t before = 1483228798 * NS + 500 * MS;  // 23:59:58.5
    ModelClock mc(before);
    ASSERT_EQ(set_status(STA_DEL), TIME_DEL);
    mc.advance(NS);
    // One second passes, yet the reading moves by two: 23:59:58.5 is followed by 00:00:00.5.
    EXPECT_EQ(read_ns(), before + 2 * NS);  // 00:00:00.5
    EXPECT_EQ(kernel(0), TIME_WAIT);
}

TEST(model_clock, reads_strictly_increase_unless_stepped_back) {
    ModelClock mc(T0);
    std::int64_t a = read_ns(), b = read_ns(), c = read_ns();
    // The manual time base stands still between these reads, so the added nanosecond comes from
    // strict mode alone.
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    EXPECT_EQ(mc.reads(), 3u);

    timespec back = {static_cast<time_t>(T0 / NS) - 10, 0};
    ASSERT_EQ(seam_clock_settime(CLOCK_REALTIME, &back), 0);
    // A step back also resets what strict mode compares with. Otherwise this read would be held
    // just above the reading taken before the step.
    EXPECT_EQ(read_ns(), T0 - 10 * NS);

    mc.strict(false);
    EXPECT_EQ(read_ns(), T0 - 10 * NS);
    EXPECT_EQ(read_ns(), T0 - 10 * NS);  // frozen
    mc.advance_per_read(US);
    std::int64_t x = read_ns();
    // Compared with the read before it, so the test does not depend on whether the first read
    // already includes the 1 us.
    EXPECT_EQ(read_ns(), x + US);
}

TEST(model_clock, seeded_read_noise_repeats) {
    std::vector<std::int64_t> first, second;
    for (auto *out : {&first, &second}) {
        ModelClock mc(T0);
        // With strict mode on, reads at a standing clock would be forced upward and the noise
        // could not scatter to both sides of T0.
        mc.strict(false);
        mc.noise(1000.0, 42);
        for (int i = 0; i < 200; ++i) out->push_back(read_ns() - T0);
    }
    EXPECT_EQ(first, second);
    double sum = 0, sq = 0;
    for (auto v : first) sum += v, sq += double(v) * v;
    // The usual form, root of the mean square less the squared mean. The bounds allow 30 % either
    // side of the 1000 asked for, and the fixed seed keeps the figure the same from run to run.
    double sd = std::sqrt(sq / first.size() - (sum / first.size()) * (sum / first.size()));
    EXPECT_GT(sd, 700);
    EXPECT_LT(sd, 1300);
}

TEST(model_clock, refusals_fail_with_the_kernels_errno_and_are_logged) {
    ModelClock mc(T0);
    // The second argument is the number of calls to refuse. Left out, as for clock_settime below,
    // the refusal goes on without end.
    mc.refuse("adjtime", 1);
    timeval d = {0, 100};
    errno = 0;
    EXPECT_EQ(seam_adjtime(&d, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(seam_adjtime(&d, nullptr), 0);  // only the next one

    mc.refuse("clock_settime");  // always
    timespec ts = {1, 0};
    EXPECT_EQ(seam_clock_settime(CLOCK_REALTIME, &ts), -1);
    EXPECT_EQ(seam_clock_settime(CLOCK_REALTIME, &ts), -1);
    EXPECT_EQ(mc.snapshot().model_ns, T0);

    struct Case {
        KernelRefusal how;
        int err;
    } cases[] = {{KernelRefusal::eperm, EPERM}, {KernelRefusal::enosys, ENOSYS}};
    for (const auto &c : cases) {
        mc.refuse_kernel(c.how);
        errno = 0;
        // Refusal is tied to calls that would change something: the same function with modes 0
        // still answers, as the last check in this loop shows.
        EXPECT_EQ(kernel(MOD_FREQUENCY), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(kernel(0), TIME_ERROR);  // reads stay allowed
    }
    mc.refuse_kernel(KernelRefusal::none);

    // a kernel that refuses after start: two calls pass, then every one fails
    mc.refuse("ntp_adjtime", -1, 2);
    std::vector<int> results;
    for (int k = 0; k < 4; ++k) results.push_back(kernel(MOD_FREQUENCY));
    EXPECT_EQ(results, (std::vector<int>{TIME_ERROR, TIME_ERROR, -1, -1}));

    // Two adjtime calls, two clock_settime, one refused kernel call for each of the two cases, and
    // the last four make ten. The kernel reads in between are not logged, so entry 5 is the ENOSYS
    // case.
    ASSERT_EQ(mc.log().size(), 10u);
    EXPECT_EQ(mc.log()[0].err, EPERM);
    EXPECT_EQ(mc.log()[0].result, -1);
    EXPECT_EQ(mc.log()[5].call, "ntp_adjtime");
    EXPECT_EQ(mc.log()[5].err, ENOSYS);
    EXPECT_NE(mc.log()[0].json.find("\"call\":\"adjtime\",\"args\":{\"sec\":0,\"usec\":100}"
                                    ",\"result\":-1,\"errno\":1,\"theta\":0.000000000,"
                                    "\"true\":1767225600.000000000}"),
              std::string::npos)
        << mc.log()[0].json;
}

// The type the C standard lets a signal handler write; volatile makes the test read it afresh
// after the call.
volatile sig_atomic_t got_sigsys = 0;

TEST(model_clock, kernel_refusal_by_sigsys_raises_the_signal) {
    ModelClock mc(T0);
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) { got_sigsys = 1; };
    // The default action of SIGSYS would end the test process, so a handler must be in place
    // before the refusal is set up. The old action is put back at the end for later tests.
    sigaction(SIGSYS, &sa, &old);
    mc.refuse_kernel(KernelRefusal::sigsys);
    EXPECT_EQ(kernel(MOD_STATUS), -1);
    EXPECT_EQ(got_sigsys, 1);
    sigaction(SIGSYS, &old, nullptr);
}

TEST(model_clock, processes_sharing_the_state_see_one_clock) {
    // MAP_SHARED makes the child's writes visible to the parent; with a private mapping each
    // process would have its own copy after fork.
    void *m = mmap(nullptr, sizeof(modelclock::mc_shared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto *sh = static_cast<modelclock::mc_shared *>(m);
    modelclock::mc_init_shared(sh, modelclock::TimeBase::manual, T0, 0);
    pid_t child = fork();
    if (child == 0) {
        // Each process sets up its own mc_clock over the same mc_shared, which must have been
        // initialised once, before the fork.
        modelclock::mc_clock c;
        modelclock::mc_init_clock(&c, sh);
        timespec ts = {2000000000, 0};
        // _exit skips the exit handlers and stdio buffers inherited from the test program, so its
        // output is not written twice. The outcome travels in the exit status because a check
        // failing in the child would not reach the parent's results.
        _exit(modelclock::mc_clock_settime(&c, CLOCK_REALTIME, &ts) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    modelclock::mc_clock c;
    modelclock::mc_init_clock(&c, sh);
    modelclock::mc_snapshot s;
    modelclock::mc_snapshot_now(&c, &s);
    // The time base is manual and nobody advances it, so the parent must read exactly what the
    // child set.
    EXPECT_EQ(s.model_ns, 2000000000 * NS);
    munmap(m, sizeof(modelclock::mc_shared));
}

TEST(model_clock, configuration_items) {
    modelclock::mc_config cfg;
    char bad[64];
    // A refuse item is a call name with an optional count behind ":" and an optional number of
    // calls to let through behind "@", in that order. Repeated refuse items add up instead of
    // replacing each other.
    ASSERT_TRUE(modelclock::mc_parse_config(
        "offset=-0.05,freq=-20.5,state=/tmp/s,log=/tmp/l,refuse=adjtime:1,refuse=clock_settime,"
        "refuse=ntp_adjtime:3@2,refuse=adjtimex@1,"
        "kernel=sigsys,epoch=2085978490,origin=12.5,noise=100,seed=7",
        cfg, bad, sizeof bad));
    // Times are given in seconds and stored in nanoseconds: -0.05 s becomes -50000000.
    EXPECT_EQ(cfg.offset_ns, -50 * MS);
    EXPECT_EQ(cfg.freq_ppm, -20.5);
    EXPECT_STREQ(cfg.state_path, "/tmp/s");
    EXPECT_STREQ(cfg.log_path, "/tmp/l");
    ASSERT_EQ(cfg.nrefuse, 4);
    // Pairs of count and after. A missing count becomes -1, refuse without end, and a missing "@"
    // becomes 0, refuse from the first call.
    const int counts[][2] = {{1, 0}, {-1, 0}, {3, 2}, {-1, 1}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(cfg.refuse[k].count, counts[k][0]) << k;
        EXPECT_EQ(cfg.refuse[k].after, counts[k][1]) << k;
    }
    EXPECT_EQ(cfg.kernel, KernelRefusal::sigsys);
    EXPECT_EQ(cfg.epoch_ns, 2085978490 * NS);
    EXPECT_EQ(cfg.origin_ns, 12 * NS + 500 * MS);
    EXPECT_EQ(cfg.seed, 7u);

    // Pairs of a configuration and the item that must be reported. Good items in front of the bad
    // one are not part of the report, and an empty item between two commas is an error reported as
    // an empty string. The offset with ten decimals is finer than a nanosecond and is refused, not
    // rounded. A count of 0 is refused as well, and so is a count placed behind "@".
    const char *bad_items[][2] = {
        {"offset=abc", "offset=abc"},         {"freq=1,bogus=2", "bogus=2"},
        {"refuse=gettime", "refuse=gettime"}, {"refuse=adjtime:0", "refuse=adjtime:0"},
        {"kernel=maybe", "kernel=maybe"},     {"offset=0.0000000001", "offset=0.0000000001"},
        {"state=", "state="},                 {"freq=1,,log=x", ""},
        {"refuse=adjtime@", "refuse=adjtime@"}, {"refuse=adjtime@1:2", "refuse=adjtime@1:2"},
        {"refuse=adjtime:x", "refuse=adjtime:x"},
    };
    for (const auto &c : bad_items) {
        EXPECT_FALSE(modelclock::mc_parse_config(c[0], cfg, bad, sizeof bad)) << c[0];
        EXPECT_STREQ(bad, c[1]) << c[0];
    }
}

}  // namespace
