// Stand-ins for daemon functions whose modules are not built yet. Each one
// names the module that will replace it; delete the stand-in when that
// module lands.
#include "ntp_types.h"

#include "stubs.h"

// --- stand-ins used by receive (weak, so that the real server replaces
// it): the mode 7 server counts the packet and sends nothing yet
int stub_process_private_calls;
// mode 7 server: counted by receive, nothing sent yet
__attribute__((weak)) void process_private(struct recvbuf *, int) { stub_process_private_calls++; }

// --- more stand-ins used by the daemon frame; weak, so that the real
// definitions replace them as soon as their modules land
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "tempod-opts.h"

#include "cmdline.h"
#include "interface.h"
// system variables module
__attribute__((weak)) u_int32 sys_tai = 0;
// system variables module
__attribute__((weak)) u_char sys_automax = 12;
// mode 7 server module
__attribute__((weak)) void init_request(void) {}

// --- stand-ins used by the configuration appliers; weak, recording
// mode 7 server module
int stub_reset_auth_stats_calls;
__attribute__((weak)) void reset_auth_stats(void) { stub_reset_auth_stats_calls++; }
// mode 7 server module (0: never reset since start-up)
__attribute__((weak)) u_long auth_timereset = 0;
