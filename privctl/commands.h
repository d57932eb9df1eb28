// privctl's command tables and its interpreter profile, its tokenizer and
// argument conversion, and the built-in commands only privctl has.
#pragma once

#include "interp.h"

extern const command_entry builtins[];  // 13 rows
extern const command_entry opcmds[];    // the 41 operational commands
extern const interp_profile privctl_profile;

// Splits at blanks and tabs only, at most 18 tokens.
void privctl_tokenize(const char *line, char **tokens, int *ntok);
// Numbers: an optional "-" and decimal digits that fit 64 bits, the
// magnitude in uval and the signed number in ival; "-4"/"-6" in an address
// position set the command's family and return -1.
int privctl_getarg(const char *str, int code, command_arg *argp);
// The start of every command: the address family back to the default.
void privctl_command_start(void);

void my_delay(parsed_command *pcmd, FILE *fp);       // [ms], as varquery's delay
void privctl_keyid(parsed_command *pcmd, FILE *fp);  // [n] any 32-bit id; 0: unsigned
