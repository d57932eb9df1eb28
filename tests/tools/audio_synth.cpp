// audio_synth SIGNAL START FRAC SECONDS [DELAY]: a synthesised time signal
// as the audio decoders' codec delivers it, 8000 mu-law octets a second on
// standard output (tests/support/audio_synth.h). SIGNAL is irig-b, irig-e,
// wwv, wwvh or chu; sample 0 stands for Unix time START + FRAC; the signal
// arrives DELAY seconds late. For the end-to-end tests and the fuzz corpus.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio_synth.h"

int main(int argc, char **argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: audio_synth irig-b|irig-e|wwv|wwvh|chu START FRAC SECONDS [DELAY]\n");
        return 2;
    }
    std::string what = argv[1];
    audiosynth::Span span{std::strtoll(argv[2], nullptr, 10), std::strtod(argv[3], nullptr),
                          argc == 6 ? std::strtod(argv[5], nullptr) : 0.0};
    double seconds = std::strtod(argv[4], nullptr);
    audiosynth::Signal s;
    if (what == "irig-b" || what == "irig-e") {
        audiosynth::IrigOptions o;
        o.e_code = what == "irig-e";
        s = audiosynth::irig(span, o);
    } else if (what == "wwv" || what == "wwvh") {
        audiosynth::WwvOptions o;
        o.wwvh = what == "wwvh";
        s = audiosynth::wwv(span, o);
    } else if (what == "chu") {
        s = audiosynth::chu(span);
    } else {
        std::fprintf(stderr, "audio_synth: no signal %s\n", argv[1]);
        return 2;
    }
    const std::int64_t n = static_cast<std::int64_t>(seconds * audiosynth::RATE);
    for (std::int64_t first = 0; first < n; first += audiosynth::RATE) {
        auto block = audiosynth::octets(s, first, std::min<std::int64_t>(audiosynth::RATE, n - first));
        if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size()) return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
