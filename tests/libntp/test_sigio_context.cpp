// What the SIGIO handler may not do: log, allocate or draw from the main
// line's random generator (checked in Debug and sanitizer builds); and a
// check that fails inside it is reported with write(2) alone.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "alloc.h"
#include "cmn_assert.h"
#include "iosignal.h"
#include "logging.h"
#include "ntp_random.h"

namespace {

class SigioContextDeathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(SigioContextDeathTest, LoggingAllocatingAndTheMainGeneratorFailInsideTheHandler) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is compiled into Debug and sanitizer builds only";
#endif
    EXPECT_DEATH(
        {
            sigio_handler_active = 1;
            msyslog(LOG_INFO, "from the handler");
        },
        "REQUIRE\\(msyslog outside the SIGIO handler\\) failed in a signal handler");
    EXPECT_DEATH(
        {
            sigio_handler_active = 1;
            void *p = emalloc(16);
            free(p);
        },
        "REQUIRE\\(emalloc outside the SIGIO handler\\) failed in a signal handler");
    EXPECT_DEATH(
        {
            sigio_handler_active = 1;
            (void)ntp_random();
        },
        "REQUIRE\\(ntp_random outside the SIGIO handler\\) failed in a signal handler");
}

TEST_F(SigioContextDeathTest, OutsideTheHandlerAllWork) {
    sigio_handler_active = 0;
    void *p = emalloc(16);
    EXPECT_NE(p, nullptr);
    free(p);
    msyslog(LOG_DEBUG, "outside the handler");
    EXPECT_GE(ntp_random(), 0);
    EXPECT_GE(ntp_random_sigio(), 0);
}

// The callback logs (and may wait on a lock the interrupted main line
// holds): inside the handler it is not called. This one would end the
// process with status 3 instead of the abort.
void callback_exits(const char *, int, int, const char *) { _exit(3); }

TEST_F(SigioContextDeathTest, AFailedCheckInsideTheHandlerIsWrittenAndAborts) {
    EXPECT_EXIT(
        {
            cmn_assertion_setcallback(callback_exits);
            sigio_handler_active = 1;
            INSIST(sigio_handler_active == 0);
        },
        ::testing::KilledBySignal(SIGABRT),
        "INSIST\\(sigio_handler_active == 0\\) failed in a signal handler");
    EXPECT_EXIT(
        {
            cmn_assertion_setcallback(callback_exits);
            sigio_handler_active = 0;
            INSIST(sigio_handler_active != 0);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
