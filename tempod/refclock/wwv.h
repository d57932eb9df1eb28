// Type 36, the WWV/WWVH decoder: the audio output of a shortwave receiver
// tuned to WWV or WWVH, taken in by the audio codec ("/dev/audio"). The
// minute pulses (1000 Hz WWV, 1200 Hz WWVH) give minute sync, the second
// ticks give second sync and discipline the sample clock, the 100 Hz
// subcarrier's pulse widths give the time code's bits, and a fixed program
// of the minute's 61 seconds turns them into digits decided by correlation
// and voted over three minutes. Once all digits agree, one sample a minute
// goes to the framework. An Icom receiver on "/dev/icom" can be tuned over
// five frequencies.
//
// The filter and matched-filter state is process-wide: one unit per
// daemon.
//
// The names below are the driver's own; they are declared here for its
// tests, its fuzz target and the decoder benchmark.
#pragma once

#include "ntp_types.h"
#include "timevals.h"

struct peer;
struct recvbuf;

// Status bits.
#define WWV_MSYNC 0x0001   // minute epoch found
#define WWV_SSYNC 0x0002   // second epoch confirmed
#define WWV_DSYNC 0x0004   // minute units digit confirmed
#define WWV_INSYNC 0x0008  // all nine digits confirmed, no alarm
#define WWV_FGATE 0x0010   // the frequency loop has a reference
#define WWV_DGATE 0x0020   // data pulse amplitude or SNR too low
#define WWV_BGATE 0x0040   // bit or digit too uncertain
#define WWV_METRIC 0x0080  // some metric at or above 13
#define WWV_SELV 0x0100    // WWV selected
#define WWV_SELH 0x0200    // WWVH selected
#define WWV_LEPSEC 0x1000  // this minute has 61 seconds

// Alarm bits, cleared at second 1 of each minute.
#define WWV_CMPERR 0x1  // compare error
#define WWV_LOWERR 0x2  // low amplitude or SNR
#define WWV_NINERR 0x4  // fewer than nine digits
#define WWV_SYNERR 0x8  // second sync lost

// Miscellaneous bits of the time code.
#define WWV_DUT1 0x01
#define WWV_DUT2 0x02
#define WWV_DUT4 0x04
#define WWV_DUTS 0x08    // DUT1 positive
#define WWV_DST1 0x10
#define WWV_DST2 0x20
#define WWV_SECWAR 0x40  // leap second warning

constexpr int WWV_NCHAN = 5;  // frequencies
// The nine digit decoders.
enum { WWV_MN = 0, WWV_MN10, WWV_HR, WWV_HR10, WWV_DA, WWV_DA10, WWV_DA100, WWV_YR, WWV_YR10 };

struct wwv_station {
    double maxeng;   // largest minute-pulse amplitude of the minute
    double noieng;   // sum of all amplitudes of the minute
    long pos;        // minute phase of the largest amplitude
    long lastpos;    // position of the last accepted pulse
    long mepoch;     // minute phase of the last accepted minute pulse
    double amp;      // output of the 800 ms matched filter
    double syneng;   // largest amplitude of the receiver second
    double synmax;   // peak amplitude for the metric
    double synsnr;   // dB
    double metric;   // 0..100
    u_int32 reach;   // one bit per minute: a pulse accepted
    int count;       // ones in the last 6 reach bits
    int select;      // WWV_SELV or WWV_SELH
    char refid[5];   // "WV5", "WH10", ...
};

struct wwv_channel {
    int gain;  // the codec gain of this frequency
    wwv_station wwv;
    wwv_station wwvh;
};

struct wwv_digit {
    int radix;
    int digit;         // the clock's value
    int count;         // agreement, 0..3
    double digprb;     // largest likelihood of the last decision
    double digsnr;     // dB between the largest and the next
    double like[10];   // one per digit value
};

// The unit record.
struct wwv_unit {
    l_fp timestamp;   // time of the current sample
    l_fp tick;        // the sample period, 1/8000 s
    double phase;     // sample clock phase, samples (-0.5..0.5)
    double freq;      // samples per second, within +-1.5
    double pdelay;    // propagation delay of the selected station, s
    int fd_icom;      // radio line, > 0 when tuning
    int errflg;       // clock event at the next poll, 0 none
    int watch;        // minutes since the last clock update or restart
    double comp[256]; // the codec octets' sample values
    int port, gain, mongain;
    int clipcnt;      // samples clipped this second
    int avgint;       // averaging interval, 8..1024 s
    int yepoch;       // second epoch (sample of the second)
    int repoch;       // receiver epoch
    double epomax;    // second sync peak
    double eposnr;    // its SNR, dB
    double datai, dataq;  // the 170 ms matched filters of the subcarrier
    int datapt;       // phase of the 100 Hz reference, 0..79
    double datpha;    // data phase error
    int rphase;       // samples since the receiver epoch
    long mphase;      // sample of the minute, 0..479999
    wwv_channel mitig[WWV_NCHAN];
    wwv_station *sptr;  // the selected station, or none
    int dchan;        // data channel
    int schan;        // probe channel
    int achan;        // tuned channel
    wwv_digit decvec[9];
    int rsec;         // second of the minute being decoded, 0..60
    int digcnt;       // digits that reached 3 agreeing decisions this minute
    double datsig;    // data pulse peak of the last second
    double datsnr;    // its SNR
    int status;       // WWV_* status bits
    int alarm;        // WWV_* alarm bits
    int misc;         // WWV_* miscellaneous bits
    int errcnt;       // seconds with a data or bit error this minute
};

// One second of the minute's program.
struct wwv_progx {
    int sw;   // operation
    int arg;  // its argument
};
extern const wwv_progx progx[61];
// BCD correlation tables, each ending with an all-zero row.
extern const double bcd9[][4], bcd6[][4], bcd3[][4], bcd2[][4];
// The five frequencies, MHz.
extern const double wwv_qsy_mhz[WWV_NCHAN];

// The filter coefficients, a[0] unused (filter tests).
extern const double wwv_lpf_a[5], wwv_lpf_b[5];  // data low-pass, 4th order
extern const double wwv_bpf_a[9], wwv_bpf_b[9];  // sync band-pass, 8th order

// What start sets besides the devices: precision, description, the codec
// table, the sample period, the digits' radixes, and a new game.
void wwv_setup(peer *p, wwv_unit *up);
// The receive routine: every octet of the buffer through the sample loop.
void wwv_receive(recvbuf *rb);
// Tests: the process-wide filter and loop state zeroed.
void wwv_reset(void);

// The pieces the tests check one by one.
double wwv_snr(double signal, double noise);
double wwv_metric(const wwv_station *sp);
int wwv_median(int newest, int middle, int oldest);  // the epoch median, with its ties
void wwv_rsec(peer *p, double bit);
void wwv_corr4(peer *p, wwv_digit *vp, const double data[4], const double tab[][4]);
int carry(wwv_digit *dp);
void wwv_tsec(peer *p);
int wwv_newchan(peer *p);
void wwv_newgame(peer *p);
int wwv_qsy(peer *p, int chan);
