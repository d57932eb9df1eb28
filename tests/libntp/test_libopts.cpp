// The version option's procedure.
#include <gtest/gtest.h>

#include <string>

#include "exit_hook.h"
#include "ntp_libopts.h"

const char *Version = "tempod " TEMPOD_VERSION " (test build)";

namespace {

struct exit_caught {
    int status;
};
// Throwing unwinds out of ntpOptionPrintVersion where it would end the process, carrying the
// status to the test's catch.
void throwing_exit(int status) {
    throw exit_caught{status};
}

TEST(LibOpts, PrintVersionPrintsTheBannerAndExits0) {
    set_exit_hook(throwing_exit);
    // With -1 as the start value, a procedure that returns without calling the hook fails the
    // check for 0.
    int status = -1;
    testing::internal::CaptureStdout();
    try {
        ntpOptionPrintVersion(nullptr, nullptr);
    } catch (const exit_caught &e) {
        status = e.status;
    }
    set_exit_hook(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tempod " TEMPOD_VERSION " (test build)\n");
    EXPECT_EQ(status, 0);
}

}  // namespace
