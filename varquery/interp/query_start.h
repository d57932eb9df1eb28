// The start-up both query programs share: the library and the key table,
// the hosts and commands of the command line, the choice of interactive
// mode, and the run over them. Each program's main reads its own options
// and calls these in its order.
#pragma once

#include "interp.h"

constexpr int MAXHOSTS = 200;
constexpr int MAXCMDS = 100;

struct host_entry {
    const char *name;
    int fam;  // AF_UNSPEC, AF_INET or AF_INET6
};

extern host_entry chosts[MAXHOSTS];  // numhosts (query_transport.h) in use
extern const char *ccmds[MAXCMDS];
extern int numcmds;

// Host and command list entries; those beyond the limits are dropped.
void addhost(const char *name, int fam);
void addcmd(const char *cmd);

// The delay of 20 ms, the library and the key table, AF_INET as the
// default family when IPv6 cannot be used, the profile in use and its
// wait for further reply datagrams.
void query_start(const interp_profile *profile);
// The family of the -4 and -6 options, else the default.
void query_option_family(bool ipv4, bool ipv6);
// Interactive without commands when standard input and standard error are
// terminals; SIGINT then ends the command at hand.
void query_choose_interactive(void);
// The interpreter loop on the first host without commands, else the
// command list on each host that opens, each command behind "--- <host>
// ---" when host_banner and several hosts are named.
void query_run(bool host_banner);

// Tests: empty host and command lists.
void reset_query_start(void);
