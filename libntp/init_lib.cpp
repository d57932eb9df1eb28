// The common library's once-per-process start.
#include "init_lib.h"

#include "cmn_interface.h"
#include "systime.h"

int lib_inited = 0;
int ipv4_works = 0;
int ipv6_works = 0;

void init_lib(void) {
    if (lib_inited) return;
    // The comparison reduces the probe's result code to 1 or 0, so both flags can be tested as
    // plain truth values.
    ipv4_works = (cmn_net_probeipv4() == CMN_R_SUCCESS);
    ipv6_works = (cmn_net_probeipv6() == CMN_R_SUCCESS);
    init_systime();
    lib_inited = TRUE;
}

const char *FindConfig(const char *base) {
    return base;
}
