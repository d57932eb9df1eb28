// Outside input through every audio decoder: silence, noise, full-scale
// clipping, one-octet and 2120-octet buffers and stamps that jump back run
// through IRIG, WWV/WWVH and CHU (audio and modem) without a sample and
// with every index in its range (the sanitizer build runs this too); and a
// feeder that stops.
#include <random>

#include "audio_harness.h"
#include "refclock/chu.h"
#include "refclock/irig.h"

namespace {

using namespace audiotest;

const std::int64_t S0 = 1797854417;

std::vector<u_char> noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<u_char> v(n);
    for (auto &b : v) b = static_cast<u_char>(gen());
    return v;
}

class refclock_audio_input : public AudioClock {};

TEST_F(refclock_audio_input, AnyOctetStreamGivesNoSampleAndKeepsTheIndexesInRange) {
    struct stream_case {
        const char *what;
        std::vector<u_char> octets;
        int buffer;         // octets a read
        bool jumps_back;    // the stamps go back 100 s half-way
    };
    std::vector<u_char> clipping(24000);
    for (size_t i = 0; i < clipping.size(); i++) clipping[i] = i % 2 ? 0x80 : 0x00;
    const stream_case streams[] = {
        {"silence", std::vector<u_char>(24000, 0xff), 320, false},
        {"white noise", noise(24000, 1), 320, false},
        {"full-scale clipping", clipping, 320, false},
        {"one-octet buffers", noise(4000, 2), 1, false},
        {"2120-octet buffers", noise(24000, 3), 2120, false},
        {"stamps that jump back", noise(24000, 4), 320, true},
    };
    const struct {
        const char *type;
        bool serial;  // CHU without an audio device: its modem line
    } decoders[] = {{"127.127.6.0", false}, {"127.127.36.0", false}, {"127.127.7.0", false},
                    {"127.127.7.0", true}};
    signal(SIGIO, SIG_IGN);
    for (const auto &d : decoders) {
        for (const auto &s : streams) {
            SCOPED_TRACE(std::string(d.type) + (d.serial ? " modem " : " ") + s.what);
            std::unique_ptr<Pty> modem;
            if (d.serial) {
                ::unlink("/dev/audio");
                modem = std::make_unique<Pty>("/dev/chu0");
            }
            recorded().clear();
            peer *p = clock(d.type);
            ASSERT_NE(p, nullptr);
            refclock_state *pp = state_of(p);
            pp->fudge_flags = CLK_FLAG4;  // the trace lines too
            Feeder f(p, nullptr, ntp_of_unix(S0), s.buffer);
            size_t half = s.octets.size() / 2;
            for (int part = 0; part < 2; part++) {
                std::vector<u_char> chunk(s.octets.begin() + (part ? half : 0),
                                          part ? s.octets.end() : s.octets.begin() + half);
                if (part && s.jumps_back) f.shift_stamps(-100);
                f.raw(chunk, s.buffer);
                if (p->clock_type == 7) {
                    refclock_state *q = state_of(p);
                    static_cast<chu_unit *>(q->unit_record)->second = 59;
                    chu_second(0, p);  // a minute's work on what came
                }
                pp->driver->poll(0, p);
            }
            EXPECT_TRUE(ring_samples(pp).empty());
            EXPECT_TRUE(recorded().samples.empty());
            switch (p->clock_type) {
            case 6: {
                auto *up = static_cast<irig_unit *>(pp->unit_record);
                EXPECT_TRUE(up->code_index >= 0 && up->code_index <= 20) << up->code_index;
                EXPECT_EQ(up->timecode[20], '\0');
                EXPECT_TRUE(up->bitcnt >= 0 && up->bitcnt < 100);
                EXPECT_TRUE(up->baud_index >= 0 && up->baud_index < IRIG_BAUD);
                EXPECT_TRUE(up->cycle >= 0 && up->cycle < 10);
                break;
            }
            case 36: {
                auto *up = static_cast<wwv_unit *>(pp->unit_record);
                EXPECT_TRUE(up->rsec >= 0 && up->rsec <= 60);
                EXPECT_TRUE(up->datapt >= 0 && up->datapt < 80);
                EXPECT_TRUE(up->mphase >= 0 && up->mphase < 480000);
                EXPECT_TRUE(up->dchan >= 0 && up->dchan < WWV_NCHAN);
                break;
            }
            default: {
                auto *up = static_cast<chu_unit *>(pp->unit_record);
                EXPECT_EQ(up->fd_audio < 0, d.serial);
                EXPECT_TRUE(up->ndx >= 0 && up->ndx <= CHU_BURST);
                EXPECT_TRUE(up->ntstamp >= 0 && up->ntstamp < CHU_MAXSTAGE);
                EXPECT_TRUE(up->decptr >= 0 && up->decptr < 8);
                EXPECT_FALSE(up->status & CHU_INSYNC);
                break;
            }
            }
            // the burst traces within their 80 characters (the address before)
            for (const auto &line : clockstats_lines()) {
                if (line.find(" chu") != std::string::npos) {
                    EXPECT_LT(line.size(), 80u + 12) << line;
                }
            }
            unpeer(p);
            wwv_reset();
            if (d.serial) {
                ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
            }
        }
    }
}

TEST_F(refclock_audio_input, AFeederThatStops) {
    // IRIG: no frame, no sample: every poll reports no reply
    peer *p = clock("127.127.6.0");
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 3; i++) state_of(p)->driver->poll(0, p);
    EXPECT_EQ(state_of(p)->noreply, 3u);
    EXPECT_EQ(state_of(p)->current_status, clk_no_reply);
    unpeer(p);

    // WWV: the receiver goes quiet after minute sync; the watchdog counts
    // on and restarts the search, which the next poll reports
    p = clock("127.127.36.0");
    ASSERT_NE(p, nullptr);
    auto *wp = static_cast<wwv_unit *>(state_of(p)->unit_record);
    wp->status = WWV_MSYNC;
    wp->watch = 14;
    Feeder quiet(p, nullptr, ntp_of_unix(S0));
    quiet.raw(std::vector<u_char>(8000 * 125, 0xff), 320);  // two minutes of silence
    EXPECT_FALSE(wp->status & WWV_MSYNC);  // a new game
    EXPECT_EQ(wp->errflg, clk_no_reply);
    state_of(p)->driver->poll(0, p);
    EXPECT_EQ(state_of(p)->current_status, clk_no_reply);
    unpeer(p);
    wwv_reset();

    // CHU: the minute without bursts shows its status bits in the time code
    p = clock("127.127.7.0");
    ASSERT_NE(p, nullptr);
    for (int s = 0; s < 60; s++) chu_second(0, p);
    // a runt (no characters), no digits, no time stamps: quality 4 + 8
    EXPECT_EQ(std::string(state_of(p)->a_lastcode).substr(0, 2), "?C") << state_of(p)->a_lastcode;
}

}  // namespace
