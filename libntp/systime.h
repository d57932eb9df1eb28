// System clock access: the only road by which the programs read, slew and
// step the operating-system clock (through the clock seam).
//
// Signal context: get_ostime and get_systime run inside the SIGIO handler;
// with using_sigio set they take no lock, allocate nothing and log nothing.
// There the fuzz comes from the handler's own generator (ntp_random_sigio)
// and a failed clock read is written to standard error with write(2) and
// ends the program with _exit(1).
#pragma once

#include <csignal>
#include <sys/time.h>
#include <time.h>

#include "ntp_types.h"
#include "timevals.h"

// Read by the SIGIO handler; the main line writes them with SIGIO blocked
// (set_sys_fuzz; sys_tick and trunc_os_clock: set_sys_tick_precision).
extern double sys_fuzz;        // reading granularity, 0..1 s; set by set_sys_fuzz
extern int64 sys_fuzz_nsec;    // sys_fuzz in nanoseconds
extern double sys_tick;        // clock tick: slew quantum and truncation unit (s)
extern int trunc_os_clock;     // truncate readings to whole ticks
// Main line only.
extern double sys_residual;    // slew remainder below one quantum, not yet handed over
// Written by both sides (a flag): volatile sig_atomic_t.
extern volatile sig_atomic_t lamport_violated; // the clock went backwards; suspends the ordering rules once
// Written by the main line before signal-driven input starts; read by the handler.
extern int systime_init_done;  // init_systime ran

typedef void (*time_stepped_callback)(void);
typedef void (*set_tod_using_callback)(const char *method);
extern time_stepped_callback step_callback;   // after every successful step; NULL: none
extern set_tod_using_callback set_tod_using;  // once, after the first successful setting
// "undetermined", "clock_settime", "settimeofday", "stime"
extern const char *const set_tod_used[4];

// Read the real-time clock (truncated to the tick with trunc_os_clock); a
// failed read logs "read system clock failed: %m (%d)" and exits 1.
void get_ostime(struct timespec *tsp);
// The current time as an NTP time stamp, with fuzz below sys_fuzz; without
// signal-driven input readings are kept strictly increasing.
void get_systime(l_fp *now);
// Set sys_fuzz (0..1, checked by assertions) and sys_fuzz_nsec.
void set_sys_fuzz(double fuzz_val);
// Mark the module started (init_lib calls it).
void init_systime(void);
// Slew by now seconds (positive: advance) in whole quanta; TRUE/FALSE.
int adj_systime(double now);
// Step by step seconds (positive: forward); TRUE/FALSE.
int step_systime(double step);
// Set the time of day with the first method that works (then only that
// one); 0, or -1 with errno.
int ntp_set_tod(struct timeval *tvp, void *tzp);

// Tests: every global and private state back to the start, hooks cleared.
void systime_reset(void);
