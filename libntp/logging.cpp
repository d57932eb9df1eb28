// Logging and printing with "%m" expansion.
#include "logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "calendar.h"
#include "cmn_assert.h"
#include "iosignal.h"

// Logging works in two stages: the format is rewritten with the error text in place, then ordinary
// printf formatting fills a buffer or a stream. msyslog formats into a local buffer and passes it
// to addto_syslog, which picks the destinations from the variables below at each call.
// change_logfile sets the stream, its two names and syslogit together, so these four have to stay
// in step. init_logging supplies the program name for the line prefixes. The state is
// process-wide, with no locking of its own.
int syslogit = TRUE;
FILE *syslog_file = nullptr;
char *syslog_fname = nullptr;
char *syslog_abs_fname = nullptr;
int msyslog_term = FALSE;
int msyslog_term_pid = TRUE;
int msyslog_include_timestamp = TRUE;
const char *progname = nullptr;
u_int32 ntp_syslogmask = ~(u_int32)0;
int debug = 0;

static char *progname_copy = nullptr;  // the copy init_logging made
static int was_daemon = FALSE;         // a daemon flag was given in this process

enum {
    FMT_BUFSIZE = 256,  // format copy and error text
    MSG_BUFSIZE = 1024, // one message
    CWD_BUFSIZE = 512,
};

void errno_to_str(int err, char *buf, size_t bufsiz) {
    if (bufsiz == 0) return;
    // strerrordesc_np has no text for a number the system does not know.
    const char *pstatic = strerrordesc_np(err);
    if (pstatic != nullptr)
        snprintf(buf, bufsiz, "%s", pstatic);
    else
        snprintf(buf, bufsiz, "%s(%d): errno %d", "strerror", err, errno);
}

// Copy fmt into nfmt, replacing "%m" with the text of errval. A text that
// does not fit is left out whole; the copy is always terminated.
static void format_errmsg(char *nfmt, size_t lennfmt, const char *fmt, int errval) {
    char errmsg[FMT_BUFSIZE];
    char *n = nfmt;
    char *const end = nfmt + lennfmt - 1;  // room for the terminating zero
    char c;

    // One byte is kept for the zero, so a 256-byte copy holds at most 255 characters and the rest
    // of a longer format is dropped.
    while (n < end && (c = *fmt++) != '\0') {
        if (c != '%') {
            *n++ = c;
            continue;
        }
        c = *fmt++;
        // Other conversions are copied with both characters at once. Thus "%%m" stays "%%m" and
        // later prints as "%m" instead of being expanded.
        if (c != 'm') {
            *n++ = '%';
            // The format ended in a lone '%'. Leave now, because fmt already points past the
            // terminator and must not be read again.
            if (c == '\0') break;
            if (n < end) *n++ = c;
            continue;
        }
        errno_to_str(errval, errmsg, sizeof(errmsg));
        size_t len = strlen(errmsg);
        if (len <= static_cast<size_t>(end - n)) {
            memcpy(n, errmsg, len);
            n += len;
        }
    }
    *n = '\0';
}

// The program name's last path component, recomputed when progname changes.
static const char *prog_component(void) {
    static const char *prevcall_progname = nullptr;
    static const char *prog = "";
    // The cache compares addresses, not text. init_logging allocates the new name before it frees
    // the old one, so a new name has a new address and is noticed here.
    if (progname != prevcall_progname) {
        prevcall_progname = progname;
        if (progname == nullptr) {
            prog = "";
        } else {
            const char *slash = strrchr(progname, '/');
            prog = slash != nullptr ? slash + 1 : progname;
        }
    }
    return prog;
}

// Write one formatted message to its destinations.
static void addto_syslog(int level, const char *msg) {
    REQUIRE_NOT_IN_SIGIO_HANDLER("msyslog");
    bool log_to_term = msyslog_term || debug > 0;
    bool log_to_file = false;

    // Syslog wins over an open file, and the file over the terminal. With neither available the
    // terminal is switched on, so that the message is not lost.
    if (syslogit)
        syslog(level, "%s", msg);
    else if (syslog_file != nullptr)
        log_to_file = true;
    else
        log_to_term = true;
    // Syslog alone needs none of the prefix work below.
    if (!log_to_term && !log_to_file) return;

    const char *prog = prog_component();
    const char *human_time = msyslog_include_timestamp ? humanlogtime() : nullptr;
    // File lines carry the pid in every case; msyslog_term_pid governs terminal lines only.
    int pid = (msyslog_term_pid || log_to_file) ? static_cast<int>(getpid()) : 0;
    size_t len = strlen(msg);
    const char *nl_or_empty = (len == 0 || msg[len - 1] != '\n') ? "\n" : "";

    if (log_to_term) {
        // Lower numbers are more severe: LOG_ERR and below go to stderr, LOG_WARNING and above to
        // stdout.
        FILE *term_file = level <= LOG_ERR ? stderr : stdout;
        if (human_time != nullptr) fprintf(term_file, "%s ", human_time);
        if (msyslog_term_pid) fprintf(term_file, "%s[%d]: ", prog, pid);
        fprintf(term_file, "%s%s", msg, nl_or_empty);
        fflush(term_file);
    }
    if (log_to_file) {
        if (human_time != nullptr) fprintf(syslog_file, "%s ", human_time);
        fprintf(syslog_file, "%s[%d]: %s%s", prog, pid, msg, nl_or_empty);
        fflush(syslog_file);
    }
}

int mvsnprintf(char *buf, size_t bufsiz, const char *fmt, va_list ap) {
    // Saved before anything else runs, since later library calls may overwrite errno.
    int errval = errno;
    char nfmt[FMT_BUFSIZE];
    format_errmsg(nfmt, sizeof(nfmt), fmt, errval);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return vsnprintf(buf, bufsiz, nfmt, ap);
#pragma GCC diagnostic pop
}

int msnprintf(char *buf, size_t bufsiz, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = mvsnprintf(buf, bufsiz, fmt, ap);
    va_end(ap);
    return rc;
}

int mvfprintf(FILE *fp, const char *fmt, va_list ap) {
    int errval = errno;
    char nfmt[FMT_BUFSIZE];
    format_errmsg(nfmt, sizeof(nfmt), fmt, errval);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return vfprintf(fp, nfmt, ap);
#pragma GCC diagnostic pop
}

int mfprintf(FILE *fp, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = mvfprintf(fp, fmt, ap);
    va_end(ap);
    return rc;
}

int mprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = mvfprintf(stdout, fmt, ap);
    va_end(ap);
    return rc;
}

void msyslog(int level, const char *fmt, ...) {
    char buf[MSG_BUFSIZE];
    va_list ap;
    va_start(ap, fmt);
    mvsnprintf(buf, sizeof(buf), fmt, ap);  // errno is still the caller's here
    va_end(ap);
    addto_syslog(level, buf);
}

void init_logging(const char *name, u_int32 def_syslogmask, int is_daemon) {
    // All ones means that no mask has been chosen yet. A mask set earlier is kept, and a default
    // of 0 leaves the mask unconfigured.
    if (ntp_syslogmask == ~(u_int32)0 && def_syslogmask != 0) ntp_syslogmask = def_syslogmask;

    const char *slash = strrchr(name, '/');
    char *old_copy = progname_copy;
    // The new copy is made before the old one is freed, so name may point into the old copy.
    // "/usr/sbin/ntpd" is stored as "ntpd".
    progname_copy = estrdup(slash != nullptr ? slash + 1 : name);
    progname = progname_copy;

    // The flag is sticky: a later call without is_daemon still opens syslog with LOG_DAEMON.
    if (is_daemon) was_daemon = TRUE;
    // syslog keeps the identity pointer: the old copy goes only after this.
    openlog(progname, LOG_PID | LOG_NDELAY, was_daemon ? LOG_DAEMON : 0);
    setlogmask(LOG_UPTO(LOG_DEBUG));
    free(old_copy);
}

int change_logfile(const char *fname, int leave_crumbs) {
    REQUIRE(fname != nullptr);

    if (syslog_file != nullptr && syslog_fname != nullptr && strcmp(fname, syslog_fname) == 0)
        return 0;

    FILE *new_file;
    char *abs_fname;
    bool reopen = false;
    if (strcmp(fname, "stderr") == 0) {
        new_file = stderr;
        abs_fname = estrdup(fname);
    } else if (strcmp(fname, "stdout") == 0) {
        new_file = stdout;
        abs_fname = estrdup(fname);
    } else {
        const char *log_fname = fname;
        if (syslog_fname != nullptr && strcmp(fname, syslog_fname) == 0) {
            // The name is known but its stream is gone. Using the name opened last time reaches
            // the same path even if the working directory has changed since.
            log_fname = syslog_abs_fname;
            reopen = true;
        }
        char cwd[CWD_BUFSIZE];
        if (!reopen && log_fname[0] != '/' && getcwd(cwd, sizeof(cwd)) != nullptr) {
            size_t cd_octets = strlen(cwd);
            if (cd_octets > 1 && cwd[cd_octets - 1] == '/') cwd[--cd_octets] = '\0';
            // Directory, slash, name and terminating zero: "/var/log" with "ntp.log" needs 8 + 1 +
            // 7 + 1 = 17 bytes. If getcwd fails, the relative name is opened as it stands.
            size_t octets = cd_octets + 1 + strlen(log_fname) + 1;
            abs_fname = static_cast<char *>(emalloc(octets));
            snprintf(abs_fname, octets, "%s/%s", cwd, log_fname);
        } else {
            abs_fname = estrdup(log_fname);
        }
        if (debug > 0) mprintf("attempting to open log %s\n", abs_fname);
        new_file = fopen(abs_fname, "a");
    }

    if (new_file == nullptr) {
        int saved = errno;  // the caller reports it with "%m"
        free(abs_fname);
        errno = saved;
        return -1;
    }

    // Logged before the switch, so the notice ends up in the old destination and tells its reader
    // where to look next. Reopening while syslog is already off stays silent.
    if (leave_crumbs && (syslogit || !reopen))
        msyslog(LOG_NOTICE, "switching logging to file %s", abs_fname);

    // The standard streams are never closed here, nor is a stream that shares its descriptor with
    // the new one.
    if (syslog_file != nullptr && syslog_file != stderr && syslog_file != stdout &&
        fileno(syslog_file) != fileno(new_file))
        fclose(syslog_file);
    syslog_file = new_file;

    if (reopen) {
        free(abs_fname);
    } else {
        // fname may be syslog_fname itself ("stderr" after a close): copy first.
        char *fname_copy = estrdup(fname);
        free(syslog_fname);
        free(syslog_abs_fname);
        syslog_fname = fname_copy;
        syslog_abs_fname = abs_fname;
    }
    // Reached only after a successful open; a failure returns earlier and leaves the old
    // destination in use.
    syslogit = FALSE;
    return 0;
}

void setup_logfile(const char *name) {
    // The argument counts only while no log file name is set; after that the stored name is used
    // and the argument ignored.
    if (syslog_fname == nullptr && name != nullptr) {
        if (change_logfile(name, TRUE) == -1)
            msyslog(LOG_ERR, "Cannot open log file %s, %m", name);
    } else if (syslog_fname != nullptr) {
        if (change_logfile(syslog_fname, FALSE) == -1)
            msyslog(LOG_ERR, "Cannot reopen log file %s, %m", syslog_fname);
    }
}

void logging_reset(void) {
    if (syslog_file != nullptr && syslog_file != stderr && syslog_file != stdout)
        fclose(syslog_file);
    syslog_file = nullptr;
    free(syslog_fname);
    free(syslog_abs_fname);
    syslog_fname = syslog_abs_fname = nullptr;
    syslogit = TRUE;
    msyslog_term = FALSE;
    msyslog_term_pid = TRUE;
    msyslog_include_timestamp = TRUE;
    // Back to the unconfigured value, so that the next init_logging can apply its default mask
    // again.
    ntp_syslogmask = ~(u_int32)0;
    debug = 0;
    was_daemon = FALSE;
}
