// Test harness of the audio decoders: the clock harness with "/dev/audio"
// a FIFO of the test's private /dev, the codec emulation and the audio
// module reset, and the stamping feeder, which hands a synthesised signal
// to a decoder's receive routine in buffers of 320 (or 240) octets whose
// arrival times advance by exactly their length in samples.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fstream>
#include <sstream>

#include "audio.h"
#include "audio_synth.h"
#include "refclock/audio_clock.h"
#include "test_paths.h"
#include "cmn_audio.h"
#include "log_capture.h"
#include "refclock/wwv.h"
#include "refclock_harness.h"

namespace audiotest {

using namespace refclocktest;

constexpr u_int32 JAN_1970 = 2208988800u;

// The NTP time stamp of a Unix time.
inline l_fp ntp_of_unix(std::int64_t unix_seconds, double frac = 0) {
    l_fp t = dtolfp(frac);
    t.l_ui += static_cast<u_int32>(unix_seconds + JAN_1970);
    return t;
}

// Hands a signal to a clock's receive routine: buffer k holds samples
// [k size, (k + 1) size) and arrives at start + (k + 1) size / 8000 s, so
// that its first sample is stamped start + k size / 8000 s.
class Feeder {
public:
    Feeder(peer *p, audiosynth::Signal signal, l_fp start, int size = 320)
        : p_(p), signal_(std::move(signal)), start_(start), size_(size),
          rb_(std::make_unique<recvbuf>()) {}

    // Feeds until `seconds` of signal have gone; after each buffer,
    // after(seconds fed so far).
    void run(double seconds, const std::function<void(double)> &after = {}) {
        const std::int64_t until = static_cast<std::int64_t>(seconds * audiosynth::RATE);
        refclock_state *pp = state_of(p_);
        while (fed_ < until) {
            std::memset(rb_.get(), 0, offsetof(recvbuf, recv_buffer));
            for (int i = 0; i < size_; i++)
                rb_->recv_buffer[i] = audiosynth::encode(signal_(fed_ + i));
            feed_buffer(size_);
            (*pp->io.clock_recv)(rb_.get());
            if (after) after(fed());
        }
    }
    // Hands raw octets over, as they are (n at most 2120 a buffer).
    void raw(const std::vector<u_char> &octets, int n) {
        refclock_state *pp = state_of(p_);
        for (size_t off = 0; off < octets.size(); off += static_cast<size_t>(n)) {
            int len = static_cast<int>(std::min(octets.size() - off, static_cast<size_t>(n)));
            std::memset(rb_.get(), 0, offsetof(recvbuf, recv_buffer));
            std::memcpy(rb_->recv_buffer, octets.data() + off, static_cast<size_t>(len));
            feed_buffer(len);
            (*pp->io.clock_recv)(rb_.get());
        }
    }
    double fed() const { return static_cast<double>(fed_) / audiosynth::RATE; }
    // Moves the stamps of later buffers (a jump back, for example).
    void shift_stamps(double s) { skew_ += s; }

private:
    void feed_buffer(int len) {
        fed_ += len;
        l_fp t = dtolfp(static_cast<double>(fed_) / audiosynth::RATE + skew_);
        L_ADD(&t, &start_);
        rb_->recv_time = t;
        rb_->recv_length = len;
        rb_->recv_peer = p_;
        rb_->fd = state_of(p_)->io.fd;
        rb_->used = 1;
    }
    peer *p_;
    audiosynth::Signal signal_;
    l_fp start_;
    int size_;
    std::int64_t fed_ = 0;
    double skew_ = 0;
    std::unique_ptr<recvbuf> rb_;
};

// A callback that runs fn(k) once each time the feed passes k + at seconds.
inline std::function<void(double)> every_second(std::function<void(long)> fn, double at = 0) {
    auto next = std::make_shared<long>(0);
    return [fn, at, next](double fed) {
        while (fed >= static_cast<double>(*next) + at) fn((*next)++);
    };
}

// The samples in a clock's ring, oldest first, without taking them.
inline std::vector<double> ring_samples(const refclock_state *pp) {
    std::vector<double> out;
    for (int k = pp->ring_get; k != pp->ring_put;) {
        k = (k + 1) % MAXSTAGE;
        out.push_back(pp->samples[k]);
    }
    return out;
}

// A steady sine of hz through a filter: the gain, measured over the second
// after one second of settling.
inline double measured_gain(const double *a, const double *b, int order, double hz) {
    std::vector<double> z(static_cast<size_t>(order) + 1, 0.0);
    double si = 0, co = 0;
    for (int n = 0; n < 2 * audiosynth::RATE; n++) {
        double w = 2 * M_PI * hz * n / audiosynth::RATE;
        double y = audio_iir(a, b, order, z.data(), std::sin(w));
        if (n >= audiosynth::RATE) {
            si += y * std::sin(w);
            co += y * std::cos(w);
        }
    }
    return 2 * std::hypot(si, co) / audiosynth::RATE;
}

// The gains a filter must have: (frequency, gain) from the table that
// data/gen_audio_filters.py computed from the coefficients.
inline std::vector<std::pair<double, double>> expected_gains(const std::string &filter) {
    std::ifstream in(testsupport::source_path("tests/tempod/refclock/data/audio_filter_gains.txt"));
    std::vector<std::pair<double, double>> out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string name;
        double hz, gain;
        if (f >> name >> hz >> gain && name == filter) out.emplace_back(hz, gain);
    }
    return out;
}

// Each listed frequency of the filter within 1% of its gain.
inline void expect_filter(const std::string &name, const double *a, const double *b, int order) {
    auto gains = expected_gains(name);
    EXPECT_FALSE(gains.empty()) << name;
    for (auto [hz, gain] : gains)
        EXPECT_NEAR(measured_gain(a, b, order, hz), gain, std::max(0.01 * gain, 1e-5))
            << name << " at " << hz << " Hz";
}

// The clock harness with /dev/audio a FIFO and the audio state at its start.
class AudioClock : public Refclock {
protected:
    void SetUp() override {
        Refclock::SetUp();
        audio_reset();
        audioctl_reset();
        wwv_reset();
        clock_codec = 0;
        ::unlink("/dev/audio");
        ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
    }
    void TearDown() override {
        Refclock::TearDown();
        audio_reset();
        audioctl_reset();
        ::unlink("/dev/audio");
        ::unlink("/dev/icom");
    }
    // The last SETINFO request of the codec emulation.
    static audio_info last_setinfo() {
        audio_info none;
        std::memset(&none, 0, sizeof(none));
        const auto &r = audioctl_requests();
        for (auto it = r.rbegin(); it != r.rend(); ++it)
            if (it->request == AUDIO_SETINFO) return it->info;
        return none;
    }
};

// The fixture of one decoder's clock: after start_clock, the association
// p, its clock record pp and the decoder's unit record up.
template <typename Unit>
class AudioUnitClock : public AudioClock {
protected:
    peer *p = nullptr;
    refclock_state *pp = nullptr;
    Unit *up = nullptr;

    void start_clock(const char *address, u_int32 mode = 0) {
        p = clock(address, MODE_CLIENT, 4, 4, mode);
        ASSERT_NE(p, nullptr);
        pp = state_of(p);
        up = static_cast<Unit *>(pp->unit_record);
    }
};

}  // namespace audiotest
