// Fuzz target: arbitrary octets as the audio decoders' input. Four octets
// choose how: the first the decoder (0 IRIG, 1 WWV/WWVH, 2 CHU audio, 3 CHU
// from its modem line, modulo 4); the second the read size (1 + 8 n octets,
// 2120 at most); the third how often the rest is fed (1 to 32 times); the
// fourth fudge flags 2 to 4 (bits 1-3), stamps that jump back between the
// feeds (bit 4), a codec frequency error (bit 5), and out-of-range fudge
// times (bit 6). The rest goes through the decoder's receive routine, its
// poll and (CHU) its minute. Nothing may trip an assertion, read or write
// out of bounds, or leave an index out of its range.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line
// (tests/tools/fuzz_replay_main.cpp).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_clock.h"
#include "loopfilter.h"
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"
#include "refclock/chu.h"
#include "refclock/irig.h"
#include "refclock/wwv.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzclock::quiet();
    if (size < 4) return 0;
    const int decoder = data[0] % 4;
    const int chunk = std::min(1 + 8 * data[1], RX_BUFF_SIZE);
    const int repeats = 1 + data[2] % 32;
    const uint8_t bits = data[3];
    data += 4;
    size -= 4;

    static const int types[4] = {6, 36, 7, 7};
    static peer p;
    static refclock_state pp;
    fuzzclock::clock_of(&p, &pp, types[decoder], 0);
    pp.fudge_flags = bits & (CLK_FLAG2 | CLK_FLAG3 | CLK_FLAG4);
    clock_codec = (bits & 0x20) ? 1e-4 : 0;
    if (bits & 0x40) pp.fudgetime1 = pp.fudgetime2 = 1e9;

    static irig_unit irig;
    static wwv_unit wwv;
    static chu_unit chu;
    switch (decoder) {
    case 0:
        std::memset(&irig, 0, sizeof(irig));
        pp.unit_record = &irig;
        irig_setup(&p, &irig);
        pp.io.clock_recv = irig_receive;
        break;
    case 1:
        std::memset(&wwv, 0, sizeof(wwv));
        wwv_reset();
        pp.unit_record = &wwv;
        wwv_setup(&p, &wwv);
        wwv_newgame(&p);
        pp.io.clock_recv = wwv_receive;
        break;
    default:
        std::memset(&chu, 0, sizeof(chu));
        pp.unit_record = &chu;
        chu_setup(&p, &chu, decoder == 2 ? 99 : -1);  // an audio descriptor, or none
        pp.io.clock_recv = chu_receive;
        break;
    }

    static recvbuf rb;
    l_fp now;
    get_systime(&now);
    long fed = 0;
    for (int r = 0; r < repeats; r++) {
        if ((bits & 0x10) && r > 0) now.l_ui -= 100;
        for (size_t off = 0; off < size; off += static_cast<size_t>(chunk)) {
            size_t n = std::min(size - off, static_cast<size_t>(chunk));
            std::memset(&rb, 0, sizeof(rb));
            std::memcpy(rb.recv_buffer, data + off, n);
            rb.recv_length = static_cast<int>(n);
            l_fp span = dtolfp(static_cast<double>(n) / 8000);
            L_ADD(&now, &span);
            rb.recv_time = now;
            rb.recv_peer = &p;
            (*pp.io.clock_recv)(&rb);
            fed += static_cast<long>(n);
            if (decoder >= 2 && fed >= 8000) {  // the framework's second
                fed -= 8000;
                chu_second(0, &p);
            }
        }
    }
    switch (decoder) {
    case 0:
        check(irig.code_index >= 0 && irig.code_index <= 20 && irig.timecode[20] == '\0');
        check(irig.bitcnt >= 0 && irig.bitcnt < 100 && irig.cycle >= 0 && irig.cycle < 10);
        check(irig.baud_index >= 0 && irig.baud_index < IRIG_BAUD);
        break;
    case 1:
        check(wwv.rsec >= 0 && wwv.rsec <= 60 && wwv.datapt >= 0 && wwv.datapt < 80);
        check(wwv.mphase >= 0 && wwv.mphase < 480000);
        check(wwv.dchan >= 0 && wwv.dchan < WWV_NCHAN && wwv.achan >= 0 && wwv.achan < WWV_NCHAN);
        break;
    default:
        check(chu.ndx >= 0 && chu.ndx <= CHU_BURST);
        check(chu.ntstamp >= 0 && chu.ntstamp < CHU_MAXSTAGE);
        check(chu.decptr >= 0 && chu.decptr < 8 && chu.decpha >= 0 && chu.decpha < 8);
        chu.second = 59;
        chu_second(0, &p);
        break;
    }
    check(static_cast<size_t>(pp.lencode) < sizeof(pp.a_lastcode));
    refclock_conf[types[decoder]]->poll(0, &p);
    return 0;
}
