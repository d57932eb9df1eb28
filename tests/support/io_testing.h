// Helpers for the I/O tests of the daemon: a private network namespace for
// the test process, commands run inside it, and a capture of what msyslog
// writes.
#pragma once

#include <string>
#include <vector>

namespace iotest {

// Moves this process into a fresh network namespace with loopback up;
// false (with the reason in *why) when that is not possible.
bool enter_private_netns(std::string *why);
// Runs a shell command (in the current namespace); its exit status.
int sh(const std::string &cmd);
// Its standard output.
std::string sh_out(const std::string &cmd);

// Sends msyslog output to a temporary file for the lifetime of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::vector<std::string> lines() const;
    int count(const std::string &text) const; // lines containing text
    bool contains(const std::string &text) const { return count(text) > 0; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace iotest
