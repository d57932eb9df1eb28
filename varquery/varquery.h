// varquery's start-up: options, host operands, the command list and the
// choice of interactive or command-list mode.
#pragma once

#include "query_start.h"  // the host and command lists

extern int old_rv;  // readvar always prints the status line

// Start-up and run; the program's exit status (always 0).
int varquerymain(int argc, char *argv[]);

// Tests: empty host and command lists.
void reset_varquerymain(void);
