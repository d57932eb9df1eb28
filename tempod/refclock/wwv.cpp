// Type 36, the WWV/WWVH decoder (see wwv.h).
#include "wwv.h"

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "audio_clock.h"
#include "calendar.h"
#include "cmn_audio.h"
#include "drivers.h"
#include "icom.h"
#include "logging.h"
#include "ntp_packet.h"
#include "loopfilter.h"
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"
#include "serial_clock.h"
#include "stats.h"

// Data channel low-pass, 4th order, 150 Hz.
const double wwv_lpf_a[5] = {0, -3.807229, 5.452988, -3.48174, 0.8360961};
const double wwv_lpf_b[5] = {0.003281435, -0.01149947, 0.01654858, -0.01149947, 0.003281435};
// Sync channel band-pass, 8th order, 800..1400 Hz.
const double wwv_bpf_a[9] = {0,         -4.73504, 11.59783,  -18.14365, 19.75197,
                             -15.17732, 8.110921, -2.765914, 0.4897278};
const double wwv_bpf_b[9] = {0.008203628, -0.02375732, 0.03353214,  -0.04080258, 0.04605479,
                             -0.04080258, 0.03353214,  -0.02375732, 0.008203628};

const double wwv_qsy_mhz[WWV_NCHAN] = {2.5, 5, 10, 15, 20};

// The operations of the minute's program.
enum {
    IDLE = 0,   // nothing
    COEF1 = 1,  // BCD bit once digit sync is set, else 0
    COEF2 = 2,  // BCD bit of the minute units, always
    COEF = 3,   // ignored BCD bit: 0
    DECIM9 = 4, // decide a digit with bcd9
    DECIM6 = 5, // ... bcd6
    DECIM3 = 6, // ... bcd3
    DECIM2 = 7, // ... bcd2
    MSCBIT = 8, // miscellaneous bit
    MSC20 = 9,  // the year tens digit, then a miscellaneous bit
    MSC21 = 10, // miscellaneous bit, then the probe channel
    MIN1 = 11,  // end of minute unless a leap minute
    MIN2 = 12,  // end of a leap minute
    SYNC2 = 13, // latch the minute pulse energies
    SYNC3 = 14, // reachability, metrics, restarts, channel
};

// Indexed by the receiver second in wwv_rsec, which runs an entry when its second ends. A digit is
// decided only after its bits are stored: seconds 4 to 7 fill bcddld[0..3] and second 8 decides
// the year units. Entry 60 is reached only when MIN1 at 59 steps aside for a leap second.
const wwv_progx progx[61] = {
    {SYNC2, 0},          // 0
    {SYNC3, 0},          // 1
    {MSCBIT, WWV_DST2},  // 2
    {MSCBIT, WWV_SECWAR},// 3
    {COEF1, 0},          // 4 year units
    {COEF1, 1},          // 5
    {COEF1, 2},          // 6
    {COEF1, 3},          // 7
    {DECIM9, WWV_YR},    // 8
    {IDLE, 0},           // 9 marker
    {COEF2, 0},          // 10 minute units
    {COEF2, 1},          // 11
    {COEF2, 2},          // 12
    {COEF2, 3},          // 13
    {DECIM9, WWV_MN},    // 14
    {COEF1, 0},          // 15 minute tens
    {COEF1, 1},          // 16
    {COEF1, 2},          // 17
    {COEF, 3},           // 18
    {DECIM6, WWV_MN10},  // 19 marker
    {COEF1, 0},          // 20 hour units
    {COEF1, 1},          // 21
    {COEF1, 2},          // 22
    {COEF1, 3},          // 23
    {DECIM9, WWV_HR},    // 24
    {COEF1, 0},          // 25 hour tens
    {COEF1, 1},          // 26
    {COEF, 2},           // 27
    {COEF, 3},           // 28
    {DECIM2, WWV_HR10},  // 29 marker
    {COEF1, 0},          // 30 day units
    {COEF1, 1},          // 31
    {COEF1, 2},          // 32
    {COEF1, 3},          // 33
    {DECIM9, WWV_DA},    // 34
    {COEF1, 0},          // 35 day tens
    {COEF1, 1},          // 36
    {COEF1, 2},          // 37
    {COEF1, 3},          // 38
    {DECIM9, WWV_DA10},  // 39 marker
    {COEF1, 0},          // 40 day hundreds
    {COEF1, 1},          // 41
    {COEF, 2},           // 42
    {COEF, 3},           // 43
    {DECIM3, WWV_DA100}, // 44
    {IDLE, 0},           // 45
    {IDLE, 0},           // 46
    {IDLE, 0},           // 47
    {IDLE, 0},           // 48
    {IDLE, 0},           // 49 marker
    {MSCBIT, WWV_DUTS},  // 50
    {COEF1, 0},          // 51 year tens
    {COEF1, 1},          // 52
    {COEF1, 2},          // 53
    {COEF1, 3},          // 54
    {MSC20, WWV_DST1},   // 55
    {MSCBIT, WWV_DUT1},  // 56
    {MSCBIT, WWV_DUT2},  // 57
    {MSC21, WWV_DUT4},   // 58
    {MIN1, 0},           // 59 marker
    {MIN2, 0},           // 60 leap second
};

// The weights are one over the number of bits used, so a perfect match of bits of size A
// correlates to A in each table and one threshold, BTHR, serves them all. With bits of 1200, four
// times 300 gives 1200, and so does three times 400.
#define P4 0.25
#define P3 (1. / 3)
#define P2 0.5
// The row number is the digit and the columns run from the least significant bit: row 5 is plus,
// minus, plus, minus for 1 + 4. The all-zero row ends the table for wwv_corr4, so a table must
// keep it last.
const double bcd9[][4] = {
    {-P4, -P4, -P4, -P4}, {P4, -P4, -P4, -P4}, {-P4, P4, -P4, -P4}, {P4, P4, -P4, -P4},
    {-P4, -P4, P4, -P4},  {P4, -P4, P4, -P4},  {-P4, P4, P4, -P4},  {P4, P4, P4, -P4},
    {-P4, -P4, -P4, P4},  {P4, -P4, -P4, P4},  {0, 0, 0, 0}};
const double bcd6[][4] = {{-P3, -P3, -P3, 0}, {P3, -P3, -P3, 0}, {-P3, P3, -P3, 0},
                          {P3, P3, -P3, 0},   {-P3, -P3, P3, 0}, {P3, -P3, P3, 0},
                          {-P3, P3, P3, 0},   {0, 0, 0, 0}};
const double bcd3[][4] = {{-P2, -P2, 0, 0}, {P2, -P2, 0, 0}, {-P2, P2, 0, 0}, {P2, P2, 0, 0},
                          {0, 0, 0, 0}};
const double bcd2[][4] = {{-P2, -P2, 0, 0}, {P2, -P2, 0, 0}, {-P2, P2, 0, 0}, {0, 0, 0, 0}};
#undef P4
#undef P3
#undef P2

namespace {

constexpr int SECOND = 8000;           // samples a second
constexpr long MINUTE = 480000;        // samples a minute
constexpr int MS = 8;                  // samples a millisecond
constexpr int DATSIZ = 170 * MS;       // data matched filter
constexpr int SYNSIZ = 800 * MS;       // minute pulse matched filter
// 40 samples hold 5 whole cycles of 1000 Hz and 6 of 1200 Hz, so both tick filters integrate over
// complete cycles.
constexpr int TCKSIZ = 5 * MS;         // second tick matched filter
constexpr int DATCYC = 170;            // data filter cycles
constexpr double MAXAMP = 6000;        // clipping level
constexpr double PDELAY = (.91 + 4.7 - .45) / 1000;  // fixed delay, s
constexpr double MAXFREQ = 1.5;        // frequency limit, samples per second
constexpr int MINAVG = 8, MAXAVG = 1024;  // averaging interval, s
constexpr double FCONST = 3;           // frequency loop time constant
constexpr int TCONST = 16;             // likelihood and bit integrators
constexpr double QRZ_SYNMAX = 2500, QRZ_SYNSNR = 20;  // minute pulse
constexpr double TTHR = 2500, TSNR = 15;   // second sync
constexpr double DTHR = 1000, DSNR = 10;   // data pulse
constexpr double BTHR = 1000, BSNR = 3;    // digit decisions
constexpr double MTHR = 13;            // station heard
constexpr double MINSYNC = 50;         // minute sync metric
constexpr int AWND = 20 * MS;          // minute pulse window
constexpr int MAXERR = 40;             // errors a minute
constexpr int MAXCLP = 100;            // clips a second
constexpr int DGAIN = 127;
constexpr int MAXGAIN = 255;
constexpr int DCHAN = 3;               // the default data channel
constexpr int ACQSN = 15;              // restart without digit sync, minutes
constexpr int DATA = 40;               // ... without clock sync
constexpr int PANIC = 2 * 1440;        // ... without a clock update
constexpr int QRZ_WATCH = 7;           // the minute search's metrics count until then

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }
wwv_unit *unit_of(peer *p) { return static_cast<wwv_unit *>(state_of(p)->unit_record); }

// sin(2 pi k / 80), k = 0..80.
struct sine_table {
    double v[81];
    sine_table() {
        for (int k = 0; k <= 80; k++) v[k] = std::sin(2 * M_PI * k / 80);
        v[80] = v[0];
    }
};
const sine_table sintab;

// The process-wide state: filters, matched filters, the comb filter, the
// frequency loop, the epoch scanner and the digit work space.
struct sync_filter {
    double ibuf[SYNSIZ], qbuf[SYNSIZ];  // 800 ms
    double ibuf5[TCKSIZ], qbuf5[TCKSIZ];  // 5 ms
    double isum, qsum, isum5, qsum5;
    int phase;  // synthesizer, 0..79
};
// There is a single instance for the process, not one per unit. The ring indexes csiptr and
// csiptr5 serve both stations' filters, which is why wwv_rf moves them once per sample, after both
// steps.
struct process_state {
    double lpf[5], bpf[9];
    double ibuf[DATSIZ], qbuf[DATSIZ];
    int iptr;
    sync_filter sync[2];  // WWV, WWVH
    int csiptr, csiptr5;
    double epobuf[SECOND];
    double epomax, nxtmax;
    int epopos;
    // second epoch and frequency loop
    int epoch_mf[3];
    // tepoch is the median-filtered second epoch and xepoch the one before it. syncnt is the
    // length of the current run of equal epochs; maxrun, mepoch and mcount describe the longest
    // run of the interval; zepoch and zcount are the reference left by the previous interval.
    // scount counts seconds and is not cleared with the others.
    int tepoch, xepoch, zepoch, zcount, scount, syncnt, maxrun, mepoch, mcount, avgcnt, avginc;
    // epoch scanner
    double sigmin, sigzer, sigone, engmax;
    // digits
    double bcddld[4];
    double bitvec[61];
};
process_state fs;

// A fudge time as a delay in samples, within a minute either way.
long delay_samples(double seconds) {
    double d = seconds * SECOND;
    // The limits are applied before the cast because converting an out-of-range double to an
    // integer is undefined. The test is negated so that NaN, which fails any comparison, ends here
    // as well.
    if (!(d > -MINUTE)) return -MINUTE;  // NaN too
    if (d > MINUTE) return MINUTE;
    return static_cast<long>(d);
}

void record(peer *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void record(peer *p, const char *fmt, ...) {
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    record_clock_stats(&p->srcadr, text);
}

bool flag4(peer *p) { return state_of(p)->fudge_flags & CLK_FLAG4; }

// Meant to run once a second: from wwv_rf before minute sync, from wwv_epoch after it. No clipping
// raises the gain by 4, more than MAXCLP clips lower it by 4, and 1 to 100 clips leave it alone, a
// dead band that stops it from hunting.
void wwv_gain(peer *p) {
    wwv_unit *up = unit_of(p);
    if (up->clipcnt == 0) {
        up->gain += 4;
        if (up->gain > MAXGAIN) up->gain = MAXGAIN;
    } else if (up->clipcnt > MAXCLP) {
        up->gain -= 4;
        if (up->gain < 0) up->gain = 0;
    }
    audio_gain(up->gain, up->mongain, up->port);
    up->clipcnt = 0;
    if (debug > 1) audio_show();
}

// The minute pulse search of one station with a delay of pdelay samples.
void wwv_qrz(peer *p, wwv_station *sp, long pdelay) {
    wwv_unit *up = unit_of(p);
    // The filter peaks when the pulse has filled it, so its length and the path delay are taken
    // off to get the start. The second modulo is needed because a remainder keeps the sign: mphase
    // 100 without delay gives -6300, then 473700.
    long epoch = ((up->mphase - pdelay - SYNSIZ) % MINUTE + MINUTE) % MINUTE;
    if (sp->amp > sp->maxeng) {
        sp->maxeng = sp->amp;
        sp->pos = epoch;
    }
    sp->noieng += sp->amp;
    if (up->mphase != 0) return;

    sp->synmax = sp->maxeng;
    // The noise is the average output over the minute with the peak itself left out.
    sp->synsnr = wwv_snr(sp->synmax, (sp->noieng - sp->synmax) / MINUTE);
    // Without earlier hits there is nothing to compare with, so the peak becomes its own reference
    // and passes the window test if it is strong enough.
    if (sp->count == 0) sp->lastpos = sp->pos;
    epoch = (sp->pos - sp->lastpos) % MINUTE;
    sp->reach <<= 1;
    // A hit enters at bit 0 and reaches bit 6 after six shifts, where it is taken off again. The
    // count is therefore the number of hits among the last six minutes, and reach and count must
    // change together.
    if (sp->reach & (1 << 6)) sp->count--;
    if (sp->synmax > QRZ_SYNMAX && sp->synsnr > QRZ_SYNSNR) {
        if (std::labs(epoch) < AWND) {
            sp->reach |= 1;
            sp->count++;
            sp->mepoch = sp->lastpos = sp->pos;
        } else if (sp->count == 1) {
            // A single earlier hit may have been noise, so a strong peak elsewhere replaces it as
            // the reference. With two or more hits the reference stays.
            sp->lastpos = sp->pos;
        }
    }
    // Once the watch reaches QRZ_WATCH the metric drops to 0, so a search that has not led to
    // minute sync stops holding this channel in wwv_newchan.
    sp->metric = up->watch < QRZ_WATCH ? wwv_metric(sp) : 0;
    if (flag4(p))
        record(p, "wwv8 %04x %3d %s %04x %.0f %.0f/%.1f %ld %ld", up->status, up->gain, sp->refid,
               sp->reach & 0xffff, sp->metric, sp->synmax, sp->synsnr, sp->pos % SECOND, epoch);
    sp->maxeng = sp->noieng = 0;
}

// Once a second with the comb filter's position: the second epoch and the
// frequency-lock loop.
void wwv_endpoc(peer *p, int epopos) {
    wwv_unit *up = unit_of(p);
    fs.scount++;
    // A weak tick drops second sync and the frequency gate and starts the interval over, so the
    // next good interval only sets a new reference.
    if (up->epomax < TTHR || up->eposnr < TSNR) {
        up->status &= ~(WWV_SSYNC | WWV_FGATE);
        fs.avgcnt = fs.syncnt = fs.maxrun = 0;
        return;
    }
    if (!(up->status & (WWV_SELV | WWV_SELH))) return;

    fs.epoch_mf[2] = fs.epoch_mf[1];
    fs.epoch_mf[1] = fs.epoch_mf[0];
    fs.epoch_mf[0] = epopos;
    // The median of three seconds discards a single stray peak.
    fs.tepoch = wwv_median(fs.epoch_mf[0], fs.epoch_mf[1], fs.epoch_mf[2]);

    int tmp2 = (fs.tepoch - fs.xepoch) % SECOND;
    if (tmp2 == 0) {
        fs.syncnt++;
        // Second sync needs a run of more than 10 seconds and minute sync. Without the frequency
        // gate it must also come within one averaging interval of the reference. Only here does
        // yepoch follow the comb filter.
        if (fs.syncnt > 10 && (up->status & WWV_MSYNC) &&
            ((up->status & WWV_FGATE) || fs.scount - fs.zcount <= up->avgint)) {
            up->status |= WWV_SSYNC;
            up->yepoch = fs.tepoch;
        }
    } else if (fs.syncnt >= fs.maxrun) {
        // The run that just ended belongs to the previous epoch, so xepoch is saved and not
        // tepoch.
        fs.maxrun = fs.syncnt;
        fs.mcount = fs.scount;
        fs.mepoch = fs.xepoch;
        fs.syncnt = 0;
    }
    if (flag4(p) && !(up->status & WWV_MSYNC))
        record(p, "wwv1 %04x %3d %4d %5.0f %5.1f %5d %4d %4d %4d", up->status, up->gain, fs.tepoch,
               up->epomax, up->eposnr, tmp2, fs.avgcnt, fs.syncnt, fs.maxrun);

    fs.avgcnt++;
    if (fs.avgcnt < up->avgint) {
        fs.xepoch = fs.tepoch;
        return;
    }
    // A run still open when the interval ends has not been compared yet, and it may be the
    // longest.
    if (fs.syncnt >= fs.maxrun) {
        fs.maxrun = fs.syncnt;
        fs.mcount = fs.scount;
        fs.mepoch = fs.xepoch;
    }
    fs.xepoch = fs.tepoch;
    if (fs.maxrun == 0) {
        fs.mepoch = fs.tepoch;
        fs.mcount = fs.scount;
    }

    // Drift in samples since the last reference. With a drift of 4 over 8 seconds the step is (4 /
    // 2) / (8 * 3) = 0.083 samples a second, about 10 ppm.
    double dtemp = (fs.mepoch - fs.zepoch) % SECOND;
    // The gate is open only when a previous interval left a reference in zepoch. The first
    // interval after a loss of signal thus changes neither frequency nor interval.
    if (up->status & WWV_FGATE) {
        if (std::fabs(dtemp) < MAXFREQ * MS) {
            // The lower limit of 1 keeps the division below from meeting zero or a negative span.
            int span = std::max(1, fs.mcount - fs.zcount);
            up->freq += (dtemp / 2.) / (span * FCONST);
            up->freq = std::clamp(up->freq, -MAXFREQ, MAXFREQ);
            // A drift under 6 samples counts towards doubling the interval, and 12 or more counts
            // towards halving it; between them the tally stays. A net three is needed either way,
            // so avgint moves in powers of two between MINAVG and MAXAVG.
            if (std::fabs(dtemp) < MAXFREQ * MS / 2.) {
                fs.avginc++;
                if (fs.avginc >= 3) {
                    fs.avginc = 0;
                    if (up->avgint < MAXAVG) up->avgint <<= 1;
                }
            }
        } else {
            fs.avginc--;
            if (fs.avginc <= -3) {
                fs.avginc = 0;
                if (up->avgint > MINAVG) up->avgint >>= 1;
            }
        }
    }
    if (flag4(p))
        record(p, "wwv2 %04x %5.0f %5.1f %5d %4d %4d %4d %4.0f %7.2f", up->status, up->epomax,
               up->eposnr, fs.mepoch, up->avgint, fs.maxrun, fs.mcount - fs.zcount, dtemp,
               up->freq * 1e6 / SECOND);
    // The reference moves on even when the drift was too large to use, so the next interval is
    // measured from the new epoch.
    up->status |= WWV_FGATE;
    fs.zepoch = fs.mepoch;
    fs.zcount = fs.mcount;
    fs.avgcnt = fs.syncnt = fs.maxrun = 0;
}

// The time code line: into buf, its length.
int timecode(wwv_unit *up, char *buf, size_t size) {
    const wwv_digit *d = up->decvec;
    char synchar = (up->status & WWV_INSYNC) ? ' ' : '?';
    int year = d[WWV_YR].digit + d[WWV_YR10].digit * 10 + 2000;
    int day = d[WWV_DA].digit + d[WWV_DA10].digit * 10 + d[WWV_DA100].digit * 100;
    int hour = d[WWV_HR].digit + d[WWV_HR10].digit * 10;
    int minute = d[WWV_MN].digit + d[WWV_MN10].digit * 10;
    char leapchar = (up->misc & WWV_SECWAR) ? 'L' : ' ';
    char dst = "SIOD"[(up->misc >> 4) & 0x3];
    int dut = up->misc & 0x7;
    // The sign bit set means positive, so a cleared one negates the magnitude.
    if (!(up->misc & WWV_DUTS)) dut = -dut;
    const wwv_station *sp = up->sptr;
    int n = std::snprintf(buf, size, "%c%1X %4d %03d %02d:%02d:%02d %c%c %+d %d %d %s %.0f %d %.1f %d",
                          synchar, up->alarm & 0xf, year, day, hour, minute, 0, leapchar, dst,
                          dut, up->watch, up->mitig[up->dchan].gain,
                          sp != nullptr ? sp->refid : "", sp != nullptr ? sp->metric : 0.,
                          up->errcnt, up->freq / SECOND * 1e6, up->avgint);
    // snprintf returns the length the full text would have had, so the result is cut to what the
    // buffer really holds.
    return n < 0 ? 0 : std::min(n, static_cast<int>(size) - 1);
}

// End of a minute: clock sync, the sample, the time code.
void wwv_clock(peer *p) {
    refclock_state *pp = state_of(p);
    wwv_unit *up = unit_of(p);
    const wwv_digit *d = up->decvec;
    if (!(up->status & WWV_SSYNC)) up->alarm |= WWV_SYNERR;
    if (up->digcnt < 9) up->alarm |= WWV_NINERR;
    // Clock sync takes one minute without any alarm, with all nine digits confirmed. Later alarms
    // do not clear it; only wwv_newgame does, by zeroing the status.
    if (!up->alarm) up->status |= WWV_INSYNC;
    if ((up->status & WWV_INSYNC) && (up->status & WWV_SSYNC)) {
        pp->leap = (up->misc & WWV_SECWAR) ? LEAP_ADDSECOND : LEAP_NOWARNING;
        pp->second = up->rsec;
        pp->minute = d[WWV_MN].digit + d[WWV_MN10].digit * 10;
        pp->hour = d[WWV_HR].digit + d[WWV_HR10].digit * 10;
        pp->day = d[WWV_DA].digit + d[WWV_DA10].digit * 10 + d[WWV_DA100].digit * 100;
        pp->year = 2000 + d[WWV_YR].digit + d[WWV_YR10].digit * 10;
        u_int32 sec;
        if (!clocktime(pp->day, pp->hour, pp->minute, pp->second, 0, up->timestamp.l_ui,
                       &pp->year_start, &sec)) {
            up->errflg = clk_bad_time;
        } else {
            // Cleared only when the time converts, so in clock sync the watch measures the minutes
            // since the last usable update, which SYNC3 holds against PANIC.
            up->watch = 0;
            pp->disp = 0;
            pp->last_reference = up->timestamp;
            l_fp offset;
            offset.l_ui = sec;
            offset.l_uf = 0;
            // The offset is a whole second, since the minute starts on one. The fixed delay and
            // the chosen station's fudge time go in as the correction.
            refclock_process_offset(pp, offset, up->timestamp, PDELAY + up->pdelay);
            refclock_receive(p);
        }
    }
    pp->lencode = timecode(up, pp->a_lastcode, sizeof(pp->a_lastcode));
    record_clock_stats(&p->srcadr, pp->a_lastcode);
    if (debug) mprintf("wwv: timecode %d %s\n", pp->lencode, pp->a_lastcode);
}

// A miscellaneous bit from the bit integrator.
void misc_bit(peer *p, int bit, double b) {
    wwv_unit *up = unit_of(p);
    if (b > BTHR) {
        if (!(up->misc & bit)) up->alarm |= WWV_CMPERR;
        up->misc |= bit;
    } else if (b < -BTHR) {
        if (up->misc & bit) up->alarm |= WWV_CMPERR;
        up->misc &= ~bit;
    } else {
        up->status |= WWV_BGATE;
    }
}

// The receiver second: the data pulse, the minute's program, the gain.
void wwv_epoch(peer *p) {
    wwv_unit *up = unit_of(p);
    wwv_channel *cp = &up->mitig[up->achan];
    if (cp->wwv.amp > cp->wwv.syneng) cp->wwv.syneng = cp->wwv.amp;
    if (cp->wwvh.amp > cp->wwvh.syneng) cp->wwvh.syneng = cp->wwvh.amp;
    // A new second epoch is taken over at this one point, so it moves the end of the current
    // second and not a boundary already being tested.
    if (up->rphase == 800 * MS) up->repoch = up->yepoch;

    if (up->rphase == 15 * MS) {
        // The level before the data pulse is the baseline. The other two start from it and are
        // overwritten at 200 and 500 ms.
        fs.sigmin = fs.sigzer = fs.sigone = up->datai;
    } else if (up->rphase == 200 * MS) {
        fs.sigzer = up->datai;
        fs.engmax = std::sqrt(up->datai * up->datai + up->dataq * up->dataq);
        up->datpha = up->dataq / up->avgint;
        // The carrier phase is pulled one table step, 1/80 of a cycle, towards zero quadrature.
        // Going back is written as +79 to keep the index in range.
        up->datapt = up->datpha >= 0 ? (up->datapt + 1) % 80 : (up->datapt + 79) % 80;
    } else if (up->rphase == 500 * MS) {
        fs.sigone = up->datai;
    }
    up->rphase++;

    if (up->mphase % SECOND != up->repoch) return;
    up->status &= ~(WWV_DGATE | WWV_BGATE);
    double engmin = std::sqrt(up->datai * up->datai + up->dataq * up->dataq);
    up->datsig = fs.engmax;
    // The noise is the filter's output at the end of the second, after the pulse, and the signal
    // its output at 200 ms.
    up->datsnr = wwv_snr(fs.engmax, engmin);
    if (up->datsig < DTHR || up->datsnr < DSNR) {
        up->status |= WWV_DGATE;
        // A weak second still has to run its program step, so it goes in as 0, which favours
        // neither value.
        wwv_rsec(p, 0);
    } else {
        // The bit is positive for a long pulse and negative for a short one. From a baseline of 0,
        // levels of 2000 at 200 ms and 0 at 500 ms give -2000 - 2000 + 2000 = -2000; with 2000 at
        // both points the result is 2000 - 0 = 2000.
        double z = fs.sigzer - fs.sigone;
        double o = fs.sigone - fs.sigmin;
        wwv_rsec(p, o - z);
    }
    // Tested after wwv_rsec, because the digit and bit decisions made there can set WWV_BGATE.
    if (up->status & (WWV_DGATE | WWV_BGATE)) up->errcnt++;
    if (up->errcnt > MAXERR) up->alarm |= WWV_LOWERR;
    wwv_gain(p);
    // Looked up again because wwv_rsec may have tuned to another channel, and the peaks to clear
    // are those of the channel now heard.
    cp = &up->mitig[up->achan];
    cp->wwv.syneng = 0;
    cp->wwvh.syneng = 0;
    up->rphase = 0;
}

// One matched-filter pair of a sync tone: I and Q into the 800 ms and 5 ms
// running sums.
void sync_filter_step(sync_filter &f, int step, double sig) {
    f.phase = (f.phase + step) % 80;
    double i = sintab.v[f.phase] * sig / 4;
    double q = sintab.v[(f.phase + 20) % 80] * sig / 4;
    f.isum += i - f.ibuf[fs.csiptr];
    f.ibuf[fs.csiptr] = i;
    f.qsum += q - f.qbuf[fs.csiptr];
    f.qbuf[fs.csiptr] = q;
    f.isum5 += i - f.ibuf5[fs.csiptr5];
    f.ibuf5[fs.csiptr5] = i;
    f.qsum5 += q - f.qbuf5[fs.csiptr5];
    f.qbuf5[fs.csiptr5] = q;
}

// One sample: the data and sync channels, minute and second sync.
void wwv_rf(peer *p, double isig) {
    refclock_state *pp = state_of(p);
    wwv_unit *up = unit_of(p);

    double data = audio_iir(wwv_lpf_a, wwv_lpf_b, 4, fs.lpf, 5 * isig);
    // Half the window length as divisor makes the filter output equal the amplitude of a 100 Hz
    // tone in phase with the table.
    double i = sintab.v[up->datapt] * data / (DATSIZ / 2.);
    double q = sintab.v[(up->datapt + 20) % 80] * data / (DATSIZ / 2.);
    up->datai += i - fs.ibuf[fs.iptr];
    fs.ibuf[fs.iptr] = i;
    up->dataq += q - fs.qbuf[fs.iptr];
    fs.qbuf[fs.iptr] = q;
    fs.iptr = (fs.iptr + 1) % DATSIZ;
    up->datapt = (up->datapt + 1) % 80;

    double syncx = audio_iir(wwv_bpf_a, wwv_bpf_b, 8, fs.bpf, isig);
    up->mphase = (up->mphase + 1) % MINUTE;
    int epoch = static_cast<int>(up->mphase % SECOND);

    wwv_channel *cp = &up->mitig[up->achan];
    sync_filter &v = fs.sync[0];
    sync_filter_step(v, 10, syncx);
    // Dividing by 800 undoes the quarter scale and the average of one half in the products, so amp
    // is the tone's amplitude.
    cp->wwv.amp = std::sqrt(v.isum * v.isum + v.qsum * v.qsum) / (SYNSIZ / 8.);
    if (!(up->status & WWV_MSYNC)) wwv_qrz(p, &cp->wwv, delay_samples(pp->fudgetime1));
    sync_filter &h = fs.sync[1];
    sync_filter_step(h, 12, syncx);
    cp->wwvh.amp = std::sqrt(h.isum * h.isum + h.qsum * h.qsum) / (SYNSIZ / 8.);
    if (!(up->status & WWV_MSYNC)) wwv_qrz(p, &cp->wwvh, delay_samples(pp->fudgetime2));
    fs.csiptr = (fs.csiptr + 1) % SYNSIZ;
    fs.csiptr5 = (fs.csiptr5 + 1) % TCKSIZ;

    if (up->mphase == 0) {
        // Counts minutes. It goes back to 0 on a failed channel search, on minute sync, on an
        // accepted time and on a restart.
        up->watch++;
        if (!(up->status & WWV_MSYNC)) {
            if (!wwv_newchan(p)) up->watch = 0;
        } else if (up->status & WWV_LEPSEC) {
            // A minute with a leap second is one second longer, so the counter is put back by a
            // whole second, from 0 to 472000. Its position within the second does not change, and
            // the second epoch stays valid.
            up->mphase -= SECOND;
            if (up->mphase < 0) up->mphase += MINUTE;
        }
    }

    if (up->status & WWV_MSYNC) {
        wwv_epoch(p);
    } else if (up->sptr != nullptr) {
        wwv_station *sp = up->sptr;
        // The metric of 50 takes at least three hits in the six-minute window, and with exactly
        // three a pulse of 3000 or more. Waiting for the pulse's own position makes the receiver
        // second start on it.
        if (sp->metric >= MINSYNC && epoch == sp->mepoch % SECOND) {
            // The metric is renewed as mphase wraps, so this is reached early in the counter's
            // minute. A pulse at 100000 lies in second 12, so second 0 of the counter is second 48
            // of the real minute.
            up->rsec = static_cast<int>((60 - sp->mepoch / SECOND) % 60);
            up->rphase = 0;
            up->status |= WWV_MSYNC;
            up->watch = 0;
            // The minute pulse gives a first second epoch, but an epoch already held from the
            // ticks is kept.
            if (!(up->status & WWV_SSYNC))
                up->repoch = up->yepoch = epoch;
            else
                up->repoch = up->yepoch;
        }
    }

    double m = 0;
    if (up->status & WWV_SELV)
        m = std::sqrt(v.isum5 * v.isum5 + v.qsum5 * v.qsum5) / (TCKSIZ / 8.);
    else if (up->status & WWV_SELH)
        m = std::sqrt(h.isum5 * h.isum5 + h.qsum5 * h.qsum5) / (TCKSIZ / 8.);
    double &c = fs.epobuf[epoch];
    // One cell per sample of the second, averaged over about avgint seconds: ticks add up in the
    // same cell while noise does not. With no station selected m is 0 and the cells decay.
    c += (m - c) / up->avgint;
    if (c > fs.epomax) {
        fs.epomax = c;
        fs.epopos = epoch;
        // The cell 6 ms before the peak lies outside the 5 ms filter's response to the tick, so it
        // serves as the noise.
        fs.nxtmax = std::fabs(fs.epobuf[(epoch - 6 * MS + SECOND) % SECOND]);
    }
    if (epoch == 0) {
        up->epomax = fs.epomax;
        up->eposnr = wwv_snr(fs.epomax, fs.nxtmax);
        // The filter peaks at the end of the tick, so its length is taken off, wrapping into the
        // previous second if needed.
        fs.epopos -= TCKSIZ;
        if (fs.epopos < 0) fs.epopos += SECOND;
        wwv_endpoc(p, fs.epopos);
        // A single second without second sync leaves an alarm for the whole minute, which keeps
        // wwv_clock from declaring clock sync.
        if (!(up->status & WWV_SSYNC)) up->alarm |= WWV_SYNERR;
        fs.epomax = 0;
        if (!(up->status & WWV_MSYNC)) wwv_gain(p);
    }
}

// The unit exists only after serial_register, and wwv_newgame comes last because it tunes through
// fd_icom, which audio_radio_start sets up. A failure returns 0.
int wwv_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    int fd = audio_init("/dev/audio", 320, unit);
    if (fd < 0) return 0;
    if (debug) audio_show();
    if (!serial_register(p, fd, sizeof(wwv_unit), wwv_receive)) return 0;
    wwv_unit *up = static_cast<wwv_unit *>(pp->unit_record);
    wwv_setup(p, up);
    audio_radio_start(p, &up->fd_icom, [p] { return wwv_qsy(p, DCHAN); });
    wwv_newgame(p);
    return 1;
}

void wwv_shutdown(int unit, peer *p) {
    wwv_unit *up = unit_of(p);
    // There is no unit to release if the start did not get as far as creating one.
    if (up == nullptr) return;
    if (up->fd_icom > 0) close(up->fd_icom);
    serial_shutdown(unit, p);
}

// The poll fetches no time: wwv_clock hands over samples on the minute. Here the error saved since
// the last poll is reported once and cleared.
void wwv_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    wwv_unit *up = unit_of(p);
    if (up->errflg) refclock_report(p, up->errflg);
    up->errflg = 0;
    pp->polls++;
}

}  // namespace

void wwv_setup(peer *p, wwv_unit *up) {
    refclock_state *pp = state_of(p);
    p->precision = -10;
    pp->description = "WWV/H Audio Demodulator/Decoder";
    audio_ulaw_table(up->comp);
    up->tick = audio_sample_period();
    // In the order of decvec: minute, hour, day and year digits, the units first. carry wraps a
    // digit at its radix, so the tens of minutes go from 5 to 0.
    static const int radix[9] = {10, 6, 10, 3, 10, 10, 4, 10, 10};
    for (int i = 0; i < 9; i++) up->decvec[i].radix = radix[i];
}

void wwv_reset(void) { std::memset(&fs, 0, sizeof(fs)); }

// Decodes a buffer of audio bytes and feeds wwv_rf, keeping up->timestamp in step so that a minute
// ending inside the buffer gets its own sample's time.
void wwv_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = state_of(p);
    wwv_unit *up = unit_of(p);
    up->timestamp = audio_first_sample(rb);
    for (int i = 0; i < rb->recv_length; i++) {
        // The byte is inverted before the lookup. The mask is needed because the inversion is done
        // on an int and would give a negative index.
        double sample = up->comp[~rb->recv_buffer[i] & 0xff];
        if (sample > MAXAMP) {
            sample = MAXAMP;
            up->clipcnt++;
        } else if (sample < -MAXAMP) {
            sample = -MAXAMP;
            up->clipcnt++;
        }
        // The frequency correction from wwv_endpoc enters here, as samples per sample: wwv_rf runs
        // as often as the returned count says, which keeps its 8000-step second in line with the
        // received one.
        for (int n = audio_sample_clock(&up->phase, (up->freq + clock_codec) / SECOND); n > 0; n--)
            wwv_rf(p, sample);
        L_ADD(&up->timestamp, &up->tick);
    }
    // Only stored here; the next wwv_gain passes them to the audio device.
    up->port = (pp->fudge_flags & CLK_FLAG2) ? AUDIO_LINE_IN : AUDIO_MICROPHONE;
    up->mongain = (pp->fudge_flags & CLK_FLAG3) ? 127 : 0;
}

// In decibels, limited to 40: 2000 over 200 gives 20. The signal is tested first, so silence with
// no noise is 0 and not 40. Noise of zero or less counts as a perfect ratio, as when the runner-up
// digit is negative.
double wwv_snr(double signal, double noise) {
    if (signal <= 0) return 0;
    if (noise <= 0) return 40;
    double rval = 20 * std::log10(signal / noise);
    return rval > 40 ? 40 : rval;
}

// A percentage in which a hit outweighs any amplitude, since the amplitude is held just under one
// hit's worth. Two hits and a peak of 3000 give 15000 / 42000, or 35.7; six hits give just under
// 100 at most.
double wwv_metric(const wwv_station *sp) {
    double d = sp->count * MAXAMP + std::min(sp->synmax, MAXAMP - 1);
    return d / (MAXAMP * 7) * 100;
}

int wwv_median(int newest, int middle, int oldest) {
    if (newest > middle) {
        if (middle > oldest) return middle;
        if (oldest > newest) return newest;
        return oldest;
    }
    if (middle < oldest) return middle;
    if (oldest < newest) return newest;
    return oldest;
}

// Called by wwv_epoch at the end of a receiver second with a soft bit, positive for one, negative
// for zero and 0 for unusable. It averages the bit with the same second of earlier minutes and
// runs the second's program entry.
void wwv_rsec(peer *p, double bit) {
    refclock_state *pp = state_of(p);
    wwv_unit *up = unit_of(p);
    int nsec = up->rsec;
    if (nsec < 0 || nsec > 60) {  // never past the leap second
        up->rsec = 0;
        return;
    }
    // Advanced before the switch, because the end of the minute sets it to 0 and must have the
    // last word.
    up->rsec++;
    fs.bitvec[nsec] += (bit - fs.bitvec[nsec]) / TCONST;

    const wwv_progx &sp = progx[nsec];
    switch (sp.sw) {
    // Until some digit is confirmed these bits are withheld, so the minute units, fed by COEF2,
    // are the first to be found and the other digits collect no evidence before that.
    case COEF1: fs.bcddld[sp.arg] = (up->status & WWV_DSYNC) ? bit : 0; break;
    case COEF2: fs.bcddld[sp.arg] = bit; break;
    case COEF: fs.bcddld[sp.arg] = 0; break;
    case DECIM9: wwv_corr4(p, &up->decvec[sp.arg], fs.bcddld, bcd9); break;
    case DECIM6: wwv_corr4(p, &up->decvec[sp.arg], fs.bcddld, bcd6); break;
    case DECIM3: wwv_corr4(p, &up->decvec[sp.arg], fs.bcddld, bcd3); break;
    case DECIM2: wwv_corr4(p, &up->decvec[sp.arg], fs.bcddld, bcd2); break;
    case MSCBIT: misc_bit(p, sp.arg, fs.bitvec[nsec]); break;
    case MSC20:
        wwv_corr4(p, &up->decvec[WWV_YR10], fs.bcddld, bcd9);
        misc_bit(p, sp.arg, fs.bitvec[nsec]);
        break;
    case MSC21:
        misc_bit(p, sp.arg, fs.bitvec[nsec]);
        // With no station selected the comb filter gets zeros and wwv_endpoc stops early, so the
        // probe channel cannot disturb the second epoch. The probe lasts over the minute pulse,
        // until wwv_newchan in SYNC3 selects and tunes again.
        up->status &= ~(WWV_SELV | WWV_SELH);
        if (up->fd_icom > 0) {
            up->schan = (up->schan + 1) % WWV_NCHAN;
            wwv_qsy(p, up->schan);
        } else {
            up->mitig[up->achan].gain = up->gain;
        }
        break;
    case MIN1:
        // In a leap minute second 59 is not the last one, so the work is left to entry 60.
        if (up->status & WWV_LEPSEC) break;
        [[fallthrough]];
    case MIN2:
        up->status &= ~WWV_LEPSEC;
        // The digits must advance before wwv_clock reads them, since the time it reports is that
        // of the coming minute.
        wwv_tsec(p);
        up->rsec = 0;
        wwv_clock(p);
        break;
    case SYNC2: {
        wwv_channel *cp = &up->mitig[up->achan];
        // Second 0 has just ended, so syneng holds the peak of the minute pulse. It must be copied
        // now because wwv_epoch clears it on return.
        cp->wwv.synmax = cp->wwv.syneng;
        cp->wwvh.synmax = cp->wwvh.syneng;
        break;
    }
    case SYNC3: {
        wwv_channel *cp = &up->mitig[up->achan];
        for (wwv_station *rp : {&cp->wwv, &cp->wwvh}) {
            // A second after the pulse the filter holds only what is left without it, so the
            // present amp is the noise.
            rp->synsnr = wwv_snr(rp->synmax, rp->amp);
            rp->reach <<= 1;
            if (rp->reach & (1 << 6)) rp->count--;
            // A hit also requires that the current second's data was good. The count and the shift
            // register follow the same six-minute rule as in wwv_qrz.
            if (rp->synmax >= QRZ_SYNMAX && rp->synsnr >= QRZ_SYNSNR &&
                !(up->status & (WWV_DGATE | WWV_BGATE))) {
                rp->reach |= 1;
                rp->count++;
            }
            rp->metric = wwv_metric(rp);
        }
        if (flag4(p))
            record(p,
                   "wwv5 %04x %3d %4d %.0f/%.1f %.0f/%.1f %s %04x %.0f %.0f/%.1f %s %04x %.0f "
                   "%.0f/%.1f",
                   up->status, up->gain, up->yepoch, up->epomax, up->eposnr, up->datsig,
                   up->datsnr, cp->wwv.refid, cp->wwv.reach & 0xffff, cp->wwv.metric,
                   cp->wwv.synmax, cp->wwv.synsnr, cp->wwvh.refid, cp->wwvh.reach & 0xffff,
                   cp->wwvh.metric, cp->wwvh.synmax, cp->wwvh.synsnr);
        // A new minute's tally starts here, after wwv_clock has judged the old one at the end of
        // the previous minute.
        up->errcnt = up->digcnt = up->alarm = 0;
        // The further the receiver has got, the longer it may go on without progress: 15 minutes
        // before a digit is confirmed, 40 before clock sync and two days after it.
        int limit = (up->status & WWV_INSYNC) ? PANIC : (up->status & WWV_DSYNC) ? DATA : ACQSN;
        if (up->watch > limit) {
            wwv_newgame(p);
            return;
        }
        wwv_newchan(p);
        break;
    }
    default: break;
    }
    if (flag4(p) && !(up->status & WWV_DSYNC))
        record(p, "wwv3 %2d %04x %3d %4d %5.0f %5.1f %5.0f %5.1f %5.0f", nsec, up->status, up->gain,
               up->yepoch, up->epomax, up->eposnr, up->datsig, up->datsnr, bit);
    pp->disp += 5e-6;
}

// Finds the digit whose bit pattern fits best over many minutes, then lets it replace or confirm
// the one in vp. The margin over the second best decides whether the result counts at all.
void wwv_corr4(peer *p, wwv_digit *vp, const double data[4], const double tab[][4]) {
    wwv_unit *up = unit_of(p);
    double topmax = -MAXAMP, nxtmax = -MAXAMP;
    int mldigit = 0;
    for (int i = 0; i < 10; i++) {
        if (tab[i][0] == 0 && tab[i][1] == 0 && tab[i][2] == 0 && tab[i][3] == 0) break;
        double acc = 0;
        for (int j = 0; j < 4; j++) acc += data[j] * tab[i][j];
        // Each candidate keeps a running average of its correlation. This works over minutes
        // although the digit changes, because carry shifts the averages along with it.
        acc = (vp->like[i] += (acc - vp->like[i]) / TCONST);
        if (acc > topmax) {
            nxtmax = topmax;
            topmax = acc;
            mldigit = i;
        } else if (acc > nxtmax) {
            nxtmax = acc;
        }
    }
    vp->digprb = topmax;
    vp->digsnr = wwv_snr(topmax, nxtmax);
    // A best match that is too small or too close to the runner-up changes nothing in the digit
    // and marks the second as an error.
    if (vp->digprb < BTHR || vp->digsnr < BSNR) {
        up->status |= WWV_BGATE;
    } else if (vp->digit != mldigit) {
        up->alarm |= WWV_CMPERR;
        // The old digit gives up one point per disagreement and is replaced only at 0, so a digit
        // with a full count of 3 survives two bad minutes and falls in the third.
        if (vp->count > 0) vp->count--;
        if (vp->count == 0) vp->digit = mldigit;
    } else {
        // From a fresh digit, three agreeing minutes are needed. At 3 it sets digit sync and
        // counts towards the nine that wwv_clock asks for.
        if (vp->count < 3) vp->count++;
        if (vp->count == 3) {
            up->status |= WWV_DSYNC;
            up->digcnt++;
        }
    }
    if (flag4(p) && !(up->status & WWV_INSYNC))
        record(p, "wwv4 %2d %04x %3d %4d %5.0f %2d %d %d %d %5.0f %5.1f", up->rsec - 1, up->status,
               up->gain, up->yepoch, up->epomax, vp->radix, vp->digit, mldigit, vp->count,
               vp->digprb, vp->digsnr);
}

// Advances a digit and returns it, 0 meaning that the next digit must advance too. The averages
// move up one place with it, the last to the first, since evidence for 4 this time is evidence for
// 5 next time. The radix is limited so that the index stays within the table.
int carry(wwv_digit *dp) {
    int radix = std::clamp(dp->radix, 1, 10);
    dp->digit++;
    if (dp->digit >= radix) dp->digit = 0;
    double temp = dp->like[radix - 1];
    for (int j = radix - 1; j > 0; j--) dp->like[j] = dp->like[j - 1];
    dp->like[0] = temp;
    return dp->digit;
}

namespace {

// The day digits advanced by one day.
int next_day(wwv_digit *d) {
    // The tests stop at the first digit that does not wrap: 099 carries twice and becomes 100,
    // while 098 touches only the units.
    if (carry(&d[WWV_DA]) == 0 && carry(&d[WWV_DA10]) == 0) carry(&d[WWV_DA100]);
    return d[WWV_DA].digit + d[WWV_DA10].digit * 10 + d[WWV_DA100].digit * 100;
}

}  // namespace

// Moves the clock digits to the next minute just before wwv_clock uses them, rolling over the day
// and year and flagging a leap minute in advance.
void wwv_tsec(peer *p) {
    wwv_unit *up = unit_of(p);
    wwv_digit *d = up->decvec;
    int temp = carry(&d[WWV_MN]);
    // The minute units must advance even before digit sync, or their averages would smear over
    // several digits. The others hold nothing worth advancing yet.
    if (!(up->status & WWV_DSYNC)) return;
    if (temp == 0) temp = carry(&d[WWV_MN10]);
    if (temp == 0) temp = carry(&d[WWV_HR]);
    if (temp == 0) carry(&d[WWV_HR10]);

    // The digits already stand for the minute about to start. At midnight they read 24:00, which
    // is 1440 and triggers the rollover below, so 1439 means that 23:59 is just beginning.
    int minute = d[WWV_MN].digit + d[WWV_MN10].digit * 10 + d[WWV_HR].digit * 60 +
                 d[WWV_HR10].digit * 600;
    int day = d[WWV_DA].digit + d[WWV_DA10].digit * 10 + d[WWV_DA100].digit * 100;
    int year = 2000 + d[WWV_YR].digit + d[WWV_YR10].digit * 10;
    bool leapyear = year % 4 == 0;  // 2000 to 2099
    int lastday = leapyear ? 366 : 365;
    int june30 = leapyear ? 182 : 181;

    // the last minute of a day that ends with a leap second has 61 seconds
    if ((up->misc & WWV_SECWAR) && (up->status & WWV_INSYNC) && minute == 1439 &&
        (day == june30 || day == lastday))
        up->status |= WWV_LEPSEC;
    if (minute < 1440) return;

    while (carry(&d[WWV_HR]) != 0) continue;
    while (carry(&d[WWV_HR10]) != 0) continue;
    // The hour digits have been turned to 0 with carry instead of being assigned, which keeps
    // their averages aligned. The day goes the same way.
    day = next_day(d);
    // After the year's last day the day digits are turned on, through 399 and 000, until they read
    // 001.
    if (day > lastday) {
        while (day != 1) day = next_day(d);
        if (carry(&d[WWV_YR]) == 0) carry(&d[WWV_YR10]);
    }
}

// Picks the station with the best metric over the channels and makes it the source of ticks, delay
// and reference identifier. Returns TRUE if one is heard, otherwise it moves on to try the next
// channel.
int wwv_newchan(peer *p) {
    refclock_state *pp = state_of(p);
    wwv_unit *up = unit_of(p);
    double rank = 0;
    wwv_station *best = nullptr;
    int chan = 0;
    for (int i = 0; i < WWV_NCHAN; i++) {
        wwv_channel *cp = &up->mitig[i];
        for (wwv_station *rp : {&cp->wwvh, &cp->wwv}) {
            // Ties go to the later one, so WWV is preferred to WWVH on a channel and a higher
            // channel to a lower one.
            if (rp->metric >= rank) {
                rank = rp->metric;
                best = rp;
                chan = i;
            }
        }
    }
    up->status &= ~(WWV_SELV | WWV_SELH);
    int rval;
    if (rank < MTHR) {
        // With a tunable receiver this steps through the channels a call at a time. The bad signal
        // is reported only when a station was heard before, not on each failed try.
        up->dchan = (up->dchan + 1) % WWV_NCHAN;
        if (up->status & WWV_METRIC) {
            up->status &= ~WWV_METRIC;
            refclock_report(p, clk_bad_signal);
        }
        rval = FALSE;
    } else {
        up->dchan = chan;
        up->sptr = best;
        std::memcpy(&pp->refid, best->refid, 4);
        std::memcpy(&p->refid, best->refid, 4);
        up->status |= WWV_METRIC;
        if (best->select & WWV_SELV) {
            up->status |= WWV_SELV;
            up->pdelay = pp->fudgetime1;
        } else if (best->select & WWV_SELH) {
            up->status |= WWV_SELH;
            up->pdelay = pp->fudgetime2;
        } else {
            up->pdelay = 0;
        }
        rval = TRUE;
    }
    if (up->fd_icom > 0) wwv_qsy(p, up->dchan);
    return rval;
}

// Starts acquisition over, both at startup and when SYNC3 finds no progress. A nonzero status
// means that it was running before, so the next poll reports the loss.
void wwv_newgame(peer *p) {
    wwv_unit *up = unit_of(p);
    if (up->status) up->errflg = clk_no_reply;
    p->leap = LEAP_NOTINSYNC;
    up->watch = up->status = up->alarm = 0;
    up->avgint = MINAVG;
    up->freq = 0;
    up->gain = DGAIN;
    // The stations' identity is wiped with their history, so select, refid and gain are filled in
    // again before wwv_newchan looks at them. The megahertz are rounded down, so 2.5 gives WV2.
    std::memset(up->mitig, 0, sizeof(up->mitig));
    for (int i = 0; i < WWV_NCHAN; i++) {
        wwv_channel *cp = &up->mitig[i];
        cp->gain = DGAIN;
        cp->wwv.select = WWV_SELV;
        std::snprintf(cp->wwv.refid, sizeof(cp->wwv.refid), "WV%.0f", std::floor(wwv_qsy_mhz[i]));
        cp->wwvh.select = WWV_SELH;
        std::snprintf(cp->wwvh.refid, sizeof(cp->wwvh.refid), "WH%.0f", std::floor(wwv_qsy_mhz[i]));
    }
    // All metrics are 0, so wwv_newchan is bound to fail and step ahead by one. Starting at (3 + 5
    // - 1) % 5 = 2 makes it land on DCHAN.
    up->dchan = (DCHAN + WWV_NCHAN - 1) % WWV_NCHAN;
    wwv_newchan(p);
    up->schan = up->dchan;
}

// Tunes the receiver and switches to that channel's own gain. Without a receiver port it does
// nothing and returns 0, and achan stays as it is.
int wwv_qsy(peer *p, int chan) {
    wwv_unit *up = unit_of(p);
    if (up->fd_icom < 1) return 0;
    // The gain in use belongs to the channel being left, so it must be saved before achan changes.
    up->mitig[up->achan].gain = up->gain;
    int rval = icom_freq(up->fd_icom, static_cast<int>(p->ttl & 0x7f), wwv_qsy_mhz[chan]);
    up->achan = chan;
    up->gain = up->mitig[up->achan].gain;
    return rval;
}

// wwv_receive is not in this table; wwv_start registers it with the audio descriptor.
const refclock_driver refclock_wwv = {wwv_start, wwv_shutdown, wwv_poll, nullptr,
                                      nullptr,   nullptr,      nullptr};
