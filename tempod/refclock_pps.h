// Pulse-per-second input: the seven calls of the RFC 2783 application
// interface, carried here over the two-call pulse backend of lib/cmn/
// (pulse_backend.h), and above them the three operations the clock drivers
// use to turn pulses into samples.
//
// The calls behave the same over every backend:
// - the capabilities are capture assert, offset assert and both time stamp
//   formats (0x3011); capture clear is refused;
// - time_pps_setparams ORs the mode asked for into the stored mode (bits
//   are never cleared);
// - time_pps_fetch never waits and reports the assert edge only;
// - time_pps_kcbind always fails: EPERM for a user other than root,
//   EOPNOTSUPP for root.
// All of them return 0, or -1 with errno set. Main loop only.
#pragma once

#include <ctime>

#include "ntp_types.h"

struct peer;

// --- RFC 2783 records, at this implementation's widths
struct ntp_fp_t {
    u_int32 integral;    // seconds since 1900
    u_int32 fractional;  // fraction of the second, 2^-32 s
};

union pps_timeu_t {
    struct timespec tspec;
    ntp_fp_t ntpfp;
    unsigned long longpad[3];
};
static_assert(sizeof(pps_timeu_t) == 24);

typedef unsigned long pps_seq_t;

struct pps_params_t {
    int api_version;           // PPS_API_VERS_1
    int mode;                  // mode bits
    pps_timeu_t assert_off_tu; // added to assert time stamps with PPS_OFFSETASSERT
    pps_timeu_t clear_off_tu;
};
static_assert(sizeof(pps_params_t) == 56);

struct pps_info_t {
    pps_seq_t assert_sequence;
    pps_seq_t clear_sequence;
    pps_timeu_t assert_tu;
    pps_timeu_t clear_tu;
    int current_mode;
};
static_assert(sizeof(pps_info_t) == 72);

// What a handle points to: the descriptor and the stored parameters.
struct pps_handle_record {
    int fd;
    pps_params_t params;
};
static_assert(sizeof(pps_handle_record) == 64);

typedef pps_handle_record *pps_handle_t;  // 0: no handle

#define assert_timestamp assert_tu.tspec
#define clear_timestamp clear_tu.tspec
#define assert_timestamp_ntpfp assert_tu.ntpfp
#define clear_timestamp_ntpfp clear_tu.ntpfp
#define assert_offset assert_off_tu.tspec
#define clear_offset clear_off_tu.tspec
#define assert_offset_ntpfp assert_off_tu.ntpfp
#define clear_offset_ntpfp clear_off_tu.ntpfp

#define PPS_API_VERS_1 1

// Mode bits.
#define PPS_CAPTUREASSERT 0x01
#define PPS_CAPTURECLEAR 0x02
#define PPS_CAPTUREBOTH 0x03
#define PPS_OFFSETASSERT 0x10
#define PPS_OFFSETCLEAR 0x20
#define PPS_CANWAIT 0x100  // read-only
#define PPS_CANPOLL 0x200  // read-only
#define PPS_TSFMT_TSPEC 0x1000
#define PPS_TSFMT_NTPFP 0x2000

// Kernel consumers.
#define PPS_KC_HARDPPS 0

// What this implementation can do.
#define PPS_CAPABILITIES (PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC | PPS_TSFMT_NTPFP)

// Enables capture on the descriptor and makes a handle for it (mode
// capture assert, timespec format). EFAULT without handle; the backend's
// errno when the line has no PPS (also printed on standard error).
int time_pps_create(int fd, pps_handle_t *handle);
// Frees the handle; the descriptor stays open.
int time_pps_destroy(pps_handle_t handle);
// Stores the parameters and ORs their mode in: EINVAL for an API version
// other than 1, or for both formats with a non-zero stored assert offset;
// EOPNOTSUPP for any mode bit beyond PPS_CAPABILITIES (once the read-only
// bits are dropped).
int time_pps_setparams(pps_handle_t handle, const pps_params_t *params);
int time_pps_getparams(pps_handle_t handle, pps_params_t *params);
int time_pps_getcap(pps_handle_t handle, int *mode);
// The last pulse in the format asked for (PPS_TSFMT_TSPEC or
// PPS_TSFMT_NTPFP, EINVAL otherwise), with the stored assert offset added
// when the stored mode has PPS_OFFSETASSERT. The timeout is ignored. A
// backend failure is EOPNOTSUPP (printed on standard error).
int time_pps_fetch(pps_handle_t handle, int tsformat, pps_info_t *info,
                   const struct timespec *timeout);
int time_pps_kcbind(pps_handle_t handle, int kernel_consumer, int edge, int tsformat);

// --- the drivers' PPS operations
// The PPS state a driver keeps for them.
struct pps_control {
    pps_handle_t pps_handle;  // 0: none
    pps_params_t pps_params;  // last applied by refclock_params; mode 0: not yet
    struct timespec pps_last; // the last pulse taken
};

// A handle for the descriptor unless there is one: 1 with a handle, 0 (logged).
int refclock_ppsapi(int fd, pps_control *ap);
// Applies the edge (CLK_FLAG2: clear, else assert) and, with CLK_FLAG3,
// the kernel binding (which turns pps_enable on): 1, or 0 (logged).
int refclock_params(int flags, pps_control *ap);
// The latest pulse as one sample of the clock (fudgetime1 minus the
// pulse's distance from the nearest second): 1 when one was stored.
// Parameters are applied at the first call that finds the daemon
// synchronised; until then no sample is stored.
int refclock_pps(struct peer *p, pps_control *ap);
