// Glue between the option library and the programs.
#include "ntp_libopts.h"

#include <cstdio>

#include "exit_hook.h"

int ntpOptionProcess(tOptions *pOpts, int argc, char **argv) {
    return optionProcess(pOpts, argc, argv);
}

void ntpOptionPrintVersion(tOptions *pOpts, tOptDesc *pOD) {
    (void)pOpts;
    (void)pOD;
    printf("%s\n", Version);
    fflush(stdout);
    lib_exit(0);
}
