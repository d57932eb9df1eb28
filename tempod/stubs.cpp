// Stand-ins for daemon functions whose modules are not built yet. Each one
// names the module that will replace it; delete the stand-in when that
// module lands.
#include "ntp_types.h"

#include "stubs.h"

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
