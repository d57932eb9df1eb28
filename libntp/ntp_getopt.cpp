// Single-character switch parser (see ntp_getopt.h).
#include "ntp_getopt.h"

#include <cstdio>
#include <cstring>

// Hands out one switch character per call. scan keeps the unread rest of the current word, so
// "-ab" takes two calls before the next word is loaded. ntp_optind already points past the word
// being scanned, which is where a separate argument is found. Arguments are returned as pointers
// into argv, not copies.
int ntp_optind = 1;
char *ntp_optarg = nullptr;
int ntp_optopt = 0;
int ntp_opterr = 1;

static const char *prog = "";     // argv[0], for messages
static char *scan = nullptr;      // pending switch characters

void ntp_getopt_reset()
{
    ntp_optind = 1;
    ntp_optarg = nullptr;
    ntp_optopt = 0;
    ntp_opterr = 1;
    prog = "";
    scan = nullptr;
}

int badopt(const char *mess, int ch)
{
    if (ntp_opterr) {
        fputs(prog, stderr);
        fputs(mess, stderr);
        putc(ch, stderr);
        putc('\n', stderr);
    }
    return '?';
}

int ntp_getopt(int argc, char *const argv[], const char *optstring)
{
    prog = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    ntp_optarg = nullptr;
    if (ntp_optind == 0) {
        scan = nullptr;
        ntp_optind = 1;
    }

    if (scan == nullptr || *scan == '\0') {
        if (ntp_optind >= argc || argv[ntp_optind] == nullptr)
            return -1;
        char *arg = argv[ntp_optind];
        if (arg[0] != '-' || arg[1] == '\0')
            return -1;
        if (std::strcmp(arg, "--") == 0) {
            ntp_optind++;
            return -1;
        }
        scan = arg + 1;
        ntp_optind++;
    }

    const int c = static_cast<unsigned char>(*scan++);
    ntp_optopt = c;
    const char *place = std::strchr(optstring, c);
    // A ':' would be found in optstring as a marker, and '?' is the error result, so neither can
    // be a switch.
    if (c == ':' || c == '?' || place == nullptr)
        return badopt(": unknown option -", c);

    if (place[1] == ':') {
        // With "f:" both "-fx" and "-f x" give "x".
        if (*scan != '\0') {
            ntp_optarg = scan;
            scan = nullptr;
        } else if (ntp_optind >= argc) {
            return badopt(": option requires argument -", c);
        } else {
            ntp_optarg = argv[ntp_optind++];
        }
    }
    return c;
}
