// The modem control lines of a serial device (RTS, DTR, DSR, CD, ...: the
// TIOCM_* bits), read and changed through one table of calls. The default
// table makes the real ioctls (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC);
// tests install a double, since pseudo-terminals refuse all four (ENOTTY).
// Each call returns 0, or -1 with errno set. Main loop only.
#pragma once

struct modem_lines {
    int (*get)(int fd, int *bits);  // TIOCMGET: the lines now
    int (*set)(int fd, int bits);   // TIOCMSET: the lines to these
    int (*bis)(int fd, int bits);   // TIOCMBIS: raise these
    int (*bic)(int fd, int bits);   // TIOCMBIC: drop these
};

// The real ioctls.
extern const struct modem_lines modem_lines_real;

// Installs a table (null: the real one); returns the one it replaces.
const struct modem_lines *modem_lines_install(const struct modem_lines *table);
// Back to the real table.
void modem_lines_reset(void);

// Calls through the table in use.
int modem_tiocmget(int fd, int *bits);
int modem_tiocmset(int fd, int bits);
int modem_tiocmbis(int fd, int bits);
int modem_tiocmbic(int fd, int bits);
