// For the daemon-frame tests: run a piece of code in a forked child (so
// that process-wide state such as the option library's stays fresh) and
// collect what it reports, with the lines msyslog wrote meanwhile.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "logging.h"

namespace daemontest {

struct ChildResult {
    int status = -1;      // wait status
    std::string report;   // what the child wrote to its report
    std::string log;      // msyslog lines, without time stamps and prefixes
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs body(report) in a child; body's text, then exit 0 unless body exits.
inline ChildResult run_in_child(const std::function<void(std::string &)> &body) {
    char tmpl[] = "/tmp/daemon-log-XXXXXX";
    int lfd = mkstemp(tmpl);
    if (lfd != -1)
        close(lfd);
    std::string logpath = tmpl;
    std::string reppath = logpath + ".report";
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        logging_reset();
        change_logfile(logpath.c_str(), 0);
        msyslog_include_timestamp = 0;
        std::string report;
        // Written also when body exits through exit().
        static std::string *live = nullptr;
        static std::string path;
        live = &report;
        path = reppath;
        std::atexit([] {
            std::ofstream(path) << *live;
        });
        body(report);
        std::exit(0);
    }
    ChildResult r;
    waitpid(pid, &r.status, 0);
    std::ifstream rin(reppath);
    std::stringstream rs;
    rs << rin.rdbuf();
    r.report = rs.str();
    std::ifstream lin(logpath);
    std::string line;
    while (std::getline(lin, line)) {
        size_t at = line.find("]: ");
        r.log += (at == std::string::npos ? line : line.substr(at + 3)) + "\n";
    }
    unlink(logpath.c_str());
    unlink(reppath.c_str());
    return r;
}

}  // namespace daemontest
