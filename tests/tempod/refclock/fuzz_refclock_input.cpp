// Fuzz target: arbitrary octets as clock input. The first 96 octets (zero
// padded) are a shared-memory clock record, looked at with its valid flag
// raised; the whole input is a device buffer taken as a timecode line and
// as raw octets, into a line buffer of the size the first octet gives.
// Nothing may trip an assertion, read or write out of bounds, or leak.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line
// (tests/tools/fuzz_replay_main.cpp).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_clock.h"
#include "logging.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "refclock.h"
#include "refclock/shm.h"
#include "systime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzclock::quiet();

    static peer p;
    static refclock_state pp;
    static shm_segment seg;
    static shm_unit unit;
    fuzzclock::clock_of(&p, &pp, 28, 2);
    std::memset(&seg, 0, sizeof(seg));
    std::memset(&unit, 0, sizeof(unit));
    pp.unit_record = &unit;
    unit.shm = &seg;
    std::memcpy(&seg, data, size < sizeof(seg) ? size : sizeof(seg));
    seg.valid = 1;
    if (shm_peek(2, &p)) refclock_sample(&pp);
    pp.fudge_flags = CLK_FLAG4;
    shm_clockstats(2, &p);

    static recvbuf rb;
    std::memset(&rb, 0, sizeof(rb));
    rb.recv_length = static_cast<int>(size < sizeof(rb.recv_buffer) ? size : sizeof(rb.recv_buffer));
    std::memcpy(rb.recv_buffer, data, static_cast<size_t>(rb.recv_length));
    char line[256];
    l_fp stamp;
    int want = size > 0 ? data[0] : 0;
    int n = refclock_gtlin(&rb, line, want, &stamp);
    if (n > 0 && static_cast<int>(std::strlen(line)) != n) __builtin_trap();
    n = refclock_gtraw(&rb, line, want, &stamp);
    if (n < 0 || (want > 0 && n >= want)) __builtin_trap();
    return 0;
}
