// kernclock in-process: on the model clock (its start state, changes by
// modes, refusals) and on a fake kernel (status words, pps lines, missing
// interface, SIGSYS), with the exact output and exit status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/timex.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "captured_run.h"
#include "clock_guard.h"
#include "clock_seam.h"
#include "kernclock/kernclock.h"
#include "model_clock_seam.h"
#include "scoped_tz.h"

namespace {

using modelclock::KernelRefusal;
using modelclock::ModelClock;
using modelclock::NS;

// 2027-01-01 00:00:00.5 UTC
constexpr std::int64_t T0 = 1798761600 * NS + 500000000;

// Compared whole with standard error by the usage test, so any change to the program's help text
// must be made here too.
const char USAGE[] =
    "usage: kernclock [-MNT:cde:f:hm:o:rs:t:]\n"
    "\n"
    "-c\t\tdisplay the time taken to call ntp_gettime (us)\n"
    "-e esterror\testimate of the error (us)\n"
    "-f frequency\tFrequency error (-500 .. 500) (ppm)\n"
    "-h\t\tdisplay this help info\n"
    "-m maxerror\tmax possible error (us)\n"
    "-o offset\tcurrent offset (ms)\n"
    "-r\t\tprint the unix and NTP time raw\n"
    "-s status\tSet the status bits\n"
    "-t timeconstant\tlog2 of PLL time constant (0 .. 64)\n";

// The model clock's blocks at T0 in its start state.
const char GETTIME_BLOCK[] =
    "ntp_gettime() returns code 5 (ERROR)\n"
    "  time eee16b00.80000000  Fri, Jan  1 2027  0:00:00.500, (.500000),\n"
    "  maximum error 16000000 us, estimated error 16000000 us\n";
// Only the modes and the frequency differ between the cases on the model clock; the rest is its
// start state. Code 5 (TIME_ERROR) goes with the unsynchronised status bit 0x40.
std::string adjtime_block(const char *modes, const char *freq) {
    return std::string("ntp_adjtime() returns code 5 (ERROR)\n  modes ") + modes +
           ",\n  offset 0.000 us, frequency " + freq +
           " ppm, interval 1 s,\n"
           "  maximum error 16000000 us, estimated error 16000000 us,\n"
           "  status 0x40 (UNSYNC),\n"
           "  time constant 2, precision 1.000 us, tolerance 500 ppm,\n";
}

using Outcome = testsupport::CapturedRun;

// Runs the program's main function inside the test process, so the installed clock seam applies to
// it and kernclock::pll_control can be read afterwards.
Outcome kernclock_run(const std::vector<std::string> &args) {
    return testsupport::run_captured(kernclock::kernclock_main, "kernclock", args);
}

// A kernel of the test's making behind the clock seam: ntp_gettime moves
// by a step per call; ntp_adjtime answers with a set record; either may
// fail with an errno or raise SIGSYS.
struct FakeKernel {
    int gettime_errno = 0;
    bool gettime_sigsys = false;
    // The microseconds of the next reading; each successful ntp_gettime then adds usec_step. With
    // 100 and 3 the readings are 100, 103, 106 and so on.
    long usec = 100, usec_step = 0;
    int gettime_calls = 0;
    // Copied out by each successful ntp_adjtime whatever was requested, so a change made by the
    // program does not show in the values it reads back.
    struct timex answer = {};
    // Returned by both calls when they succeed, so one value sets the code in both headings of the
    // report.
    int result = TIME_OK;
    int probe_errno = 0, change_errno = 0;  // modes 0 / other modes
    bool probe_sigsys = false;
    int adjtime_calls = 0;
    // The latest ntp_adjtime request that did not fail, a modes 0 read included. A failed call
    // leaves it as it was.
    struct timex last_request = {};
};
// The seam's entries are plain function pointers with no context argument, so the fakes reach
// their state through this pointer. It must be set before fake_table is used.
FakeKernel *fake = nullptr;

int fake_gettime(struct ntptimeval *ntv) {
    ++fake->gettime_calls;
    if (fake->gettime_sigsys) raise(SIGSYS);
    // The comma expression sets errno first and then yields -1, as a failing C library call would.
    if (fake->gettime_errno) return errno = fake->gettime_errno, -1;
    std::memset(ntv, 0, sizeof *ntv);
    ntv->time.tv_sec = T0 / NS;
    ntv->time.tv_usec = fake->usec;
    fake->usec += fake->usec_step;
    ntv->maxerror = fake->answer.maxerror;
    ntv->esterror = fake->answer.esterror;
    return fake->result;
}

int fake_adjtime(struct timex *tx) {
    ++fake->adjtime_calls;
    const unsigned modes = tx->modes;
    if (modes == 0 && fake->probe_sigsys) raise(SIGSYS);
    // Reads and changes fail independently, so a test can let the program's probe succeed and
    // refuse the change that follows.
    const int e = modes == 0 ? fake->probe_errno : fake->change_errno;
    if (e) return errno = e, -1;
    // The request must be saved before the next assignment overwrites the caller's record with the
    // answer.
    fake->last_request = *tx;
    *tx = fake->answer;
    // The answer carries modes 0, so the caller's own modes are put back after the copy.
    tx->modes = modes;
    return fake->result;
}

// Filled by position, so the order must follow the members of clock_seam. Only the two kernel
// calls are faked; the other entries are those of the clock guard.
const clock_seam fake_table = {
    testsupport::clock_guard_table.clock_gettime, testsupport::clock_guard_table.adjtime,
    testsupport::clock_guard_table.clock_settime, testsupport::clock_guard_table.settimeofday,
    testsupport::clock_guard_table.stime,         fake_adjtime,
    fake_gettime};

class KernclockTest : public testing::Test {
  protected:
    // The seam is reset before the pointer is cleared, because the fake functions dereference it.
    // This also runs after the tests that use the model clock, where fake is already null.
    void TearDown() override {
        clock_seam_reset();
        fake = nullptr;
    }
    // Installs the fake kernel (the model clock's start values).
    FakeKernel &use_fake() {
        // Starting from a fresh record lets a table of cases call this once per case without
        // inheriting errors, counters or answers from the case before.
        fake_ = FakeKernel{};
        fake_.answer.maxerror = fake_.answer.esterror = 16000000;
        fake_.answer.status = STA_UNSYNC;
        fake_.answer.constant = 2;
        fake_.answer.precision = 1;
        // Frequencies are in ppm scaled by 65536: 500 * 65536 = 32768000, printed as 500 ppm.
        fake_.answer.tolerance = 32768000;
        fake = &fake_;
        clock_seam_install(&fake_table);
        return fake_;
    }
    FakeKernel fake_;
    // The raw report prints a calendar date, so the zone is fixed to keep the expected text
    // independent of the machine.
    testsupport::ScopedTz tz_{"UTC"};
};

using kernclock_model = KernclockTest;
using kernclock_fake = KernclockTest;
using kernclock_usage = KernclockTest;

// ---- on the model clock -----------------------------------------------------

TEST_F(kernclock_model, ReportsAndChangesByModes) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        long logged_freq;  // freq of the one change record; 0: no record
    };
    // The logged frequency is scaled ppm: 12.5 * 65536 = 819200. In the raw line, unixtime
    // 6b36ec80 is 1798761600 in hexadecimal, and adding the 2208988800 seconds between 1900 and
    // 1970 gives the NTP seconds eee16b00.
    const Case cases[] = {
        {{}, GETTIME_BLOCK + adjtime_block("0x0 ()", "0.000"), 0},
        {{"-f", "12.5"}, GETTIME_BLOCK + adjtime_block("0x2 (FREQUENCY)", "12.500"), 819200},
        {{"-f", "-12.5"}, GETTIME_BLOCK + adjtime_block("0x2 (FREQUENCY)", "-12.500"), -819200},
        {{"-r"},
         std::string("ntp_gettime() returns code 5 (ERROR)\n"
                     "  time eee16b00.80000000  Fri, Jan  1 2027  0:00:00.500, (.500000),\n"
                     "  maximum error 16000000 us, estimated error 16000000 us"
                     "  kernclock=eee16b00.80000000 unixtime=6b36ec80.500000 Fri Jan  1 00:00:00 2027\n"
                     "\n") +
             adjtime_block("0x0 ()", "0.000"),
         0},
    };
    for (const auto &c : cases) {
        // A new clock for each case, so every run starts at T0 and the log holds the calls of that
        // run alone.
        ModelClock mc(T0);
        const Outcome r = kernclock_run(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, "") << what;
        if (c.logged_freq == 0) {
            EXPECT_TRUE(mc.log().empty()) << what;  // reads are not logged
        } else {
            // An assertion rather than an expectation, since the lines below index the first
            // record.
            ASSERT_EQ(mc.log().size(), 1u) << what;
            EXPECT_EQ(mc.log()[0].call, "ntp_adjtime");
            EXPECT_EQ(mc.log()[0].arg("modes"), MOD_FREQUENCY);
            EXPECT_EQ(mc.log()[0].arg("freq"), c.logged_freq);
        }
    }
}

TEST_F(kernclock_model, RefusedChangeReportsThePrivilegeAndFails) {
    ModelClock mc(T0);
    mc.refuse_kernel(KernelRefusal::eperm);
    const Outcome r = kernclock_run({"-f", "12.5"});
    EXPECT_EQ(r.status, 1);
    // The time block is printed before the request is made, so it remains on standard output
    // although the change is refused.
    EXPECT_EQ(r.out, GETTIME_BLOCK);
    EXPECT_EQ(r.err, "Must be root to set kernel values\nntp_adjtime() call fails: Operation not permitted\n");
    // without a change the same refusal never shows: reads are not refused
    const Outcome plain = kernclock_run({});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
}

TEST_F(kernclock_model, SigsysFromTheRequestCountsAsAFailedCall) {
    ModelClock mc(T0);
    mc.refuse_kernel(KernelRefusal::sigsys);  // raised by changing calls only
    struct sigaction before {};
    sigaction(SIGSYS, nullptr, &before);
    const Outcome r = kernclock_run({"-f", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, GETTIME_BLOCK);
    // A SIGSYS is reported with the text of ENOSYS, and without the privilege line that EPERM
    // adds.
    EXPECT_EQ(r.err, "ntp_adjtime() call fails: Function not implemented\n");
    EXPECT_EQ(kernclock::pll_control, -1);
    // the run can be repeated: nothing was left pointing into the old frames
    const Outcome again = kernclock_run({"-f", "1"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, r.err);
    struct sigaction after {};
    sigaction(SIGSYS, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// ---- on a fake kernel ---------------------------------------------------------

TEST_F(kernclock_fake, StatusWordsCodesAndPpsLines) {
    struct Case {
        const char *name;
        void (*set)(FakeKernel &);
        std::vector<std::string> lines;  // each must appear as a whole line
    };
    // An offset is in nanoseconds when STA_NANO is set and in microseconds otherwise: 1500 prints
    // as 1.500 us in the first case, -1500 as -1500.000 us in the second.
    const Case cases[] = {
        {"nano status",
         [](FakeKernel &f) {
             f.answer.status = STA_PLL | STA_UNSYNC | STA_NANO;
             f.answer.offset = 1500;
         },
         {"  status 0x2041 (PLL,UNSYNC,NANO),",
          "  offset 1.500 us, frequency 0.000 ppm, interval 1 s,"}},
        {"micro offset", [](FakeKernel &f) { f.answer.offset = -1500; },
         {"  offset -1500.000 us, frequency 0.000 ppm, interval 1 s,"}},
        {"code 6", [](FakeKernel &f) { f.result = 6; },
         {"ntp_gettime() returns code 6 (TIME-#6)", "ntp_adjtime() returns code 6 (TIME-#6)"}},
        {"pps",
         [](FakeKernel &f) {
             // The interval is 2 to the power of shift, here 4 s. The scaled values divide by
             // 65536: 3 * 65536 + 32768 gives 3.500 ppm and 65536 / 4 gives 0.250 ppm.
             f.answer.shift = 2;
             f.answer.ppsfreq = 3 * 65536 + 32768;
             f.answer.stabil = 65536 / 4;
             f.answer.jitter = 7;
             f.answer.calcnt = 11;
             f.answer.jitcnt = 12;
             f.answer.stbcnt = 13;
             f.answer.errcnt = 14;
         },
         {"  offset 0.000 us, frequency 0.000 ppm, interval 4 s,",
          "  pps frequency 3.500 ppm, stability 0.250 ppm, jitter 7.000 us,",
          "  intervals 11, jitter exceeded 12, stability exceeded 13, errors 14."}},
        {"pps nano",
         [](FakeKernel &f) {
             f.answer.shift = 3;
             // Replaces the start status, so the jitter of 2500 is read as nanoseconds and prints
             // as 2.500 us.
             f.answer.status = STA_NANO;
             f.answer.jitter = 2500;
         },
         {"  pps frequency 0.000 ppm, stability 0.000 ppm, jitter 2.500 us,"}},
    };
    for (const auto &c : cases) {
        c.set(use_fake());
        const Outcome r = kernclock_run({});
        EXPECT_EQ(r.status, 0) << c.name;
        // Newlines on both sides make the search match whole lines; the one put before the output
        // lets its first line match too.
        for (const auto &line : c.lines)
            EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos)
                << c.name << ": " << line << "\n" << r.out;
    }
}

TEST_F(kernclock_fake, TimedCallsPrintTheFirstValueAndTheDifferences) {
    FakeKernel &f = use_fake();
    f.usec_step = 3;
    const Outcome r = kernclock_run({"-c"});
    EXPECT_EQ(r.status, 0);
    std::string series = "[ us 000100:";
    // Twenty readings, 100 to 157 in steps of 3, give the first value and nineteen differences.
    for (int k = 0; k < 19; ++k) series += " 3";
    series += " ]\n";
    EXPECT_EQ(r.out.substr(0, series.size()), series);
    // Searching backwards from position 0 tests for a prefix: the ordinary report must follow the
    // series at once.
    EXPECT_EQ(r.out.substr(series.size()).rfind("ntp_gettime() returns code 0 (OK)\n", 0), 0u);
}

TEST_F(kernclock_fake, MissingInterface) {
    const char NOT_CONFIGURED[] = "NTP user interface routines are not configured in this kernel.\n";
    struct Case {
        const char *name;
        void (*set)(FakeKernel &);
        std::vector<std::string> args;
        int status;
    };
    // A missing interface ends with status 0 when the run was only to read, -c included, and with
    // 1 when a change was asked for. The message on standard output is the same in both.
    const Case cases[] = {
        {"ENOSYS probe", [](FakeKernel &f) { f.probe_errno = ENOSYS; }, {}, 0},
        {"ENOSYS probe, change", [](FakeKernel &f) { f.probe_errno = ENOSYS; }, {"-f", "1"}, 1},
        {"ENOSYS both, -c",
         [](FakeKernel &f) {
             f.probe_errno = ENOSYS;
             f.gettime_errno = ENOSYS;
         },
         {"-c"}, 0},
        {"SIGSYS probe", [](FakeKernel &f) { f.probe_sigsys = true; }, {}, 0},
        {"SIGSYS probe, change", [](FakeKernel &f) { f.probe_sigsys = true; }, {"-f", "1"}, 1},
        {"SIGSYS gettime, -c", [](FakeKernel &f) { f.gettime_sigsys = true; }, {"-c"}, 0},
    };
    for (const auto &c : cases) {
        c.set(use_fake());
        // an action of the test's own, to see it restored
        struct sigaction mine {}, after {};
        mine.sa_handler = SIG_IGN;
        sigemptyset(&mine.sa_mask);
        struct sigaction before {};
        sigaction(SIGSYS, &mine, &before);

        const Outcome r = kernclock_run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, NOT_CONFIGURED) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_LT(kernclock::pll_control, 0) << c.name;
        // The fake would accept and record a change even after a failed probe, since change_errno
        // is 0 here. Modes still at 0 therefore show that none was sent.
        EXPECT_EQ(fake->last_request.modes, 0u) << c.name;  // no request was made

        sigaction(SIGSYS, nullptr, &after);
        EXPECT_EQ(after.sa_handler, SIG_IGN) << c.name;
        sigset_t blocked;
        // With a null set this only reads the mask. A signal is blocked while its handler runs, so
        // leaving the handler by a jump that did not restore the mask would keep SIGSYS blocked.
        sigprocmask(SIG_BLOCK, nullptr, &blocked);
        EXPECT_FALSE(sigismember(&blocked, SIGSYS)) << c.name;
        // Puts back the action found before this case, so the ignored SIGSYS does not carry over
        // to later cases or tests.
        sigaction(SIGSYS, &before, nullptr);
    }
}

TEST_F(kernclock_fake, FailedGettimeIsReportedAndTheRunGoesOn) {
    use_fake().gettime_errno = EINVAL;
    const Outcome r = kernclock_run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ntp_gettime() call fails: Invalid argument\n");
    // The output starts with the ntp_adjtime block: the failed ntp_gettime contributes nothing to
    // standard output and does not change the exit status.
    EXPECT_EQ(r.out.rfind("ntp_adjtime() returns code 0 (OK)\n", 0), 0u) << r.out;
}

TEST_F(kernclock_fake, OtherRequestFailuresReportTheCall) {
    FakeKernel &f = use_fake();
    // The probe with modes 0 still succeeds, so the failure comes from the request itself.
    f.change_errno = EINVAL;
    const Outcome r = kernclock_run({"-t", "4", "-s", "1", "-o", "-20", "-m", "7", "-e", "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ntp_adjtime() call fails: Invalid argument\n");
    f.change_errno = 0;
    const Outcome ok = kernclock_run({"-t", "4", "-s", "1", "-o", "-20", "-m", "7", "-e", "8"});
    EXPECT_EQ(ok.status, 0);
    const struct timex &q = f.last_request;
    // Each switch contributes one bit: 0x01 offset, 0x04 maxerror, 0x08 esterror, 0x10 status and
    // 0x20 time constant, together the 0x3d printed below.
    EXPECT_EQ(q.modes, unsigned(MOD_TIMECONST | MOD_STATUS | MOD_OFFSET | MOD_MAXERROR | MOD_ESTERROR));
    EXPECT_EQ(q.constant, 4);
    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(q.offset, -20);
    EXPECT_EQ(q.maxerror, 7);
    EXPECT_EQ(q.esterror, 8);
    EXPECT_NE(ok.out.find("  modes 0x3d (OFFSET,MAXERROR,ESTERROR,STATUS,TIMECONST),\n"), std::string::npos)
        << ok.out;
}

// ---- bad input ------------------------------------------------------------------

TEST_F(kernclock_usage, BadSwitchesAndValuesGiveTheUsageText) {
    // Mixes refused switches, a left-over operand, numbers with trailing text, an empty or
    // non-finite frequency and values out of range. Even -h ends with status 2 and its text on
    // standard error.
    const std::vector<std::vector<std::string>> cases = {
        {"-s", "256"}, {"-s", "-1"}, {"-d"},         {"-h"},          {"-M"},         {"-N"},
        {"-T", "x"},   {"operand"},  {"-f", "1", "x"}, {"-e", "abc"}, {"-e", "12x"},  {"-f", "abc"},
        {"-f", "12x"}, {"-f", "1e30"}, {"-f", "nan"}, {"-f", "inf"},  {"-f", ""},     {"-m", "12x"},
        {"-o", "abc"}, {"-t", "12x"}, {"-s", "abc"},  {"-o", "99999999999"},
    };
    // Installed once, outside the loop, so that the call counters add up over all the cases;
    // calling use_fake() per case would reset them.
    FakeKernel &f = use_fake();
    for (const auto &args : cases) {
        const Outcome r = kernclock_run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err, USAGE) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
    EXPECT_EQ(f.gettime_calls + f.adjtime_calls, 0);  // refused before any kernel call
    // the limits themselves pass
    for (const char *s : {"0", "255"}) EXPECT_EQ(kernclock_run({"-s", s}).status, 0) << s;
}

// ---- formatting ---------------------------------------------------------------------

TEST(kernclock_format, FractionRoundsAtBit11AndKeepsTwentyBits) {
    const struct {
        long usec;
        // One microsecond is about 4294.97 units of 2^-32 s. Adding 0x800 and clearing the low 12
        // bits gives 0x1000. For 999999 the same steps give 0xfffff000, with no carry into the
        // seconds.
        u_int32 frac;
    } cases[] = {{0, 0x00000000}, {1, 0x00001000}, {500000, 0x80000000}, {999999, 0xfffff000}};
    for (const auto &c : cases) {
        const l_fp ts = kernclock::display_stamp({1798761600, c.usec});
        EXPECT_EQ(ts.l_ui, 0xeee16b00u) << c.usec;
        EXPECT_EQ(ts.l_uf, c.frac) << c.usec;
    }
}

TEST(kernclock_format, SprintbNamesTheBitsSet) {
    using kernclock::mode_bits;
    using kernclock::sprintb;
    using kernclock::status_bits;
    EXPECT_STREQ(sprintb(0, mode_bits), "0x0 ()");
    EXPECT_STREQ(sprintb(0x2, mode_bits), "0x2 (FREQUENCY)");
    EXPECT_STREQ(sprintb(0xffff, mode_bits),
                 "0xffff (OFFSET,FREQUENCY,MAXERROR,ESTERROR,STATUS,TIMECONST,PLL,FLL,MICRO,NANO,CLKB,CLKA)");
    EXPECT_STREQ(sprintb(0x3c0, mode_bits), "0x3c0 ()");  // bits 7-10 have no name
    EXPECT_STREQ(sprintb(0xffff, status_bits),
                 "0xffff (PLL,PPSFREQ,PPSTIME,FLL,INS,DEL,UNSYNC,FREQHOLD,PPSSIGNAL,PPSJITTER,"
                 "PPSWANDER,PPSERROR,CLOCKERR,NANO,MODE,CLK)");
    EXPECT_STREQ(sprintb(0x2041, status_bits), "0x2041 (PLL,UNSYNC,NANO)");
    // The top bit is printed in the number without sign extension, and is left out of the names
    // because the table has none for it.
    EXPECT_STREQ(sprintb(0x80000041, status_bits), "0x80000041 (PLL,UNSYNC)");
    // A table starts with the number base as a character, then holds each name after its bit
    // number, counted from 1. 13 is bits 1, 3 and 4; bit 3 has no name here, so it appears only in
    // the octal 015.
    EXPECT_STREQ(sprintb(13, "\10\1ONE\4FOUR"), "015 (ONE,FOUR)");  // base 8
    // Without a table the number alone is printed, in hexadecimal and with no parentheses.
    EXPECT_STREQ(sprintb(0x41, nullptr), "0x41");
}

TEST(kernclock_format, SprintbRefusesATextBeyondItsBuffer) {
    // "0x3 (" + A..A + "," + B..B + ")": 7 + a + b characters
    auto table = [](std::size_t a, std::size_t b) {
        return std::string("\20\1") + std::string(a, 'A') + "\2" + std::string(b, 'B');
    };
    // 7 + 62 + 62 = 131 characters is the longest text that passes. One more, in the next check,
    // replaces the whole result with the message instead of cutting it short.
    EXPECT_EQ(std::string(kernclock::sprintb(3, table(62, 62).c_str())).size(), 131u);
    EXPECT_STREQ(kernclock::sprintb(3, table(62, 63).c_str()), "sprintb buffer too small");
    EXPECT_STREQ(kernclock::sprintb(3, table(200, 200).c_str()), "sprintb buffer too small");
    // names of bits not set take no room
    EXPECT_STREQ(kernclock::sprintb(2, table(200, 10).c_str()), ("0x2 (" + std::string(10, 'B') + ")").c_str());
}

TEST(kernclock_format, TimexStates) {
    const char *names[] = {"OK", "INS", "DEL", "OOP", "WAIT", "ERROR"};
    // The names are indexed by the kernel's return code, 0 to 5; any code outside that range,
    // negative ones included, is shown by its number.
    for (int k = 0; k < 6; ++k) EXPECT_STREQ(kernclock::timex_state(k), names[k]);
    EXPECT_STREQ(kernclock::timex_state(6), "TIME-#6");
    EXPECT_STREQ(kernclock::timex_state(-1), "TIME-#-1");
}

}  // namespace
