// The one-second timer: a POSIX interval timer raises SIGALRM every
// second; its handler only notes the alarm, and the main loop then calls
// timer(), which advances current_time and runs every periodic duty in a
// fixed order. All periods count current_time seconds, so steps of the
// system clock do not disturb them.
#pragma once

#include <csignal>
#include <ctime>
#include <sys/types.h>

#include "interval_timer.h"
#include "ntp_types.h"

struct peer;
struct interface_info;

// --- state (timer_state.cpp)
extern u_long current_time;         // seconds since start-up, +1 per timer()
// Shared with alarming: a flag both sides write (volatile sig_atomic_t),
// and a count the handler adds to, which the main line only clears, with
// SIGALRM blocked.
extern volatile sig_atomic_t alarm_flag; // set by alarming, cleared by the main loop
extern volatile u_long alarm_overflow; // alarms that found alarm_flag still set
extern u_long timer_xmtcalls;       // transmit and refclock_transmit calls of timer()
extern u_long timer_timereset;      // current_time of the last statistics reset
extern u_long leapsec;              // leap proximity: 0 none .. 3 alert
extern int leapdif;                 // TAI difference of the coming leap (sign: insert/delete)

// --- set-up (start-up and the clock discipline)
// Sets the due times, creates the interval timer (CLOCK_REALTIME, SIGALRM),
// installs alarming and arms 1 s / 1 s; a failure ends with status 1.
void init_timer(void);
// After a clock step: re-arms the timer with the time left (1 s at most).
void reinit_timer(void);

// --- running
// The SIGALRM handler: notes the alarm (ignored while initializing).
void alarming(int sig);
// One tick; called by the main loop with SIGIO and SIGALRM admitted.
void timer(void);
// Leap-second state from the leap table; reset forces a new window.
void check_leapsec(u_int32 now, const time_t *tpiv, int reset);
// Next interface rescan at current_time t.
void timer_interfacetimeout(u_long timeout);
// Worker idle timer: current_time + seconds, or 0 to cancel.
void intres_timeout_req(u_int seconds);
// alarm_overflow and timer_xmtcalls to 0, timer_timereset = current_time.
void timer_clr_stats(void);

// --- due times (read by tests and the management servers)
extern u_long adjust_timer, stats_timer, check_leapfile, huffpuff_timer, interface_timer,
    keys_timer, worker_idle_timer;

// Calls of timer() and check_leapsec() into other modules; the defaults
// are the daemon's modules (tests install recorders).
struct timer_calls_t {
    void (*adj_host_clock)(void);
    void (*refclock_timer)(struct peer *);
    void (*transmit)(struct peer *);
    void (*refclock_transmit)(struct peer *);
    void (*crypto_update)(void);
    void (*huffpuff)(void);
    void (*auth_agekeys)(void);
    void (*interface_update)(void (*receiver)(void *, struct interface_info *), void *data);
    void (*worker_idle_timer_fired)(void);
    void (*write_stats)(void);
    int (*check_leap_file)(void);
    int (*step_systime)(double step);
    void (*report_event)(int code, struct peer *p, const char *text);
};
extern timer_calls_t timer_calls;
extern const timer_calls_t timer_calls_default;

// The interval timer's system calls (interval_timer_calls, the common
// library's table; tests install fakes).

// Tests: every variable of the table back to its initial value (the
// interval timer is left alone).
void timer_reset(void);
