// varquery's command tables, interpreter profile and own built-in commands
// (see commands.h).
#include "commands.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

#include "assoc_cache.h"
#include "builtins.h"
#include "ntp_libopts.h"
#include "ophandlers.h"
#include "parse.h"
#include "transport.h"
#include "values.h"

using namespace arg_shorthands;  // the type codes of the rows below

// Defines the commands varquery accepts and hands them to the shared interpreter. Each table row
// ties a keyword to a handler, the types of its arguments and its help text, and varquery_profile
// bundles both tables with the tokenizer, the argument converter and the limits. For a line typed
// by the user, docmd finds the row, passes the tokens through varquery_getarg by the row's type
// codes and calls the handler. The handlers defined here report or change settings such as
// rawmode, always_auth and pktversion, which outlast the command. An "&N" argument also depends on
// the association cache, which the converter fills when it is empty.
const command_entry builtins[] = {
    builtin_row_question,
    builtin_row_help,
    builtin_row_timeout,
    builtin_row_delay,
    builtin_row_host,
    {"poll", ntp_poll, {OPT | UNS, OPT | STR, NO, NO}, {"n", "verbose", "", ""},
     "poll an NTP server in client mode `n' times"},
    builtin_row_passwd,
    builtin_row_hostnames,
    builtin_row_debug,
    {"quit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit varquery"},
    {"exit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit varquery"},
    {"keyid", keyid, {OPT | UNS, NO, NO, NO}, {"key#", "", "", ""},
     "set keyid to use for authenticated requests"},
    builtin_row_version,
    {"raw", raw, {NO, NO, NO, NO}, {"", "", "", ""}, "do raw mode variable output"},
    {"cooked", cooked, {NO, NO, NO, NO}, {"", "", "", ""}, "do cooked mode variable output"},
    {"authenticate", authenticate, {OPT | STR, NO, NO, NO}, {"yes|no", "", "", ""},
     "always authenticate requests to this server"},
    {"ntpversion", ntpversion, {OPT | UNS, NO, NO, NO}, {"version number", "", "", ""},
     "set the NTP version number to use for requests"},
    {"keytype", keytype, {OPT | STR, NO, NO, NO}, {"key type (md5|des)", "", "", ""},
     "set key type to use for authenticated requests (des|md5)"},
    {nullptr, nullptr, {NO, NO, NO, NO}, {"", "", "", ""}, ""},
};

// findcmd searches this table together with builtins, so an abbreviation must be unique over both:
// "ps" finds pstats alone, while "re" fits readlist, readvar and reslist and is refused. Short
// names such as "rl" need rows of their own because they are not prefixes of the long names; keep
// the handler and argument types of such a pair alike. The leading colon of ":config" makes
// tokenize deliver the rest of the line as one argument. The row with a null keyword ends the
// table, and the search and help loops run on until they meet it.
const command_entry opcmds[] = {
    {"saveconfig", saveconfig, {STR, NO, NO, NO}, {"filename", "", "", ""},
     "save tempod configuration to file, . for current config file"},
    {"associations", associations, {NO, NO, NO, NO}, {"", "", "", ""},
     "print list of association ID's and statuses for the server's peers"},
    {"passociations", passociations, {NO, NO, NO, NO}, {"", "", "", ""},
     "print list of associations returned by last associations command"},
    {"lassociations", lassociations, {NO, NO, NO, NO}, {"", "", "", ""},
     "print list of associations including all client information"},
    {"lpassociations", lpassociations, {NO, NO, NO, NO}, {"", "", "", ""},
     "print last obtained list of associations, including client information"},
    {"addvars", addvars, {STR, NO, NO, NO}, {"name[=value][,...]", "", "", ""},
     "add variables to the variable list or change their values"},
    {"rmvars", rmvars, {STR, NO, NO, NO}, {"name[,...]", "", "", ""},
     "remove variables from the variable list"},
    {"clearvars", clearvars, {NO, NO, NO, NO}, {"", "", "", ""},
     "remove all variables from the variable list"},
    {"showvars", showvars, {NO, NO, NO, NO}, {"", "", "", ""},
     "print variables on the variable list"},
    {"readlist", readlist, {OPT | UNS, NO, NO, NO}, {"assocID", "", "", ""},
     "read the system or peer variables included in the variable list"},
    {"rl", readlist, {OPT | UNS, NO, NO, NO}, {"assocID", "", "", ""},
     "read the system or peer variables included in the variable list"},
    {"writelist", writelist, {OPT | UNS, NO, NO, NO}, {"assocID", "", "", ""},
     "write the system or peer variables included in the variable list"},
    {"readvar", readvar, {OPT | UNS, OPT | STR, OPT | STR, OPT | STR},
     {"assocID", "varname1", "varname2", "varname3"}, "read system or peer variables"},
    {"rv", readvar, {OPT | UNS, OPT | STR, OPT | STR, OPT | STR},
     {"assocID", "varname1", "varname2", "varname3"}, "read system or peer variables"},
    {"writevar", writevar, {UNS, STR, NO, NO}, {"assocID", "name=value,[...]", "", ""},
     "write system or peer variables"},
    {"mreadlist", mreadlist, {UNS, UNS, NO, NO}, {"assocIDlow", "assocIDhigh", "", ""},
     "read the peer variables in the variable list for multiple peers"},
    {"mrl", mreadlist, {UNS, UNS, NO, NO}, {"assocIDlow", "assocIDhigh", "", ""},
     "read the peer variables in the variable list for multiple peers"},
    {"mreadvar", mreadvar, {UNS, UNS, OPT | STR, NO},
     {"assocIDlow", "assocIDhigh", "name=value[,...]", ""},
     "read peer variables from multiple peers"},
    {"mrv", mreadvar, {UNS, UNS, OPT | STR, NO},
     {"assocIDlow", "assocIDhigh", "name=value[,...]", ""},
     "read peer variables from multiple peers"},
    {"clocklist", clocklist, {OPT | UNS, NO, NO, NO}, {"assocID", "", "", ""},
     "read the clock variables included in the variable list"},
    {"cl", clocklist, {OPT | UNS, NO, NO, NO}, {"assocID", "", "", ""},
     "read the clock variables included in the variable list"},
    {"clockvar", clockvar, {OPT | UNS, OPT | STR, NO, NO}, {"assocID", "name=value[,...]", "", ""},
     "read clock variables"},
    {"cv", clockvar, {OPT | UNS, OPT | STR, NO, NO}, {"assocID", "name=value[,...]", "", ""},
     "read clock variables"},
    {"pstats", pstats, {UNS, NO, NO, NO}, {"assocID", "", "", ""}, "show statistics for a peer"},
    {"peers", peers, {OPT | IPV, NO, NO, NO}, {"-4|-6", "", "", ""},
     "obtain and print a list of the server's peers [IP version]"},
    {"lpeers", lpeers, {OPT | IPV, NO, NO, NO}, {"-4|-6", "", "", ""},
     "obtain and print a list of all peers and clients [IP version]"},
    {"opeers", opeers, {OPT | IPV, NO, NO, NO}, {"-4|-6", "", "", ""},
     "print peer list the old way, with dstadr shown rather than refid [IP version]"},
    {"lopeers", lopeers, {OPT | IPV, NO, NO, NO}, {"-4|-6", "", "", ""},
     "obtain and print a list of all peers and clients showing dstadr [IP version]"},
    {":config", config, {STR, NO, NO, NO}, {"<configuration command line>", "", "", ""},
     "send a remote configuration command to tempod"},
    {"config-from-file", config_from_file, {STR, NO, NO, NO},
     {"<configuration filename>", "", "", ""},
     "configure tempod using the configuration filename"},
    {"mrulist", mrulist, {OPT | STR, OPT | STR, OPT | STR, OPT | STR},
     {"tag=value", "tag=value", "tag=value", "tag=value"},
     "display the list of most recently seen source addresses, tags mincount=... resall=0x... "
     "resany=0x..."},
    {"ifstats", ifstats, {NO, NO, NO, NO}, {"", "", "", ""},
     "show statistics for each local address tempod is using"},
    {"reslist", reslist, {NO, NO, NO, NO}, {"", "", "", ""}, "show tempod access control list"},
    {"sysinfo", sysinfo, {NO, NO, NO, NO}, {"", "", "", ""}, "display system summary"},
    {"kerninfo", kerninfo, {NO, NO, NO, NO}, {"", "", "", ""},
     "display kernel loop and PPS statistics"},
    {"sysstats", sysstats, {NO, NO, NO, NO}, {"", "", "", ""},
     "display system uptime and packet counts"},
    {"monstats", monstats, {NO, NO, NO, NO}, {"", "", "", ""},
     "display monitor (mrulist) counters and limits"},
    {"authinfo", authinfo, {NO, NO, NO, NO}, {"", "", "", ""},
     "display symmetric authentication counters"},
    {"iostats", iostats, {NO, NO, NO, NO}, {"", "", "", ""},
     "display network input and output counters"},
    {"timerstats", timerstats, {NO, NO, NO, NO}, {"", "", "", ""},
     "display interval timer counters"},
    {nullptr, nullptr, {NO, NO, NO, NO}, {"", "", "", ""}, ""},
};

// Returns 1 once argp holds the value and 0 when the text is rejected, on which docmd drops the
// whole command without calling its handler.
int varquery_getarg(const char *str, int code, command_arg *argp)
{
    // The optional flag is masked off because it only tells docmd whether the token may be
    // missing; OPT | UNS converts just like UNS.
    switch (code & ~arg_optional) {
    case arg_string:
        // Only the pointer is stored. It points into tokenize's static buffer, so a handler that
        // needs the text beyond the next command line has to copy it.
        argp->string = str;
        break;
    case arg_unsigned: {
        unsigned long ul;
        // Indexes count from 1, so "&0" is refused along with text that is not a number; this also
        // keeps ul - 1 below from wrapping around.
        if (*str == '&') {
            if (!atouint(str + 1, &ul) || ul == 0) {
                std::fprintf(interp_stderr, "***Association index `%s' invalid/undecodable\n",
                             str + 1);
                return 0;
            }
            // An empty cache is read from the server on demand. The count is tested again instead
            // of the result of dogetassoc, which covers both a failed read and a server that
            // reports no associations.
            if (numassoc == 0) {
                dogetassoc(interp_stdout);
                if (numassoc == 0) {
                    std::fprintf(interp_stderr, "***No associations found, `%s' unknown\n", str);
                    return 0;
                }
            }
            // An index past the end selects the last entry: with 5 associations cached, "&9"
            // becomes 5 and takes assoc_cache[4]. The cast gives std::min two operands of the same
            // type.
            ul = std::min(ul, static_cast<unsigned long>(numassoc));
            argp->uval = assoc_cache[ul - 1].assid;
            break;
        }
        if (!atouint(str, &ul)) {
            std::fprintf(interp_stderr, "***Illegal unsigned value %s\n", str);
            return 0;
        }
        argp->uval = ul;
        break;
    }
    case arg_signed: {
        long l;
        if (!atoint(str, &l)) {
            std::fprintf(interp_stderr, "***Illegal integer value %s\n", str);
            return 0;
        }
        argp->ival = l;
        break;
    }
    // AF_UNSPEC leaves the address family open, so the text may name either an IPv4 or an IPv6
    // address.
    case arg_address:
        if (!getnetnum(str, &argp->netnum, nullptr, AF_UNSPEC))
            return 0;
        break;
    case arg_ip_version:
        if (!ip_version_arg(str, argp))
            return 0;
        // ip_version_arg leaves its result in ival; it is stored in uval as well, so "-6" reaches
        // the handler as the unsigned value 6.
        argp->uval = static_cast<unsigned long long>(argp->ival);
        break;
    default:
        break;
    }
    return 1;
}

void ntp_poll(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    std::fputs("poll not implemented yet\n", fp);
}

// raw and cooked set the same flag to opposite values, so the one given last decides, and its
// choice holds for later commands.
void raw(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    rawmode = 1;
    std::fputs("Output set to raw\n", fp);
}

void cooked(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    rawmode = 0;
    std::fputs("Output set to cooked\n", fp);
}

// Without an argument this reports always_auth on fp; "yes" or "no" changes it without printing
// anything.
void authenticate(parsed_command *pcmd, FILE *fp)
{
    yes_no_setting(pcmd, fp, &always_auth, "authenticated requests being sent\n",
                   "unauthenticated requests being sent\n");
}

void ntpversion(parsed_command *pcmd, FILE *fp)
{
    // With no argument the current version is shown and nothing changes.
    if (pcmd->nargs == 0) {
        std::fprintf(fp, "NTP version being claimed is %d\n", pktversion);
        return;
    }
    unsigned long long v = pcmd->argval[0].uval;
    // The range is tested on the wide unsigned value, before the cast to int below. Tested
    // afterwards, 4294967300 could already have wrapped to 4 and passed. A refused value leaves
    // pktversion as it was.
    if (v < 1 || v > 4) {
        std::fprintf(interp_stderr, "versions %d to %d, please\n", 1, 4);
        return;
    }
    pktversion = static_cast<int>(v);
}

// interp_use must be given this profile before any line is run. The two tables are searched as one
// list, builtins first. With command_start null docmd calls no hook, and with clear_output_after
// false current_output goes back to interp_stdout after each command. help_max_keywords has to
// stay above the number of rows, or help leaves keywords out: the tables now give 18 + 40 - 1 =
// 57, as "?" is not listed. Raise maxtokens along with the argument count, since tokenize stops at
// that many tokens.
const interp_profile varquery_profile = {
    .progname = "varquery",
    .prompt = "varquery> ",
    .version = &Version,
    .builtins = builtins,
    .opcmds = opcmds,
    .maxtokens = 7,  // keyword, four arguments, ">" and a file name
    .maxargs = MAXARGS,
    .tokenize = tokenize,
    .getarg = varquery_getarg,
    .extra_args_as_text = false,
    .usage_family_switch = false,
    .command_start = nullptr,
    .clear_output_after = false,
    .help_width = 76,
    .help_max_keywords = 100,
    .fragment_timeout = {3, 0},
    .openhost = openhost,
};
