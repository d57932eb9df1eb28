// varquery's start-up (see varquery.h).
#include "varquery.h"

#include <cstdio>
#include <cstdlib>

#include "varquery-opts.h"
#include "version.h"

#include "alloc.h"
#include "commands.h"
#include "interp.h"
#include "logging.h"
#include "ntp_libopts.h"
#include "transport.h"

const char *Version = TEMPOD_VERSION_TEXT("varquery");

int old_rv = 0;

void reset_varquerymain(void)
{
    reset_query_start();
    old_rv = 0;
}

extern "C" void doOptDebug_Level(tOptions *pOpts, tOptDesc *pOD)
{
    (void)pOpts;
    (void)pOD;
    OPT_VALUE_SET_DEBUG_LEVEL++;
}

extern "C" void varquery_print_version(tOptions *pOpts, tOptDesc *pOD)
{
    ntpOptionPrintVersion(pOpts, pOD);
}

// -c and -p, in the order given; the environment check's own pass adds
// nothing, as the library's pass runs the procedure again. The text is
// copied: the library frees what it read from the environment.
extern "C" void varquery_custom_opt_handler(tOptions *pOptions, tOptDesc *pOptDesc)
{
    (void)pOptions;
    switch (pOptDesc->optValue) {
    case 'c':
        if (!ntp_environment_check && numcmds < MAXCMDS)  // the rest are dropped, uncopied
            addcmd(estrdup(pOptDesc->optArg.argString));
        break;
    case 'p':
        if (!ntp_environment_check)
            addcmd("peers");
        break;
    default:
        std::fprintf(stderr, "varquery_custom_opt_handler unexpected option '%c' (%d)\n",
                     pOptDesc->optValue, pOptDesc->optValue);
        std::exit(1);
    }
}

int varquerymain(int argc, char *argv[])
{
    // 1. the delay, the library and the key table
    query_start(&varquery_profile);

    // 2. options
    int optct = ntpOptionProcess(&varqueryOptions, argc, argv);
    argc -= optct;
    argv += optct;
    query_option_family(HAVE_OPT(IPV4), HAVE_OPT(IPV6));
    if (HAVE_OPT(INTERACTIVE))
        interactive = 1;
    if (HAVE_OPT(NUMERIC))
        showhostnames = 0;
    old_rv = HAVE_OPT(OLD_RV) ? 1 : 0;
    debug = static_cast<int>(OPT_VALUE_SET_DEBUG_LEVEL);

    // 3. operands: hosts, "-4" and "-6" switch the family of those after them
    int fam = ai_fam_templ;
    for (int i = 0; i < argc; i++) {
        if (argv[i][0] == '-' && (argv[i][1] == '4' || argv[i][1] == '6'))
            fam = argv[i][1] == '4' ? AF_INET : AF_INET6;
        else
            addhost(argv[i], fam);
    }
    if (numhosts == 0)
        addhost("localhost", fam);

    // 4.-5. interactive mode
    query_choose_interactive();

    // 6. the interpreter loop on the first host, or the command list on each
    query_run(false);
    // 7.
    return 0;
}
