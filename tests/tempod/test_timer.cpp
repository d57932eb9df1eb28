// The one-second timer under the model clock: what one tick calls and in
// which order, when the periodic duties come due, orphan mode, the alarm
// handler, the leap-second state over the leap table, and the interval
// timer's arming over fake system calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto.h"
#include "daemon_child.h"
#include "interface.h"
#include "leapsec.h"
#include "logging.h"
#include "loopfilter.h"
#include "model_clock_seam.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "stats.h"
#include "stubs.h"
#include "systime.h"
#include "tempodmain.h"
#include "test_paths.h"
#include "timer.h"

namespace {

std::string calls;                 // one tick's calls, in order
std::vector<std::string> events;   // "code@time"
std::vector<double> steps;         // step_systime arguments
int leap_file_days = INT_MAX;      // what check_leap_file answers
std::vector<std::pair<std::string, u_long>> dated;  // call and current_time
// Gives the child's lambdas a way to reach their report string. A lambda stored as a plain
// function pointer can capture nothing, so the string's address sits in this static. It is null
// until set, so it must be assigned before the first event is reported.
std::string *&report_ptr() {
    static std::string *p;
    return p;
}

// Writes one call down twice: in `calls`, where a whole tick is compared as one string and so its
// order counts, and in `dated`, with the value of current_time at the moment of the call. A call
// that must show up in both has to go through here.
void note(const std::string &what) {
    calls += what + ";";
    dated.emplace_back(what, current_time);
}
// Shortens a peer to one letter so that the expected strings stay readable: R for one with
// FLAG_REFCLOCK, N for one without it.
std::string peer_name(peer *p) { return p->flags & FLAG_REFCLOCK ? "R" : "N"; }

// The entries are matched to the members of timer_calls_t by position, so their order must follow
// that type. None of them captures anything, which is why the recording state lives at namespace
// scope. Steps and reported events go to their own vectors and do not appear in `calls`.
const timer_calls_t recorders = {
    [] { note("adj"); },
    [](peer *p) { note("reftimer " + peer_name(p)); },
    [](peer *p) { note("transmit " + peer_name(p)); },
    [](peer *p) { note("reftransmit " + peer_name(p)); },
    [] { note("crypto_update"); },
    [] { note("huffpuff"); },
    [] { note("agekeys"); },
    [](void (*)(void *, interface_info *), void *) { note("iface"); },
    [] { note("worker"); },
    [] { note("stats"); },
    [] {
        // The check is noted before it answers, and the answer is read at each call, so a test may
        // change leap_file_days between ticks.
        note("leapfile");
        return leap_file_days;
    },
    [](double s) {
        steps.push_back(s);
        return 1;
    },
    [](int code, peer *, const char *) {
        events.push_back(std::to_string(code) + "@" + std::to_string(current_time));
    },
};

class TimerTest : public ::testing::Test {
protected:
    // The recorders go in after timer_reset, and every recording is emptied, so a test starts with
    // current duties only. Tests that need orphan mode, a leap table or another interval override
    // these values in their own body.
    void SetUp() override {
        timer_reset();
        timer_calls = recorders;
        calls.clear();
        events.clear();
        steps.clear();
        dated.clear();
        leap_file_days = INT_MAX;
        peer_list = nullptr;
        sys_peer = nullptr;
        sys_orphan = 16;
        orphwait = 0;
        sys_leap = LEAP_NOTINSYNC;
        sys_tai = 0;
        sys_automax = 12;
        interface_interval = 300;
        crypto_flags = 0;
        initializing = 0;
        debug = 0;
        leapsec_reset();
        init_systime();
    }
    // Peers are locals of the test body, so peer_list would point into a dead stack frame if it
    // were left set. The default calls come back for tests that don't use this fixture.
    void TearDown() override {
        timer_calls = timer_calls_default;
        peer_list = nullptr;
    }
    // Picks the seconds at which one call was made, in call order and with repeats kept. The name
    // must match in full, peer letter included, as in "transmit N". A call that was not made gives
    // an empty vector.
    std::vector<u_long> times_of(const std::string &what) const {
        std::vector<u_long> out;
        for (auto &d : dated)
            if (d.first == what)
                out.push_back(d.second);
        return out;
    }
    // Starts at 2026-01-01 00:00:00 UTC, given in nanoseconds. As a member it is built before
    // SetUp runs, so init_systime already reads the model clock.
    modelclock::ModelClock clock_{1767225600LL * 1000000000LL};
};

// The list holds the reference clock first and the server second, and the expected string follows
// that order. Both have next_poll 1 and are due in the first tick, so timer_xmtcalls reaches 2,
// while the server's headway drops by one, from 3 to 2.
TEST_F(TimerTest, OneTickCallsItsDutiesInOrder) {
    peer refclock{}, server{};
    refclock.flags = FLAG_REFCLOCK;
    refclock.next_poll = 1;
    server.next_poll = 1;
    server.headway = 3;
    refclock.list_link = &server;
    peer_list = &refclock;

    timer();
    EXPECT_EQ(current_time, 1u);
    EXPECT_EQ(calls, "adj;reftimer R;reftransmit R;transmit N;huffpuff;agekeys;iface;");
    EXPECT_EQ(server.headway, 2);
    EXPECT_EQ(timer_xmtcalls, 2u);

    // In second 2 neither peer is due until 10, so nothing is transmitted. The reference clock's
    // own timer still runs, as it does not depend on next_poll, and the periodic duties of the
    // first tick are not due again yet.
    calls.clear();
    server.next_poll = 10;
    refclock.next_poll = 10;
    timer();
    EXPECT_EQ(calls, "adj;reftimer R;");
}

// 7300 ticks take current_time from 0 to 7300, enough for two hourly statistics runs. Key ageing
// and the huff-puff duty run in second 1 and then at 4096 and 900, not at 4097 and 901. The
// interface rescan counts from its last run instead: 1 + 300 = 301.
TEST_F(TimerTest, PeriodicDutiesComeDueAtTheirSeconds) {
    for (int i = 0; i < 7300; i++)
        timer();
    EXPECT_EQ(times_of("stats"), (std::vector<u_long>{3600, 7200}));
    EXPECT_EQ(times_of("agekeys"), (std::vector<u_long>{1, 4096}));
    auto rescans = times_of("iface");
    ASSERT_GE(rescans.size(), 2u);
    EXPECT_EQ(rescans[0], 1u);
    EXPECT_EQ(rescans[1], 301u);
    auto puffs = times_of("huffpuff");
    ASSERT_GE(puffs.size(), 2u);
    EXPECT_EQ(puffs[1], 900u);
}

// The notice asks for a rescan at second 7, and the ticks go on to second 15, well past it. An
// interface_interval of 0 must win over that request.
TEST_F(TimerTest, NoRescanWithIntervalZeroNotEvenAfterARoutingNotice) {
    interface_interval = 0;
    for (int i = 0; i < 5; i++)
        timer();
    timer_interfacetimeout(current_time + 2);
    for (int i = 0; i < 10; i++)
        timer();
    EXPECT_TRUE(times_of("iface").empty());
}

// The request is made at second 0, so the timer is due at second 5: four ticks stay silent and the
// fifth calls the worker. A request of 0 leaves the timer disarmed, which is worker_idle_timer 0.
TEST_F(TimerTest, WorkerIdleTimerFiresOnceAtItsSecond) {
    intres_timeout_req(5);
    for (int i = 0; i < 4; i++)
        timer();
    EXPECT_TRUE(times_of("worker").empty());
    timer();
    EXPECT_EQ(times_of("worker"), (std::vector<u_long>{5}));
    intres_timeout_req(0);
    EXPECT_EQ(worker_idle_timer, 0u);
}

// Orphan stratum 1 takes the refid "LOOP", and stratum 5 takes 127.0.0.1. The tick also takes over
// the stratum, clears the leap alarm and sets the offset to zero.
TEST_F(TimerTest, OrphanModeRefidByStratum) {
    struct Row {
        int orphan;
        u_int32 refid;
    };
    u_int32 loop;
    // Copying the four characters keeps them in network byte order on any host, just as htonl does
    // for the address in the second row.
    std::memcpy(&loop, "LOOP", 4);
    for (Row r : {Row{1, loop}, Row{5, htonl(0x7f000001)}}) {
        SCOPED_TRACE(r.orphan);
        sys_orphan = r.orphan;
        // The tick of the row before has left LEAP_NOWARNING here, so the unsynchronised state has
        // to be set again for each row.
        sys_leap = LEAP_NOTINSYNC;
        sys_offset = 1.5;
        timer();
        EXPECT_EQ(sys_stratum, r.orphan);
        EXPECT_EQ(sys_refid, r.refid);
        EXPECT_EQ(sys_leap, LEAP_NOWARNING);
        EXPECT_EQ(sys_offset, 0.0);
    }
    EXPECT_EQ(calls.find("crypto_update"), std::string::npos);  // Autokey off
}

// An alarm during start-up leaves the flag alone. The next one sets it, and the two after that
// find it still set, as no main loop clears it here, so they count as two overruns.
TEST_F(TimerTest, AlarmHandlerNotesOverrunsAndIgnoresStartUp) {
    initializing = 1;
    alarming(SIGALRM);
    EXPECT_EQ(alarm_flag, 0);
    initializing = 0;
    alarming(SIGALRM);
    EXPECT_EQ(alarm_flag, 1);
    alarming(SIGALRM);
    alarming(SIGALRM);
    EXPECT_EQ(alarm_overflow, 2u);

    // Values other than zero make the clearing visible. The time of the reset is taken from
    // current_time, so it reads 42 afterwards.
    timer_xmtcalls = 7;
    current_time = 42;
    timer_clr_stats();
    EXPECT_EQ(alarm_overflow, 0u);
    EXPECT_EQ(timer_xmtcalls, 0u);
    EXPECT_EQ(timer_timereset, 42u);
}

// With debug above 3 the handler writes a note to standard output; when
// that write fails (a reader that has gone: EPIPE) the interrupted code
// must still find its own errno (a receive's EAGAIN, say).
TEST_F(TimerTest, AlarmHandlerKeepsErrnoWhenItsNoteCannotBeWritten) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Without a reader, a write to p[1] fails with EPIPE.
    close(p[0]);
    int saved_out = dup(1);
    ASSERT_EQ(dup2(p[1], 1), 1);
    // The default action of SIGPIPE would end the test process at the failed write, before errno
    // could be looked at.
    void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
    int old_debug = debug;
    // 4 is the lowest level above 3, so the handler does try to write its note.
    debug = 4;
    initializing = 0;
    alarm_flag = 0;
    errno = EAGAIN;
    alarming(SIGALRM);
    // Copied at once, because the dup2 and close calls below may change errno themselves. The
    // expectations come after standard output is back, so a failure message doesn't go into the
    // broken pipe.
    int seen = errno;
    debug = old_debug;
    dup2(saved_out, 1);
    close(saved_out);
    close(p[1]);
    signal(SIGPIPE, old_pipe);
    EXPECT_EQ(seen, EAGAIN);
    EXPECT_EQ(alarm_flag, 1);
}

// --- leap seconds over the tzdata fixture (last leap 2017-01-01)
constexpr u_int32 T2017 = 3692217600u;
// Seconds between the NTP era's start in 1900 and the Unix epoch in 1970. For the leap, 3692217600
// - 2208988800 = 1483228800, which is 2017-01-01 00:00:00 UTC.
constexpr u_int32 UNIX_OFFSET = 2208988800u;

// A failed ASSERT returns from this helper only. The calling test carries on without the table, so
// the first failure in the output is the one to read.
void load_fixture() {
    FILE *fp = fopen(testsupport::source_path("tests/tempod/data/leap-seconds.list").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    ASSERT_TRUE(leapsec_load_file(fp, FALSE));
    fclose(fp);
}

// check_leapsec once a second from `from` to `to` (NTP seconds).
void run_leap_seconds(u_int32 from, u_int32 to) {
    // Both ends are included, so `to` must stay below the largest 32-bit value or the loop would
    // not end. The pivot is the same second in Unix time, and current_time moves along so that
    // each event is stamped with a second of its own.
    for (u_int32 t = from; t <= to; t++) {
        time_t piv = static_cast<time_t>(t - UNIX_OFFSET);
        current_time++;
        check_leapsec(t, &piv, FALSE);
    }
}

// December has 31 days, so the run starts at 2016-11-30 23:59:00 and makes 2678466 calls. Out of
// all of these just two events may come: 9 first and 11 last. The inserted second shows as a
// single step of -1.0, the TAI offset becomes 37, and the countdown is back at 0.
TEST_F(TimerTest, LeapSecondIsArmedOnceAndStepped) {
    load_fixture();
    logging_reset();
    // From a minute before 2016-12-01 through the leap.
    run_leap_seconds(T2017 - 31 * 86400 - 60, T2017 + 5);
    EXPECT_EQ(events.size(), 2u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().substr(0, 2), "9@");
    EXPECT_EQ(events.back().substr(0, 3), "11@");
    EXPECT_EQ(steps, (std::vector<double>{-1.0}));
    EXPECT_EQ(sys_tai, 37u);
    EXPECT_EQ(leapsec, 0u);
}

// With pll_control and kern_enable both set, the same leap must pass without a call to
// step_systime. pll_control is put back by hand because SetUp does not assign it.
TEST_F(TimerTest, ElectricModeStepsNothing) {
    load_fixture();
    pll_control = 1;
    kern_enable = 1;
    run_leap_seconds(T2017 - 20, T2017 + 5);
    pll_control = 0;
    EXPECT_TRUE(steps.empty());
}

// One call is made, five seconds ahead of the leap, with no earlier call to prepare it. It must
// neither start the countdown nor report an event.
TEST_F(TimerTest, StartFiveSecondsBeforeTheLeapArmsNothingInThatCall) {
    load_fixture();
    u_int32 t = T2017 - 5;
    time_t piv = static_cast<time_t>(t - UNIX_OFFSET);
    check_leapsec(t, &piv, FALSE);
    EXPECT_EQ(leapsec, 0u);
    EXPECT_TRUE(events.empty());
}

// The TRUE in the third argument is what sets this call apart from the others. One hour before the
// leap it must leave the countdown at 0 and the known TAI offset of 36 as it was.
TEST_F(TimerTest, UnsynchronisedResetsTheWindowAndKeepsTai) {
    load_fixture();
    sys_tai = 36;
    u_int32 t = T2017 - 3600;
    time_t piv = static_cast<time_t>(t - UNIX_OFFSET);
    check_leapsec(t, &piv, TRUE);
    EXPECT_EQ(sys_tai, 36u);
    EXPECT_EQ(leapsec, 0u);
}

// This is no fixture test, so the child resets the timer and leap state itself and replaces just
// the two calls that would step the clock or report. The second search starts one character after
// the first hit, so a repeated message would be found.
TEST(CheckLeapsecLog, InsertionIsLoggedOnce) {
    auto r = daemontest::run_in_child([](std::string &) {
        timer_reset();
        leapsec_reset();
        timer_calls.step_systime = [](double) { return 1; };
        timer_calls.report_event = [](int, peer *, const char *) {};
        load_fixture();
        run_leap_seconds(T2017 - 100, T2017 + 3);
    });
    size_t first = r.log.find("Inserting positive leap second.");
    ASSERT_NE(first, std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Inserting positive leap second.", first + 1), std::string::npos);
}


// --- leap-file warnings (check_leap_file answers leap_file_days)
constexpr long long EXPIRY_UNIX = 3991593600LL - UNIX_OFFSET;  // the fixture's expiry

// Runs timer() for `hours`, the clock moving 1 s per tick; returns the
// current_time of each "expired" warning (event 15).
std::vector<u_long> expired_warnings(modelclock::ModelClock &clock, long long start_unix,
                                     int hours) {
    // The clock counts nanoseconds, the argument seconds. Below, the clock moves before each tick,
    // so the tick already sees the second it stands for.
    clock.set_true(start_unix * 1000000000LL);
    for (int i = 0; i < hours * 3600; i++) {
        clock.advance(1000000000LL);
        timer();
    }
    std::vector<u_long> out;
    // rfind with position 0 matches at the very start only, so an event such as "9@15" is not
    // taken for code 15. What follows the three characters "15@" is the time.
    for (auto &e : events)
        if (e.rfind("15@", 0) == 0)
            out.push_back(std::stoul(e.substr(3)));
    return out;
}

// The clock starts a day after the expiry. The first warning comes at the first hourly check,
// second 3600, and the others 86400 s apart: 90000 and 176400. The next would be at 262800, beyond
// the 60 hours, or 216000 ticks, of the run.
TEST_F(TimerTest, ExpiredTableWarnsDailyFromAFreshStart) {
    load_fixture();
    sys_tai = 37;
    leap_file_days = 0;
    auto w = expired_warnings(clock_, EXPIRY_UNIX + 86400, 60);
    EXPECT_EQ(w, (std::vector<u_long>{3600, 90000, 176400}));
}

// The table expires after 10 * 86400 = 864000 ticks, and the first warning falls on that second.
// The ten days of lag are worked off in eleven hourly warnings, w[0] at 864000 to w[10] at 900000.
// The run lasts 13 days, so slower warnings follow and check_leapfile ends up less than a day
// behind.
TEST_F(TimerTest, TableExpiringTenDaysInWarnsHourlyUntilCaughtUp) {
    load_fixture();
    sys_tai = 37;
    leap_file_days = 0;
    auto w = expired_warnings(clock_, EXPIRY_UNIX - 10 * 86400, 13 * 24);
    ASSERT_GE(w.size(), 12u);
    // The first hour after the expiry, then every hour while check_leapfile
    // lags behind current_time, then once a day.
    EXPECT_EQ(w[0], 864000u);
    for (size_t i = 1; i < 11; i++)
        EXPECT_EQ(w[i], w[0] + 3600 * i) << i;
    EXPECT_GT(w[11] - w[10], 3600u);
    EXPECT_GT(check_leapfile, current_time - 86400);
}

// Zero days left gives the "expired" text and event 15; 27 days gives a text but no event; -1 and
// 31 give neither.
TEST(LeapFileWarnings, TextsByDaysLeft) {
    struct Row {
        int days;
        const char *text;
    };
    for (Row row : {Row{0, "timer: leapseconds data file <leap.list> has expired!"},
                    Row{27, "timer: leapseconds data file <leap.list> will expire in less than 27 "
                            "days' time."},
                    Row{-1, nullptr}, Row{31, nullptr}}) {
        SCOPED_TRACE(row.days);
        // Static so that the captureless lambda below can read it. It is set anew for every row,
        // before the child starts.
        static int days;
        days = row.days;
        auto r = daemontest::run_in_child([](std::string &report) {
            // One day past the fixture's expiry: 86400000000000 ns is 86400 s. The clock has to
            // exist before init_systime reads the time.
            modelclock::ModelClock clock(EXPIRY_UNIX * 1000000000LL + 86400000000000LL);
            init_systime();
            timer_reset();
            leapsec_reset();
            load_fixture();
            timer_calls.check_leap_file = [] { return days; };
            timer_calls.report_event = [](int code, peer *, const char *) {
                *report_ptr() += std::to_string(code) + ";";
            };
            report_ptr() = &report;
            leapseconds_file = strdup("leap.list");
            sys_tai = 37;
            sys_leap = LEAP_NOTINSYNC;
            peer_list = nullptr;
            // The check is hourly, so 3600 ticks reach it exactly once and the report holds at
            // most one "15;".
            for (int i = 0; i < 3600; i++)
                timer();
        });
        if (row.text == nullptr) {
            EXPECT_EQ(r.log.find("leapseconds data file"), std::string::npos) << r.log;
            EXPECT_EQ(r.report, "");
        } else {
            EXPECT_NE(r.log.find(row.text), std::string::npos) << r.log;
            EXPECT_EQ(r.report, row.days == 0 ? "15;" : "");
        }
    }
}
// --- the interval timer over fake system calls
struct FakeIntervalTimer {
    // Everything is static because the call table takes plain functions, which have no object to
    // keep state in. install() must therefore run before each test, or the counts of the last one
    // would remain.
    static inline int create_calls, create_errno;  // create_errno != 0 fails
    static inline int settime_errno;
    static inline std::vector<itimerspec> armed;  // each timer_settime value
    static inline std::vector<timer_t> armed_ids;
    static inline itimerspec left;                // what timer_gettime answers
    // A made-up handle. The fakes only hand it out and write it down, so the test can tell whether
    // the created timer is the one being armed.
    static inline timer_t id = reinterpret_cast<timer_t>(0x5eed);
    static inline std::string *report;            // notes "arm;" when set

    static void install() {
        create_calls = create_errno = settime_errno = 0;
        armed.clear();
        armed_ids.clear();
        left = {};
        report = nullptr;
        interval_timer_calls = {
            [](clockid_t clock, sigevent *sev, timer_t *out) {
                create_calls++;
                EXPECT_EQ(clock, CLOCK_REALTIME);
                EXPECT_EQ(sev, nullptr);  // the default notification: SIGALRM
                // Fails the way timer_create does, with -1 and errno set, and leaves *out
                // untouched.
                if (create_errno != 0) {
                    errno = create_errno;
                    return -1;
                }
                *out = id;
                return 0;
            },
            [](timer_t t, int flags, const itimerspec *value, itimerspec *) {
                EXPECT_EQ(flags, 0);  // relative
                // The call is recorded before the failure is decided, so a refused arming also
                // shows up in `armed` and as "arm;" in the report.
                armed_ids.push_back(t);
                armed.push_back(*value);
                if (report != nullptr)
                    *report += "arm;";
                if (settime_errno != 0) {
                    errno = settime_errno;
                    return -1;
                }
                return 0;
            },
            [](timer_t, itimerspec *value) {
                *value = left;
                return 0;
            },
        };
    }
};

class IntervalTimerTest : public ::testing::Test {
protected:
    void SetUp() override { FakeIntervalTimer::install(); }
    // Puts the default calls back and takes away any SIGALRM handler, so a late alarm can't reach
    // state from this test.
    void TearDown() override {
        interval_timer_calls = interval_timer_calls_default;
        signal(SIGALRM, SIG_DFL);
    }
};

TEST_F(IntervalTimerTest, InitArmsOneSecondAndReinitKeepsTheTimeLeftWithinOneSecond) {
    init_timer();
    ASSERT_EQ(FakeIntervalTimer::armed.size(), 1u);
    // This reference points into a vector that grows with each reinit_timer call and may then
    // move. It must not be used past the checks right below.
    const itimerspec &first = FakeIntervalTimer::armed[0];
    EXPECT_EQ(first.it_value.tv_sec, 1);
    EXPECT_EQ(first.it_value.tv_nsec, 0);
    EXPECT_EQ(first.it_interval.tv_sec, 1);
    EXPECT_EQ(first.it_interval.tv_nsec, 0);

    struct Row {
        timespec left, armed;
    };
    // The time left is kept, but its whole seconds are cut to at most 1: 7.25 s becomes 1.25 s,
    // while 0.3 s and 1.5 s stay. Negative values and zero become one full second; a zero it_value
    // would disarm the timer instead of starting it.
    for (Row r : {Row{{0, 300000000}, {0, 300000000}}, Row{{1, 500000000}, {1, 500000000}},
                  Row{{7, 250000000}, {1, 250000000}}, Row{{-1, 0}, {1, 0}},
                  Row{{0, -5}, {1, 0}}, Row{{0, 0}, {1, 0}}}) {
        SCOPED_TRACE(std::to_string(r.left.tv_sec) + "." + std::to_string(r.left.tv_nsec));
        FakeIntervalTimer::left = {{3, 3}, r.left};  // a stale interval is replaced too
        reinit_timer();
        const itimerspec &a = FakeIntervalTimer::armed.back();
        EXPECT_EQ(a.it_value.tv_sec, r.armed.tv_sec);
        EXPECT_EQ(a.it_value.tv_nsec, r.armed.tv_nsec);
        EXPECT_EQ(a.it_interval.tv_sec, 1);
        EXPECT_EQ(a.it_interval.tv_nsec, 0);
    }
    // Rearming works on the timer from init_timer: one creation in all, and the same id in every
    // arming.
    for (timer_t t : FakeIntervalTimer::armed_ids)
        EXPECT_EQ(t, FakeIntervalTimer::id);
    EXPECT_EQ(FakeIntervalTimer::create_calls, 1);
}

TEST_F(IntervalTimerTest, FailuresAreLoggedAndExitOne) {
    struct Row {
        const char *what;
        int create_errno, settime_errno;
        bool reinit;
        const char *text;
        const char *calls;  // timer_settime calls seen before the exit
    };
    for (Row r : {Row{"create", EAGAIN, 0, false,
                      "timer_create failed, Resource temporarily unavailable", ""},
                  Row{"arm", 0, EINVAL, false,
                      "interval timer timer_settime failed, Invalid argument", "arm;"},
                  Row{"rearm", 0, EINVAL, true,
                      "interval timer timer_settime failed, Invalid argument", "arm;"}}) {
        SCOPED_TRACE(r.what);
        auto res = daemontest::run_in_child([&](std::string &report) {
            // The rearm row needs a working timer first. Its arming happens before the report
            // pointer and the error are set, so it leaves no "arm;" behind.
            if (r.reinit)
                init_timer();
            FakeIntervalTimer::report = &report;
            FakeIntervalTimer::create_errno = r.create_errno;
            FakeIntervalTimer::settime_errno = r.settime_errno;
            if (r.reinit)
                reinit_timer();
            else
                init_timer();
            // Reached only if the failing call comes back. The comparison with r.calls then fails,
            // which proves that the exit happens inside that call.
            report += "returned;";
        });
        EXPECT_EQ(res.exit_code(), 1) << res.log;
        EXPECT_NE(res.log.find(r.text), std::string::npos) << res.log;
        EXPECT_EQ(res.report, r.calls);
    }
}
}  // namespace
