// The WWV/WWVH decoder (type 36) on thirty minutes of synthesised signal:
// minute, second, digit and clock sync in that order, the time codes'
// digits, one sample a minute, the shift of the signal in the offset, and
// WWVH. Long: labelled long, not unit (about 2 s of decoding a run in the
// Release build, far more under the sanitizers).
#include <map>

#include "audio_harness.h"

namespace {

using namespace audiotest;

const std::int64_t S0 = 1797854417;  // 2026-12-21 12:00:17 UTC
const double FRAC = 0.3;

class refclock_audio_wwv_long : public AudioClock {
protected:
    struct decode_run {
        std::map<int, double> first;                      // status bit -> feed time it came
        std::vector<std::pair<double, std::string>> codes;  // feed time, time code
        std::vector<double> offsets;                      // the samples handed over
        std::string refid;
    };

    decode_run decode(bool wwvh, double delay = 0) {
        decode_run r;
        peer *p = clock("127.127.36.0");
        EXPECT_NE(p, nullptr);
        if (p == nullptr) return r;
        refclock_state *pp = state_of(p);
        wwv_unit *up = static_cast<wwv_unit *>(pp->unit_record);
        recorded().clear();
        audiosynth::WwvOptions o;
        o.wwvh = wwvh;
        Feeder f(p, audiosynth::wwv({S0, FRAC, delay}, o), ntp_of_unix(S0, FRAC));
        std::string last;
        f.run(1800, [&](double fed) {
            for (int bit : {WWV_MSYNC, WWV_SSYNC, WWV_DSYNC, WWV_INSYNC})
                if ((up->status & bit) && !r.first.count(bit)) r.first[bit] = fed;
            if (pp->a_lastcode != last) {
                last = pp->a_lastcode;
                r.codes.emplace_back(fed, last);
            }
        });
        for (const auto &s : recorded().samples) r.offsets.push_back(s.offset);
        r.refid = std::string(reinterpret_cast<const char *>(&p->refid), 3);
        unpeer(p);
        wwv_reset();
        return r;
    }

    // The time code of the minute that begins at the Unix minute start given,
    // up to DUT1: clock sync, no alarm, no leap warning, standard time.
    static std::string expected_code(std::int64_t minute) {
        audiosynth::Utc u = audiosynth::utc(minute);
        char text[48];
        std::snprintf(text, sizeof(text), " 0 %4d %03d %02d:%02d:00  S +0", u.year, u.yday, u.hour,
                      u.minute);
        return text;
    }
};

TEST_F(refclock_audio_wwv_long, ThirtyMinutesOfWwvGiveClockSyncAndASampleAMinute) {
    decode_run r = decode(false);
    ASSERT_EQ(r.first.size(), 4u) << "not every sync within 30 minutes";
    EXPECT_LT(r.first[WWV_MSYNC], r.first[WWV_SSYNC]);
    EXPECT_LT(r.first[WWV_SSYNC], r.first[WWV_DSYNC]);
    EXPECT_LT(r.first[WWV_DSYNC], r.first[WWV_INSYNC]);
    EXPECT_EQ(r.refid, "WV2");

    // every time code from clock sync on reads the minute that just began
    int synchronised = 0;
    for (const auto &[fed, code] : r.codes) {
        if (code[0] != ' ') continue;
        synchronised++;
        std::int64_t minute =
            static_cast<std::int64_t>(std::floor((static_cast<double>(S0) + FRAC + fed) / 60 + 0.5)) * 60;
        EXPECT_EQ(code.substr(0, expected_code(minute).size()), expected_code(minute)) << code;
    }
    EXPECT_GE(synchronised, 5);
    // one sample a minute, all alike
    EXPECT_EQ(static_cast<int>(r.offsets.size()), synchronised);
    for (double o : r.offsets) {
        EXPECT_NEAR(o, r.offsets[0], 0.0001);
        EXPECT_LT(std::fabs(o), 0.01);
    }
}

TEST_F(refclock_audio_wwv_long, WwvhIsDecodedAsWell) {
    decode_run r = decode(true);
    ASSERT_TRUE(r.first.count(WWV_INSYNC));
    EXPECT_EQ(r.refid, "WH2");
    EXPECT_FALSE(r.offsets.empty());
}

TEST_F(refclock_audio_wwv_long, DelayingTheSignalMovesTheOffset) {
    double mean[2];
    for (int run = 0; run < 2; run++) {
        decode_run r = decode(false, run * 0.003);
        ASSERT_FALSE(r.offsets.empty());
        double sum = 0;
        for (double o : r.offsets) sum += o;
        mean[run] = sum / static_cast<double>(r.offsets.size());
    }
    EXPECT_NEAR(mean[1] - mean[0], -0.003, 0.0002);
}

}  // namespace
