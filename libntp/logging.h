// Logging and printing with "%m" expansion ("%m" becomes the text of the
// errno value current at the call). msyslog writes to syslog, to a log file
// or to the terminal; mprintf and friends print and format text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <syslog.h>

#include "ntp_types.h"

// --- logging state
extern int syslogit;                  // messages go to syslog (1)
extern FILE *syslog_file;             // open log file, or stderr/stdout (none)
extern char *syslog_fname;            // log file name as last requested
extern char *syslog_abs_fname;        // the name actually opened
extern int msyslog_term;              // also write every message to the terminal (0)
extern int msyslog_term_pid;          // terminal lines carry "name[pid]: " (1)
extern int msyslog_include_timestamp; // terminal and file lines begin with the time (1)
extern const char *progname;          // program name set by init_logging
extern u_int32 ntp_syslogmask;        // log category mask; all ones: not configured
// debug level; above 0 also logs to the terminal. Read by the signal
// handlers; written by the main line only.
extern int debug;

// Log category mask: class shift plus item bit.
#define NLOG_INFO 0x1
#define NLOG_EVENT 0x2
#define NLOG_STATUS 0x4
#define NLOG_STATIST 0x8
#define NLOG_OSYS 0
#define NLOG_OPEER 4
#define NLOG_OCLOCK 8
#define NLOG_OSYNC 12
#define NLOG_SYSMASK 0x000F
#define NLOG_PEERMASK 0x00F0
#define NLOG_CLOCKMASK 0x0F00
#define NLOG_SYNCMASK 0xF000
#define NLOG_SYSINFO 0x0001
#define NLOG_SYSEVENT 0x0002
#define NLOG_SYSSTATUS 0x0004
#define NLOG_SYSSTATIST 0x0008
#define NLOG_PEERINFO 0x0010
#define NLOG_PEEREVENT 0x0020
#define NLOG_PEERSTATUS 0x0040
#define NLOG_PEERSTATIST 0x0080
#define NLOG_CLOCKINFO 0x0100
#define NLOG_CLOCKEVENT 0x0200
#define NLOG_CLOCKSTATUS 0x0400
#define NLOG_CLOCKSTATIST 0x0800
#define NLOG_SYNCINFO 0x1000
#define NLOG_SYNCEVENT 0x2000
#define NLOG_SYNCSTATUS 0x4000
#define NLOG_SYNCSTATIST 0x8000

// --- messages and formatting ("%m" expanded in the format)
// Log at a syslog priority; text beyond 1023 characters is cut.
void msyslog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int mvsnprintf(char *buf, size_t bufsiz, const char *fmt, va_list ap);
int msnprintf(char *buf, size_t bufsiz, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int mvfprintf(FILE *fp, const char *fmt, va_list ap);
int mfprintf(FILE *fp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int mprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The system's text for err (cut to fit); where there is none,
// "strerror(err): errno N" with the current errno.
void errno_to_str(int err, char *buf, size_t bufsiz);

// --- set-up
// Set progname, the default mask (only while unconfigured) and open syslog.
void init_logging(const char *name, u_int32 def_syslogmask, int is_daemon);
// Open or switch the log file ("stderr"/"stdout" name the streams); 0 on
// success or when already current, -1 (nothing changed) when it cannot be
// opened. leave_crumbs logs "switching logging to file %s" first.
int change_logfile(const char *fname, int leave_crumbs);
// Open the named log file if none is set yet, else reopen the current one.
void setup_logfile(const char *name);

// Tests: back to the initial state (closes a log file, clears the names).
void logging_reset(void);
