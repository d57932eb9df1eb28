// The option procedures quickclock's option table names (the file, range
// and usage procedures are generated with the table).
#include "quickclock-opts.h"

#include "ntp_libopts.h"

extern "C" void doOptDebug_Level(tOptions *pOpts, tOptDesc *pOD) {
    (void)pOpts;
    (void)pOD;
    OPT_VALUE_SET_DEBUG_LEVEL++;
}

extern "C" void quickclock_print_version(tOptions *pOpts, tOptDesc *pOD) {
    ntpOptionPrintVersion(pOpts, pOD);
}
