// The NTP packet header on the wire, shared by the daemon and both one-shot
// clients: the 48-octet header `pkt`, read and written octet by octet in
// network byte order, its field accessors, and the reference id as four
// characters (kiss codes), and the big-endian words every wire format of
// the suite is read and written with. Pure functions over octets; no state.
#pragma once

#include <cstddef>

#include "ntp_types.h"
#include "timevals.h"

#define NTP_VERSION 4        // current version
#define NTP_OLDVERSION 1     // oldest version accepted
#define NTP_PORT 123
#define LEN_PKT_NOMAC 48     // header alone
#define MAX_MAC_LEN 24       // key id + the longest digest (20)
#define MIN_MAC_LEN 4        // key id alone: a crypto-NAK
#define NTP_MAXPKT 2120      // largest packet built (header, 2048 of fields, MAC)
#define NTP_MAXEXTEN 2048

#define LEAP_NOWARNING 0
#define LEAP_ADDSECOND 1
#define LEAP_DELSECOND 2
#define LEAP_NOTINSYNC 3
#define STRATUM_UNSPEC 16    // a packet stratum of 0 is read as this
#define STRATUM_PKT_UNSPEC 0

// The header. Integers are host values; refid keeps the four wire octets
// in memory order (as sys_refid and peer::refid do).
struct pkt {
    u_char li_vn_mode;
    u_char stratum;
    u_char ppoll;
    signed char precision;
    u_int32 rootdelay;  // s_fp bits
    u_int32 rootdisp;   // u_fp bits
    u_int32 refid;
    l_fp reftime;
    l_fp org;
    l_fp rec;
    l_fp xmt;
};

constexpr u_char PKT_LEAP(u_char li_vn_mode) { return (li_vn_mode >> 6) & 0x3; }
constexpr u_char PKT_VERSION(u_char li_vn_mode) { return (li_vn_mode >> 3) & 0x7; }
constexpr u_char PKT_MODE(u_char li_vn_mode) { return li_vn_mode & 0x7; }
constexpr u_char PKT_LI_VN_MODE(int li, int vn, int md) {
    return static_cast<u_char>(((li & 0x3) << 6) | ((vn & 0x7) << 3) | (md & 0x7));
}
// Packet stratum as the engine reads it: 0 means 16.
constexpr int PKT_TO_STRATUM(u_char s) { return s == 0 ? STRATUM_UNSPEC : s; }
// Stratum as sent: 16 goes out as 0.
constexpr u_char STRATUM_TO_PKT(int s) { return s == STRATUM_UNSPEC ? 0 : static_cast<u_char>(s); }

// Big-endian words.
u_int32 get_be32(const u_char *p);
void put_be32(u_char *p, u_int32 v);
u_short get_be16(const u_char *p);
void put_be16(u_char *p, u_short v);
l_fp get_lfp(const u_char *p);
void put_lfp(u_char *p, const l_fp &v);

// Reads the 48-octet header at buf (the caller checks the length).
void pkt_decode(const u_char *buf, pkt *out);
// Writes the 48-octet header to buf.
void pkt_encode(const pkt *in, u_char *buf);

// A four-character code as a refid (memory order = wire order).
u_int32 kiss_code(const char code[4]);
// TRUE when refid holds that code.
int refid_is(u_int32 refid, const char code[4]);
