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
