// The command interpreter of the query programs (see interp.h).
#include "interp.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exit_hook.h"
#include "ntp_readline.h"

// Runs the command loop of a query program: it reads a line, splits it, finds the command,
// converts its arguments and calls the handler with the right output stream. getcmds feeds lines
// to docmd, which does the rest through findcmd and the tokenize and getarg functions of the
// current profile. interp_use has to come first, since the code reads tables, prompt and limits
// through interp without a null test. An interrupt only sets a flag, which docmd and getcmds look
// at and clear between steps. Complaints about a command line go to interp_stderr, apart from the
// output of the command.
const interp_profile *interp = nullptr;
FILE *current_output = nullptr;
// 1 while docmd is inside a handler, 0 otherwise.
volatile sig_atomic_t jump = 0;
volatile sig_atomic_t interrupted = 0;
int interactive = 0;
FILE *interp_stdout = stdout;
FILE *interp_stderr = stderr;

void interp_use(const interp_profile *profile) { interp = profile; }

// Puts the streams and flags back to their starting values; the profile chosen with interp_use
// stays in place.
void reset_interp(void)
{
    current_output = nullptr;
    jump = 0;
    interrupted = 0;
    interactive = 0;
    interp_stdout = stdout;
    interp_stderr = stderr;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }
static bool is_eol(char c) { return c == '\0' || c == '\n' || c == '\r'; }

// The tokens point into a static buffer that the next call overwrites, so they serve one command
// at a time. A line such as rv 0 "a b" gives three tokens: rv, 0 and a b.
void tokenize(const char *line, char **tokens, int *ntok)
{
    // Each token with its zero octet; a line shorter than MAXLINE always fits.
    static char tspace[MAXLINE + MAXTOKENS_ANY];
    char *sp = tspace;
    char *const splast = tspace + sizeof(tspace) - 1;  // room for the last zero
    auto put = [&](char c) {
        if (sp < splast)
            *sp++ = c;
    };
    const char *cp = line;
    // docmd's token array has MAXTOKENS_ANY places, so a profile asking for more is held to that.
    // Text after the last permitted token is not looked at.
    const int maxtok = std::min(interp->maxtokens, MAXTOKENS_ANY);

    *ntok = 0;
    while (*ntok < maxtok) {
        while (is_blank(*cp))
            cp++;
        if (is_eol(*cp))
            break;
        tokens[*ntok] = sp;
        // This test comes before the one for quotes, so quotation marks in a configuration text
        // are passed on unchanged.
        if (*ntok == 1 && tokens[0][0] == ':') {
            // a configuration text: the rest of the line, blanks included
            while (!is_eol(*cp))
                put(*cp++);
        } else if (*cp == '"') {
            // The marks are dropped and the blanks between them kept. A missing closing mark ends
            // the token at the end of the line, and "" yields an empty token.
            cp++;
            while (*cp != '"' && !is_eol(*cp))
                put(*cp++);
            if (*cp == '"')
                cp++;
        } else {
            // A quotation mark also ends a plain token, so ab"c d" becomes two tokens, ab and c d.
            while (!is_blank(*cp) && *cp != '"' && !is_eol(*cp))
                put(*cp++);
        }
        *sp++ = '\0';
        ++*ntok;
    }
}

// Returns 0 for no match, 1 with *cmd set, or the number of keywords that share the prefix; *cmd
// is left untouched unless the result is 1.
int findcmd(const char *str, const command_entry *clist1, const command_entry *clist2,
            const command_entry **cmd)
{
    const size_t clen = std::strlen(str);
    int nmatch = 0;
    const command_entry *nearmatch = nullptr;
    for (const command_entry *clist : {clist1, clist2}) {
        if (clist == nullptr)
            continue;
        for (const command_entry *cl = clist; cl->keyword != nullptr; cl++) {
            if (std::strncmp(cl->keyword, str, clen) != 0)
                continue;
            // An exact match wins at once, whatever was counted before. Without this "host" would
            // be ambiguous, being a prefix of "hostnames" too. The strncmp above has shown that
            // the keyword has at least clen characters, so the index is within it.
            if (cl->keyword[clen] == '\0') {
                *cmd = cl;
                return 1;
            }
            nmatch++;
            nearmatch = cl;
        }
    }
    if (nmatch == 1) {
        *cmd = nearmatch;
        return 1;
    }
    return nmatch;
}

// Arguments end at the first arg_none, and optional ones are bracketed: varquery's poll prints as
// "usage: poll [ n ] [ verbose ]".
void printusage(const command_entry *xcp, FILE *fp)
{
    std::fprintf(fp, "usage: %s", xcp->keyword);
    bool family_shown = false;
    for (int i = 0; i < MAXARGS && xcp->arg[i] != arg_none; i++) {
        if (interp->usage_family_switch && !family_shown &&
            (xcp->arg[i] & ~arg_optional) == arg_address) {
            std::fputs(" [ -4|-6 ]", fp);
            family_shown = true;
        }
        if (xcp->arg[i] & arg_optional)
            std::fprintf(fp, " [ %s ]", xcp->desc[i]);
        else
            std::fprintf(fp, " %s", xcp->desc[i]);
    }
    std::fputc('\n', fp);
}

void docmd(const char *cmdline)
{
    // tokenize relies on this limit: its buffer holds a line shorter than MAXLINE plus one zero
    // for each token.
    if (std::strlen(cmdline) >= MAXLINE) {
        std::fprintf(interp_stderr, "***Command ignored, more than %d characters:\n%s\n",
                     static_cast<int>(MAXLINE - 1), cmdline);
        return;
    }
    if (interp->command_start != nullptr)
        interp->command_start();

    char *tokens[MAXTOKENS_ANY];
    int ntok;
    interp->tokenize(cmdline, tokens, &ntok);
    if (ntok == 0)
        return;

    const command_entry *xcmd = nullptr;
    int i = findcmd(tokens[0], interp->builtins, interp->opcmds, &xcmd);
    if (i == 0) {
        std::fprintf(interp_stderr, "***Command `%s' unknown\n", tokens[0]);
        return;
    }
    if (i > 1) {
        std::fprintf(interp_stderr, "***Command `%s' ambiguous\n", tokens[0]);
        return;
    }

    if (!interp->extra_args_as_text) {
        for (i = MAXARGS + 1; i < ntok; i++)
            std::fprintf(interp_stderr, "***Extra arg `%s' ignored\n", tokens[i]);
    }

    parsed_command pcmd{};
    pcmd.keyword = tokens[0];
    int ti = 1;  // next token
    // i counts the positions in the row and ti the tokens. Only a converted argument advances i
    // and nargs, so argval is filled without gaps.
    for (i = 0; i < MAXARGS && xcmd->arg[i] != arg_none;) {
        const bool optional = (xcmd->arg[i] & arg_optional) != 0;
        if (ti >= ntok) {
            // A missing required argument ends the command with its usage line; a missing optional
            // one ends the loop, and the handler sees a smaller nargs.
            if (!optional) {
                printusage(xcmd, interp_stderr);
                return;
            }
            break;
        }
        // A ">" begins the redirection only where the argument could be left out; in a required
        // position it is taken as the argument's own text.
        if (optional && tokens[ti][0] == '>')
            break;
        command_arg *arg = &pcmd.argval[pcmd.nargs];
        *arg = command_arg{};
        arg->string = tokens[ti];
        int rval = interp->getarg(tokens[ti], xcmd->arg[i], arg);
        ti++;
        if (rval == -1)
            continue;  // a family switch: the next token is tried for this position
        if (rval == 0)
            return;
        arg->type = static_cast<u_char>(xcmd->arg[i] & ~arg_optional);
        pcmd.nargs++;
        i++;
    }
    // In this mode the tokens left over are passed on as strings, up to the profile's limit or the
    // first one starting with ">".
    if (interp->extra_args_as_text) {
        const int maxargs = std::min(interp->maxargs, MAXARGS_ANY);
        while (ti < ntok && static_cast<int>(pcmd.nargs) < maxargs && tokens[ti][0] != '>') {
            command_arg *arg = &pcmd.argval[pcmd.nargs++];
            *arg = command_arg{};
            arg->type = arg_string;
            arg->string = tokens[ti++];
        }
    }

    FILE *redirect = nullptr;
    if (ti < ntok && tokens[ti][0] == '>') {
        const char *fname = nullptr;
        // Both ">file" and "> file" are accepted.
        if (tokens[ti][1] != '\0')
            fname = tokens[ti] + 1;
        else if (ti + 1 < ntok)
            fname = tokens[ti + 1];
        if (fname == nullptr) {
            std::fputs("***No file for redirect\n", interp_stderr);
            return;
        }
        // Mode "w" empties an existing file even if the handler then writes nothing. If the open
        // fails the handler is not run.
        redirect = std::fopen(fname, "w");
        if (redirect == nullptr) {
            int err = errno;
            std::fprintf(interp_stderr, "***Error opening %s: %s\n", fname, std::strerror(err));
            return;
        }
        current_output = redirect;
    } else {
        current_output = interp_stdout;
    }

    jump = 1;
    xcmd->handler(&pcmd, current_output);
    jump = 0;
    if (interrupted) {
        // the command was interrupted: what it wrote stays, the prompt returns
        std::fflush(interp_stdout);
        std::fputc('\n', interp_stderr);
        std::fflush(interp_stderr);
        interrupted = 0;
    }
    if (redirect != nullptr)
        std::fclose(redirect);
    // Reassigned because the redirection file has just been closed and current_output must not go
    // on pointing to it.
    current_output = interp->clear_output_after ? nullptr : interp_stdout;
}

void getcmds(void)
{
    ntp_readline_init(interactive ? interp->prompt : nullptr);
    ntp_readline_watch(&interrupted, SIGINT);
    for (;;) {
        int count = 0;
        char *line = ntp_readline(&count);
        if (line == nullptr) {
            // A null line means either an interrupt, after which reading goes on, or the end of
            // the input, which ends the loop.
            if (count == NTP_READLINE_INTERRUPTED) {
                // an interrupt at the prompt: its newline is written, reading goes on
                interrupted = 0;
                continue;
            }
            break;
        }
        // An interrupt that arrived while this line was read is cleared here; otherwise docmd
        // would take it for an interruption of the new command.
        if (interrupted) {
            std::fputc('\n', interp_stderr);
            interrupted = 0;
        }
        docmd(line);
        // Each line belongs to the caller and is released once docmd is done with it.
        std::free(line);
    }
    ntp_readline_watch(nullptr, 0);
    ntp_readline_uninit();
}

void warning(const char *fmt, const char *st1, const char *st2)
{
    // errno is saved first because the output calls below may change it.
    int err = errno;
    std::fprintf(interp_stderr, "%s: ", interp->progname);
    std::fprintf(interp_stderr, fmt, st1, st2);
    std::fprintf(interp_stderr, ": %s\n", std::strerror(err));
}

void error(const char *fmt, const char *st1, const char *st2)
{
    warning(fmt, st1, st2);
    std::fflush(interp_stdout);
    lib_exit(1);
}

unsigned long getkeyid(const char *keyprompt)
{
    // The terminal is opened directly so that the question can be answered even when commands come
    // from a pipe or file; stdin is the fallback.
    FILE *fi = std::fopen("/dev/tty", "r+");
    const bool tty = fi != nullptr;
    if (!tty)
        fi = stdin;
    std::fputs(keyprompt, interp_stderr);
    std::fflush(interp_stderr);

    char pbuf[20];
    size_t n = 0;
    int c = EOF;
    // The room in pbuf is tested before a character is read, so none is taken and then lost when
    // 19 are stored.
    while (n < sizeof(pbuf) - 1 && (c = std::getc(fi)) != EOF && c != '\n')
        pbuf[n++] = static_cast<char>(c);
    pbuf[n] = '\0';
    // the rest of an overlong answer is not left to be read as a command
    while (n == sizeof(pbuf) - 1 && c != EOF && c != '\n')
        c = std::getc(fi);
    if (tty)
        std::fclose(fi);
    else if (std::ferror(fi))
        std::clearerr(fi);

    // the decimal number at its start, ULONG_MAX when it does not fit
    const char *p = pbuf;
    while (*p == ' ' || *p == '\t')
        p++;
    unsigned long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // The limit leaves room for any next digit, so v * 10 + 9 cannot overflow. Reading stops
        // at the first other character: "12ab" gives 12, and text without leading digits gives 0,
        // which passwd treats as no ID.
        if (v > (ULONG_MAX - 9) / 10)
            return ULONG_MAX;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
    }
    return v;
}

// Runs as a signal handler, so it does no more than set a flag.
void abortcmd(int sig)
{
    (void)sig;
    interrupted = 1;
}

void help(parsed_command *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::vector<const char *> list;
        size_t longest = 0;
        for (const command_entry *clist : {interp->builtins, interp->opcmds}) {
            for (const command_entry *xcp = clist; xcp != nullptr && xcp->keyword != nullptr;
                 xcp++) {
                if (std::strcmp(xcp->keyword, "?") == 0)
                    continue;
                // This leaves only the inner loop, but the list stays full, so the second table
                // adds nothing either.
                if (static_cast<int>(list.size()) >= interp->help_max_keywords)
                    break;
                list.push_back(xcp->keyword);
                longest = std::max(longest, std::strlen(xcp->keyword));
            }
        }
        std::sort(list.begin(), list.end(),
                  [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
        const int width = static_cast<int>(longest) + 1;
        const int cols = std::max(1, interp->help_width / width);
        const int words = static_cast<int>(list.size());
        // Rounded up so that a partly filled last column still gets its rows. With varquery's 57
        // keywords, the longest having 16 characters, width is 17, cols is 76 / 17 = 4 and rows is
        // (57 + 3) / 4 = 15.
        const int rows = (words + cols - 1) / cols;
        std::fprintf(fp, "%s commands:\n", interp->progname);
        for (int row = 0; row < rows; row++) {
            // Stepping by rows makes the sorted list read down the columns: with 15 rows, the
            // first line shows words 0, 15, 30 and 45.
            for (int word = row; word < words; word += rows)
                std::fprintf(fp, "%-*.*s", width, width - 1, list[word]);
            std::fputc('\n', fp);
        }
        return;
    }

    const char *cmd = pcmd->argval[0].string;
    const command_entry *xcp = nullptr;
    int n = findcmd(cmd, interp->builtins, interp->opcmds, &xcp);
    if (n == 0) {
        std::fprintf(interp_stderr, "Command `%s' is unknown\n", cmd);
        return;
    }
    if (n > 1) {
        std::fprintf(interp_stderr, "Command `%s' is ambiguous\n", cmd);
        return;
    }
    std::fprintf(fp, "function: %s\n", xcp->comment);
    printusage(xcp, fp);
}
