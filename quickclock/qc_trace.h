// Debug traces of quickclock: printed through mprintf at or above a level.
#pragma once

#include "logging.h"

#define QC_TRACE(level, args)         \
    do {                              \
        if (debug >= (level)) mprintf args; \
    } while (0)
