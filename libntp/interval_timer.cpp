// The interval timer's call table (see interval_timer.h).
#include "interval_timer.h"

const interval_timer_calls_t interval_timer_calls_default = {timer_create, timer_settime,
                                                             timer_gettime};
interval_timer_calls_t interval_timer_calls = interval_timer_calls_default;
