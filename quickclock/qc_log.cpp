// quickclock's logging set-up (see qc_log.h).
#include "qc_log.h"

#include <cstdio>
#include <cstdlib>

#include "logging.h"

// Sends messages to the terminal and to syslog or a file: open_logfile switches the destination
// and, on success, registers cleanup_log, which at exit drops the file and falls back to syslog.
void quickclock_init_logging(const char *program) {
    msyslog_term = TRUE;
    init_logging(program, 0, FALSE);
    msyslog_term_pid = FALSE;
    msyslog_include_timestamp = FALSE;
}

void open_logfile(const char *logfile) {
    static bool registered = false;
    if (change_logfile(logfile, FALSE) == -1) {
        msyslog(LOG_ERR, "Cannot open log file %s, %m", logfile);
        return;
    }
    // atexit runs a function once per registration, so the flag keeps later log file changes from
    // adding more.
    if (!registered) {
        registered = true;
        atexit(cleanup_log);
    }
}

void cleanup_log(void) {
    syslogit = TRUE;
    if (syslog_file != nullptr) {
        fflush(syslog_file);
        if (syslog_file != stdout && syslog_file != stderr)
            fclose(syslog_file);
    }
    syslog_file = nullptr;
    free(syslog_fname);
    syslog_fname = nullptr;
    free(syslog_abs_fname);
    syslog_abs_fname = nullptr;
}
