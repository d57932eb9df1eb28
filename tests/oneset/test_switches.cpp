// oneset's command line: the switches into the program state, every usage
// error with its message and status 2, the time-out in ticks, and the start
// without a usable server.
#include <string>
#include <vector>

#include "log_capture.h"
#include "ntp_getopt.h"
#include "oneset_harness.h"

namespace {

using ostest::Oneset;

const std::string USAGE =
    "usage: oneset [-46bBdqsuv] [-a key#] [-e delay] [-k file] [-p samples] [-o version#] "
    "[-t timeo] server ...\n";

struct Scan {
    int status;
    std::string err;
};

Scan scan(std::vector<std::string> args, int (*fn)(int, char **) = scan_switches) {
    static std::vector<std::string> keep;  // -k keeps a pointer into it
    keep = std::move(args);
    keep.insert(keep.begin(), "oneset");
    std::vector<char *> argv;
    for (auto &a : keep)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int status = fn(static_cast<int>(keep.size()), argv.data());
    return {status, testing::internal::GetCapturedStderr()};
}

class oneset_switches : public Oneset {};

TEST_F(oneset_switches, EveryUsageErrorPrintsItsMessageAndTheUsageLine) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // before the usage line
    } cases[] = {
        {{"-z"}, "oneset: unknown option -z\n"},
        {{"-a"}, "oneset: option requires argument -a\n"},
        {{"-p", "0"}, "oneset: number of samples (0) is invalid\n"},
        {{"-p", "9"}, "oneset: number of samples (9) is invalid\n"},
        {{"-p", "x"}, "oneset: number of samples (0) is invalid\n"},
        {{"-e", "1.5"}, "oneset: encryption delay 1.5 is unlikely\n"},
        {{"-e", "-0.5"}, "oneset: encryption delay -0.5 is unlikely\n"},
        {{"-t", "x"}, "oneset: timeout x is undecodeable\n"},
        {{"-a", "x"}, ""},   // never key 0
        {{"-a", "-1"}, ""},
        {{"-o", "four"}, ""},
        // every error is reported, then one usage line
        {{"-p", "9", "-e", "2"},
         "oneset: number of samples (9) is invalid\noneset: encryption delay 2 is unlikely\n"},
    };
    for (const Case &c : cases) {
        oneset_reset();
        Scan r = scan(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, c.message + USAGE) << c.args[0];
        EXPECT_EQ(sys_authenticate, 0);
    }
}

TEST_F(oneset_switches, TheTimeOutInTicks) {
    // (16.16 seconds x 5 + 32768) / 65536 in signed 64-bit arithmetic,
    // 5 at least; 2.9 s is 190054 in 16.16, just short of 14.5 ticks;
    // 100000 s clamps to the largest 16.16 value
    struct {
        const char *text;
        u_long ticks;
    } cases[] = {{"0.1", 5}, {"1", 5}, {"2", 10}, {"3", 15}, {"-5", 5},
                 {"0", 5},   {"2.9", 14}, {"100000", 163840}};
    for (const auto &c : cases) {
        oneset_reset();
        ASSERT_EQ(scan({"-t", c.text}).status, 0) << c.text;
        EXPECT_EQ(sys_timeout, c.ticks) << c.text;
    }
}

TEST_F(oneset_switches, SwitchesSetTheProgramState) {
    Scan r = scan({"-a", "7", "-e", "0.5", "-k", "/tmp/keys", "-o", "9", "-p", "8", "-q", "-u",
                   "-v", "-d", "-d", "-4", "198.18.0.2", "-b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sys_authenticate, 1);
    EXPECT_EQ(sys_authkey, 7u);
    EXPECT_EQ(sys_authdelay, 0x80000000u);
    EXPECT_STREQ(key_file, "/tmp/keys");
    EXPECT_EQ(sys_version, 9);  // its low 3 bits are sent
    EXPECT_EQ(sys_samples, 8);
    EXPECT_TRUE(simple_query && unpriv_port && verbose);
    EXPECT_EQ(debug, 2);
    EXPECT_EQ(ai_fam_templ, AF_INET);
    // the scan stops at the first operand
    EXPECT_EQ(ntp_optind, 17);
    EXPECT_EQ(always_step, 0);

    oneset_reset();
    EXPECT_EQ(scan({"-p", "1"}).status, 0);
    EXPECT_EQ(sys_samples, 1);

    // -b and -B: the later one wins
    oneset_reset();
    ASSERT_EQ(scan({"-b", "-B"}).status, 0);
    EXPECT_TRUE(never_step && !always_step);
    oneset_reset();
    ASSERT_EQ(scan({"-B", "-b", "-6"}).status, 0);
    EXPECT_TRUE(always_step && !never_step);
    EXPECT_EQ(ai_fam_templ, AF_INET6);
}

TEST_F(oneset_switches, NoServerEndsTheRunWithStatusOne) {
    testsupport::LogCapture log("oneset", testsupport::LogCapture::kNoStamps);
    Scan r = scan({}, onesetmain);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(log.contains("no servers can be used, exiting")) << log.dump();

    // a usage error comes first
    oneset_reset();
    r = scan({"-p", "0", "198.18.0.2"}, onesetmain);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "oneset: number of samples (0) is invalid\n" + USAGE);
}

}  // namespace
