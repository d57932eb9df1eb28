// The audio device of the audio decoders over the control-device emulation
// (presets, gain changes, the printout, failures), the codec table against
// a Python transcription of its recurrence, and the Icom radio line on a
// pseudo-terminal (line settings, the CI-V set-frequency frames).
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "audio.h"
#include "cmn_audio.h"
#include "icom.h"
#include "log_capture.h"
#include "test_paths.h"

namespace {

// The lowest free descriptor number (to see that nothing was left open).
int lowest_free_fd() {
    // dup returns the lowest unused number. Comparing the result before and after a call shows
    // whether a descriptor below or at that number stayed open.
    int fd = dup(0);
    close(fd);
    return fd;
}

class refclock_audio_device : public ::testing::Test {
protected:
    std::string dir, fifo;
    void SetUp() override {
        // The audio code and the emulated control device both keep state between calls, so each
        // test starts by clearing the two.
        audio_reset();
        audioctl_reset();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/audio-device.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fifo = dir + "/audio";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    void TearDown() override {
        audio_reset();
        audioctl_reset();
        std::filesystem::remove_all(dir);
    }
    // The SETINFO requests recorded so far.
    static std::vector<audio_info> setinfos() {
        // Refused requests are left out, so the last element is the last setting that took effect.
        std::vector<audio_info> out;
        for (const auto &r : audioctl_requests())
            if (r.request == AUDIO_SETINFO && r.result == 0) out.push_back(r.info);
        return out;
    }
};

TEST_F(refclock_audio_device, InitPresetsPlayGainPortAndTheCallersBuffer) {
    // Two sizes show that the value comes from the caller. The second round also runs init again
    // without a reset in between.
    for (int bufsize : {320, 240}) {
        int fd = audio_init(fifo.c_str(), bufsize, 0);
        ASSERT_GE(fd, 0);
        const audio_info &s = audioctl_state();
        EXPECT_EQ(s.play.gain, 255u);
        EXPECT_EQ(s.play.port, static_cast<u_int32>(AUDIO_SPEAKER));
        EXPECT_EQ(s.record.buffer_size, static_cast<u_int32>(bufsize));
        // everything else was asked to stay as it was
        auto sets = setinfos();
        // Stops the test before back() is called on an empty vector.
        ASSERT_FALSE(sets.empty());
        // All ones in a field asks the driver to leave that setting alone. The error flag is a
        // single octet, hence 0xff instead of 0xffffffff.
        EXPECT_EQ(sets.back().record.gain, 0xffffffffu);
        EXPECT_EQ(sets.back().monitor_gain, 0xffffffffu);
        EXPECT_EQ(sets.back().record.error, 0xff);
        EXPECT_EQ(s.record.sample_rate, 8000u);
        // the data device is the FIFO, readable without blocking, with a
        // writer end of its own: no end of file when nobody writes
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        char c;
        // Cleared first so that the value checked below comes from this read. A non-blocking FIFO
        // without a writer would return 0, while one with a writer but no data fails with EAGAIN.
        errno = 0;
        EXPECT_EQ(read(fd, &c, 1), -1);
        EXPECT_EQ(errno, EAGAIN);
        close(fd);
    }
}

TEST_F(refclock_audio_device, GainSetsMonitorAndPortOnlyWhenTheyChange) {
    int fd = audio_init(fifo.c_str(), 320, 0);
    ASSERT_GE(fd, 0);
    // A reference to the live state of the emulation, so assignments through it act like another
    // program changing the codec.
    audio_info &codec = audioctl_state();
    codec.record.error = 1;  // an overflow the codec noted

    // the first call sets both
    EXPECT_EQ(audio_gain(127, 0, 1), 0);  // error flag cleared by the request
    EXPECT_EQ(codec.record.gain, 127u);
    EXPECT_EQ(codec.record.encoding, static_cast<u_int32>(AUDIO_ENCODING_ULAW));
    EXPECT_EQ(codec.monitor_gain, 0u);
    EXPECT_EQ(codec.record.port, 1u);

    // a mixer moves them behind the decoder's back; the same values again
    // are not set, the new gain is
    codec.monitor_gain = 77;
    codec.record.port = 2;
    // Monitor gain 0 and port 1 are what the previous call passed, so they count as unchanged. The
    // request carries the codec's present 77 and 2 instead, and only the gain moves to 131.
    audio_gain(131, 0, 1);
    EXPECT_EQ(setinfos().back().monitor_gain, 77u);
    EXPECT_EQ(setinfos().back().record.port, 2u);
    EXPECT_EQ(codec.record.gain, 131u);

    // new values are set
    audio_gain(135, 127, 2);
    EXPECT_EQ(codec.monitor_gain, 127u);
    EXPECT_EQ(codec.record.port, 2u);
    codec.record.port = 1;
    audio_gain(135, 127, 1);
    EXPECT_EQ(setinfos().back().record.port, 1u);
    close(fd);
}

TEST_F(refclock_audio_device, ShowPrintsTheDeviceAndTheRecordSide) {
    int fd = audio_init(fifo.c_str(), 240, 0);
    ASSERT_GE(fd, 0);
    audio_gain(200, 127, 2);
    // Stdout is redirected from here until GetCapturedStdout, so only the printout may run in
    // between.
    testing::internal::CaptureStdout();
    audio_show();
    std::string out = testing::internal::GetCapturedStdout();
    // The whole text is compared, so order and punctuation count too. Gain 200, monitor 127 and
    // port 2 are the values passed to audio_gain above.
    EXPECT_EQ(out,
              "audio: name tempod-audio, version " TEMPOD_VERSION ", config fifo\n"
              "audio: rate 8000, chan 1, prec 8, code 1, gain 200, mon 127, port 2\n"
              "audio: samples 0, eof 0, pause 0, error 0, waiting 0, balance 0\n");
    close(fd);
}

TEST_F(refclock_audio_device, FailuresAreLoggedAndLeaveNothingOpen) {
    testsupport::LogCapture log("audio", testsupport::LogCapture::kNoStamps);
    // Taken after the log capture is set up, so that a descriptor held by the capture isn't
    // mistaken for one left open by the audio code.
    int free_fd = lowest_free_fd();

    std::string missing = dir + "/none";
    EXPECT_LT(audio_init(missing.c_str(), 320, 0), 0);
    EXPECT_TRUE(log.contains("audio_init: " + missing + " No such file or directory"))
        << log.dump();
    EXPECT_FALSE(std::filesystem::exists(missing));  // never created

    // The FIFO itself is fine here and only the control device fails to open. The lowest free
    // number must be as before, so nothing opened along the way may remain.
    audioctl_fail_open(EACCES);
    EXPECT_LT(audio_init(fifo.c_str(), 320, 0), 0);
    EXPECT_TRUE(log.contains("audio_init: invalid control device </dev/audioctl>")) << log.dump();
    EXPECT_EQ(lowest_free_fd(), free_fd);
    // Lifts the open failure, or the next init would stop there and never get as far as the
    // request.
    audioctl_fail_open(0);

    audioctl_fail_request(AUDIO_SETINFO, EINVAL);
    EXPECT_LT(audio_init(fifo.c_str(), 320, 0), 0);
    EXPECT_TRUE(log.contains("audio: invalid control device parameters")) << log.dump();
    EXPECT_EQ(lowest_free_fd(), free_fd);  // both descriptors closed

    // Nothing lifts the EINVAL set above, so this relies on an injected request failure being used
    // up by the one request it hits.
    int fd = audio_init(fifo.c_str(), 320, 0);
    ASSERT_GE(fd, 0);
    audioctl_fail_request(AUDIO_SETINFO, EIO);
    EXPECT_LT(audio_gain(127, 0, 1), 0);
    EXPECT_TRUE(log.contains("audio_gain: Input/output error")) << log.dump();
    close(fd);
}

TEST(refclock_audio_table, EqualsThePythonTranscriptionOfItsRecurrence) {
    double table[256];
    audio_ulaw_table(table);
    std::ifstream in(testsupport::source_path("tests/libntp/data/audio_ulaw.txt"));
    ASSERT_TRUE(in.good());
    int rows = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        int i;
        double v;
        f >> i >> v;
        // The index comes from a text file and must be in range before it is used on the table.
        ASSERT_TRUE(i >= 0 && i < 256) << line;
        // Compared without a tolerance, so the table must reproduce the listed values exactly.
        EXPECT_EQ(table[i], v) << "entry " << i;
        rows++;
    }
    // Without this count, a shortened data file would pass with only part of the table checked.
    EXPECT_EQ(rows, 256);
    // These values are written out here, so they hold even if the table and the data file were to
    // change together.
    EXPECT_EQ(table[16], 31);
    EXPECT_EQ(table[17], 35);
    EXPECT_EQ(table[127], 7903);
    // The upper half mirrors the lower with the sign turned: entry 127 is 7903, so entry 255 is
    // -7903.
    for (int i = 0; i < 128; i++) EXPECT_EQ(table[128 + i], -table[i]);
}

// --- the radio line

struct PtyPair {
    // -1 marks an end that was never opened, and the destructor closes only the others.
    int master = -1, slave = -1;
    std::string path;
    PtyPair() {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
            // The master must not block, or drain would hang once it has read what is there.
            fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        }
    }
    ~PtyPair() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    // Octets are widened to int so that a failed comparison prints numbers. Any read that yields
    // nothing ends the loop, be it EAGAIN or an error.
    std::vector<int> drain() const {
        std::vector<int> out;
        u_char buf[64];
        for (;;) {
            ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

TEST(refclock_audio_icom, InitSetsARawEightBitLineAtTheSpeedAsked) {
    // Two speeds, so that a fixed rate or one left from before would show.
    for (speed_t speed : {B1200, B9600}) {
        PtyPair pty;
        ASSERT_GE(pty.master, 0);
        int fd = icom_init(pty.path.c_str(), speed, 0);
        ASSERT_GE(fd, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_EQ(t.c_iflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        // With VMIN 0 and VTIME 5, a read returns after at most half a second even if the radio
        // stays silent.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 5);
        EXPECT_EQ(cfgetospeed(&t), speed);
        EXPECT_EQ(cfgetispeed(&t), speed);
        close(fd);
    }
    // A path that doesn't exist must fail with the error of the open and must not be created as a
    // plain file.
    errno = 0;
    EXPECT_EQ(icom_init("/tmp/no-such-radio-line", B9600, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(std::filesystem::exists("/tmp/no-such-radio-line"));
}

TEST(refclock_audio_icom, FramesCarryTheFrequencyAsBcdLowPairFirst) {
    // The frequency is written in hertz as decimal digit pairs, lowest pair first. 14.67 MHz is
    // 0014670000, in pairs 00 14 67 00 00, and goes out as 00 00 67 14 00. Id 4 has a field of
    // four octets instead of five, so 150 MHz loses its leading 1 and is sent as 50000000.
    struct frame_case {
        int id;
        double mhz;
        std::vector<int> field;  // the octets after E0 05, FD included
    } cases[] = {
        {0x70, 10.0, {0x00, 0x00, 0x00, 0x10, 0x00, 0xfd}},
        {0x70, 2.5, {0x00, 0x00, 0x50, 0x02, 0x00, 0xfd}},
        {0x70, 14.67, {0x00, 0x00, 0x67, 0x14, 0x00, 0xfd}},
        {0x70, 7.85 + 0.001, {0x00, 0x10, 0x85, 0x07, 0x00, 0xfd}},  // CHU's second channel
        {0x00, 20.0, {0x00, 0x00, 0x00, 0x20, 0x00, 0xfd}},
        {4, 10.0, {0x00, 0x00, 0x00, 0x10, 0xfd}},
        {4, 2.5, {0x00, 0x00, 0x50, 0x02, 0xfd}},
        // a field of 4 octets takes 8 digits: the frame keeps its length
        {4, 150.0, {0x00, 0x00, 0x00, 0x50, 0xfd}},
    };
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    int fd = icom_init(pty.path.c_str(), B9600, 0);
    ASSERT_GE(fd, 0);
    for (const auto &c : cases) {
        ASSERT_EQ(icom_freq(fd, c.id, c.mhz), 0);
        // These six octets lead each frame, with the radio's id as the fourth. The case's field
        // follows and ends with FD.
        std::vector<int> want = {0xff, 0xfe, 0xfe, c.id, 0xe0, 0x05};
        want.insert(want.end(), c.field.begin(), c.field.end());
        EXPECT_EQ(pty.drain(), want) << "id " << c.id << " " << c.mhz << " MHz";
        // Six leading octets, the digits and FD: 6 + 4 + 1 = 11 for id 4, and 6 + 5 + 1 = 12 for
        // the others.
        EXPECT_EQ(want.size(), c.id == 4 ? 11u : 12u);
    }
    close(fd);
    // The descriptor was closed on the line before, so the write is refused and icom_freq has to
    // report it.
    EXPECT_NE(icom_freq(fd, 0x70, 10.0), 0);  // a write that fails
}

}  // namespace
