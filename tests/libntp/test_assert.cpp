// Assertions: the four kinds, their report on standard error, replaceable
// callbacks, and the daemon-style callback that logs before aborting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cmn_assert.h"
#include "logging.h"
#include "ntp_types.h"

namespace {

// The report of the default callback: one line, ending in "failed.".
std::string report_regex(int line, const char *kind_and_cond) {
    std::string escaped;
    for (const char *p = kind_and_cond; *p; p++) {
        if (std::string("()[].*+?|^$\\{}").find(*p) != std::string::npos) escaped += '\\';
        escaped += *p;
    }
    return "^[^\n]*test_assert\\.cpp:" + std::to_string(line) + ": " + escaped + " failed\\.\n$";
}

TEST(AssertDeathTest, FailedEnsurePrintsOneLineAndAborts) {
    int x = 0;
    int line = __LINE__ + 1;
    EXPECT_EXIT(ENSURE(x), testing::KilledBySignal(SIGABRT), report_regex(line, "ENSURE(x)"));
}

TEST(AssertDeathTest, EveryKindNamesItselfWithTheConditionAsWritten) {
    int arr[3] = {0, 0, 0};
    (void)arr;
    int l1 = __LINE__ + 1;
    EXPECT_EXIT(REQUIRE(COUNTOF(arr) == 4), testing::KilledBySignal(SIGABRT),
                report_regex(l1, "REQUIRE(COUNTOF(arr) == 4)"));
    int l2 = __LINE__ + 1;
    EXPECT_EXIT(INSIST(arr[0] != 0), testing::KilledBySignal(SIGABRT),
                report_regex(l2, "INSIST(arr[0] != 0)"));
    int l3 = __LINE__ + 1;
    EXPECT_EXIT(INVARIANT(arr[1] > 1), testing::KilledBySignal(SIGABRT),
                report_regex(l3, "INVARIANT(arr[1] > 1)"));
}

TEST(Assert, HoldingConditionsPassAndAreEvaluatedOnce) {
    int n = 0;
    REQUIRE(++n == 1);
    ENSURE(++n == 2);
    INSIST(++n == 3);
    INVARIANT(++n == 4);
    EXPECT_EQ(n, 4);
}

TEST(Assert, TypeToText) {
    const struct {
        cmn_assertiontype_t type;
        const char *text;
    } cases[] = {{0, "REQUIRE"}, {1, "ENSURE"}, {2, "INSIST"}, {3, "INVARIANT"},
                 {4, nullptr},   {-1, nullptr}};
    for (const auto &c : cases) {
        const char *got = cmn_assertion_typetotext(c.type);
        if (c.text == nullptr)
            EXPECT_EQ(got, nullptr) << c.type;
        else
            EXPECT_STREQ(got, c.text) << c.type;
    }
}

void quiet_callback(const char *, int, cmn_assertiontype_t, const char *) {
    fputs("custom\n", stderr);
}

TEST(AssertDeathTest, CustomCallbackRunsAndNullRestoresTheDefault) {
    EXPECT_EXIT(
        {
            cmn_assertion_setcallback(quiet_callback);
            INSIST(false);
        },
        testing::KilledBySignal(SIGABRT), "^custom\n$");
    int line = __LINE__ + 5;
    EXPECT_EXIT(
        {
            cmn_assertion_setcallback(quiet_callback);
            cmn_assertion_setcallback(nullptr);
            REQUIRE(1 == 2);
        },
        testing::KilledBySignal(SIGABRT), report_regex(line, "REQUIRE(1 == 2)"));
}

// The daemon's form: log the failure and the exit notice, then abort.
void logging_callback(const char *file, int line, cmn_assertiontype_t type, const char *cond) {
    cmn_assertion_setcallback(nullptr);
    msyslog(LOG_ERR, "%s:%d: %s(%s) failed", file, line, cmn_assertion_typetotext(type), cond);
    msyslog(LOG_ERR, "exiting (due to assertion failure)");
}

TEST(AssertDeathTest, LoggingCallbackWritesBothLinesToTheLog) {
    char path[] = "/tmp/assert-log.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    int line = __LINE__ + 8;
    EXPECT_EXIT(
        {
            init_logging("/usr/sbin/tempod", 0, TRUE);
            cmn_assertion_setcallback(logging_callback);
            msyslog_include_timestamp = FALSE;
            if (change_logfile(path, FALSE) != 0) _exit(3);
            int ready = 0;
            ENSURE(ready == 1);
        },
        testing::KilledBySignal(SIGABRT), "");
    std::ifstream in(path);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    unlink(path);
    EXPECT_NE(first.find("tempod["), std::string::npos) << first;
    EXPECT_NE(first.find("test_assert.cpp:" + std::to_string(line) + ": ENSURE(ready == 1) failed"),
              std::string::npos)
        << first;
    EXPECT_NE(second.find("]: exiting (due to assertion failure)"), std::string::npos) << second;
}

}  // namespace
