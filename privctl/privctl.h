// privctl's start-up: options, host operands, the command list and the
// choice of interactive or command-list mode.
#pragma once

constexpr int MAXHOSTS = 200;
constexpr int MAXCMDS = 100;

extern const char *chosts[MAXHOSTS];  // numhosts (transport.h) in use
extern const char *ccmds[MAXCMDS];
extern int numcmds;

// Start-up and run; the program's exit status (always 0).
int privctlmain(int argc, char *argv[]);

// Tests: empty host and command lists.
void reset_privctlmain(void);
