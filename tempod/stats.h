// The daemon's file utilities: statistics record writers, the drift file,
// the pid file, the statistics directory, the leap-second file and its
// hourly check, the key file name, and the monitor restart after a step.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include "filegen.h"
#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

// stats_config codes
enum stats_option {
    STATS_FREQ_FILE = 1,  // drift file
    STATS_STATSDIR = 2,   // statistics directory
    STATS_PID_FILE = 3,   // pid file
    STATS_LEAP_FILE = 4   // leap-second file
};

extern char statsdir[256];           // ends in "/" when not empty
extern char *stats_drift_file;       // drift file name, or NULL
extern char *stats_temp_file;        // drift file name + ".TEMP"
extern double prev_drift_comp;       // frequency last written (or read), s/s
extern double wander_resid;          // current rewrite threshold, s/s
extern double wander_threshold;      // threshold after a rewrite, s/s
extern char *leapseconds_file;       // leap-second file name, or NULL
extern struct stat leapseconds_file_sb1;  // its status at the last load
extern char *key_file_name;          // symmetric key file name, or NULL

// The statistics file sets.
extern FILEGEN peerstats, loopstats, clockstats, rawstats, sysstats, protostats, cryptostats,
    timingstats;

// Record writers: one line each, when stats_control is set.
void record_peer_stats(sockaddr_u *addr, int status, double offset, double delay,
                       double dispersion, double jitter);
void record_loop_stats(double offset, double freq, double jitter, double wander, int spoll);
void record_clock_stats(sockaddr_u *addr, const char *text);
// Format into 512 octets ("%m" expanded) and record as clockstats;
// returns the formatted length.
int mprintf_clock_stats(sockaddr_u *addr, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void record_raw_stats(sockaddr_u *srcadr, sockaddr_u *dstadr, l_fp *t1, l_fp *t2, l_fp *t3,
                      l_fp *t4, int leap, int version, int mode, int stratum, int ppoll,
                      int precision, double root_delay, double root_dispersion, u_int32 refid);
// The sysstats line; clears the protocol counters when it was written.
void record_sys_stats(void);
void record_proto_stats(const char *str);
// addr may be NULL ("0.0.0.0").
void record_crypto_stats(sockaddr_u *addr, const char *text);

// Hourly: the sysstats line, then the drift file when the frequency moved.
void write_stats(void);
// Set a file name or the statistics directory (stats_option codes).
void stats_config(int item, const char *invalue);
// Reload a changed leap file; days until the table expires (0 expired),
// -1 on failure, INT_MAX without a leap file.
int check_leap_file(void);
// Remember the key file name and read the keys; reread them.
void getauthkeys(const char *keyfile);
void rereadkeys(void);
// NTP seconds as "YYYYMMDDhhmm" (UTC) in a ring buffer.
char *fstostr(u_int32 ntp_stamp);
// The clock-step hook: restart the monitor with an empty list.
void tempod_time_stepped(void);

// Start-up: register the file sets, install the step hook, release at exit.
void init_util(void);
void uninit_util(void);

// Back to the start state (file sets unregistered, names released, the
// globals at their initial values). For tests.
void stats_reset(void);
