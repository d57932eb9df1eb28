// Test harness of the protocol engine: a recorder behind the send seam
// (xmit_sendpkt), one entry that hands a built datagram buffer to receive,
// fake local interface records, and a reset of every module the engine
// touches. Shared by the association, receive and transmit tests (and the
// simulation that builds on them).
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crypto.h"
#include "engine_reset.h"
#include "events.h"
#include "fixed_clock.h"
#include "interface.h"
#include "keys.h"
#include "log_capture.h"
#include "logging.h"
#include "loopfilter.h"
#include "monitor.h"
#include "ntp_random.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "receive.h"
#include "recvbuf.h"
#include "restrict.h"
#include "socktoa.h"
#include "stubs.h"
#include "systime.h"
#include "timer.h"
#include "transmit.h"

namespace assoctest {

// One datagram the engine asked to send.
struct sent_pkt {
    sockaddr_u dest;
    local_interface *src;
    int ttl;
    std::vector<u_char> data;
};

inline std::vector<sent_pkt> &sent_packets() {
    static std::vector<sent_pkt> v;
    return v;
}

inline void record_sendpkt(sockaddr_u *dest, local_interface *src, int ttl, const void *pkt,
                           int len) {
    const u_char *b = static_cast<const u_char *>(pkt);
    sent_packets().push_back(sent_pkt{*dest, src, ttl, std::vector<u_char>(b, b + len)});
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

// Hands a built datagram to receive, as the input handler and main loop do.
inline void deliver(const sockaddr_u &src, local_interface *dst, const l_fp &arrival,
                    const u_char *data, int len) {
    auto rb = std::make_unique<recvbuf>();
    std::memset(rb.get(), 0, sizeof(recvbuf));
    rb->recv_srcadr = src;
    rb->dstadr = dst;
    rb->fd = dst != nullptr ? dst->fd : -1;
    rb->recv_time = arrival;
    rb->receiver = receive;
    rb->recv_length = len;
    if (len > 0) std::memcpy(rb->recv_buffer, data, static_cast<size_t>(len > RX_BUFF_SIZE ? RX_BUFF_SIZE : len));
    rb->used = 1;
    receive(rb.get());
}

inline l_fp lfp(u_int32 s, u_int32 f = 0) {
    l_fp v;
    v.l_ui = s;
    v.l_uf = f;
    return v;
}

// A header as octets.
inline std::vector<u_char> header(int leap, int version, int mode, int stratum = 2,
                                  int poll = 6, l_fp org = lfp(0), l_fp rec = lfp(0),
                                  l_fp xmt = lfp(0xe0000000u, 0x12345678u)) {
    pkt p;
    std::memset(&p, 0, sizeof(p));
    p.li_vn_mode = PKT_LI_VN_MODE(leap, version, mode);
    p.stratum = static_cast<u_char>(stratum);
    p.ppoll = static_cast<u_char>(poll);
    p.precision = -20;
    p.org = org;
    p.rec = rec;
    p.xmt = xmt;
    std::vector<u_char> v(LEN_PKT_NOMAC);
    pkt_encode(&p, v.data());
    return v;
}

inline void events_of(int code, int *count, std::string *last_text = nullptr) {
    int n;
    const event_note *e = event_log_get(&n);
    *count = 0;
    for (int i = 0; i < n; i++)
        if (e[i].code == code) {
            (*count)++;
            if (last_text) *last_text = e[i].text;
        }
}

// What msyslog writes, through a temporary log file (no terminal, no time
// stamps).
struct LogFile : testsupport::LogCapture {
    LogFile() : testsupport::LogCapture("assoc", kNoStamps) {}
};

// Every module of the engine back to its start; the model daemon then has
// no interfaces, no associations and default restrictions.
class Engine : public ::testing::Test {
protected:
    testsupport::FixedClock clock;
    void SetUp() override {
        clock.set_ntp(testsupport::ntp_of(2026, 12, 21, 12));
        init_systime();
        reset_engine_modules();
        ntp_srandom(1);
        current_time = 1000;
        init_peer();
        set_xmit_sendpkt(record_sendpkt);
        sent_packets().clear();
        mode_oneset = 0;
    }
    void TearDown() override {
        for (peer *p = peer_list; p != nullptr;) {
            peer *n = p->list_link;
            unpeer(p);
            p = n;
        }
        peer_table_reset();
        interface_reset();
        transmit_reset();
        keys_reset();
        restrict_reset();
        mon_reset();
    }
};

// The engine with one interface, 192.0.2.10, and a remote address,
// 198.51.100.1, to speak to.
class OneInterface : public Engine {
protected:
    local_interface *ep = nullptr;
    sockaddr_u src;
    void SetUp() override {
        Engine::SetUp();
        ep = make_iface("192.0.2.10");
        src = addr("198.51.100.1");
    }
};

// The system peer is none or a live association (never a record on the
// free list).
inline bool sys_peer_is_live() {
    if (sys_peer == nullptr) return true;
    for (peer *p = peer_list; p != nullptr; p = p->list_link)
        if (p == sys_peer) return true;
    return false;
}

}  // namespace assoctest
