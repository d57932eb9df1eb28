// Fuzz target: arbitrary octets as a mode 6 request to process_control,
// with two trusted keys (one the control key), three associations (ids 1-3,
// the third standing for a reference clock with a driver variable list), a
// configured trap, a few extension variables (one of them longer than a
// fragment), five MRU entries and two restriction entries. The clock stands
// at 2026-01-01 00:00:00 UTC, every request arrives then and the nonce salt
// is the octets 00 01 ... 0f, so the corpus holds nonces that validate.
// Remote configuration text reaches a stand-in that answers with a text
// made from it (the real appliers could write files or change limits of
// this process; fuzz_config_remote covers the parser); saveconfig writes
// into a directory that does not exist. Every reply and trap message must
// be a well-formed mode 6 datagram within the reply buffer; nothing may trip
// an assertion, leak or read out of bounds.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line
// (tests/tools/fuzz_replay_main.cpp).
#include <openssl/obj_mac.h>
#include <sys/timex.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc.h"
#include "clock_seam.h"
#include "config_apply.h"
#include "control.h"
#include "crypto.h"
#include "engine_reset.h"
#include "events.h"
#include "interface.h"
#include "keys.h"
#include "logging.h"
#include "monitor.h"
#include "peer.h"
#include "proto.h"
#include "receive.h"
#include "recvbuf.h"
#include "refclock.h"
#include "restrict.h"
#include "systime.h"
#include "timer.h"
#include "transmit.h"

namespace {

// The clock: fixed, never changed; the kernel state a fixed answer.
constexpr time_t FUZZ_NOW = 1767225600;  // 2026-01-01 00:00:00 UTC
int fixed_gettime(clockid_t, struct timespec *ts) {
    ts->tv_sec = FUZZ_NOW;
    ts->tv_nsec = 0;
    return 0;
}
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
    t.clock_gettime = fixed_gettime;
    t.adjtime = refuse_adjtime;
    t.clock_settime = refuse_settime;
    t.settimeofday = refuse_settimeofday;
    t.stime = refuse_stime;
    t.ntp_adjtime = kernel_answer;
    return &t;
}

void check_reply(sockaddr_u *, local_interface *, int, const void *pkt, int len) {
    const u_char *p = static_cast<const u_char *>(pkt);
    const int count = (p[10] << 8) | p[11];
    if (len < CTL_HEADER_LEN || len > CTL_RPKT_LEN || (len & 3) != 0 || (p[0] & 7) != 6 ||
        !(p[1] & CTL_RESPONSE) || count > CTL_MAX_DATA_LEN || CTL_HEADER_LEN + count > len) {
        std::fprintf(stderr, "malformed reply: %d octets, count %d\n", len, count);
        std::abort();
    }
}

// The clock of association 3: a description, a time code and driver
// variables, one longer than a fragment.
void fake_refclock_control(sockaddr_u *, const clock_control_record *, clock_control_record *out) {
    if (out == nullptr) return;
    out->description = "fuzz clock";
    out->lastcode = "$GPRMC,fuzz";
    out->lencode = 11;
    out->have_flags = CLK_HAVETIME1 | CLK_HAVEVAL1 | CLK_HAVEVAL2;
    out->fudgetime1 = 0.001;
    set_var(&out->variables, "mode=1", 7, DEF);
    const std::string big = "long=\"" + std::string(600, 'l') + "\"";
    set_var(&out->variables, big.c_str(), big.size() + 1, DEF);
    set_var(&out->variables, "hidden=2", 9, 0);
}

int fixed_salt(unsigned char *buf, int num) {
    for (int i = 0; i < num; i++) buf[i] = static_cast<unsigned char>(i);
    return 1;
}

// The configuration text's stand-in: "Config Succeeded" for none, else the
// text over again, up to the 1023 octets of a real error text.
std::string echo_config(const char *text, size_t len, sockaddr_u *) {
    if (len == 0) return "Config Succeeded";
    std::string reply;
    while (reply.size() < 1023) reply.append(text, len);
    reply.resize(1023);
    return reply;
}

sockaddr_u ipv4(u_int32 host, u_short port) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    SET_AF(&a, AF_INET);
    SET_ADDR4(&a, host);
    SET_PORT(&a, port);
    return a;
}

void reset_all() {
    assoctest::reset_engine_modules();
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
        saveconfigdir = estrdup("/nonexistent-tempod-fuzz/");
        return change_logfile("/dev/null", 0) == 0;
    }();
    (void)ready;
    reset_all();
    set_xmit_sendpkt(check_reply);
    ntp_syslogmask = ~0u & ~0xffff0000u;
    MD5auth_setkey(1, NID_md5, reinterpret_cast<const u_char *>("abc"), 3);
    MD5auth_setkey(2, NID_sha1, reinterpret_cast<const u_char *>("xyz"), 3);
    authtrust(1, 1);
    authtrust(2, 1);
    ctl_auth_keyid = 1;
    control_calls.refclock_control = fake_refclock_control;
    control_calls.rand_bytes = fixed_salt;
    control_calls.config_remote_text = echo_config;
    local_interface *ep = new_interface(nullptr);
    SET_AF(&ep->sin, AF_INET);
    ep->sin.sa4.sin_addr.s_addr = htonl(0xc000020au);
    SET_PORT(&ep->sin, 123);
    ep->family = AF_INET;
    ep->flags = INT_UP;
    add_interface(ep);
    sockaddr_u trap;
    ZERO_SOCK(&trap);
    SET_AF(&trap, AF_INET);
    trap.sa4.sin_addr.s_addr = htonl(0x7f000001u);
    SET_PORT(&trap, 18447);
    ctlsettrap(&trap, ep, TRAP_TYPE_CONFIG, 4);
    current_association_ID = 1;
    for (u_int32 i = 1; i <= 3; i++) {
        sockaddr_u a;
        ZERO_SOCK(&a);
        SET_AF(&a, AF_INET);
        a.sa4.sin_addr.s_addr = htonl(0xc0000200u + i);
        SET_PORT(&a, 123);
        peer *p = peer_config(&a, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, 0, 0, nullptr);
        if (p != nullptr && i == 3) p->flags |= FLAG_REFCLOCK;
    }
    set_sys_var("note=\"fuzz\"", 12, DEF);
    set_sys_var("rw=1", 5, RW);
    const std::string big = "big=" + std::string(600, 'b');
    set_sys_var(big.c_str(), big.size() + 1, DEF);

    l_fp now;
    get_systime(&now);
    mon_start(MON_ON);
    for (u_int32 i = 1; i <= 5; i++) {
        recvbuf m;
        std::memset(&m, 0, sizeof(m));
        m.recv_srcadr = ipv4(0xcb007100u + i, static_cast<u_short>(i == 2 ? 123 : 40000 + i));
        if (i == 4) {
            ZERO_SOCK(&m.recv_srcadr);
            SET_AF(&m.recv_srcadr, AF_INET6);
            m.recv_srcadr.sa6.sin6_addr.s6_addr[0] = 0x20;
            m.recv_srcadr.sa6.sin6_addr.s6_addr[1] = 0x01;
            m.recv_srcadr.sa6.sin6_addr.s6_addr[15] = 4;
            SET_PORT(&m.recv_srcadr, 123);
        }
        m.dstadr = ep;
        m.fd = 99;
        m.recv_time = now;
        m.recv_time.l_ui -= 10 - i;  // 203.0.113.2:123 last seen at now - 8 s
        m.recv_buffer[0] = 0x23;
        m.recv_length = 48;
        ntp_monitor(&m, static_cast<u_short>(i == 3 ? RES_NOMODIFY : 0));
    }
    sockaddr_u net = ipv4(0xc0000200u, 0), mask = ipv4(0xffffff00u, 0);
    hack_restrict(RESTRICT_FLAGS, &net, &mask, 0, RES_NOMODIFY | RES_KOD, 0);
    sockaddr_u host = ipv4(0x0a010203u, 0), hostmask = ipv4(0xffffffffu, 0);
    hack_restrict(RESTRICT_FLAGS, &host, &hostmask, RESM_NTPONLY, RES_NOMODIFY, 0);

    recvbuf *rb = static_cast<recvbuf *>(std::calloc(1, sizeof(recvbuf)));
    const size_t n = size < RX_BUFF_SIZE ? size : RX_BUFF_SIZE;
    std::memcpy(rb->recv_buffer, data, n);
    rb->recv_length = static_cast<int>(n);
    SET_AF(&rb->recv_srcadr, AF_INET);
    rb->recv_srcadr.sa4.sin_addr.s_addr = htonl(0xc6336401u);
    SET_PORT(&rb->recv_srcadr, 40000);
    rb->dstadr = ep;
    rb->recv_time = now;
    process_control(rb, 0);
    std::free(rb);

    for (peer *p = peer_list; p != nullptr;) {
        peer *next = p->list_link;
        unpeer(p);
        p = next;
    }
    reset_all();
    return 0;
}
