/*
 * Emulates the codec's control device on one process-wide state object. Opening hands out an
 * eventfd that serves only as a real descriptor number. A request must carry that descriptor,
 * passes the argument checks and any failure a test has set up, and then changes or copies the
 * stored settings. Failed and successful requests alike are added to a bounded record for tests to
 * read. Nothing here takes a lock.
 */
#include "cmn_audio.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr std::size_t KEPT_REQUESTS = 1024;

struct emulation {
    audio_info state;
    // Holds the latest open only: a second open replaces it, and requests on the earlier
    // descriptor then fail with EBADF.
    int fd = -1;  // the open control descriptor
    int open_err = 0;
    unsigned long fail_request = 0;
    int fail_err = 0;
    int fail_count = 0;
    std::vector<audioctl_request> requests;
};

audio_prinfo side_at_start(u_int32 port) {
    audio_prinfo s;
    std::memset(&s, 0, sizeof(s));
    s.sample_rate = 8000;
    s.channels = 1;
    s.precision = 8;
    s.encoding = AUDIO_ENCODING_ULAW;
    s.port = port;
    return s;
}

// Leaves fd alone, so a reset does not cut off a descriptor that is open.
void start_state(emulation &e) {
    e.state.play = side_at_start(AUDIO_SPEAKER);
    e.state.record = side_at_start(AUDIO_MICROPHONE);
    e.state.monitor_gain = 0;
    e.open_err = 0;
    e.fail_request = 0;
    e.fail_err = 0;
    e.fail_count = 0;
    e.requests.clear();
}

emulation &emu() {
    static emulation e = [] {
        emulation f;
        start_state(f);
        return f;
    }();
    return e;
}

template <typename T>
void take(T &field, T value) {
    // For a u_char field, ~ works on an int and gives -1; the outer cast turns that into 255.
    // Without it a u_char 255 would never match and would be stored instead of meaning
    // "unchanged".
    if (value != static_cast<T>(~static_cast<T>(0))) field = value;
}

void take_side(audio_prinfo &s, const audio_prinfo &in) {
    take(s.sample_rate, in.sample_rate);
    take(s.channels, in.channels);
    take(s.precision, in.precision);
    take(s.encoding, in.encoding);
    take(s.gain, in.gain);
    take(s.port, in.port);
    take(s.buffer_size, in.buffer_size);
    take(s.samples, in.samples);
    take(s.eof, in.eof);
    take(s.pause, in.pause);
    take(s.error, in.error);
    take(s.waiting, in.waiting);
    take(s.balance, in.balance);
}

void note(unsigned long request, const audio_info &info, int result, int err) {
    auto &r = emu().requests;
    if (r.size() >= KEPT_REQUESTS) r.erase(r.begin());
    r.push_back({request, info, result, err});
}

}  // namespace

int cmn_audioctl_open(const char *path, int flags) {
    (void)path;
    (void)flags;
    emulation &e = emu();
    if (e.open_err != 0) {
        errno = e.open_err;
        return -1;
    }
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd >= 0) e.fd = fd;
    return fd;
}

int cmn_audioctl_close(int fd) {
    emulation &e = emu();
    // Forgotten so that the number, once reused for some other file, is not taken for the control
    // device.
    if (fd == e.fd) e.fd = -1;
    return close(fd);
}

int cmn_audioctl_ioctl(int fd, unsigned long request, void *arg) {
    emulation &e = emu();
    audio_info given;
    std::memset(&given, 0, sizeof(given));
    // Copied before the checks, so a rejected set request is still recorded with what it asked
    // for. Other requests that fail are recorded with an all-zero record.
    if (request == AUDIO_SETINFO && arg != nullptr)
        std::memcpy(&given, arg, sizeof(given));
    int err = 0;
    if (fd < 0 || fd != e.fd)
        err = EBADF;
    else if (arg == nullptr)
        err = EFAULT;
    else if (request != AUDIO_GETINFO && request != AUDIO_SETINFO && request != AUDIO_GETDEV)
        err = EINVAL;
    else if (e.fail_count > 0 && e.fail_request == request) {
        // Tested last, so a planned failure is used up only by a request that would otherwise have
        // succeeded.
        e.fail_count--;
        err = e.fail_err;
    }
    if (err != 0) {
        note(request, given, -1, err);
        // Set after note(), whose vector may allocate and so change errno.
        errno = err;
        return -1;
    }
    switch (request) {
    case AUDIO_SETINFO:
        take_side(e.state.play, given.play);
        take_side(e.state.record, given.record);
        take(e.state.monitor_gain, given.monitor_gain);
        // The caller's record is overwritten with the merged state, while the log keeps the values
        // as given.
        std::memcpy(arg, &e.state, sizeof(e.state));
        note(request, given, 0, 0);
        break;
    case AUDIO_GETINFO:
        std::memcpy(arg, &e.state, sizeof(e.state));
        note(request, e.state, 0, 0);
        break;
    // Only AUDIO_GETDEV gets here, as the checks above reject unknown requests. Its reply is no
    // audio_info, so the current state is logged instead. The zeroed record and the size less one
    // keep each string terminated.
    default: {
        audio_device dev;
        std::memset(&dev, 0, sizeof(dev));
        std::strncpy(dev.name, "tempod-audio", sizeof(dev.name) - 1);
        std::strncpy(dev.version, TEMPOD_VERSION, sizeof(dev.version) - 1);
        std::strncpy(dev.config, "fifo", sizeof(dev.config) - 1);
        std::memcpy(arg, &dev, sizeof(dev));
        note(request, e.state, 0, 0);
        break;
    }
    }
    return 0;
}

audio_info &audioctl_state(void) { return emu().state; }

const std::vector<audioctl_request> &audioctl_requests(void) { return emu().requests; }

void audioctl_fail_open(int err) { emu().open_err = err; }

void audioctl_fail_request(unsigned long request, int err, int count) {
    emulation &e = emu();
    e.fail_request = request;
    e.fail_err = err;
    e.fail_count = count;
}

void audioctl_reset(void) { start_state(emu()); }
