// Process exit from library code, catchable by tests.
#include "exit_hook.h"

#include <cstdlib>

static exit_hook_t exit_hook = nullptr;

exit_hook_t set_exit_hook(exit_hook_t hook) {
    exit_hook_t old = exit_hook;
    exit_hook = hook;
    return old;
}

void lib_exit(int status) {
    if (exit_hook != nullptr) exit_hook(status);
    exit(status);
}
