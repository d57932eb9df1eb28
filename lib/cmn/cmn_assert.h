// Assertions of the platform layer. REQUIRE (precondition), ENSURE
// (postcondition), INSIST (internal check) and INVARIANT stay active in every
// build. A failed check calls the installed assertion callback with the
// source file, line, kind and the condition's text, then aborts.
#pragma once

#include <csignal>

// Assertion kinds.
typedef int cmn_assertiontype_t;
#define CMN_ASSERTIONTYPE_REQUIRE 0
#define CMN_ASSERTIONTYPE_ENSURE 1
#define CMN_ASSERTIONTYPE_INSIST 2
#define CMN_ASSERTIONTYPE_INVARIANT 3

typedef void (*cmn_assertioncallback_t)(const char *file, int line, cmn_assertiontype_t type,
                                        const char *cond);

// The installed callback (starts as the default, which writes
// "%s:%d: %s(%s) failed." to standard error).
extern cmn_assertioncallback_t cmn_assertion_failed_cb;

// Calls the installed callback, then abort(); never returns.
[[noreturn]] void cmn_assertion_failed(const char *file, int line, cmn_assertiontype_t type,
                                       const char *cond);
// Installs a callback; NULL reinstalls the default.
void cmn_assertion_setcallback(cmn_assertioncallback_t cb);
// Signal context: while *flag is not 0 (a signal handler that interrupts
// the main line runs), a failed check is written to standard error with
// write(2) alone, as "file:line: KIND(cond) failed in a signal handler",
// and the process aborts; the callback, which may log and so wait on a
// lock the interrupted main line holds, is not called. The SIGIO module
// registers its nesting counter; NULL: no such context.
void cmn_assertion_set_signal_flag(const volatile sig_atomic_t *flag);
// Reports from signal handlers: a text, and a number in decimal, written to
// a descriptor with write(2) alone (async-signal-safe).
void cmn_write_text(int fd, const char *text);
void cmn_write_number(int fd, unsigned long value);
// "REQUIRE", "ENSURE", "INSIST", "INVARIANT" for 0..3; NULL otherwise.
const char *cmn_assertion_typetotext(cmn_assertiontype_t type);

#define CMN__ASSERT(kind, cond, text) \
    ((void)((cond) ? 0 : (cmn_assertion_failed(__FILE__, __LINE__, (kind), (text)), 0)))

#define REQUIRE(cond) CMN__ASSERT(CMN_ASSERTIONTYPE_REQUIRE, cond, #cond)
#define ENSURE(cond) CMN__ASSERT(CMN_ASSERTIONTYPE_ENSURE, cond, #cond)
#define INSIST(cond) CMN__ASSERT(CMN_ASSERTIONTYPE_INSIST, cond, #cond)
#define INVARIANT(cond) CMN__ASSERT(CMN_ASSERTIONTYPE_INVARIANT, cond, #cond)
