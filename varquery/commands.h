// varquery's command tables and its interpreter profile, and the built-in
// commands only varquery has.
#pragma once

#include "interp.h"

extern const command_entry builtins[];  // 18 rows
extern const command_entry opcmds[];    // 40 rows
extern const interp_profile varquery_profile;

// Argument conversion: the library's numbers, "&N" association indexes.
int varquery_getarg(const char *str, int code, command_arg *argp);

void ntp_poll(parsed_command *pcmd, FILE *fp);
void raw(parsed_command *pcmd, FILE *fp);
void cooked(parsed_command *pcmd, FILE *fp);
void authenticate(parsed_command *pcmd, FILE *fp);
void ntpversion(parsed_command *pcmd, FILE *fp);
