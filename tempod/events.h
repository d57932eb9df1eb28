// Event reporting: counts an event in the system or association status
// word, logs it under the log mask, appends it to the protocol statistics
// and sends the system or association variables to the trap receivers of
// the mode 6 server (control.h) as an asynchronous message.
#pragma once

#include "ntp_types.h"

struct peer;

// peer event codes (0x80 | 1..15)
#define PEVNT_MOBIL 0x81    // mobilize
#define PEVNT_DEMOBIL 0x82  // demobilize
#define PEVNT_UNREACH 0x83  // unreachable
#define PEVNT_REACH 0x84    // reachable
#define PEVNT_RESTART 0x85  // restart
#define PEVNT_REPLY 0x86    // no_reply
#define PEVNT_RATE 0x87     // rate_exceeded
#define PEVNT_DENY 0x88     // access_denied
#define PEVNT_ARMED 0x89    // leap_armed
#define PEVNT_NEWPEER 0x8a  // sys_peer
#define PEVNT_CLOCK 0x8b    // clock_event
#define PEVNT_AUTH 0x8c     // bad_auth
#define PEVNT_POPCORN 0x8d  // popcorn
#define PEVNT_XLEAVE 0x8e   // interleave_mode
#define PEVNT_XERR 0x8f     // interleave_error

// system event codes that no other module defines
#define EVNT_TAI 14  // leap values ("TAI")

// system event state shown in the system status word
extern u_char ctl_sys_last_event;
extern u_char ctl_sys_num_events;

// Reports an event (p null for a system event); str may be null.
void report_event(int err, struct peer *p, const char *str);
// Formats the text (512 octets, "%m" expanded) and reports it; returns its
// length.
int mprintf_event(int evcode, struct peer *p, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The status words. The clock status word takes the event count and the
// status code that refclock_control reported.
struct clock_control_record;
u_short ctlsysstatus(void);
u_short ctlpeerstatus(struct peer *p);
u_short ctlclkstatus(const struct clock_control_record *clock_stat);

// The clock source of the system status word for a reference clock type
// (0 to 45) whose association sets no source of its own.
extern const u_char clocktypes[46];

// What report_event was given, newest last (tests read it). Bounded.
struct event_note {
    int code;
    associd_t associd;   // 0 for a system event
    char text[256];      // the text as given ("" for none)
    int logged;          // passed the counting (not stopped at 15)
};
const event_note *event_log_get(int *count);
void event_log_clear(void);

// Tests: event state and record back to the start.
void events_reset(void);
