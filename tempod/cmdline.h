// The daemon's command line: the option table (tempodOptions, generated
// from tempod-opts.def into tempod-opts.h), its option procedures and the
// two moments the options are acted on: parse_cmdline_opts runs the option
// library once at start-up; getCmdOpts applies the options that set up the
// running modules, before the configuration file is read.
#pragma once

#include "ntp_types.h"
#include "sockaddr.h"

// The version banner printed by --version and logged at start-up.
extern const char *Version;

// Runs the option library over the command line the first time (later
// calls reuse the count of the first); then moves *argcp and *argvp past
// the options so that they name the operands (server names).
void parse_cmdline_opts(int *argcp, char ***argvp);

// Applies the options -4/-6, -a/-A, -b, -c, -f, -g, -k, -p, -q, -r, -s,
// -t, --var, --dvar, -x, -U and the operands, in this order. A negative -U
// ends with the usage and status 2 after the rest has been applied.
void getCmdOpts(int argc, char **argv);

// The setters getCmdOpts calls; the defaults are the daemon's modules
// (tests install recorders).
struct cmdline_setters {
    void (*proto_config)(int code, u_long value, double dvalue, sockaddr_u *addr);
    void (*loop_config)(int item, double value);
    void (*stats_config)(int item, const char *value);
    void (*getauthkeys)(const char *keyfile);
    void (*authtrust)(keyid_t id, u_long trust);
    void (*set_sys_var)(const char *data, u_long size, u_short flags);
};
extern cmdline_setters cmdopt_calls;
extern const cmdline_setters cmdopt_calls_default;

// Option procedures named in the table (C linkage: the table is C).
extern "C" {
struct options;
struct opt_desc;

// -d: one more on the value of --set-debug-level.
void doOptDebug_Level(struct options *pOpts, struct opt_desc *pOD);
// --version: the common library's version procedure.
void tempod_print_version(struct options *pOpts, struct opt_desc *pOD);
}
