// varquery's start-up: options, host operands, the command list and the
// choice of interactive or command-list mode.
#pragma once

constexpr int MAXHOSTS = 200;
constexpr int MAXCMDS = 100;

struct host_entry {
    const char *name;
    int fam;  // AF_UNSPEC, AF_INET or AF_INET6
};

extern host_entry chosts[MAXHOSTS];  // numhosts (transport.h) in use
extern const char *ccmds[MAXCMDS];
extern int numcmds;
extern int old_rv;  // readvar always prints the status line

// Start-up and run; the program's exit status (always 0).
int varquerymain(int argc, char *argv[]);

// Tests: empty host and command lists.
void reset_varquerymain(void);
