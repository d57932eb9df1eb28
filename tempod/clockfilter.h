// Packet processing and the clock filter: process_packet turns one
// accepted packet of an association into a sample (header values and
// tests, bursts, offset and delay in basic, broadcast and interleaved
// modes); clock_filter keeps the last eight samples, picks the best by
// distance, computes the peer offset, delay, dispersion and jitter, drops
// popcorn spikes and decides when the selection runs. Main loop only.
#pragma once

#include <sys/types.h>

#include "ntp_types.h"

struct peer;
struct pkt;

#define MAXDISPERSE 16.0  // maximum dispersion, s
#define NTP_FWEIGHT 0.5   // filter weight
#define CLOCK_SGATE 3.0   // popcorn gate, times the jitter
#define NTP_IBURST 5      // packets of a burst started while unreachable

// One accepted packet of p (called by receive after all its tests).
void process_packet(struct peer *p, struct pkt *pkt, u_int len);
// One sample (s); (0, 0, 16.0) for an unanswered poll.
void clock_filter(struct peer *p, double sample_offset, double sample_delay,
                  double sample_disp);

// Calls into other modules; the defaults are the daemon's (tests record).
struct filter_calls_t {
    void (*clock_select)(void);
    void (*report_event)(int code, struct peer *p, const char *text);
    void (*poll_update)(struct peer *p, u_char mpoll);
};
extern filter_calls_t filter_calls;
extern const filter_calls_t filter_calls_default;
