// System variables and protocol settings: the daemon's process-wide
// protocol state (sys_*), its set-up with the precision measurement, the
// settings the configuration, the command line and mode 7 change, and the
// protocol counters. Main loop only.
#pragma once

#include <sys/types.h>

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

struct peer;

#define MAX_TTL 8  // entries of sys_ttl

// Codes of proto_config (proto_option).
enum proto_option {
    PROTO_BROADCLIENT = 1,
    PROTO_AUTHENTICATE = 3,
    PROTO_BROADDELAY = 4,
    PROTO_MULTICAST_ADD = 6,
    PROTO_MULTICAST_DEL = 7,
    PROTO_NTP = 8,
    PROTO_KERNEL = 9,
    PROTO_MONITOR = 10,
    PROTO_STATS = 11,
    PROTO_PPS = 12,
    PROTO_CAL = 13,
    PROTO_MINCLOCK = 14,
    PROTO_MAXCLOCK = 15,
    PROTO_MINSANE = 16,
    PROTO_FLOOR = 17,
    PROTO_CEILING = 18,
    PROTO_COHORT = 19,
    PROTO_NOEFFECT = 20,  // accepted, changes nothing
    PROTO_MINDISP = 21,
    PROTO_MAXDIST = 22,
    PROTO_BEACON = 25,
    PROTO_ORPHAN = 26,
    PROTO_ORPHWAIT = 27,
    PROTO_MODE7 = 28,
};

// --- system variables
extern u_char sys_leap;            // leap indicator sent (3 unsynchronised)
extern u_char sys_stratum;         // stratum sent (16 unsynchronised)
extern signed char sys_precision;  // log2 s of the clock's precision
extern double sys_rootdelay;       // root delay sent, s
extern double sys_rootdisp;        // root dispersion sent, s
extern u_int32 sys_refid;          // reference id, octets in wire order
extern l_fp sys_reftime;           // arrival of the system peer's last packet
extern struct peer *sys_peer;      // the system peer, or none
extern double sys_offset;          // combined offset of the last selection, s
extern double sys_jitter;          // its jitter, s
extern u_long sys_epoch;           // sample time of the last update of the discipline
extern int sys_survivors;          // survivors of the last selection
extern int sys_authenticate;       // authentication required
extern int sys_bclient;            // broadcast client
extern double sys_bdelay;          // default broadcast delay, s
extern int sys_manycastserver;     // manycast server
extern int sys_minclock;           // clustering stops at this many survivors
extern int sys_maxclock;           // above this a clustered-out association is a backup
extern int sys_minsane;            // fewest survivors for a system peer
extern int sys_floor;              // lowest acceptable stratum
extern int sys_ceiling;            // acceptable strata lie below this
extern int sys_cohort;             // cohort switch
extern double sys_mindisp;         // minimum root distance and dispersion, s
extern double sys_maxdist;         // selection threshold of the root distance, s
extern int sys_beacon;             // manycast beacon limit, polls
extern int sys_orphan;             // orphan stratum
extern int sys_orphwait;           // delay before orphan mode, s
extern u_long orphwait;            // current_time from which orphan mode may start
extern u_char sys_ttl[MAX_TTL];    // manycast and broadcast TTLs by index
extern int sys_ttlmax;             // highest valid index of sys_ttl
extern int ntp_enable;             // clock discipline enabled
extern int ntp_mode7;              // mode 7 requests answered
extern int pps_enable;             // PPS discipline enabled
extern int cal_enable;             // reference clock calibration enabled
extern int stats_control;          // statistics files written
extern double measured_tick;       // clock tick found by the measurement, s

// --- protocol counters (zeroed together; sys_stattime is when)
extern u_long sys_stattime;
extern u_long sys_received, sys_processed, sys_newversion, sys_oldversion, sys_badlength,
    sys_badauth, sys_declined, sys_restricted, sys_limitrejected, sys_kodsent;

// Start-up, once, before the configuration: the protocol state, the
// precision measurement and cleared counters.
void init_proto(void);
// Apply one setting (codes above); other codes are logged and ignored.
// addr may be absent.
void proto_config(int item, u_long value, double dvalue, sockaddr_u *addr);
// Zero the protocol counters and set sys_stattime.
void proto_clr_stats(void);
// Measure the tick and the reading fuzz and set the precision from them; a
// clock that does not move ends the program with status 1.
void measure_precision(void);
// The smallest step seen between clock readings, s; sets sys_fuzz.
double measure_tick_fuzz(void);
// Take tick as the clock's tick: sys_tick and sys_precision, truncating
// readings to it when it is coarser than the measured one.
void set_sys_tick_precision(double tick);

// Calls of proto_config into other modules; the defaults are the daemon's
// I/O module and clock discipline (tests install recorders).
struct proto_calls_t {
    void (*io_setbclient)(void);
    void (*io_unsetbclient)(void);
    void (*io_multicast_add)(sockaddr_u *addr);
    void (*io_multicast_del)(sockaddr_u *addr);
    void (*select_loop)(int use_kern_loop);
};
extern proto_calls_t proto_calls;

// Tests: every variable and counter back to its program-start value, the
// default calls back in place.
void proto_reset(void);
