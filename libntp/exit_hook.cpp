// Process exit from library code, catchable by tests.
#include "exit_hook.h"

#include <csignal>
#include <cstdlib>

static exit_hook_t exit_hook = nullptr;

exit_hook_t set_exit_hook(exit_hook_t hook) {
    exit_hook_t old = exit_hook;
    exit_hook = hook;
    return old;
}

void block_loop_signals_for_exit(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGIO);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The hook runs before the signal mask changes, so one that leaves by throw or longjmp finds SIGIO
// and SIGALRM as they were; one that returns still ends in exit().
void lib_exit(int status) {
    if (exit_hook != nullptr) exit_hook(status);
    block_loop_signals_for_exit();
    exit(status);
}
