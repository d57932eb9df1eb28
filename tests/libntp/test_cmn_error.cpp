// Error texts, error callbacks, the message catalogue and the (absent)
// back traces of the platform layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "cmn_assert.h"
#include "cmn_error.h"

namespace {

// Checks error texts, the replaceable handlers for unexpected and fatal errors, message lookup and
// the back-trace stubs. The handlers and the message catalogue are global, so tests that change
// them in this process put them back. Calls that end in an abort run as death tests in a child
// process, where changed handlers vanish with the child. Output is compared as exact text in
// several places, so a reworded message breaks these tests.
TEST(CmnStrerror, TextsCutsAndUnknownNumbers) {
    const struct {
        int num;
        size_t size;
        const char *text;
    } cases[] = {
        {ENOENT, 64, "No such file or directory"},
        {EINVAL, 5, "Inva"},
        {EINVAL, 1, ""},
        {4000, 64, "Unknown error: 4000"},
        {-1, 64, "Unknown error: 4294967295"},
    };
    for (const auto &c : cases) {
        char buf[64];
        // Filled with a visible character, so that a missing terminator shows up as extra x's in
        // the comparison.
        memset(buf, 'x', sizeof(buf));
        cmn__strerror(c.num, buf, c.size);
        EXPECT_STREQ(buf, c.text) << c.num << " size " << c.size;
    }
}

TEST(CmnErrorDeathTest, StrerrorWithoutBufferFailsItsPrecondition) {
    EXPECT_EXIT(cmn__strerror(EINVAL, nullptr, 10), testing::KilledBySignal(SIGABRT),
                "REQUIRE\\(buf != nullptr\\) failed\\.");
}

// The default handler adds the position and a newline, then returns, so the caller carries on
// after an unexpected error.
TEST(CmnError, DefaultUnexpectedReportsAndReturns) {
    testing::internal::CaptureStderr();
    cmn_error_unexpected("iter.c", 42, "socket() %s: %s", "failed", "Permission denied");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "iter.c:42: socket() failed: Permission denied\n");
}

TEST(CmnErrorDeathTest, DefaultFatalReportsAndAborts) {
    // The anchors demand that the message is the whole of the error output.
    EXPECT_EXIT(cmn_error_fatal("x.c", 7, "boom %d", 3), testing::KilledBySignal(SIGABRT),
                "^x\\.c:7: fatal error: boom 3\n$");
    EXPECT_EXIT(cmn_error_runtimecheck("y.c", 9, "lock == 0"), testing::KilledBySignal(SIGABRT),
                "^y\\.c:9: fatal error: RUNTIME_CHECK\\(lock == 0\\) failed\n$");
}

std::string seen;
// Formats the arguments at once, since a va_list is valid only during the call, and keeps the
// result in seen for the test to inspect.
void recording_callback(const char *file, int line, const char *format, va_list args) {
    char buf[128];
    vsnprintf(buf, sizeof(buf), format, args);
    seen = std::string(file) + "|" + std::to_string(line) + "|" + buf;
}

TEST(CmnError, ReplacedUnexpectedCallbackGetsTheReportAndNullRestoresTheDefault) {
    cmn_error_setunexpected(recording_callback);
    seen.clear();
    testing::internal::CaptureStderr();
    cmn_error_unexpected("a.c", 1, "%s=%d", "n", 5);
    cmn_error_setunexpected(nullptr);
    cmn_error_unexpected("b.c", 2, "back");
    // Only the second report reaches the error output. The first went to the callback alone, which
    // shows that a callback replaces the default text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "b.c:2: back\n");
    EXPECT_EQ(seen, "a.c|1|n=5");
}

TEST(CmnErrorDeathTest, ReplacedFatalCallbackRunsBeforeTheAbort) {
    // The handler is set inside the child. RUNTIME_CHECK fails there because seen does not hold
    // that word, and the process aborts even though the callback returns.
    EXPECT_EXIT(
        {
            cmn_error_setfatal(recording_callback);
            RUNTIME_CHECK(seen == "never");
        },
        testing::KilledBySignal(SIGABRT), "");
    // The empty pattern shows that the default message is not printed in addition to the callback.
    EXPECT_EXIT(
        {
            cmn_error_setfatal(recording_callback);
            cmn_error_fatal("c.c", 3, "gone");
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

TEST(CmnMsgcat, LookupsYieldTheDefaultText) {
    // Holds as long as no other test leaves the global catalogue open. A null catalogue is valid
    // for lookups and yields the text passed in.
    EXPECT_EQ(cmn_msgcat, nullptr);
    EXPECT_STREQ(cmn_msgcat_get(nullptr, 1, 101, "failed"), "failed");

    cmn_msgcat_t *cat = nullptr;
    cmn_msgcat_open("libcmn.cat", &cat);
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(cat->magic, CMN_MSGCAT_MAGIC);
    EXPECT_STREQ(cmn_msgcat_get(cat, 7, 501, "making interface scan socket: %s"),
                 "making interface scan socket: %s");
    cmn_msgcat_close(&cat);
    EXPECT_EQ(cat, nullptr);
}

TEST(CmnMsgcatDeathTest, BadArgumentsFailTheirAssertions) {
    EXPECT_EXIT(cmn_msgcat_get(nullptr, 0, 101, "x"), testing::KilledBySignal(SIGABRT),
                "REQUIRE\\(msgset > 0\\) failed\\.");
    EXPECT_EXIT(cmn_msgcat_get(nullptr, 1, 0, "x"), testing::KilledBySignal(SIGABRT),
                "REQUIRE\\(msg > 0\\) failed\\.");
    // A catalogue with a wrong magic number is rejected, although a null one is accepted.
    EXPECT_EXIT(
        {
            cmn_msgcat_t bogus{0};
            cmn_msgcat_get(&bogus, 1, 1, "x");
        },
        testing::KilledBySignal(SIGABRT), "REQUIRE\\(msgcat == nullptr \\|\\| CMN_MSGCAT_VALID");
    EXPECT_EXIT(
        {
            cmn_msgcat_t *cat = nullptr;
            cmn_msgcat_open("a", &cat);
            cmn_msgcat_open("a", &cat);  // must start out null
        },
        testing::KilledBySignal(SIGABRT), "REQUIRE\\(catp != nullptr && \\*catp == nullptr\\)");
}

TEST(CmnMsgcat, InitOpensTheCatalogueOnce) {
    cmn_lib_initmsgcat();
    cmn_msgcat_t *first = cmn_msgcat;
    ASSERT_NE(first, nullptr);
    cmn_lib_initmsgcat();
    EXPECT_EQ(cmn_msgcat, first);
    EXPECT_STREQ(cmn_msgcat_get(cmn_msgcat, 1, 110, "fatal error"), "fatal error");
    // Closing also sets the pointer to null, which the lookup test above expects to find.
    cmn_msgcat_close(&cmn_msgcat);
}

// Arguments are checked first: bad ones give CMN_R_FAILURE, and only a correct call learns that
// traces are not implemented.
TEST(CmnBacktrace, NothingIsAvailable) {
    void *addrs[4];
    int n = -1;
    EXPECT_EQ(cmn_backtrace_gettrace(nullptr, 4, &n), CMN_R_FAILURE);
    EXPECT_EQ(cmn_backtrace_gettrace(addrs, 4, nullptr), CMN_R_FAILURE);
    EXPECT_EQ(cmn_backtrace_gettrace(addrs, 4, &n), CMN_R_NOT_IMPLEMENTED);

    const char *name = nullptr;
    unsigned long offset = 0;
    EXPECT_EQ(cmn_backtrace_getsymbol(addrs, &name, &offset), CMN_R_NOT_FOUND);
    EXPECT_EQ(cmn_backtrace_getsymbol(addrs, nullptr, &offset), CMN_R_FAILURE);
    EXPECT_EQ(cmn_backtrace_getsymbol(addrs, &name, nullptr), CMN_R_FAILURE);
    // The name pointer must be null on entry, so one that already points to a string is refused.
    const char *set = "x";
    EXPECT_EQ(cmn_backtrace_getsymbol(addrs, &set, &offset), CMN_R_FAILURE);

    const void *addr = nullptr;
    // There are no symbols to index, so even index 0 is out of range.
    EXPECT_EQ(cmn_backtrace_getsymbolfromindex(0, &addr, &name), CMN_R_RANGE);
    EXPECT_EQ(cmn_backtrace_getsymbolfromindex(-1, &addr, &name), CMN_R_RANGE);
}

}  // namespace
