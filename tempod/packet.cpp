// The NTP packet on the wire (see packet.h).
#include "packet.h"

#include <openssl/rand.h>

#include <cstring>

#include "exit_hook.h"
#include "logging.h"
#include "peer.h"

#include <syslog.h>

// Walks the extension fields behind a received packet's fixed header to find the trailing MAC,
// holds the table that pairs association and packet modes, and draws the random value kept in
// sys_private. The walk moves an offset and a remaining length together through the buffer and
// records what it finds in the caller's pkt_layout. It copies nothing, so a group found there
// points into the packet buffer, is not NUL-terminated and lives only as long as that buffer.
u_int32 sys_private;

// On any result but WALK_OK the layout is only partly filled; for a short packet mac_length is
// even negative. On WALK_OK, mac_length 0 means there is no MAC.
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
        // A remainder this short is taken as the MAC, never as another extension field.
        if (out->mac_length <= MAX_MAC_LEN) {
            out->mac_keyid = get_be32(w);
            break;
        }
        u_int32 first = get_be32(w);
        int len = static_cast<int>(first & 0xffff);
        // The length counts the field's own header word; refusing 0 guarantees that each pass
        // advances.
        if (len % 4 != 0 || len < 4 || len > out->mac_length) return WALK_BADLENGTH;
        out->last_exten = first;
        // The mask drops the top two bits and the length, so 0x82010020 matches too.
        if (groupname_set && (first & 0x3fff0000u) == 0x02010000u) {
            // value length is the fifth word; compared signed so a field
            // too short to carry one fails
            if (len < 20) return WALK_BADLENGTH;
            long vallen = static_cast<long>(get_be32(w + 16));
            if (vallen > 256 || vallen > static_cast<long>(len) - 20) return WALK_BADLENGTH;
            const u_char *val = w + 20;
            const void *at = std::memchr(val, '@', static_cast<size_t>(vallen));
            if (at == nullptr) return WALK_DECLINED;
            // For the value "a@grp", vallen is 5 and the group is "grp", length 3; a trailing '@'
            // gives length 0.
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
    // RAND_bytes reports success only as 1; 0 and negative results both count as failure.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof(v)) != 1) {
        msyslog(LOG_ERR, "init_sys_private: no random bits from the cryptographic generator");
        lib_exit(1);
    }
    sys_private = v;
}
