// Fuzz target: arbitrary octets as a remote configuration text. The text is
// parsed and the tree saved; the saved text, parsed again, must save as the
// same text (a fixpoint: the writer emits every string and number so that
// it scans back as that one token). Nothing may trip an assertion, leak or
// read out of bounds.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line
// (tests/tools/fuzz_replay_main.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        cfgtest::plain_logging();
        return change_logfile("/dev/null", 0) == 0;
    }();
    (void)quiet;
    cfgtest::reset_all();
    cfgtest::parse_remote(std::string(reinterpret_cast<const char *>(data), size), "192.0.2.1");
    (void)cfgtest::saved(1);
    std::string saved = cfgtest::saved(0);
    cfgtest::reset_all();
    // Saved text read back as a file may end the daemon by design (a bare
    // string that scans as a bad number), so it is read back remotely; a
    // remote text longer than a request holds is cut.
    if (saved.size() < MAXLINE - 2) {
        cfgtest::parse_remote(saved, "192.0.2.2");
        std::string again = cfgtest::saved(0);
        if (again != saved) {
            std::fprintf(stderr, "saved text is no fixpoint:\n%s--- saved again:\n%s---\n",
                         saved.c_str(), again.c_str());
            std::abort();
        }
    }
    cfgtest::reset_all();
    return 0;
}
