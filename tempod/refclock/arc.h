// Type 27, the Arcron MSF, DCF77 and WWVB radio clocks on "/dev/arcN" at
// 300 baud. Commands go through a 4-character queue that the clock's
// action callback drains one character every 2 s, as slowly as the
// receiver takes them. Each poll asks for the time ("o\r"); the 16
// characters of the answer are stamped read by read and the earliest
// estimate of the first character's arrival is used. Once an hour the
// receiver resynchronises ("h\r"), meanwhile its signal quality is polled
// ("g\r") and averaged; a poor quality stops the time requests until the
// next resynchronisation. The server line's mode selects the signal (0
// MSF with summer time, 1 MSF, 2 DCF77, 3 WWVB).
//
// The names below are the driver's own; they are declared here for its
// tests and its fuzz target.
#pragma once

#include "ntp_types.h"
#include "timevals.h"

struct peer;
struct recvbuf;

constexpr int CMDQUEUELEN = 4;    // command queue slots
constexpr int ARC_CODELEN = 16;   // characters of a time answer

struct arc_unit {
    l_fp lastrec;           // earliest arrival estimate of the answer; zero: none
    int status;             // last signal status (0-7)
    int quality;            // -1 unknown, else 0-5
    u_long quality_stamp;   // current_time at which the averaging window ends
    u_long next_resync;     // current_time of the next resynchronisation
    int resyncing;
    char cmdqueue[CMDQUEUELEN + 1];  // 0: an empty slot
    int saved_flags;        // fudge flags last reported
};

// Time from the first character of an answer to character n (0-16), as a
// 32-bit binary fraction of a second; the days before each month.
extern const u_int32 charoffsets[ARC_CODELEN + 1];
extern const int moff[12];

// Queues text when the free slots at the queue's end hold all of it: 1,
// or 0 with nothing queued (logged).
int send_slow(arc_unit *up, int fd, const char *text);
// The action callback: writes the queue's first character, due again 2 s
// later; and the one left behind at shutdown.
void arc_event_handler(peer *p);
void dummy_event_handler(peer *p);
// The receive callback.
void arc_receive(recvbuf *rb);
// One or two decimal digits: their value, or -1.
int get1(const char *p);
int get2(const char *p);

// Tests: the shared quality average back to none.
void arc_reset(void);
