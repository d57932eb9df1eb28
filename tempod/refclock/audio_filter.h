// What the audio decoders (irig.cpp, wwv.cpp, chu.cpp) share: the direct
// form II step of their IIR filters and the time stamp of a buffer's first
// sample.
#pragma once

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
