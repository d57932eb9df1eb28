// Clock tripwire for the test suite.
//
//   tripwire record FILE   fails if this process holds CAP_SYS_TIME (in its
//                          effective or bounding set), then
//                          saves the kernel clock status and frequency
//   tripwire check FILE    fails if this process holds CAP_SYS_TIME, or if the
//                          kernel clock status or frequency differ from FILE
//
// The kernel state is read with a read-only adjtimex call (modes 0); this
// program never changes the clock.
#include <sys/timex.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr int kCapSysTime = 25;

// CAP_SYS_TIME in the effective set would let a missed seam move the clock;
// in the bounding set, an exec could regain it.
bool holds_sys_time(std::string &why) {
    std::ifstream status("/proc/self/status");
    std::string line;
    int seen = 0;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0 || line.rfind("CapBnd:", 0) == 0) {
            ++seen;
            unsigned long long set = std::stoull(line.substr(7), nullptr, 16);
            if (set & (1ULL << kCapSysTime)) {
                why = "the test process holds CAP_SYS_TIME (" + line + ")";
                return true;
            }
        }
    }
    if (seen == 2) return false;
    why = "cannot read CapEff and CapBnd from /proc/self/status";
    return true;
}

bool read_kernel(long &status, long &freq) {
    struct timex tx;
    std::memset(&tx, 0, sizeof tx);
    tx.modes = 0;
    if (adjtimex(&tx) < 0) {
        std::perror("adjtimex(modes 0)");
        return false;
    }
    status = tx.status;
    freq = tx.freq;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: tripwire record|check FILE\n";
        return 2;
    }
    std::string mode = argv[1], file = argv[2], why;
    if (holds_sys_time(why)) {
        std::cerr << "tripwire: " << why << "\n";
        return 1;
    }
    long status = 0, freq = 0;
    if (!read_kernel(status, freq))
        return 1;
    if (mode == "record") {
        std::ofstream out(file, std::ios::trunc);
        out << status << " " << freq << "\n";
        if (!out) {
            std::cerr << "tripwire: cannot write " << file << "\n";
            return 1;
        }
        std::cout << "tripwire: kernel clock status " << status << " frequency " << freq << "\n";
        return 0;
    }
    if (mode == "check") {
        std::ifstream in(file);
        long s0, f0;
        if (!(in >> s0 >> f0)) {
            std::cerr << "tripwire: no recorded state in " << file << "\n";
            return 1;
        }
        if (s0 != status || f0 != freq) {
            std::cerr << "tripwire: kernel clock state changed during the tests: status "
                      << s0 << " -> " << status << ", frequency " << f0 << " -> " << freq << "\n";
            return 1;
        }
        std::cout << "tripwire: kernel clock state unchanged\n";
        return 0;
    }
    std::cerr << "tripwire: unknown mode " << mode << "\n";
    return 2;
}
