// Fuzz target: arbitrary octets as the output of the two binary GPS
// receivers. The first octet chooses the driver (bit 0: Jupiter, else
// Oncore) and how it was set up (Oncore: bits 1-2 the channel count 0, 6,
// 8 or 12, bits 3-6 the state, bit 7 a mirror; Jupiter: bits 1-4 the
// fudge flags), the second the size of the reads (1 + it % 97); the rest
// goes through the driver's receive routine, with a pulse each second
// from a stand-in pulse backend, and through its polls. For the Oncore
// driver the rest is also read as configuration lines and as an old
// mirror file carried over into a fresh one. Nothing may trip an
// assertion, read or write out of bounds, or leak.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line
// (tests/tools/fuzz_replay_main.cpp).
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_clock.h"
#include "pulse_backend.h"
#include "recvbuf.h"
#include "refclock.h"
#include "refclock/jupiter.h"
#include "refclock/oncore.h"

namespace {

unsigned long pulses;
int pulse_enable_ok(int) { return 0; }
int pulse_next(int, pulse_event *ev) {
    pulses++;
    ev->sec = 1797854400 + static_cast<std::int64_t>(pulses / 2);  // a new pulse every other fetch
    ev->usec = static_cast<long>(pulses * 7919 % 1000000);
    ev->sequence = pulses / 2;
    return 0;
}

void feed(peer *p, const uint8_t *data, size_t size, size_t chunk, void (*receive)(recvbuf *)) {
    static recvbuf rb;
    l_fp t = {3975345600u, 0};
    for (size_t off = 0; off < size && p->procptr != nullptr &&
                         static_cast<refclock_state *>(p->procptr)->unit_record != nullptr;
         off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        std::memset(&rb, 0, sizeof(rb));
        std::memcpy(rb.recv_buffer, data + off, n);
        rb.recv_length = static_cast<int>(n);
        rb.recv_time = t;
        rb.recv_peer = p;
        receive(&rb);
        t.l_ui++;
    }
}

void oncore(uint8_t setup, const uint8_t *data, size_t size, size_t chunk) {
    static peer p;
    static refclock_state pp;
    fuzzclock::clock_of(&p, &pp, 30, 0);
    oncore_unit *up = static_cast<oncore_unit *>(std::malloc(sizeof(oncore_unit)));
    oncore_unit_init(up, 0, &p);
    pp.unit_record = up;
    static const u_char channels[] = {0, 6, 8, 12};
    up->channels = channels[setup >> 1 & 3];
    up->rx_state = (setup >> 3 & 15) % (ONCORE_RUN + 1);
    up->traim = static_cast<signed char>((setup >> 3 & 1) - 1);
    up->chan_test_count = 1;
    time_pps_create(-1, &up->pps_handle);
    oncore_ppsapi(up);
    void *m = mmap(nullptr, ONCORE_MIRROR_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) __builtin_trap();
    oncore_mirror_layout(up, static_cast<u_char *>(m));
    if (setup & 0x80)
        up->mirror = static_cast<u_char *>(m);
    else
        munmap(m, ONCORE_MIRROR_SIZE);

    feed(&p, data, size, chunk, oncore_receive);
    for (int k = 0; k < 6 && pp.unit_record != nullptr; k++) oncore_poll(0, &p);
    if (pp.unit_record != nullptr) {
        if (up->rx_len < 0 || up->rx_len > ONCORE_RX_BUF) __builtin_trap();
        // the input as configuration lines, as fgets reads them
        int seen = 0;
        char line[100];
        size_t n = 0;
        for (size_t k = 0; k <= size; k++) {
            if (k == size || n == sizeof(line) - 1 || data[k] == '\n') {
                line[n] = '\0';
                oncore_config_line(up, line, &seen);
                n = 0;
                if (k == size) break;
                if (data[k] == '\n') continue;
            }
            line[n++] = static_cast<char>(data[k] ? data[k] : ' ');
        }
        oncore_config_done(up, "fuzz", seen);
        oncore_shutdown(0, &p);
    }

    // the input as an old mirror: fresh slots, the old messages carried in
    std::vector<u_char> fresh(ONCORE_MIRROR_SIZE), carried(ONCORE_MIRROR_SIZE), old(ONCORE_MIRROR_SIZE);
    oncore_unit layout;
    oncore_unit_init(&layout, 0, &p);
    oncore_mirror_layout(&layout, fresh.data());
    for (size_t k = 0; k < old.size(); k++) old[k] = k < size ? data[k] : fresh[k];
    carried = fresh;
    oncore_mirror_carry(carried.data(), old.data(), old.size());
    for (int k = 0; k < ONCORE_MESSAGES; k++) {  // lengths and ids are the layout's
        const u_char *slot = carried.data() + oncore_messages[k].shmem;
        if (std::memcmp(slot, fresh.data() + oncore_messages[k].shmem, 2) != 0 ||
            std::memcmp(slot + 3, fresh.data() + oncore_messages[k].shmem + 3, 4) != 0)
            __builtin_trap();
    }
}

void jupiter(uint8_t setup, const uint8_t *data, size_t size, size_t chunk) {
    static peer p;
    static refclock_state pp;
    fuzzclock::clock_of(&p, &pp, 31, 0);
    pp.fudge_flags = setup >> 1 & 15;
    pp.fudgetime2 = (setup & 0x20) ? 0.4 : 0.0;
    jupiter_unit *up = static_cast<jupiter_unit *>(std::calloc(1, sizeof(jupiter_unit)));
    up->association = &p;
    up->assert_edge = 1;
    pp.unit_record = up;
    time_pps_create(-1, &up->pps_handle);
    jupiter_ppsapi(up);
    jupiter_config(up);
    jupiter_control(0, nullptr, nullptr, &p);
    feed(&p, data, size, chunk, jupiter_receive);
    if (up->rx_len < 0 || up->rx_len > JUPITER_RX_BUF) __builtin_trap();
    for (int k = 0; k < 4; k++) jupiter_poll(0, &p);
    jupiter_shutdown(0, &p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        static const pulse_backend backend = {pulse_enable_ok, pulse_next};
        pulse_backend_install(&backend);
        return true;
    }();
    (void)once;
    fuzzclock::quiet();
    if (size < 2) return 0;
    const uint8_t setup = data[0];
    const size_t chunk = 1 + data[1] % 97;
    pulses = 0;
    if (setup & 1)
        jupiter(setup, data + 2, size - 2, chunk);
    else
        oncore(setup, data + 2, size - 2, chunk);
    return 0;
}
