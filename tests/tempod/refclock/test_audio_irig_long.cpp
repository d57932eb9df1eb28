// The IRIG audio decoder (type 6) from every carrier phase. Whatever the
// phase the signal starts at, the carrier loop pulls it in, but the
// frequency it gathers on the way biases its lock until that decays: from
// some phases clean frames come within seconds, from others only after
// minutes. While the bias lasts, a frame misread the same way as the one
// before it can pass the second check: from phase 0 the very first sample,
// alone in its poll, is 2 s off. Once settled every poll hands a sample
// and none is off. Long: labelled long, not unit (ten minutes of simulated
// signal a phase).
#include "audio_harness.h"
#include "refclock/irig.h"

namespace {

using namespace audiotest;

const std::int64_t S0 = 1797854417;  // 2026-12-21 12:00:17 UTC

class refclock_audio_irig_long : public AudioUnitClock<irig_unit> {};

TEST_F(refclock_audio_irig_long, EveryCarrierPhaseSettlesToCleanSamples) {
    for (int k = 0; k < 8; k++) {  // the signal k samples into a carrier cycle
        SCOPED_TRACE("phase " + std::to_string(k));
        start_clock("127.127.6.0");
        recorded().clear();
        const double frac = 0.3 + k / 8000.0;
        Feeder f(p, audiosynth::irig({S0, frac, 0}), ntp_of_unix(S0, frac));
        int polls = 0, late_polls = 0;
        size_t late_from = 0;
        f.run(600, every_second([&](long s) {
            if (s % 16 != 15) return;  // a poll every 16 s
            if (s >= 400 && late_polls++ == 0) late_from = recorded().samples.size();
            pp->driver->poll(0, p);
            polls++;
        }, 0.5));
        EXPECT_EQ(up->tc, 10);
        ASSERT_GT(polls, 30);
        // from 400 s on every poll hands a sample
        ASSERT_GT(late_polls, 10);
        EXPECT_EQ(recorded().samples.size() - late_from, static_cast<size_t>(late_polls));
        // and none of those is a misread frame
        for (size_t i = late_from; i < recorded().samples.size(); i++)
            EXPECT_LT(std::fabs(recorded().samples[i].offset), 0.0025) << recorded().samples[i].offset;
        unpeer(p);
    }
}

}  // namespace
