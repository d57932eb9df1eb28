// privctl's displays: the lists and per-peer records (peers, restrictions,
// monitor list, traps, interfaces) and the single-record system, counter,
// kernel and clock displays. Each handler asks through query_with_fallback
// (transport.h), checks the reply's count and item size, and prints; error
// messages go to standard error, everything else to the output stream.
#pragma once

#include <cstddef>
#include <cstdio>

#include "interp.h"
#include "names.h"

// Reply checks; false after their message. With several hosts the
// messages begin with "server=<host> ".
bool checkitems(size_t items, FILE *fp);   // none: "No data returned ..."
bool check1item(size_t items, FILE *fp);   // exactly one
bool checkitemsize(size_t size, size_t expected);  // on standard error

// A reference id: a dotted quad above stratum 1, else its characters up to
// the first zero octet (unprintable ones as '.'), in a buffer the next
// call overwrites.
const char *refid_string(u_int32 refid, int stratum);
// The peer flag names after a flags label, then a line end.
void print_pflag(FILE *fp, u_int32 flags);

// The restriction flag tables, shared with the configuration requests:
// match flags, access flags of implementation 3 (the library's tables,
// same rows in the same order) and of implementation 2.
struct res_flag_table {
    const bittab *rows;
    size_t count;
};
extern const res_flag_table resmflags;
extern const res_flag_table resflagsV3;
extern const res_flag_table resflagsV2;
// The access flag table of an implementation: resflagsV2 at 2, else V3.
const res_flag_table &res_access_table(int impl);
// The names of the set match flags, then of the set access flags, joined by
// ", " (at most 299 characters); "none" when no name applies.
const char *res_flags_text(u_short mflags, u_short aflags, int impl);

// The interface list of a reply to request 44 or 45: the checks, the
// heading and the records.
void print_interface_list(FILE *fp, const char *data, size_t items, size_t itemsize);
// Request 44 or 45, signed, at the current implementation without falling
// back, and its interface list.
void interface_list_request(int reqcode, FILE *fp);

// Handlers of the operational commands.
void peerlist(parsed_command *pcmd, FILE *fp);     // listpeers [-4|-6]
void peers(parsed_command *pcmd, FILE *fp);        // [-4|-6]
void dmpeers(parsed_command *pcmd, FILE *fp);      // [-4|-6]
void showpeer(parsed_command *pcmd, FILE *fp);     // address ...
void peerstats(parsed_command *pcmd, FILE *fp);    // pstats address ...
void reslist(parsed_command *pcmd, FILE *fp);      // [-4|-6]
void monlist(parsed_command *pcmd, FILE *fp);      // [version]
void traps(parsed_command *pcmd, FILE *fp);
void get_if_stats(parsed_command *pcmd, FILE *fp); // ifstats
void loopinfo(parsed_command *pcmd, FILE *fp);     // [oneline|multiline]
void sysinfo(parsed_command *pcmd, FILE *fp);
void sysstats(parsed_command *pcmd, FILE *fp);
void memstats(parsed_command *pcmd, FILE *fp);
void iostats(parsed_command *pcmd, FILE *fp);
void timerstats(parsed_command *pcmd, FILE *fp);
void authinfo(parsed_command *pcmd, FILE *fp);
void ctlstats(parsed_command *pcmd, FILE *fp);
void clockstat(parsed_command *pcmd, FILE *fp);    // address ...
void clkbug(parsed_command *pcmd, FILE *fp);       // address ...
void kerninfo(parsed_command *pcmd, FILE *fp);
