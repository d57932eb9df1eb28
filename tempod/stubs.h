// Stand-ins for daemon names whose modules are not built yet (see
// stubs.cpp). Each block names the module that will replace it; delete the
// block when that module lands and include its header instead.
#pragma once

#include <sys/types.h>

#include "ntp_types.h"

struct peer;

// --- stand-ins used by the statistics module (stats.cpp, filegen.cpp)
// current_time (seconds since start-up) is the timer's: timer.h
#include "timer.h"
// events and traps: report an event with a formatted text
#ifndef EVNT_TAI
#define EVNT_TAI 14  // system event "TAI"
#endif
int mprintf_event(int evcode, struct peer *p, const char *fmt, ...);
extern int stub_event_code;         // last event reported, -1 before any
extern char stub_event_text[512];   // its text

// --- stand-ins used by the daemon frame (cmdline.cpp, tempodmain.cpp, timer.cpp)
#include "sockaddr.h"
// system variables: proto_config is proto.h's
#include "proto.h"
// configuration appliers: file name and command-line servers
extern const char *config_file;
extern char **cmdline_servers;
extern int cmdline_server_count;

// system variables: TAI offset, key list lifetime exponent
extern u_int32 sys_tai;
extern u_char sys_automax;

// --- stand-ins used by the configuration appliers (config_apply*.cpp);
// they record their calls for tests
struct local_interface;
// mode 6 events and traps module: registers a trap (1 done, 0 no slot)
int ctlsettrap(sockaddr_u *addr, struct local_interface *iface, int type, int version);
extern int stub_ctlsettrap_calls, stub_ctlsettrap_result;
// mode 7 server module: zero the authentication counters
void reset_auth_stats(void);
extern int stub_reset_auth_stats_calls;
