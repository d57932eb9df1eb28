// The Icom CI-V radio line (see icom.h).
#include "icom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ntp_types.h"

namespace {

constexpr u_char PAD = 0xff;
constexpr u_char PR = 0xfe;    // preamble
constexpr u_char CTLR = 0xe0;  // the controller's address
constexpr u_char V_SFREQ = 0x05;
constexpr u_char FI = 0xfd;    // end of message
constexpr int IC735 = 4;       // the radio id with a 4-octet frequency field

// The frequency (Hz) as packed BCD in x[0..n-1], least significant digit
// pair first; never more than n octets, the rest zero.
void doublefreq(double freq, u_char *x, int n) {
    char s[64];
    int len = std::snprintf(s, sizeof(s), " %10.0f", freq);
    if (len < 0) len = 0;
    if (len >= static_cast<int>(sizeof(s))) len = static_cast<int>(sizeof(s)) - 1;
    int j = 0;
    for (int i = len - 1; j < n && i >= 0 && s[i] != ' '; i -= 2, j++) {
        x[j] = static_cast<u_char>(s[i] & 0xf);
        if (i > 0) x[j] = static_cast<u_char>(x[j] | (s[i - 1] & 0xf) << 4);
    }
    for (; j < n; j++) x[j] = 0;
}

}  // namespace

int icom_init(const char *device, speed_t speed, int trace) {
    (void)trace;
    int fd = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct termios ttyb;
    if (tcgetattr(fd, &ttyb) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    ttyb.c_iflag = 0;
    ttyb.c_oflag = 0;
    ttyb.c_cflag = CS8 | CLOCAL;
    ttyb.c_lflag = 0;
    ttyb.c_cc[VMIN] = 0;
    ttyb.c_cc[VTIME] = 5;
    cfsetispeed(&ttyb, speed);
    cfsetospeed(&ttyb, speed);
    if (tcsetattr(fd, TCSANOW, &ttyb) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int icom_freq(int fd, int id, double freq) {
    u_char cmd[16] = {PAD, PR, PR, static_cast<u_char>(id), CTLR, V_SFREQ};
    int n = id == IC735 ? 4 : 5;
    doublefreq(freq * 1e6, &cmd[6], n);
    cmd[6 + n] = FI;
    ssize_t len = 7 + n;
    return write(fd, cmd, static_cast<size_t>(len)) == len ? 0 : -1;
}
