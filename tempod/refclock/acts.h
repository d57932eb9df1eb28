// Type 18, dial-up time services (NIST ACTS, USNO, PTB, Spectracom
// receivers on a line) through a Hayes modem on "/dev/actsN", or a direct
// line when no phone number is configured. A call opens the line, sets the
// modem up, dials the configured numbers one after another until one
// connects, takes a sample from each usable timecode for up to 60 s or 20
// timecodes, hangs up and hands the samples on. The on-time markers "*"
// and "#" are echoed at once. What is dialled and the modem's set-up come
// from the configuration only (the phone statement, the "modemsetup"
// variable); nothing the line sends changes them.
//
// The names below are the driver's own; they are declared here for its
// tests and its fuzz target.
#pragma once

#include "ntp_types.h"
#include "timevals.h"

struct peer;
struct recvbuf;

constexpr int ACTS_BMAX = 128;  // the line buffer

// Call states.
enum acts_state {
    S_IDLE = 0,
    S_OK = 1,       // waiting for "OK" after the set-up string
    S_DTR = 2,      // dialled, waiting for "CONNECT"
    S_CONNECT = 3,  // connected, reading timecodes
};

struct acts_unit {
    int unit;
    int state;
    int timer;              // s; at 0 the state's timeout runs
    int retry;              // the next phone number
    int msgcnt;             // timecodes of this call
    l_fp tstamp;            // arrival of the last on-time marker
    char buf[ACTS_BMAX];    // the line so far
    int bufptr;             // where its next character goes
    int locked;             // this call made the lock file
};

extern const char def_modem_setup[];
extern const char *modem_setup;

void acts_receive(recvbuf *rb);
// A whole line, by the call's state.
void acts_message(peer *p, const char *msg);
// A timecode line of a connected call.
void acts_timecode(peer *p, const char *str);
// The state's timeout: a call begins (S_IDLE), or the call ends.
void acts_timeout(peer *p, int dstate);
// Hangs up: the line closed, the lock file removed, back to idle.
void acts_close(peer *p);

// Tests: the built-in set-up string again.
void acts_reset(void);
