// The POSIX interval timer's system calls, as one table: the daemon's
// one-second timer and oneset's 5 Hz tick create and arm their timers
// through it. The defaults are the real calls; tests install fakes.
#pragma once

#include <csignal>
#include <ctime>

struct interval_timer_calls_t {
    int (*timer_create)(clockid_t clock, struct sigevent *sev, timer_t *id);
    int (*timer_settime)(timer_t id, int flags, const struct itimerspec *value,
                         struct itimerspec *old);
    int (*timer_gettime)(timer_t id, struct itimerspec *value);
};
extern interval_timer_calls_t interval_timer_calls;
extern const interval_timer_calls_t interval_timer_calls_default;
