// For the key tests: what msyslog writes, through a temporary log file
// without time stamps, each line without its "name[pid]: " prefix.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "logging.h"

namespace keystest {

class KeyLog {
public:
    KeyLog()
    {
        char tmpl[] = "/tmp/keys-log-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd != -1)
            close(fd);
        path_ = tmpl;
        logging_reset();
        change_logfile(path_.c_str(), 0);
        msyslog_include_timestamp = 0;
    }
    ~KeyLog()
    {
        logging_reset();
        unlink(path_.c_str());
    }
    KeyLog(const KeyLog &) = delete;
    KeyLog &operator=(const KeyLog &) = delete;

    // Messages logged since the last take(), then forgets them.
    std::vector<std::string> take()
    {
        if (syslog_file != nullptr)
            fflush(syslog_file);
        std::ifstream in(path_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find("]: ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 3));
        }
        if (truncate(path_.c_str(), 0) != 0)
            perror("truncate");
        return out;
    }

private:
    std::string path_;
};

} // namespace keystest
