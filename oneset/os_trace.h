// oneset's debug traces: printed on standard output from the given -d
// level on, e.g. OS_TRACE(2, ("transmit to %s\n", name)).
#pragma once

#include <cstdio>

#include "logging.h"

#define OS_TRACE(level, args)    \
    do {                         \
        if (debug >= (level))    \
            std::printf args;    \
    } while (0)
