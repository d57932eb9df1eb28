// The CHU decoder (type 7): its band-pass filter; minutes of synthesised
// FSK through the software modem (the bursts it reads, the time code, the
// minute's time stamps and samples, the shift of the signal in them); the
// bursts' classes and phases, the minute's rules and bounds at the
// character level; the external modem on a serial line; start, the radio,
// and bursts made by minimodem and sox.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>

#include "audio_harness.h"
#include "refclock/chu.h"

namespace {

using namespace audiotest;

const std::int64_t M0 = 1797854400;  // 2026-12-21 12:00:00 UTC, a minute start
const double CHAR = 11.0 / 300;      // one character

class refclock_audio_chu : public AudioUnitClock<chu_unit> {
protected:
    void start(u_int32 mode = 0) { start_clock("127.127.7.0", mode); }

    // --- characters as the modem hands them over
    // chars as one burst, character i decided at M0 + t + i CHAR.
    void burst(const std::vector<int> &chars, double t) {
        for (size_t i = 0; i < chars.size(); i++) {
            up->timestamp = ntp_of_unix(M0, t + static_cast<double>(i) * CHAR);
            chu_decode(p, chars[i], up->timestamp);
        }
    }
    // The burst of second sec of the minute at M0 + minute 60 s, its first
    // character decided 0.17 s into the second.
    void second_burst(int minute, int sec, std::vector<int> chars = {}) {
        if (chars.empty()) chars = audiosynth::chu_burst(M0 + minute * 60, sec);
        burst(chars, minute * 60 + sec + 0.17);
    }
    // The minute's work now, as the timer does at second 0.
    void end_minute() {
        up->second = 59;
        chu_second(0, p);
    }
    // The characters so far as one burst, classified.
    int classify(const std::vector<int> &chars) {
        up->ndx = 0;
        up->status = 0;
        burst(chars, 0);
        burst({0}, 1.0);  // the next burst's first character
        return up->status;
    }

    // --- audio
    // Feeds seconds of the synthesised signal from M0 + 25.3 s, the timer
    // once a second; the minute-start estimates of each minute just before
    // its end.
    std::vector<std::vector<double>> feed(double seconds, double delay = 0,
                                          audiosynth::ChuOptions o = {}) {
        std::vector<std::vector<double>> minutes;
        Feeder f(p, audiosynth::chu({M0 + 25, 0.3, delay}, o), ntp_of_unix(M0 + 25, 0.3), 240);
        f.run(seconds, every_second([&](long) {
            if (up->second == 59 && up->ntstamp > 0) {
                std::vector<double> m;
                for (int i = 0; i < up->ntstamp; i++) {
                    l_fp t = up->tstamp[i];
                    l_fp base = ntp_of_unix(M0);
                    L_SUB(&t, &base);
                    m.push_back(lfptod(t));
                }
                minutes.push_back(m);
            }
            chu_second(0, p);
        }));
        return minutes;
    }
};

TEST(refclock_audio_chu_filters, MatchTheirFrequencyResponse) {
    expect_filter("chu_bpf", chu_bpf_a, chu_bpf_b, 8);
}

TEST_F(refclock_audio_chu, AudioMinutesGiveTheTimeCodeAndAgreeingTimeStamps) {
    start();
    EXPECT_EQ(p->precision, -10);
    EXPECT_STREQ(pp->description, "CHU Audio/Modem Receiver");
    EXPECT_EQ(std::memcmp(&pp->refid, "CHU", 4), 0);
    EXPECT_GT(up->fd_audio, 0);
    EXPECT_EQ(audioctl_state().record.buffer_size, 240u);
    pp->fudge_flags = CLK_FLAG4;

    auto minutes = feed(130);
    ASSERT_EQ(minutes.size(), 2u);
    // the stamps lie on the modem's decision phases (1/2400 s apart): all
    // within 1 ms of the minute's median
    for (auto m : minutes) {
        ASSERT_EQ(m.size(), 59u);
        std::nth_element(m.begin(), m.begin() + 29, m.end());
        double median = m[29];
        for (double v : m) EXPECT_NEAR(v, median, 0.001);
    }
    // the minute's samples went to the filter, one hand-over a minute
    ASSERT_EQ(recorded().samples.size(), 2u);
    for (const auto &s : recorded().samples) EXPECT_LT(std::fabs(s.offset), 0.005) << s.offset;
    EXPECT_TRUE(up->status & CHU_INSYNC);

    // the time codes of the minutes (a line a minute with a metric), and
    // the bursts as the modem read them: the synthesised characters
    std::vector<std::string> codes, b, a2;
    for (const auto &line : clockstats_lines()) {
        if (line.find(" chu") == std::string::npos) codes.push_back(line);
        if (line.find(" chuB ") != std::string::npos) b.push_back(line);
        if (line.find(" chuA ") != std::string::npos && line.find(" 2 ") != std::string::npos)
            a2.push_back(line);
    }
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0], "127.127.7.0  0 2026 355 12:00:39  0 +0 0 255 CHU 144 59");
    EXPECT_EQ(codes[1].substr(0, 36), "127.127.7.0  0 2026 355 12:01:39  0 ");
    ASSERT_FALSE(b.empty());
    EXPECT_NE(b[0].find(" 10 40 0002627300fffd9d8cff"), std::string::npos) << b[0];
    ASSERT_FALSE(a2.empty());
    EXPECT_NE(a2[0].find(" 10 40  0 16 2 36552100233655210023"), std::string::npos) << a2[0];
}

TEST_F(refclock_audio_chu, DelayingTheSignalMovesTheOffset) {
    // 2.5 ms: six of the modem's decision phases, so that both runs meet
    // the phases alike
    double offset[2];
    for (int run = 0; run < 2; run++) {
        start();
        recorded().clear();
        feed(70, run * 0.0025);
        ASSERT_EQ(recorded().samples.size(), 1u);
        offset[run] = recorded().samples[0].offset;
        unpeer(p);
    }
    EXPECT_NEAR(offset[1] - offset[0], -0.0025, 0.0002);
}

TEST_F(refclock_audio_chu, BurstsAreClassifiedByTheirHalves) {
    start();
    auto a = audiosynth::chu_format_a(M0, 5);
    auto b = audiosynth::chu_format_b(2026);
    std::vector<int> a11(a.begin(), a.end());
    a11.push_back(0x36);  // an eleventh character
    std::vector<int> b_off(b.begin(), b.end());
    b_off[7] ^= 0x01;  // one bit short of a perfect complement: distance -38
    std::vector<int> b_year(b.begin(), b.end());
    b_year[1] = 0xa2, b_year[6] = ~0xa2 & 0xff;  // a letter in the year
    std::vector<int> a_sec(a.begin(), a.end());
    a_sec[4] = a_sec[9] = 0x13;  // second number 1
    std::vector<int> a_frame(a.begin(), a.end());
    a_frame[0] = a_frame[5] = 0x3f, a_frame[4] = a_frame[9] = 0x5c;  // no framing nibbles

    struct burst_case {
        const char *what;
        std::vector<int> chars;
        int status;
    } cases[] = {
        {"8 characters: a runt", std::vector<int>(a.begin(), a.begin() + 8), CHU_RUNT},
        {"equal halves: format A", {a.begin(), a.end()}, CHU_AVALID},
        {"11 characters, equal halves: format A", a11, CHU_AVALID},
        {"complementary halves: format B", {b.begin(), b.end()}, CHU_BVALID},
        {"format B at -38", b_off, CHU_BFRAME},
        {"format B with a letter in the year", b_year, CHU_BFORMAT},
        {"format A with second number 1", a_sec, CHU_AFORMAT},
        {"format A without framing", a_frame, CHU_AFRAME},
        {"halves neither equal nor complementary", {0x12, 0x34, 0x56, 0x78, 0x9a, 0x12, 0xcb, 0xa9,
                                                     0x78, 0x9a}, CHU_NOISE},
    };
    for (const auto &c : cases) EXPECT_EQ(classify(c.chars), c.status) << c.what;
    EXPECT_EQ(up->burdist, 8);  // the last: three pairs equal, two complementary
}

TEST_F(refclock_audio_chu, ALateOrEarlyBurstGivesTheSameMinuteStart) {
    start();
    auto a = audiosynth::chu_format_a(M0, 5);
    std::vector<int> full(a.begin(), a.end());
    std::vector<int> late(a.begin() + 1, a.end());  // the first character missed
    late.push_back(0x55);                           // and something after
    std::vector<int> early = full;
    early.insert(early.begin(), 0x99);              // something before
    struct phase_case {
        const char *what;
        std::vector<int> chars;
        double first;  // when the first of them was decided
        int k;
    } cases[] = {
        {"aligned", full, 35.17, 0},
        {"one character late", late, 35.17 + CHAR, -1},
        {"one character early", early, 35.17 - CHAR, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        up->ndx = up->ntstamp = 0;
        burst(c.chars, c.first);
        burst({0}, c.first + 1);
        ASSERT_TRUE(up->status & CHU_AVALID);
        ASSERT_GE(up->ntstamp, 9);
        for (int i = 0; i < up->ntstamp; i++) {
            l_fp t = up->tstamp[i];
            l_fp base = ntp_of_unix(M0);
            L_SUB(&t, &base);
            EXPECT_NEAR(lfptod(t), 0.17, 1e-6) << i;
        }
    }
}

TEST_F(refclock_audio_chu, BurstsAndTheMatrixStayInBounds) {
    start();
    pp->fudge_flags = CLK_FLAG4;
    // 15 characters without a gap: the burst keeps 11
    auto a = audiosynth::chu_format_a(M0, 5);
    std::vector<int> chars(a.begin() + 1, a.end());  // phase -1: rows from 2 on
    chars.insert(chars.end(), {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc});
    burst(chars, 35.2);
    EXPECT_EQ(up->ndx, 11);
    l_fp kept[CHU_BURST];
    std::memcpy(kept, up->cstamp, sizeof(kept));
    up->maxsignal = 1e12;  // the widest signal field
    burst({0}, 37);        // processes the burst, then takes the new character
    ASSERT_TRUE(up->status & CHU_AVALID);
    // rows 2..19 only: the characters of rows 20 and on are not entered
    // (the record's next field, the character stamps, is untouched)
    int votes = 0;
    for (auto &row : up->decode)
        for (u_char v : row) votes += v;
    EXPECT_EQ(votes, 18);
    for (int i = 1; i < CHU_BURST; i++) EXPECT_TRUE(L_ISEQU(&up->cstamp[i], &kept[i])) << i;
    for (const auto &line : clockstats_lines()) EXPECT_LT(line.size(), 80u + 12) << line;
}

TEST_F(refclock_audio_chu, MinuteRulesForSamples) {
    start();
    auto a_without_second = [](int minute, int sec) {
        auto c = audiosynth::chu_format_a(M0 + minute * 60, sec - 30);
        if (sec != 32) c[4] = c[9] = (c[4] & 0x0f) | 0xa0;  // second number 10: no time stamps
        return std::vector<int>(c.begin(), c.end());
    };
    struct minute_case {
        const char *what;
        bool format_b;
        bool few_stamps;
        bool sample;
        char sync;     // the time code's first character
        int quality;   // its second
    } cases[] = {
        {"format A alone", false, false, false, '?', 0},
        {"format A and B", true, false, true, ' ', 0},
        {"synchronised, 10 time stamps", true, true, false, ' ', 0xa},
        {"again a whole minute", false, false, true, ' ', 0},
    };
    int minute = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        recorded().clear();
        if (c.format_b) second_burst(minute, 31);
        for (int sec = 32; sec <= 39; sec++)
            second_burst(minute, sec, c.few_stamps ? a_without_second(minute, sec)
                                                   : std::vector<int>{});
        current_time = 1000 + static_cast<u_long>(minute) * 60;
        end_minute();
        EXPECT_EQ(!recorded().samples.empty(), c.sample);
        EXPECT_EQ(pp->a_lastcode[0], c.sync) << pp->a_lastcode;
        EXPECT_EQ(pp->a_lastcode[1], "0123456789ABCDEF"[c.quality]) << pp->a_lastcode;
        minute++;
    }
}

TEST_F(refclock_audio_chu, AMinuteClocktimeRefusesReportsBadTime) {
    start();
    second_burst(0, 31);
    for (int sec = 32; sec <= 39; sec++) second_burst(0, sec);
    // the bursts name day 355; the time stamps lie 100 days earlier
    for (auto &t : up->tstamp) t.l_ui -= 100 * 86400;
    end_minute();
    EXPECT_TRUE(recorded().samples.empty());
    EXPECT_EQ(pp->current_status, clk_bad_time);
    EXPECT_EQ(pp->baddata, 1u);
}

TEST_F(refclock_audio_chu, TheSerialModemDecodesOneOrManyCharactersAReadAlike) {
    signal(SIGIO, SIG_IGN);  // the input handler is called by hand here
    ::unlink("/dev/audio");
    Pty modem("/dev/chu0");
    ASSERT_TRUE(modem.ok());
    std::vector<std::vector<std::string>> traces;
    for (bool each : {true, false}) {
        SCOPED_TRACE(each ? "a character a read" : "a burst a read");
        size_t before = clockstats_lines().size();
        start();
        EXPECT_LT(up->fd_audio, 0);
        pp->fudge_flags = CLK_FLAG4;
        struct termios t;
        ASSERT_EQ(tcgetattr(pp->io.fd, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B300));
        EXPECT_EQ(t.c_lflag & ICANON, 0u);
        auto deliver = [&](const std::string &octets, double at) {
            ASSERT_TRUE(modem.put(octets));
            struct pollfd pfd = {pp->io.fd, POLLIN, 0};
            ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
            l_fp ts = ntp_of_unix(M0, at);
            input_handler(&ts);
            while (recvbuf *rb = get_full_recv_buffer()) {
                (*rb->receiver)(rb);
                freerecvbuf(rb);
            }
        };
        for (int sec = 31; sec <= 39; sec++) {
            auto chars = audiosynth::chu_burst(M0, sec);
            std::string octets(chars.begin(), chars.end());
            if (each) {
                for (size_t i = 0; i < octets.size(); i++)
                    deliver(octets.substr(i, 1), sec + 0.17 + static_cast<double>(i) * CHAR);
            } else {
                deliver(octets, sec + 0.17 + 9 * CHAR);
            }
        }
        end_minute();
        auto lines = clockstats_lines();
        std::vector<std::string> bursts;
        for (size_t i = before; i < lines.size(); i++)
            if (lines[i].find(" chu") != std::string::npos) bursts.push_back(lines[i]);
        EXPECT_EQ(bursts.size(), 9u);
        EXPECT_TRUE(up->status & CHU_INSYNC);
        traces.push_back(bursts);
        unpeer(p);
    }
    EXPECT_EQ(traces[0], traces[1]);
}

TEST_F(refclock_audio_chu, StartFallsBackToTheModemAndTunesTheRadio) {
    {
        testsupport::LogCapture log("chu", testsupport::LogCapture::kNoStamps);
        ::unlink("/dev/audio");
        EXPECT_EQ(clock("127.127.7.0"), nullptr);
        EXPECT_TRUE(log.contains("refclock_open /dev/chu0: No such file or directory"))
            << log.dump();
        ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
    }
    {
        testsupport::LogCapture log("chu", testsupport::LogCapture::kNoStamps);
        Pty radio("/dev/icom");
        fcntl(radio.master, F_SETFL, O_NONBLOCK);
        start(0x80 | 0x70);
        struct termios t;
        ASSERT_EQ(tcgetattr(up->fd_icom, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1200));
        EXPECT_TRUE(log.contains("icom: autotune enabled")) << log.dump();
        // nothing heard yet: the first channel probed longest ago, 3.331 MHz
        EXPECT_EQ(hex(radio.output()), "fffefe70e005" "0010330300" "fd");
        EXPECT_EQ(std::memcmp(&p->refid, "CHU0", 4), 0);
        // then the next, 7.851 MHz
        chu_newchan(p, 0);
        EXPECT_EQ(hex(radio.output()), "fffefe70e005" "0010850700" "fd");
        EXPECT_EQ(std::memcmp(&pp->refid, "CHU1", 4), 0);
        unpeer(p);
    }
    {
        // a radio line that takes nothing: the first tuning fails
        testsupport::LogCapture log("chu", testsupport::LogCapture::kNoStamps);
        Pty radio("/dev/icom");
        struct termios raw;
        ASSERT_EQ(tcgetattr(radio.slave, &raw), 0);
        cfmakeraw(&raw);  // as the radio line will be
        ASSERT_EQ(tcsetattr(radio.slave, TCSANOW, &raw), 0);
        fcntl(radio.slave, F_SETFL, O_NONBLOCK);
        // the line's buffers fill in steps: until a pause frees no room
        for (int round = 0, idle = 0; idle < 3 && round < 300; round++) {
            bool gained = false;
            while (::write(radio.slave, "xxxxxxxxxxxxxxxx", 16) > 0) gained = true;
            idle = gained ? 0 : idle + 1;
            ::usleep(10000);
        }
        start(0x04);
        EXPECT_EQ(up->fd_icom, 0);
        EXPECT_TRUE(log.contains("icom: radio not found")) << log.dump();
        unpeer(p);
    }
    {
        // no radio line: no tuning and no message
        testsupport::LogCapture log("chu", testsupport::LogCapture::kNoStamps);
        start(0x04);
        EXPECT_LT(up->fd_icom, 1);
        EXPECT_FALSE(log.contains("icom")) << log.dump();
    }
}

// Runs a command line; true when it exited 0.
bool run(const std::string &cmd) {
    int status = std::system(cmd.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(refclock_audio_chu, BurstsFromMinimodemDecodeLikeTheSynthesisers) {
    if (!run("command -v minimodem >/dev/null 2>&1") || !run("command -v sox >/dev/null 2>&1"))
        GTEST_SKIP() << "minimodem or sox is missing (scripts/deps.sh installs both)";
    start();
    auto a = audiosynth::chu_format_a(M0, 5);
    std::string chars(a.begin(), a.end());
    std::string wav = dir + "x.wav", ul = dir + "x.ul", in = dir + "x.txt";
    {
        std::ofstream f(in, std::ios::binary);
        f << chars;
    }
    ASSERT_TRUE(run("minimodem --tx 300 -8 -M 2225 -S 2025 --stopbits 2 -R 8000 -f " + wav + " < " +
                    in + " 2>/dev/null"));
    ASSERT_TRUE(run("sox -v 0.5 " + wav + " -t raw -e mu-law " + ul + " 2>/dev/null"));
    std::string octets = testsupport::slurp(ul);
    ASSERT_GT(octets.size(), 2900u);

    // The decoder has no bit clock within a burst, and minimodem writes 27
    // samples a bit at 8000 Hz (296 baud): whether a character is read right
    // depends on where the burst falls on the decoder's decision phases. So
    // both bursts are read at every phase of one bit, from where the
    // synthesiser puts its first start bit (133.3 ms into its second;
    // minimodem sends two mark bits first), and the characters read most
    // often are compared, as the decoder's own matrix votes over a minute.
    const int lead = static_cast<int>(std::lround(8000 * 40 / 300.0 - 8000 * 2 / 300.0));
    audiosynth::ChuOptions o;
    o.bursts = [&a](std::int64_t, int sec) {
        return sec == 35 ? std::vector<int>(a.begin(), a.end()) : std::vector<int>{};
    };
    audiosynth::Signal synth = audiosynth::chu({M0 + 35, 0, 0}, o);
    std::vector<u_char> from_synth = audiosynth::octets(synth, lead, 3200);
    std::vector<u_char> from_minimodem(octets.begin(), octets.end());

    auto majority = [&](const std::vector<u_char> &burst, int *whole) {
        std::vector<std::map<int, int>> votes(10);
        *whole = 0;
        for (int shift = 0; shift < 27; shift++) {
            unpeer(p);
            start();
            std::vector<u_char> feed(static_cast<size_t>(lead + shift), 0xff);
            feed.insert(feed.end(), burst.begin(), burst.end());
            feed.resize(feed.size() + 4000, 0xff);  // half a second of silence
            Feeder f(p, nullptr, ntp_of_unix(M0, 35), 240);
            f.raw(feed, 240);
            std::vector<int> read(up->cbuf, up->cbuf + up->ndx);
            *whole += read == std::vector<int>(a.begin(), a.end());
            for (size_t i = 0; i < read.size() && i < 10; i++) votes[i][read[i]]++;
        }
        std::vector<int> out;
        for (const auto &v : votes) {
            auto best = std::max_element(v.begin(), v.end(),
                                          [](auto &x, auto &y) { return x.second < y.second; });
            out.push_back(best == v.end() ? -1 : best->first);
        }
        return out;
    };
    int whole_synth, whole_minimodem;
    std::vector<int> synth_read = majority(from_synth, &whole_synth);
    std::vector<int> minimodem_read = majority(from_minimodem, &whole_minimodem);
    EXPECT_EQ(synth_read, std::vector<int>(a.begin(), a.end()));
    EXPECT_EQ(minimodem_read, synth_read);
    EXPECT_GT(whole_synth, 0);
    EXPECT_GT(whole_minimodem, 0);
}

}  // namespace
