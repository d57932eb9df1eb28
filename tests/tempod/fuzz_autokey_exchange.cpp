// Fuzz target: arbitrary octets as the extension fields (and MAC) of a
// packet, through crypto_recv on an association in one of several states,
// and, when the engine's walk of the fields passes, through the server's
// answer without association to its first field (crypto_xmit, as
// fast_xmit calls it). The host is alpha of tests/tempod/data/autokey/
// ident (IFF, GQ and MV server keys and client parameters), synchronised.
// Nothing may trip an assertion, leak, or read past the datagram (the rest
// of the receive buffer is poisoned in the sanitizer build); every answer
// ends within the packet's limit.
//
// Input: octet 0 picks the packet mode (bits 0-2) and the association's
// progress (bits 3-7: none, after ASSOC, certificate trusted, identity
// verified, the cookie too); the rest follows the 48-octet header.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "alloc.h"
#include "config_apply.h"
#include "crypto.h"
#include "engine_reset.h"
#include "interface.h"
#include "logging.h"
#include "ntp_packet.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "systime.h"
#include "transmit.h"

namespace {

local_interface *setup(void) {
    local_interface *ep = assoctest::autokey_host(TEMPOD_SOURCE_DIR "/tests/tempod/data/autokey/ident");
    if (ep == nullptr) std::abort();
    set_xmit_sendpkt([](sockaddr_u *, local_interface *, int, const void *, int) {});
    return ep;
}

// Received certificates go again (this host's own stays).
void drop_received_certs(void) {
    for (cert_info **pp = &cinfo; *pp != nullptr;) {
        cert_info *cp = *pp;
        if (cp == cert_host) {
            pp = &cp->link;
            continue;
        }
        *pp = cp->link;
        cert_free(cp);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static local_interface *ep = setup();
    if (size == 0) return 0;
    const int mode = data[0] & 7;
    const int progress = (data[0] >> 3) % 5;
    const size_t n = size - 1 < RX_BUFF_SIZE - LEN_PKT_NOMAC ? size - 1 : RX_BUFF_SIZE - LEN_PKT_NOMAC;

    recvbuf *rb = static_cast<recvbuf *>(std::calloc(1, sizeof(recvbuf)));
    rb->recv_buffer[0] = static_cast<u_char>(PKT_LI_VN_MODE(0, 4, mode));
    std::memcpy(rb->recv_buffer + LEN_PKT_NOMAC, data + 1, n);
    rb->recv_length = static_cast<int>(LEN_PKT_NOMAC + n);
    SET_AF(&rb->recv_srcadr, AF_INET);
    rb->recv_srcadr.sa4.sin_addr.s_addr = htonl(0xc6336401u);
    SET_PORT(&rb->recv_srcadr, 123);
    rb->dstadr = ep;
    ASAN_POISON_MEMORY_REGION(rb->recv_buffer + rb->recv_length, RX_BUFF_SIZE - rb->recv_length);

    peer *p = newpeer(&rb->recv_srcadr, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_CONFIG, MDF_UCAST,
                      0, 70000, "alpha");
    if (p == nullptr) std::abort();
    const u_int32 steps[] = {0, CRYPTO_FLAG_ENAB, CRYPTO_FLAG_CERT, CRYPTO_FLAG_VRFY,
                             CRYPTO_FLAG_COOK};
    for (int i = 1; i <= progress; i++) p->crypto_status |= steps[i];
    if (progress >= 1) {
        p->crypto_status |= (static_cast<u_int32>(NID_md5WithRSAEncryption) << 16) | CRYPTO_FLAG_IFF;
        p->remote_assoc = 1;
        p->server_digest = EVP_md5();
        EVP_PKEY_up_ref(sign_pkey);
        p->server_pkey = sign_pkey;  // its own signatures verify
        p->ident_params = crypto_key("ntpkey_iffpar_alpha", nullptr, nullptr);
        autokey_value challenge{};
        if (crypto_alice(p, &challenge) == XEVNT_OK) value_free(&challenge);  // one pending
    }
    crypto_recv(p, rb);
    unpeer(p);

    pkt_layout lay;
    if (pkt_walk(rb->recv_buffer, rb->recv_length, sys_groupname != nullptr, &lay) == WALK_OK &&
        lay.mac_offset > LEN_PKT_NOMAC) {
        u_char *field = rb->recv_buffer + LEN_PKT_NOMAC;
        put_be32(field, get_be32(field) | CRYPTO_RESP);
        u_char out[NTP_MAXPKT];
        const int len = crypto_xmit(nullptr, out, rb, LEN_PKT_NOMAC, field, 0x5eed);
        if (len < 0 || LEN_PKT_NOMAC + len > CRYPTO_MAXLEN ||
            (len > 0 && static_cast<int>(get_be32(out + LEN_PKT_NOMAC) & 0xffff) != len)) {
            std::fprintf(stderr, "answer of %d octets\n", len);
            std::abort();
        }
    }
    ASAN_UNPOISON_MEMORY_REGION(rb->recv_buffer, RX_BUFF_SIZE);
    std::free(rb);
    drop_received_certs();
    return 0;
}
