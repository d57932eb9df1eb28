// Stand-ins for daemon functions whose modules are not built yet. Each one
// names the module that will replace it; delete the stand-in when that
// module lands.
#include "ntp_types.h"

// --- stand-ins used by the statistics module
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "stubs.h"
#include "events.h"
#include "logging.h"


// events and traps module
int stub_event_code = -1;
char stub_event_text[512];
// events and traps module
// (stays here while the statistics tests read stub_event_code/text; it
// hands every event on to report_event of the events module, events.h)
int mprintf_event(int evcode, struct peer *p, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = mvsnprintf(stub_event_text, sizeof(stub_event_text), fmt, ap);
    va_end(ap);
    stub_event_code = evcode;
    report_event(evcode, p, stub_event_text);
    return n;
}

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

// --- stand-ins used by the configuration appliers; weak, recording
// mode 6 events and traps module
int stub_ctlsettrap_calls, stub_ctlsettrap_result = 1;
__attribute__((weak)) int ctlsettrap(sockaddr_u *, struct local_interface *, int, int) {
    stub_ctlsettrap_calls++;
    return stub_ctlsettrap_result;
}
// mode 7 server module
int stub_reset_auth_stats_calls;
__attribute__((weak)) void reset_auth_stats(void) { stub_reset_auth_stats_calls++; }
