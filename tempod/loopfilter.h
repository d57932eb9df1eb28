// The clock discipline: turns the combined offset of each selection into
// corrections of the system clock. local_clock runs the five-state machine
// (ignore, slew or step), trains the frequency with a phase-locked loop and,
// at long polls, a frequency-locked loop, adapts the system poll, and hands
// phase and frequency either to the once-a-second slew (adj_host_clock) or
// to the kernel discipline (ntp_adjtime through the clock seam). Main loop
// only; the kernel interface is probed under a SIGSYS guard.
#pragma once

#include <sys/timex.h>
#include <sys/types.h>

#include "ntp_types.h"

struct peer;

// loop_config items (loop_option)
#define LOOP_DRIFTINIT 1  // start the discipline from the drift value
#define LOOP_KERN_CLEAR 2 // (nothing)
#define LOOP_MAX 3        // step threshold, s
#define LOOP_PANIC 4      // panic threshold, s
#define LOOP_PHI 5        // dispersion rate, PPM
#define LOOP_MINSTEP 6    // stepout interval, s (at least 300)
#define LOOP_ALLAN 8      // Allan intercept, log2 s
#define LOOP_HUFFPUFF 9   // huff-puff window, s
#define LOOP_FREQ 10      // initial frequency, PPM
#define LOOP_CODEC 11     // audio codec frequency offset, PPM
#define LOOP_TICK 13      // clock tick, s

// System event codes; the discipline states share the first five.
#ifndef EVNT_UNSPEC
#define EVNT_UNSPEC 0      // before the discipline started
#define EVNT_NSET 1        // freq_not_set
#define EVNT_FSET 2        // freq_set
#define EVNT_SPIK 3        // spike_detect
#define EVNT_FREQ 4        // freq_mode
#define EVNT_SYNC 5        // clock_sync
#define EVNT_SYSRESTART 6  // restart
#define EVNT_SYSFAULT 7    // panic_stop
#define EVNT_NOPEER 8      // no_sys_peer
#define EVNT_CLOCKRESET 12 // clock_step
#define EVNT_KERN 13       // kern
#endif

// Loop constants.
#define CLOCK_PLL 16.0       // PLL gain
#define CLOCK_FLL 0.25       // FLL gain
#define CLOCK_AVG 8.0        // averaging constant
#define NTP_MAXFREQ 500e-6   // frequency limit, s/s
#define CLOCK_FLOOR 0.0005   // offset below which the start-up hold-off ends, s
#define CLOCK_PGATE 4.0      // poll gate, times the jitter
#define CLOCK_LIMIT 30       // poll-adjust limit
#define HUFFPUFF 900         // huff-puff period, s
#define CLOCK_MINSTEP 300.0  // default stepout, s

// --- state
extern int state;                 // EVNT_NSET .. EVNT_SYNC, 0 before the start
extern double drift_comp;         // frequency correction, s/s
extern double clock_offset;       // phase still to amortise, s
extern double last_offset;        // offset of the last update, s
extern u_long clock_epoch;        // current_time of the last state update
extern double clock_jitter;       // averaged offset differences, s
extern double clock_stability;    // averaged frequency changes, s/s
extern int tc_counter;            // poll-adjust counter, -30..30
extern int freq_cnt;              // start-up hold-off, s
extern u_char sys_poll;           // system poll exponent
// --- settings
extern double clock_max;          // step threshold, s (0: never step)
extern double clock_minstep;      // stepout interval, s
extern double clock_panic;        // panic threshold, s (0: no panic stop)
extern double clock_phi;          // frequency tolerance, s/s
extern u_char allan_xpt;          // Allan intercept, log2 s
extern double clock_codec;        // audio codec frequency offset, s/s
extern int allow_panic;           // one offset beyond the panic threshold may pass
extern int mode_oneset;           // quit mode: set the clock once and exit
extern int kern_enable;           // kernel discipline wanted
extern int pll_control;           // kernel discipline present and started
extern int pll_status;            // kernel status of the last ntp_adjtime
extern int loop_started;          // started from the drift value
extern int freq_set;              // a frequency was given
extern double init_drift_comp;    // that frequency, PPM
// --- huff-puff filter (none until configured)
extern double *sys_huffpuff;      // minimum delays of the last periods, s
extern int sys_hufflen;           // number of periods
extern int sys_huffptr;           // current period
extern double sys_mindly;         // their minimum, s
extern struct timex ntv;          // the record passed to ntp_adjtime

// Update with the system peer and the combined offset: -1 panic, 0 not
// used, 1 slewed or disciplined, 2 stepped.
int local_clock(struct peer *peer, double fp_offset);
// Once a second (timer): root dispersion growth and the phase/frequency slew.
void adj_host_clock(void);
// Every 900 s (timer): next huff-puff period.
void huffpuff(void);
// Settings (tinker, tick, drift file, command line, start-up item 1).
void loop_config(int item, double freq);
// Kernel discipline on (1) or off (0).
void select_loop(int use_kern_loop);
// Start-up, before the configuration.
void init_loopfilter(void);
// Exit handler: reports that the kernel discipline is no longer driven.
void stop_kern_loop(void);

// Internals named by the design, public for the tests.
void rstclock(int trans, double offset);
double direct_freq(double fp_offset);
void set_freq(double freq);
void start_kern_loop(void);

// Calls into other modules; the defaults are the daemon's (tests record).
struct loop_calls_t {
    void (*report_event)(int code, struct peer *p, const char *text);
    void (*poll_update)(struct peer *p, u_char mpoll);
    void (*reinit_timer)(void);
};
extern loop_calls_t loop_calls;
extern const loop_calls_t loop_calls_default;

// Tests: every variable back to its program-start value, default calls.
void loopfilter_reset(void);
