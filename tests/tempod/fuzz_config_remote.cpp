// Fuzz target: arbitrary octets as a remote configuration text. The text is
// parsed, the tree saved and the saved text parsed again;
// nothing may trip an assertion, leak or read out of bounds.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config_harness.h"
#include "fuzz_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        cfgtest::plain_logging();
        return change_logfile("/dev/null", 0) == 0;
    }();
    (void)quiet;
    cfgtest::reset_all();
    cfgtest::parse_remote(std::string(reinterpret_cast<const char *>(data), size), "192.0.2.1");
    std::string saved = cfgtest::saved(1);
    cfgtest::reset_all();
    // Saved text read back as a file may end the daemon by design (a bare
    // string that scans as a bad number), so it is read back remotely.
    cfgtest::parse_remote(saved, "192.0.2.2");
    (void)cfgtest::saved(0);
    cfgtest::reset_all();
    return 0;
}

#ifdef FUZZ_REPLAY_MAIN
int main(int argc, char **argv) { return testsupport::fuzz_replay_main(argc, argv); }
#endif
