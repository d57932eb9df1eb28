// Every module the protocol engine touches back to its start (no
// interfaces, no associations, default restrictions, current_time 1000),
// and what packets are built with (addresses, fake interfaces, a MAC under
// an Autokey session key): for the engine fixture, the fuzz targets and
// the benchmarks, which run without GoogleTest.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "alloc.h"
#include "config_apply.h"
#include "control.h"
#include "crypto.h"
#include "events.h"
#include "interface.h"
#include "keys.h"
#include "logging.h"
#include "monitor.h"
#include "peer.h"
#include "proto.h"
#include "receive.h"
#include "recvbuf.h"
#include "request.h"
#include "restrict.h"
#include "systime.h"
#include "timer.h"
#include "transmit.h"
#include "ntp_packet.h"

namespace assoctest {

inline void reset_engine_modules() {
    proto_reset();
    restrict_reset();
    mon_reset();
    keys_reset();
    interface_reset();
    events_reset();
    transmit_reset();
    receive_reset();
    crypto_reset();
    control_reset();
    request_reset();
    peer_table_reset();
}

inline sockaddr_u addr(const char *text, u_short port = 123) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    if (std::strchr(text, ':') != nullptr) {
        SET_AF(&a, AF_INET6);
        inet_pton(AF_INET6, text, &a.sa6.sin6_addr);
    } else {
        SET_AF(&a, AF_INET);
        inet_pton(AF_INET, text, &a.sa4.sin_addr);
    }
    SET_PORT(&a, port);
    return a;
}

// A local interface record (no socket), listed in ep_list.
inline local_interface *make_iface(const char *text, u_int32 flags = INT_UP) {
    local_interface *ep = new_interface(nullptr);
    ep->sin = addr(text);
    ep->family = static_cast<u_short>(AF(&ep->sin));
    SET_AF(&ep->mask, ep->family);
    SET_AF(&ep->bcast, ep->family);
    ep->flags = flags;
    std::snprintf(ep->name, sizeof(ep->name), "fake%u", ep->ifnum);
    add_interface(ep);
    return ep;
}

// Fills rb as the input handler does for a datagram of len octets (at
// most the buffer's) from src, arriving on dst at arrival, lent out to
// receive; the octets after it are zero.
inline void fill_recvbuf(recvbuf *rb, const sockaddr_u &src, local_interface *dst,
                         const l_fp &arrival, const u_char *data, size_t len) {
    std::memset(rb, 0, sizeof(recvbuf));
    rb->recv_srcadr = src;
    rb->dstadr = dst;
    rb->fd = dst != nullptr ? dst->fd : -1;
    rb->recv_time = arrival;
    rb->receiver = receive;
    rb->recv_length = static_cast<int>(len);
    if (len > 0) std::memcpy(rb->recv_buffer, data, len > RX_BUFF_SIZE ? RX_BUFF_SIZE : len);
    rb->used = 1;
}

// Appends to d (a datagram, header and fields) the MAC of key id keyid
// under the session key from src to dst with cookie, as a sender makes it
// (the key installed only for this, then untrusted).
inline void append_session_mac(std::vector<u_char> *d, sockaddr_u src, sockaddr_u dst,
                               keyid_t keyid, keyid_t cookie) {
    session_key(&src, &dst, keyid, cookie, 2);
    const size_t len = d->size();
    d->resize(len + MAX_MAC_LEN);
    d->resize(len + authencrypt(keyid, d->data(), len));
    authtrust(keyid, 0);
}

// The engine as start-up leaves it, quiet (no syslog, the log to
// /dev/null), with the Autokey host alpha set up from the keys directory
// keys (password "pw") and synchronised, its values signed, and one
// interface 192.0.2.10; none when the set-up fails.
inline local_interface *autokey_host(const char *keys) {
    syslogit = 0;
    change_logfile("/dev/null", 0);
    init_systime();
    reset_engine_modules();
    current_time = 1000;
    init_peer();
    config_apply_access_reset();
    keysdir = estrdup(keys);
    crypto_config(CRYPTO_CONF_PRIV, "alpha");
    crypto_config(CRYPTO_CONF_PW, "pw");
    if (!crypto_setup()) return nullptr;
    sys_leap = LEAP_NOWARNING;
    crypto_update();
    return make_iface("192.0.2.10");
}

}  // namespace assoctest
