// Test-only help for the clock filter, selection and discipline tests: a
// clean engine state and a capture of what msyslog writes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "clockfilter.h"
#include "events.h"
#include "logging.h"
#include "log_capture.h"
#include "loopfilter.h"
#include "ntp_random.h"
#include "proto.h"
#include "select.h"
#include "systime.h"
#include "timer.h"

namespace disctest {

// The protocol variables, the discipline and the clock access back to a
// fresh start-up (precision -20, as a model machine has).
inline void reset_engine() {
    proto_reset();
    loopfilter_reset();
    select_reset();
    filter_calls = filter_calls_default;
    events_reset();
    systime_reset();
    init_systime();
    current_time = 0;
    debug = 0;
    ntp_random_reset();
    sys_precision = -20;
}

// What msyslog writes, through a temporary log file.
struct LogFile : testsupport::LogCapture {
    LogFile() : testsupport::LogCapture("discipline", kNoStamps) {}
};

}  // namespace disctest
