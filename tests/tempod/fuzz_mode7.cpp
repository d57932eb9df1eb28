// Fuzz target: arbitrary octets as a mode 7 request to process_private,
// with mode 7 on, keys 15 (MD5 "secret", the request key) and 16 (SHA1
// "xyz"), three associations (one IPv6) and the local clock 127.127.1.0,
// an IPv4 and an IPv6 interface and the wildcards, a fixed arrival time
// (so that committed authenticated requests stay valid) and a kernel
// discipline answering from a fixed state. Rescans, the broadcast and
// clock calls of the system options and the interface lookup of the trap
// requests are fakes. Every reply must be a well-formed mode 7
// response; nothing may trip an assertion, leak or read out of bounds.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line.
#include <arpa/inet.h>
#include <openssl/obj_mac.h>
#include <sys/timex.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock_seam.h"
#include "control.h"
#include "engine_reset.h"
#include "interface.h"
#include "keys.h"
#include "logging.h"
#include "loopfilter.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "request.h"
#include "systime.h"
#include "timer.h"
#include "transmit.h"

namespace {

int kernel_answer(struct timex *tx) {
    std::memset(tx, 0, sizeof(*tx));
    tx->status = 0x40;  // STA_UNSYNC
    tx->maxerror = 16000000;
    return 5;           // TIME_ERROR
}
int refuse_settime(clockid_t, const struct timespec *) { return errno = EPERM, -1; }
int refuse_adjtime(const struct timeval *, struct timeval *) { return errno = EPERM, -1; }
int refuse_settimeofday(const struct timeval *, const struct timezone *) { return errno = EPERM, -1; }
int refuse_stime(const time_t *) { return errno = EPERM, -1; }
const clock_seam *fuzz_clock() {
    static clock_seam t = clock_seam_real;
    t.adjtime = refuse_adjtime;
    t.clock_settime = refuse_settime;
    t.settimeofday = refuse_settimeofday;
    t.stime = refuse_stime;
    t.ntp_adjtime = kernel_answer;
    return &t;
}

void check_reply(sockaddr_u *, local_interface *, int, const void *pkt, int len) {
    const u_char *p = static_cast<const u_char *>(pkt);
    const int nitems = len >= 8 ? ((p[4] << 8) | p[5]) & 0xfff : 0;
    const int size = len >= 8 ? (p[6] << 8) | p[7] : 0;
    if (len < RESP_HEADER_SIZE || len > RESP_HEADER_SIZE + RESP_DATA_SIZE || (p[0] & 0x87) != 0x87 ||
        (p[1] & 0x80) != 0 || len != RESP_HEADER_SIZE + nitems * size) {
        std::fprintf(stderr, "malformed reply: %d octets, %d records of %d\n", len, nitems, size);
        std::abort();
    }
}

local_interface *iface(const char *text, int family, u_int32 flags) {
    local_interface *ep = new_interface(nullptr);
    SET_AF(&ep->sin, family);
    if (family == AF_INET)
        inet_pton(AF_INET, text, &ep->sin.sa4.sin_addr);
    else
        inet_pton(AF_INET6, text, &ep->sin.sa6.sin6_addr);
    SET_PORT(&ep->sin, 123);
    SET_AF(&ep->mask, family);
    SET_AF(&ep->bcast, family);
    ep->family = static_cast<u_short>(family);
    ep->flags = flags;
    std::snprintf(ep->name, sizeof(ep->name), "fuzz%u", ep->ifnum);
    add_interface(ep);
    return ep;
}

// A rescan that reports every record, the receiving one deleted (the
// record stays: the reply must still leave from a live interface).
local_interface *receiving;
void fake_interface_update(interface_receiver_t receiver, void *data) {
    for (local_interface *ep = ep_list; ep != nullptr; ep = ep->link) {
        interface_info ifi{ep, static_cast<u_char>(ep == receiving ? IFS_DELETED : IFS_EXISTS)};
        receiver(data, &ifi);
    }
}

// The record with the address, else the family's wildcard, as the
// kernel's choice of a source address would give.
local_interface *fake_findinterface(sockaddr_u *addr) {
    for (local_interface *ep = ep_list; ep != nullptr; ep = ep->link)
        if (!(ep->flags & INT_WILDCARD) && ADDR_EQ(&ep->sin, addr)) return ep;
    return IS_IPV6(addr) ? any6_interface : any_interface;
}

void reset_all() {
    assoctest::reset_engine_modules();
    loopfilter_reset();
    any_interface = any6_interface = nullptr;
    current_time = 1000;
    init_peer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        syslogit = 0;
        msyslog_include_timestamp = 0;
        clock_seam_install(fuzz_clock());
        init_systime();
        return change_logfile("/dev/null", 0) == 0;
    }();
    (void)ready;
    reset_all();
    set_xmit_sendpkt(check_reply);
    ntp_syslogmask = ~0u & ~0xffff0000u;
    ntp_mode7 = 1;
    pll_control = 1;
    proto_calls.io_setbclient = [] {};
    proto_calls.io_unsetbclient = [] {};
    proto_calls.select_loop = [](int) {};
    request_calls.interface_update = fake_interface_update;
    request_calls.findinterface = fake_findinterface;
    MD5auth_setkey(15, NID_md5, reinterpret_cast<const u_char *>("secret"), 6);
    MD5auth_setkey(16, NID_sha1, reinterpret_cast<const u_char *>("xyz"), 3);
    authtrust(15, 1);
    authtrust(16, 1);
    info_auth_keyid = 15;
    any_interface = iface("0.0.0.0", AF_INET, INT_UP | INT_WILDCARD);
    any6_interface = iface("::", AF_INET6, INT_UP | INT_WILDCARD);
    local_interface *ep = iface("192.0.2.10", AF_INET, INT_UP);
    local_interface *ep6 = iface("2001:db8::10", AF_INET6, INT_UP);
    receiving = ep;
    const char *const peers[] = {"192.0.2.1", "192.0.2.2", "2001:db8::1"};
    for (const char *text : peers) {
        sockaddr_u a;
        ZERO_SOCK(&a);
        const bool v6 = std::strchr(text, ':') != nullptr;
        SET_AF(&a, v6 ? AF_INET6 : AF_INET);
        inet_pton(v6 ? AF_INET6 : AF_INET, text, v6 ? static_cast<void *>(&a.sa6.sin6_addr)
                                                    : static_cast<void *>(&a.sa4.sin_addr));
        SET_PORT(&a, 123);
        peer_config(&a, nullptr, v6 ? ep6 : ep, MODE_CLIENT, 4, 6, 10, 0, 0, 0, nullptr);
    }
    sockaddr_u clock;
    ZERO_SOCK(&clock);
    SET_AF(&clock, AF_INET);
    SET_ADDR4(&clock, 0x7f7f0100u);
    SET_PORT(&clock, 123);
    newpeer(&clock, nullptr, nullptr, MODE_CLIENT, 4, 4, 4, FLAG_CONFIG, MDF_UCAST, 0, 0, nullptr);

    recvbuf *rb = static_cast<recvbuf *>(std::calloc(1, sizeof(recvbuf)));
    const size_t n = size < RX_BUFF_SIZE ? size : RX_BUFF_SIZE;
    std::memcpy(rb->recv_buffer, data, n);
    rb->recv_length = static_cast<int>(n);
    rb->recv_time.l_ui = 0xe0000000u;
    rb->recv_time.l_uf = 0x80000000u;
    SET_AF(&rb->recv_srcadr, AF_INET);
    rb->recv_srcadr.sa4.sin_addr.s_addr = htonl(0xc6336401u);
    SET_PORT(&rb->recv_srcadr, 40000);
    rb->dstadr = ep;
    process_private(rb, 1);
    std::free(rb);

    // traps set by the request would get the demobilize messages
    control_reset();
    for (peer *p = peer_list; p != nullptr;) {
        peer *next = p->list_link;
        unpeer(p);
        p = next;
    }
    reset_all();
    return 0;
}
