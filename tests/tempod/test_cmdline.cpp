// The daemon's command line: the option pass and getCmdOpts against
// recording setters, each case in a fresh child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tempod-opts.h"

#include "cmdline.h"
#include "daemon_child.h"
#include "init_lib.h"
#include "interface.h"
#include "logging.h"
#include "loopfilter.h"
#include "stubs.h"

namespace {

// Points at the report string of the running child. run() sets it before any setter can fire, so a
// setter called earlier would write through a null pointer.
std::string *rec;

// The address argument is ignored. The closing semicolon ends the record, so a needle such as
// "proto 1 1 0;" cannot match the start of a longer number.
void rec_proto(int code, u_long value, double dvalue, sockaddr_u *) {
    char buf[96];
    snprintf(buf, sizeof buf, "proto %d %lu %g;", code, value, dvalue);
    *rec += buf;
}
void rec_loop(int item, double value) {
    char buf[64];
    snprintf(buf, sizeof buf, "loop %d %g;", item, value);
    *rec += buf;
}
void rec_stats(int item, const char *value) {
    *rec += "stats " + std::to_string(item) + " " + value + ";";
}
void rec_keys(const char *file) { *rec += std::string("keys ") + file + ";"; }
void rec_trust(keyid_t id, u_long trust) {
    *rec += "trust " + std::to_string(id) + " " + std::to_string(trust) + ";";
}
// The size counts the terminating NUL: "a=1" is recorded with 4 and "cc=3" with 5.
void rec_var(const char *data, u_long size, u_short flags) {
    *rec += std::string("var ") + data + " " + std::to_string(size) + " " +
            std::to_string(flags) + ";";
}

// One run of the daemon's command line. The defaults let a row give just its arguments, and both
// address families then count as working.
struct Case {
    std::vector<std::string> args = {};                         // after the program name
    std::vector<std::pair<std::string, std::string>> env = {};  // set before the pass
    int v4 = 1, v6 = 1;                                     // protocol probes
};

// Runs the option pass and getCmdOpts; the report is the recorded calls
// followed by the state the options set.
daemontest::ChildResult run(const Case &c) {
    // The options land in process globals and the environment is changed, so the work is done in a
    // child and the parent gets back only the report, the log and the exit code.
    return daemontest::run_in_child([&](std::string &report) {
        for (auto &e : c.env)
            setenv(e.first.c_str(), e.second.c_str(), 1);
        // Must come before parse_cmdline_opts and getCmdOpts, since the setters append through
        // this pointer.
        rec = &report;
        cmdopt_calls = {rec_proto, rec_loop, rec_stats, rec_keys, rec_trust, rec_var};
        ipv4_works = c.v4;
        ipv6_works = c.v6;
        // The pointers refer to the strings held in the Case, which outlives the call, so nothing
        // is copied.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("tempod"));
        for (auto &a : c.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // argv ends in a null pointer as for main(), and argc leaves that entry out.
        argv.push_back(nullptr);
        int argc = static_cast<int>(argv.size()) - 1;
        char **av = argv.data();
        // Moves argc and av past the program name and the options, so that getCmdOpts receives
        // just the server operands.
        parse_cmdline_opts(&argc, &av);
        report += "debug=" + std::to_string(OPT_VALUE_SET_DEBUG_LEVEL) + ";";
        if (HAVE_OPT(NOFORK))
            report += "nofork;";
        getCmdOpts(argc, av);
        // Read after getCmdOpts, because -4 and -6 clear the flag of the other family.
        report += "v4=" + std::to_string(ipv4_works) + " v6=" + std::to_string(ipv6_works) + ";";
        if (config_file)
            report += std::string("config=") + config_file + ";";
        if (allow_panic)
            report += "panic;";
        if (mode_oneset)
            report += "oneset;";
        report += "iface=" + std::to_string(interface_interval) + ";";
        for (int i = 0; i < cmdline_server_count; i++)
            report += std::string("server=") + cmdline_servers[i] + ";";
    });
}

// Returns the needles that were not found, so an empty string means success and a failing
// EXPECT_EQ prints what is missing. The order between separate needles is not checked; calls that
// must follow one another are written as one needle.
std::string contains_all(const std::string &hay, const std::vector<std::string> &needles) {
    std::string missing;
    for (auto &n : needles)
        if (hay.find(n) == std::string::npos)
            missing += "[" + n + "] ";
    return missing;
}

TEST(GetCmdOpts, TableOfOptionsAndTheCallsTheyMake) {
    struct Row {
        Case c;
        std::vector<std::string> report = {};  // substrings of the report
        std::vector<std::string> log = {};     // substrings of the log
        std::vector<std::string> absent = {};  // must not be in the report
    };
    // 4294967301 is 2^32 + 5, so cutting it to 32 bits would yield the valid key 5; the row wants
    // it refused by its full value. For the debug level, -D sets and -d adds one: "-D 3 -d" gives
    // 4, while "-d -D 3" ends at 3. Options from TEMPOD are applied ahead of the arguments, hence
    // key 5 before key 6.
    const std::vector<Row> rows = {
        {{{"-n", "-t", "0", "-t", "-5", "-t", "70000", "-t", "4294967301", "-t", "5", "-t", "6"}},
         {"trust 5 1;trust 6 1;"},
         {"command line trusted key 0 is invalid", "command line trusted key -5 is invalid",
          "command line trusted key 70000 is invalid",
          "command line trusted key 4294967301 is invalid"},
         {"trust 0", "trust 4294967301", "trust 65535", "trust 70000"}},
        {{{"-n", "-r", "0.004"}}, {"proto 4 0 0.004;"}, {}, {}},
        {{{"-n", "-r", "abc"}}, {}, {"command line broadcast delay value abc undecodable"},
         {"proto"}},
        {{{"-d", "-d"}}, {"debug=2;"}, {}, {}},
        {{{"-D", "3", "-d"}}, {"debug=4;"}, {}, {}},
        {{{"-d", "-D", "3"}}, {"debug=3;"}, {}, {}},
        {{{"-D", "5", "-d"}}, {"debug=6;"}, {}, {}},
        {{{}, {{"TEMPOD_NOFORK", "1"}}}, {"nofork;", "debug=0;"}, {}, {}},
        {{{}, {{"TEMPOD", "-D 2"}}}, {"debug=2;"}, {}, {}},
        // the variable is checked on its own first: its options still count once
        {{{"-n", "-t", "6"}, {{"TEMPOD", "-d -t 5"}}},
         {"debug=1;", "trust 5 1;trust 6 1;"},
         {},
         {"trust 5 1;trust 5", "trust 6 1;trust"}},
        {{{"-n", "-x"}}, {"loop 3 600;"}, {}, {}},
        {{{"-n", "--var", "a=1", "--var", "b=22", "--dvar", "cc=3"}},
         {"var a=1 4 3;var b=22 5 3;var cc=3 5 35;"}, {}, {}},
        {{{"-n", "-a", "-b"}}, {"proto 3 1 0;proto 1 1 0;"}, {}, {}},
        {{{"-n", "-A"}}, {"proto 3 0 0;"}, {}, {}},
        {{{"-n", "-c", "t.conf", "-f", "d.drift", "-k", "k.keys", "-p", "p.pid", "-s", "st/",
           "-g", "-q"}},
         {"config=t.conf;", "stats 1 d.drift;keys k.keys;stats 3 p.pid;stats 2 st/;", "panic;",
          "oneset;"},
         {},
         {}},
        {{{"-n", "-U", "0"}}, {"iface=0;"}, {}, {}},
        {{{"-n", "192.0.2.1", "example.test"}}, {"server=192.0.2.1;server=example.test;"}, {}, {}},
        {{{"-n", "-4"}}, {"v4=1 v6=0;"}, {}, {}},
        {{{"-n", "-6"}}, {"v4=0 v6=1;"}, {}, {}},
        {{{"-n", "-4"}, {}, 0, 1}, {"v4=0 v6=1;"}, {"-4/--ipv4 ignored, IPv4 networking not found."},
         {}},
        {{{"-n", "-6"}, {}, 1, 0}, {"v4=1 v6=0;"}, {"-6/--ipv6 ignored, IPv6 networking not found."},
         {}},
    };
    for (const auto &row : rows) {
        std::string what;
        for (auto &a : row.c.args)
            what += a + " ";
        for (auto &e : row.c.env)
            what += e.first + "=" + e.second + " ";
        // Names the arguments and environment of the row in any failure below, as the rows share
        // the same expectations.
        SCOPED_TRACE(what);
        auto r = run(row.c);
        EXPECT_EQ(r.exit_code(), 0) << r.log;
        EXPECT_EQ(contains_all(r.report, row.report), "") << r.report;
        EXPECT_EQ(contains_all(r.log, row.log), "") << r.log;
        for (auto &a : row.absent)
            EXPECT_EQ(r.report.find(a), std::string::npos) << a << " in " << r.report;
    }
}

// The bad interval does not stop the option pass: -x stands after -U, yet its loop call is in the
// report before the child exits with 2.
TEST(GetCmdOpts, NegativeUpdateIntervalAppliesTheRestThenExitsTwo) {
    auto r = run({{"-n", "-U", "-1", "-x", "192.0.2.7"}});
    EXPECT_EQ(r.exit_code(), 2);
    EXPECT_EQ(contains_all(r.report, {"loop 3 600;"}), "") << r.report;
    EXPECT_EQ(contains_all(r.log, {"command line interface update interval -1 must not be negative"}),
              "")
        << r.log;
}

TEST(GetCmdOpts, NoAddressFamilyIsFatal) {
    auto r = run({{"-n"}, {}, 0, 0});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(contains_all(r.log, {"Neither IPv4 nor IPv6 networking detected, fatal."}), "");
}

// Both calls must step over the same two entries, the program name and -n, which leaves 3 - 2 = 1
// argument with "srv" in front.
TEST(ParseCmdlineOpts, SecondCallReusesTheFirstCount) {
    auto r = daemontest::run_in_child([](std::string &report) {
        char *argv[] = {const_cast<char *>("tempod"), const_cast<char *>("-n"),
                        const_cast<char *>("srv"), nullptr};
        int argc = 3;
        char **av = argv;
        parse_cmdline_opts(&argc, &av);
        report += std::to_string(argc) + av[0] + ";";
        // The first call has changed both variables, so they are put back to give the second call
        // the same input.
        argc = 3;
        av = argv;
        parse_cmdline_opts(&argc, &av);
        report += std::to_string(argc) + av[0] + ";";
    });
    EXPECT_EQ(r.report, "1srv;1srv;");
}

}  // namespace
