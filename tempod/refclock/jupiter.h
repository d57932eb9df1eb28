// Type 31, Rockwell Jupiter GPS receivers on "/dev/gpsN": a binary protocol
// of 16-bit little-endian words (a sync word ff 81, id, word count, flags
// and a header checksum, then the data words and their checksum, each
// checksum the negated sum of its words). The receiver is told to send a
// time mark and a position every second; the time mark names the UTC
// second of the next pulse, which the receiver gives on the serial line's
// carrier, read through the RFC 2783 calls, and each pairing is a sample.
// Fudge time 2 is the early-message limit, flag 2 the mobile platform
// model, flag 3 the clear edge. Diagnostics go to clockstats.
//
// The names below are the driver's own; they are declared here for its
// tests and its fuzz target.
#pragma once

#include <cstddef>
#include <ctime>

#include "ntp_types.h"
#include "refclock.h"
#include "refclock_pps.h"

struct peer;
struct recvbuf;

constexpr int JUPITER_RX_BUF = 1024;
constexpr u_int JUPITER_NO_SWEEK = 1209600;  // last_sweek: no time mark yet

// Message ids.
constexpr u_int JUPITER_O_GPOS = 1000;    // position
constexpr u_int JUPITER_O_ID = 1011;      // identification
constexpr u_int JUPITER_O_PULSE = 1108;   // time mark
constexpr u_int JUPITER_I_PLAT = 1220;    // platform class

struct jupiter_unit {
    struct peer *association;
    int poll_credit;          // polls left before a silent receiver is reported
    int poll_pending;         // a poll came since the last sample
    pps_params_t pps_params;
    pps_info_t pps_info;      // the last pulse fetched
    pps_handle_t pps_handle;  // 0: no PPS on the line
    int assert_edge;          // 1 assert, 0 clear
    struct timespec last_pulse;
    l_fp early_limit;         // |fudgetime2|
    u_int fix_week;           // GPS week of the last valid position (0: none)
    u_int fix_sweek;          // its seconds into the week
    u_int mark_week;          // week of the time marks (0: not yet set)
    u_int last_sweek;         // seconds into the week of the last time mark
    time_t timecode;          // Unix seconds of the last time mark (0: none)
    u_int pulse_count;        // the receiver's pulse counter, 10 ms units
    int want_id;              // the identification asked for at configuration
    int mobile;
    u_char last_flags;        // fudge_flags at the last configuration or control
    u_char rx_buf[JUPITER_RX_BUF];
    int rx_len;
};

// The messages the driver sends, filled by the senders below.
extern const u_char reqmsg[18];     // send id every interval seconds
extern const u_char canmsg[10];     // cancel id (0xffff: all)
extern const u_char reqonemsg[10];  // send id once
extern const u_char platmsg[16];    // platform class

// --- the driver's entries
int jupiter_start(int unit, struct peer *p);
void jupiter_shutdown(int unit, struct peer *p);
void jupiter_poll(int unit, struct peer *p);
void jupiter_control(int unit, const clock_control_record *in, clock_control_record *out,
                     struct peer *p);
void jupiter_receive(struct recvbuf *rb);
// Takes every whole message out of rx_buf; stamp is the arrival time.
void jupiter_recv(jupiter_unit *up, l_fp stamp);

int jupiter_ppsapi(jupiter_unit *up);
void jupiter_config(jupiter_unit *up);
// The latest pulse into last_receive: 1 when a new one was found.
int jupiter_pps(jupiter_unit *up);
// A time mark's seconds and flags: an error text, or none.
const char *jupiter_parse_t(jupiter_unit *up, const u_char *payload);

// --- output
// The message (len octets, checksums filled here) to the receiver: an
// error text, or none.
const char *jupiter_send(jupiter_unit *up, u_char *msg, size_t len);
void jupiter_reqmsg(jupiter_unit *up, u_int id, u_int interval);
void jupiter_canmsg(jupiter_unit *up, u_int id);
void jupiter_reqonemsg(jupiter_unit *up, u_int id);
void jupiter_platform(jupiter_unit *up, u_int platform);
// A note (at most 200 octets, "%m" expanded) to clockstats; also to
// standard output at a debug level.
void jupiter_debug(struct peer *p, const char *function, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The checksum of n 16-bit little-endian words at p.
u_int jupiter_cksum(const u_char *p, size_t n);
