// privctl's requests that change the daemon: associations, system flags,
// restrictions, counters, keys, traps, clock fudge values and the
// interface rescan. Each checks and converts its words, builds its items
// field by field in network order in the layout of the current
// implementation, sends them signed through query_with_fallback
// (transport.h) and prints "done!" on success; a locally detected error
// prints its message and sends nothing.
#pragma once

#include <cstdio>

#include "interp.h"

// Item sizes: implementation 3, implementation 2, and the oldest
// association item.
constexpr size_t CONF_LEN = 168, CONF_LEN_V2 = 144, CONF_LEN_OLDEST = 16;
constexpr size_t UNCONF_LEN = 24, UNCONF_LEN_V2 = 4;
constexpr size_t RESTRICT_ITEM_LEN = 48, RESTRICT_ITEM_LEN_V2 = 12;
constexpr size_t TRAP_ITEM_LEN = 48, TRAP_ITEM_LEN_V2 = 12;
constexpr size_t FUDGE_ITEM_LEN = 20;

void addpeer(parsed_command *pcmd, FILE *fp);      // address [words], host mode 1
void addserver(parsed_command *pcmd, FILE *fp);    // address [words], host mode 3
void addrefclock(parsed_command *pcmd, FILE *fp);  // address [mode] [words]
void broadcast(parsed_command *pcmd, FILE *fp);    // address [words], host mode 5
void unconfig(parsed_command *pcmd, FILE *fp);     // address ...
void preset(parsed_command *pcmd, FILE *fp);       // address ...
void set(parsed_command *pcmd, FILE *fp);          // enable flag ...
void sys_clear(parsed_command *pcmd, FILE *fp);    // disable flag ...
void new_restrict(parsed_command *pcmd, FILE *fp); // restrict address mask flag ...
void unrestrict(parsed_command *pcmd, FILE *fp);   // address mask flag ...
void delrestrict(parsed_command *pcmd, FILE *fp);  // address mask [ntpport]
void reset(parsed_command *pcmd, FILE *fp);        // group ...
void readkeys(parsed_command *pcmd, FILE *fp);
void trustkey(parsed_command *pcmd, FILE *fp);     // trustedkey keyid ...
void untrustkey(parsed_command *pcmd, FILE *fp);   // untrustedkey keyid ...
void addtrap(parsed_command *pcmd, FILE *fp);      // address [port] [interface]
void clrtrap(parsed_command *pcmd, FILE *fp);      // address [port] [interface]
void requestkey(parsed_command *pcmd, FILE *fp);   // keyid
void controlkey(parsed_command *pcmd, FILE *fp);   // keyid
void fudge(parsed_command *pcmd, FILE *fp);        // address selector value
void do_if_reload(parsed_command *pcmd, FILE *fp); // ifreload
