// The text of a mode 6 configuration request on its way to the
// configuration scanner, and the errors coming back.
//
// The mode 6 server fills `buffer` (newline-terminated text, then a NUL) and
// zeroes the three counters; the scanner reads from `pos`; yyerror appends
// "column %d %s" messages to `err_msg` at `err_pos` (at most 1023 characters
// and a NUL) and counts every message in `no_errors`.
#pragma once

#define MAXLINE 1024  // request and error text, terminating NUL included

struct REMOTE_CONFIG_INFO {
    char buffer[MAXLINE];   // request text
    char err_msg[MAXLINE];  // reply text: appended error messages
    int pos;                // scanner's read position in buffer
    int err_pos;            // octets used in err_msg
    int no_errors;          // number of errors reported
};
static_assert(sizeof(REMOTE_CONFIG_INFO) == 2060, "remote_config is 2060 octets");

extern REMOTE_CONFIG_INFO remote_config;

// Appends "column %d %s" to err_msg (cut to the room left) and counts it.
void remote_config_append_error(int column, const char *msg);
// Tests: an empty request and no errors.
void remote_config_reset(void);
