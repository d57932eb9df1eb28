// Selection, clustering and combining: after each new filter sample,
// clock_select runs over all associations, drops the unfit ones, finds the
// largest group of overlapping confidence intervals, trims outliers,
// picks the system peer, combines the survivors' offsets and hands the
// result to clock_update, which sets the system variables and drives the
// clock discipline. Also the fitness tests used by transmit and packet
// processing. Main loop only.
#pragma once

#include <ctime>

#include "ntp_types.h"

struct peer;

// One entry of the survivor list.
struct peer_select {
    struct peer *peer;
    double synch;   // root distance, s
    double error;   // peer jitter, s
    double seljit;  // selection jitter, s
};

// Selection status codes (peer::new_status, peer::status)
#define CTL_PST_SEL_REJECT 0     // sel_reject
#define CTL_PST_SEL_SANE 1       // sel_falsetick
#define CTL_PST_SEL_CORRECT 2    // sel_excess (never set)
#define CTL_PST_SEL_SELCAND 3    // sel_outlyer
#define CTL_PST_SEL_SYNCCAND 4   // sel_candidate
#define CTL_PST_SEL_EXCESS 5     // sel_backup
#define CTL_PST_SEL_SYSPEER 6    // sel_sys.peer
#define CTL_PST_SEL_PPS 7        // sel_pps.peer

#define REFCLK_LOCALCLOCK 1  // local clock driver
#define REFCLK_ACTS 18       // dial-up modem time service
#define REFCLK_ATOM_PPS 22   // PPS driver

extern double sys_clockhop;  // clock-hop threshold, s
extern int leap_vote_ins;    // leap votes of the last pass
extern int leap_vote_del;

// One selection pass.
void clock_select(void);
// The combined offset and jitter of the first n survivors; s is the
// index of the metric winner.
void clock_combine(struct peer_select *peers, int npeers, int syspeer);
// New system peer: system variables and the clock discipline.
void clock_update(struct peer *peer);
// (delay + rootdelay) / 2 + precisions + aging + rootdisp + jitter, at
// least sys_mindisp.
double root_distance(struct peer *peer);
// The peer test bits (0x200-0x1000) that fail; 0 when fit. Replaces those
// bits in flash.
int peer_unfit(struct peer *peer);
// TRUE when the association's refid is this host's own address refid.
int local_refid(struct peer *peer);

// Calls into other modules; the defaults are the daemon's (tests record).
struct select_calls_t {
    int (*local_clock)(struct peer *p, double offset);
    void (*report_event)(int code, struct peer *p, const char *text);
    void (*poll_update)(struct peer *p, u_char mpoll);
    void (*clear_all)(void);
    int (*leapsec_add_dyn)(int insert, u_int32 ntp_now, const time_t *pivot);
    void (*crypto_update)(void);
};
extern select_calls_t select_calls;
extern const select_calls_t select_calls_default;

// Tests: the private state back to the start, default calls.
void select_reset(void);
