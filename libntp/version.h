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
