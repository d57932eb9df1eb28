// privctl's command tables, interpreter profile, tokenizer, argument
// conversion and own built-in commands (see commands.h).
#include "commands.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>

#include "builtins.h"
#include "config.h"
#include "displays.h"
#include "ntp_libopts.h"
#include "transport.h"

// Shorthands for the type codes of the rows below.
static constexpr u_char NO = arg_none;
static constexpr u_char STR = arg_string;
static constexpr u_char UNS = arg_unsigned;
static constexpr u_char INT = arg_signed;
static constexpr u_char ADD = arg_address;
static constexpr u_char IPV = arg_ip_version;
// A flag added to one of the types above; privctl_getarg masks it out before it looks at the type.
static constexpr u_char OPT = arg_optional;

// Each row gives keyword, handler, four argument types, their names for the usage text, and the
// help line. Required arguments come before optional ones. The row with a null keyword marks the
// end and must stay last. Synonyms such as quit and exit are separate rows with one handler.
const command_entry builtins[] = {
    {"?", help, {OPT | STR, NO, NO, NO}, {"command", "", "", ""},
     "tell the use and syntax of commands"},
    {"help", help, {OPT | STR, NO, NO, NO}, {"command", "", "", ""},
     "tell the use and syntax of commands"},
    {"timeout", timeout, {OPT | UNS, NO, NO, NO}, {"msec", "", "", ""},
     "set the primary receive time out"},
    {"delay", my_delay, {OPT | INT, NO, NO, NO}, {"msec", "", "", ""},
     "set the delay added to encryption time stamps"},
    {"host", host, {OPT | STR, OPT | STR, NO, NO}, {"-4|-6", "hostname", "", ""},
     "specify the host whose NTP server we talk to"},
    {"passwd", passwd, {OPT | STR, NO, NO, NO}, {"", "", "", ""},
     "specify a password to use for authenticated requests"},
    {"hostnames", hostnames, {OPT | STR, NO, NO, NO}, {"yes|no", "", "", ""},
     "specify whether hostnames or net numbers are printed"},
    {"debug", setdebug, {OPT | STR, NO, NO, NO}, {"no|more|less", "", "", ""},
     "set/change debugging level"},
    {"quit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit privctl"},
    {"exit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit privctl"},
    {"keyid", privctl_keyid, {OPT | UNS, NO, NO, NO}, {"key#", "", "", ""},
     "set/show keyid to use for authenticated requests"},
    {"keytype", keytype, {OPT | STR, NO, NO, NO}, {"(md5|des)", "", "", ""},
     "set/show key authentication type for authenticated requests (des|md5)"},
    {"version", version, {NO, NO, NO, NO}, {"", "", "", ""}, "print version number"},
    {nullptr, nullptr, {NO, NO, NO, NO}, {"", "", "", ""}, ""},
};

// The operational commands: displays and configuration requests, in the
// order help and the lookup walk them.
#define ADDR_ARGS {ADD, OPT | ADD, OPT | ADD, OPT | ADD}, \
    {"peer_address", "peer2_addr", "peer3_addr", "peer4_addr"}
// Like its neighbours, this macro fills two columns, the types and the usage names, so both must
// be changed together. Only the address is converted; the options stay text for the handler to
// interpret.
#define CONF_ARGS {ADD, OPT | STR, OPT | STR, OPT | STR}, \
    {"addr", "keyid", "version", \
     "minpoll#|prefer|burst|iburst|'minpoll N'|'maxpoll N'|'keyid N'|'version N' ..."}
// The flag names are passed on as text, so a new flag changes the usage string here but no
// argument type.
#define SYS_FLAG_ARGS {STR, OPT | STR, OPT | STR, OPT | STR}, \
    {"auth|bclient|monitor|pll|kernel|stats", "...", "...", "..."}
// The mask has the address type too, so it goes through the same conversion as the address before
// it.
#define RESTRICT_ARGS {ADD, ADD, STR, OPT | STR}, \
    {"address", "mask", "ntpport|ignore|noserve|notrust|noquery|nomodify|nopeer|version|kod", \
     "..."}
// At least one key id is required, and up to three more may follow in the typed columns.
#define KEY_LIST_ARGS {UNS, OPT | UNS, OPT | UNS, OPT | UNS}, {"keyid", "keyid", "keyid", "keyid"}
#define TRAP_ARGS {ADD, OPT | UNS, OPT | ADD, NO}, {"address", "port", "interface", ""}
#define CLOCK_ARGS {ADD, OPT | ADD, OPT | ADD, OPT | ADD}, \
    {"address", "address", "address", "address"}
// The argument is converted to the number 4 or 6; unlike the same switch in an address position,
// it does not change ai_fam_templ.
#define IPV_ARG {OPT | IPV, NO, NO, NO}, {"-4|-6", "", "", ""}
#define NO_ARGS {NO, NO, NO, NO}, {"", "", "", ""}

// Same layout and end row as builtins. Some handlers are named differently from their keywords:
// enable runs set, disable runs sys_clear and restrict runs new_restrict. The two commands of such
// a pair share an argument macro, so their syntax stays alike.
const command_entry opcmds[] = {
    {"listpeers", peerlist, IPV_ARG, "display list of peers the server knows about [IP Version]"},
    {"peers", peers, IPV_ARG, "display peer summary information [IP Version]"},
    {"dmpeers", dmpeers, IPV_ARG,
     "display peer summary information in the alternative layout (IP Version)"},
    {"showpeer", showpeer, ADDR_ARGS, "display detailed information for one or more peers"},
    {"pstats", peerstats, ADDR_ARGS, "display statistical information for one or more peers"},
    {"loopinfo", loopinfo, {OPT | STR, NO, NO, NO}, {"oneline|multiline", "", "", ""},
     "display loop filter information"},
    {"sysinfo", sysinfo, NO_ARGS, "display local server information"},
    {"sysstats", sysstats, NO_ARGS, "display local server statistics"},
    {"memstats", memstats, NO_ARGS, "display peer memory usage statistics"},
    {"iostats", iostats, NO_ARGS, "display I/O subsystem statistics"},
    {"timerstats", timerstats, NO_ARGS, "display event timer subsystem statistics"},
    {"addpeer", addpeer, CONF_ARGS, "configure a new peer association"},
    {"addserver", addserver, CONF_ARGS, "configure a new server"},
    {"addrefclock", addrefclock, {ADD, OPT | UNS, OPT | STR, OPT | STR},
     {"addr", "mode", "minpoll|prefer", "minpoll|prefer"}, "configure a new server"},
    {"broadcast", broadcast, {ADD, OPT | STR, OPT | STR, OPT | STR},
     {"addr", "keyid", "version", "minpoll"}, "configure broadcasting time service"},
    {"unconfig", unconfig, ADDR_ARGS, "unconfigure existing peer assocations"},
    {"enable", set, SYS_FLAG_ARGS, "set a system flag (auth, bclient, monitor, pll, kernel, stats)"},
    {"disable", sys_clear, SYS_FLAG_ARGS,
     "clear a system flag (auth, bclient, monitor, pll, kernel, stats)"},
    {"reslist", reslist, IPV_ARG, "display the server's restrict list"},
    {"restrict", new_restrict, RESTRICT_ARGS, "create restrict entry/add flags to entry"},
    {"unrestrict", unrestrict, RESTRICT_ARGS, "remove flags from a restrict entry"},
    {"delrestrict", delrestrict, {ADD, ADD, OPT | STR, NO}, {"address", "mask", "ntpport", ""},
     "delete a restrict entry"},
    {"monlist", monlist, {OPT | INT, NO, NO, NO}, {"version", "", "", ""},
     "display data the server's monitor routines have collected"},
    {"reset", reset, {STR, OPT | STR, OPT | STR, OPT | STR},
     {"io|sys|mem|timer|auth|ctl|allpeers", "...", "...", "..."},
     "reset various subsystem statistics counters"},
    {"preset", preset, ADDR_ARGS, "reset stat counters associated with particular peer(s)"},
    {"readkeys", readkeys, NO_ARGS, "request a reread of the keys file and re-init of system keys"},
    {"trustedkey", trustkey, KEY_LIST_ARGS, "add one or more key ID's to the trusted list"},
    {"untrustedkey", untrustkey, KEY_LIST_ARGS, "remove one or more key ID's from the trusted list"},
    {"authinfo", authinfo, NO_ARGS, "display the state of the authentication code"},
    {"traps", traps, NO_ARGS, "display the traps set in the server"},
    {"addtrap", addtrap, TRAP_ARGS, "configure a trap in the server"},
    {"clrtrap", clrtrap, TRAP_ARGS, "remove a trap (configured or otherwise) from the server"},
    {"requestkey", requestkey, {UNS, NO, NO, NO}, {"keyid", "", "", ""},
     "change the keyid the server uses to authenticate requests"},
    {"controlkey", controlkey, {UNS, NO, NO, NO}, {"keyid", "", "", ""},
     "change the keyid the server uses to authenticate control messages"},
    {"ctlstats", ctlstats, NO_ARGS, "display packet count statistics from the control module"},
    {"clockstat", clockstat, CLOCK_ARGS, "display clock status information"},
    {"fudge", fudge, {ADD, STR, STR, NO}, {"address", "time1|time2|val1|val2|flags", "value", ""},
     "set/change one of a clock's fudge factors"},
    {"clkbug", clkbug, CLOCK_ARGS, "display clock debugging information"},
    {"kerninfo", kerninfo, NO_ARGS, "display the kernel pll/pps variables"},
    {"ifstats", get_if_stats, NO_ARGS, "list interface statistics"},
    {"ifreload", do_if_reload, NO_ARGS, "reload interface configuration"},
    {nullptr, nullptr, NO_ARGS, ""},
};

#undef ADDR_ARGS
#undef CONF_ARGS
#undef SYS_FLAG_ARGS
#undef RESTRICT_ARGS
#undef KEY_LIST_ARGS
#undef TRAP_ARGS
#undef CLOCK_ARGS
#undef IPV_ARG
#undef NO_ARGS

static bool is_blank(char c) { return c == ' ' || c == '\t'; }
// A carriage return ends the line as well, so input with CR LF endings leaves no stray character
// in the last token.
static bool is_eol(char c) { return c == '\0' || c == '\n' || c == '\r'; }

// Splits a line at blanks and tabs; quotes have no special meaning. The tokens lie in a static
// buffer, so they are valid until the next call, and the function is not reentrant. The caller's
// array needs room for MAXTOKENS_ANY pointers; words beyond that number are ignored. For example,
// "keyid  5" gives two tokens, and an empty line gives none.
void privctl_tokenize(const char *line, char **tokens, int *ntok)
{
    // each token with its zero octet; a line shorter than MAXLINE always fits
    static char tspace[MAXLINE + MAXTOKENS_ANY];
    char *sp = tspace;
    char *const splast = tspace + sizeof(tspace) - 1;
    const char *cp = line;

    *ntok = 0;
    while (*ntok < MAXTOKENS_ANY) {
        while (is_blank(*cp))
            cp++;
        // Tested after the blanks are skipped, so trailing blanks do not produce an empty token.
        if (is_eol(*cp))
            break;
        // The token's start is recorded before its characters are copied; the zero octet written
        // after the copy separates it from the next one.
        tokens[(*ntok)++] = sp;
        while (!is_blank(*cp) && !is_eol(*cp)) {
            if (sp < splast)
                *sp++ = *cp;
            cp++;
        }
        *sp++ = '\0';
    }
}

// An optional "-" and one or more decimal digits whose magnitude fits a
// signed 64-bit number (2^63 with the sign); false otherwise.
static bool decimal_number(const char *str, bool *negative, unsigned long long *magnitude)
{
    // The sign is reported separately, so the digits can be gathered as an unsigned value. On
    // failure magnitude is left unset, though negative has already been written.
    const char *cp = str;
    *negative = *cp == '-';
    if (*negative)
        cp++;
    // Rejects both an empty string and a lone minus sign.
    if (*cp == '\0')
        return false;
    // The negative range reaches one further: 9223372036854775808 is accepted with a minus sign
    // but not without.
    const unsigned long long limit =
        *negative ? static_cast<unsigned long long>(INT64_MAX) + 1 : INT64_MAX;
    unsigned long long v = 0;
    for (; *cp != '\0'; cp++) {
        // No other characters are tolerated, so "+5", "0x10" and "5 " are all refused.
        if (*cp < '0' || *cp > '9')
            return false;
        const unsigned d = static_cast<unsigned>(*cp - '0');
        // Tests before multiplying, so v never exceeds the limit. With limit 9223372036854775807
        // and v 922337203685477580, the digit 7 gives a quotient equal to v and passes; the digit
        // 8 gives 922337203685477579 and is refused.
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *magnitude = v;
    return true;
}

// Converts one word to the type its table row asks for. Returns 1 when the word was accepted, 0
// when it is invalid, and -1 when it was an address family switch: that word has taken effect but
// fills no argument, so the caller must not count it as one.
int privctl_getarg(const char *str, int code, command_arg *argp)
{
    switch (code & ~arg_optional) {
    case arg_string:
        // Only the pointer is stored. A word from privctl_tokenize is overwritten by the next
        // call, so a handler that keeps the text longer must copy it.
        argp->string = str;
        break;
    case arg_address:
        if (std::strcmp(str, "-4") == 0) {
            // The choice is global and outlasts this call; privctl_command_start sets it back to
            // the default.
            ai_fam_templ = AF_INET;
            return -1;
        }
        if (std::strcmp(str, "-6") == 0) {
            ai_fam_templ = AF_INET6;
            return -1;
        }
        // A failed conversion returns 0 without a message from this function, unlike the number
        // cases below.
        if (!getnetnum(str, &argp->netnum, nullptr, AF_UNSPEC))
            return 0;
        break;
    case arg_unsigned:
    case arg_signed: {
        bool neg = false;
        unsigned long long mag = 0;
        if (!decimal_number(str, &neg, &mag)) {
            std::fprintf(interp_stderr, "***Illegal integer value %s\n", str);
            return 0;
        }
        // The sign itself is refused, so "-0" is no unsigned value either.
        if (neg && (code & ~arg_optional) == arg_unsigned) {
            std::fprintf(interp_stderr, "***Value %s should be unsigned\n", str);
            return 0;
        }
        // Both views are filled, but for a negative number uval holds the magnitude: "-5" gives
        // uval 5 and ival -5. Handlers of signed arguments should read ival.
        argp->uval = mag;
        // Negated while unsigned, because 2^63 has no positive signed counterpart and negating it
        // as a signed number would overflow.
        argp->ival = neg ? static_cast<long long>(0 - mag) : static_cast<long long>(mag);
        break;
    }
    case arg_ip_version:
        if (std::strcmp(str, "-4") == 0) {
            argp->ival = 4;
        } else if (std::strcmp(str, "-6") == 0) {
            argp->ival = 6;
        } else {
            // The word must be the switch with its dash; a plain 4 or 6 is refused as well.
            std::fputs("***Version must be either 4 or 6\n", interp_stderr);
            return 0;
        }
        break;
    // Other codes, arg_none among them, convert nothing: the call succeeds and leaves argp as it
    // was.
    default:
        break;
    }
    return 1;
}

// Undoes a -4 or -6 given among the addresses of an earlier command, so that the switch does not
// carry over to the next.
void privctl_command_start(void) { ai_fam_templ = ai_fam_default; }

void my_delay(parsed_command *pcmd, FILE *fp) { auth_delay(pcmd, fp); }

// Without an argument shows the current key id, otherwise sets it.
void privctl_keyid(parsed_command *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        // Key id 0 alone is ambiguous, so keyid_entered tells a zero the user entered, meaning
        // that no key id is sent, from one that was never set.
        if (info_auth_keyid != 0)
            std::fprintf(fp, "keyid is %lu\n", static_cast<unsigned long>(info_auth_keyid));
        else if (keyid_entered)
            std::fputs("no keyid will be sent\n", fp);
        else
            std::fputs("no keyid defined\n", fp);
        return;
    }
    const unsigned long long n = pcmd->argval[0].uval;
    // The parser accepts values up to 63 bits; without this test the cast below would cut them,
    // and 4294967297 would silently become key 1.
    if (n > 0xffffffffULL) {
        std::fputs("Invalid key identifier\n", fp);  // a key id is 32 bits on the wire
        return;
    }
    info_auth_keyid = static_cast<keyid_t>(n);
    // Set for 0 as well, which is what makes the display above tell the two zero cases apart.
    keyid_entered = 1;
}

// Joins this program's tables and functions to the interpreter. The settings and host members hold
// addresses of variables, so the interpreter works on the same key id that privctl_keyid sets and
// the same address family that privctl_getarg and privctl_command_start change. In C++ designated
// members must follow the order of their declaration, so a new one cannot be put in just anywhere.
// The limits for tokens and arguments must agree with the tokenizer, which stops at MAXTOKENS_ANY.
const interp_profile privctl_profile = {
    .progname = "privctl",
    .prompt = "privctl> ",
    .version = &Version,
    .builtins = builtins,
    .opcmds = opcmds,
    .maxtokens = MAXTOKENS_ANY,
    .maxargs = MAXARGS_ANY,
    .tokenize = privctl_tokenize,
    .getarg = privctl_getarg,
    .extra_args_as_text = true,
    .usage_family_switch = true,
    .command_start = privctl_command_start,
    .clear_output_after = true,
    .help_width = 78,
    .help_max_keywords = INT_MAX,
    .fragment_timeout = {2, 0},
    .settings = {&tvout, &delay_time, &info_auth_keyid, &info_auth_keytype, &info_auth_hashlen,
                 &showhostnames},
    .host = {openhost, current_host, closehost, &ai_fam_templ, &ai_fam_default},
};
