// Statistics records, the drift file, the pid file, the statistics
// directory and the leap file, under a fixed clock in a temporary directory.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sched.h>
#include <string>
#include <thread>

#include "events.h"
#include "filegen.h"
#include "fixed_clock.h"
#include "keys.h"
#include "leapsec.h"
#include "logging.h"
#include "loopfilter.h"
#include "monitor.h"
#include "proto.h"
#include "recvbuf.h"
#include "monitor.h"
#include "stats.h"
#include "stubs.h"
#include "systime.h"
#include "timer.h"
#include "test_paths.h"
#include "text_io.h"

namespace {

using testsupport::shell;
using testsupport::slurp;
namespace fs = std::filesystem;
using testsupport::ntp_of;

// Returns the text after the last newline, once one trailing newline is dropped: "a\nb\n" gives
// "b". A file with a single line comes back whole and an empty one gives "".
std::string last_line(const std::string &path) {
    std::string text = slurp(path);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

sockaddr_u v4(const char *text) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    SET_AF(&a, AF_INET);
    inet_pton(AF_INET, text, &a.sa4.sin_addr);
    return a;
}

// This is midnight, and 3692217600 / 86400 = 42734 whole days since 1900-01-01. That date is day
// 15020 of the count used in the records, hence the day number 57754 expected below.
const u_int32 T2017 = 3692217600u;  // 2017-01-01 00:00:00

// The last event reported (code -1 before any) and its text.
std::pair<int, std::string> last_event() {
    int n;
    const event_note *e = event_log_get(&n);
    // Without this guard an empty log would be indexed at -1.
    if (n == 0) return {-1, ""};
    return {e[n - 1].code, e[n - 1].text};
}

// The modules under test keep their state in globals, so SetUp() resets them before each test and
// gives it a new directory. Tests can then run in any order.
class Stats : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/stats-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The slash at the end lets the tests append bare file names.
        dir = std::string(tmpl) + "/";
        syslogit = 0;  // messages to the terminal, where the test reads them
        init_systime();
        stats_reset();
        leapsec_reset();
        stats_control = 1;
        current_time = 0;
        loopfilter_reset();
        events_reset();
        mon_reset();
        init_util();
        stats_config(STATS_STATSDIR, dir.c_str());
        // Half a second past midnight is what puts "57754 0.500" at the start of the records the
        // tests expect.
        at(T2017, 500000000);
    }
    void TearDown() override {
        stats_reset();
        leapsec_reset();
        fs::remove_all(dir);
    }
    // Place the clock; the readings may go back between tests.
    void at(u_int64 ntp, long nsec = 0) {
        clock.set_ntp(ntp, nsec);
        lamport_violated = 1;
    }
    // Passes the set's own directory and name back in, so only the period and the flags are new.
    // With FILEGEN_DAY the file name gets the date as a suffix, which file() relies on.
    void enable(FILEGEN *gen) {
        filegen_config(gen, gen->dir, gen->fname, FILEGEN_DAY, FGEN_FLAG_LINK | FGEN_FLAG_ENABLED);
    }
    // The date is fixed, so this name holds only while the clock stands on 2017-01-01. A test that
    // moves the clock to another day has to build the name itself.
    std::string file(const char *set) { return dir + set + ".20170101"; }

    testsupport::FixedClock clock;
    std::string dir;
};

TEST_F(Stats, RecordLinesOfEveryWriter) {
    for (FILEGEN *g : {&peerstats, &loopstats, &clockstats, &rawstats, &protostats, &cryptostats})
        enable(g);
    sockaddr_u peer = v4("192.0.2.1");
    sockaddr_u clk = v4("127.127.1.0");
    l_fp t1{}, t2{}, t3{}, t4{};
    // The fraction counts in units of 1/2^32 s: 0x80000000 is .5, and below 0x40000000 is .25 and
    // 0xC0000000 is .75. All of them are exact in binary, so the nine printed decimals involve no
    // rounding.
    t1.l_ui = T2017, t1.l_uf = 0x80000000u;
    t2.l_ui = T2017 + 1, t2.l_uf = 0;
    t3.l_ui = T2017 + 2, t3.l_uf = 0x40000000u;
    t4.l_ui = T2017 + 3, t4.l_uf = 0xC0000000u;
    u_int32 refid;
    inet_pton(AF_INET, "192.0.2.9", &refid);

    // Frequency and wander are printed in parts per million, so 12.345e-6 becomes 12.345 and 1e-8
    // becomes 0.010000. Offset and jitter stay in seconds.
    record_loop_stats(0.000123, 12.345e-6, 1e-6, 1e-8, 6);
    record_peer_stats(&peer, 0x9614, 0.001, 0.002, 0.003, 0.004);
    record_clock_stats(&clk, "hello clock");
    // The result is the length of the formatted text "n=5", without the day, time and address in
    // front of it. This is the second clockstats line, so the table below finds it as the last
    // one.
    EXPECT_EQ(mprintf_clock_stats(&clk, "n=%d", 5), 3);
    // A null second address is printed as "-", whereas record_crypto_stats() below prints a null
    // address as 0.0.0.0.
    record_raw_stats(&peer, nullptr, &t1, &t2, &t3, &t4, 0, 4, 4, 2, 6, -20, 0.0125, 0.025, refid);
    record_proto_stats("some event");
    record_crypto_stats(nullptr, "no address");
    const std::string day = shell(
        "/usr/bin/python3 -c 'import datetime; "
        "print((datetime.date(2017, 1, 1) - datetime.date(1858, 11, 17)).days)'");
    // The day number comes from a separate calendar calculation. The assertion stops the test here
    // if the shell command failed, before an empty string could spoil the whole table.
    ASSERT_EQ(day, "57754");

    const struct {
        const char *set;
        std::string line;
    } want[] = {
        {"loopstats", day + " 0.500 0.000123000 12.345 0.000001000 0.010000 6"},
        {"peerstats", day + " 0.500 192.0.2.1 9614 0.001000000 0.002000000 0.003000000 0.004000000"},
        {"clockstats", day + " 0.500 127.127.1.0 n=5"},
        {"rawstats", day + " 0.500 192.0.2.1 - 3692217600.500000000 3692217601.000000000 "
                           "3692217602.250000000 3692217603.750000000 0 4 4 2 6 -20 0.012500 "
                           "0.025000 192.0.2.9"},
        {"protostats", day + " 0.500 some event"},
        {"cryptostats", day + " 0.500 0.0.0.0 no address"},
    };
    // The sets are still open at this point, so the lines can be found only if each writer has
    // flushed its record before returning.
    for (const auto &w : want) EXPECT_EQ(last_line(file(w.set)), w.line) << w.set;
    EXPECT_NE(slurp(file("clockstats")).find(day + " 0.500 127.127.1.0 hello clock\n"),
              std::string::npos);

    record_crypto_stats(&peer, "with address");
    EXPECT_EQ(last_line(file("cryptostats")), day + " 0.500 192.0.2.1 with address");
}

TEST_F(Stats, NothingIsOpenedWhileStatisticsAreOff) {
    // The set is enabled while stats_control is still 1, so the checks below also show that
    // configuring a set opens no file by itself.
    enable(&loopstats);
    stats_control = 0;
    record_loop_stats(0, 0, 0, 0, 6);
    EXPECT_EQ(loopstats.fp, nullptr);
    EXPECT_FALSE(fs::exists(file("loopstats")));
}

// Clearing the counters after a record that reached no file would lose that interval. The same
// counts therefore have to survive two failed attempts before the third one writes and clears
// them.
TEST_F(Stats, SysstatsClearsTheCountersOnlyWhenItWrote) {
    current_time = 7200;
    sys_stattime = 3600;
    sys_received = 10, sys_processed = 9, sys_kodsent = 1;

    record_sys_stats();  // set not enabled
    EXPECT_EQ(sys_received, 10u);
    EXPECT_FALSE(fs::exists(file("sysstats")));

    // The directory does not exist, so opening fails although the set is enabled.
    filegen_config(&sysstats, (dir + "missing/").c_str(), "sysstats", FILEGEN_DAY,
                   FGEN_FLAG_LINK | FGEN_FLAG_ENABLED);
    record_sys_stats();  // enabled, but no file can be opened
    EXPECT_EQ(sys_received, 10u);

    filegen_config(&sysstats, dir.c_str(), "sysstats", FILEGEN_DAY,
                   FGEN_FLAG_LINK | FGEN_FLAG_ENABLED);
    record_sys_stats();
    // The third field is the length of the interval, 7200 - 3600 = 3600 s. The counters follow,
    // with the received count first and sys_kodsent last.
    EXPECT_EQ(last_line(file("sysstats")), "57754 0.500 3600 10 9 0 0 0 0 0 0 0 1");
    EXPECT_EQ(sys_received, 0u);
    EXPECT_EQ(sys_kodsent, 0u);
    // The start of the next interval moves to current_time, so the next record would count its
    // seconds from here.
    EXPECT_EQ(sys_stattime, 7200u);
}

TEST_F(Stats, DayNumbersGoOnAfterThe2036Wrap) {
    enable(&peerstats);
    sockaddr_u peer = v4("192.0.2.1");
    // The 32-bit seconds run out at 4294967296, which is 06:28:16 on this day. This reading lies
    // 5296 s before that, and 23296 - 5296 = 18000 s after midnight.
    at(4294962000ull);  // 2036-02-07 05:00
    record_peer_stats(&peer, 0, 0, 0, 0, 0);
    // 23296 + 1904 = 25200 s after midnight. Both records belong to the same day, so they have to
    // land in one file under one day number.
    at((u_int64(1) << 32) + 1904);  // 07:00, after the wrap
    record_peer_stats(&peer, 0, 0, 0, 0, 0);
    std::string text = slurp(dir + "peerstats.20360207");
    EXPECT_EQ(text.rfind("64730 18000.000 ", 0), 0u) << text;
    // The leading newline ties the match to the start of a line.
    EXPECT_NE(text.find("\n64730 25200.000 "), std::string::npos) << text;
}

TEST_F(Stats, DriftFileIsReadOnce) {
    const std::string drift = dir + "drift";
    drift_comp = 12.345e-6;  // what the discipline reports after the setting
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // stats_config() reads it.
    std::ofstream(drift) << "12.345\n";
    stats_config(STATS_FREQ_FILE, drift.c_str());
    EXPECT_EQ(freq_set, 1);  // the discipline took the frequency (LOOP_FREQ)
    // The file and init_drift_comp hold parts per million, while drift_comp is a plain fraction:
    // 12.345 against 12.345e-6.
    EXPECT_DOUBLE_EQ(init_drift_comp, 12.345);
    EXPECT_DOUBLE_EQ(prev_drift_comp, drift_comp);
    EXPECT_STREQ(stats_temp_file, (drift + ".TEMP").c_str());

    // "nan", "inf" and "1e400" look like numbers to a parser but give no finite frequency, so they
    // must be refused just like plain text and an empty file.
    for (const char *bad : {"abc", "", "nan", "inf", "1e400"}) {
        // The good file above left this at 1. Without clearing it, a wrongly accepted value would
        // not show.
        freq_set = 0;
        std::ofstream(drift) << bad;
        testing::internal::CaptureStderr();
        stats_config(STATS_FREQ_FILE, drift.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("format error frequency file " + drift), std::string::npos) << bad;
        EXPECT_EQ(freq_set, 0) << bad;
    }

    fs::remove(drift);
    testing::internal::CaptureStderr();
    stats_config(STATS_FREQ_FILE, drift.c_str());
    // A missing drift file is not an error: nothing is logged and the frequency stays unset.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(freq_set, 0);
}

TEST_F(Stats, DriftIsRewrittenWhenTheFrequencyMovedEnough) {
    const std::string drift = dir + "drift";
    stats_config(STATS_FREQ_FILE, drift.c_str());  // no file yet
    ASSERT_DOUBLE_EQ(wander_threshold, 1e-7);
    drift_comp = 10e-6;
    write_stats();  // the first call always writes
    EXPECT_EQ(slurp(drift), "10.000\n");
    // A write sets the residual threshold back to wander_threshold, here 0.1 ppm.
    EXPECT_DOUBLE_EQ(wander_resid, 1e-7);

    drift_comp += 0.04e-6;
    write_stats();  // 0.04 ppm < 0.1 ppm
    EXPECT_EQ(slurp(drift), "10.000\n");
    // A skipped write halves the threshold, from 0.1 to 0.05 ppm, so a small but lasting change
    // gets written in the end.
    EXPECT_DOUBLE_EQ(wander_resid, 0.05e-6);

    drift_comp += 0.04e-6;
    // The change is measured from the value last written, not from the previous call: 10.080 -
    // 10.000 = 0.08 ppm, although this step alone was only 0.04.
    write_stats();  // 0.08 ppm >= 0.05 ppm
    EXPECT_EQ(slurp(drift), "10.080\n");
    // The new text goes to the .TEMP file first and takes over the real name by a rename, so no
    // .TEMP file remains.
    EXPECT_FALSE(fs::exists(drift + ".TEMP"));
}

TEST_F(Stats, ReaderNeverSeesAPartialDriftFile) {
    const std::string drift = dir + "drift";
    stats_config(STATS_FREQ_FILE, drift.c_str());
    // With a threshold of zero no change is too small, so the loop below really rewrites the file.
    wander_threshold = 0;
    drift_comp = 1e-6;
    // The file has to exist before the reader starts, because the reader counts a failed open as
    // an error.
    write_stats();

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            FILE *fp = fopen(drift.c_str(), "r");
            char buf[64] = {0};
            size_t n = fp ? fread(buf, 1, sizeof(buf) - 1, fp) : 0;
            if (fp) fclose(fp);
            std::string s(buf, n);
            // A whole file is "1.000\n" or "123.456\n": the dot stands five characters before the
            // end in both, at 6 - 5 = 1 and 8 - 5 = 3. The size check comes first because back()
            // must not be called on an empty string.
            if (!fp || s.size() < 2 || s.back() != '\n' || s.find('.') != s.size() - 5) ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 1000; ++i) {
        // The two values differ in length, so a cut or mixed file would move the dot or lose the
        // newline.
        drift_comp = (i % 2 ? 1.0 : 123.456) * 1e-6;
        write_stats();
    }
    stop = true;
    reader.join();
    // Without a single read the zero in bad would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad.load(), 0);
}

// A rewrite on a full file system keeps the old drift file byte for byte.
// Runs in a child with a private mount namespace and a tiny tmpfs.
TEST_F(Stats, FullDiskKeepsTheOldDriftFile) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Making the mounts private keeps the tmpfs below from spreading to the parent's
        // namespace. Exit code 77 tells the parent that the system refuses this, which skips the
        // test.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(77);
        const std::string mnt = dir + "tmpfs";
        fs::create_directory(mnt);
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) _exit(77);
        const std::string drift = mnt + "/drift";
        std::ofstream(drift) << "7.125\n";
        {
            std::ofstream filler(mnt + "/filler", std::ios::binary);
            std::string block(4096, 'x');
            // 64 blocks of 4 KiB are 256 KiB, four times the size of the file system, so the loop
            // ends on a failed write. Flushing after each block makes the failure show at once
            // instead of staying in the stream's buffer.
            for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
        }
        stats_config(STATS_FREQ_FILE, drift.c_str());
        drift_comp = 99e-6;
        // With no residual threshold the change from 7.125 to 99 ppm cannot be skipped as too
        // small, so the write is really tried.
        wander_resid = 0;
        testing::internal::CaptureStderr();
        write_stats();
        std::string err = testing::internal::GetCapturedStderr();
        // The child reports by exit code: 1 for a changed drift file, 2 for a missing message.
        // _exit() keeps it from running the test program's own cleanup a second time.
        if (slurp(drift) != "7.125\n") _exit(1);
        if (err.find("frequency file " + drift + ".TEMP: No space left on device") ==
            std::string::npos) {
            fprintf(stderr, "log was: %s\n", err.c_str());
            _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Stats, StatisticsDirectoryGetsOneSlash) {
    stats_config(STATS_STATSDIR, (dir + "d").c_str());
    EXPECT_EQ(std::string(statsdir), dir + "d/");
    EXPECT_STREQ(peerstats.dir, statsdir);
    stats_config(STATS_STATSDIR, (dir + "e/").c_str());
    EXPECT_EQ(std::string(statsdir), dir + "e/");

    const std::string before = statsdir;
    testing::internal::CaptureStderr();
    // The limit is 254 characters before the slash. One more is refused with a message, and the
    // directory set before stays in force.
    stats_config(STATS_STATSDIR, std::string(255, 'a').c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("statsdir too long (>254, sigh)"), std::string::npos) << err;
    EXPECT_EQ(std::string(statsdir), before);

    // 254 characters plus the added slash make 255. The directory need not exist for the setting
    // to be taken.
    stats_config(STATS_STATSDIR, std::string(254, 'a').c_str());
    EXPECT_EQ(std::string(statsdir), std::string(254, 'a') + "/");
}

TEST_F(Stats, PidFileHoldsTheProcessIdWithoutNewline) {
    const std::string pidfile = dir + "tempod.pid";
    stats_config(STATS_PID_FILE, pidfile.c_str());
    // Comparing the whole file shows that no newline follows the number.
    EXPECT_EQ(slurp(pidfile), std::to_string(getpid()));

    testing::internal::CaptureStderr();
    stats_config(STATS_PID_FILE, (dir + "missing/tempod.pid").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pid file " + dir + "missing/tempod.pid: No such file or directory"),
              std::string::npos)
        << err;
}

TEST_F(Stats, LeapFileReportsItsSignature) {
    const std::string fixture = testsupport::source_path("tests/tempod/data/leap-seconds.list");
    at(ntp_of(2026, 6, 1));
    stats_config(STATS_LEAP_FILE, fixture.c_str());
    EXPECT_EQ(last_event(), std::make_pair(14, std::string("37 leap 201701010000 expires 202606280000")));

    // The same file is loaded again with the clock past 2026-06-28, so only the wording changes,
    // from "expires" to "expired".
    at(ntp_of(2026, 7, 1));
    stats_config(STATS_LEAP_FILE, fixture.c_str());
    EXPECT_EQ(last_event(), std::make_pair(14, std::string("37 leap 201701010000 expired 202606280000")));

    const std::string bad = dir + "bad.list";
    std::ofstream(bad) << "3692217600 abc\n";
    // Clearing the log lets the -1 below show that neither the malformed file nor the absent one
    // reported a signature.
    event_log_clear();
    testing::internal::CaptureStderr();
    stats_config(STATS_LEAP_FILE, bad.c_str());
    stats_config(STATS_LEAP_FILE, (dir + "none.list").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("format error leapseconds file " + bad), std::string::npos) << err;
    EXPECT_NE(err.find("leapseconds file " + dir + "none.list: No such file or directory"),
              std::string::npos)
        << err;
    EXPECT_EQ(last_event().first, -1);
    leap_signature_t sig;
    leapsec_getsig(&sig);
    EXPECT_EQ(sig.taiof, 37);  // the table loaded before stays
}

TEST_F(Stats, CheckLeapFileReloadsOnlyAChangedFile) {
    // With no leap file configured there is no expiry to count down to, and the result is INT_MAX.
    EXPECT_EQ(check_leap_file(), INT_MAX);

    const std::string leap = dir + "leap.list";
    fs::copy_file(testsupport::source_path("tests/tempod/data/leap-seconds.list"), leap);
    at(ntp_of(2026, 6, 1));
    stats_config(STATS_LEAP_FILE, leap.c_str());
    const leap_table_t *loaded = leapsec_get_table(FALSE);
    // The result is the number of days left: from 1 June to 28 June is 27.
    EXPECT_EQ(check_leap_file(), 27);
    EXPECT_EQ(leapsec_get_table(FALSE), loaded);  // unchanged times: nothing loaded

    // A new copy with a later expiry (2026-12-28), its times moved.
    std::string text = slurp(leap);
    // The 13 characters replaced are "#@", a tab and ten digits. The new expiry is 15811200 s
    // later, which is 183 days.
    text.replace(text.find("#@\t3991593600"), 13, "#@\t4007404800");
    std::ofstream(leap) << text;
    // A set time makes the file differ from the loaded one even if the rewrite fell within the
    // same second as the copy.
    shell("touch -d '2026-06-01 12:00' '" + leap + "'");
    // 27 + 183 = 210 days, so the count already comes from the reloaded table.
    EXPECT_EQ(check_leap_file(), 210);
    EXPECT_NE(leapsec_get_table(FALSE), loaded);

    at(ntp_of(2027, 1, 1));
    EXPECT_EQ(check_leap_file(), 0);  // expired

    fs::remove(leap);
    testing::internal::CaptureStderr();
    // The negative result keeps an unreadable file apart from an expired table, which gives 0.
    EXPECT_EQ(check_leap_file(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("check_leap_file: fopen(" + leap + "): No such file or directory"),
              std::string::npos)
        << err;
}

TEST_F(Stats, FstostrFormatsAroundTheCurrentEra) {
    at(ntp_of(2026, 6, 1));
    EXPECT_STREQ(fstostr(T2017), "201701010000");
    EXPECT_STREQ(fstostr(3991593600u + 3600 + 60 * 7), "202606280107");
    // The cast drops the era, since 2040 lies past 2^32 seconds. The date comes out right only
    // because the clock, also in 2040, decides which era the 32 bits belong to.
    at(ntp_of(2040, 1, 1));
    EXPECT_STREQ(fstostr(static_cast<u_int32>(ntp_of(2040, 2, 29, 23, 59))), "204002292359");
    // 2^41 s is more than 69000 years. With the clock that far off no date can be formed, and the
    // error text is returned in place of one.
    at(u_int64(1) << 41);  // beyond year 65535
    EXPECT_STREQ(fstostr(T2017), "ntpcal_ntp_to_date: 3692217600: range error");
}

TEST_F(Stats, ClockStepRestartsTheMonitorForTheSameReasons) {
    EXPECT_EQ(step_callback, &tempod_time_stepped);
    mon_reset();
    tempod_time_stepped();  // monitor off: stays off
    EXPECT_EQ(mon_enabled, MON_OFF);

    // The two reasons are separate bits in mon_enabled, and both must be set again after the
    // restart.
    mon_start(MON_ON);
    mon_start(MON_RES);
    auto rb = std::make_unique<recvbuf>();
    rb->recv_srcadr = v4("192.0.2.1");
    rb->recv_buffer[0] = 0x23;  // version 4, client
    rb->recv_time.l_ui = T2017;
    ntp_monitor(rb.get(), 0);
    // The entry has to be there first, or the zero after the step would say nothing.
    ASSERT_EQ(mru_entries, 1u);

    tempod_time_stepped();
    EXPECT_EQ(mon_enabled, MON_ON | MON_RES);
    EXPECT_EQ(mru_entries, 0u);
    // The list is circular, so when it is empty its head points to itself.
    EXPECT_EQ(mon_mru_list.mru.next, &mon_mru_list);
    mon_reset();
}

TEST_F(Stats, KeyFileIsRememberedAndReread) {
    keys_reset();
    const std::string keys = dir + "keys";
    std::ofstream(keys) << "1 MD5 abc\n";
    getauthkeys("");
    // An empty name is not remembered, so a later reread has no file to go to.
    EXPECT_EQ(key_file_name, nullptr);
    getauthkeys(keys.c_str());
    EXPECT_STREQ(key_file_name, keys.c_str());
    EXPECT_TRUE(auth_havekey(1));

    std::ofstream(keys) << "2 MD5 xyz\n";
    // No path is passed: the name kept by getauthkeys() is used. The stream above truncated the
    // file, so key 1 must vanish, which shows that a reread replaces the keys and does not merge
    // them.
    rereadkeys();
    EXPECT_TRUE(auth_havekey(2));
    EXPECT_FALSE(auth_havekey(1));
    // The fixture does not reset the keys, so the test does it at both ends.
    keys_reset();
}

TEST_F(Stats, InitUtilRegistersTheEightSetsInOrder) {
    const char *names[] = {"peerstats",  "loopstats",   "clockstats",  "rawstats",
                           "sysstats",   "protostats",  "cryptostats", "timingstats"};
    FILEGEN *sets[] = {&peerstats,  &loopstats,   &clockstats,  &rawstats,
                       &sysstats,   &protostats,  &cryptostats, &timingstats};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(filegen_get(names[i]), sets[i]) << names[i];
        EXPECT_STREQ(sets[i]->fname, names[i]);
        EXPECT_STREQ(sets[i]->dir, dir.c_str());
    }
    // After this the names are no longer registered, and a lookup gives null.
    uninit_util();
    for (const char *n : names) EXPECT_EQ(filegen_get(n), nullptr) << n;
}

}  // namespace
