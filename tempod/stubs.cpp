// Stand-ins for daemon functions whose modules are not built yet. Each one
// names the module that will replace it; delete the stand-in when that
// module lands.
#include "ntp_types.h"
