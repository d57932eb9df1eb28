// What msyslog writes, through a temporary log file, for the lifetime of
// the object; the logging module is reset when it goes.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
public:
    // kNoStamps: lines without time stamps, so that logging reads no clock.
    enum Stamps { kStamps, kNoStamps };
    // tag names the temporary file (/tmp/<tag>-log-XXXXXX).
    explicit LogCapture(const char *tag = "test", Stamps stamps = kStamps);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const;
    int count(const std::string &text) const;  // lines containing text
    bool contains(const std::string &text) const { return count(text) > 0; }
    long size() const;         // octets written so far, -1 when unknown
    void clear() const;        // forgets what was written
    std::string dump() const;  // every line, each ended by "\n"
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace testsupport
