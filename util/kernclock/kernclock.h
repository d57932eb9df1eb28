// kernclock: shows the kernel clock discipline state (ntp_gettime and
// ntp_adjtime through the clock seam) and, on request, changes its settings.
// The program is kernclock_main over the caller's output and error streams;
// it returns the exit status and never exits, so tests run it in-process.
#pragma once

#include <sys/time.h>

#include <csignal>
#include <cstdio>

#include "timevals.h"

namespace kernclock {

// Lowered by one for every SIGSYS and every call failing with ENOSYS;
// negative: the kernel lacks the interface.
extern volatile sig_atomic_t pll_control;
// The last return code of a kernel call.
extern int status;

// Bit-name tables for sprintb: the number base octet, then per bit its
// number (1 = lowest) followed by its name.
extern const char mode_bits[];
extern const char status_bits[];

// The SIGSYS handler: lowers pll_control and, while a guarded kernel call
// runs, returns through its jump buffer so that the call counts as failed.
void pll_trap(int sig);

// "0x%x" (or "0%o" for a table of base 8), then, with a table, the names of
// the bits set in v in table order between parentheses ("0x41 (PLL,UNSYNC)").
// A result that does not fit the 132-octet static buffer (131 characters
// and the terminating zero) is "sprintb buffer too small".
const char *sprintb(unsigned int v, const char *bits);

// "OK", "INS", "DEL", "OOP", "WAIT", "ERROR" for 0..5, else "TIME-#%d" (static
// 32-octet buffer).
const char *timex_state(int code);

// The NTP time stamp shown for a kernel time: the fraction rounded at bit 11
// and cut to its upper 20 bits (microsecond resolution).
l_fp display_stamp(const struct timeval &tv);

// The program: switches "MNT:cde:f:hm:o:rs:t:"; its report goes to out, its
// errors and the usage text to err (an unknown switch also gets its own line
// from the option scanner on standard error). Returns 0, 1 or 2.
int kernclock_main(int argc, char **argv, FILE *out, FILE *err);

}  // namespace kernclock
