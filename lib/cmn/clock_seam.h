// The clock seam: every read and every change of the system clock and of the
// kernel clock state goes through this table of function pointers. The
// default table holds the real C library calls; tests install a recording
// fake or a model clock. Nothing else in the tree calls the clock functions
// directly (a CTest check enforces this for the clock-changing calls).
#pragma once

#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>

struct clock_seam {
    int (*clock_gettime)(clockid_t, struct timespec *);
    int (*adjtime)(const struct timeval *, struct timeval *);
    int (*clock_settime)(clockid_t, const struct timespec *);
    int (*settimeofday)(const struct timeval *, const struct timezone *);
    int (*stime)(const time_t *);
    int (*ntp_adjtime)(struct timex *);
    int (*ntp_gettime)(struct ntptimeval *);
};

// The real calls (the only object that names them).
extern const struct clock_seam clock_seam_real;

// Install a table (NULL: the default one); returns the one it replaces.
// Not for signal handlers.
const struct clock_seam *clock_seam_install(const struct clock_seam *table);
// Restore the default table: the real one, unless a test program made
// another (its guard table) the default.
void clock_seam_reset(void);
// Make a table the default and install it (test support only).
void clock_seam_set_default(const struct clock_seam *table);
// The table in use.
const struct clock_seam *clock_seam_current(void);

// Calls through the table in use; safe inside signal handlers.
int seam_clock_gettime(clockid_t id, struct timespec *ts);
int seam_adjtime(const struct timeval *delta, struct timeval *olddelta);
int seam_clock_settime(clockid_t id, const struct timespec *ts);
int seam_settimeofday(const struct timeval *tv, const struct timezone *tz);
int seam_stime(const time_t *t);
int seam_ntp_adjtime(struct timex *tx);
int seam_ntp_gettime(struct ntptimeval *ntv);
