// The NTP packet on the wire (see packet.h).
#include "packet.h"

#include <openssl/rand.h>

#include <cstring>

#include "exit_hook.h"
#include "logging.h"
#include "peer.h"

#include <syslog.h>

u_int32 sys_private;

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

u_int32 kiss_code(const char code[4]) {
    u_int32 r;
    std::memcpy(&r, code, 4);
    return r;
}

int refid_is(u_int32 refid, const char code[4]) { return std::memcmp(&refid, code, 4) == 0; }

pkt_walk_result pkt_walk(const u_char *buf, int length, int groupname_set, pkt_layout *out) {
    out->mac_offset = LEN_PKT_NOMAC;
    out->mac_length = length - LEN_PKT_NOMAC;
    out->mac_keyid = 0;
    out->last_exten = 0;
    out->group = nullptr;
    out->group_len = 0;
    if (length < LEN_PKT_NOMAC) return WALK_BADLENGTH;
    while (out->mac_length != 0) {
        if (out->mac_length % 4 != 0 || out->mac_length < 4) return WALK_BADLENGTH;
        const u_char *w = buf + out->mac_offset;
        if (out->mac_length <= MAX_MAC_LEN) {
            out->mac_keyid = get_be32(w);
            break;
        }
        u_int32 first = get_be32(w);
        int len = static_cast<int>(first & 0xffff);
        if (len % 4 != 0 || len < 4 || len > out->mac_length) return WALK_BADLENGTH;
        out->last_exten = first;
        if (groupname_set && (first & 0x3fff0000u) == 0x02010000u) {
            // value length is the fifth word; compared signed so a field
            // too short to carry one fails
            if (len < 20) return WALK_BADLENGTH;
            long vallen = static_cast<long>(get_be32(w + 16));
            if (vallen > 256 || vallen > static_cast<long>(len) - 20) return WALK_BADLENGTH;
            const u_char *val = w + 20;
            const void *at = std::memchr(val, '@', static_cast<size_t>(vallen));
            if (at == nullptr) return WALK_DECLINED;
            const u_char *g = static_cast<const u_char *>(at) + 1;
            out->group = g;
            out->group_len = static_cast<size_t>(val + vallen - g);
        }
        out->mac_offset += len;
        out->mac_length -= len;
    }
    return WALK_OK;
}

// clang-format off
const int AM[7][7] = {
    //           0        1 active     2 passive    3 client     4 server     5 bcast      6
    /* none */  {AM_ERR, AM_NEWPASS, AM_NOMATCH, AM_FXMIT,   AM_MANYCAST, AM_NEWBCL,  AM_NOMATCH},
    /* active */{AM_ERR, AM_PROCPKT, AM_PROCPKT, AM_NOMATCH, AM_NOMATCH,  AM_NOMATCH, AM_NOMATCH},
    /* pasv */  {AM_ERR, AM_PROCPKT, AM_ERR,     AM_NOMATCH, AM_NOMATCH,  AM_NOMATCH, AM_NOMATCH},
    /* client */{AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_PROCPKT,  AM_NOMATCH, AM_NOMATCH},
    /* server */{AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH,  AM_NOMATCH, AM_NOMATCH},
    /* bcast */ {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH,  AM_NOMATCH, AM_NOMATCH},
    /* bclnt */ {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH,  AM_PROCPKT, AM_NOMATCH},
};
// clang-format on

void init_sys_private(void) {
    u_int32 v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof(v)) != 1) {
        msyslog(LOG_ERR, "init_sys_private: no random bits from the cryptographic generator");
        lib_exit(1);
    }
    sys_private = v;
}
