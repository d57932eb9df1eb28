// Glue between the option library (AutoOpts) and the programs.
#pragma once

#include <autoopts/options.h>

// The program's version banner (name, version, build stamp); each program
// that uses the option library defines it.
extern const char *Version;

// What an operand in the program's environment variable does: most
// programs refuse it; those that ignore their operands ignore it there too.
enum class env_operands { refused, ignored };

// Checks the program's environment variable (its upper-case name, as the
// option library reads it) as a command line with the error stop on:
// unknown options, unbalanced quotes or a refused operand end the program
// with the library's message, usage and status 1. Called by
// ntpOptionProcess.
void check_environment_options(tOptions *opts, char *prog,
                               env_operands operands = env_operands::refused);
// Set while that check runs its pass: an option procedure whose effect lies
// outside the option state (a program's command list) does nothing then,
// as the library's own pass runs it again.
extern int ntp_environment_check;
// Runs the option library over the command line (after the environment
// check above); returns the index of the first operand.
int ntpOptionProcess(tOptions *pOpts, int argc, char **argv,
                     env_operands operands = env_operands::refused);
// Procedure of the "version" option: prints Version and a newline on
// standard output and exits with status 0 (through lib_exit).
void ntpOptionPrintVersion(tOptions *pOpts, tOptDesc *pOD);
