// The daemon's command line: option procedures, the one-time option pass
// and the options applied to the running modules.
#include "cmdline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tempod-opts.h"
#include "version.h"

#include "control.h"
#include "init_lib.h"
#include "interface.h"
#include "keys.h"
#include "logging.h"
#include "loopfilter.h"
#include "ntp_libopts.h"
#include "proto.h"
#include "stats.h"
#include "stubs.h"

// Turns the daemon's command line into settings and calls to its modules. parse_cmdline_opts has
// the option library read the arguments once and moves the caller's argc and argv to the operands.
// getCmdOpts then applies the stored options in a fixed order, so it needs that pass to have run.
// Calls into the protocol, loop, statistics, key and variable code go through cmdopt_calls, which
// can be replaced.
const char *Version = TEMPOD_VERSION_TEXT("tempod");

// The loop_config item of the step threshold.
static constexpr int CMD_LOOP_MAX = 3;

// Raises the stored level by one per call, so repeating the option adds up.
extern "C" void doOptDebug_Level(tOptions *pOpts, tOptDesc *pOD) {
    (void)pOpts;
    (void)pOD;
    OPT_VALUE_SET_DEBUG_LEVEL++;
}

extern "C" void tempod_print_version(tOptions *pOpts, tOptDesc *pOD) {
    ntpOptionPrintVersion(pOpts, pOD);
}

// The option count is kept in a static, so later calls skip the parsing but shift by the same
// amount: 5 arguments with 3 used leave 2. Each caller must therefore pass its own unshifted argc
// and argv; passing an already shifted pair would shift it twice.
void parse_cmdline_opts(int *argcp, char ***argvp) {
    static int parsed = 0;
    static int optct = 0;

    if (!parsed) {
        optct = ntpOptionProcess(&tempodOptions, *argcp, *argvp);
    }
    parsed = 1;
    *argcp -= optct;
    *argvp += optct;
}

// The entries are matched by position, so their order must follow the members of cmdline_setters.
const cmdline_setters cmdopt_calls_default = {
    proto_config, loop_config, stats_config, getauthkeys, authtrust, set_sys_var,
};
cmdline_setters cmdopt_calls = cmdopt_calls_default;

// A -t argument as a key id: the whole number, 0 when it is not one.
static long long trusted_key_value(const char *text) {
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would spoil a good
    // number.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno == ERANGE || end == text)
        return 0;
    return v;
}

void getCmdOpts(int argc, char **argv) {
    int errflag = 0;

    // 1. address families
    if (ipv4_works && ipv6_works) {
        // Choosing a family works by switching the other one off; if both options are given, IPv4
        // wins.
        if (HAVE_OPT(IPV4))
            ipv6_works = FALSE;
        else if (HAVE_OPT(IPV6))
            ipv4_works = FALSE;
    } else if (!ipv4_works && !ipv6_works) {
        msyslog(LOG_ERR, "Neither IPv4 nor IPv6 networking detected, fatal.");
        exit(1);
    } else if (HAVE_OPT(IPV4) && !ipv4_works) {
        // Asking for a missing family is not fatal, since in this branch the other one works.
        msyslog(LOG_WARNING, "-4/--ipv4 ignored, IPv4 networking not found.");
    } else if (HAVE_OPT(IPV6) && !ipv6_works) {
        msyslog(LOG_WARNING, "-6/--ipv6 ignored, IPv6 networking not found.");
    }

    // 2.-3. authentication and broadcast client
    if (HAVE_OPT(AUTHREQ))
        cmdopt_calls.proto_config(PROTO_AUTHENTICATE, 1, 0., nullptr);
    else if (HAVE_OPT(AUTHNOREQ))
        cmdopt_calls.proto_config(PROTO_AUTHENTICATE, 0, 0., nullptr);
    if (HAVE_OPT(BCASTSYNC))
        cmdopt_calls.proto_config(PROTO_BROADCLIENT, 1, 0., nullptr);

    // 4.-9. files and switches
    if (HAVE_OPT(CONFIGFILE))
        config_file = OPT_ARG(CONFIGFILE);
    if (HAVE_OPT(DRIFTFILE))
        cmdopt_calls.stats_config(STATS_FREQ_FILE, OPT_ARG(DRIFTFILE));
    if (HAVE_OPT(PANICGATE))
        allow_panic = TRUE;
    if (HAVE_OPT(KEYFILE))
        cmdopt_calls.getauthkeys(OPT_ARG(KEYFILE));
    if (HAVE_OPT(PIDFILE))
        cmdopt_calls.stats_config(STATS_PID_FILE, OPT_ARG(PIDFILE));
    if (HAVE_OPT(QUIT))
        mode_oneset = TRUE;

    // 10. broadcast delay
    if (HAVE_OPT(PROPAGATIONDELAY)) {
        const char *arg = OPT_ARG(PROPAGATIONDELAY);
        double tmp;
        // A value that cannot be read is logged and the start goes on with the delay left as it
        // was.
        if (std::sscanf(arg, "%lf", &tmp) != 1)
            msyslog(LOG_ERR, "command line broadcast delay value %s undecodable", arg);
        else
            cmdopt_calls.proto_config(PROTO_BROADDELAY, 0, tmp, nullptr);
    }

    // 11. statistics directory
    if (HAVE_OPT(STATSDIR))
        cmdopt_calls.stats_config(STATS_STATSDIR, OPT_ARG(STATSDIR));

    // 12. trusted keys, read at full width
    if (HAVE_OPT(TRUSTEDKEY)) {
        int ct = STACKCT_OPT(TRUSTEDKEY);
        const char **pp = STACKLST_OPT(TRUSTEDKEY);
        for (int i = 0; i < ct; i++) {
            long long tkey = trusted_key_value(pp[i]);
            // The range is checked on the wide value before the cast, so a huge number cannot be
            // cut down to a valid id. A bad key is skipped and the rest are still taken.
            if (tkey <= 0 || tkey > 65535)
                msyslog(LOG_ERR, "command line trusted key %s is invalid", pp[i]);
            else
                cmdopt_calls.authtrust(static_cast<keyid_t>(tkey), 1);
        }
    }

    // 13.-14. extension system variables
    if (HAVE_OPT(VAR)) {
        int ct = STACKCT_OPT(VAR);
        const char **pp = STACKLST_OPT(VAR);
        // The length includes the terminating zero. The -dvar loop below differs from this one
        // only in passing 0x23 instead of 3.
        for (int i = 0; i < ct; i++)
            cmdopt_calls.set_sys_var(pp[i], std::strlen(pp[i]) + 1, 3);
    }
    if (HAVE_OPT(DVAR)) {
        int ct = STACKCT_OPT(DVAR);
        const char **pp = STACKLST_OPT(DVAR);
        for (int i = 0; i < ct; i++)
            cmdopt_calls.set_sys_var(pp[i], std::strlen(pp[i]) + 1, 0x23);
    }

    // 15. slew only
    if (HAVE_OPT(SLEW))
        cmdopt_calls.loop_config(CMD_LOOP_MAX, 600);

    // 16. interface rescan interval
    if (HAVE_OPT(UPDATEINTERVAL)) {
        long val = OPT_VALUE_UPDATEINTERVAL;
        // Zero is accepted. A negative value goes to both stderr and the log, and errflag puts off
        // the usage exit until the remaining steps are done.
        if (val >= 0) {
            interface_interval = static_cast<int>(val);
        } else {
            std::fprintf(stderr,
                         "command line interface update interval %ld must not be negative\n", val);
            msyslog(LOG_ERR, "command line interface update interval %ld must not be negative",
                    val);
            errflag++;
        }
    }

    // 17. operands are servers
    if (argc > 0) {
        // Only the pointer is kept, so argv has to outlive this call and must already be past the
        // options.
        cmdline_server_count = argc;
        cmdline_servers = argv;
    }

    // 18.
    if (errflag)
        optionUsage(&tempodOptions, 2);
}
