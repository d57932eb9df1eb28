// Plain command-line reader of the query programs (no line editing).
#pragma once

#include <csignal>

extern char *lineedit_prompt;     // owned copy of the prompt, or nullptr
extern int ntp_readline_initted;  // set by ntp_readline_init

// Stores a copy of the prompt (replacing an earlier one) when one is
// given and enables reading; returns 1.
int ntp_readline_init(const char *prompt);
// Frees the prompt and disables reading.
void ntp_readline_uninit(void);
// Writes the prompt to standard error, reads one line (at most 511
// characters) from standard input and returns an allocated copy with its
// length (newline included) in *pcount. At end of input or for an empty
// read writes a newline to standard error and returns nullptr. Returns
// nullptr, *pcount untouched, when reading is not enabled. A read ended by
// a signal (EINTR) is not end of input: it writes the newline too, returns
// nullptr with *pcount set to NTP_READLINE_INTERRUPTED, and reading can go
// on with the next call.
constexpr int NTP_READLINE_INTERRUPTED = -1;
char *ntp_readline(int *pcount);
// With a prompt, the reader also watches *flag, which the handler of sig
// sets: an interrupt that arrives between the prompt and the read (or
// during it) gives NTP_READLINE_INTERRUPTED, never a wait for more input.
// The caller clears the flag. nullptr stops the watch.
void ntp_readline_watch(volatile sig_atomic_t *flag, int sig);
