// Parses a configuration and prints what the daemon would save of it.
//
//   config_driver [--comment] [--time SECONDS] FILE
//   config_driver [--comment] [--time SECONDS] --remote SENDER < TEXT
//
// Standard output: the saved text of the parsed tree. Standard error: the
// parse result, then (for remote text) the error count and the error text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "config_harness.h"

int main(int argc, char **argv) {
    int comment = 0;
    time_t stamp = 0;
    const char *sender = nullptr;
    const char *file = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--comment") == 0) {
            comment = 1;
        } else if (std::strcmp(argv[i], "--time") == 0 && i + 1 < argc) {
            stamp = (time_t)std::strtoll(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--remote") == 0 && i + 1 < argc) {
            sender = argv[++i];
        } else if (file == nullptr && argv[i][0] != '-') {
            file = argv[i];
        } else {
            file = nullptr;
            sender = nullptr;
            break;
        }
    }
    if ((file == nullptr) == (sender == nullptr)) {
        std::fprintf(stderr,
                     "usage: %s [--comment] [--time SECONDS] FILE\n"
                     "       %s [--comment] [--time SECONDS] --remote SENDER < TEXT\n",
                     argv[0], argv[0]);
        return 2;
    }
    cfgtest::plain_logging();
    int rc;
    if (file != nullptr) {
        rc = cfgtest::parse_file(file, stamp);
        if (rc < 0) {
            std::fprintf(stderr, "%s: cannot open %s\n", argv[0], file);
            return 1;
        }
    } else {
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        rc = cfgtest::parse_remote(text, sender, stamp);
    }
    std::fputs(cfgtest::saved(comment).c_str(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "parse result: %d\n", rc);
    if (sender != nullptr) {
        std::fprintf(stderr, "error count: %d\n", remote_config.no_errors);
        std::fprintf(stderr, "error text: %s\n", remote_config.err_msg);
    }
    cfgtest::reset_all();
    return 0;
}
