// Fuzz target: one datagram handed to receive, as the main loop hands it
// on, with a fixed set of associations: clients with and without a key
// (one of them the system peer, its filter full, so that a reply reaches
// selection and the discipline), symmetric active and passive peers,
// broadcast clients with and without a key, a manycast client and a pool.
// Sends are recorded, never sent.
//
// Input: octet 0 picks the sender (an association's address or a
// stranger), octet 1 its port, the arrival record and what is made right
// in the datagram (the origin of the picked association, a fresh transmit
// time, a valid MAC of key 1), octet 2 the settings (authentication
// required, no panic stop, the kernel loop); the rest is the datagram.
// After it: the system peer is none or a live association, and every send
// is at least a header long.
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstring>

#include "assoc_harness.h"
#include "clockfilter.h"
#include "exit_hook.h"
#include "fuzz_support.h"
#include "loopfilter.h"
#include "select.h"

namespace {

using namespace assoctest;

struct Exit {
    int status;
};
[[noreturn]] void throw_exit(int status) { throw Exit{status}; }

const char *const senders[] = {
    "198.51.100.1",  // client, no key: the system peer
    "198.51.100.2",  // client, key 1
    "198.51.100.3",  // symmetric active, key 1
    "198.51.100.4",  // symmetric active, no key
    "198.51.100.5",  // symmetric passive
    "198.51.100.6",  // broadcast client, no key
    "198.51.100.7",  // broadcast client, key 1
    "2001:db8::1",   // client over IPv6
    "203.0.113.7",   // a stranger (the manycast and pool answers, new peers)
    "2001:db8::99",  // a stranger over IPv6
};
constexpr int N_SENDERS = sizeof(senders) / sizeof(senders[0]);

// The engine of the association tests, started and stopped once a run.
struct FuzzEngine : Engine {
    void TestBody() override {}
    void start() { SetUp(); }
    void stop() { TearDown(); }
};

l_fp org_of(int i) { return lfp(0xe0000100u, static_cast<u_int32>(i + 1)); }

peer *add(int i, int hmode, int cast_flags, int flags, keyid_t key, local_interface *ep) {
    sockaddr_u a = addr(senders[i]);
    peer *p = newpeer(&a, nullptr, ep, hmode, 4, 6, 10, flags, cast_flags, 0, key, nullptr);
    if (p != nullptr) {
        p->org_a = org_of(i);
        p->echo_rec = lfp(0xe00000f0u, static_cast<u_int32>(i));
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FuzzEngine *engine = new FuzzEngine;  // for the process
    fuzztest::quiet();
    INIT_SSL();
    if (size < 3) return 0;
    const int who = data[0] % N_SENDERS;
    const uint8_t how = data[1], settings = data[2];
    const u_char *payload = data + 3;
    size_t len = size - 3;
    if (len > RX_BUFF_SIZE) len = RX_BUFF_SIZE;

    engine->start();
    sys_precision = -20;  // as a model machine measures it
    loopfilter_reset();
    select_reset();
    filter_calls = filter_calls_default;
    loop_calls.reinit_timer = [] {};  // no interval timer here
    set_exit_hook(throw_exit);
    init_loopfilter();
    kern_enable = (settings & 4) ? 1 : 0;
    loop_config(LOOP_FREQ, 0.0);
    loop_config(LOOP_DRIFTINIT, 0.0);
    if (settings & 2) loop_config(LOOP_PANIC, 0.0);
    sys_authenticate = settings & 1;
    sys_bclient = 1;
    sys_manycastserver = 1;
    MD5auth_setkey(1, NID_md5, reinterpret_cast<const u_char *>("sekrit"), 6);
    authtrust(1, 1);
    MD5auth_setkey(2, NID_sha1, reinterpret_cast<const u_char *>("other"), 5);  // untrusted

    local_interface *ep = make_iface("192.0.2.10", INT_UP | INT_BROADCAST | INT_MULTICAST);
    ep->bcast = addr("192.0.2.255");
    local_interface *mc = make_iface("239.1.1.1", INT_UP | INT_MCASTOPEN | INT_MCASTIF);
    local_interface *ep6 = make_iface("2001:db8::10", INT_UP | INT_MULTICAST);

    peer *sp = add(0, MODE_CLIENT, MDF_UCAST, FLAG_IBURST, 0, ep);
    add(1, MODE_CLIENT, MDF_UCAST, 0, 1, ep);
    add(2, MODE_ACTIVE, MDF_UCAST, 0, 1, ep);
    add(3, MODE_ACTIVE, MDF_UCAST, 0, 0, ep);
    add(4, MODE_PASSIVE, MDF_UCAST, FLAG_PREEMPT, 0, ep);
    add(5, MODE_BCLIENT, MDF_BCLNT, FLAG_PREEMPT, 0, ep);
    add(6, MODE_BCLIENT, MDF_BCLNT, FLAG_PREEMPT, 1, ep);
    add(7, MODE_CLIENT, MDF_UCAST, 0, 0, ep6);
    // the manycast client and the pool solicit; a stranger's answer to
    // their last request carries the stranger's origin
    sockaddr_u group = addr("239.1.1.1");
    sockaddr_u any = addr("0.0.0.0");
    for (peer *s : {peer_config(&group, nullptr, mc, MODE_CLIENT, 4, 6, 10, 0, 0, 0, nullptr),
                    peer_config(&any, "pool.example", nullptr, MODE_CLIENT, 4, 6, 10, 0, 0, 0,
                                nullptr)})
        if (s != nullptr) s->org_a = org_of(8);

    int status = -1;
    try {
        // the system peer with a full filter: the next sample selects
        if (sp != nullptr) {
            sp->stratum = 2;
            sp->leap = LEAP_NOWARNING;
            sp->precision = -20;
            for (int i = 0; i < NTP_SHIFT - 1; i++) {
                current_time += 64;
                sp->reach = static_cast<u_char>((sp->reach << 1) | 1);
                clock_filter(sp, 0.001 * i, 0.010, 0.0001);
            }
            sp->org_a = org_of(0);
        }

        std::vector<u_char> d(payload, payload + len);
        if ((how & 0x10) && d.size() >= LEN_PKT_NOMAC) {
            pkt k;
            pkt_decode(d.data(), &k);
            k.org = org_of(who);
            pkt_encode(&k, d.data());
        }
        if ((how & 0x20) && d.size() >= LEN_PKT_NOMAC) {
            pkt k;
            pkt_decode(d.data(), &k);
            k.xmt = lfp(0xe0000200u, static_cast<u_int32>(current_time));
            pkt_encode(&k, d.data());
        }
        if ((how & 0x40) && d.size() >= LEN_PKT_NOMAC && d.size() % 4 == 0 &&
            d.size() + MAX_MAC_LEN <= RX_BUFF_SIZE) {
            size_t n = d.size();
            d.resize(n + MAX_MAC_LEN);
            d.resize(n + authencrypt(1, d.data(), n));
        }
        static const u_short ports[] = {123, 123, 1024, 0};
        sockaddr_u from = addr(senders[who], ports[how & 3]);
        local_interface *dst = IS_IPV6(&from) ? ep6 : ((how & 0x0c) == 0x0c ? mc : ep);
        current_time += 1;
        deliver(from, dst, lfp(0xe0000300u, 0x12345678u), d.data(), static_cast<int>(d.size()));
    } catch (const Exit &e) {
        status = e.status;  // the panic stop: an orderly end of the daemon
    }
    (void)status;
    if (!sys_peer_is_live()) fuzztest::broken("the system peer is no live association");
    for (const sent_pkt &s : sent_packets())
        if (s.data.size() < LEN_PKT_NOMAC) fuzztest::broken("a send shorter than a header");
    set_exit_hook(nullptr);
    engine->stop();
    loopfilter_reset();
    select_reset();
    return 0;
}
