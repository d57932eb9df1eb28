// slewtune in-process: the report at this machine's clock rate and an
// injected one, and the memory device's stand-in (a temporary file) at
// locations of the test's choosing, with the exact output and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "captured_run.h"
#include "cmn_kmem.h"
#include "slewtune/slewtune.h"

namespace {

using Outcome = testsupport::CapturedRun;

// Runs the tool in process, with argc and argv built from the name "slewtune" plus args, so args
// holds only what follows the program name. The lambda drops the extra environment parameter from
// the signature that run_captured sees, by binding env by reference.
Outcome slewtune_run(const std::vector<std::string> &args, const slewtune::environment &env) {
    return testsupport::run_captured(
        [&env](int argc, char **argv, FILE *out, FILE *err) {
            return slewtune::slewtune_run(argc, argv, out, err, env);
        },
        "slewtune", args);
}

// Locations of the test's choosing: tick, tickadj, dosynctodr, noprintf.
std::uint64_t locations[4] = {16, 32, 48, 64};
// Reads the file-scope array at each call, so a test moves a variable by assigning to locations
// and can leave env_ alone.
void test_offsets(std::uint64_t *tick, std::uint64_t *tickadj, std::uint64_t *dosync,
                  std::uint64_t *noprintf) {
    *tick = locations[0];
    *tickadj = locations[1];
    *dosync = locations[2];
    *noprintf = locations[3];
}
// A rate that does not divide a million: 1000000 / 1024 truncates to a tick of 976, and 1000000 /
// 976 gives back 1024.59, so the rate and the calculated hz differ visibly.
long hz_1024() { return 1024; }

// The stand-in device: a temporary file bound for the test's lifetime.
class slewtune_device : public testing::Test {
  protected:
    void SetUp() override {
        // mkstemp replaces the X's in place, so the template must sit in a writable buffer; path_
        // then holds the real name.
        std::strcpy(path_, "/tmp/slewtune-kmem-XXXXXX");
        const int fd = mkstemp(path_);
        ASSERT_GE(fd, 0);
        // Only the name is needed from here on: fill and values open the file by path each time.
        close(fd);
        std::uint64_t defaults[4] = {16, 32, 48, 64};
        // The array outlives the fixture and some tests change it, so each test starts from the
        // offsets that fill uses.
        std::memcpy(locations, defaults, sizeof locations);
        cmn_kmem_file_bind(path_, false);
        env_ = {&cmn_kmem_file, test_offsets, slewtune::system_environment.clock_rate};
    }
    void TearDown() override {
        // Drops the binding before the file goes, so no later test is left bound to a deleted
        // path.
        cmn_kmem_file_bind(nullptr, false);
        unlink(path_);
    }
    // 4-octet values at offsets 16, 32, 48, 64 of a file of `size` octets.
    void fill(std::int32_t tick, std::int32_t tickadj, std::int32_t dosync, std::int32_t noprintf,
              std::size_t size = 68) {
        // Octets between the four values stay zero, and size sets the exact length of the file.
        std::vector<char> data(size, 0);
        const std::int32_t v[4] = {tick, tickadj, dosync, noprintf};
        // Value k goes to 16 * (k + 1) if it fits whole: size 68 just holds the last one (64 + 4),
        // while size 20 keeps only the tick (16 + 4).
        for (int k = 0; k < 4; ++k)
            if (16u * (k + 1) + 4 <= size) std::memcpy(&data[16 * (k + 1)], &v[k], 4);
        // Mode "wb" truncates, so a shorter fill leaves nothing behind from an earlier, longer
        // one.
        FILE *f = std::fopen(path_, "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    // Looks at the fixed offsets of fill, not at locations, so it still finds the tick after a
    // test has moved locations[0]. A value that cannot be read comes back as -1.
    std::vector<std::int32_t> values() const {
        std::vector<std::int32_t> v(4, -1);
        FILE *f = std::fopen(path_, "rb");
        for (int k = 0; f && k < 4; ++k) {
            std::fseek(f, 16 * (k + 1), SEEK_SET);
            if (std::fread(&v[k], 4, 1, f) != 1) v[k] = -1;
        }
        if (f) std::fclose(f);
        return v;
    }
    char path_[64];
    slewtune::environment env_{};
};

// Holds for a clock rate of 100: 1000000 / 100 = 10000 usec. There are no KERNEL tick or tickadj
// lines, as these come only with values read from a device.
const char REPORT_100[] =
    "PRESET tick = 10000 usec\n"
    "PRESET tickadj = 5 usec\n"
    "KERNEL hz = 100\n"
    "calculated hz = 100.00 Hz\n";

TEST(slewtune_report, AtThisMachinesClockRate) {
    const Outcome r = slewtune_run({}, slewtune::system_environment);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, REPORT_100);
    EXPECT_EQ(r.err, "");
    // Joining the two streams checks in one comparison that both are empty.
    const Outcome q = slewtune_run({"-q"}, slewtune::system_environment);
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out + q.err, "");
}

TEST(slewtune_report, AtAnInjectedClockRate) {
    const slewtune::environment env = {&cmn_kmem_device, slewtune::getoffsets, hz_1024};
    const Outcome r = slewtune_run({}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "PRESET tick = 976 usec\n"
              "PRESET tickadj = 1 usec\n"
              "KERNEL hz = 1024\n"
              "calculated hz = 1024.59 Hz\n");
}

// The bad numbers cover zero, trailing letters, negatives and a value beyond 32 bits. The last
// case shows that -q does not silence the usage.
TEST(slewtune_report, BadValuesAndOperandsGiveTheUsage) {
    const char USAGE[] = "usage: slewtune [-Adkpqs] [-a newadj] [-t newtick]\n";
    const struct {
        std::vector<std::string> args;
        std::string first;  // the line before the usage, or ""
    } cases[] = {
        {{"-a", "0"}, "slewtune: unlikely value for tickadj: 0\n"},
        {{"-a", "abc"}, "slewtune: unlikely value for tickadj: abc\n"},
        {{"-a", "-3"}, "slewtune: unlikely value for tickadj: -3\n"},
        {{"-t", "-5"}, "slewtune: unlikely value for tick: -5\n"},
        {{"-t", "99999999999"}, "slewtune: unlikely value for tick: 99999999999\n"},
        {{"-t", "12x"}, "slewtune: unlikely value for tick: 12x\n"},
        {{"operand"}, ""},
        {{"-q", "--", "operand"}, ""},
    };
    for (const auto &c : cases) {
        const Outcome r = slewtune_run(c.args, slewtune::system_environment);
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.err, c.first + USAGE) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(slewtune_device, ReportsTheKernelValues) {
    // The kernel values are in nanoseconds: 10000000 is reported as 10000 usec and 5000 as 5 usec.
    // The noprintf switch is inverted, so 0 means that printf's are on.
    fill(10000000, 5000, 1, 0);
    const Outcome r = slewtune_run({}, env_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "KERNEL nsec_per_tick = 10000000 nsec\n"
              "KERNEL tick = 10000 usec (from nsec_per_tick kernel variable)\n"
              "PRESET tick = 10000 usec\n"
              "KERNEL tickadj = 5 usec (from <this can't happen> kernel variable)\n"
              "PRESET tickadj = 5 usec\n"
              "dosynctodr is on\n"
              "kernel level printf's: on\n"
              "KERNEL hz = 100\n"
              "calculated hz = 100.00 Hz\n"
              "recommended value of tickadj = 5 us\n");
    // the other readings of the switches, and -d's locations
    fill(10000000, 4001, 0, 7);
    const Outcome d = slewtune_run({"-d"}, env_);
    EXPECT_EQ(d.status, 0);
    // rfind with position 0 can match only at the start, so this checks that the locations come
    // before the report.
    EXPECT_EQ(d.out.rfind("tick offset = 16\ntickadj offset = 32\ndosynctodr offset = 48\n"
                          "noprintf offset = 64\n", 0), 0u) << d.out;
    EXPECT_NE(d.out.find("KERNEL tickadj = 5 usec"), std::string::npos);  // 4001 ns rounded up
    EXPECT_NE(d.out.find("dosynctodr is off\nkernel level printf's: off\n"), std::string::npos);
}

TEST_F(slewtune_device, WritesInOrderAndAnnouncesEach) {
    fill(10000000, 5000, 1, 0);
    const Outcome r = slewtune_run({"-p", "-t", "9999", "-a", "3", "-s"}, env_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "setting noprintf: done!\n"
              "writing tick, value 9999: done!\n"
              "writing tickadj, value 3: done!\n"
              "zeroing dosynctodr: done!\n");
    // The order is that of the file (tick, tickadj, dosynctodr, noprintf), so the 1 from the first
    // write stands last.
    EXPECT_EQ(values(), (std::vector<std::int32_t>{9999, 3, 0, 1}));

    // -q writes without a word
    fill(10000000, 5000, 1, 0);
    // The file was refilled because the run before changed all four values; now only the tick may
    // differ.
    const Outcome q = slewtune_run({"-q", "-t", "9000"}, env_);
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out + q.err, "");
    EXPECT_EQ(values(), (std::vector<std::int32_t>{9000, 5000, 1, 0}));
}

TEST_F(slewtune_device, RecommendedTickadjAtAnInjectedRate) {
    env_.clock_rate = hz_1024;
    // 976000 ns is 976 usec, the tick that belongs to 1024 Hz, so kernel and preset values agree.
    fill(976000, 5000, 1, 0);
    const Outcome r = slewtune_run({"-A"}, env_);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("calculated hz = 1024.59 Hz\nrecommended value of tickadj = 1 us\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.err, "writing tickadj, value 1: done!\n");
    EXPECT_EQ(values()[1], 1);
    // -a wins over -A
    const Outcome a = slewtune_run({"-A", "-a", "4"}, env_);
    // The file is not refilled, so tickadj goes from 1 to 4. The single announcement shows that
    // the recommended value is not written first.
    EXPECT_EQ(a.err, "writing tickadj, value 4: done!\n");
    EXPECT_EQ(values()[1], 4);
}

TEST_F(slewtune_device, DeviceFailuresEndWithStatus1) {
    struct Case {
        const char *name;
        std::size_t size;                 // octets of the file
        std::uint64_t tick_location;
        bool read_only;
        std::vector<std::string> args;
        std::string err;
    };
    // With 20 octets the tick reads well and tickadj at 32 lies past the end, hence "got 0". A
    // location of 2^63 is negative as a signed file offset, which lseek refuses. The read-only
    // case gets as far as the announcement, so the error follows on the same line.
    const Case cases[] = {
        {"short read", 20, 16, false, {}, "slewtune: read expected 4, got 0\n"},
        {"seek", 68, 0x8000000000000000ull, false, {}, "slewtune: lseek fails: Invalid argument\n"},
        {"read-only", 68, 16, true, {"-t", "9999"},
         "writing tick, value 9999: slewtune: write fails: Bad file descriptor\n"},
    };
    for (const auto &c : cases) {
        fill(10000000, 5000, 1, 0, c.size);
        locations[0] = c.tick_location;
        // Binds again for each case, since read_only is fixed at binding.
        cmn_kmem_file_bind(path_, c.read_only);
        const Outcome r = slewtune_run(c.args, env_);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    // Each case refills the file, so this speaks for the last one, the refused write.
    EXPECT_EQ(values()[0], 10000000);  // nothing written

    // a device that cannot be read at all, and one that is not there
    char dir[] = "/tmp/slewtune-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    locations[0] = 16;
    // A directory can be opened for reading, but read then fails, which separates this failure
    // from that of open.
    cmn_kmem_file_bind(dir, false);
    const Outcome d = slewtune_run({}, env_);
    rmdir(dir);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "slewtune: read fails: Is a directory\n");
    // With no file bound the run goes to /dev/kmem, so the expected text needs a machine without
    // that device.
    cmn_kmem_file_bind(nullptr, false);
    const Outcome gone = slewtune_run({}, env_);
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "slewtune: open /dev/kmem: No such file or directory\n");
}

}  // namespace
