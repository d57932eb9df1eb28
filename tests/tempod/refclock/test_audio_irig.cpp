// The IRIG audio decoder (type 6) on synthesised IRIG-B and IRIG-E: its
// filters, acquisition to the longest time constant, the frames' time
// codes and samples, the shift of the signal in the offset, restarts after
// a drop, the frame checks, the statistics lines, and start and poll.
#include <ctime>

#include "audio_harness.h"
#include "refclock/irig.h"

namespace {

using namespace audiotest;

// 2026-12-21 12:00:17 UTC, near the harness's fixed clock, and the feed's
// start past it. The decoder's carrier loop pulls a carrier phase in slowly
// (the frequency it gathers meanwhile makes it slip on): from this phase,
// three eighths of a carrier cycle from the best, it locks within seconds.
const std::int64_t S0 = 1797854417;
const double FRAC = 0.3 + 3.0 / 8000;
const double FRAC_E = 0.3 + 30.0 / 8000;  // the same for the 100 Hz carrier

class refclock_audio_irig : public AudioUnitClock<irig_unit> {
protected:
    void start(u_char flags = 0) {
        start_clock("127.127.6.0");
        if (pp != nullptr) pp->fudge_flags = flags;
    }

    // Feeds seconds of the signal from FRAC past S0; at 0.5 s into each
    // second each(k).
    void feed(audiosynth::Signal s, double seconds, std::function<void(long)> each = {}) {
        Feeder f(p, std::move(s), ntp_of_unix(S0, FRAC));
        f.run(seconds, each ? every_second(each, 0.5) : std::function<void(double)>{});
    }
    static audiosynth::Signal irig_b(double delay = 0, audiosynth::IrigOptions o = {}) {
        return audiosynth::irig({S0, FRAC, delay}, o);
    }

    // The frames' time codes (flag 4 writes one a frame).
    std::vector<std::string> frames() { return clockstats_lines(); }
};

// "ff yy ddd hh:mm:ss" of a time code line.
std::string head(const std::string &code) { return code.substr(0, 18); }

std::string expected_head(std::int64_t second, int flags = 0) {
    audiosynth::Utc u = audiosynth::utc(second);
    char text[32];
    std::snprintf(text, sizeof(text), "%02x %02d %03d %02d:%02d:%02d", flags, u.year % 100, u.yday,
                  u.hour, u.minute, u.second);
    return text;
}

TEST(refclock_audio_irig_filters, MatchTheirFrequencyResponse) {
    expect_filter("irig_bpf", irig_bpf_a, irig_bpf_b, 8);
    expect_filter("irig_lpf", irig_lpf_a, irig_lpf_b, 4);
}

TEST_F(refclock_audio_irig, IrigBReachesTheLongestTimeConstantAndHandsCleanSamples) {
    start(CLK_FLAG4);
    EXPECT_EQ(p->precision, -17);
    EXPECT_STREQ(pp->description, "Generic IRIG Audio Driver");
    EXPECT_EQ(std::memcmp(&pp->refid, "IRIG", 4), 0);

    double first_sample = -1;
    feed(irig_b(), 20, [&](long k) {
        if (first_sample < 0 && pp->ring_put != pp->ring_get) first_sample = k + 0.5;
    });
    EXPECT_EQ(up->tc, 10);
    EXPECT_EQ(up->decim, 1);
    ASSERT_GT(first_sample, 0) << "no sample in 20 s";
    EXPECT_LT(first_sample, 20);

    // every frame with a sample reads flags 00 and its own second; the
    // samples are within the decoder's fixed delays (about 1.8 ms here)
    auto samples = ring_samples(pp);
    ASSERT_FALSE(samples.empty());
    for (double s : samples) EXPECT_LT(std::fabs(s), 0.0025) << s;
    auto lines = frames();
    ASSERT_GE(lines.size(), samples.size());
    std::vector<std::string> clean(lines.end() - static_cast<long>(samples.size()), lines.end());
    std::int64_t second = S0 + 20 - static_cast<std::int64_t>(samples.size());
    for (const auto &line : clean) {
        std::string code = line.substr(line.find(' ') + 1);
        EXPECT_EQ(head(code), expected_head(second)) << code;
        second++;
    }
    EXPECT_EQ(pp->leap, LEAP_NOWARNING);
}

TEST_F(refclock_audio_irig, IrigEAdvancesTheExpectedSecondByTen) {
    start(CLK_FLAG4);
    audiosynth::IrigOptions e;
    e.e_code = true;
    Feeder f(p, audiosynth::irig({S0, FRAC_E, 0}, e), ntp_of_unix(S0, FRAC_E));
    f.run(75);
    EXPECT_EQ(up->decim, 10);
    auto lines = frames();
    ASSERT_GE(lines.size(), 5u);
    // from the fourth frame on (the first two decode nothing, the third
    // sets the expected second): no check error, seconds 10 apart
    int last = -1;
    for (size_t i = 3; i < lines.size(); i++) {
        std::string code = lines[i].substr(lines[i].find(' ') + 1);
        unsigned flags = 0;
        int sec = -1;
        std::sscanf(code.c_str(), "%x %*d %*d %*d:%*d:%d", &flags, &sec);
        EXPECT_EQ(flags & IRIG_ERR_CHECK, 0u) << code;
        EXPECT_EQ(sec % 10, 0) << code;
        if (last >= 0) {
            EXPECT_EQ(sec, (last + 10) % 60) << code;
        }
        last = sec;
    }
}

TEST_F(refclock_audio_irig, DelayingTheSignalMovesTheOffset) {
    double mean[2];
    for (int run = 0; run < 2; run++) {
        start();
        feed(irig_b(run * 0.003), 20);
        auto s = ring_samples(pp);
        ASSERT_GE(s.size(), 3u);
        double sum = 0;
        for (double v : s) sum += v;
        mean[run] = sum / static_cast<double>(s.size());
        unpeer(p);
    }
    EXPECT_NEAR(mean[1] - mean[0], -0.003, 0.0002);
}

TEST_F(refclock_audio_irig, AnAmplitudeDropRestartsTheTimeConstant) {
    // a weak signal, so that the integrated peak falls below 100 within the
    // second of silence
    start();
    audiosynth::IrigOptions o;
    o.amplitude = 800;
    o.level = [](std::int64_t second) { return second == S0 + 16 ? 0.0 : 1.0; };
    std::vector<int> tc;
    std::vector<size_t> held;
    int lowest = 10;  // within the dropped second and the one after
    auto each = every_second([&](long) {
        tc.push_back(up->tc);
        held.push_back(ring_samples(pp).size());
    }, 0.5);
    Feeder f(p, irig_b(0, o), ntp_of_unix(S0, FRAC));
    f.run(32, [&](double fed) {
        if (fed > 16 - FRAC && fed < 18 - FRAC) lowest = std::min(lowest, up->tc);
        each(fed);
    });
    ASSERT_EQ(tc.size(), 32u);
    EXPECT_EQ(tc[15], 10);  // before the drop
    EXPECT_GT(held[15], 0u);
    EXPECT_EQ(lowest, 2);
    // no sample until the time constant is 10 again
    size_t k = 17;
    for (; k < tc.size() && tc[k] < 10; k++) EXPECT_EQ(held[k], held[16]) << k;
    EXPECT_LT(k, tc.size());
    EXPECT_GT(held.back(), held[16]);
}

TEST_F(refclock_audio_irig, Flag4WritesEveryFrameInsteadOfEveryPoll) {
    for (u_char flags : {u_char(0), u_char(CLK_FLAG4)}) {
        SCOPED_TRACE(flags ? "flag 4" : "no flag 4");
        size_t before = clockstats_lines().size();
        start(flags);
        int polls = 0, handed = 0;
        feed(irig_b(), 20, [&](long k) {
            if (k % 4 == 3) {
                handed += pp->ring_put != pp->ring_get;
                pp->driver->poll(0, p);
                polls++;
            }
        });
        size_t lines = clockstats_lines().size() - before;
        if (flags) {
            EXPECT_EQ(lines, 20u);  // a line a frame, none a poll
        } else {
            EXPECT_GE(handed, 1);
            EXPECT_EQ(lines, static_cast<size_t>(handed));  // a line a poll with samples
        }
        EXPECT_EQ(pp->polls, static_cast<u_long>(handed));
        unpeer(p);
    }
}

TEST_F(refclock_audio_irig, FrameChecksWithholdSamples) {
    struct check_case {
        const char *what;
        std::function<void(std::array<int, 100> &)> edit;
        int sync_digit;
        u_char leap;  // pp->leap after the last frame
        int flags;    // error flags the last time code has
    } cases[] = {
        // a hexadecimal letter in a decimal field fails the conversion; the
        // second that follows is not read, which the check then finds
        {"minute units 0xa", [](auto &f) { f[10] = 0; f[11] = 1; f[12] = 0; f[13] = 1; }, 1,
         LEAP_NOTINSYNC, IRIG_ERR_CHECK},
        {"second units 0xb", [](auto &f) { f[1] = 1; f[2] = 1; f[3] = 0; f[4] = 1; }, 1,
         LEAP_NOTINSYNC, IRIG_ERR_CHECK},
        {"a zero sync digit with a year", nullptr, 0, LEAP_NOWARNING, IRIG_ERR_SIGNAL},
        {"day 0", [](auto &f) { for (int k : {30, 31, 32, 33, 35, 36, 37, 38, 40, 41}) f[k] = 0; },
         1, LEAP_NOWARNING, IRIG_ERR_SIGNAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start();
        audiosynth::IrigOptions o;
        o.sync_digit = c.sync_digit;
        if (c.edit) o.edit = [&c](std::int64_t, std::array<int, 100> &f) { c.edit(f); };
        feed(irig_b(0, o), 20);
        EXPECT_EQ(up->tc, 10);
        EXPECT_EQ(pp->leap, c.leap);
        unsigned flags = 0;
        std::sscanf(pp->a_lastcode, "%x", &flags);
        EXPECT_EQ(flags & c.flags, static_cast<unsigned>(c.flags)) << pp->a_lastcode;
        EXPECT_TRUE(ring_samples(pp).empty());
        unpeer(p);
    }
}

TEST_F(refclock_audio_irig, StartNeedsTheAudioDeviceAndPollsReportNoReply) {
    {
        testsupport::LogCapture log("irig", testsupport::LogCapture::kNoStamps);
        ::unlink("/dev/audio");
        EXPECT_EQ(clock("127.127.6.0"), nullptr);
        EXPECT_TRUE(log.contains("audio_init: /dev/audio No such file or directory")) << log.dump();
        EXPECT_FALSE(std::filesystem::exists("/dev/audio"));
        ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
    }
    start();
    EXPECT_EQ(audioctl_state().record.buffer_size, 320u);
    pp->driver->poll(0, p);
    EXPECT_EQ(pp->noreply, 1u);
    EXPECT_EQ(pp->current_status, clk_no_reply);
    EXPECT_EQ(pp->polls, 0u);
    unpeer(p);

    // the gain loop, once a second: up by 4 below a peak of 2000, down by 4
    // above 3000; port and monitor gain from flags 2 and 3
    for (auto [amplitude, gain] : {std::pair{500.0, 135u}, std::pair{6000.0, 119u}}) {
        start(CLK_FLAG2 | CLK_FLAG3);
        audiosynth::IrigOptions o;
        o.amplitude = amplitude;
        feed(irig_b(0, o), 2);
        audio_info last = last_setinfo();
        EXPECT_EQ(last.record.gain, gain) << amplitude;
        EXPECT_EQ(last.record.port, 2u);
        EXPECT_EQ(last.monitor_gain, 127u);
        unpeer(p);
    }
}

}  // namespace
