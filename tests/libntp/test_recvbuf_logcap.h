// Captures what msyslog writes, through a temporary log file, for the
// receive-buffer, signal, worker and resolver tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "logging.h"

namespace recvtest {

class LogCapture {
public:
    LogCapture()
    {
        char tmpl[] = "/tmp/recvtest-log-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd != -1)
            close(fd);
        path_ = tmpl;
        change_logfile(path_.c_str(), 0);
    }
    ~LogCapture()
    {
        logging_reset();
        unlink(path_.c_str());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const
    {
        if (syslog_file != nullptr)
            fflush(syslog_file);
        std::ifstream in(path_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    // Lines containing text.
    int count(const std::string &text) const
    {
        int n = 0;
        for (const auto &l : lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    bool contains(const std::string &text) const { return count(text) > 0; }
    // Octets written so far.
    long size() const
    {
        if (syslog_file != nullptr)
            fflush(syslog_file);
        struct stat st;
        return stat(path_.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    void clear() const
    {
        if (syslog_file != nullptr)
            fflush(syslog_file);
        if (truncate(path_.c_str(), 0) != 0)
            perror("truncate");
    }
    std::string dump() const
    {
        std::ostringstream o;
        for (const auto &l : lines())
            o << l << "\n";
        return o.str();
    }

private:
    std::string path_;
};

} // namespace recvtest
