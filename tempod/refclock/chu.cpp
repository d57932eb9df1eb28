// Type 7, the CHU decoder (see chu.h).
#include "chu.h"

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"
#include "serial_clock.h"
#include "stats.h"
#include "timer.h"

// Band-pass, 8th order, around the two FSK tones.
const double chu_bpf_a[9] = {0,        0.7315738, 3.522634, 1.879165, 4.644557,
                             1.645032, 2.704384,  0.488486, 0.5844676};
// The numerator is symmetric, b[k] = b[8 - k]. In the denominator above, a[0] is a placeholder
// that audio_iir never reads.
const double chu_bpf_b[9] = {0.006176213, 0.003156599, 0.007567487, 0.00434458, 0.01190128,
                             0.00434458,  0.007567487, 0.003156599, 0.006176213};

namespace {

constexpr int SECOND = 8000;
constexpr double BAUD = 300;
// 11 bits at 300 baud, 36.7 ms: a start bit, eight data bits and two stop bits.
constexpr double CHAR = 11. / BAUD;         // one character, s
constexpr double FUDGE = (170 + 0.8 + 4.7 + 1.3) / 1000;  // fixed delay, s
constexpr double LIMIT = 1000;              // soft limiter
constexpr double SPAN = 800;                // least span of a character
// Five octet pairs score -8 to 8 each, so a perfect burst reaches 40 and each wrong bit costs 2:
// 28 still admits six wrong bits.
constexpr int DISTANCE_A = 28;              // format A burst distance at least
constexpr int MINCHARS = 9;                 // a shorter burst is a runt
// Out of 16 for two octets, so up to four wrong bits pass.
constexpr int MINSYNC = 8;                  // format A framing distance at least
constexpr int MINSTAMP = 20;                // time stamps needed for a sample
constexpr int MINMETRIC = 50;               // metric needed for sync and samples
constexpr int MAXSTAMP = CHU_MAXSTAGE - 1;  // time stamps handed over, at most
constexpr int MAXCLIP = 100;
constexpr int MAXGAIN = 255;
constexpr int DEFGAIN = 127;
// 11 bits at eight decisions each. As a multiple of 8, it ends the countdown in chu_rf on the same
// phase it began at.
constexpr int HOLDOFF = 88;                 // decisions of one character
const double qsy[CHU_NCHAN] = {3.330, 7.850, 14.670};  // MHz
const char hexchar[] = "0123456789abcdef";

// The raised-cosine low-pass, symmetric: c[26 - k] = c[k].
const double lpf_half[14] = {0.02538771, 0.1084671, 0.2003159, 0.2985303, 0.4003697,
                             0.5028552,  0.6028795, 0.6973249, 0.7831828, 0.8576717,
                             0.9183463,  0.9631951, 0.9907208, 1.0};

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }
chu_unit *unit_of(peer *p) { return static_cast<chu_unit *>(state_of(p)->unit_record); }

// Folds the index about the centre tap 13: k = 14 gives lpf_half[12], k = 26 gives lpf_half[0].
double lpf_coef(int k) { return k <= 13 ? lpf_half[k] : lpf_half[26 - k]; }

// One sample into a survivor's register: its character, span and
// likelihood.
void chu_uart(chu_surv *sp, double sample) {
    // The newest sample waits in shift[0] and takes no part yet; the character is judged on the
    // eleven older ones, shift[1] (latest) to shift[11] (earliest).
    for (int i = 11; i > 0; i--) sp->shift[i] = sp->shift[i - 1];
    sp->shift[0] = sample;
    double es_max = -1e6, es_min = 1e6;
    for (int i = 1; i < 12; i++) {
        if (sp->shift[i] > es_max) es_max = sp->shift[i];
        if (sp->shift[i] < es_min) es_min = sp->shift[i];
    }
    double span = es_max - es_min;
    // The slicing level follows the character's own extremes, so it adapts to the signal's
    // strength and to an offset.
    double slice = es_min + .45 * span;
    sp->span = span;
    sp->uart = 0;
    // The latest bit ends up in bit 10 and the earliest in bit 0: the stop bits are bits 10 and 9,
    // the start bit is bit 0, and the data in bits 1 to 8 already have their least significant bit
    // lowest.
    for (int i = 1; i < 12; i++) {
        sp->uart <<= 1;
        if (sp->shift[i] > slice) sp->uart |= 1;
    }
    // Sums how far each sample lies from the wrong extreme. Stop and start bits are measured
    // against the level they must have, data bits against the level they were sliced to. Eleven
    // ideal samples give 11 * span, hence a likelihood of 1; a flat line gives 0 rather than a
    // division by zero.
    double dist = 0;
    for (int i = 1; i < 12; i++) {
        if (i == 1 || i == 2)
            dist += sp->shift[i] - es_min;
        else if (i == 11)
            dist += es_max - sp->shift[i];
        else if (sp->shift[i] > slice)
            dist += sp->shift[i] - es_min;
        else
            dist += es_max - sp->shift[i];
    }
    sp->dist = span > 0 ? dist / (11 * span) : 0;
}

// The modem: band-pass, limiter, discriminator, low-pass, and a character
// decision once a bit at the decision phase.
void chu_rf(peer *p, double sig) {
    chu_unit *up = unit_of(p);
    double s = audio_iir(chu_bpf_a, chu_bpf_b, 8, up->bpf, sig);
    s = std::clamp(s, -LIMIT, LIMIT);

    // disc is a ring of ten, so the slot about to be overwritten holds the sample from 10 samples
    // (1.25 ms) ago. The product of the two depends on the tone's frequency, which is what tells
    // mark from space.
    double d = up->disc[up->discptr] * -s;
    up->disc[up->discptr] = s;
    up->discptr = (up->discptr + 1) % 10;
    // The signed root brings the product of two samples back to the scale of one.
    double disc = d >= 0 ? std::sqrt(d) : -std::sqrt(-d);

    for (int k = 26; k > 0; k--) up->lpf[k] = up->lpf[k - 1];
    up->lpf[0] = disc * lpf_coef(0);
    double lpf = up->lpf[0];
    for (int k = 1; k < 27; k++) lpf += lpf_coef(k) * up->lpf[k];

    // Decisions come at 2400 a second, eight to a bit. That is 3.33 samples, so the remainder is
    // carried over and the gaps are a mix of 3 and 4 samples.
    up->baud += 1. / SECOND;
    if (up->baud <= 1. / (BAUD * 8.)) return;
    up->baud -= 1. / (BAUD * 8.);

    // The eight survivors take the decisions in turn, so each sees one sample per bit at its own
    // phase.
    up->decptr = (up->decptr + 1) % 8;
    chu_surv *sp = &up->surv[up->decptr];
    sp->cstamp = up->timestamp;
    chu_uart(sp, -lpf * 6);
    // After a character the survivors go on filling, but none is read until 88 decisions have
    // passed; otherwise the same character would be decoded again from a neighbouring phase.
    if (up->dbrk > 0) {
        up->dbrk--;
        if (up->dbrk > 0) return;
        up->decpha = up->decptr;
    }
    if (up->decptr != up->decpha) return;

    // Picks the likeliest survivor among those with a valid frame and enough span. Mask 0x601
    // covers both stop bits and the start bit, and 0x600 asks for stop bits high and start bit
    // low.
    double dist = 0;
    int j = -1;
    for (int i = 0; i < 8; i++) {
        sp = &up->surv[i];
        if ((sp->uart & 0x601) != 0x600 || sp->span < SPAN) continue;
        if (sp->dist > dist) {
            dist = sp->dist;
            j = i;
        }
    }
    if (j < 0) return;
    sp = &up->surv[j];
    up->maxsignal = sp->span;
    // Drops the start bit and keeps the eight data bits. The stamp is that of the chosen
    // survivor's last decision, not of the current sample.
    chu_decode(p, (sp->uart >> 1) & 0xff, sp->cstamp);
    up->dbrk = HOLDOFF;
}

// Once a second of audio: keep clipping rare.
void chu_gain(peer *p) {
    chu_unit *up = unit_of(p);
    // Between 1 and MAXCLIP clipped samples the gain stays put, which keeps it from hunting up and
    // down.
    if (up->clipcnt == 0) {
        up->gain += 4;
        if (up->gain > MAXGAIN) up->gain = MAXGAIN;
    } else if (up->clipcnt > MAXCLIP) {
        up->gain -= 4;
        if (up->gain < 0) up->gain = 0;
    }
    // Called even when the gain is unchanged, because this is also where a new port or monitor
    // gain set by chu_audio_receive takes effect.
    audio_gain(up->gain, up->mongain, up->port);
    up->clipcnt = 0;
}

void chu_audio_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = state_of(p);
    chu_unit *up = unit_of(p);
    up->timestamp = audio_first_sample(rb);
    for (int i = 0; i < rb->recv_length; i++) {
        // The octet is complemented before the table lookup; the mask keeps the promoted value
        // within 0 to 255.
        double sample = up->comp[~rb->recv_buffer[i] & 0xff];
        if (sample > LIMIT * 6) {
            sample = LIMIT * 6;
            up->clipcnt++;
        } else if (sample < -LIMIT * 6) {
            sample = -LIMIT * 6;
            up->clipcnt++;
        }
        chu_rf(p, sample);
        // Advanced after the sample is used, so that chu_rf and chu_decode see the time of the
        // sample in hand.
        L_ADD(&up->timestamp, &up->tick);
        // The count carries on across buffers, so the gain step comes every 8000 samples whatever
        // the buffer size.
        up->seccnt = (up->seccnt + 1) % SECOND;
        if (up->seccnt == 0) chu_gain(p);
    }
    up->port = (pp->fudge_flags & CLK_FLAG2) ? AUDIO_LINE_IN : AUDIO_MICROPHONE;
    up->mongain = (pp->fudge_flags & CLK_FLAG3) ? 127 : 0;
}

// The modem's characters: every octet of a read, in order, stamped with
// the read's arrival.
void chu_serial_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    chu_unit *up = unit_of(p);
    // chu_decode measures gaps on up->timestamp, so it must be set first. Within one read the gap
    // after the first character is then zero.
    up->timestamp = rb->recv_time;
    for (int i = 0; i < rb->recv_length; i++) chu_decode(p, rb->recv_buffer[i], rb->recv_time);
}

// The trace line of a burst: the head, then the characters in hex; within
// its 80 characters.
void chu_trace(peer *p, const char *head) {
    refclock_state *pp = state_of(p);
    chu_unit *up = unit_of(p);
    char tbuf[80];
    int n = std::snprintf(tbuf, sizeof(tbuf), "%s", head);
    // snprintf returns the length it wanted, so n can pass the buffer's end; the test before each
    // write stops the loop before the remaining size could wrap round.
    for (int i = 0; i < up->ndx && n >= 0 && n < static_cast<int>(sizeof(tbuf)) - 1; i++)
        n += std::snprintf(tbuf + n, sizeof(tbuf) - static_cast<size_t>(n), "%02x",
                           up->cbuf[i] & 0xff);
    if (pp->fudge_flags & CLK_FLAG4) record_clock_stats(&p->srcadr, tbuf);
    if (debug) mprintf("%s\n", tbuf);
}

// A format A burst of nchar characters: framing phase, second number, time
// stamps, and the votes of the matrix.
void chu_a(peer *p, int nchar) {
    refclock_state *pp = state_of(p);
    chu_unit *up = unit_of(p);

    // Looks for the burst's true start: one character lost (k = -1), in place (0) or one extra in
    // front (1). In both copies the low digits of the first and fifth characters must read 6 and
    // 3. Characters outside the burst count as 0, and a full match scores 16.
    int val = 0, k = 0;
    for (int i = -1; i < 2; i++) {
        int temp = (i < 0 ? 0 : up->cbuf[i] & 0xf) << 4 | (up->cbuf[i + 4] & 0xf);
        int temp2 = (up->cbuf[i + 5] & 0xf) << 4 | (i + 9 < nchar ? up->cbuf[i + 9] & 0xf : 0);
        int j = chu_dist(temp, 0x63) + chu_dist(temp2, 0x63);
        if (j > val) {
            val = j;
            k = i;
        }
    }
    up->syndist = val;

    // The seconds digit is the high half of the fifth character. It counts only when it is 2 to 9
    // and both copies agree; 0 means unknown.
    int s = (up->cbuf[k + 4] >> 4) & 0xf;
    if (s < 2 || s > 9 || k + 9 >= nchar || s != ((up->cbuf[k + 9] >> 4) & 0xf)) s = 0;

    char head[48];
    std::snprintf(head, sizeof(head), "chuA %04x %4.0f %2d %2d %2d %2d %1d ", up->status,
                  up->maxsignal, nchar, up->burdist, k, up->syndist, s);
    chu_trace(p, head);

    if (up->syndist < MINSYNC) {
        up->status |= CHU_AFRAME;
        return;
    }
    // Without a seconds digit the burst gives no time stamps, but its other digits still vote
    // below.
    if (s == 0) {
        up->status |= CHU_AFORMAT;
    } else {
        up->status |= CHU_AVALID;
        up->second = pp->second = 30 + s;
        // Each stamp less its character's place in the minute estimates the arrival of the
        // minute's start, so all bursts of a minute become comparable. Character 3 of the burst at
        // second 35 (k = 0) has 35 + 3 * 0.0367 = 35.11 s taken off.
        l_fp offset = dtolfp(30 + s);
        const l_fp charstamp = up->charstamp;
        int i = 0;
        // An extra leading character is skipped; after a lost one, the first character held is
        // really the second and is due one character time later.
        if (k == 1)
            i = 1;
        else if (k == -1)
            L_ADD(&offset, &charstamp);
        for (; i < nchar && i < k + 10; i++) {
            l_fp ts = up->cstamp[i];
            L_SUB(&ts, &offset);
            up->tstamp[up->ntstamp] = ts;
            L_ADD(&offset, &charstamp);
            // The count stops at MAXSTAMP, so further stamps overwrite that one slot, which is
            // never handed over.
            if (up->ntstamp < MAXSTAMP) up->ntstamp++;
        }
        while (up->prevsec < s) {
            for (int j = 15; j > 0; j--) {
                up->decode[9][j] = up->decode[9][j - 1];
                up->decode[19][j] = up->decode[19][j - 1];
            }
            up->decode[9][0] = up->decode[19][0] = 0;
            up->prevsec++;
        }
    }
    // Each character fills two rows, low digit first; rows 0-9 are the first copy, 10-19 the
    // repeat. With the first character lost, r starts at 2; with one extra, at -2, which passes
    // over it.
    int r = -2 * k;
    for (int j = 0; j < nchar; j++) {
        if (r >= 0 && r < 19) {
            up->decode[r][up->cbuf[j] & 0xf]++;
            up->decode[r + 1][(up->cbuf[j] >> 4) & 0xf]++;
        }
        r += 2;
    }
    // Counts only bursts that voted, since chu_major measures its majority against it.
    up->burstcnt++;
}

// A format B burst: only a perfect one is used.
void chu_b(peer *p, int nchar) {
    refclock_state *pp = state_of(p);
    chu_unit *up = unit_of(p);

    char head[32];
    std::snprintf(head, sizeof(head), "chuB %04x %4.0f %2d %2d ", up->status, up->maxsignal,
                  nchar, -up->burdist);
    chu_trace(p, head);

    // -40 needs five exactly complemented pairs, so a burst that passes has at least ten
    // characters.
    if (up->burdist > -40) {
        up->status |= CHU_BFRAME;
        return;
    }
    char tbuf[11];
    // The low half of an octet is sent first: octets 0x02 0x42 become the digits "2024".
    for (int i = 0; i < 5; i++) {
        tbuf[2 * i] = hexchar[up->cbuf[i] & 0xf];
        tbuf[2 * i + 1] = hexchar[(up->cbuf[i] >> 4) & 0xf];
    }
    tbuf[10] = '\0';
    if (std::sscanf(tbuf, "%1x%1d%4d%2d%2x", reinterpret_cast<unsigned *>(&up->leap), &up->dut,
                    &pp->year, &up->tai, reinterpret_cast<unsigned *>(&up->dst)) != 5) {
        up->status |= CHU_BFORMAT;
    } else {
        up->status |= CHU_BVALID;
        // Bit 3 of the first digit is the sign of the UT1 correction read after it.
        if (up->leap & 0x8) up->dut = -up->dut;
    }
}

// The burst collected so far, by its halves' distance.
void chu_burst(peer *p) {
    chu_unit *up = unit_of(p);
    if (up->ndx < MINCHARS) {
        up->status |= CHU_RUNT;
        return;
    }
    // Format A repeats its five octets, which drives the sum towards 40; format B sends their
    // complement, towards -40. With nine characters only four pairs exist, so a format A burst of
    // that length may have two wrong bits.
    int b = 0;
    for (int i = 0; i < 5 && i < up->ndx - 5; i++) b += chu_dist(up->cbuf[i], up->cbuf[i + 5]);
    up->burdist = b;
    if (b >= DISTANCE_A) {
        chu_a(p, up->ndx);
    } else if (b <= -DISTANCE_A) {
        chu_b(p, up->ndx);
    } else {
        up->status |= CHU_NOISE;
        return;
    }
    // Reached for either format, even if chu_a or chu_b turned the burst down, but not for runts
    // or noise.
    if (p->last_poll != current_time) p->next_poll = current_time + 10;
}

int chu_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    int fd_audio = audio_init("/dev/audio", 240, unit);
    int fd = fd_audio;
    if (fd_audio >= 0 && debug) audio_show();
    if (fd_audio < 0) {
        char device[20];
        std::snprintf(device, sizeof(device), "/dev/chu%d", unit);
        fd = refclock_open(device, B300, LINE_RAW);
        if (fd <= 0) return 0;
    }
    if (!serial_register(p, fd, sizeof(chu_unit), chu_receive)) return 0;
    chu_unit *up = static_cast<chu_unit *>(pp->unit_record);
    // Must come before the radio start: tuning replaces the plain "CHU" identifier set here by one
    // with the channel number.
    chu_setup(p, up, fd_audio);
    audio_radio_start(p, &up->fd_icom, [p] { return chu_newchan(p, 0); });
    return 1;
}

// A null unit means the start failed early. The radio's line is this driver's own, so it is closed
// here before the unit is given up.
void chu_shutdown(int unit, peer *p) {
    chu_unit *up = unit_of(p);
    if (up == nullptr) return;
    if (up->fd_icom > 0) close(up->fd_icom);
    serial_shutdown(unit, p);
}

// Polls are only counted; samples leave from chu_second when a minute ends.
void chu_poll(int unit, peer *p) {
    (void)unit;
    state_of(p)->polls++;
}

}  // namespace

void chu_setup(peer *p, chu_unit *up, int fd_audio) {
    refclock_state *pp = state_of(p);
    p->precision = -10;
    pp->description = "CHU Audio/Modem Receiver";
    // Four octets take in the terminating zero, so the reference identifier is fully set.
    std::memcpy(up->ident, "CHU", 4);
    std::memcpy(&pp->refid, up->ident, 4);
    up->charstamp = dtolfp(CHAR);
    up->fd_audio = fd_audio;
    up->gain = DEFGAIN;
    audio_ulaw_table(up->comp);
    up->tick = audio_sample_period();
}

void chu_receive(recvbuf *rb) {
    if (unit_of(rb->recv_peer)->fd_audio > 0)
        chu_audio_receive(rb);
    else
        chu_serial_receive(rb);
}

void chu_decode(peer *p, int hexhex, l_fp cstamp) {
    chu_unit *up = unit_of(p);
    l_fp gap = up->timestamp;
    // The very first character has no predecessor and gets a gap of zero.
    if (L_ISZERO(&up->laststamp)) up->laststamp = up->timestamp;
    L_SUB(&gap, &up->laststamp);
    up->laststamp = up->timestamp;
    double g = lfptod(gap);
    // A silence over 0.40 s ends a burst, which is decoded before the new character is stored. A
    // gap over 0.092 s is too long inside a burst, so what came before is dropped undecoded. As
    // the end shows only at the next character, chu_second must flush a minute's last burst.
    if (g > 11 * CHAR) {
        chu_burst(p);
        up->ndx = 0;
    } else if (g > 2.5 * CHAR) {
        up->ndx = 0;
    }
    // Characters beyond the buffer are dropped, yet they have moved laststamp on, so the end of
    // the burst is still found.
    if (up->ndx < CHU_BURST) {
        up->cbuf[up->ndx] = hexhex & 0xff;
        up->cstamp[up->ndx] = cstamp;
        up->ndx++;
    }
}

int chu_dist(int x, int y) {
    int diff = (x ^ y) & 0xff;
    // Equal octets give 8, complements -8, and each differing bit takes off 2: 0x63 against 0x62
    // gives 6.
    return 8 - 2 * __builtin_popcount(static_cast<unsigned>(diff));
}

int chu_major(peer *p) {
    refclock_state *pp = state_of(p);
    chu_unit *up = unit_of(p);
    char code[10];
    int metric = 0;
    for (int i = 0; i < 9; i++) {
        int val1 = 0, k = 0;
        for (int j = 0; j < 16; j++) {
            // Both copies of a digit vote together, so a burst gives it at most two votes.
            int val2 = up->decode[i][j] + up->decode[i + 10][j];
            if (val2 > val1) {
                val1 = val2;
                k = j;
            }
        }
        // The winner needs more than half of the possible votes: with 8 bursts, at least 9 of 16.
        // No bursts at all fails here too, as 0 <= 0.
        if (val1 <= up->burstcnt) up->status |= CHU_DECODE;
        metric += val1;
        code[i] = hexchar[k];
    }
    code[9] = '\0';
    unsigned synchar;
    // The scan writes straight into the clock state even when the digits are doubtful; chu_second
    // uses them for a sample only if CHU_DECODE stayed clear.
    if (std::sscanf(code, "%1x%3d%2d%2d", &synchar, &pp->day, &pp->hour, &pp->minute) != 4)
        up->status |= CHU_DECODE;
    if (up->ntstamp < MINSTAMP) up->status |= CHU_STAMP;
    return metric;
}

void chu_second(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    chu_unit *up = unit_of(p);

    // chu_a sets this counter from the signal; without one it runs on, so the minute's work is
    // done every 60 calls regardless.
    up->second = (up->second + 1) % 60;
    if (up->second != 0) return;

    // The order matters: the flushed burst may add votes and stamps, chu_major then counts them,
    // and the quality bits below read the status both leave.
    chu_burst(p);
    long minset = (static_cast<long>(current_time - p->update) + 30) / 60;
    double metric = chu_major(p);
    int qual = 0;
    if (up->status & (CHU_BFRAME | CHU_AFRAME)) qual |= 0x1;
    if (up->status & (CHU_BFORMAT | CHU_AFORMAT)) qual |= 0x2;
    if (up->status & CHU_DECODE) qual |= 0x4;
    if (up->status & CHU_STAMP) qual |= 0x8;
    // Gaining sync takes a valid format B burst. The flag outlives the status reset below, so
    // later minutes can do without one.
    if ((up->status & CHU_BVALID) && metric >= MINMETRIC) up->status |= CHU_INSYNC;

    char synchar = ' ', leapchar = ' ';
    if (!(up->status & CHU_INSYNC)) {
        pp->leap = LEAP_NOTINSYNC;
        synchar = '?';
    } else if (up->leap & 0x2) {
        pp->leap = LEAP_ADDSECOND;
        leapchar = 'L';
    } else if (up->leap & 0x4) {
        pp->leap = LEAP_DELSECOND;
        leapchar = 'l';
    } else {
        pp->leap = LEAP_NOWARNING;
    }
    int n = std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode),
                          "%c%1X %04d %03d %02d:%02d:%02d %c%x %+d %ld %d %s %.0f %d", synchar, qual,
                          pp->year, pp->day, pp->hour, pp->minute, pp->second, leapchar, up->dst,
                          up->dut, minset, up->gain, up->ident, metric, up->ntstamp);
    // snprintf reports the untruncated length, so it is capped to what the buffer holds.
    pp->lencode = n < 0 ? 0 : std::min(n, static_cast<int>(sizeof(pp->a_lastcode)) - 1);

    if ((up->status & CHU_INSYNC) && !(up->status & (CHU_DECODE | CHU_STAMP)) &&
        metric > MINMETRIC) {
        u_int32 minute_start;
        // The signal's day, hour and minute are placed in a year with the help of the first
        // stamp's seconds.
        if (!clocktime(pp->day, pp->hour, pp->minute, 0, 0, up->tstamp[0].l_ui, &pp->year_start,
                       &minute_start)) {
            up->errflg = clk_bad_time;
        } else {
            l_fp offset;
            offset.l_ui = minute_start;
            offset.l_uf = 0;
            // Every stamp estimates the same instant, the minute's start, so all are paired with
            // one offset; the fixed delay is 176.8 ms plus the configured fudge.
            for (int i = 0; i < up->ntstamp; i++)
                refclock_process_offset(pp, offset, up->tstamp[i], FUDGE + pp->fudgetime1);
            pp->last_reference = up->timestamp;
            refclock_receive(p);
        }
    }
    if (metric > 0) record_clock_stats(&p->srcadr, pp->a_lastcode);
    if (debug) mprintf("chu: timecode %d %s\n", pp->lencode, pp->a_lastcode);

    // Comes before the reset, as it rates the channel just heard by this minute's metric.
    chu_newchan(p, metric);
    up->ndx = up->prevsec = 0;
    up->burstcnt = up->ntstamp = 0;
    up->status &= CHU_INSYNC | CHU_METRIC;
    std::memset(up->decode, 0, sizeof(up->decode));
    if (up->errflg) {
        refclock_report(p, up->errflg);
        up->errflg = 0;
    }
}

int chu_newchan(peer *p, double met) {
    refclock_state *pp = state_of(p);
    chu_unit *up = unit_of(p);
    if (up->fd_icom <= 0) return 0;

    // up->chan is still the channel heard during the past minute; its score is the sum of its last
    // three metrics, so one faded minute does not discard it.
    chu_station *sp = &up->mitig[up->chan];
    sp->integ[sp->iptr] = met;
    sp->metric = sp->integ[0] + sp->integ[1] + sp->integ[2];
    sp->probe = 0;
    sp->iptr = (sp->iptr + 1) % 3;

    double metric = 0;
    // probe counts the calls since a channel was last heard; the one just rated comes out at 1.
    for (int i = 0; i < CHU_NCHAN; i++) {
        sp = &up->mitig[i];
        sp->probe++;
        if (sp->metric > metric) {
            metric = sp->metric;
            up->chan = i;
            up->status |= CHU_METRIC;
        }
    }
    // Every fifth call, or whenever no channel scores, the one unheard longest is tried instead of
    // the best, since a channel gets a new rating only by being tuned. With nothing received, the
    // radio steps through channels 0, 1, 2 and round again.
    up->dwell = (up->dwell + 1) % 5;
    if (up->dwell == 0 || metric == 0) {
        int most = 0;
        for (int i = 0; i < CHU_NCHAN; i++) {
            if (up->mitig[i].probe > most) {
                most = up->mitig[i].probe;
                up->chan = i;
            }
        }
    }
    // The radio is set 1 kHz above the carrier, 3.331 for 3.330 MHz. Bit 0x80 of the ttl chose the
    // line speed and is masked off.
    int rval = icom_freq(up->fd_icom, static_cast<int>(p->ttl & 0x7f), qsy[up->chan] + 0.001);
    std::snprintf(up->ident, sizeof(up->ident), "CHU%d", up->chan);
    std::memcpy(&pp->refid, up->ident, 4);
    std::memcpy(&p->refid, up->ident, 4);
    // Clearing the flag makes the loss of all channels reported once, not every minute; it is
    // armed again when a channel scores.
    if (metric == 0 && (up->status & CHU_METRIC)) {
        up->status &= ~CHU_METRIC;
        refclock_report(p, clk_bad_signal);
    }
    return rval;
}

const refclock_driver refclock_chu = {chu_start, chu_shutdown, chu_poll,  nullptr,
                                      nullptr,   nullptr,      chu_second};
