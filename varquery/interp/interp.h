// The command interpreter of the query programs.
//
// A line is split into tokens, the first is looked up as a keyword in the
// program's two command tables (built-in commands first), the rest are
// converted to typed arguments as the row prescribes, an optional trailing
// ">file" sends the output to a file, and the row's handler runs with the
// parsed command and the output stream. Each program describes itself to
// the interpreter by one profile (interp_profile): its tables, tokenizer,
// argument conversion, help layout, and how it opens a host; the settings
// its built-in commands act on are the shared ones of query_transport.h. Every interpreter message goes to
// interp_stderr and ends only the command at hand.
//
// SIGINT (interactive mode only) runs abortcmd, which only sets
// `interrupted`. Waits see EINTR with the flag set and end their command;
// handlers look at the flag between output lines; docmd then flushes
// standard output, writes the newline on the error stream and clears
// `jump`. Single-threaded otherwise.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <sys/time.h>

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

// Argument type codes of a command_entry; arg_optional is or-ed in.
enum : u_char {
    arg_none = 0,
    arg_string = 1,
    arg_unsigned = 2,
    arg_signed = 3,
    arg_address = 4,
    arg_ip_version = 5,
    arg_optional = 0x80,
};

// Shorthands of the type codes for the rows of a program's command tables
// (`using namespace arg_shorthands;` where the tables are).
namespace arg_shorthands {
inline constexpr u_char NO = arg_none;
inline constexpr u_char STR = arg_string;
inline constexpr u_char UNS = arg_unsigned;
inline constexpr u_char INT = arg_signed;
inline constexpr u_char ADD = arg_address;
inline constexpr u_char IPV = arg_ip_version;
inline constexpr u_char OPT = arg_optional;
}  // namespace arg_shorthands

constexpr int MAXARGS = 4;        // argument positions of a table row
constexpr int MAXARGS_ANY = 14;   // argument values a parsed command can hold
constexpr int MAXTOKENS_ANY = 18; // tokens a line can be split into
constexpr size_t MAXLINE = 512;   // token space; lines of this length or more are refused

// One argument value. Zeroed before each conversion; `string` always
// points to the token, the other fields hold what the type converted.
struct command_arg {
    u_char type;
    const char *string;
    long long ival;
    unsigned long long uval;
    sockaddr_u netnum;
};

struct parsed_command {
    const char *keyword;  // the first token, as typed
    command_arg argval[MAXARGS_ANY];
    size_t nargs;         // converted arguments
};

typedef void (*command_handler)(parsed_command *pcmd, FILE *fp);

// One row of a command table; a table ends with a row without keyword.
struct command_entry {
    const char *keyword;
    command_handler handler;
    u_char arg[MAXARGS];       // type codes, 0 ends the list
    const char *desc[MAXARGS]; // names printed by the usage line
    const char *comment;       // help text
};

// Where the interpreter differs between programs.
struct interp_profile {
    const char *progname;            // "varquery": help heading and warnings
    const char *prompt;              // "varquery> "
    const char *const *version;      // the program's version text
    const command_entry *builtins;
    const command_entry *opcmds;
    int maxtokens;                   // tokens per line (at most MAXTOKENS_ANY)
    int maxargs;                     // argument values per command (at most MAXARGS_ANY)
    // Splits a line into at most maxtokens tokens, which stay valid until
    // the next line is split.
    void (*tokenize)(const char *line, char **tokens, int *ntok);
    // Converts one token by its type code: 1 done, 0 after a message, -1 a
    // family switch that does not use up the argument position.
    int (*getarg)(const char *token, int code, command_arg *arg);
    // Tokens after the four argument positions: warned about and ignored
    // (false), or optional texts up to maxargs and a ">" token (true).
    bool extra_args_as_text;
    // Usage lines show " [ -4|-6 ]" once, in front of the first address.
    bool usage_family_switch;
    // Run at the start of every command (privctl resets the address family).
    void (*command_start)(void);
    // After the handler the output stream is cleared (true) or back to
    // standard output (false).
    bool clear_output_after;
    int help_width;                  // columns of the help overview
    int help_max_keywords;
    struct timeval fragment_timeout; // the transport's wait for further fragments
    // Opens the host for `host` and the start-up: 1 open, 0 after a
    // message (the settings and the open host that the built-in commands
    // act on are those of query_transport.h).
    int (*openhost)(const char *name, int family);
};

// The running program's profile; set once at start-up (tests set their own).
extern const interp_profile *interp;
void interp_use(const interp_profile *profile);

// Interpreter state.
extern FILE *current_output;       // stream of the running command
extern volatile sig_atomic_t jump; // non-zero while a handler runs
extern volatile sig_atomic_t interrupted; // set by abortcmd
extern int interactive;            // prompt, and SIGINT returns to it
// Streams for normal output and for messages (standard output and
// standard error; tests point them elsewhere).
extern FILE *interp_stdout;
extern FILE *interp_stderr;

// Reads lines until end of input and runs each through docmd.
void getcmds(void);
// Splits, looks up, converts, redirects and dispatches one command line.
void docmd(const char *cmdline);
// The double-quote tokenizer: at most interp->maxtokens tokens; a second
// token after a keyword beginning with ":" is the rest of the line.
void tokenize(const char *line, char **tokens, int *ntok);
// 0 no match, 1 one match (*cmd set), n > 1 ambiguous.
int findcmd(const char *str, const command_entry *clist1, const command_entry *clist2,
            const command_entry **cmd);
void printusage(const command_entry *xcp, FILE *fp);
// "%s: " program, the message, ": " and the errno text, on the error stream.
void warning(const char *fmt, const char *st1 = "", const char *st2 = "");
// warning, then exit with status 1 (through lib_exit).
[[noreturn]] void error(const char *fmt, const char *st1 = "", const char *st2 = "");
// Prompts on /dev/tty (standard input when it cannot be opened) and reads a
// number of at most 19 characters; 0 when none.
unsigned long getkeyid(const char *keyprompt);
// The SIGINT handler of interactive mode: sets `interrupted`.
void abortcmd(int sig);
// The built-in `help`: the column overview or one command's help.
void help(parsed_command *pcmd, FILE *fp);

// Tests: interpreter state back to its start.
void reset_interp(void);
