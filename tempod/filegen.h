// Statistics file generations: a family of files in the statistics
// directory that share a base name and differ by a suffix naming the
// period they cover. Before each record the set is checked against the
// time and the next file is opened when the period has ended; the base name
// can be kept as a hard link to the current file.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>

#include "ntp_types.h"

// Generation types (the configuration uses the same numbers).
#define FILEGEN_NONE 255   // the base name itself
#define FILEGEN_PID 1      // one file per process: .#<pid>
#define FILEGEN_DAY 2      // .YYYYMMDD
#define FILEGEN_WEEK 3     // .YYYYwWW, ISO 8601 week
#define FILEGEN_MONTH 4    // .YYYYMM
#define FILEGEN_YEAR 5     // .YYYY
#define FILEGEN_AGE 6      // .aNNNNNNNN, days of run time

// Flags.
#define FGEN_FLAG_LINK 0x01     // base name is a hard link to the current file
#define FGEN_FLAG_ENABLED 0x80  // records are written

struct filegen {
    FILE *fp;       // the open current file
    char *dir;      // directory prefix, ending in "/"
    char *fname;    // base name
    u_long id_lo;   // start of the period of the open file (unfolded NTP s)
    u_long id_hi;   // end of that period, exclusive
    u_char type;    // FILEGEN_*
    u_char flag;    // FGEN_FLAG_*
};
typedef struct filegen FILEGEN;

// Initialise gen with directory and base name (daily files with a link,
// disabled) and register it under name, replacing an earlier entry.
void filegen_register(const char *dir, const char *name, FILEGEN *gen);
// The set registered under name, or NULL.
FILEGEN *filegen_get(const char *name);
// Remove the entry and release the set's name copies (a stream stays open).
void filegen_unregister(const char *name);
// Make sure the file for now (NTP seconds) is open. Called before every record.
void filegen_setup(FILEGEN *gen, u_int32 now);
// Change directory, base name, type and flag; an invalid reference (empty
// directory, ".." in the base name) is ignored silently.
void filegen_config(FILEGEN *gen, const char *dir, const char *fname, u_int type, u_int flag);
// Apply statsdir to every registered set.
void filegen_statsdir(void);

// Close and unregister every set and restart the save counter. For tests.
void filegen_reset(void);
