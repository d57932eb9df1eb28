// Captures what msyslog writes, through a temporary log file, for the
// receive-buffer, signal, worker and resolver tests.
#pragma once

#include "log_capture.h"

namespace recvtest {

struct LogCapture : testsupport::LogCapture {
    LogCapture() : testsupport::LogCapture("recvtest") {}
};

} // namespace recvtest
