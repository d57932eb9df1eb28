// Reading, slewing and stepping the clock, through the model clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clock_seam.h"
#include "iosignal.h"
#include "log_capture.h"
#include "logging.h"
#include "model_clock_seam.h"
#include "ntp_random.h"
#include "systime.h"

namespace {

using modelclock::ModelClock;
using modelclock::NS;

// Feeds corrections, steps and readings to the clock code behind systime.h and checks what reaches
// a ModelClock that starts at T0. A fixture run resets the module, creates the model and only then
// calls init_systime. A correction enters through adj_systime, is rounded and handed to adjtime,
// and what rounding leaves over stays in sys_residual, where the next slew or step picks it up.
// Readings depend on earlier ones and on lamport_violated, so a test that needs a fresh history
// resets the module first. Tests that install a seam table of their own put the previous one back
// at the end.
constexpr std::int64_t MS = 1000000;
constexpr std::int64_t T0 = 1767225600 * NS;  // 2026-01-01 00:00:00 UTC

// What msyslog writes, through a temporary log file.
struct LogFile : testsupport::LogCapture {
    LogFile() : testsupport::LogCapture("systime") {}
};

// The hooks set below are lambdas without captures, so what they record has to live outside the
// fixture; SetUp empties both between tests.
std::vector<std::string> methods_reported;
int steps_seen = 0;

class Systime : public ::testing::Test {
protected:
    void SetUp() override {
        systime_reset();
        ntp_random_reset();
        using_sigio = 0;
        methods_reported.clear();
        steps_seen = 0;
        mc = std::make_unique<ModelClock>(T0);
        init_systime();
    }
    void TearDown() override {
        systime_reset();
        using_sigio = 0;
        mc.reset();
    }
    // The last slew handed to adjtime, as (seconds, microseconds).
    std::pair<std::int64_t, std::int64_t> last_slew() const {
        // The log is searched from its end, so the newest adjtime wins over other calls made after
        // it. With no adjtime logged the pair is INT64_MIN twice, which matches no expected slew.
        const auto &log = mc->log();
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->call == "adjtime") return {it->arg("sec"), it->arg("usec")};
        return {INT64_MIN, INT64_MIN};
    }
    std::int64_t model_now() const { return mc->snapshot().model_ns; }

    LogFile logfile;
    std::unique_ptr<ModelClock> mc;
};

// a - unix_ns in nanoseconds (a within a few seconds of it)
double lfp_minus_ns(l_fp a, std::int64_t unix_ns) {
    // 2208988800 is the number of seconds from 1900, where NTP time starts, to 1970. The whole
    // seconds are subtracted as integers first, because a double could not hold a full time stamp
    // to the nanosecond. An l_uf of 0x80000000 then adds 500000000 ns.
    std::int64_t secs = static_cast<std::int64_t>(a.l_ui) - (unix_ns / NS + 2208988800LL);
    return static_cast<double>(secs) * 1e9 + a.l_uf / 4294967296.0 * 1e9 -
           static_cast<double>(unix_ns % NS);
}

// ---- slewing ------------------------------------------------------------------

TEST_F(Systime, slews_in_quanta_of_one_microsecond_before_the_precision_is_known) {
    // The sum of residual and request is rounded to whole microseconds: 0.3 + 0.4 us gives 0.7 us,
    // so 1 us is handed over and -0.3 us is left. A sum that rounds to 0 makes no adjtime call and
    // stays in the residual. For -1.5 s both parts of the slew carry the sign.
    struct Case {
        double residual, request;
        bool handed;
        std::int64_t sec, usec;
        double residual_after;
    } cases[] = {
        {0, 0.010, true, 0, 10000, 0},
        {0, 0.0000125, true, 0, 13, -0.0000005},
        {0, -0.0000004, false, 0, 0, -0.0000004},
        {0.0000003, 0, false, 0, 0, 0.0000003},  // 0 does not touch the residual
        {0.0000003, 0.0000004, true, 0, 1, -0.0000003},
        {0, -1.5, true, -1, -500000, 0},
        {0, 3.0000002, true, 3, 0, 0.0000002},
    };
    for (const auto &c : cases) {
        // Emptying the log and overwriting the residual keep the rows independent, so the count
        // below is that of one request.
        mc->clear_log();
        sys_residual = c.residual;
        EXPECT_TRUE(adj_systime(c.request)) << c.request;
        EXPECT_EQ(mc->count("adjtime"), c.handed ? 1u : 0u) << c.request;
        if (c.handed) {
            EXPECT_EQ(last_slew().first, c.sec) << c.request;
            EXPECT_EQ(last_slew().second, c.usec) << c.request;
        }
        EXPECT_NEAR(sys_residual, c.residual_after, 1e-12) << c.request;
    }
}

// With a 10 us tick and 1 us of fuzz, the quantum is the tick. 14 us gives one tick and leaves 4
// us; 2 us more makes 6 us, which rounds up to a tick and leaves -4 us.
TEST_F(Systime, slews_in_ticks_once_the_tick_exceeds_the_fuzz) {
    sys_tick = 10e-6;
    set_sys_fuzz(1e-6);
    EXPECT_TRUE(adj_systime(0.000014));
    EXPECT_EQ(last_slew().second, 10);
    EXPECT_NEAR(sys_residual, 0.000004, 1e-12);
    EXPECT_TRUE(adj_systime(0.000002));  // 6 us more: rounds to one tick
    EXPECT_EQ(last_slew().second, 10);
    EXPECT_NEAR(sys_residual, -0.000004, 1e-12);
}

TEST_F(Systime, a_refused_slew_keeps_the_whole_correction_for_the_next) {
    // Just one call is refused. The 10 ms it was to carry must survive in the residual, so the
    // next request of 2 ms hands over 12000 us.
    mc->refuse("adjtime", 1);
    EXPECT_FALSE(adj_systime(0.010));
    EXPECT_TRUE(logfile.contains("adj_systime: Operation not permitted"));
    EXPECT_TRUE(adj_systime(0.002));
    EXPECT_EQ(last_slew().first, 0);
    EXPECT_EQ(last_slew().second, 12000);
    EXPECT_NEAR(sys_residual, 0, 1e-12);
    // The model works a slew off as its time passes, so the full 12 ms show in its offset only
    // after it has been run on.
    mc->advance(30 * NS);
    EXPECT_EQ(mc->theta_ns(), 12 * MS);
}

// ---- reading ------------------------------------------------------------------

TEST_F(Systime, readings_without_fuzz_are_the_clock) {
    l_fp now;
    get_systime(&now);
    EXPECT_EQ(now.l_ui, static_cast<u_int32>(T0 / NS + 2208988800LL));
    EXPECT_EQ(now.l_uf, 0u);
}

TEST_F(Systime, fuzz_lies_below_sys_fuzz) {
    using_sigio = 1;  // no ordering: the fuzz alone
    mc->strict(false);
    set_sys_fuzz(1e-6);
    EXPECT_EQ(sys_fuzz_nsec, 1000);
    std::vector<double> seen;
    for (int i = 0; i < 200; ++i) {
        l_fp now;
        get_systime(&now);
        // The clock stands still at T0, so the whole difference is fuzz: from 0 up to, but not
        // including, the 1000 ns set above.
        double f = lfp_minus_ns(now, T0);
        ASSERT_GE(f, 0);
        ASSERT_LT(f, 1000);
        seen.push_back(f);
    }
    EXPECT_NE(seen.front(), seen.back());
}

// The SIGIO handler stamps arrivals with get_systime; its fuzz comes from
// a state of its own, so the main line's draws are the same whether or
// not readings of the handler come between them.
TEST_F(Systime, readings_in_the_handler_leave_the_main_draws_alone) {
    using_sigio = 1;
    set_sys_fuzz(1e-6);
    ntp_srandom(3);
    std::vector<long> alone;
    for (int i = 0; i < 64; ++i) alone.push_back(ntp_random());
    // The same seed again, so the second run has to repeat the first draw for draw unless a
    // reading took one of them.
    ntp_srandom(3);
    std::vector<long> between;
    for (int i = 0; i < 64; ++i) {
        // Setting the flag by hand makes get_systime behave as if called from the handler. It must
        // be cleared before ntp_random, which refuses to run inside the handler in checked builds.
        sigio_handler_active = 1;
        l_fp now;
        get_systime(&now);
        get_systime(&now);
        sigio_handler_active = 0;
        between.push_back(ntp_random());
    }
    EXPECT_EQ(between, alone);
}

TEST_F(Systime, without_signal_driven_input_readings_strictly_increase) {
    mc->strict(false);  // a frozen clock
    set_sys_fuzz(1e-6);
    l_fp prev;
    get_systime(&prev);
    // On a frozen clock random fuzz alone would sometimes put a reading before the last one, so
    // strict growth over 100 rounds shows that the ordering rules are at work.
    for (int i = 0; i < 100; ++i) {
        l_fp now;
        get_systime(&now);
        ASSERT_TRUE(L_ISGTU(&now, &prev)) << i;
        prev = now;
    }
}

TEST_F(Systime, a_backward_step_is_followed_by_the_earlier_time) {
    l_fp before, after;
    get_systime(&before);
    steps_seen = 0;
    step_callback = [] { ++steps_seen; };
    ASSERT_TRUE(step_systime(-1));
    EXPECT_EQ(steps_seen, 1);
    // The step itself raises the flag. The next reading sees it, accepts the earlier time instead
    // of holding to the last reading, and clears it, as the checks below show.
    EXPECT_TRUE(lamport_violated);
    get_systime(&after);
    EXPECT_NEAR(lfp_minus_ns(after, T0), -1e9, 1e4);
    EXPECT_FALSE(lamport_violated);
    EXPECT_FALSE(L_ISGTU(&after, &before));
}

TEST_F(Systime, a_reading_60_ms_back_counts_as_the_clock_going_back) {
    struct Case {
        std::int64_t back_ns;
        bool violated;
    } cases[] = {{40 * MS, false}, {60 * MS, true}};
    for (const auto &c : cases) {
        for (int sigio : {1, 0}) {
            // Without this reset the last reading of the round before, taken at another model
            // time, would still count in this one.
            systime_reset();
            init_systime();
            using_sigio = sigio;
            l_fp first, second;
            get_systime(&first);
            timespec back = {static_cast<time_t>((model_now() - c.back_ns) / NS),
                             static_cast<long>((model_now() - c.back_ns) % NS)};
            // The clock is set through the seam and not with step_systime, so the module is not
            // told and has to notice the jump from the reading alone.
            ASSERT_EQ(seam_clock_settime(CLOCK_REALTIME, &back), 0);
            get_systime(&second);
            // With signal-driven input the flag is still up after the reading and can be tested
            // directly. Without it the reading has already used and cleared the flag, so only the
            // order of the two readings tells whether the jump was accepted.
            if (sigio) {
                EXPECT_EQ(lamport_violated != 0, c.violated) << c.back_ns;
            } else {
                // the ordering rules hold (no fuzz: the same reading again)
                // unless the clock went back
                EXPECT_EQ(L_ISGTU(&first, &second), c.violated) << c.back_ns;
                EXPECT_FALSE(lamport_violated);
            }
        }
    }
}

TEST_F(Systime, ostime_truncates_to_the_tick_on_request) {
    mc->set_true(T0 + 123456789);
    sys_tick = 0.001;
    trunc_os_clock = 1;
    timespec ts;
    get_ostime(&ts);
    EXPECT_EQ(ts.tv_nsec, 123000000);
}

TEST_F(Systime, set_sys_fuzz_rounds_to_nanoseconds) {
    set_sys_fuzz(0.5);
    EXPECT_EQ(sys_fuzz_nsec, 500000000);
    set_sys_fuzz(1.4e-9);
    EXPECT_EQ(sys_fuzz_nsec, 1);
}

// ---- stepping -----------------------------------------------------------------

TEST_F(Systime, a_step_adds_the_residual_and_clears_it) {
    // The step asked for is 1 s, but 0.25 s is still owed, so the clock moves by 1250 ms and
    // nothing is left to slew.
    sys_residual = 0.25;
    ASSERT_TRUE(step_systime(1));
    EXPECT_EQ(model_now(), T0 + 1250 * MS);
    EXPECT_EQ(sys_residual, 0);
    EXPECT_FALSE(lamport_violated);
    EXPECT_EQ(mc->count("clock_settime"), 1u);
}

TEST_F(Systime, the_first_working_method_is_reported_once_and_kept) {
    set_tod_using = [](const char *m) { methods_reported.push_back(m); };
    mc->refuse("clock_settime");
    ASSERT_TRUE(step_systime(1));
    ASSERT_TRUE(step_systime(1));
    EXPECT_EQ(methods_reported, std::vector<std::string>{"settimeofday"});
    // The hook is dropped after its first report, which is why two steps leave one entry in the
    // list.
    EXPECT_EQ(set_tod_using, nullptr);
    EXPECT_EQ(mc->count("clock_settime"), 1u);  // tried once, refused
    EXPECT_EQ(mc->count("settimeofday"), 2u);
    EXPECT_EQ(mc->count("adjtime"), 2u);        // each cancels the slew first
    EXPECT_EQ(mc->log()[1].arg("usec"), 0);
    EXPECT_EQ(model_now(), T0 + 2 * NS);
}

TEST_F(Systime, stime_is_the_last_resort) {
    set_tod_using = [](const char *m) { methods_reported.push_back(m); };
    mc->refuse("clock_settime");
    mc->refuse("settimeofday");
    ASSERT_TRUE(step_systime(5));
    EXPECT_EQ(methods_reported, std::vector<std::string>{"stime"});
    EXPECT_EQ(model_now(), T0 + 5 * NS);
}

TEST_F(Systime, a_refused_step_reports_the_earlier_error_not_stimes) {
    // the real seam's stime: not implemented here
    static clock_seam table = ModelClock::table;
    // The copied table keeps the model's other calls and changes stime alone. Its failure comes
    // last and would overwrite errno, so the refusal seen before it has to be saved and reported.
    table.stime = clock_seam_real.stime;
    const clock_seam *prev = clock_seam_install(&table);
    mc->refuse("clock_settime");
    mc->refuse("settimeofday");
    step_callback = [] { ++steps_seen; };
    sys_residual = 0.5;
    EXPECT_FALSE(step_systime(1));
    EXPECT_TRUE(logfile.contains("step-systime: Operation not permitted"));
    EXPECT_FALSE(logfile.contains("Function not implemented"));
    // A refused step changes nothing: the residual is still owed and the step callback is not run.
    EXPECT_EQ(sys_residual, 0.5);
    EXPECT_EQ(steps_seen, 0);
    timeval tv = {1, 0};
    errno = 0;
    EXPECT_EQ(ntp_set_tod(&tv, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(mc->count("clock_settime"), 2u);  // nothing remembered: all tried again
    EXPECT_EQ(model_now(), T0);
    clock_seam_install(prev);
}

TEST_F(Systime, steps_unfold_across_the_era_boundary) {
    // The 32-bit seconds of NTP wrap at Unix time 2085978496, so this start is 6 s before the wrap
    // and the step ends 4 s after it.
    mc->set_true(2085978490 * NS);  // 2036-02-07 06:28:10 UTC
    ASSERT_TRUE(step_systime(10));
    EXPECT_EQ(model_now(), 2085978500 * NS);
}

TEST_F(Systime, steps_land_in_the_window_ten_years_before_the_build_date) {
    mc->set_true(1262304000 * NS);  // 2010-01-01
    ASSERT_TRUE(step_systime(1));
    // 2010 lies before the window, so the result is taken one era later: 1262304001 + 4294967296 =
    // 5557271297.
    EXPECT_EQ(model_now(), 5557271297 * NS);
}

TEST_F(Systime, without_a_build_date_the_window_begins_in_1970) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads the variable
    // The child reports by exit status which check failed: 1 for the step, 2 for the time, 3 for
    // the missing log line. With the window starting in 1970, the year 2010 lies inside it and is
    // not moved by an era.
    EXPECT_EXIT(
        {
            setenv("TEMPOD_IGNORE_BUILD_DATE", "yes", 1);
            mc->set_true(1262304000 * NS);
            int ok = step_systime(1);
            bool logged = logfile.contains("step-systime: assume 1970-01-01 as build date");
            std::exit(!ok ? 1 : model_now() != 1262304001 * NS ? 2 : !logged ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- broken contracts and fatal errors ------------------------------------------

TEST_F(Systime, broken_contracts_stop_the_program) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(set_sys_fuzz(-0.1), "sys_fuzz >= 0");
    EXPECT_DEATH(set_sys_fuzz(1.1), "sys_fuzz <= 1.0");
    systime_init_done = 0;
    l_fp now;
    EXPECT_DEATH(get_systime(&now), "systime_init_done");
}

TEST_F(Systime, an_advance_of_a_second_or_more_ends_the_program) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child logs to our file
    mc->strict(false);  // frozen
    set_sys_fuzz(1.0);
    l_fp now;
    get_systime(&now);
    // The frozen clock forces this reading ahead of the last one by the full fuzz. The message
    // shows exactly 1.000000000, so an advance equal to the limit is already fatal.
    EXPECT_EXIT(get_systime(&now), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(logfile.contains("get_systime Lamport advance exceeds one second (1.000000000)"));
}

// EINVAL is 22 on Linux, the number that both expected messages end with.
int failing_gettime(clockid_t, struct timespec *) {
    errno = EINVAL;
    return -1;
}

TEST_F(Systime, a_failed_clock_read_ends_the_program) {
    GTEST_FLAG_SET(death_test_style, "fast");
    static clock_seam table = ModelClock::table;
    table.clock_gettime = failing_gettime;
    const clock_seam *prev = clock_seam_install(&table);
    timespec ts;
    EXPECT_EXIT(get_ostime(&ts), ::testing::ExitedWithCode(1), "");
    // inside the SIGIO handler: written with write(2), not logged
    EXPECT_EXIT(
        {
            sigio_handler_active = 1;
            get_ostime(&ts);
        },
        ::testing::ExitedWithCode(1), "read system clock failed in the SIGIO handler: errno 22");
    clock_seam_install(prev);
    EXPECT_TRUE(logfile.contains("read system clock failed: Invalid argument (22)"));
    // Only the first child logs. The second is marked as inside the handler and writes to the
    // terminal, so the file must hold the message once.
    EXPECT_EQ(logfile.count("read system clock failed"), 1);
}

}  // namespace
