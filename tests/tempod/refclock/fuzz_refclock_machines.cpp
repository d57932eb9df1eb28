// Fuzz target: arbitrary octets as what a TSIP receiver, a NeoClock4X, an
// Arcron receiver, a Leitch master clock or a modem time service sends.
// The first three octets choose how: the driver (the first % 5); the
// second's low nibble the fudge flags and its high nibble the receiver
// type, mode or state the data meets (for a NeoClock4X, bit 7 makes the
// data its answer to the firmware query instead); the third the size of
// each read (1 + it % 64). The rest goes through the driver's receive
// routine read by read, each read after a poll's worth of state. The
// device is /dev/null (the modem lines fail there). Nothing may trip an
// assertion, read or write out of bounds, or leak, and the drivers'
// buffers stay within their bounds.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line
// (tests/tools/fuzz_replay_main.cpp).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config_apply.h"
#include "fuzz_clock.h"
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"
#include "refclock/acts.h"
#include "refclock/arc.h"
#include "refclock/drivers.h"
#include "refclock/leitch.h"
#include "refclock/neoclock4x.h"
#include "refclock/palisade.h"
#include "sleep_seam.h"
#include "systime.h"
#include "timer.h"

namespace {

unsigned int no_wait(unsigned int) { return 0; }

bool code_ok(const refclock_state &pp) {
    return pp.lencode >= 0 && pp.lencode < REFCLOCK_CODELEN &&
           std::memchr(pp.a_lastcode, '\0', sizeof(pp.a_lastcode)) != nullptr;
}

// The firmware answer through a socket pair, as the receiver's line.
void firmware(const uint8_t *data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    size_t n = size < 4096 ? size : 4096;
    if (n > 0 && write(sv[1], data, n) != static_cast<ssize_t>(n)) __builtin_trap();
    char text[NEOCLOCK4X_FIRMWARE_LEN], tag;
    std::memset(text, 'z', sizeof(text));
    neol_query_firmware(sv[0], 0, text, sizeof(text));
    if (std::memchr(text, '\0', sizeof(text)) == nullptr) __builtin_trap();
    neol_check_firmware(0, text, &tag);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int devnull = [] {
        static const sleep_seam table = {no_wait};
        sleep_seam_install(&table);
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        fuzzclock::quiet();
        refclock_leitch.init();
        static char number[] = "5550100";
        sys_phone[0] = number;
        return open("/dev/null", O_RDWR);
    }();
    if (size < 3) return 0;
    const int driver = data[0] % 5;
    const int flags = data[1] & 0x0f, high = data[1] >> 4;
    const size_t chunk = 1 + data[2] % 64;
    data += 3;
    size -= 3;
    current_time = 1000;

    static peer p;
    static refclock_state pp;
    static const int types[5] = {29, 44, 27, 13, 18};
    fuzzclock::clock_of(&p, &pp, types[driver], 0);
    pp.fudge_flags = static_cast<u_char>(flags);
    pp.io.fd = devnull;

    static tsip_unit tsip;
    static neoclock4x_unit neo;
    static arc_unit arc;
    static acts_unit acts;
    void (*receive)(recvbuf *) = nullptr;
    switch (driver) {
    case 0:
        std::memset(&tsip, 0, sizeof(tsip));
        tsip.receiver_type = high & 3;
        praecis_msg = (high & 4) != 0;
        pp.unit_record = &tsip;
        receive = palisade_io;
        break;
    case 1:
        if (high & 8) {
            firmware(data, size);
            return 0;
        }
        std::memset(&neo, 0, sizeof(neo));
        pp.unit_record = &neo;
        receive = neoclock4x_receive;
        break;
    case 2:
        std::memset(&arc, 0, sizeof(arc));
        arc.quality = -1;
        arc.resyncing = high & 4;
        p.ttl = high & 3;
        pp.unit_record = &arc;
        receive = arc_receive;
        break;
    case 3:
        std::memset(&leitchunits[0], 0, sizeof(leitchunits[0]));
        leitchunits[0].peer = &p;
        leitchunits[0].fudge1 = 15;
        leitchunits[0].leitchio.fd = devnull;
        pp.unit_record = &leitchunits[0];
        receive = leitch_receive;
        break;
    default:
        std::memset(&acts, 0, sizeof(acts));
        acts.state = high & 3;
        pp.unit_record = &acts;
        receive = acts_receive;
        break;
    }

    static recvbuf rb;
    l_fp now;
    get_systime(&now);
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        std::memset(&rb, 0, sizeof(rb));
        std::memcpy(rb.recv_buffer, data + off, n);
        rb.recv_length = static_cast<int>(n);
        rb.recv_time = now;
        rb.recv_peer = &p;
        // a poll's worth of state before each read
        if (driver == 0) tsip.poll_state = 2;
        if (driver == 1) neo.pollneeded = 1;
        if (driver == 3 && leitchunits[0].state == 0)
            leitchunits[0].state = static_cast<short>(high % 5);
        if (driver == 4) pp.io.fd = devnull;  // a hang-up leaves no line
        receive(&rb);
        current_time++;
        if (driver == 2) arc_event_handler(&p);

        if (!code_ok(pp)) __builtin_trap();
        if (driver == 0 && (tsip.frame_len < 0 || tsip.frame_len > TSIP_MAX_DATA)) __builtin_trap();
        if (driver == 2 && (pp.lencode > ARC_CODELEN || arc.cmdqueue[CMDQUEUELEN] != 0))
            __builtin_trap();
        if (driver == 4 && (acts.bufptr < 0 || acts.bufptr >= ACTS_BMAX)) __builtin_trap();
    }
    palisade_reset();
    arc_reset();
    return 0;
}
