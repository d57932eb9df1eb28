// The timer's variables, apart from its code so that a module reading
// current_time does not pull the timer in.
#include "timer.h"

u_long current_time = 0;
volatile sig_atomic_t alarm_flag = 0;
volatile u_long alarm_overflow = 0;
u_long timer_xmtcalls = 0;
u_long timer_timereset = 0;
u_long leapsec = 0;
int leapdif = 0;
u_long adjust_timer = 1;
u_long stats_timer = 3600;
u_long check_leapfile = 0;
u_long huffpuff_timer = 0;
u_long interface_timer = 0;
u_long keys_timer = 0;
u_long worker_idle_timer = 0;
