// Test-only help for the system variables, restriction list and MRU
// monitor tests: a clean state of the three modules, addresses, receive
// buffers and a capture of what msyslog writes.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "logging.h"
#include "monitor.h"
#include "ntp_random.h"
#include "proto.h"
#include "recvbuf.h"
#include "restrict.h"
#include "sockaddr.h"
#include "timer.h"

namespace rmtest {

// The system variables, the restriction lists and the monitor back to a
// fresh start-up.
inline void reset_engine() {
    proto_reset();
    mon_reset();
    restrict_reset();
    init_restrict();
    init_mon();
    current_time = 0;
    debug = 0;
    ntp_random_reset();
}

// An address from its text (IPv4 or IPv6), with a port and a scope id.
inline sockaddr_u addr(const char *text, u_short port = 123, u_int32 scope = 0) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    if (std::strchr(text, ':') != nullptr) {
        SET_AF(&a, AF_INET6);
        inet_pton(AF_INET6, text, &a.sa6.sin6_addr);
        SET_SCOPE(&a, scope);
    } else {
        SET_AF(&a, AF_INET);
        inet_pton(AF_INET, text, &a.sa4.sin_addr);
    }
    SET_PORT(&a, port);
    return a;
}

// The mask of a prefix length in the family.
inline sockaddr_u prefix_mask(int family, int bits) {
    sockaddr_u m;
    ZERO_SOCK(&m);
    SET_AF(&m, family);
    if (family == AF_INET) {
        SET_ADDR4(&m, bits == 0 ? 0 : ~u_int32(0) << (32 - bits));
    } else {
        for (int i = 0; i < 16; i++) {
            int b = bits - 8 * i;
            m.sa6.sin6_addr.s6_addr[i] = b >= 8 ? 0xff : b <= 0 ? 0 : u_char(0xff << (8 - b));
        }
    }
    return m;
}

// hack_restrict with a text address and a prefix length.
inline int res_op(int op, const char *text, int bits, u_short mflags, u_short flags,
                  u_long expire = 0) {
    sockaddr_u a = addr(text, 0);
    sockaddr_u m = prefix_mask(AF(&a), bits);
    return hack_restrict(op, &a, &m, mflags, flags, expire);
}

// Time stamps: NTP seconds from a base in early 2026.
constexpr u_int32 T0 = 3976300800u;
inline l_fp at(double secs) {
    l_fp t = dtolfp(secs);
    t.l_ui += T0;
    return t;
}

// A received packet (version 4, client mode unless said otherwise).
struct Packet {
    recvbuf rb{};
    Packet(const sockaddr_u &src, const l_fp &when, u_char vn_mode = (4 << 3) | 3) {
        rb.recv_srcadr = src;
        rb.recv_time = when;
        rb.recv_length = 48;
        rb.recv_buffer[0] = vn_mode;
        rb.fd = 3;
    }
};
inline u_short monitor(const sockaddr_u &src, const l_fp &when, u_short flags = 0) {
    Packet p(src, when);
    return ntp_monitor(&p.rb, flags);
}

// The monitor's entry for an address, or none.
inline mon_entry *find_mon(const sockaddr_u &a) {
    if (mon_hash == nullptr) return nullptr;
    for (mon_entry *m = mon_hash[mon_hash_index(&a)]; m != nullptr; m = m->hash_next)
        if (ADDR_EQ(&m->rmtadr, &a)) return m;
    return nullptr;
}

inline size_t list_length(const restrict_entry *head) {
    size_t n = 0;
    for (; head != nullptr; head = head->link) n++;
    return n;
}

// What msyslog writes, through a temporary log file (no terminal, no time
// stamps, so that logging reads no clock).
struct LogFile : testsupport::LogCapture {
    LogFile() : testsupport::LogCapture("restrict", kNoStamps) {}
};

}  // namespace rmtest
