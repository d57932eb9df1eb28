// Start-up: the calls of steps 17 to 29 in their order, with recorders in
// place of the modules, in a child (start-up never returns).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_child.h"
#include "init_lib.h"
#include "tempodmain.h"

namespace {

// Points at the child's report while start-up runs, because the recorders capture nothing and need
// a global to write to.
std::string *calls;
// The semicolon closes each entry, so a search for two joined entries also proves that nothing was
// called between them.
void rec(const std::string &s) { *calls += s + ";"; }

daemontest::ChildResult start(std::vector<std::string> args) {
    return daemontest::run_in_child([args](std::string &report) {
        calls = &report;
        // The recorders are matched to the members by position. Two with the same signature could
        // be swapped without a compile error, so their order has to follow the struct.
        startup_calls = {
            [] {
                rec("init_lib");
                // The real init_lib runs as well; the other entries only record.
                init_lib();
            },
            [] { rec("ssl_init"); },
            [] { rec("init_auth"); },
            [] { rec("init_util"); },
            [] { rec("init_restrict"); },
            [] { rec("init_mon"); },
            [] { rec("init_timer"); },
            [] { rec("init_request"); },
            [] { rec("init_control"); },
            [] { rec("init_peer"); },
            [] { rec("init_refclock"); },
            [] { rec("set_process_priority"); },
            [] { rec("init_proto"); },
            [] { rec("init_io"); },
            [] { rec("init_loopfilter"); },
            [](int reason) { rec("mon_start " + std::to_string(reason)); },
            [](int argc, char **argv) {
                std::string ops;
                for (int i = 0; i < argc; i++)
                    ops += std::string(" ") + argv[i];
                rec("getconfig" + ops);
            },
            [](int res, long long v, int unit, const char *text) {
                // Compares the resource with RLIMIT_STACK and records 1 or 0, so the expected text
                // does not depend on the platform's number for it.
                rec("ntp_rlimit " + std::to_string(res == RLIMIT_STACK) + " " +
                    std::to_string(v) + " " + std::to_string(unit) + " " + text);
            },
            [] {
                rec("mlockall");
                return 0;
            },
            [](int item, double v) {
                rec("loop_config " + std::to_string(item) + " " + std::to_string(v));
            },
            [](int code, struct peer *p, const char *) {
                rec("report_event " + std::to_string(code) + (p ? " peer" : ""));
            },
            [] {
                rec("fork");
                // Reports a failed fork, so no second process is created and the error path gets
                // logged.
                return static_cast<pid_t>(-1);
            },
            [] {
                rec("main_loop initializing=" + std::to_string(initializing));
                // Ends the child here, because the main loop is not expected to return to
                // start-up.
                std::exit(0);
            },
        };
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // argv ends with a null pointer as it does for main. The count passed below comes from
        // args, so the terminator is not included.
        argv.push_back(nullptr);
        tempodmain(static_cast<int>(args.size()), argv.data());
    });
}

TEST(Startup, CallsInOrder) {
    auto r = start({"tempod", "-n", "-c", "/nonexistent/t.conf", "192.0.2.1"});
    EXPECT_EQ(r.exit_code(), 0) << r.log;
    // The options are consumed before getconfig, which sees only the remaining operand. The final
    // entry shows that initializing is already cleared when the main loop starts.
    EXPECT_EQ(r.report,
              "init_lib;ntp_rlimit 1 204800 4096 4k;ssl_init;init_auth;init_util;init_restrict;"
              "init_mon;init_timer;init_request;init_control;init_peer;init_refclock;"
              "set_process_priority;init_proto;init_io;init_loopfilter;mon_start 1;"
              "getconfig 192.0.2.1;mlockall;loop_config 1 0.000000;report_event 6;"
              "main_loop initializing=0;");
    EXPECT_NE(r.log.find("Command line: tempod -n -c /nonexistent/t.conf 192.0.2.1"),
              std::string::npos)
        << r.log;
}

TEST(Startup, SaveconfigquitSkipsTheMemoryLock) {
    auto r = start({"tempod", "--saveconfigquit", "/nonexistent/out"});
    EXPECT_EQ(r.report.find("mlockall"), std::string::npos) << r.report;
    // No -n is given here, so saving the configuration must itself keep start-up from forking.
    EXPECT_EQ(r.report.find("fork"), std::string::npos) << r.report;
}

TEST(Startup, LongCommandLineIsCutNotOverrun) {
    std::vector<std::string> args = {"tempod", "-n"};
    // The 200 names take over 3000 octets with their spaces, about three times what the log line
    // may hold.
    for (int i = 0; i < 200; i++)
        args.push_back("server-name-" + std::to_string(i));
    auto r = start(args);
    EXPECT_EQ(r.exit_code(), 0);
    size_t at = r.log.find("Command line: tempod -n server-name-0");
    ASSERT_NE(at, std::string::npos);
    size_t end = r.log.find('\n', at);
    // If the newline were missing, end would be npos and the difference huge, so this check would
    // fail too.
    EXPECT_LE(end - at, 1023u);
    EXPECT_EQ(r.log.find("server-name-199", at), std::string::npos);
}

TEST(Startup, WithoutNoForkItForks) {
    auto r = start({"tempod", "-c", "/nonexistent/t.conf"});
    // The fork has to come directly after init_lib, before the other modules are set up.
    EXPECT_NE(r.report.find("init_lib;fork;"), std::string::npos) << r.report;
    EXPECT_NE(r.log.find("fork: "), std::string::npos) << r.log;
}

}  // namespace
