/*
 * Turns files, streams, command output and octets into strings, and hex text back into octets. A
 * file that cannot be opened or a command whose pipe cannot be made gives an empty string, not an
 * error.
 */
#include "text_io.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace testsupport {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string slurp(FILE *fp) {
    std::string text;
    // Rewinding also clears the end-of-file and error marks, so a stream just written or read to
    // its end can be read.
    std::rewind(fp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
    std::rewind(fp);
    return text;
}

std::string tohex(const unsigned char *p, size_t n) {
    std::string s;
    // Two digits and the terminator.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::vector<unsigned char> from_hex(const std::string &hex) {
    std::vector<unsigned char> v;
    // An odd last digit is left out: "0aff1" gives 0x0a and 0xff.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
}

std::string to_hex(const std::vector<unsigned char> &octets) {
    return tohex(octets.data(), octets.size());
}

}  // namespace testsupport
