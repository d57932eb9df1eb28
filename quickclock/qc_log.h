// quickclock's logging: every message also goes to the terminal, without
// process id or time stamp; syslog, or with -l a log file.
#pragma once

void quickclock_init_logging(const char *program);
// Log to the file from now on (cleanup_log runs at exit).
void open_logfile(const char *logfile);
// Back to syslog; the log file flushed, closed and forgotten.
void cleanup_log(void);
