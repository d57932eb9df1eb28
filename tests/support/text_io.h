// Reading what a test made: a whole file, a shell command's output.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

// The file's contents; empty when it cannot be read.
std::string slurp(const std::string &path);
// An open stream's contents from its start; the stream is rewound after.
std::string slurp(FILE *fp);
// What the shell command writes to its standard output, without the
// trailing newlines.
std::string shell(const std::string &cmd);
// n octets as lower-case hexadecimal digits.
std::string tohex(const unsigned char *p, size_t n);
// Octets from their hex text (two digits each), and back (lower case).
std::vector<unsigned char> from_hex(const std::string &hex);
std::string to_hex(const std::vector<unsigned char> &octets);

}  // namespace testsupport
