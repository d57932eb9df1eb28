// The audio control device, emulated in-process. This platform has no
// audio device with a control node: the audio decoders read their 8000 Hz
// mu-law samples from a data device of their own (a FIFO a capture program
// or a test feeds), and "/dev/audioctl" becomes this emulation of the
// codec's information and device records behind three requests. It keeps
// the settings a decoder makes (encoding, record gain and port, monitor
// gain, play gain and port, buffer size, error flag) but applies none of
// them: the gain does not scale the samples. It records every request and
// can be told to fail the open or a request, for tests. Main loop only.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "ntp_types.h"

// One side (play or record) of the codec. A field whose octets are all ones
// in a set request is left unchanged.
struct audio_prinfo {
    u_int32 sample_rate;  // samples per second
    u_int32 channels;
    u_int32 precision;    // bits per sample
    u_int32 encoding;     // AUDIO_ENCODING_*
    u_int32 gain;         // 0..255
    u_int32 port;         // AUDIO_MICROPHONE, AUDIO_LINE_IN / AUDIO_SPEAKER
    u_int32 buffer_size;  // samples per read
    u_int32 samples;      // samples moved so far
    u_int32 eof;          // end-of-file marks seen
    u_char pause;
    u_char error;         // overflow (record) or underflow (play) since cleared
    u_char waiting;
    u_char balance;
};

// The information record: both sides, then the monitor gain (input mixed
// into the output).
struct audio_info {
    audio_prinfo play;
    audio_prinfo record;
    u_int32 monitor_gain;  // 0..255
};

// The device record.
struct audio_device {
    char name[16];
    char version[16];
    char config[16];
};

// Every field "leave unchanged".
#define AUDIO_INITINFO(i) std::memset((i), 0xff, sizeof(*(i)))

#define AUDIO_ENCODING_ULAW 1  // ITU-T G.711 mu-law
#define AUDIO_MICROPHONE 1     // record ports
#define AUDIO_LINE_IN 2
#define AUDIO_SPEAKER 1        // play port

// The requests.
enum : unsigned long {
    AUDIO_GETINFO = 1,  // audio_info out
    AUDIO_SETINFO = 2,  // audio_info in (all-ones fields unchanged), the new state out
    AUDIO_GETDEV = 3,   // audio_device out
};

// Opens the control device: a descriptor (a real one, to be closed with
// cmn_audioctl_close), or -1 with errno.
int cmn_audioctl_open(const char *path, int flags);
// A request on an open control descriptor: 0, or -1 with errno (EBADF for
// another descriptor, EINVAL for an unknown request).
int cmn_audioctl_ioctl(int fd, unsigned long request, void *arg);
// Closes it: close()'s result.
int cmn_audioctl_close(int fd);

// --- tests
// One request as it came in (SETINFO: the record given; the others: the
// record returned) with its result and errno.
struct audioctl_request {
    unsigned long request;
    audio_info info;
    int result;
    int err;
};
// The codec's state now; tests may change it (as a mixer program would).
audio_info &audioctl_state(void);
// The requests since the last reset, oldest first (the last 1024 kept).
const std::vector<audioctl_request> &audioctl_requests(void);
// The next opens fail with err (0: they succeed again).
void audioctl_fail_open(int err);
// The next count requests of the kind fail with err.
void audioctl_fail_request(unsigned long request, int err, int count = 1);
// Back to the start: 8000 Hz, one channel, 8 bits, mu-law, gains 0, ports
// 1, no requests recorded, no failures set (an open descriptor stays valid).
void audioctl_reset(void);
