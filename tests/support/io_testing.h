// Helpers for the I/O tests of the daemon: a private network namespace for
// the test process, commands run inside it, and a capture of what msyslog
// writes.
#pragma once

#include <string>
#include <vector>

#include "log_capture.h"
#include "sockaddr.h"

namespace iotest {

// Moves this process into a fresh network namespace with loopback up;
// false (with the reason in *why) when that is not possible.
bool enter_private_netns(std::string *why);
// Runs a shell command (in the current namespace); its exit status.
int sh(const std::string &cmd);
// Its standard output.
std::string sh_out(const std::string &cmd);

// The address of a numeric text with a port; the test fails on a text
// that is not an address.
sockaddr_u addr(const char *text, u_short port = 123);

// Sends msyslog output to a temporary file for the lifetime of the object.
struct LogCapture : testsupport::LogCapture {
    LogCapture() : testsupport::LogCapture("iotest") {}
};

} // namespace iotest
