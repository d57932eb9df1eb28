// Type 6, the IRIG audio decoder: an IRIG-B (1000 Hz carrier) or IRIG-E
// (100 Hz) time code taken in by the audio codec ("/dev/audio", 8000
// mu-law samples a second). The code is chosen by signal energy each
// second; a phase-locked synchronous detector demodulates the carrier, the
// pulse widths give bits, the position identifiers frame them, and each
// frame's BCD fields give the time. Clean frames at the longest time
// constant become samples.
//
// The names below are the driver's own; they are declared here for its
// tests, its fuzz target and the decoder benchmark.
#pragma once

#include "ntp_types.h"
#include "timevals.h"

struct peer;
struct recvbuf;

// Error flags of a frame.
#define IRIG_ERR_AMP 0x01    // peak signal below 100
#define IRIG_ERR_FREQ 0x02   // oscillator frequency clamped
#define IRIG_ERR_MOD 0x04    // modulation index below 0.5
#define IRIG_ERR_SYNC 0x08   // baud or frame alignment moved
#define IRIG_ERR_DECODE 0x10 // a baud's pulse width fits no bit
#define IRIG_ERR_CHECK 0x20  // decoded second differs from the expected one
#define IRIG_ERR_SIGNAL 0x80 // day zero, or a year with a zero sync digit

// Bits of a frame.
enum { IRIG_BIT0 = 0, IRIG_BIT1 = 1, IRIG_BITP = 2 };

constexpr int IRIG_BAUD = 80;  // baseband samples of a baud (10 carrier cycles)

// The unit record.
struct irig_unit {
    char timecode[21];        // 20 hex digits of a frame, right to left, NUL
    l_fp timestamp;           // time of the current audio sample
    l_fp tick;                // the sample period, 1/8000 s
    l_fp refstamp;            // the on-time point of the current frame
    l_fp chrstamp;            // time of the current baud
    l_fp prvstamp;            // time of the baud before
    double integ[IRIG_BAUD];  // baud integrator
    double phase;             // oscillator phase, samples (-0.5..0.5)
    double freq;              // oscillator frequency, samples per second
    double zxing;             // zero-crossing accumulator of the baud
    double yxing;             // phase error of the last baud
    double exing;             // baud phase error, decimated samples
    double modndx;            // modulation index of the last baud
    double irig_b;            // IRIG-B energy of the second
    double irig_e;            // IRIG-E energy of the second
    int errflg;               // IRIG_ERR_*
    double comp[256];         // the codec octets' sample values
    int port;                 // next record port
    int gain;                 // next record gain
    int mongain;              // next monitor gain
    int seccnt;               // sample of the second, 0..7999
    double bpf[9];            // IRIG-B band-pass delay line
    double lpf[5];            // IRIG-E low-pass delay line
    double envmin, envmax;    // raw envelope extremes of the baud
    double slice;             // decision level
    double intmin, intmax;    // integrated envelope extremes of the baud
    double maxsignal;         // peak signal of the last baud
    double noise;             // noise floor of the last baud
    double lastenv[8];        // raw samples of the last carrier cycle
    double lastint[8];        // integrated samples of the last carrier cycle
    double lastsig;           // last integrated sample (zero crossings)
    double fdelay;            // filter delay, s
    int decim;                // 1 (IRIG-B) or 10 (IRIG-E)
    int baud_index;           // baud sample index, 0..79
    int baud_mark;            // baud sample index at the last frame alignment
    int tc;                   // time constant, 2..10
    int tcount;               // time constant counter
    int decim_count;          // decimation counter
    int cycle;                // carrier cycle within the baud, 0..9
    u_int32 cycle_bits;       // one bit per carrier cycle, integrated samples
    u_int32 data_bits;        // one bit per carrier cycle, raw samples
    int lastbit;              // IRIG_BIT*
    int second;               // expected second
    int bitcnt;               // bit of the frame, 0..99
    int code_index;           // next character position, counting down from 20
    u_int32 frame_bits;       // the current 10-bit group
};

// The filter coefficients, a[0] unused (filter tests).
extern const double irig_bpf_a[9], irig_bpf_b[9];  // IRIG-B band-pass, 8th order
extern const double irig_lpf_a[5], irig_lpf_b[5];  // IRIG-E low-pass, 4th order

// What start sets besides the device: precision, description, reference
// id, the start values, the codec table and the sample period.
void irig_setup(peer *p, irig_unit *up);
// The receive routine: every octet of the buffer through the sample loop.
void irig_receive(recvbuf *rb);
