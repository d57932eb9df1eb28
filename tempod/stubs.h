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
