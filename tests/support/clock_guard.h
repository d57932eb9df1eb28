// The clock guard: every unit test program runs with this table as the clock
// seam's default. Reads pass through to the real clock; every change records
// a test failure naming the call and fails with EPERM without calling
// anything. Tests that exercise clock changes install a model clock.
#pragma once

#include "clock_seam.h"

namespace testsupport {
extern const clock_seam clock_guard_table;
}
