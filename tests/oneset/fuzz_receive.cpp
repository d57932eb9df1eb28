// Fuzz target over oneset's reply checks and sample arithmetic: each input
// is one datagram, handed to receive as the input handler queues it, from a
// listed server that has sent its request. The first octet steers the
// case: bit 0 turns -a on (key 1), bit 1 writes the request's transmit
// time as the origin, bit 2 makes the sender an unlisted address, bit 3
// lists a multicast address (whose request the origin then answers).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>

#include "init_lib.h"
#include "keys.h"
#include "ntp_packet.h"
#include "oneset.h"
#include "recvbuf.h"

static void discard(sockaddr_u *, const void *, int) {}

static sockaddr_u v4(const char *text) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    SET_AF(&a, AF_INET);
    inet_pton(AF_INET, text, &a.sa4.sin_addr);
    SET_PORT(&a, 123);
    return a;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        init_lib();
        init_auth();
        const u_char secret[] = "abcdefgh";
        MD5auth_setkey(1, keytype_from_text("MD5", nullptr), secret, 8);
        authtrust(1, 1);
    }
    if (size < 1)
        return 0;
    const u_char ctl = data[0];
    data++;
    size--;

    oneset_reset();
    init_recvbuff(2);
    set_xmit_sendpkt(discard);
    sys_authenticate = ctl & 1;
    sys_authkey = 1;
    sockaddr_u server_addr = v4("198.18.0.2"), mc_addr = v4("224.0.1.1");
    server_record *s = add_server_record(&server_addr);
    transmit(s);
    server_record *asked = s;
    if (ctl & 8) {
        asked = add_server_record(&mc_addr);
        transmit(asked);
    }

    recvbuf *rb = get_free_recv_buffer();
    size_t n = std::min(size, sizeof(rb->recv_buffer));
    std::memcpy(rb->recv_buffer, data, n);
    if ((ctl & 2) && n >= 32)
        put_lfp(rb->recv_buffer + 24, asked->xmt);
    rb->recv_length = static_cast<int>(n);
    rb->recv_srcadr = (ctl & 4) ? v4("198.18.0.7") : server_addr;
    rb->recv_time = s->xmt;
    receive(rb);
    freerecvbuf(rb);
    return 0;
}
