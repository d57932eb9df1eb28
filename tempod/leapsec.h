// The leap-second table: the history and the announced future of leap
// seconds, read from the leap-second file, extended by the servers' leap
// bits and by Autokey, and queried by the timer for the next transition.
//
// All times are NTP seconds. 64-bit times are full, era-extended counts;
// 32-bit times given by callers are unfolded around a pivot (Unix seconds,
// or the current time when none is given).
//
// The table exists in two copies. Every change is made on the copy that is
// not current and switched in only when it succeeded, so a failed load or
// insertion leaves the table in force untouched.
#pragma once

#include <cstdio>
#include <ctime>

#include "ntp_types.h"

#define MAX_HIST 10  // entries kept in a table

// The 12-octet summary that the mode 6 server and Autokey read.
struct leap_signature {
    u_int32 etime;  // expiry of the table
    u_int32 ttime;  // last transition in the table
    int16_t taiof;  // TAI offset from that transition on
};
typedef struct leap_signature leap_signature_t;

struct leap_entry {
    u_int64 ttime;  // first second of the month after the leap second
    u_int32 stime;  // seconds from the start of the announcing month to ttime
    int16_t taiof;  // TAI offset from ttime on
    u_char dynls;   // 1: from the servers' leap bits
};
typedef struct leap_entry leap_info_t;

struct leap_head {
    u_int64 update;    // last update of the data (from the file)
    u_int64 expire;    // expiry of the data
    u_short size;      // number of entries
    int16_t base_tai;  // TAI offset before the oldest entry
    int16_t this_tai;  // TAI offset of the current window
    int16_t next_tai;  // TAI offset after the next transition
    u_int64 dtime;     // due time: the system clock reaches the transition
    u_int64 ttime;     // next transition time
    u_int64 stime;     // from here on the next transition is announced
    u_int64 ebase;     // start of the current window
    u_char dynls;      // the next transition is a dynamic entry
};
typedef struct leap_head leap_head_t;

struct leap_table {
    leap_signature_t lsig;
    leap_head_t head;
    leap_info_t info[MAX_HIST];  // newest first
};
typedef struct leap_table leap_table_t;

// Proximity levels of a query.
enum {
    LSPROX_NOWARN = 0,    // nothing scheduled
    LSPROX_SCHEDULE = 1,  // within the announcing month
    LSPROX_ANNOUNCE = 2,  // within a day of the due time
    LSPROX_ALERT = 3      // within 10 s of the due time
};

struct leap_query_result {
    u_int64 ttime;     // next transition time
    u_int32 ddist;     // seconds from the queried time to the due time
    int16_t tai_offs;  // TAI offset at the queried time
    int16_t tai_diff;  // change of the offset at the next transition
    int16_t warped;    // seconds to step the clock now
    u_char proximity;  // LSPROX_*
    u_char dynamic;    // the next transition is a dynamic entry
};
typedef struct leap_query_result leap_result_t;

// Reads the next character for leapsec_load (EOF at the end).
typedef int (*leapsec_reader)(void *arg);

// The current table, or (alternate) a copy of it in the other slot.
leap_table_t *leapsec_get_table(int alternate);
// Make one of the two copies current; FALSE for any other table.
int leapsec_set_table(leap_table_t *pt);
// Kernel inserts leap seconds itself (on 1/0; negative only asks).
// Returns the previous setting.
int leapsec_electric(int on);
// Zero signature and header and reset the window.
void leapsec_clear(leap_table_t *pt);
// Load a leap file into pt. FALSE with errno EILSEQ (bad number or trailing
// text), ERANGE (transitions out of order) or EINVAL (not at a month start);
// the table is cleared then.
int leapsec_load(leap_table_t *pt, leapsec_reader func, void *farg, int use_build_limit);
// Load an open file into the other copy and make it current on success.
int leapsec_load_file(FILE *fp, int use_build_limit);
// Query the current table at ntpts; TRUE when a transition was just passed.
int leapsec_query(leap_result_t *qr, u_int32 ntpts, const time_t *pivot);
// Force the window to be recomputed at the next query.
void leapsec_reset_frame(void);
void leapsec_getsig(leap_signature_t *psig);
int leapsec_expired(u_int32 when, const time_t *pivot);
// Whole days until the table expires (negative after it).
int32 leapsec_daystolive(u_int32 when, const time_t *pivot);
// Entry from Autokey: total offset from ttime on, new expiry etime.
int leapsec_add_fix(int total, u_int32 ttime, u_int32 etime, const time_t *pivot);
// Entry from the servers' leap bits at the end of the current month.
int leapsec_add_dyn(int insert, u_int32 ntp_now, const time_t *pivot);

// Back to the start state: both copies zeroed, the first current, not
// electric. For tests.
void leapsec_reset(void);
