// Logging: "%m" expansion, where a message goes and how its line looks,
// switching and reopening the log file, the category mask default, and the
// shared text ring.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixed_clock.h"
#include "logging.h"
#include "stringbuf.h"

namespace {

namespace fs = std::filesystem;

// Text written to the open log file may still sit in the stdio buffer, while this function reads
// through a second stream, so it flushes first. With no log file open there is nothing to flush.
std::string slurp(const std::string &path) {
    if (syslog_file != nullptr) fflush(syslog_file);
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// errno is set right before the call because msnprintf takes the text for "%m" from it. A format
// without "%d" leaves the 42 unused, which printf-style functions allow.
std::string expand(const char *fmt, int err) {
    char buf[1024];
    errno = err;
    msnprintf(buf, sizeof(buf), fmt, 42);
    return buf;
}

TEST(PercentM, ExpandsTheErrnoCurrentAtTheCall) {
    const struct {
        const char *fmt;
        int err;
        const char *want;
    } cases[] = {
        {"open: %m (%d)", ENOENT, "open: No such file or directory (42)"},
        {"100%% of %d", EIO, "100% of 42"},
        {"%m", 0, "Success"},                          // no error at all
        {"x %m", 9999, "x strerror(9999): errno 9999"}, // no system text
    };
    for (const auto &c : cases) EXPECT_EQ(expand(c.fmt, c.err), c.want) << c.fmt;
}

TEST(PercentM, ATextThatDoesNotFitTheFormatCopyIsLeftOutWhole) {
    // 250 characters leave 5 octets of the 256-octet copy: too few for the text.
    std::string fmt(250, 'a');
    // The "|" behind "%m" shows that formatting goes on after the dropped text, rather than the
    // message ending there.
    std::string got = expand((fmt + "%m|").c_str(), ENOENT);
    EXPECT_EQ(got, fmt + "|");
    // With room it goes in.
    std::string shorter(200, 'a');
    EXPECT_EQ(expand((shorter + "%m").c_str(), ENOENT), shorter + "No such file or directory");
}

TEST(PercentM, FileAndStreamFormsExpandToo) {
    // A writable array, because mkstemp replaces the X's in place and the path is used again
    // below.
    char path[] = "/tmp/mfprintf.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *fp = fdopen(fd, "w");
    // Set after mkstemp and fdopen, since either of them may change errno before the "%m" is
    // expanded.
    errno = EACCES;
    mfprintf(fp, "[%m] %s\n", "ok");
    // slurp flushes syslog_file and no other stream, so this one must be closed before the file is
    // read.
    fclose(fp);
    EXPECT_EQ(slurp(path), "[Permission denied] ok\n");
    unlink(path);

    testing::internal::CaptureStdout();
    errno = EPERM;
    mprintf("debug: %m\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "debug: Operation not permitted\n");
}

class Logging : public ::testing::Test {
protected:
    // The reset comes first so that a test does not inherit the destination or flags of the one
    // before it. The working directory is saved because one test changes it.
    void SetUp() override {
        logging_reset();
        init_logging("/usr/sbin/tempod", 0, FALSE);
        char tmpl[] = "/tmp/logging-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        char cwd[512];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        oldcwd = cwd;
    }
    // The process goes back to its old directory before the test directory is deleted, so that
    // later tests do not run in a directory that no longer exists.
    void TearDown() override {
        logging_reset();
        ASSERT_EQ(chdir(oldcwd.c_str()), 0);
        fs::remove_all(dir);
    }
    // Log to a file in the test directory, without time stamps.
    std::string to_file(const char *name = "log") {
        std::string path = dir + "/" + name;
        EXPECT_EQ(change_logfile(path.c_str(), FALSE), 0);
        msyslog_include_timestamp = FALSE;
        return path;
    }
    // The name is the last component of the path SetUp gives to init_logging. A test that logs
    // under another name has to build its own prefix.
    std::string prefix() const { return "tempod[" + std::to_string(getpid()) + "]: "; }

    std::string dir, oldcwd;
};

TEST_F(Logging, FileLinesCarryNamePidAndOneNewline) {
    std::string path = to_file();
    errno = 0;
    // This open fails on purpose: it leaves ENOENT in errno for the "%m" in the next call, so
    // nothing that could change errno may come between them.
    EXPECT_EQ(open((dir + "/missing/x").c_str(), O_RDONLY), -1);
    msyslog(LOG_ERR, "open %s: %m", "x");
    msyslog(LOG_NOTICE, "already ends\n");
    msyslog(LOG_INFO, "%s", "");
    msyslog(LOG_INFO, "50%% done");
    // A message that brings its own newline does not get a second one, and an empty message still
    // makes a line holding the prefix.
    EXPECT_EQ(slurp(path), prefix() + "open x: No such file or directory\n" + prefix() +
                               "already ends\n" + prefix() + "\n" + prefix() + "50% done\n");
}

TEST_F(Logging, AnOverLongMessageIsCutAt1023Characters) {
    std::string path = to_file();
    std::string big(3000, 'z');
    msyslog(LOG_INFO, "%s", big.c_str());
    // The limit applies to the message text alone: the prefix and the newline come on top of the
    // 1023 characters.
    EXPECT_EQ(slurp(path), prefix() + std::string(1023, 'z') + "\n");
}

TEST_F(Logging, TimeStampComesFromTheClockSeam) {
    testsupport::FixedClock clock;
    clock.set_ntp(testsupport::ntp_of(2026, 3, 14, 12, 34, 56));
    // Fixing the zone keeps the expected 12:34:56 true on machines in other time zones; tzset
    // makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string path = to_file();
    // Must follow to_file, which turns time stamps off.
    msyslog_include_timestamp = TRUE;
    msyslog(LOG_INFO, "tick");
    EXPECT_EQ(slurp(path), "14 Mar 12:34:56 " + prefix() + "tick\n");
}

TEST_F(Logging, WithoutSyslogOrFileMessagesGoToTheTerminalByPriority) {
    // With syslog off and no log file open, the terminal is what remains. Errors are expected on
    // stderr, notices and warnings on stdout.
    syslogit = FALSE;
    msyslog_include_timestamp = FALSE;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    msyslog(LOG_ERR, "bad");
    msyslog(LOG_NOTICE, "note");
    // Turning this off removes the whole prefix from terminal lines, the program name as well as
    // the pid.
    msyslog_term_pid = FALSE;
    msyslog(LOG_WARNING, "plain");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, prefix() + "bad\n");
    EXPECT_EQ(out, prefix() + "note\nplain\n");
}

TEST_F(Logging, DebugAlsoCopiesSyslogMessagesToTheTerminal) {
    msyslog_include_timestamp = FALSE;
    ASSERT_TRUE(syslogit);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Sent before debug is set, so it must appear in neither capture.
    msyslog(LOG_DEBUG, "test message, syslog only");
    debug = 1;
    msyslog(LOG_ERR, "test message, also on stderr");
    msyslog(LOG_NOTICE, "test message, also on stdout");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, prefix() + "test message, also on stderr\n");
    EXPECT_EQ(out, prefix() + "test message, also on stdout\n");
}

TEST_F(Logging, SwitchingLeavesANoteInTheOldDestinationAndClosesTheOldFile) {
    std::string first = to_file("first");
    FILE *old = syslog_file;
    // The descriptor number is taken while the stream is open, because fileno may not be called on
    // it once the switch has closed it.
    int oldfd = fileno(old);
    std::string second = dir + "/second";
    EXPECT_EQ(change_logfile(second.c_str(), TRUE), 0);
    EXPECT_NE(syslog_file, old);
    EXPECT_EQ(fcntl(oldfd, F_GETFD), -1);  // the old file was closed
    msyslog(LOG_INFO, "in second");
    // The note goes to the file being left, so the second file begins with its own first message.
    EXPECT_EQ(slurp(first), prefix() + "switching logging to file " + second + "\n");
    EXPECT_EQ(slurp(second), prefix() + "in second\n");
    EXPECT_STREQ(syslog_fname, second.c_str());
    EXPECT_FALSE(syslogit);

    // The current file again: nothing changes.
    FILE *cur = syslog_file;
    EXPECT_EQ(change_logfile(second.c_str(), TRUE), 0);
    EXPECT_EQ(syslog_file, cur);
    EXPECT_EQ(slurp(second), prefix() + "in second\n");
}

TEST_F(Logging, StderrGetsLogFileLines) {
    msyslog_include_timestamp = FALSE;
    EXPECT_EQ(change_logfile("stderr", FALSE), 0);
    EXPECT_EQ(syslog_file, stderr);
    EXPECT_FALSE(syslogit);
    msyslog_term_pid = FALSE;  // the file line carries the pid all the same
    testing::internal::CaptureStderr();
    msyslog(LOG_INFO, "to stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), prefix() + "to stderr\n");
}

TEST_F(Logging, RelativeNameIsMadeAbsoluteAndReopenedFromAnywhere) {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    char here[512];
    // The expected path comes from getcwd, not from dir, because the two differ where /tmp is a
    // symbolic link.
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    msyslog_include_timestamp = FALSE;
    ASSERT_EQ(change_logfile("rel.log", FALSE), 0);
    std::string abs = std::string(here) + "/rel.log";
    EXPECT_STREQ(syslog_fname, "rel.log");
    EXPECT_STREQ(syslog_abs_fname, abs.c_str());

    FILE *cur = syslog_file;
    EXPECT_EQ(change_logfile("rel.log", FALSE), 0);
    EXPECT_EQ(syslog_file, cur);

    // A forked child closes the stream, then reopens the stored name.
    ASSERT_EQ(chdir("/"), 0);
    fclose(syslog_file);
    // A closed stream must not be used again, and the null pointer says that no log file is open.
    // With syslogit set too, the state is that of a process that has lost its file.
    syslog_file = nullptr;
    syslogit = TRUE;
    // A null name gives setup_logfile no new file to open, which leaves it the stored one.
    setup_logfile(nullptr);
    ASSERT_NE(syslog_file, nullptr);
    EXPECT_FALSE(syslogit);
    EXPECT_STREQ(syslog_abs_fname, abs.c_str());
    msyslog(LOG_INFO, "after reopen");
    EXPECT_EQ(slurp(abs), prefix() + "after reopen\n");
    EXPECT_FALSE(fs::exists("/rel.log"));
}

TEST_F(Logging, ALogFileThatCannotBeOpenedChangesNothingAndIsReported) {
    std::string path = to_file();
    FILE *cur = syslog_file;
    std::string bad = dir + "/no/such/dir/log";
    EXPECT_EQ(change_logfile(bad.c_str(), TRUE), -1);
    // errno still holds the cause from the failed open, so a caller can report it after
    // change_logfile returns.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(syslog_file, cur);
    EXPECT_STREQ(syslog_fname, path.c_str());
    EXPECT_FALSE(syslogit);

    // With no log file yet, setup_logfile reports through the terminal
    // (no syslog here) and logging goes on there.
    logging_reset();
    init_logging("tempod", 0, FALSE);
    syslogit = FALSE;
    msyslog_include_timestamp = FALSE;
    testing::internal::CaptureStderr();
    // The failure is not returned here but logged as an error, which puts it on stderr ahead of
    // the next message.
    setup_logfile(bad.c_str());
    msyslog(LOG_ERR, "still here");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              prefix() + "Cannot open log file " + bad + ", No such file or directory\n" +
                  prefix() + "still here\n");
    EXPECT_EQ(syslog_file, nullptr);
    EXPECT_EQ(syslog_fname, nullptr);
}

TEST_F(Logging, SetupLogfileOpensOnceWithANote) {
    std::string path = dir + "/setup.log";
    msyslog_include_timestamp = FALSE;
    syslogit = FALSE;
    testing::internal::CaptureStdout();
    setup_logfile(path.c_str());
    // The note again goes to the destination being left, which is the terminal in this test.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              prefix() + "switching logging to file " + path + "\n");
    std::string other = dir + "/other.log";
    setup_logfile(other.c_str());  // a name is already set: keeps it
    EXPECT_STREQ(syslog_fname, path.c_str());
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(Logging, InitLoggingSetsTheMaskOnlyWhileUnconfigured) {
    logging_reset();
    EXPECT_EQ(ntp_syslogmask, 0xFFFFFFFFu);
    init_logging("a/b/tempod", 0, TRUE);
    EXPECT_EQ(ntp_syslogmask, 0xFFFFFFFFu);  // a child's 0 keeps what there is
    init_logging("a/b/tempod", NLOG_SYNCMASK, TRUE);
    EXPECT_EQ(ntp_syslogmask, 0xF000u);
    EXPECT_STREQ(progname, "tempod");
    ntp_syslogmask = NLOG_SYSINFO | NLOG_PEEREVENT;  // as logconfig does
    // The mask set above survives although this call passes 0xF000; the program name is replaced
    // all the same.
    init_logging("ntp_intres", 0xF000, FALSE);
    EXPECT_EQ(ntp_syslogmask, 0x0021u);
    EXPECT_STREQ(progname, "ntp_intres");
}

TEST_F(Logging, LinePrefixFollowsAReplacedProgname) {
    std::string path = to_file();
    // Assigned directly, without init_logging. The expected line shows that the directory part is
    // cut off when the line is written, not just once at the start.
    progname = "/opt/bin/quickclock";
    msyslog(LOG_INFO, "one");
    EXPECT_EQ(slurp(path), "quickclock[" + std::to_string(getpid()) + "]: one\n");
}

TEST(StringBuf, SeventeenthBufferReusesAndClearsTheFirst) {
    // Puts the ring back at its first buffer, which the index check at the end depends on.
    lib_stringbuf_reset();
    char *bufs[LIB_NUMBUF + 1];
    for (int i = 0; i < LIB_NUMBUF; i++) {
        LIB_GETBUF(bufs[i]);
        // One octet less than the length is filled, so the last one stays 0 and ends the string
        // read back below. Each buffer gets its own letter, so an overwritten neighbour would
        // show.
        memset(bufs[i], 'a' + i, LIB_BUFLENGTH - 1);
    }
    LIB_GETBUF(bufs[LIB_NUMBUF]);
    EXPECT_EQ(bufs[LIB_NUMBUF], bufs[0]);
    // ASSERT stops at the first octet that is not 0 instead of reporting each one.
    for (int j = 0; j < LIB_BUFLENGTH; j++) ASSERT_EQ(bufs[0][j], '\0') << j;
    for (int i = 1; i < LIB_NUMBUF; i++) {
        EXPECT_NE(bufs[i], bufs[0]);
        EXPECT_EQ(std::string(bufs[i]), std::string(LIB_BUFLENGTH - 1, 'a' + i)) << i;
    }
    // Handing out LIB_NUMBUF buffers brings the index round to 0; the extra request takes buffer 0
    // and leaves 1.
    EXPECT_EQ(lib_nextbuf, 1);
}

}  // namespace
