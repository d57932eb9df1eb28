// Reference clocks: the framework between the drivers and the rest of the
// daemon. A reference clock is an association whose address is the
// pseudo-address 127.127.t.u (t the clock type, u the unit); the framework
// owns its per-clock record (refclock_state, in peer::procptr), starts and
// stops the driver of its type (refclock_conf), polls it from the timer,
// turns the driver's decoded timecodes into offset samples, filters them
// and feeds the association's clock filter, counts and reports clock
// events, opens serial lines, and answers the fudge, status and debug
// requests of the configuration and the management servers.
//
// Everything here runs on the main loop, except indicate_refclock_packet,
// which the input handler calls inside the SIGIO handler and which only
// queues the buffer.
#pragma once

#include "ntp_io.h"
#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

struct peer;
struct recvbuf;
struct control_variable;

// An IPv4 address in 127.127.0.0/16.
inline bool ISREFCLOCKADR(const sockaddr_u *a) {
    return IS_IPV4(a) && (SRCADR(a) & 0xffff0000u) == 0x7f7f0000u;
}

// Clock status codes (the clock status table's texts).
enum clock_status : u_char {
    clk_unspec = 0,      // nominal
    clk_no_reply = 1,
    clk_bad_format = 2,
    clk_fault = 3,
    clk_bad_signal = 4,
    clk_bad_date = 5,
    clk_bad_time = 6,
};

// Line flags of refclock_open and refclock_setup.
#define LINE_CLK 0x01     // accepted, no effect
#define LINE_RAW 0x20     // no canonical input, VMIN 1
#define LINE_ECHO 0x40    // echo
#define LINE_REMOTE 0x80  // honour carrier when DSR is up
#define LINE_7O1 0x100    // 7 data bits, odd parity

// clock_have_flag: the values a clock_control_record carries in.
#define CLK_HAVETIME1 0x01
#define CLK_HAVETIME2 0x02
#define CLK_HAVEVAL1 0x04
#define CLK_HAVEVAL2 0x08
#define CLK_HAVEFLAG1 0x10
#define CLK_HAVEFLAG2 0x20
#define CLK_HAVEFLAG3 0x40
#define CLK_HAVEFLAG4 0x80
// Fudge flags (refclock_state::fudge_flags); each driver gives them meaning.
#define CLK_FLAG1 0x1
#define CLK_FLAG2 0x2
#define CLK_FLAG3 0x4
#define CLK_FLAG4 0x8

#define MAXSTAGE 60          // sample ring slots (59 samples)
#define REFCLOCK_CODELEN 128 // a_lastcode, NUL included

struct refclock_driver;

// The per-clock record: allocated zeroed by refclock_newpeer, freed by
// refclock_unpeer. F: written by the framework, D: by the driver.
struct refclock_state {
    void *unit_record;               // D: the driver's own record
    const refclock_driver *driver;   // F: the clock's row of refclock_conf
    clock_io io;                     // D: the device's registration (F: fd -1)
    u_char leap;                     // D: leap indicator (3: not synchronised)
    u_char current_status;           // F: last clock status code reported
    u_char event_count;              // F: clock events, at most 15
    u_char type;                     // F: clock type
    const char *description;         // D: the device ("device" variable)
    u_long action_time;              // D: current_time at which action runs
    void (*action)(struct peer *);   // D: timed callback of refclock_timer
    char a_lastcode[REFCLOCK_CODELEN]; // D: last timecode ("timecode")
    int lencode;                     // D: its length
    int year;                        // D: decoded year (not used for samples)
    int day;                         // D: day of year, 1-366
    int hour, minute, second;        // D: time of day (UTC)
    long nsec;                       // D: nanoseconds within the second
    u_long year_start;               // F: clocktime's year cache
    int ring_put;                    // F: slot of the last sample stored
    int ring_get;                    // F: slot of the last sample consumed
    l_fp last_reference;             // D: time of the last timecode
    l_fp last_receive;               // D, F: its receive time stamp
    double offset;                   // F: filtered offset, s
    double disp;                     // D: dispersion the driver claims, s
    double jitter;                   // F: filtered jitter, s
    double samples[MAXSTAGE];        // F: ring of offset samples, s
    double fudgetime1;               // F (fudge): added to every sample, s
    double fudgetime2;               // F (fudge): driver-specific, s
    u_char stratum;                  // F (fudge) or D
    u_int32 refid;                   // F (fudge) or D: four characters
    u_char fudge_flags;              // F (fudge): CLK_FLAG1..4
    u_long time_started;             // F: current_time at start
    u_long polls;                    // D: polls seen
    u_long noreply;                  // F: clk_no_reply events
    u_long badformat;                // F: clk_bad_format events
    u_long baddata;                  // F: clk_bad_date and clk_bad_time events
};

// What the configuration (fudge) and the management servers hand to a
// clock and get back from it.
struct clock_control_record {
    u_char type;              // clock type
    u_char fudge_flags;       // fudge flags 1-4
    u_char have_flags;        // CLK_HAVE* bits
    u_short lencode;          // time code length
    const char *lastcode;     // last time code
    u_int32 polls;
    u_int32 noreply;
    u_int32 badformat;
    u_int32 baddata;
    u_int32 time_reset;       // seconds since the clock was started
    const char *description;
    double fudgetime1;        // s
    double fudgetime2;        // s
    int32 fudgeval1;          // the stratum
    u_int32 fudgeval2;        // the reference id, four characters
    u_char current_status;    // clock status code
    u_char event_count;       // clock events (at most 15)
    control_variable *variables;  // driver variables; the caller frees them
};

// What the mode 7 debug request gets from a clock; both counts 0 means no
// data.
struct clock_debug_record {
    u_char value_count;   // at most 16 are used
    u_char time_count;    // at most 32 are used
    u_short value_signed; // bit i: values[i] is signed
    u_int32 time_signed;  // bit i: times[i] is an interval, else a date
    u_int32 values[16];
    l_fp times[32];
};

// A driver's entry points; an empty one is skipped.
struct refclock_driver {
    int (*start)(int unit, struct peer *p);    // 1 running, 0 failed
    void (*shutdown)(int unit, struct peer *p);
    void (*poll)(int unit, struct peer *p);
    void (*control)(int unit, const clock_control_record *in, clock_control_record *out,
                    struct peer *p);
    void (*init)(void);
    void (*buginfo)(int unit, clock_debug_record *out, struct peer *p);
    void (*timer)(int unit, struct peer *p);
};
extern const refclock_driver *const refclock_conf[];  // indexed by clock type
extern const u_char num_refclock_conf;                // 46

// --- for the rest of the daemon
// Every driver's init entry, types 0 to 45.
void init_refclock(void);
// Starts the clock of a new association (127.127.t.u): 1 running, 0 not
// (logged; a failed start leaves nothing allocated).
int refclock_newpeer(struct peer *p);
// Stops the clock and frees its record (nothing without one).
void refclock_unpeer(struct peer *p);
// The timer: once a second (driver timer, then a due action) and at each
// poll (reach, empty samples, bursts, the driver's poll, the next poll).
void refclock_timer(struct peer *p);
void refclock_transmit(struct peer *p);
// Fudge values in, clock state out, for the clock at srcadr; nothing for
// an address that is not a clock's or that no association has.
void refclock_control(sockaddr_u *srcadr, const clock_control_record *in,
                      clock_control_record *out);
// Debug values of the clock at srcadr into a record the caller cleared.
void refclock_buginfo(sockaddr_u *srcadr, clock_debug_record *bug);
// Signal context: a buffer just read from a clock device; queued for the
// main loop (0). An input filter runs there, before the receive routine.
int indicate_refclock_packet(struct clock_io *rio, struct recvbuf *rb);

// --- for the drivers
// Hands the samples collected since the last call to the association.
void refclock_receive(struct peer *p);
// The decoded day .. nsec against last_receive as one sample, plus
// fudgetime1 (or the fudge given); 0 when not within 4 h of last_receive.
int refclock_process(refclock_state *pp);
int refclock_process_f(refclock_state *pp, double fudge);
// Stores timecode - receive + fudge; last_receive = receive.
void refclock_process_offset(refclock_state *pp, l_fp timecode, l_fp receive, double fudge);
// Median/trim filter over the ring: sets offset and jitter, returns the
// number of samples drained (0: none, offset and jitter unchanged).
int refclock_sample(refclock_state *pp);
// Counts a clock event; a new status code is reported (event 0x8b).
void refclock_report(struct peer *p, int code);
// A buffer's data as a line (7 bits, printable only) or raw, NUL-ended,
// at most size - 1 octets; the count, and the arrival time in *stamp.
int refclock_gtlin(struct recvbuf *rb, char *line, int size, l_fp *stamp);
int refclock_gtraw(struct recvbuf *rb, char *line, int size, l_fp *stamp);
// Opens a serial line non-blocking (never descriptor 0, never created),
// sets it up and drains stale input: the descriptor, or -1 (logged).
int refclock_open(const char *path, u_int speed, u_int lflags);
// The open alone: read-write, non-blocking, never the controlling
// terminal, never created, never descriptor 0; the descriptor, or -1 with
// errno (not logged).
int refclock_open_line(const char *path);
// Terminal modes for a clock line (speed 0 keeps speed and characters):
// 1, or 0 with the failure logged.
int refclock_setup(int fd, u_int speed, u_int lflags);
// No line disciplines here: 1.
int refclock_ioctl(int fd, u_int lflags);

// Calls out of the framework; the defaults are the daemon's (tests record).
struct refclock_calls_t {
    void (*clock_filter)(struct peer *p, double offset, double delay, double disp);
    void (*poll_update)(struct peer *p, u_char mpoll);
    void (*report_event)(int code, struct peer *p, const char *text);
    struct peer *(*findexistingpeer)(sockaddr_u *addr, const char *hostname, struct peer *start,
                                     int mode, u_char cast_flags);
};
extern refclock_calls_t refclock_calls;
extern const refclock_calls_t refclock_calls_default;

// Tests: the call table back to its defaults.
void refclock_reset(void);
