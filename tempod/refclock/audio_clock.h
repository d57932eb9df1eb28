// What the audio decoders (irig.cpp, wwv.cpp, chu.cpp) share: the direct
// form II step of their IIR filters, the time stamp of a buffer's first
// sample, the variable sample clock of IRIG and WWV, and the start of the
// Icom radio that WWV and CHU tune.
#pragma once

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "icom.h"
#include "logging.h"
#include "peer.h"
#include "recvbuf.h"
#include "timevals.h"

// One sample x through an IIR filter of the given order with coefficients
// a[1..order] (a[0] unused) and b[0..order] over the delay line
// z[0..order]: the line shifts by one, z[0] = x - sum a[k] z[k], and the
// output is sum b[k] z[k].
inline double audio_iir(const double *a, const double *b, int order, double *z, double x) {
    for (int k = order; k > 0; k--) z[k] = z[k - 1];
    double v = x;
    for (int k = 1; k <= order; k++) v -= a[k] * z[k];
    z[0] = v;
    double out = 0;
    for (int k = 0; k <= order; k++) out += b[k] * z[k];
    return out;
}

// The arrival time of a buffer of 8000 Hz samples less its length: the time
// of its first sample.
inline l_fp audio_first_sample(const recvbuf *rb) {
    l_fp ts = rb->recv_time;
    l_fp span = dtolfp(static_cast<double>(rb->recv_length) / 8000.0);
    L_SUB(&ts, &span);
    return ts;
}

// The codec's sample period, 1/8000 s.
inline l_fp audio_sample_period() { return dtolfp(1.0 / 8000.0); }

// The variable-frequency sample clock: *phase (in samples, kept within
// -0.5..0.5) advances by step; the times the sample goes to the filters:
// 0 when the phase passes 0.5 (the sample is dropped), 2 when it passes
// -0.5 (doubled), else 1.
inline int audio_sample_clock(double *phase, double step) {
    *phase += step;
    if (*phase >= .5) {
        *phase -= 1.;
        return 0;
    }
    if (*phase < -.5) {
        *phase += 1.;
        return 2;
    }
    return 1;
}

// The radio of a decoder that tunes one: with a mode (the association's
// ttl), "/dev/icom" opened at 1200 bit/s (mode bit 0x80) or 9600 into
// *fd_icom, then tuned once by tune() (0 when the frame went); a radio that
// takes no tuning is closed ("icom: radio not found") and *fd_icom is 0
// again. No line or no mode: no tuning and no message.
template <typename Tune>
void audio_radio_start(peer *p, int *fd_icom, Tune tune) {
    if (p->ttl != 0)
        *fd_icom = icom_init("/dev/icom", (p->ttl & 0x80) ? B1200 : B9600, debug > 1 ? 2 : 0);
    if (*fd_icom <= 0) return;
    if (tune() != 0) {
        msyslog(LOG_NOTICE, "icom: radio not found");
        close(*fd_icom);
        *fd_icom = 0;
    } else {
        msyslog(LOG_NOTICE, "icom: autotune enabled");
    }
}
