// varquery's start-up (see varquery.h).
#include "varquery.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "varquery-opts.h"
#include "version.h"

#include "alloc.h"
#include "commands.h"
#include "init_lib.h"
#include "interp.h"
#include "iosignal.h"
#include "keys.h"
#include "logging.h"
#include "ntp_libopts.h"
#include "transport.h"

const char *Version = TEMPOD_VERSION_TEXT("varquery");

host_entry chosts[MAXHOSTS];
const char *ccmds[MAXCMDS];
int numcmds = 0;
int old_rv = 0;

void reset_varquerymain(void)
{
    numhosts = 0;
    numcmds = 0;
    old_rv = 0;
}

static void addhost(const char *name, int fam)
{
    if (numhosts < MAXHOSTS)
        chosts[numhosts++] = {name, fam};
}

static void addcmd(const char *cmd)
{
    if (numcmds < MAXCMDS)
        ccmds[numcmds++] = cmd;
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
    delay_time.l_ui = 0;
    delay_time.l_uf = 0x051eb852;  // 20 ms
    init_lib();
    init_auth();
    if (!ipv6_works)
        ai_fam_default = AF_INET;
    interp_use(&varquery_profile);
    tvsout = varquery_profile.fragment_timeout;

    // 2. options
    int optct = ntpOptionProcess(&varqueryOptions, argc, argv);
    argc -= optct;
    argv += optct;
    if (HAVE_OPT(IPV4))
        ai_fam_templ = AF_INET;
    else if (HAVE_OPT(IPV6))
        ai_fam_templ = AF_INET6;
    else
        ai_fam_templ = ai_fam_default;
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
    if (numcmds == 0 && !interactive && isatty(0) && isatty(2))
        interactive = 1;
    if (interactive)
        signal_no_reset(SIGINT, abortcmd);

    // 6. the interpreter loop on the first host, or the command list on each
    if (numcmds == 0) {
        (void)openhost(chosts[0].name, chosts[0].fam);
        getcmds();
    } else {
        for (int ihost = 0; ihost < numhosts; ihost++) {
            if (!openhost(chosts[ihost].name, chosts[ihost].fam))
                continue;
            for (int icmd = 0; icmd < numcmds; icmd++)
                docmd(ccmds[icmd]);
        }
    }
    // 7.
    return 0;
}
