// The built-in commands both query programs share. They act on the
// settings and the open host of query_transport.h, opening a host with the
// running profile's openhost (interp.h); messages go to the output stream
// unless noted.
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

// The rows of the built-in commands both programs' tables hold alike, for
// each program's table to place in its own order.
inline constexpr command_entry builtin_row_question = {
    "?", help, {arg_optional | arg_string, 0, 0, 0}, {"command", "", "", ""},
    "tell the use and syntax of commands"};
inline constexpr command_entry builtin_row_help = {
    "help", help, {arg_optional | arg_string, 0, 0, 0}, {"command", "", "", ""},
    "tell the use and syntax of commands"};
inline constexpr command_entry builtin_row_timeout = {
    "timeout", timeout, {arg_optional | arg_unsigned, 0, 0, 0}, {"msec", "", "", ""},
    "set the primary receive time out"};
inline constexpr command_entry builtin_row_delay = {
    "delay", auth_delay, {arg_optional | arg_signed, 0, 0, 0}, {"msec", "", "", ""},
    "set the delay added to encryption time stamps"};
inline constexpr command_entry builtin_row_host = {
    "host", host, {arg_optional | arg_string, arg_optional | arg_string, 0, 0},
    {"-4|-6", "hostname", "", ""}, "specify the host whose NTP server we talk to"};
inline constexpr command_entry builtin_row_passwd = {
    "passwd", passwd, {arg_optional | arg_string, 0, 0, 0}, {"", "", "", ""},
    "specify a password to use for authenticated requests"};
inline constexpr command_entry builtin_row_hostnames = {
    "hostnames", hostnames, {arg_optional | arg_string, 0, 0, 0}, {"yes|no", "", "", ""},
    "specify whether hostnames or net numbers are printed"};
inline constexpr command_entry builtin_row_debug = {
    "debug", setdebug, {arg_optional | arg_string, 0, 0, 0}, {"no|more|less", "", "", ""},
    "set/change debugging level"};
inline constexpr command_entry builtin_row_version = {
    "version", version, {0, 0, 0, 0}, {"", "", "", ""}, "print version number"};

// An "-4" or "-6" argument of type arg_ip_version: 4 or 6 in ival, 1; 0
// after "***Version must be either 4 or 6".
int ip_version_arg(const char *str, command_arg *argp);

// A yes|no switch: no argument shows on_text or off_text, "yes" sets the
// flag, "no" clears it, another word draws "What?" on the error stream.
void yes_no_setting(parsed_command *pcmd, FILE *fp, int *flag, const char *on_text,
                    const char *off_text);
