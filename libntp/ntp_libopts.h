// Glue between the option library (AutoOpts) and the programs.
#pragma once

#include <autoopts/options.h>

// The program's version banner (name, version, build stamp); each program
// that uses the option library defines it.
extern const char *Version;

// Runs the option library over the command line; returns the index of the
// first operand.
int ntpOptionProcess(tOptions *pOpts, int argc, char **argv);
// Procedure of the "version" option: prints Version and a newline on
// standard output and exits with status 0 (through lib_exit).
void ntpOptionPrintVersion(tOptions *pOpts, tOptDesc *pOD);
