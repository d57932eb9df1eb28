// A program's in-process core run with an argument vector of the test's
// making and its output and error streams captured.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct CapturedRun {
    int status;
    std::string out, err;
};

// The core as the program's main() calls it: argc, argv, out, err.
using ProgramCore = std::function<int(int, char **, FILE *, FILE *)>;

// Runs core with argv = program, then args (null-terminated).
CapturedRun run_captured(const ProgramCore &core, const std::string &program,
                         const std::vector<std::string> &args);

}  // namespace testsupport
