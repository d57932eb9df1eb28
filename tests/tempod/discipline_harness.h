// Test-only help for the clock filter, selection and discipline tests: a
// clean engine state and a capture of what msyslog writes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "clockfilter.h"
#include "events.h"
#include "logging.h"
#include "loopfilter.h"
#include "ntp_random.h"
#include "proto.h"
#include "select.h"
#include "systime.h"
#include "timer.h"

namespace disctest {

// The protocol variables, the discipline and the clock access back to a
// fresh start-up (precision -20, as a model machine has).
inline void reset_engine() {
    proto_reset();
    loopfilter_reset();
    select_reset();
    filter_calls = filter_calls_default;
    events_reset();
    systime_reset();
    init_systime();
    current_time = 0;
    debug = 0;
    ntp_random_reset();
    sys_precision = -20;
}

// What msyslog writes, through a temporary log file.
class LogFile {
public:
    LogFile() {
        char tmpl[] = "/tmp/discipline-log-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path_ = tmpl;
        syslogit = 0;
        msyslog_include_timestamp = 0;
        change_logfile(path_.c_str(), 0);
    }
    ~LogFile() {
        logging_reset();
        unlink(path_.c_str());
    }
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;
    std::vector<std::string> lines() const {
        if (syslog_file != nullptr) fflush(syslog_file);
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    int count(const std::string &text) const {
        int n = 0;
        for (const auto &l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    bool contains(const std::string &text) const { return count(text) > 0; }

private:
    std::string path_;
};

}  // namespace disctest
