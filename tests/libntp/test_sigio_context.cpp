// Logging and allocation are refused inside the SIGIO handler (checked in
// Debug and sanitizer builds).
#include <gtest/gtest.h>

#include "alloc.h"
#include "iosignal.h"
#include "logging.h"

namespace {

class SigioContextDeathTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef NDEBUG
        GTEST_SKIP() << "the check is compiled into Debug and sanitizer builds only";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(SigioContextDeathTest, LoggingInsideTheHandlerFails) {
    EXPECT_DEATH(
        {
            sigio_handler_active = 1;
            msyslog(LOG_INFO, "from the handler");
        },
        "INSIST\\(what == nullptr\\) failed");
}

TEST_F(SigioContextDeathTest, AllocatingInsideTheHandlerFails) {
    EXPECT_DEATH(
        {
            sigio_handler_active = 1;
            void *p = emalloc(16);
            free(p);
        },
        "INSIST\\(what == nullptr\\) failed");
}

TEST_F(SigioContextDeathTest, OutsideTheHandlerBothWork) {
    sigio_handler_active = 0;
    void *p = emalloc(16);
    EXPECT_NE(p, nullptr);
    free(p);
    msyslog(LOG_DEBUG, "outside the handler");
}

}  // namespace
