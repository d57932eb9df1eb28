// Private network namespaces for unit tests that bind sockets: the test
// process moves itself into a new namespace with only loopback, up.
#pragma once
#include <string>

namespace testsupport {
// unshare(CLONE_NEWNET) and loopback up; false with the reason in *why.
bool enter_private_netns(std::string *why = nullptr);
// Writes value to /proc/sys/<key> (key with slashes, e.g.
// "net/ipv4/ip_nonlocal_bind"); false on failure.
bool write_sysctl(const std::string &key, const std::string &value);
// Runs a shell command (e.g. "ip addr add ..."); its exit status.
int run_command(const std::string &cmd);
}
