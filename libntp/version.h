// The suite's version, set in one place (the project version in the top
// CMakeLists.txt) and passed to every target as TEMPOD_VERSION.
#pragma once

#ifndef TEMPOD_VERSION
#error "TEMPOD_VERSION comes from the build (CMake's project version)"
#endif

// A program's version banner: its name, the version and the build stamp,
// e.g. TEMPOD_VERSION_TEXT("tempod") gives "tempod 0.1.0 Dec 27 2026 10:00:00".
#define TEMPOD_VERSION_TEXT(program) \
    program " " TEMPOD_VERSION " " __DATE__ " " __TIME__

#include <cstdio>
#include <cstring>

// For the programs without an option library (kernclock, slewtune,
// oneset): a lone "--version" prints the banner and a newline on standard
// output; returns true when it did, so main() can end with status 0.
inline bool show_version_if_asked(int argc, char **argv, const char *banner) {
    if (argc != 2 || std::strcmp(argv[1], "--version") != 0)
        return false;
    std::printf("%s\n", banner);
    std::fflush(stdout);
    return true;
}
