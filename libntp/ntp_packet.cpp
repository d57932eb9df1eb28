// The NTP packet header on the wire (see ntp_packet.h).
#include "ntp_packet.h"

#include <cstring>

// Shifts assemble and split the big-endian words, so neither the host's byte order nor the
// buffer's alignment matters. Timestamps are built from two 32-bit words, seconds first, and
// pkt_decode and pkt_encode use these helpers at mirrored offsets, so a layout change must be made
// in both. The reference id is copied raw instead.
u_int32 get_be32(const u_char *p) {
    return (static_cast<u_int32>(p[0]) << 24) | (static_cast<u_int32>(p[1]) << 16) |
           (static_cast<u_int32>(p[2]) << 8) | static_cast<u_int32>(p[3]);
}

void put_be32(u_char *p, u_int32 v) {
    p[0] = static_cast<u_char>(v >> 24);
    p[1] = static_cast<u_char>(v >> 16);
    p[2] = static_cast<u_char>(v >> 8);
    p[3] = static_cast<u_char>(v);
}

u_short get_be16(const u_char *p) { return static_cast<u_short>((p[0] << 8) | p[1]); }

void put_be16(u_char *p, u_short v) {
    p[0] = static_cast<u_char>(v >> 8);
    p[1] = static_cast<u_char>(v);
}

l_fp get_lfp(const u_char *p) {
    l_fp v;
    v.l_ui = get_be32(p);
    v.l_uf = get_be32(p + 4);
    return v;
}

void put_lfp(u_char *p, const l_fp &v) {
    put_be32(p, v.l_ui);
    put_be32(p + 4, v.l_uf);
}

void pkt_decode(const u_char *buf, pkt *out) {
    out->li_vn_mode = buf[0];
    out->stratum = buf[1];
    out->ppoll = buf[2];
    // The octet is two's complement: 0xEC on the wire becomes -20, not 236.
    out->precision = static_cast<signed char>(buf[3]);
    out->rootdelay = get_be32(buf + 4);
    out->rootdisp = get_be32(buf + 8);
    std::memcpy(&out->refid, buf + 12, 4);
    out->reftime = get_lfp(buf + 16);
    out->org = get_lfp(buf + 24);
    out->rec = get_lfp(buf + 32);
    out->xmt = get_lfp(buf + 40);
}

void pkt_encode(const pkt *in, u_char *buf) {
    buf[0] = in->li_vn_mode;
    buf[1] = in->stratum;
    buf[2] = in->ppoll;
    buf[3] = static_cast<u_char>(in->precision);
    put_be32(buf + 4, in->rootdelay);
    put_be32(buf + 8, in->rootdisp);
    std::memcpy(buf + 12, &in->refid, 4);
    put_lfp(buf + 16, in->reftime);
    put_lfp(buf + 24, in->org);
    put_lfp(buf + 32, in->rec);
    put_lfp(buf + 40, in->xmt);
}

// The numeric value depends on the host: "RATE" is 0x45544152 on a little-endian machine and
// 0x52415445 on a big-endian one. Compare it with refids held in memory order, not with numeric
// constants.
u_int32 kiss_code(const char code[4]) {
    u_int32 r;
    std::memcpy(&r, code, 4);
    return r;
}

int refid_is(u_int32 refid, const char code[4]) { return std::memcmp(&refid, code, 4) == 0; }
