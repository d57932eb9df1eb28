// audio_decoders [--quick] [--seconds S]
//
// Samples per second through the receive loops of the three audio decoders
// (IRIG, WWV/WWVH, CHU), each fed the same synthesised buffer (an IRIG-B
// signal, S seconds of it, default 60) in 320-octet reads with stamps
// 320/8000 s apart, and a baseline measured in the same run over that
// buffer: the mu-law look-up and one 8th-order IIR step a sample (the WWV
// sync band-pass). Each loop runs three times over the buffer and keeps its
// best rate. For each it prints the rate, its ratio to the baseline and its
// real-time factor (rate / 8000); the target is a ratio of at least 0.1 for
// every decoder.
//
// The decoders run on associations made without the engine, their samples
// going nowhere; no device is opened and the clock is only read.
//
// --quick: 5 s of signal; it checks only that every rate is above zero.
// Exit status 0 when every rate is above zero, 1 otherwise (never on
// speed), 2 on a usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_synth.h"
#include "fuzz_clock.h"
#include "recvbuf.h"
#include "refclock/audio_clock.h"
#include "refclock/chu.h"
#include "refclock/irig.h"
#include "refclock/wwv.h"

namespace {

constexpr int BLOCK = 320;
constexpr int ROUNDS = 3;  // runs of each loop; the best counts

using receive_fn = void (*)(recvbuf *);

// Samples a second through receive over the whole buffer.
double decoder_rate(const std::vector<unsigned char> &octets, peer *p, receive_fn receive) {
    recvbuf rb;
    l_fp now;
    get_systime(&now);
    const l_fp span = dtolfp(static_cast<double>(BLOCK) / 8000);
    auto began = std::chrono::steady_clock::now();
    for (size_t off = 0; off + BLOCK <= octets.size(); off += BLOCK) {
        std::memset(&rb, 0, sizeof(rb));
        std::memcpy(rb.recv_buffer, octets.data() + off, BLOCK);
        rb.recv_length = BLOCK;
        L_ADD(&now, &span);
        rb.recv_time = now;
        rb.recv_peer = p;
        receive(&rb);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    return took.count() > 0 ? static_cast<double>(octets.size() / BLOCK * BLOCK) / took.count() : 0;
}

// The baseline: the table look-up and one 8th-order IIR step a sample.
volatile double sink;  // keeps the baseline's sum alive

double baseline_rate(const std::vector<unsigned char> &octets) {
    double table[256];
    audio_ulaw_table(table);
    double z[9] = {};
    double acc = 0;
    auto began = std::chrono::steady_clock::now();
    for (unsigned char b : octets) acc += audio_iir(wwv_bpf_a, wwv_bpf_b, 8, z, table[~b & 0xff]);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    sink = acc;
    return took.count() > 0 ? static_cast<double>(octets.size()) / took.count() : 0;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 60;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            seconds = 5;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else {
            std::fprintf(stderr, "usage: audio_decoders [--quick] [--seconds S]\n");
            return 2;
        }
    }
    if (!(seconds >= 1 && seconds <= 3600)) {
        std::fprintf(stderr, "audio_decoders: --seconds from 1 to 3600\n");
        return 2;
    }
    fuzzclock::quiet();

    const std::int64_t start = 1797854400;  // 2026-12-21 12:00:00 UTC
    audiosynth::Signal s = audiosynth::irig(audiosynth::Span{start, 0.0, 0.0});
    const auto octets = audiosynth::octets(s, 0, static_cast<std::int64_t>(seconds * audiosynth::RATE));

    double base = 0;
    for (int r = 0; r < ROUNDS; r++) base = std::max(base, baseline_rate(octets));

    static peer p;
    static refclock_state pp;
    static irig_unit irig;
    static wwv_unit wwv;
    static chu_unit chu;
    struct {
        const char *name;
        double rate;
    } rows[3];

    rows[0] = {"irig", 0};
    rows[1] = {"wwv", 0};
    rows[2] = {"chu", 0};
    for (int r = 0; r < ROUNDS; r++) {  // each round from a fresh start
        fuzzclock::clock_of(&p, &pp, 6, 0);
        std::memset(&irig, 0, sizeof(irig));
        pp.unit_record = &irig;
        irig_setup(&p, &irig);
        rows[0].rate = std::max(rows[0].rate, decoder_rate(octets, &p, irig_receive));

        fuzzclock::clock_of(&p, &pp, 36, 0);
        std::memset(&wwv, 0, sizeof(wwv));
        wwv_reset();
        pp.unit_record = &wwv;
        wwv_setup(&p, &wwv);
        wwv_newgame(&p);
        rows[1].rate = std::max(rows[1].rate, decoder_rate(octets, &p, wwv_receive));

        fuzzclock::clock_of(&p, &pp, 7, 0);
        std::memset(&chu, 0, sizeof(chu));
        pp.unit_record = &chu;
        chu_setup(&p, &chu, 99);  // an audio descriptor, never read
        rows[2].rate = std::max(rows[2].rate, decoder_rate(octets, &p, chu_receive));
    }

    std::printf("audio decoders over %.0f s of signal (%zu samples)\n", seconds, octets.size());
    std::printf("%-10s %14s %8s %12s\n", "loop", "samples/s", "ratio", "real-time");
    std::printf("%-10s %14.0f %8.3f %12.1f\n", "baseline", base, 1.0, base / 8000);
    bool ok = base > 0;
    for (const auto &r : rows) {
        std::printf("%-10s %14.0f %8.3f %12.1f%s\n", r.name, r.rate, base > 0 ? r.rate / base : 0,
                    r.rate / 8000, base > 0 && r.rate / base < 0.1 ? "  (below the 0.1 target)" : "");
        ok = ok && r.rate > 0;
    }
    if (!ok) std::printf("audio_decoders: a rate is zero\n");
    return ok ? 0 : 1;
}
