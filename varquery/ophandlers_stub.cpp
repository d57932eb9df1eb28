// Stand-ins for the operational commands that are not built yet: each
// says so on standard error and sends nothing. A module that builds a
// command takes its stand-in out of this file.
#include "ophandlers.h"

// Prints one fixed message for whichever command was called, so the handlers below can share a
// single body and differ only in their names. Each of them passes its two arguments straight
// through, and the command's name in the message comes from the parsed command, not from the
// function called. No state is kept between calls, so they may run in any order.
static void not_built(parsed_command *pcmd, FILE *fp)
{
    (void)fp;
    // Both pcmd and its keyword must be non-null, as neither is checked. The keyword "peers" gives
    // "***Command `peers' is not built yet". Nothing goes to fp, so output sent there stays empty.
    std::fprintf(interp_stderr, "***Command `%s' is not built yet\n", pcmd->keyword);
}

// The parameter list must match the one in ophandlers.h: a different one would compile as an
// overload and leave the declared handler undefined at link time.
void saveconfig(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void associations(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void passociations(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void lassociations(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void lpassociations(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void addvars(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void rmvars(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void clearvars(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void showvars(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void readlist(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void writelist(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void readvar(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void writevar(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void mreadlist(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void mreadvar(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void clocklist(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void clockvar(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void pstats(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void peers(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void lpeers(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void opeers(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void lopeers(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void config(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void config_from_file(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
// Starts no retrieval, so the hash table, list and counters declared in mrulist.h stay as they
// were.
void mrulist(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void ifstats(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void reslist(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void sysinfo(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void kerninfo(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void sysstats(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void monstats(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void authinfo(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void iostats(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
void timerstats(parsed_command *pcmd, FILE *fp) { not_built(pcmd, fp); }
