// The long pass phrase reader: prompt on the controlling terminal and read
// one line with echo turned off.
#pragma once

// Writes prompt to /dev/tty, reads one line (at most 256 characters are
// kept, the rest of the line is discarded) with echo off and restores the
// terminal's settings on every path. Returns the text without its newline
// in a static buffer that the next call overwrites (callers clear it after
// use), or NULL when there is no terminal.
char *getpassphrase(const char *prompt);
