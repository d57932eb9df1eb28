// The clock seam: tables are installed and restored, and unit tests run
// with the guard table by default.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "clock_guard.h"
#include "clock_seam.h"

namespace {

// Exercises the replaceable table of clock functions and the guard table that protects the
// machine's clock during unit tests. A test installs its own table, calls the seam functions and
// restores the default, because the installed table is a global pointer. Reads pass through the
// guard, while attempts to set or adjust the clock return an error and record a test failure.
int fake_calls = 0;
int fake_gettime(clockid_t, struct timespec *ts) {
    ++fake_calls;
    ts->tv_sec = 42;
    ts->tv_nsec = 7;
    return 0;
}

TEST(clock_seam, unit_tests_start_on_the_guard_table) {
    EXPECT_EQ(clock_seam_current(), &testsupport::clock_guard_table);
}

TEST(clock_seam, install_returns_the_previous_table_and_reset_restores_the_default) {
    // Copying the guard table and replacing one entry keeps the other calls guarded while the fake
    // is installed.
    clock_seam fake = testsupport::clock_guard_table;
    fake.clock_gettime = fake_gettime;
    const clock_seam *before = clock_seam_current();
    EXPECT_EQ(clock_seam_install(&fake), before);
    struct timespec ts {};
    EXPECT_EQ(seam_clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(ts.tv_sec, 42);
    EXPECT_EQ(fake_calls, 1);
    EXPECT_EQ(clock_seam_install(nullptr), &fake);  // NULL installs the default
    EXPECT_EQ(clock_seam_current(), before);
    clock_seam_install(&fake);
    clock_seam_reset();
    EXPECT_EQ(clock_seam_current(), &testsupport::clock_guard_table);
}

TEST(clock_seam, guard_passes_reads_through) {
    struct timespec ts {};
    ASSERT_EQ(seam_clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_GT(ts.tv_sec, 1700000000);  // the real clock
    struct timex tx;
    std::memset(&tx, 0, sizeof tx);
    // With modes at 0 the call only reads the kernel's clock state, so the guard lets it pass. The
    // next test sets MOD_FREQUENCY, which makes it a change.
    EXPECT_GE(seam_ntp_adjtime(&tx), 0);
    struct ntptimeval ntv {};
    EXPECT_GE(seam_ntp_gettime(&ntv), 0);
}

// Each change is refused without reaching the clock and fails the test.
TEST(clock_seam, guard_fails_every_change_naming_the_call) {
    struct timeval tv = {0, 1};
    struct timespec ts = {0, 0};
    time_t t = 0;
    struct timex tx;
    std::memset(&tx, 0, sizeof tx);
    tx.modes = MOD_FREQUENCY;
    int r = 0, e = 0;
    // Stores errno straight after the call, before the failure check around it runs library code
    // that could overwrite it.
    auto call = [&](int rv) {
        r = rv;
        e = errno;
    };
    EXPECT_NONFATAL_FAILURE(call(seam_adjtime(&tv, nullptr)), "adjtime");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(e, EPERM);
    EXPECT_NONFATAL_FAILURE(call(seam_clock_settime(CLOCK_REALTIME, &ts)), "clock_settime");
    EXPECT_EQ(e, EPERM);
    EXPECT_NONFATAL_FAILURE(call(seam_settimeofday(&tv, nullptr)), "settimeofday");
    EXPECT_EQ(e, EPERM);
    EXPECT_NONFATAL_FAILURE(call(seam_stime(&t)), "stime");
    EXPECT_EQ(e, EPERM);
    EXPECT_NONFATAL_FAILURE(call(seam_ntp_adjtime(&tx)), "ntp_adjtime");
    EXPECT_EQ(e, EPERM);
}

TEST(clock_seam, real_stime_is_not_implemented) {
    time_t t = 0;
    // Cleared first, so that ENOSYS can only come from the call.
    errno = 0;
    EXPECT_EQ(clock_seam_real.stime(&t), -1);
    EXPECT_EQ(errno, ENOSYS);
}

}  // namespace

namespace {

// A table left installed by one test does not reach the next.
TEST(clock_seam, a_table_left_installed_is_gone_by_the_next_test_1) {
    // Static, because the seam keeps a pointer to the table after this test has returned.
    static clock_seam fake = testsupport::clock_guard_table;
    clock_seam_install(&fake);
}
TEST(clock_seam, a_table_left_installed_is_gone_by_the_next_test_2) {
    EXPECT_EQ(clock_seam_current(), &testsupport::clock_guard_table);
}

}  // namespace
