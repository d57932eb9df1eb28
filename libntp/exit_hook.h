// Process exit from inside the library. Library code that must end the
// program calls lib_exit(); the program exits unless a test installed a hook
// (which may throw or longjmp to catch the exit).
#pragma once

typedef void (*exit_hook_t)(int status);

// Install a hook; returns the one it replaces. NULL restores plain exit().
exit_hook_t set_exit_hook(exit_hook_t hook);
// Calls the hook (if any) with the status, then blocks SIGIO and SIGALRM
// and calls exit(status); never returns. Every exit of a program that
// runs signal handlers goes through here: the exit handlers and static
// destructors free what the handlers use (the receive buffers, the
// descriptor array), so no handler may run once they start.
[[noreturn]] void lib_exit(int status);
// SIGIO and SIGALRM blocked for good (the exit path).
void block_loop_signals_for_exit(void);
