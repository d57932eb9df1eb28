// The start-up both query programs share (see query_start.h).
#include "query_start.h"

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "init_lib.h"
#include "iosignal.h"
#include "keys.h"
#include "query_transport.h"

// Keeps the hosts and commands named on the command line and runs the program over them.
// query_start comes before query_option_family, which reads the default family it may narrow to
// IPv4. query_choose_interactive looks at numcmds and so belongs after the last addcmd, with
// query_run at the end.
host_entry chosts[MAXHOSTS];
const char *ccmds[MAXCMDS];
int numcmds = 0;

void reset_query_start(void)
{
    numhosts = 0;
    numcmds = 0;
}

void addhost(const char *name, int fam)
{
    if (numhosts < MAXHOSTS)
        chosts[numhosts++] = {name, fam};
}

void addcmd(const char *cmd)
{
    if (numcmds < MAXCMDS)
        ccmds[numcmds++] = cmd;
}

void query_start(const interp_profile *profile)
{
    delay_time.l_ui = 0;
    delay_time.l_uf = 0x051eb852;  // 20 ms
    init_lib();
    init_auth();
    if (!ipv6_works)
        ai_fam_default = AF_INET;
    interp_use(profile);
    tvsout = profile->fragment_timeout;
}

void query_option_family(bool ipv4, bool ipv6)
{
    if (ipv4)
        ai_fam_templ = AF_INET;
    else if (ipv6)
        ai_fam_templ = AF_INET6;
    else
        ai_fam_templ = ai_fam_default;
}

void query_choose_interactive(void)
{
    // Standard output is not tested, so a session with redirected output can still be interactive.
    if (numcmds == 0 && !interactive && isatty(0) && isatty(2))
        interactive = 1;
    if (interactive)
        signal_no_reset(SIGINT, abortcmd);
}

void query_run(bool host_banner)
{
    // chosts[0] is read without a look at numhosts, so one addhost must have come before. A failed
    // open is ignored here and the command loop starts all the same.
    if (numcmds == 0) {
        (void)interp->openhost(chosts[0].name, chosts[0].fam);
        getcmds();
        return;
    }
    for (int ihost = 0; ihost < numhosts; ihost++) {
        if (!interp->openhost(chosts[ihost].name, chosts[ihost].fam))
            continue;
        for (int icmd = 0; icmd < numcmds; icmd++) {
            if (host_banner && numhosts > 1)
                std::fprintf(interp_stdout, "--- %s ---\n", chosts[ihost].name);
            docmd(ccmds[icmd]);
        }
    }
}
