// Type 6, the IRIG audio decoder (see irig.h).
#include "irig.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "audio_clock.h"
#include "cmn_audio.h"
#include "drivers.h"
#include "logging.h"
#include "ntp_packet.h"
#include "loopfilter.h"
#include "numtoa.h"
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"
#include "serial_clock.h"
#include "stats.h"

// IRIG-B band-pass, 8th order, around 1000 Hz.
const double irig_bpf_a[9] = {0,         -5.352734, 14.27663,  -23.84486, 27.12837,
                              -21.41264, 11.5118,   -3.87518,  0.6505491};
const double irig_bpf_b[9] = {0.004952157, -0.02055878, 0.04401413,  -0.06558851, 0.07462108,
                              -0.06558851, 0.04401413,  -0.02055878, 0.004952157};
// IRIG-E low-pass, 4th order.
const double irig_lpf_a[5] = {0, -3.849667, 5.570154, -3.589893, 0.8694604};
const double irig_lpf_b[5] = {0.003215696, -0.01174951, 0.01712074, -0.01174951, 0.003215696};

namespace {

// irig_receive counts this many audio samples to choose the filter and set the gain once a second;
// time offsets in samples become seconds by dividing by it.
constexpr int SECOND = 8000;             // samples a second
constexpr double BAUDRATE_DELAY = 2.68e-3;  // the baud integrator, s
constexpr double IRIG_B_DELAY = 1.03e-3;    // the band-pass, s
constexpr double IRIG_E_DELAY = 3.47e-3;    // the low-pass, s
constexpr int LONGEST_TC = 10;                // longest time constant
constexpr int SHORTEST_TC = 2;                 // shortest
constexpr double MAXFREQ = 250e-6 * SECOND;  // oscillator frequency limit, 2 samples/s
constexpr double MAXAMP = 3000;          // gain falls above this peak
constexpr double DRPOUT = 100;           // amplitude error below this peak
constexpr double MODMIN = 0.5;           // modulation error below this index
constexpr int MAXGAIN = 255;
constexpr int DEFGAIN = 127;
// Bit 0 is the newest carrier cycle, and ten cycles make a baud. Bits 29-28, 19-18 and 9-8 are the
// first two cycles of three bauds and must be 1; bits 21-20, 11-10 and 1-0 are their last two and
// must be 0. The six cycles between carry the data and are ignored.
constexpr u_int32 ALIGN_MASK = 0x303c0f03;  // three bauds: two ones first, two zeros last
constexpr u_int32 ALIGN_BITS = 0x300c0300;

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }

void irig_decode(peer *p, int bit);

// The time of the baud just ended and its bit from the data register.
void irig_baud(peer *p, u_int32 bits) {
    irig_unit *up = static_cast<irig_unit *>(state_of(p)->unit_record);
    up->exing = -up->yxing;
    // A baud that ends within one sample of the marked place counts as steady. Each step of tc
    // needs more than 20 * tc steady bauds in a row, so going from 2 to 10 takes 41 + 61 + ... +
    // 181 = 888 bauds.
    if (std::abs(up->baud_mark - up->baud_index) <= 1) {
        up->tcount++;
        if (up->tcount > 20 * up->tc) {
            up->tc++;
            if (up->tc > LONGEST_TC) up->tc = LONGEST_TC;
            up->tcount = 0;
            up->baud_mark = up->baud_index;
        } else {
            // The end is refined below one sample: with baud_mark 40, baud_index 41 and yxing 0.2,
            // exing becomes -0.2 + 1 = 0.8.
            up->exing -= up->baud_mark - up->baud_index;
        }
    } else {
        up->tcount = 0;
        up->baud_mark = up->baud_index;
    }
    // Keep the end of the previous baud, which is the start of this one, before chrstamp moves on;
    // irig_decode takes it as the start of the frame.
    up->prvstamp = up->chrstamp;
    // A baseband sample spans decim audio samples. With exing 0.8 and decim 10 the correction is
    // 10 * 0.8 / 8000 = 1 ms, and the filter delay fdelay is added to it.
    l_fp back = dtolfp(up->decim * up->exing / SECOND + up->fdelay);
    up->chrstamp = up->timestamp;
    L_SUB(&up->chrstamp, &back);

    int bit;
    // The low octet holds the last eight cycles of the baud; its first two, high in every baud,
    // lie above it. The ones run down from bit 7, so 0x00 is 2 high cycles, 0xe0 is 5 and 0xfc is
    // 8. One cycle either way is tolerated; a pattern with a gap is taken as a zero and spoils the
    // frame.
    switch (bits & 0xff) {
    case 0x00:
    case 0x80: bit = IRIG_BIT0; break;
    case 0xc0:
    case 0xe0:
    case 0xf0: bit = IRIG_BIT1; break;
    case 0xf8:
    case 0xfc:
    case 0xfe: bit = IRIG_BITP; break;
    default:
        bit = IRIG_BIT0;
        up->errflg |= IRIG_ERR_DECODE;
        break;
    }
    irig_decode(p, bit);
}

// One baseband sample: baud integrator, phase detector and loop, cycle
// and baud alignment, envelope.
void irig_base(peer *p, double sample) {
    irig_unit *up = static_cast<irig_unit *>(state_of(p)->unit_record);

    up->baud_index = (up->baud_index + 1) % IRIG_BAUD;
    double &slot = up->integ[up->baud_index];
    // Each slot averages the same place in successive bauds, so noise fades while the repeating
    // wave stays. A new sample weighs 1/10 at tc 2 and 1/50 at tc 10: quick to acquire, then
    // steady.
    slot += (sample - slot) / (5 * up->tc);
    double v = slot;
    int c = up->baud_index % 8;
    up->lastenv[c] = sample;
    up->lastint[c] = v;

    // A locked carrier falls through zero at sample 4 of its 8. A crossing at sample 5 adds 1/8
    // cycle, one at sample 3 takes 1/8 away; the sum over the baud is the phase error.
    if (up->lastsig > 0 && v <= 0) up->zxing += (c - 4) / 8.;
    up->lastsig = v;

    if (up->baud_index == 0) {
        // The extremes gathered over the last baud become the signal and noise levels, and the
        // search starts again from values that the next cycle will replace.
        up->maxsignal = up->intmax;
        up->noise = up->intmin;
        up->intmin = 1e6;
        up->intmax = -1e6;
        if (up->maxsignal < DRPOUT) up->errflg |= IRIG_ERR_AMP;
        up->modndx = up->maxsignal > 0 ? (up->maxsignal - up->noise) / up->maxsignal : 0;
        if (up->modndx < MODMIN) up->errflg |= IRIG_ERR_MOD;
        // The flags last until irig_decode clears them at the end of a frame, so a single error
        // holds the loop at its shortest time constant for the rest of that frame.
        if (up->errflg & (IRIG_ERR_AMP | IRIG_ERR_FREQ | IRIG_ERR_MOD | IRIG_ERR_SYNC)) {
            up->tc = SHORTEST_TC;
            up->tcount = 0;
        }
        double e = up->zxing * up->decim / IRIG_BAUD;
        up->yxing = e;
        up->zxing = 0;
        // The phase term corrects the present error and the frequency term accumulates the
        // oscillator's drift. Both weaken as tc grows, the second with its square.
        up->phase += e / up->tc;
        up->freq += e / (4. * up->tc * up->tc);
        if (up->freq > MAXFREQ) {
            up->freq = MAXFREQ;
            up->errflg |= IRIG_ERR_FREQ;
        } else if (up->freq < -MAXFREQ) {
            up->freq = -MAXFREQ;
            up->errflg |= IRIG_ERR_FREQ;
        }
    }

    if (c != 7) return;
    // Samples 2 and 6 are the positive and negative peaks of a locked cycle, so half their
    // difference is its amplitude, free of any constant offset.
    double m = (up->lastint[2] - up->lastint[6]) / 2;
    if (m > up->intmax) up->intmax = m;
    if (m < up->intmin) up->intmin = m;

    up->cycle = (up->cycle + 1) % 10;
    up->cycle_bits <<= 1;
    if (m >= (up->maxsignal + up->noise) / 2) up->cycle_bits |= 1;
    if ((up->cycle_bits & ALIGN_MASK) == ALIGN_BITS) {
        // A match at another cycle means that the baud boundary was lost: the frame is marked and
        // the count is realigned here.
        if (up->cycle != 0) up->errflg |= IRIG_ERR_SYNC;
        up->cycle = 0;
    }

    // Alignment uses the averaged wave, but the data bits need the samples as they came, since
    // averaging over bauds would blend their different values.
    double r = (up->lastenv[2] - up->lastenv[6]) / 2;
    up->data_bits <<= 1;
    if (r >= up->slice) up->data_bits |= 1;
    // Cycle 0 is the last of a baud and cycle 1 the first of the next. Cycles 1 and 2 are high in
    // every baud and give envmax; cycles 9 and 0 are low and give envmin. The slice halfway
    // between them serves the next baud.
    switch (up->cycle) {
    case 0:
        irig_baud(p, up->data_bits);
        if (r < up->envmin) up->envmin = r;
        up->slice = (up->envmax + up->envmin) / 2;
        up->envmin = 1e6;
        up->envmax = -1e6;
        break;
    case 1: up->envmax = r; break;
    case 2:
        if (r > up->envmax) up->envmax = r;
        break;
    case 9: up->envmin = r; break;
    default: break;
    }
}

// Both filters on a sample, the energies, and the decimated sample to the
// baseband stage.
void irig_rf(peer *p, double sample) {
    irig_unit *up = static_cast<irig_unit *>(state_of(p)->unit_record);
    // Both filters run on every sample, whichever is in use, so that their energies can be
    // compared each second and either one can take over with its state up to date.
    double b = audio_iir(irig_bpf_a, irig_bpf_b, 8, up->bpf, sample);
    up->irig_b += b * b;
    double e = audio_iir(irig_lpf_a, irig_lpf_b, 4, up->lpf, sample);
    up->irig_e += e * e;
    up->decim_count = (up->decim_count + 1) % up->decim;
    if (up->decim_count == 0) irig_base(p, up->decim == 1 ? b : e);
}

// Once a second: keep the peak signal between 2000 and 3000.
void irig_gain(peer *p) {
    irig_unit *up = static_cast<irig_unit *>(state_of(p)->unit_record);
    if (up->maxsignal < MAXAMP - 1000) {
        up->gain += 4;
        if (up->gain > MAXGAIN) up->gain = MAXGAIN;
    } else if (up->maxsignal > MAXAMP) {
        up->gain -= 4;
        if (up->gain < 0) up->gain = 0;
    }
    // Called even when the gain is unchanged, so that a new port or monitor gain takes effect too.
    audio_gain(up->gain, up->mongain, up->port);
}

// A frame's text as the year, day and time; 8 fields that convert whole.
int parse_timecode(const char *text, refclock_state *pp, int *syncdig) {
    char binsec[7], spare[3];
    int used = -1;
    // The widths add up to 20 characters. A failed conversion leaves the later fields of pp as
    // they were, so the caller must not use them then.
    int n = std::sscanf(text, "%6s%2d%1d%2s%3d%2d%2d%2d%n", binsec, &pp->year, syncdig, spare,
                        &pp->day, &pp->hour, &pp->minute, &pp->second, &used);
    // the last field is a decimal one too: a letter behind its digit fails
    return n == 8 && used == 20;
}

// One bit: frame alignment, the BCD groups, and the frame's time.
void irig_decode(peer *p, int bit) {
    refclock_state *pp = state_of(p);
    irig_unit *up = static_cast<irig_unit *>(pp->unit_record);

    // Bits arrive lowest first: each enters at bit 9 and moves down, so after ten bits the oldest
    // is at bit 0.
    up->frame_bits >>= 1;
    if (bit == IRIG_BIT1) up->frame_bits |= 0x200;
    // Two position bauds in a row occur where a frame begins, and the second starts on the second,
    // at prvstamp. If bitcnt was not already 1, bits were lost or added.
    if (bit == IRIG_BITP && up->lastbit == IRIG_BITP) {
        if (up->bitcnt != 1) up->errflg |= IRIG_ERR_SYNC;
        up->bitcnt = 1;
        up->refstamp = up->prvstamp;
    }
    up->lastbit = bit;

    if (up->bitcnt % 10 == 0) {
        static const char hexchar[] = "0123456789abcdef";
        u_int32 group = up->frame_bits;
        // The first group starts with the reference baud, so its digits sit one bit higher than in
        // the other groups.
        if (up->bitcnt == 10) group >>= 1;
        // The text is filled from its end, as the seconds come first: for second 23 the 3 goes to
        // place 19 and the 2 to place 18. The test stops a misaligned frame from writing before
        // the start.
        if (up->code_index >= 2) {
            up->timecode[--up->code_index] = hexchar[group & 0xf];
            up->timecode[--up->code_index] = hexchar[(group >> 5) & 0xf];
        }
    }

    if (up->bitcnt == 0) {
        up->code_index = 20;
        int syncdig = 0;
        pp->leap = parse_timecode(up->timecode, pp, &syncdig) ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        // A frame lasts one second with decim 1 and ten with decim 10, so after second 55 the next
        // is expected to read 56 or 5.
        up->second = (up->second + up->decim) % 60;
        if (pp->day == 0 || (pp->year != 0 && syncdig == 0)) up->errflg |= IRIG_ERR_SIGNAL;
        if (pp->second != up->second) up->errflg |= IRIG_ERR_CHECK;
        up->second = pp->second;

        // a text that did not convert leaves fields of an earlier frame: no
        // sample from them
        if (up->errflg == 0 && up->tc == LONGEST_TC && pp->leap != LEAP_NOTINSYNC) {
            pp->last_reference = pp->last_receive;
            pp->last_receive = up->refstamp;
            if (!refclock_process(pp)) refclock_report(p, clk_bad_time);
        }
        int n = std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode),
                              "%02x %02d %03d %02d:%02d:%02d %4.0f %3d %6.3f %2d %6.2f %6.1f %s",
                              up->errflg, pp->year, pp->day, pp->hour, pp->minute, pp->second,
                              up->maxsignal, up->gain, up->modndx, up->tc,
                              up->exing * 1e6 / SECOND, up->freq * 1e6 / SECOND,
                              dolfptoa(pp->last_receive.l_ui, pp->last_receive.l_uf, 0, 6, 0));
        pp->lencode = n < 0 ? 0 : std::min(n, static_cast<int>(sizeof(pp->a_lastcode)) - 1);
        up->errflg = 0;
        if (pp->fudge_flags & CLK_FLAG4) {
            record_clock_stats(&p->srcadr, pp->a_lastcode);
            if (debug) mprintf("irig %s\n", pp->a_lastcode);
        }
    }
    up->bitcnt = (up->bitcnt + 1) % 100;
}

int irig_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    int fd = audio_init("/dev/audio", 320, unit);
    if (fd < 0) return 0;
    if (debug) audio_show();
    if (!serial_register(p, fd, sizeof(irig_unit), irig_receive)) return 0;
    // Must come before any samples are handled: irig_base divides by tc and irig_rf by decim, and
    // neither may be zero.
    irig_setup(p, static_cast<irig_unit *>(pp->unit_record));
    return 1;
}

void irig_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    if (pp->ring_put == pp->ring_get) {
        refclock_report(p, clk_no_reply);
        return;
    }
    refclock_receive(p);
    // With flag 4 irig_decode has already logged every frame, so the poll would only repeat the
    // last one.
    if (!(pp->fudge_flags & CLK_FLAG4)) {
        record_clock_stats(&p->srcadr, pp->a_lastcode);
        if (debug) mprintf("irig %s\n", pp->a_lastcode);
    }
    pp->polls++;
}

}  // namespace

void irig_setup(peer *p, irig_unit *up) {
    refclock_state *pp = state_of(p);
    p->precision = -17;
    pp->description = "Generic IRIG Audio Driver";
    std::memcpy(&pp->refid, "IRIG", 4);
    up->tc = SHORTEST_TC;
    up->decim = 1;
    up->gain = DEFGAIN;
    audio_ulaw_table(up->comp);
    up->tick = audio_sample_period();
}

void irig_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = state_of(p);
    irig_unit *up = static_cast<irig_unit *>(pp->unit_record);

    up->timestamp = audio_first_sample(rb);
    for (int i = 0; i < rb->recv_length; i++) {
        double sample = up->comp[~rb->recv_buffer[i] & 0xff];
        up->phase += (up->freq + clock_codec) / SECOND;
        // The phase decides how often the sample is used: a count of 0 drops it and one above 1
        // repeats it, which keeps the decoder in step with the signal.
        for (int n = audio_sample_clock(&up->phase, pp->fudgetime2 / 1e6); n > 0; n--)
            irig_rf(p, sample);
        L_ADD(&up->timestamp, &up->tick);

        up->seccnt = (up->seccnt + 1) % SECOND;
        if (up->seccnt == 0) {
            // The stronger band of the last second selects the format, and the delay must change
            // with it, or the timestamps would shift by the difference of 2.44 ms.
            if (up->irig_b > up->irig_e) {
                up->decim = 1;
                up->fdelay = IRIG_B_DELAY + BAUDRATE_DELAY;
            } else {
                up->decim = 10;
                up->fdelay = IRIG_E_DELAY + BAUDRATE_DELAY;
            }
            up->irig_b = up->irig_e = 0;
            irig_gain(p);
        }
    }
    up->port = (pp->fudge_flags & CLK_FLAG2) ? AUDIO_LINE_IN : AUDIO_MICROPHONE;
    up->mongain = (pp->fudge_flags & CLK_FLAG3) ? 127 : 0;
}

const refclock_driver refclock_irig = {irig_start, serial_shutdown, irig_poll, nullptr,
                                       nullptr,    nullptr,       nullptr};
