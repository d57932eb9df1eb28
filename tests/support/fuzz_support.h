// What the fuzz targets share: quiet logging, a file of the process's own
// that holds each input for the readers that take a path, and the report
// of a broken invariant.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging.h"

namespace fuzztest {

// Messages go nowhere (a target logs on most inputs).
inline void quiet() {
    static const bool done = [] {
        syslogit = 0;
        msyslog_term = 0;
        debug = 0;
        return change_logfile("/dev/null", 0) == 0;
    }();
    (void)done;
}

// A file named after the process that holds the current input; removed at
// exit.
class InputFile {
public:
    explicit InputFile(const char *stem) {
        const char *dir = std::getenv("TMPDIR");
        path_ = std::string(dir != nullptr && *dir ? dir : "/tmp") + "/tempod-fuzz-" + stem + "-" +
                std::to_string(getpid());
    }
    ~InputFile() { unlink(path_.c_str()); }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    // The input as the file's whole content; its path.
    const char *hold(const uint8_t *data, size_t size) {
        FILE *f = std::fopen(path_.c_str(), "wb");
        if (f == nullptr) {
            std::perror(path_.c_str());
            std::abort();
        }
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
        return path_.c_str();
    }

private:
    std::string path_;
};

// An invariant the input broke: the report, then the abort that makes the
// fuzzer keep the input.
[[noreturn]] inline void broken(const char *what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

}  // namespace fuzztest
