// The daemon's process frame: start-up in a fixed order, the termination
// and debug-level signals, the platform layer's error callbacks and the
// main loop that turns the one-second alarm and the received buffers into
// ordered work.
//
// Signal context: the handlers only note. finish stores the first
// termination signal, moredebug and lessdebug count pending steps, and the
// main loop acts on the notes at its latch points, with its signals
// admitted (exit line and exit(0), "debug raised to %d", ...).
#pragma once

#include <csignal>
#include <cstdarg>
#include <sys/types.h>

#include "ntp_types.h"

// --- process-wide state (tempodmain_state.cpp)
extern int saved_argc;
extern char **saved_argv;
extern volatile int initializing;     // 1 until just before the main loop
extern int nofork;                    // stay in the foreground
extern int waitsync_fd_to_close;      // write end of the --wait-sync pipe, -1 none
extern int priority_done;             // 0 asks for a raise; 2 never asked; +1 per raise
extern int config_priority_override;  // -P given
extern int config_priority;           // its value
extern int was_alarmed;               // the main loop's latched alarm_flag
extern int unexpected_error_cnt;      // library_unexpected_error reports so far
extern int do_memlock;                // lock the process in memory (1)
// Notes of the signal handlers, taken by the main loop.
extern volatile sig_atomic_t finish_signal;  // first termination signal, 0 none
// Debug steps noted (+1 SIGUSR1, -1 SIGUSR2), in arrival order: the
// handlers fill debug_steps[debug_steps_head % DEBUG_STEPS], the main loop
// applies them up to the head. Steps beyond a full ring are dropped.
constexpr unsigned DEBUG_STEPS = 256;
extern volatile sig_atomic_t debug_steps[DEBUG_STEPS];
extern volatile unsigned debug_steps_head;  // steps noted
extern volatile unsigned debug_steps_tail;  // steps applied

// --- entry
int tempodmain(int argc, char **argv);

// --- start-up pieces
// Raises the priority when asked (-N, -P): SCHED_FIFO, else nice -12.
void set_process_priority(void);
// Parent after the fork: 0 on the child's sync octet, 145 on time-out,
// the child's status (1 for 0 or a signal) when it ends first.
int wait_child_sync_if(int pipe_read_fd, long wait_sync);
// The child's first synchronisation: one octet to the waiting parent and
// the pipe closed (nothing when there is none).
void waitsync_notify_parent(void);

// --- signal handlers (they only note)
// Start-up step 21: the handlers below for SIGHUP, SIGINT, SIGQUIT,
// SIGTERM, SIGBUS (a fault gets the default action back), SIGUSR1 and
// SIGUSR2; SIGPIPE ignored.
void install_signal_handlers(void);
void finish(int sig);
void moredebug(int sig);
void lessdebug(int sig);

// --- the platform layer's callbacks
void assertion_failed(const char *file, int line, int type, const char *cond);
void library_fatal_error(const char *file, int line, const char *format, va_list args);
void library_unexpected_error(const char *file, int line, const char *format, va_list args);

// --- main loop
// Latch point: acts on the handlers' notes (termination, debug steps),
// logs the counted messages, runs marked readers and worker responses.
void latch_notes(void);
// Never returns.
[[noreturn]] void tempod_main_loop(void);

// The process calls of start-up and the main loop's signal layer; the
// defaults are the real ones (tests install fakes).
struct priority_calls_t {
    int (*sched_get_priority_max)(int policy);
    int (*sched_get_priority_min)(int policy);
    int (*sched_setscheduler)(pid_t pid, int policy, int prio);
    int (*setpriority)(int which, id_t who, int prio);
};
extern priority_calls_t priority_calls;
extern const priority_calls_t priority_calls_default;

struct loop_signals_t {
    void (*block)(void);    // block the loop's signals
    void (*unblock)(void);  // admit them
    void (*suspend)(void);  // wait with them admitted (they are blocked on return)
    void (*unblock_held)(void); // admit them all but SIGIO (input held)
};
extern loop_signals_t loop_signals;
extern const loop_signals_t loop_signals_default;

// What the main loop calls besides the buffers' receivers.
struct main_loop_calls_t {
    int (*io_work_pending)(void);  // the input handler left marks
    int (*io_run_deferred)(void);  // logs its notes, runs marked readers and responses
    void (*timer)(void);
    int (*io_input_held)(void);    // the handler holds its input
};
extern main_loop_calls_t main_loop_calls;
extern const main_loop_calls_t main_loop_calls_default;

// The calls of start-up steps 17-29, in their order.
struct startup_calls_t {
    void (*init_lib)(void);
    void (*ssl_init)(void);
    void (*init_auth)(void);
    void (*init_util)(void);
    void (*init_restrict)(void);
    void (*init_mon)(void);
    void (*init_timer)(void);
    void (*init_request)(void);
    void (*init_control)(void);
    void (*init_peer)(void);
    void (*init_refclock)(void);
    void (*set_process_priority)(void);
    void (*init_proto)(void);
    void (*init_io)(void);
    void (*init_loopfilter)(void);
    void (*mon_start)(int reason);
    void (*getconfig)(int argc, char **argv);
    void (*ntp_rlimit)(int resource, long long value, int unit, const char *unit_text);
    int (*mlockall)(void);
    void (*loop_config)(int item, double value);
    void (*report_event)(int code, struct peer *p, const char *text);
    pid_t (*fork)(void);
    void (*main_loop)(void);
};
extern startup_calls_t startup_calls;
extern const startup_calls_t startup_calls_default;

// Tests: the state of this module back to its initial values.
void tempodmain_reset(void);
