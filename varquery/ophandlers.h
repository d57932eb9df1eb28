// Handlers of varquery's operational commands (the opcmds table). Each
// takes the parsed command and the output stream.
#pragma once

#include <cstdio>

#include "interp.h"

// Handlers that take a parsed command and a stream, with one signature so that a single function
// pointer type can hold any of them. They return void, so the caller learns of a failure only from
// the text a handler prints.
void saveconfig(parsed_command *pcmd, FILE *fp);
void associations(parsed_command *pcmd, FILE *fp);
void passociations(parsed_command *pcmd, FILE *fp);
void lassociations(parsed_command *pcmd, FILE *fp);
void lpassociations(parsed_command *pcmd, FILE *fp);
void addvars(parsed_command *pcmd, FILE *fp);
void rmvars(parsed_command *pcmd, FILE *fp);
void clearvars(parsed_command *pcmd, FILE *fp);
void showvars(parsed_command *pcmd, FILE *fp);
void readlist(parsed_command *pcmd, FILE *fp);
void writelist(parsed_command *pcmd, FILE *fp);
void readvar(parsed_command *pcmd, FILE *fp);
void writevar(parsed_command *pcmd, FILE *fp);
void mreadlist(parsed_command *pcmd, FILE *fp);
void mreadvar(parsed_command *pcmd, FILE *fp);
void clocklist(parsed_command *pcmd, FILE *fp);
void clockvar(parsed_command *pcmd, FILE *fp);
void pstats(parsed_command *pcmd, FILE *fp);
void peers(parsed_command *pcmd, FILE *fp);
void lpeers(parsed_command *pcmd, FILE *fp);
void opeers(parsed_command *pcmd, FILE *fp);
void lopeers(parsed_command *pcmd, FILE *fp);
void config(parsed_command *pcmd, FILE *fp);
void config_from_file(parsed_command *pcmd, FILE *fp);
void mrulist(parsed_command *pcmd, FILE *fp);
// Rows are told apart by index and printed at 12 fields. After a complete row 3, index 7 starts a
// new row; with row 3 only partly filled, index 7 aborts the listing.
void ifstats(parsed_command *pcmd, FILE *fp);
// Four fields make a row; flags without a value still count as one, shown as empty text.
void reslist(parsed_command *pcmd, FILE *fp);
void sysinfo(parsed_command *pcmd, FILE *fp);
void kerninfo(parsed_command *pcmd, FILE *fp);
void sysstats(parsed_command *pcmd, FILE *fp);
void monstats(parsed_command *pcmd, FILE *fp);
void authinfo(parsed_command *pcmd, FILE *fp);
void iostats(parsed_command *pcmd, FILE *fp);
void timerstats(parsed_command *pcmd, FILE *fp);
