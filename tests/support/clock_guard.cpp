/*
 * Lets clock reads reach the real clock, while an attempted change fails the running test and
 * returns -1 with EPERM. A static initializer makes the table the seam's default and registers a
 * googletest environment, which sets it again, and a listener, which resets the seam as each test
 * starts.
 */
#include "clock_guard.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace testsupport {
namespace {

int refuse(const char *call) {
    ADD_FAILURE() << "a unit test called " << call
                  << " on the real clock; install a model clock instead";
    // Set after the failure is recorded, since reporting may itself change errno.
    errno = EPERM;
    return -1;
}

int g_gettime(clockid_t id, struct timespec *ts) { return clock_seam_real.clock_gettime(id, ts); }
int g_adjtime(const struct timeval *delta, struct timeval *olddelta) {
    if (delta == nullptr) return clock_seam_real.adjtime(nullptr, olddelta);  // a read
    return refuse("adjtime");
}
int g_settime(clockid_t, const struct timespec *) { return refuse("clock_settime"); }
int g_settimeofday(const struct timeval *, const struct timezone *) { return refuse("settimeofday"); }
int g_stime(const time_t *) { return refuse("stime"); }
int g_ntp_adjtime(struct timex *tx) {
    if (tx != nullptr && tx->modes == 0) return clock_seam_real.ntp_adjtime(tx);  // a read
    return refuse("ntp_adjtime");
}
int g_ntp_gettime(struct ntptimeval *ntv) { return clock_seam_real.ntp_gettime(ntv); }

class ClockGuardEnvironment : public ::testing::Environment {
public:
    void SetUp() override { clock_seam_set_default(&clock_guard_table); }
};

// Every test starts on the default table, whatever the one before left.
class ClockGuardListener : public ::testing::EmptyTestEventListener {
public:
    // Runs before the fixture is constructed, so a clock the fixture installs stays in place.
    void OnTestStart(const ::testing::TestInfo &) override { clock_seam_reset(); }
};

// Installed before main(), and again as every test program's environment.
const bool installed = [] {
    clock_seam_set_default(&clock_guard_table);
    ::testing::AddGlobalTestEnvironment(new ClockGuardEnvironment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ClockGuardListener);
    return true;
}();

}  // namespace

// Constant-initialized from function addresses, so it is ready when the initializer above takes
// its address.
const clock_seam clock_guard_table = {g_gettime,       g_adjtime,     g_settime,    g_settimeofday,
                                      g_stime,         g_ntp_adjtime, g_ntp_gettime};

}  // namespace testsupport
