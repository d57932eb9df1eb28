// Statistics file generations in a temporary directory under a fixed clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "filegen.h"
#include "fixed_clock.h"
#include "logging.h"
#include "stubs.h"
#include "systime.h"
#include "text_io.h"

namespace {

using testsupport::shell;
using testsupport::slurp;
namespace fs = std::filesystem;
using testsupport::ntp_of;

// Link count and inode, as stat(1) reports them.
std::string links_and_inode(const std::string &path) {
    // Callers compare either the whole "2 inode" text or its first two characters. The blank in "2
    // " keeps a count such as 20 from matching.
    return shell("stat -c '%h %i' '" + path + "'");
}

// The ISO week suffix of a date, as Python's calendar computes it.
std::string python_week(int y, int m, int d) {
    // The year printed is the ISO year, which can differ from the calendar year: 2027-01-01 gives
    // ".2026w53".
    return shell("/usr/bin/python3 -c \"import datetime; y, w, _ = datetime.date(" +
                 std::to_string(y) + ", " + std::to_string(m) + ", " + std::to_string(d) +
                 ").isocalendar(); print('.%04dw%02d' % (y, w))\"");
}

// Fixture with one file set, gen, registered as "peerstats" in a fresh directory. Tests place the
// clock with at() and then look at the open stream and the files on disk.
class FileGen : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/filegen-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The slash at the end is needed because directory, name and suffix are joined by plain
        // concatenation.
        dir = std::string(tmpl) + "/";
        base = dir + "peerstats";
        syslogit = 0;  // messages to the terminal, where the test reads them
        current_time = 0;
        init_systime();
        // Registering gives the set its defaults, which do not include the enabled flag. The
        // config call after it turns the set on.
        filegen_register(dir.c_str(), "peerstats", &gen);
        filegen_config(&gen, dir.c_str(), "peerstats", FILEGEN_DAY,
                       FGEN_FLAG_LINK | FGEN_FLAG_ENABLED);
    }
    void TearDown() override {
        // The registry holds a pointer to gen, a member of this fixture, so it is reset while gen
        // still exists.
        filegen_reset();
        current_time = 0;
        fs::remove_all(dir);
    }
    // Place the clock (readings may go back) and set the file up.
    void at(u_int64 ntp) {
        clock.set_ntp(ntp);
        lamport_violated = 1;
        // The cast keeps only the low 32 bits, so the era is lost in this argument. The full value
        // is in the clock alone.
        filegen_setup(&gen, static_cast<u_int32>(ntp));
    }
    // Tests take a changed descriptor as the sign of a reopened file. That works because the new
    // file is opened before the old one is closed; otherwise the same number could be handed out
    // again.
    int fd() const { return gen.fp ? fileno(gen.fp) : -1; }

    testsupport::FixedClock clock;
    FILEGEN gen{};
    std::string dir, base;
};

TEST_F(FileGen, DayFileSwitchesAtMidnightAndTheBaseNameFollows) {
    at(ntp_of(2026, 3, 14, 23, 59, 59));
    ASSERT_NE(gen.fp, nullptr);
    fputs("first\n", gen.fp);
    // Without the flush the line would still be in the stdio buffer and slurp would read an empty
    // file.
    fflush(gen.fp);
    ASSERT_TRUE(fs::exists(base + ".20260314"));
    EXPECT_EQ(slurp(base), "first\n");

    at(ntp_of(2026, 3, 15));
    ASSERT_TRUE(fs::exists(base + ".20260315"));
    struct stat st;
    ASSERT_EQ(stat((base + ".20260315").c_str(), &st), 0);
    // Two links with the new day's inode mean that the base name is a hard link to the new file.
    // The old day's file has lost that name and is down to one link.
    EXPECT_EQ(links_and_inode(base), "2 " + std::to_string(st.st_ino));
    EXPECT_EQ(links_and_inode(base + ".20260314").substr(0, 2), "1 ");
    EXPECT_FALSE(fs::exists(base + ".TEMP"));
}

TEST_F(FileGen, PlainBaseFileIsSavedWithACounter) {
    const std::string pid = std::to_string(getpid());
    std::ofstream(base) << "plain one\n";
    at(ntp_of(2026, 3, 14, 12));
    EXPECT_EQ(slurp(base + "." + pid + "C0"), "plain one\n");
    EXPECT_EQ(links_and_inode(base).substr(0, 2), "2 ");

    // The base name is now a link to the open day file. Opening it for writing without this
    // removal would truncate that file, not create a separate plain one.
    fs::remove(base);
    std::ofstream(base) << "plain two\n";
    at(ntp_of(2026, 3, 15, 12));
    // The counter goes on from C0 to C1, so the second saved file does not replace the first.
    EXPECT_EQ(slurp(base + "." + pid + "C1"), "plain two\n");
}

TEST_F(FileGen, SuffixesAndPeriodLimits) {
    const std::string pid = "." + std::string("#") + std::to_string(getpid());
    // Each row opens a file at first, expects it kept at last and replaced at next. A next of 0
    // marks a type whose file is not replaced, and the second half is then skipped.
    const struct {
        u_int type;
        u_int64 first;       // opens a file with suffix 'name'
        std::string name;
        u_int64 last;        // still the same period
        u_int64 next;        // a new period
        std::string next_name;
    } cases[] = {
        {FILEGEN_DAY, ntp_of(2026, 3, 14), ".20260314", ntp_of(2026, 3, 14, 23, 59, 59),
         ntp_of(2026, 3, 15), ".20260315"},
        {FILEGEN_WEEK, ntp_of(2026, 12, 28), python_week(2027, 1, 1),
         ntp_of(2027, 1, 3, 23, 59, 59), ntp_of(2027, 1, 4), python_week(2027, 1, 4)},
        {FILEGEN_MONTH, ntp_of(2026, 12, 1), ".202612", ntp_of(2026, 12, 31, 23, 59, 59),
         ntp_of(2027, 1, 1), ".202701"},
        {FILEGEN_YEAR, ntp_of(2026, 1, 1), ".2026", ntp_of(2026, 12, 31, 23, 59, 59),
         ntp_of(2027, 1, 1), ".2027"},
        {FILEGEN_PID, ntp_of(2026, 1, 1), pid, ntp_of(2030, 1, 1), 0, ""},
    };
    // The week from Monday 2026-12-28 to Sunday 2027-01-03 belongs to ISO year 2026. This pins the
    // Python result for 1 January to a known value.
    ASSERT_EQ(cases[1].name, ".2026w53");
    for (const auto &c : cases) {
        filegen_config(&gen, dir.c_str(), "peerstats", c.type, FGEN_FLAG_LINK | FGEN_FLAG_ENABLED);
        at(c.first);
        ASSERT_NE(gen.fp, nullptr) << c.name;
        EXPECT_TRUE(fs::exists(base + c.name)) << c.name;
        int before = fd();
        at(c.last);
        EXPECT_EQ(fd(), before) << c.name << ": reopened within the period";
        if (c.next) {
            // In the rows that have a next, this is the same second as last, so the period ends
            // exactly where the next one begins.
            at(c.next - 1);
            EXPECT_EQ(fd(), before) << c.name;
            at(c.next);
            EXPECT_NE(fd(), before) << c.next_name;
            EXPECT_TRUE(fs::exists(base + c.next_name)) << c.next_name;
        }
    }

    // Run time: the first day and the second.
    filegen_config(&gen, dir.c_str(), "peerstats", FILEGEN_AGE, FGEN_FLAG_ENABLED);
    at(ntp_of(2026, 1, 1));
    EXPECT_TRUE(fs::exists(base + ".a00000000"));
    int before = fd();
    // This type follows current_time and not the clock, which stays on 1 January. 86399 is the
    // last second of the first day of run time, and 86400 starts the second, with that number in
    // the suffix.
    current_time = 86399;
    at(ntp_of(2026, 1, 1));
    EXPECT_EQ(fd(), before);
    current_time = 86400;
    at(ntp_of(2026, 1, 1));
    EXPECT_TRUE(fs::exists(base + ".a00086400"));
}

TEST_F(FileGen, ConfigRefusesParentComponents) {
    // A ".." component is refused at the start, in the middle, at the end and alone. A refused
    // call leaves the earlier name in place.
    for (const char *bad : {"../x", "a/../b", "..", "x/.."}) {
        filegen_config(&gen, dir.c_str(), bad, FILEGEN_DAY, FGEN_FLAG_LINK | FGEN_FLAG_ENABLED);
        EXPECT_STREQ(gen.fname, "peerstats") << bad;
    }
    filegen_config(&gen, "", "other", FILEGEN_DAY, FGEN_FLAG_LINK | FGEN_FLAG_ENABLED);
    EXPECT_STREQ(gen.dir, dir.c_str());
    EXPECT_STREQ(gen.fname, "peerstats");

    // A name may contain a subdirectory, but it has to exist before the file is opened.
    fs::create_directory(dir + "sub");
    filegen_config(&gen, dir.c_str(), "sub/peers", FILEGEN_DAY, FGEN_FLAG_LINK | FGEN_FLAG_ENABLED);
    EXPECT_STREQ(gen.fname, "sub/peers");
    at(ntp_of(2026, 3, 14));
    EXPECT_TRUE(fs::exists(dir + "sub/peers.20260314"));
    EXPECT_TRUE(fs::exists(dir + "sub/peers"));
}

TEST_F(FileGen, ConfigReopensAnOpenSet) {
    at(ntp_of(2026, 3, 14));
    ASSERT_NE(gen.fp, nullptr);
    filegen_config(&gen, dir.c_str(), "peerstats", FILEGEN_MONTH,
                   FGEN_FLAG_LINK | FGEN_FLAG_ENABLED);
    // There is no at() in between: the config call itself reopens the set that was open, now under
    // the month's name.
    ASSERT_NE(gen.fp, nullptr);
    EXPECT_TRUE(fs::exists(base + ".202603"));

    filegen_config(&gen, dir.c_str(), "peerstats", FILEGEN_MONTH, FGEN_FLAG_LINK);
    EXPECT_EQ(gen.fp, nullptr);  // disabled: closed at once
}

TEST_F(FileGen, WithoutLinkFlagTheBaseNameIsNotTouched) {
    at(ntp_of(2026, 3, 14));
    ASSERT_TRUE(fs::exists(base));
    filegen_config(&gen, dir.c_str(), "peerstats", FILEGEN_DAY, FGEN_FLAG_ENABLED);
    at(ntp_of(2026, 3, 15));
    EXPECT_TRUE(fs::exists(base + ".20260315"));
    EXPECT_FALSE(fs::exists(base));  // the old link is removed, no new one made
    // A further change of day shows that later switches do not bring the link back either.
    at(ntp_of(2026, 3, 16));
    EXPECT_FALSE(fs::exists(base));
}

TEST_F(FileGen, OpenFailuresAreRetriedAndOnlyRealErrorsLogged) {
    // A missing directory: silent, retried at the next record.
    filegen_config(&gen, (dir + "missing/").c_str(), "peerstats", FILEGEN_DAY,
                   FGEN_FLAG_LINK | FGEN_FLAG_ENABLED);
    testing::internal::CaptureStderr();
    at(ntp_of(2026, 3, 14));
    EXPECT_EQ(gen.fp, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    fs::create_directory(dir + "missing");
    // Still the same day, one second on. Had the failed attempt counted as opening this period, no
    // file would be opened now.
    at(ntp_of(2026, 3, 14, 0, 0, 1));
    EXPECT_NE(gen.fp, nullptr);

    // A directory where the file should be: logged, no stream.
    filegen_config(&gen, dir.c_str(), "peerstats", FILEGEN_DAY,
                   FGEN_FLAG_LINK | FGEN_FLAG_ENABLED);
    // A directory with the day's file name makes the open fail with something other than a missing
    // path, and that kind of error is logged.
    fs::create_directory(base + ".20260320");
    testing::internal::CaptureStderr();
    at(ntp_of(2026, 3, 20));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("can't open " + base + ".20260320: Is a directory"), std::string::npos)
        << err;
    // The previous file stays open; the next record tries again.
    ASSERT_NE(gen.fp, nullptr);
    int before = fileno(gen.fp);
    fs::remove(base + ".20260320");
    // Again the same day: the stream left over from 14 March must not pass for the file of the
    // 20th.
    at(ntp_of(2026, 3, 20, 0, 0, 1));
    EXPECT_NE(fileno(gen.fp), before);
    EXPECT_TRUE(fs::is_regular_file(base + ".20260320"));
}

TEST_F(FileGen, BaseNameThatIsNoRegularFileIsLeftAlone) {
    fs::create_directory(base);
    testing::internal::CaptureStderr();
    at(ntp_of(2026, 3, 14));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(gen.fp, nullptr);
    // The pattern stops after "040" because the permission digits that follow depend on the umask.
    EXPECT_NE(err.find("expected regular file for " + base + " (found mode 040"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_directory(base));
    EXPECT_TRUE(fs::exists(base + ".20260314"));
}

TEST_F(FileGen, DayAcrossThe2036EraWrapIsOpenedOnce) {
    // This is 5296 seconds before 2^32, and the wrap comes at 06:28:16, so the two times lie on
    // either side of it within one day.
    const u_int64 before_wrap = 4294962000ull;                      // 2036-02-07 05:00
    const u_int64 after_wrap = (u_int64(1) << 32) + 1904;            // 2036-02-07 07:00
    ASSERT_EQ(before_wrap, ntp_of(2036, 2, 7, 5));
    ASSERT_EQ(after_wrap, ntp_of(2036, 2, 7, 7));
    at(before_wrap);
    ASSERT_NE(gen.fp, nullptr);
    EXPECT_TRUE(fs::exists(base + ".20360207"));
    int before = fd();
    at(after_wrap);
    // Cut to 32 bits the second time is 1904, far below the first. The unchanged descriptor shows
    // that it still counts as the same day.
    EXPECT_EQ(fd(), before);
    at(ntp_of(2036, 2, 8));
    EXPECT_TRUE(fs::exists(base + ".20360208"));
}

TEST_F(FileGen, RegistryFindsReplacesAndForgets) {
    EXPECT_EQ(filegen_get("peerstats"), &gen);
    EXPECT_EQ(filegen_get("loopstats"), nullptr);
    FILEGEN other{};
    // A second registration under the same name takes the place of gen. The new set starts with
    // the day type and the link flag, and is not enabled.
    filegen_register(dir.c_str(), "peerstats", &other);
    EXPECT_EQ(filegen_get("peerstats"), &other);
    EXPECT_EQ(other.type, FILEGEN_DAY);
    EXPECT_EQ(other.flag, FGEN_FLAG_LINK);
    filegen_unregister("peerstats");
    EXPECT_EQ(filegen_get("peerstats"), nullptr);
    EXPECT_EQ(other.fname, nullptr);
    // gen's copies are still its own
    free(gen.dir);
    // Replacing gen in the registry left its strings allocated, and the reset in TearDown no
    // longer reaches them. Clearing both pointers afterwards leaves nothing that could be freed
    // twice.
    free(gen.fname);
    gen.dir = gen.fname = nullptr;
}

}  // namespace
