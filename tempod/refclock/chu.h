// Type 7, the CHU decoder: the bursts of 300-baud FSK characters of the
// time station CHU, taken in by the audio codec ("/dev/audio") with the
// modem built in software, or, when no audio device opens, as characters
// from an external 300-baud modem on "/dev/chuN". Bursts are classified as
// format A (day, hour, minute, second number) or B (year, DUT1, TAI, leap,
// daylight) by comparing their halves; format A digits are voted over the
// minute, and once a minute the timer builds the time code and hands up to
// 59 time stamps to the framework. An Icom receiver on "/dev/icom" can be
// tuned over the three CHU frequencies.
//
// The names below are the driver's own; they are declared here for its
// tests, its fuzz target and the decoder benchmark.
#pragma once

#include "ntp_types.h"
#include "timevals.h"

struct peer;
struct recvbuf;

// Status bits.
#define CHU_RUNT 0x001     // fewer than 9 characters
#define CHU_NOISE 0x002    // neither format
#define CHU_BFRAME 0x004   // format B frame invalid
#define CHU_BFORMAT 0x008  // format B data invalid
#define CHU_AFRAME 0x010   // format A frame invalid
#define CHU_AFORMAT 0x020  // format A data invalid
#define CHU_DECODE 0x040   // decode failed
#define CHU_STAMP 0x080    // fewer than 20 time stamps
#define CHU_AVALID 0x100   // a valid format A burst
#define CHU_BVALID 0x200   // a valid format B burst
#define CHU_INSYNC 0x400   // synchronised
#define CHU_METRIC 0x800   // station heard

constexpr int CHU_BURST = 11;   // characters of a burst, at most
constexpr int CHU_MAXSTAGE = 60; // minute-start time stamps
constexpr int CHU_NCHAN = 3;    // radio channels

// One frequency's record.
struct chu_station {
    double integ[3];  // metric integrator
    double metric;    // sum of the stages
    int iptr;         // integrator index
    int probe;        // minutes since last visited
};

// One sampling phase of the UART.
struct chu_surv {
    l_fp cstamp;       // time of the last sample
    double shift[12];  // bit samples, newest first
    double span;       // maximum - minimum
    double dist;       // likelihood of the character
    int uart;          // the 11 bits of the character
};

// The unit record.
struct chu_unit {
    u_char decode[20][16];      // vote counts: nibble position, nibble value
    l_fp cstamp[CHU_BURST];     // time stamp of each character of the burst
    l_fp tstamp[CHU_MAXSTAGE];  // minute-start estimates of the minute
    l_fp timestamp;             // time of the current audio sample (or read)
    l_fp laststamp;             // its value at the previous character
    l_fp charstamp;             // 11/300 s
    int second;                 // second of the minute, 0..59
    int errflg;                 // clock event at the end of the minute
    int status;                 // CHU_*
    char ident[5];              // "CHU", then "CHUn"
    int fd_icom;                // radio line, > 0 when tuning
    int chan;                   // radio channel, 0..2
    int dwell;                  // minutes, modulo 5
    chu_station mitig[CHU_NCHAN];
    int cbuf[CHU_BURST];        // characters of the burst
    int ntstamp;                // time stamps collected
    int ndx;                    // characters in the burst
    int prevsec;                // second number of the last format A burst
    int burdist;                // burst distance, -40..40
    int syndist;                // format A framing distance, -16..16
    int burstcnt;               // format A bursts this minute
    double maxsignal;           // span of the last character from audio
    int gain;                   // codec gain, 0..255
    int leap;                   // format B leap nibble
    int dut;                    // DUT1, tenths of a second
    int tai;                    // TAI offset, s
    int dst;                    // daylight code
    int fd_audio;               // the audio descriptor; negative: the modem
    double comp[256];           // the codec octets' sample values
    int port;                   // record port
    int mongain;                // monitor gain
    int clipcnt;                // samples clipped this second
    int seccnt;                 // sample of the second, 0..7999
    l_fp tick;                  // the sample period, 1/8000 s
    double bpf[9];              // band-pass delay line
    double disc[10];            // discriminator delay line
    int discptr;
    double lpf[27];             // raised-cosine low-pass delay line
    double baud;                // baud clock, s
    chu_surv surv[8];           // the sampling phases
    int decptr;                 // decoding phase index, 0..7
    int decpha;                 // decision phase, 0..7
    int dbrk;                   // decisions left before the next character
};

// The band-pass filter's coefficients, a[0] unused (filter tests).
extern const double chu_bpf_a[9], chu_bpf_b[9];

// What start sets besides the devices: precision, description, identifier
// and reference id, the character time, the audio descriptor (fd_audio),
// gain, the codec table and the sample period.
void chu_setup(peer *p, chu_unit *up, int fd_audio);
// The receive routine: the audio samples, or the modem's characters.
void chu_receive(recvbuf *rb);
// The once-a-second timer (the minute's work at second 0).
void chu_second(int unit, peer *p);
// One character with its time stamp into the current burst.
void chu_decode(peer *p, int hexhex, l_fp cstamp);
// Matching bits of x and y less the differing ones (low 8 bits): -8..8.
int chu_dist(int x, int y);
// The minute's digits from the matrix: the metric.
int chu_major(peer *p);
// Retunes the radio with the minute's metric: icom_freq's result, 0 without
// a radio.
int chu_newchan(peer *p, double met);
