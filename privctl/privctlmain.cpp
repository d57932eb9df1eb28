// privctl's start-up (see privctl.h).
#include "privctl.h"

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "privctl-opts.h"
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

// Takes one run from the argument vector to the exit status. Library defaults are set first so
// that the options can override them, then commands and hosts are gathered into two fixed arrays.
// With no commands the interpreter loop runs on the first host; otherwise the whole list runs on
// each host that opens. Both counts outlive the run and only reset_privctlmain clears them, so a
// second run in the same process would append to the first one's lists.
const char *Version = TEMPOD_VERSION_TEXT("privctl");

const char *chosts[MAXHOSTS];
const char *ccmds[MAXCMDS];
int numcmds = 0;

void reset_privctlmain(void)
{
    numhosts = 0;
    numcmds = 0;
}

static void addhost(const char *name)
{
    // Names beyond MAXHOSTS are dropped without a message. Only the pointer is stored, so the
    // string must live as long as the list; argv entries and literals do.
    if (numhosts < MAXHOSTS)
        chosts[numhosts++] = name;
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

extern "C" void privctl_print_version(tOptions *pOpts, tOptDesc *pOD)
{
    ntpOptionPrintVersion(pOpts, pOD);
}

int privctlmain(int argc, char *argv[])
{
    // 1. the delay, the library and the key table
    delay_time.l_ui = 0;
    // The fraction counts units of 2^-32 s: 85899346 / 4294967296 is 0.02.
    delay_time.l_uf = 0x051eb852;  // 20 ms
    init_lib();
    init_auth();
    if (!ipv6_works)
        ai_fam_default = AF_INET;
    interp_use(&privctl_profile);
    tvsout = privctl_profile.fragment_timeout;

    // 2. options, the option files and PRIVCTL / PRIVCTL_*
    int optct = ntpOptionProcess(&privctlOptions, argc, argv);
    argc -= optct;
    argv += optct;

    // 3.
    if (HAVE_OPT(IPV4))
        ai_fam_templ = AF_INET;
    else if (HAVE_OPT(IPV6))
        ai_fam_templ = AF_INET6;
    else
        ai_fam_templ = ai_fam_default;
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
    // These shortcuts are appended after the explicit commands, in this fixed order, whatever
    // their order on the command line.
    if (HAVE_OPT(LISTPEERS))
        addcmd("listpeers");
    if (HAVE_OPT(PEERS))
        addcmd("peers");
    if (HAVE_OPT(SHOWPEERS))
        addcmd("dmpeers");

    // 5. hosts
    for (int i = 0; i < argc; i++)
        addhost(argv[i]);
    if (numhosts == 0)
        addhost("localhost");

    // 6.-7. interactive mode
    if (numcmds == 0 && !interactive && isatty(0) && isatty(2))
        interactive = 1;
    if (interactive)
        signal_no_reset(SIGINT, abortcmd);

    // 8. pktdata
    if (pktdata == nullptr) {
        pktdata = static_cast<char *>(emalloc_zero(INITDATASIZE));
        pktdatasize = INITDATASIZE;
    }

    // 9.-10. the interpreter loop on the first host, or the command list on each
    if (numcmds == 0) {
        (void)openhost(chosts[0], host_family);
        // The loop starts even if the host failed to open, and later host operands are not used
        // here.
        getcmds();
    } else {
        for (int ihost = 0; ihost < numhosts; ihost++) {
            // A host that fails is skipped and the rest still run; the exit status does not show
            // it.
            if (!openhost(chosts[ihost], host_family))
                continue;
            for (int icmd = 0; icmd < numcmds; icmd++) {
                if (numhosts > 1)
                    std::fprintf(interp_stdout, "--- %s ---\n", chosts[ihost]);
                docmd(ccmds[icmd]);
            }
        }
    }
    // 11.
    std::fflush(interp_stdout);
    return 0;
}
