// Signal-driven input and signal helpers.
//
// Descriptors armed with init_socket_sig() or init_clock_sig() raise SIGIO
// when they become ready (on Linux: F_SETOWN to this process and O_ASYNC,
// for sockets, pipes and terminals alike; SIGIO is SIGPOLL here). The SIGIO
// handler reads the clock once and calls the program's input handler with
// that arrival time.
//
// Signal context rule: the input handler only fills pool buffers, queues
// them and marks ready worker descriptors (worker.h); nothing in it
// allocates or logs. Messages that would be logged from the handler are
// counted and logged, with their counts, by drain_sigio_messages(), which
// the main loop calls on every pass.
//
// Linux also raises SIGIO for write space and hang-ups, so an input handler
// must cope with a signal that finds nothing to read; SIGIO's default
// action ends the process, so set_signal() comes before any arming.
#pragma once

#include <signal.h>

#include "timevals.h"

typedef void (*input_handler_t)(l_fp *);
typedef void (*ctrl_c_fn)(void);

// Shared with the handler (see the note on each):
// written by the main line before the handler is installed; read by it.
extern input_handler_t input_handler_callback; // program's input handler
// written by the main line before the handler is installed; read by it.
extern int using_sigio;                        // set once set_signal() ran
// written by the handler only (tests aside); read anywhere.
extern volatile sig_atomic_t sigio_handler_active; // handler nesting count
// main line only (block_sigio and unblock_sigio are inert in the handler).
extern int sigio_block_count;                  // block_sigio() nesting count
extern ctrl_c_fn ctrl_c_hook;                  // run on SIGINT

// Debug and sanitizer builds check that logging, allocation and the main
// line's random generator never run inside the SIGIO handler: a call there
// fails an assertion, which inside the handler is reported with write(2)
// to standard error, without the assertion callback (cmn_assert.h).
void not_in_sigio_handler(const char *what);
#ifndef NDEBUG
#define REQUIRE_NOT_IN_SIGIO_HANDLER(what) \
    do {                                   \
        if (sigio_handler_active != 0)     \
            not_in_sigio_handler(what);    \
    } while (0)
#else
#define REQUIRE_NOT_IN_SIGIO_HANDLER(what) ((void)0)
#endif

// Installs the input handler and the SIGIO handler; sets using_sigio.
void set_signal(input_handler_t input);
// Makes a socket (or any descriptor) raise SIGIO in this process; a failure
// ends the program with status 1 ("... - EXITING").
void init_socket_sig(int fd);
// The same for a clock device descriptor; 0 on success, 1 (logged) on
// failure.
int init_clock_sig(int fd);
// The SIGIO handler.
void sigio_handler(int sig);

// SIGIO and SIGALRM together, uncounted.
void block_io_and_alarm(void);
void unblock_io_and_alarm(void);
// SIGIO alone, counted; both do nothing inside the SIGIO handler. They
// nest: the outermost block notes whether SIGIO was blocked already (by
// the main loop, or a sigio_guard), and the matching unblock restores
// that, so an inner pair never admits SIGIO early. An unblock without a
// block is logged and leaves the mask alone.
void block_sigio(void);
void unblock_sigio(void);

// SIGIO blocked for the life of the guard, then the mask restored as it
// was (also when SIGIO was blocked already): for main-line changes of
// what the SIGIO handler reads or writes.
struct sigio_guard {
    sigset_t old;
    sigio_guard()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGIO);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~sigio_guard() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    sigio_guard(const sigio_guard &) = delete;
    sigio_guard &operator=(const sigio_guard &) = delete;
};
// Waits (sigsuspend) until SIGIO or SIGALRM has been handled.
void wait_for_signal(void);

// Installs a handler that stays installed; SA_RESTART for SIGIO only.
// Every handler of the programs saves errno on entry and restores it on
// return: the interrupted code may be between a failed call and its look
// at errno.
void signal_no_reset(int sig, void (*handler)(int));
// With a hook, SIGINT runs it (through sigint_handler); with none, SIGINT
// gets its default action back.
void set_ctrl_c_hook(ctrl_c_fn hook);
void sigint_handler(int sig);

// Moves a new descriptor up to the socket boundary, min(20, limit - 10),
// keeping the low numbers for standard I/O; returns the descriptor to use
// (fd itself when there is no room below the limit).
int move_fd(int fd);
// O_NONBLOCK; a failure ends the program with status 1.
void make_socket_nonblocking(int fd);

// Messages of handler context, counted while the handler runs.
enum sigio_deferred_msg {
    SIGIO_MSG_ACTIVE_NOT_1,    // "sigio_handler: sigio_handler_active != 1"
    SIGIO_MSG_ACTIVE_NOT_0,    // "sigio_handler: sigio_handler_active != 0"
    SIGIO_MSG_FREE_NULL,       // "freerecvbuff received NULL buffer"
    SIGIO_MSG_ADD_FULL_NULL,   // "add_full_recv_buffer received NULL buffer"
    SIGIO_MSG_COUNT
};
// Logs msg at LOG_ERR now on the main line, or counts it inside the
// handler. Async-signal-safe in the handler.
void sigio_report(enum sigio_deferred_msg msg);
// Main loop: logs each counted message once, with its count, and clears
// the counts.
void drain_sigio_messages(void);

// Tests: clears all state of this module (handler, counters, boundary,
// counted messages); signal dispositions are left alone.
void reset_iosignal(void);
// Tests: the move_fd() boundary (-1 until first computed).
int move_fd_boundary(void);
