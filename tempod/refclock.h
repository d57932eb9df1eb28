// Reference clocks, as the rest of the daemon sees them: the driver table,
// the clock's control and debug records and the calls the engine, the
// timer, the I/O layer, the configuration and the management servers make.
// This build carries no driver: the table is empty, so no clock
// association is ever made and the per-association calls have nothing to
// act on.
#pragma once

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

struct peer;
struct recvbuf;
struct clock_io;
struct control_variable;

// Have-flag bits of clock_control_record::haveflags.
#define CLK_HAVETIME1 0x01
#define CLK_HAVETIME2 0x02
#define CLK_HAVEVAL1 0x04
#define CLK_HAVEVAL2 0x08
#define CLK_HAVEFLAG1 0x10
#define CLK_HAVEFLAG2 0x20
#define CLK_HAVEFLAG3 0x40
#define CLK_HAVEFLAG4 0x80
// Clock flag bits of clock_control_record::flags.
#define CLK_FLAG1 0x1
#define CLK_FLAG2 0x2
#define CLK_FLAG3 0x4
#define CLK_FLAG4 0x8

// The record through which the configuration (fudge) and the management
// servers reach a clock.
struct clock_control_record {
    u_char type;              // clock type
    u_char flags;             // clock flags 1-4
    u_char haveflags;         // CLK_HAVE* bits
    u_short lencode;          // time code length
    const char *p_lastcode;   // last time code
    u_int32 polls;            // polls
    u_int32 noresponse;       // no-reply count
    u_int32 badformat;        // bad-format count
    u_int32 baddata;          // bad-data count
    u_int32 timestarted;      // seconds since the clock was started
    const char *clockdesc;    // description
    double fudgetime1;        // s
    double fudgetime2;        // s
    int32 fudgeval1;          // the stratum
    u_int32 fudgeval2;        // the reference id
    u_char currentstatus;     // status code
    u_char lastevent;         // last event count (at most 15)
    control_variable *kv_list;  // driver variables, the caller's after a report
};

// What the mode 7 server asks of a clock for debugging; both counts 0
// means no data.
struct clock_debug_record {
    u_char nvalues;       // value count
    u_char ntimes;        // time count
    u_short svalues;      // value mask
    u_int32 stimes;       // time mask
    u_int32 values[16];
    l_fp times[32];
};

// A driver's entry points, listed by clock type in refclock_conf.
struct refclock_driver {
    int (*clock_start)(int unit, struct peer *p);
    void (*clock_shutdown)(int unit, struct peer *p);
    void (*clock_poll)(int unit, struct peer *p);
    void (*clock_control)(int unit, const clock_control_record *in, clock_control_record *out,
                          struct peer *p);
    void (*clock_init)(void);
    void (*clock_buginfo)(int unit, clock_debug_record *out, struct peer *p);
    void (*clock_timer)(int unit, struct peer *p);
};
extern refclock_driver *const refclock_conf[];  // indexed by clock type
extern const u_char num_refclock_conf;          // rows of refclock_conf

// Start-up: every driver's init entry (none here).
void init_refclock(void);
// A new clock association (127.127.t.u); 1 when started, 0 otherwise
// (logged: an address outside 127.127.0.0/16, or a type without driver).
int refclock_newpeer(struct peer *p);
// Stops the clock of an association (nothing without a clock record).
void refclock_unpeer(struct peer *p);
// Poll of a clock association (the timer calls it at its next_poll).
void refclock_transmit(struct peer *p);
// Once a second for every clock association.
void refclock_timer(struct peer *p);
// A device read into rb (inside the SIGIO handler): queued for the main
// loop, where a driver's input filter, if it has one, runs before
// clock_recv. 0: queued.
int indicate_refclock_packet(struct clock_io *rio, struct recvbuf *rb);
// Fudge settings in, clock state out, for the clock at srcadr.
void refclock_control(sockaddr_u *srcadr, const clock_control_record *in,
                      clock_control_record *out);
// Debug values of the clock at srcadr into a zeroed record.
void refclock_buginfo(sockaddr_u *srcadr, clock_debug_record *out);
