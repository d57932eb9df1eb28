// The single-character switch parser of the small utilities.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntp_getopt.h"

namespace ntp_getopt_test {

struct Step {
    int c;
    const char *arg; // expected ntp_optarg (nullptr: none)
};

struct Seen {
    int c;
    bool has_arg;
    std::string arg;
};

// Runs the parser over words and returns the switches seen up to -1.
std::vector<Seen> parse(std::vector<std::string> words, const char *optstring,
                        int *optind_after = nullptr)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    ntp_getopt_reset();
    std::vector<Seen> seen;
    for (int guard = 0; guard < 20; guard++) {
        const int c = ntp_getopt(static_cast<int>(words.size()), argv.data(), optstring);
        if (c == -1)
            break;
        seen.push_back({c, ntp_optarg != nullptr, ntp_optarg ? ntp_optarg : ""});
    }
    if (optind_after)
        *optind_after = ntp_optind;
    return seen;
}

void expect_steps(const std::vector<Seen> &got, const std::vector<Step> &want)
{
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(want[i].c, got[i].c) << i;
        EXPECT_EQ(want[i].arg != nullptr, got[i].has_arg) << i;
        if (want[i].arg != nullptr) {
            EXPECT_EQ(want[i].arg, got[i].arg) << i;
        }
    }
}

TEST(NtpGetopt, SwitchesArgumentsAndOperands)
{
    int optind = 0;
    expect_steps(parse({"prog", "-ab", "word"}, "ab:", &optind), {{'a', nullptr}, {'b', "word"}});
    EXPECT_EQ(3, optind);

    expect_steps(parse({"prog", "-bvalue", "-a", "operand", "-a"}, "ab:", &optind),
                 {{'b', "value"}, {'a', nullptr}});
    EXPECT_EQ(3, optind);

    expect_steps(parse({"prog", "-a", "--", "-b"}, "ab:", &optind), {{'a', nullptr}});
    EXPECT_EQ(3, optind) << "\"--\" is consumed";

    expect_steps(parse({"prog", "-", "-a"}, "ab:", &optind), {});
    EXPECT_EQ(1, optind) << "a lone \"-\" is an operand";

    expect_steps(parse({"prog"}, "ab:", &optind), {});
    EXPECT_EQ(1, optind);
}

TEST(NtpGetopt, ZeroOptindRestarts)
{
    std::string w0 = "prog", w1 = "-aa";
    char *argv[] = {w0.data(), w1.data(), nullptr};
    ntp_getopt_reset();
    EXPECT_EQ('a', ntp_getopt(2, argv, "a"));
    ntp_optind = 0;
    EXPECT_EQ('a', ntp_getopt(2, argv, "a"));
    EXPECT_EQ('a', ntp_getopt(2, argv, "a"));
    EXPECT_EQ(-1, ntp_getopt(2, argv, "a"));
}

TEST(NtpGetopt, BadSwitchesAreReportedWithTheProgramName)
{
    struct Case {
        std::vector<std::string> words;
        const char *message;
    };
    const Case cases[] = {
        {{"kernclock", "-z"}, "kernclock: unknown option -z\n"},
        {{"kernclock", "-:"}, "kernclock: unknown option -:\n"},
        {{"kernclock", "-?"}, "kernclock: unknown option -?\n"},
        {{"kernclock", "-b"}, "kernclock: option requires argument -b\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        const auto steps = parse(c.words, "ab:");
        EXPECT_EQ(c.message, testing::internal::GetCapturedStderr());
        ASSERT_EQ(1u, steps.size());
        EXPECT_EQ('?', steps[0].c);
    }

    std::string w0 = "prog", w1 = "-z";
    char *argv[] = {w0.data(), w1.data(), nullptr};
    ntp_getopt_reset();
    ntp_opterr = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ('?', ntp_getopt(2, argv, "a"));
    EXPECT_EQ('z', ntp_optopt);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    ntp_getopt_reset();
}

} // namespace ntp_getopt_test
