/*
 * Points the logger at a fresh file under /tmp and reads that file back by name. The reading
 * methods flush the logger's stream first, since its lines may still sit in the stdio buffer, and
 * each call reads the file anew, so results follow what has been logged up to then.
 */
#include "log_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logging.h"

namespace testsupport {

LogCapture::LogCapture(const char *tag, Stamps stamps)
{
    std::string tmpl = std::string("/tmp/") + tag + "-log-XXXXXX";
    // mkstemp puts the chosen name over the X's in place, so path_ is taken from tmpl only
    // afterwards.
    int fd = mkstemp(tmpl.data());
    if (fd != -1)
        close(fd);
    path_ = tmpl;
    if (stamps == kNoStamps) {
        syslogit = 0;
        msyslog_include_timestamp = 0;
    }
    change_logfile(path_.c_str(), 0);
}

LogCapture::~LogCapture()
{
    logging_reset();
    unlink(path_.c_str());
}

std::vector<std::string> LogCapture::lines() const
{
    if (syslog_file != nullptr)
        fflush(syslog_file);
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

int LogCapture::count(const std::string &text) const
{
    int n = 0;
    for (const auto &l : lines())
        n += l.find(text) != std::string::npos;
    return n;
}

long LogCapture::size() const
{
    if (syslog_file != nullptr)
        fflush(syslog_file);
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void LogCapture::clear() const
{
    // Flushing first keeps text buffered before the call from reaching the file after the
    // truncation.
    if (syslog_file != nullptr)
        fflush(syslog_file);
    if (truncate(path_.c_str(), 0) != 0)
        perror("truncate");
}

std::string LogCapture::dump() const
{
    std::ostringstream o;
    for (const auto &l : lines())
        o << l << "\n";
    return o.str();
}

}  // namespace testsupport
