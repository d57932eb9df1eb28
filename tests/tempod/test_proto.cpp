// System variables: start-up values, the precision measurement against
// model clocks, tick settings and proto_config.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "restrict_mru_harness.h"
#include "exit_hook.h"
#include "model_clock_seam.h"
#include "systime.h"

namespace {

using namespace rmtest;
using modelclock::ModelClock;

// Recorders of the calls proto_config makes into the I/O module and the
// clock discipline.
int rec_io_setbclient_calls, rec_io_unsetbclient_calls;
int rec_io_multicast_add_calls, rec_io_multicast_del_calls;
// Shared by both multicast recorders. It holds a copy of the address, so it can be compared after
// the call has ended.
sockaddr_u rec_io_multicast_last;
int rec_select_loop_calls, rec_select_loop_arg;
void rec_setbclient() { rec_io_setbclient_calls++; }
void rec_unsetbclient() { rec_io_unsetbclient_calls++; }
void rec_multicast_add(sockaddr_u *a) {
    rec_io_multicast_add_calls++;
    rec_io_multicast_last = *a;
}
void rec_multicast_del(sockaddr_u *a) {
    rec_io_multicast_del_calls++;
    rec_io_multicast_last = *a;
}
// Keeps the argument beside the count, because a test must tell switching on from switching off.
void rec_select_loop(int on) {
    rec_select_loop_calls++;
    rec_select_loop_arg = on;
}

// Starts each test from the start-up state of engine and clock, with the outgoing calls of
// proto_config led into the recorders. SetUp is also called directly between table rows, so it
// must work repeatedly without a TearDown in between.
class proto_settings : public ::testing::Test {
protected:
    void SetUp() override {
        reset_engine();
        systime_reset();
        init_systime();
        rec_io_setbclient_calls = rec_io_unsetbclient_calls = 0;
        rec_io_multicast_add_calls = rec_io_multicast_del_calls = 0;
        rec_select_loop_calls = 0;
        // Neither on nor off, so an argument of 0 can be told from no call.
        rec_select_loop_arg = -1;
        // Filled by position: the recorders must stay in the order of the members of proto_calls.
        proto_calls = {rec_setbclient, rec_unsetbclient, rec_multicast_add, rec_multicast_del,
                       rec_select_loop};
    }
    void TearDown() override {
        reset_engine();
        systime_reset();
        // Removes the throwing hook even when the test that installed it has failed.
        set_exit_hook(nullptr);
    }
};

struct exit_caught {
    int status;
};
// The code that asks for an exit does not expect to get control back. Throwing leaves it by
// unwinding to the test, which reads the status from the exception.
void throwing_exit(int status) { throw exit_caught{status}; }

// sys_precision is the exponent of a power of two in seconds. 3e-6 lies between 2^-19 (about
// 1.9e-6) and 2^-18 (about 3.8e-6) and gives -18; 0.75 lies midway between 0.5 and 1 and goes up
// to 0.
TEST_F(proto_settings, PrecisionIsTheNearestPowerOfTwoOfTheTick) {
    LogFile log;
    const struct {
        double tick;
        int precision;
    } rows[] = {
        {1e-6, -20}, {10e-3, -7}, {20e-9, -25}, {3e-6, -18}, {0.5, -1}, {0.75, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.tick);
        measured_tick = row.tick;  // equal to the measured tick: no truncation
        set_sys_tick_precision(row.tick);
        EXPECT_EQ(sys_precision, row.precision);
        EXPECT_DOUBLE_EQ(sys_tick, row.tick);
        EXPECT_EQ(trunc_os_clock, 0);
    }
    EXPECT_TRUE(log.lines().empty());
}

// The model clock moves 1000 ns at each read, so successive readings differ by one microsecond,
// which must come out as the tick. 2^-20 s is about 0.95 microseconds, hence precision -20.
TEST_F(proto_settings, MeasuresAClockThatMovesOneMicrosecondPerRead) {
    LogFile log;
    ModelClock mc;
    mc.advance_per_read(1000);
    trunc_os_clock = 1;  // the measurement sees raw readings
    measure_precision();
    EXPECT_NEAR(measured_tick, 1e-6, 1e-9);
    EXPECT_EQ(sys_precision, -20);
    EXPECT_NEAR(sys_tick, 1e-6, 1e-9);
    EXPECT_NEAR(sys_fuzz, 1e-6, 1e-9);  // every reading changed: fuzz = tick
    EXPECT_EQ(trunc_os_clock, 0);
    EXPECT_TRUE(log.contains("proto: precision = 1.000 usec (-20)"));
    EXPECT_FALSE(log.contains("fuzz beneath"));
}

TEST_F(proto_settings, AFrozenClockEndsTheProgramWithStatusOne) {
    LogFile log;
    ModelClock mc;
    mc.strict(false);
    // No reading ever differs from the one before, so the measurement finds no step and runs to
    // its limit.
    mc.advance_per_read(0);
    set_exit_hook(throwing_exit);
    // Stays -1 if measure_precision returns normally, which keeps that case apart from an exit
    // with some other status.
    int status = -1;
    try {
        measure_precision();
    } catch (const exit_caught &e) {
        status = e.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(log.contains("Fatal error: precision could not be measured (MINSTEP too large?)"));
    EXPECT_EQ(mc.reads(), 50000001u);  // the first reading and 50,000,000 more
}

// The 10 ms tick accepted in the first half is the state that all refused values in the second
// half must leave in place, so the order matters.
TEST_F(proto_settings, TickSettings) {
    LogFile log;
    measured_tick = 1e-6;
    set_sys_tick_precision(1e-6);
    ASSERT_EQ(sys_precision, -20);

    // coarser than measured: readings are truncated to it
    set_sys_tick_precision(10e-3);
    EXPECT_EQ(trunc_os_clock, 1);
    EXPECT_DOUBLE_EQ(sys_tick, 10e-3);
    EXPECT_EQ(sys_precision, -7);
    EXPECT_TRUE(log.contains("proto: truncating system clock to multiples of 0.010000000"));

    // refused ticks change nothing
    const struct {
        double tick;
        const char *message;
    } bad[] = {
        {1.5, "unsupported tick 1.500 > 1s ignored"},
        {1e300, "> 1s ignored"},
        {std::numeric_limits<double>::infinity(), "> 1s ignored"},
        {0.5e-6, "proto: tick 0.000 less than measured tick 0.000, ignored"},
        {0.0, "less than measured tick"},
        {-1.0, "proto: tick -1.000 less than measured tick 0.000, ignored"},
        {std::nan(""), "less than measured tick"},
    };
    for (const auto &row : bad) {
        SCOPED_TRACE(row.tick);
        // Emptied for each row, so that the count and the total of one line below concern this
        // tick alone.
        log.clear();
        set_sys_tick_precision(row.tick);
        EXPECT_DOUBLE_EQ(sys_tick, 10e-3);
        EXPECT_EQ(sys_precision, -7);
        EXPECT_EQ(log.count(row.message), 1);
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

// The variables set first get values other than the start values, so a line missing from
// init_proto would show up. init_proto also measures the precision, which is why a moving model
// clock has to be in place before the call.
TEST_F(proto_settings, InitProtoSetsTheStartValues) {
    ModelClock mc;
    mc.advance_per_read(1000);
    current_time = 50;
    sys_leap = 0;
    sys_stratum = 2;
    sys_authenticate = 0;
    sys_bclient = 1;
    sys_ttl[3] = 1;
    stats_control = 0;
    pps_enable = 1;
    sys_received = sys_kodsent = 9;
    init_proto();

    EXPECT_EQ(sys_leap, 3);
    EXPECT_EQ(sys_stratum, 16);
    EXPECT_EQ(std::memcmp(&sys_refid, "INIT", 4), 0);
    EXPECT_EQ(sys_peer, nullptr);
    EXPECT_EQ(sys_authenticate, 1);
    EXPECT_EQ(sys_bclient, 0);
    EXPECT_EQ(sys_ceiling, 15);
    EXPECT_DOUBLE_EQ(sys_mindisp, 0.001);
    EXPECT_DOUBLE_EQ(sys_maxdist, 1.5);
    EXPECT_EQ(sys_orphan, 17);
    EXPECT_EQ(sys_orphwait, 300);
    // The deadline is absolute: current_time 50 plus the wait of 300 seconds.
    EXPECT_EQ(orphwait, 350u);
    EXPECT_EQ(sys_beacon, 7200);
    EXPECT_EQ(sys_minclock, 3);
    EXPECT_EQ(sys_maxclock, 10);
    EXPECT_EQ(sys_minsane, 1);
    EXPECT_EQ(ntp_enable, 1);
    EXPECT_EQ(pps_enable, 0);
    EXPECT_EQ(stats_control, 1);
    // The eight entries go up in steps of 32, and sys_ttlmax is the index of the last one, 7. The
    // 1 stored in entry 3 before the call must have become 96.
    const u_char ttl[MAX_TTL] = {0, 32, 64, 96, 128, 160, 192, 224};
    EXPECT_EQ(std::memcmp(sys_ttl, ttl, sizeof(ttl)), 0);
    EXPECT_EQ(sys_ttlmax, 7);
    EXPECT_EQ(sys_stattime, 50u);
    const u_long *counters[] = {&sys_received,  &sys_processed, &sys_newversion,
                                &sys_oldversion, &sys_badlength, &sys_badauth,
                                &sys_declined,  &sys_restricted, &sys_limitrejected,
                                &sys_kodsent};
    for (const u_long *c : counters) EXPECT_EQ(*c, 0u);
    EXPECT_EQ(sys_precision, -20);  // measured on the model clock
}

// A snapshot of every setting proto_config may change, and of the calls
// it makes.
std::vector<double> settings_now() {
    // Everything is widened to double so that a single vector comparison finds any change. The
    // five call counts share the last element; counts only grow, so they cannot cancel out. A
    // setting that proto_config learns to change has to be added here, or the comparison will not
    // notice it.
    return {double(sys_bclient), double(sys_authenticate), double(ntp_enable),
            double(stats_control), double(pps_enable), double(cal_enable),
            double(sys_minclock), double(sys_maxclock), double(sys_minsane),
            double(sys_floor), double(sys_ceiling), double(sys_cohort),
            double(sys_beacon), double(sys_orphan), double(sys_orphwait),
            double(ntp_mode7), double(mon_enabled), sys_bdelay, sys_mindisp,
            sys_maxdist, double(orphwait),
            double(rec_io_setbclient_calls + rec_io_unsetbclient_calls +
                   rec_io_multicast_add_calls + rec_io_multicast_del_calls +
                   rec_select_loop_calls)};
}

TEST_F(proto_settings, ProtoConfigSetsEachCodesVariable) {
    // Codes that act as switches read value and those that take a quantity read dvalue; a row
    // leaves the one not used at 0. The last four rows show the conversion to int: -3.7 becomes
    // -3, values out of range stop at INT_MAX or INT_MIN, and NaN becomes 0.
    const struct {
        int code;
        u_long value;
        double dvalue;
        std::function<bool()> applied;
    } rows[] = {
        {1, 1, 0, [] { return sys_bclient == 1 && rec_io_setbclient_calls == 1; }},
        {1, 0, 0, [] { return sys_bclient == 0 && rec_io_unsetbclient_calls == 1; }},
        {3, 0, 0, [] { return sys_authenticate == 0; }},
        {4, 0, 0.25, [] { return sys_bdelay == 0.25; }},
        {8, 0, 0, [] { return ntp_enable == 0; }},
        {9, 1, 0, [] { return rec_select_loop_calls == 1 && rec_select_loop_arg == 1; }},
        {10, 1, 0, [] { return mon_enabled == MON_ON; }},
        {11, 0, 0, [] { return stats_control == 0; }},
        {12, 1, 0, [] { return pps_enable == 1; }},
        {13, 1, 0, [] { return cal_enable == 1; }},
        {14, 0, 4.9, [] { return sys_minclock == 4; }},
        {15, 0, 12.5, [] { return sys_maxclock == 12; }},
        {16, 0, 2.0, [] { return sys_minsane == 2; }},
        {17, 0, 1.0, [] { return sys_floor == 1; }},
        {18, 0, 10.0, [] { return sys_ceiling == 10; }},
        {19, 0, 1.0, [] { return sys_cohort == 1; }},
        {21, 0, 0.005, [] { return sys_mindisp == 0.005; }},
        {22, 0, 3.0, [] { return sys_maxdist == 3.0; }},
        {25, 0, 100.0, [] { return sys_beacon == 100; }},
        {26, 0, 8.0, [] { return sys_orphan == 8; }},
        {28, 1, 0, [] { return ntp_mode7 == 1; }},
        // dvalue truncated, saturating
        {14, 0, -3.7, [] { return sys_minclock == -3; }},
        {15, 0, 1e300, [] { return sys_maxclock == INT_MAX; }},
        {16, 0, -1e300, [] { return sys_minsane == INT_MIN; }},
        {17, 0, std::nan(""), [] { return sys_floor == 0; }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.code);
        // Puts the settings and recorders back for each row; otherwise a predicate could hold
        // because of an earlier row.
        SetUp();
        proto_config(row.code, row.value, row.dvalue, nullptr);
        EXPECT_TRUE(row.applied());
    }
}

TEST_F(proto_settings, UnsupportedCodesAreLoggedAndChangeNothing) {
    LogFile log;
    for (int code : {0, 2, 5, 20, 23, 24, 29, -1, INT_MAX}) {
        SCOPED_TRACE(code);
        log.clear();
        const std::vector<double> before = settings_now();
        sockaddr_u group = addr("224.0.1.1");
        // The call carries a nonzero value, a huge dvalue and a real group, so a code wrongly
        // taken for a supported one would have something to apply.
        proto_config(code, 1, 1e300, &group);
        EXPECT_EQ(settings_now(), before);
        const std::string line = "proto: unsupported option " + std::to_string(code);
        EXPECT_EQ(log.count(line), code == 20 ? 0 : 1);  // 20 is accepted without effect
    }
}

TEST_F(proto_settings, DebugLineShowsEveryCall) {
    debug = 2;
    testing::internal::CaptureStdout();
    proto_config(21, 7, 0.5, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("proto_config: code 21 value 7 dvalue 0.500000\n"), std::string::npos);
}

// A new wait moves the deadline without restarting it. Armed at 100 with 300 it stands at 400; a
// wait of 600 makes it 700, still counted from 100, and a wait of 0 brings it back to 100.
TEST_F(proto_settings, OrphanWaitKeepsItsArmingTime) {
    current_time = 100;
    orphwait = current_time + sys_orphwait;  // armed at 100
    ASSERT_EQ(orphwait, 400u);
    proto_config(27, 0, 600, nullptr);
    EXPECT_EQ(sys_orphwait, 600);
    EXPECT_EQ(orphwait, 700u);
    proto_config(27, 0, 0, nullptr);
    EXPECT_EQ(sys_orphwait, 0);
    EXPECT_EQ(orphwait, 100u);  // due at once
}

// Without a group, code 6 still turns the broadcast client on but joins nothing, and code 7 does
// nothing. Leaving a group does not turn sys_bclient off again.
TEST_F(proto_settings, MulticastGroups) {
    proto_config(6, 0, 0, nullptr);
    EXPECT_EQ(sys_bclient, 1);
    EXPECT_EQ(rec_io_multicast_add_calls, 0);

    sockaddr_u group = addr("224.0.1.1");
    // Cleared so that the next check proves that the call with a group sets it too.
    sys_bclient = 0;
    proto_config(6, 0, 0, &group);
    EXPECT_EQ(sys_bclient, 1);
    EXPECT_EQ(rec_io_multicast_add_calls, 1);
    EXPECT_TRUE(SOCK_EQ(&rec_io_multicast_last, &group));

    proto_config(7, 0, 0, nullptr);
    EXPECT_EQ(rec_io_multicast_del_calls, 0);
    proto_config(7, 0, 0, &group);
    EXPECT_EQ(rec_io_multicast_del_calls, 1);
    EXPECT_EQ(sys_bclient, 1);
}

TEST_F(proto_settings, MonitorOptionOffKeepsTheMonitorForLimitedEntries) {
    proto_config(10, 1, 0, nullptr);
    ASSERT_EQ(res_op(1, "192.0.2.0", 24, 0, RES_LIMITED), TRUE);
    ASSERT_EQ(mon_enabled, MON_ON | MON_RES);
    monitor(addr("192.0.2.7"), at(0));
    monitor(addr("198.51.100.1"), at(0));
    ASSERT_EQ(mru_entries, 2u);

    proto_config(10, 0, 0, nullptr);
    EXPECT_EQ(mon_enabled, MON_RES);
    EXPECT_EQ(mru_entries, 2u);
    EXPECT_NE(find_mon(addr("192.0.2.7")), nullptr);
    EXPECT_NE(find_mon(addr("198.51.100.1")), nullptr);
}

TEST_F(proto_settings, ClearingTheCountersStampsTheTime) {
    sys_received = sys_processed = sys_badauth = sys_kodsent = 5;
    current_time = 3600;
    proto_clr_stats();
    // The counters are unsigned, so four small values add up to 0 only when each of them is 0.
    EXPECT_EQ(sys_received + sys_processed + sys_badauth + sys_kodsent, 0u);
    EXPECT_EQ(sys_stattime, 3600u);
}

}  // namespace
