// The process frame's variables, apart from its code.
#include "tempodmain.h"

// Holds the process-wide flags and counters of the daemon with their start values, and one
// function that puts them back.
int saved_argc = 0;
char **saved_argv = nullptr;
volatile int initializing = 0;
int nofork = 0;
int waitsync_fd_to_close = -1;
int priority_done = 2;
int config_priority_override = 0;
int config_priority = 0;
int was_alarmed = 0;
int unexpected_error_cnt = 0;
int do_memlock = 1;
volatile sig_atomic_t finish_signal = 0;
volatile sig_atomic_t debug_steps[DEBUG_STEPS];
volatile unsigned debug_steps_head = 0;
volatile unsigned debug_steps_tail = 0;

// The values repeat the initializers above, so a changed default has to be changed in both places.
// saved_argv is dropped, not freed.
void tempodmain_reset(void) {
    saved_argc = 0;
    saved_argv = nullptr;
    initializing = 0;
    nofork = 0;
    waitsync_fd_to_close = -1;
    priority_done = 2;
    config_priority_override = 0;
    config_priority = 0;
    was_alarmed = 0;
    unexpected_error_cnt = 0;
    do_memlock = 1;
    finish_signal = 0;
    // Only the two indexes go back to zero; the slots of debug_steps keep their old contents.
    debug_steps_head = 0;
    debug_steps_tail = 0;
}
