// Type 29, Trimble receivers that speak TSIP (Palisade, Praecis,
// Thunderbolt, Acutime Gold) on "/dev/palisadeN". In event mode each poll
// pulses RTS and takes the system time then as the receive time; the
// receiver answers with a time packet for that event. With fudge flag 2
// the packets the receiver sends by itself are used, each stamped at its
// first octet. The server line's mode (AND 0x7f) selects the receiver.
//
// The names below are the driver's own; they are declared here for its
// tests and its fuzz target.
#pragma once

#include "ntp_types.h"
#include "timevals.h"

struct peer;
struct recvbuf;
struct refclock_state;

// TSIP framing octets.
constexpr u_char DLE = 0x10;
constexpr u_char ETX = 0x03;

// Receiver types (the mode AND 0x7f).
enum tsip_receiver {
    CLK_TRIMBLE = 0,      // Palisade
    CLK_PRAECIS = 1,
    CLK_THUNDERBOLT = 2,
    CLK_ACUTIME = 3,
};

// Framing states.
enum tsip_frame_state : signed char {
    TSIP_PARSED_EMPTY = 0,
    TSIP_PARSED_FULL = 1,
    TSIP_PARSED_DLE_1 = 2,   // DLE seen: a packet may start
    TSIP_PARSED_DATA = 3,
    TSIP_PARSED_DLE_2 = 4,   // DLE inside the data
};

constexpr int TSIP_MAX_DATA = 127;  // data octets after the id

struct tsip_unit {
    short unit;
    int poll_state;          // 2 after a poll, 0 answered, -1 a problem packet
    signed char ad_flags;    // flags octet of the last 8F-AD
    signed char frame_state;
    short frame_len;         // data octets after the id
    u_char frame_buf[TSIP_MAX_DATA + 1];  // [0] the id, then the data, unstuffed
    int receiver_type;
};

// The Praecis status reply ("SPSTAT"), shared by all units.
extern int praecis_msg;

// A packet being built for sending: at most 100 octets.
struct tsip_packet {
    u_char data[100];
    int size;
};

// The receive callback: frames every octet, decodes each whole packet.
void palisade_io(recvbuf *rb);
// One whole packet in the unit's frame_buf.
void palisade_receive(peer *p);
// 0: no sample; 1 or 2: a time was decoded into the clock's record.
int TSIP_decode(peer *p);
// The RTS pulse that asks for an event packet: 0, or -1 (logged).
int HW_poll(refclock_state *pp);
// Appends a Praecis status reply; a reply ended by CR LF ends the wait
// and pulses RTS.
void praecis_parse(recvbuf *rb, peer *p);

// Day of year from day, month and a 16-bit big-endian year; -1 for a
// month outside 1-12.
int day_of_year(const u_char *dt);
// Big-endian values from any alignment.
short getint(const u_char *bp);
long getlong(const u_char *bp);
double getdbl(const u_char *bp);

// Packet builders: DLE id sub-code; an octet (a DLE doubled); 16 bits,
// high octet first; DLE ETX and one write (the count, or -1).
void sendsupercmd(tsip_packet *buf, int id, int sub);
void sendbyte(tsip_packet *buf, int octet);
void sendint(tsip_packet *buf, int value);
int sendetx(tsip_packet *buf, int fd);
// The set-up packets sent at start.
void init_thunderbolt(int fd);
void init_acutime(int fd);

// The tracking status texts (0-14).
extern const char *const Tracking_Status[15];

// Tests: the shared Praecis state back to empty.
void palisade_reset(void);
