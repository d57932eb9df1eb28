// Type 13, the Leitch CSD 5300 master clock on "/dev/leitch0" at 300
// baud, unit 0 only. A poll asks for the date ("D"), a good date for the
// time ("T"); of the three time lines that follow, the one with the
// smallest offset to its arrival is handed on. The driver keeps its state
// in driver-wide tables; stratum and reference id come from the fudge
// values.
//
// The names below are the driver's own; they are declared here for its
// tests and its fuzz target.
#pragma once

#include "ntp_io.h"
#include "ntp_types.h"
#include "timevals.h"

struct peer;
struct recvbuf;

constexpr int MAXUNITS = 1;

// Request states.
enum leitch_state : short {
    STATE_IDLE = 0,
    STATE_DATE = 1,    // date requested
    STATE_TIME1 = 2,   // waiting for time line 1
    STATE_TIME2 = 3,
    STATE_TIME3 = 4,
};

struct leitch_unit {
    struct peer *peer;
    clock_io leitchio;
    u_char unit;
    short year;
    short yearday;
    short month;
    short day;
    short hour;
    short second;
    short minute;
    short state;
    u_short fudge1;       // ms given to every time stamp's fraction
    l_fp reftime1, reftime2, reftime3;   // the clock's time of lines 1-3
    l_fp codetime1, codetime2, codetime3; // their arrival
    u_long yearstart;     // clocktime's cache
};

extern leitch_unit leitchunits[MAXUNITS];
extern u_char unitinuse[MAXUNITS];
extern u_char stratumtouse[MAXUNITS];
extern u_int32 refid[MAXUNITS];

void leitch_receive(recvbuf *rb);
// A date (YYMMDD) or time (HHMMSS) line into the unit: true when valid.
bool leitch_get_date(recvbuf *rb, leitch_unit *up);
bool leitch_get_time(recvbuf *rb, leitch_unit *up, int which);
// The best of the three time lines as one sample, handed on.
void leitch_process(leitch_unit *up);
