// The program's seconds counter, kept apart so that a program (or its test
// stand-ins) may define it instead.
#include "keys.h"

u_long current_time = 0;
