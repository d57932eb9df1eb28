// The built-in commands both query programs share. They act on the
// running profile's settings and host operations (interp.h); messages go
// to the output stream unless noted.
#pragma once

#include "interp.h"

void timeout(parsed_command *pcmd, FILE *fp);    // [ms] primary reply timeout
void auth_delay(parsed_command *pcmd, FILE *fp); // [ms] delay_time, may be negative
void host(parsed_command *pcmd, FILE *fp);       // [-4|-6] [name]
void passwd(parsed_command *pcmd, FILE *fp);     // [password]; asks when none
void hostnames(parsed_command *pcmd, FILE *fp);  // [yes|no]
void setdebug(parsed_command *pcmd, FILE *fp);   // [no|more|less]
void quit(parsed_command *pcmd, FILE *fp);       // closes the host, exits 0
void keyid(parsed_command *pcmd, FILE *fp);      // [n] up to 65535; 0 clears it
void version(parsed_command *pcmd, FILE *fp);    // the version text
void keytype(parsed_command *pcmd, FILE *fp);    // [name] a digest type

// A yes|no switch: no argument shows on_text or off_text, "yes" sets the
// flag, "no" clears it, another word draws "What?" on the error stream.
void yes_no_setting(parsed_command *pcmd, FILE *fp, int *flag, const char *on_text,
                    const char *off_text);
