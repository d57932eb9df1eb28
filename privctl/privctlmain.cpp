// privctl's start-up (see privctl.h).
#include "privctl.h"

#include <cstdio>

#include "privctl-opts.h"
#include "version.h"

#include "alloc.h"
#include "commands.h"
#include "interp.h"
#include "logging.h"
#include "ntp_libopts.h"
#include "transport.h"

const char *Version = TEMPOD_VERSION_TEXT("privctl");

void reset_privctlmain(void) { reset_query_start(); }

extern "C" void doOptDebug_Level(tOptions *pOpts, tOptDesc *pOD)
{
    (void)pOpts;
    (void)pOD;
    OPT_VALUE_SET_DEBUG_LEVEL++;
}

extern "C" void privctl_print_version(tOptions *pOpts, tOptDesc *pOD)
{
    ntpOptionPrintVersion(pOpts, pOD);
}

int privctlmain(int argc, char *argv[])
{
    // 1. the delay, the library and the key table
    query_start(&privctl_profile);

    // 2. options, the option files and PRIVCTL / PRIVCTL_*
    int optct = ntpOptionProcess(&privctlOptions, argc, argv);
    argc -= optct;
    argv += optct;

    // 3.
    query_option_family(HAVE_OPT(IPV4), HAVE_OPT(IPV6));
    // every command resets ai_fam_templ; the hosts keep the option's family
    const int host_family = ai_fam_templ;

    // 4. the command list
    if (HAVE_OPT(COMMAND)) {
        const int n = STACKCT_OPT(COMMAND);
        const char **cmds = STACKLST_OPT(COMMAND);
        for (int i = 0; i < n; i++)
            addcmd(estrdup(cmds[i]));
    }
    debug = static_cast<int>(OPT_VALUE_SET_DEBUG_LEVEL);
    if (HAVE_OPT(INTERACTIVE))
        interactive = 1;
    if (HAVE_OPT(NUMERIC))
        showhostnames = 0;
    if (HAVE_OPT(LISTPEERS))
        addcmd("listpeers");
    if (HAVE_OPT(PEERS))
        addcmd("peers");
    if (HAVE_OPT(SHOWPEERS))
        addcmd("dmpeers");

    // 5. hosts
    for (int i = 0; i < argc; i++)
        addhost(argv[i], host_family);
    if (numhosts == 0)
        addhost("localhost", host_family);

    // 6.-7. interactive mode
    query_choose_interactive();

    // 8. pktdata
    if (pktdata == nullptr) {
        pktdata = static_cast<char *>(emalloc_zero(INITDATASIZE));
        pktdatasize = INITDATASIZE;
    }

    // 9.-10. the interpreter loop on the first host, or the command list on each
    query_run(true);
    // 11.
    std::fflush(interp_stdout);
    return 0;
}
