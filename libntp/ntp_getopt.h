// Single-character switch parser for the small utilities.
//
// ntp_getopt(argc, argv, optstring) returns the next switch character, or
// -1 at the first operand, at a lone "-" and after "--" (which it consumes).
// A character followed by ':' in optstring takes an argument, from the rest
// of its word or from the next word, left in ntp_optarg. An unknown switch
// or a missing argument is reported on standard error (when ntp_opterr is
// not 0) and gives '?'. Setting ntp_optind to 0 restarts the parse.
#pragma once

extern int ntp_optind;   // index of the next argument
extern char *ntp_optarg; // argument of the last switch, or nullptr
extern int ntp_optopt;   // the last switch character
extern int ntp_opterr;   // print messages when not 0

int ntp_getopt(int argc, char *const argv[], const char *optstring);

// Writes "<program><mess><ch>\n" to standard error when ntp_opterr is set;
// returns '?'.
int badopt(const char *mess, int ch);

// Back to the start state (tests).
void ntp_getopt_reset();
