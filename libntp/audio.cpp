// The audio device (see audio.h).
#include "audio.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmn_audio.h"
#include "logging.h"

namespace {

// Opens an audio data device together with the control device, then adjusts and prints the codec's
// settings. audio_init must come first, since audio_gain and audio_show work through the control
// descriptor it leaves in ctl_fd. The caller owns the returned data descriptor; the control
// descriptor stays here until a later audio_init or audio_reset closes it. audio_ulaw_table uses
// none of this state.
const char CTL_DEVICE[] = "/dev/audioctl";

int ctl_fd = -1;      // the control device of the last audio_init
audio_info info;      // every get and set request goes through it
audio_device device;  // for audio_show
int last_mongain = -1;  // the last monitor gain asked for
int last_port = -1;     // the last record port asked for

}  // namespace

int audio_init(const char *dname, int bufsize, int unit) {
    (void)unit;
    int fd = open(dname, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        msyslog(LOG_ERR, "audio_init: %s %m", dname);
        return fd;
    }
    int cfd = cmn_audioctl_open(CTL_DEVICE, O_RDWR);
    if (cfd < 0) {
        msyslog(LOG_ERR, "audio_init: invalid control device <%s>", CTL_DEVICE);
        close(fd);
        return cfd;
    }
    if (ctl_fd >= 0) cmn_audioctl_close(ctl_fd);  // one codec: the last one serves all
    ctl_fd = cfd;

    // Marks the fields as not to be changed, so that the request below sets just the three
    // assigned after it.
    AUDIO_INITINFO(&info);
    info.play.gain = 255;
    info.play.port = AUDIO_SPEAKER;
    info.record.buffer_size = static_cast<u_int32>(bufsize);
    int rval = cmn_audioctl_ioctl(ctl_fd, AUDIO_SETINFO, &info);
    if (rval < 0) {
        msyslog(LOG_ERR, "audio: invalid control device parameters");
        cmn_audioctl_close(ctl_fd);
        // Back to -1, so that a later audio_init or audio_reset does not close this number again
        // when it may belong to another file.
        ctl_fd = -1;
        close(fd);
        return rval;
    }
    return fd;
}

int audio_gain(int gain, int mongain, int port) {
    // Starting from the present settings means the fields not assigned below go back to the device
    // as they were read.
    cmn_audioctl_ioctl(ctl_fd, AUDIO_GETINFO, &info);
    info.record.encoding = AUDIO_ENCODING_ULAW;
    info.record.error = 0;
    info.record.gain = static_cast<u_int32>(gain);
    if (mongain != last_mongain) {
        info.monitor_gain = static_cast<u_int32>(mongain);
        last_mongain = mongain;
    }
    if (port != last_port) {
        info.record.port = static_cast<u_int32>(port);
        last_port = port;
    }
    int rval = cmn_audioctl_ioctl(ctl_fd, AUDIO_SETINFO, &info);
    if (rval < 0) {
        msyslog(LOG_ERR, "audio_gain: %m");
        return rval;
    }
    return info.record.error;
}

void audio_show(void) {
    cmn_audioctl_ioctl(ctl_fd, AUDIO_GETDEV, &device);
    std::printf("audio: name %s, version %s, config %s\n", device.name, device.version,
                device.config);
    cmn_audioctl_ioctl(ctl_fd, AUDIO_GETINFO, &info);
    std::printf("audio: rate %d, chan %d, prec %d, code %d, gain %d, mon %d, port %d\n",
                static_cast<int>(info.record.sample_rate), static_cast<int>(info.record.channels),
                static_cast<int>(info.record.precision), static_cast<int>(info.record.encoding),
                static_cast<int>(info.record.gain), static_cast<int>(info.monitor_gain),
                static_cast<int>(info.record.port));
    std::printf("audio: samples %d, eof %d, pause %d, error %d, waiting %d, balance %d\n",
                static_cast<int>(info.record.samples), static_cast<int>(info.record.eof),
                info.record.pause, info.record.error, info.record.waiting, info.record.balance);
}

void audio_ulaw_table(double table[256]) {
    table[0] = 0;
    table[1] = 1;
    table[2] = 3;
    double step = 2;
    for (int i = 3; i < 128; i++) {
        table[i] = table[i - 1] + step;
        // The step doubles after the entry is stored: entry 16 is 31, still reached in steps of 2,
        // and entry 17 is 35. Entry 32 is then 95 and entry 127 is 7903.
        if (i % 16 == 0) step *= 2;
    }
    for (int i = 0; i < 128; i++) table[i + 128] = -table[i];
}

void audio_reset(void) {
    if (ctl_fd >= 0) cmn_audioctl_close(ctl_fd);
    ctl_fd = -1;
    last_mongain = -1;
    last_port = -1;
}
