// Process exit from inside the library. Library code that must end the
// program calls lib_exit(); the program exits unless a test installed a hook
// (which may throw or longjmp to catch the exit).
#pragma once

typedef void (*exit_hook_t)(int status);

// Install a hook; returns the one it replaces. NULL restores plain exit().
exit_hook_t set_exit_hook(exit_hook_t hook);
// Calls the hook (if any) with the status, then exit(status); never returns.
[[noreturn]] void lib_exit(int status);
