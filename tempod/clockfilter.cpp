// Packet processing and the clock filter (see clockfilter.h).
#include "clockfilter.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "events.h"
#include "interface.h"
#include "logging.h"
#include "loopfilter.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "select.h"
#include "stats.h"
#include "timer.h"
#include "transmit.h"

// Turns accepted packets into samples and samples into a peer's offset, delay, dispersion and
// jitter. process_packet copies the header into the peer, tests it, computes offset and delay for
// the mode in use and hands the result to clock_filter. That function stores it in a ring of eight
// stages, orders the stages and derives the estimates from the best ones. Ring position, last
// update and last used sample live in the peer and link one call to the next. Selection, events
// and poll changes are reached through the filter_calls table, so they can be replaced.
static void clock_select_default(void) { clock_select(); }
static void report_event_default(int code, struct peer *p, const char *text) {
    report_event(code, p, text);
}
static void poll_update_default(struct peer *p, u_char mpoll) { poll_update(p, mpoll); }

const filter_calls_t filter_calls_default = {clock_select_default, report_event_default,
                                             poll_update_default};
filter_calls_t filter_calls = filter_calls_default;

static void event_text(int code, struct peer *p, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static void event_text(int code, struct peer *p, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // Longer texts are cut at 255 characters and still terminated.
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    filter_calls.report_event(code, p, buf);
}

// a - b as signed seconds (64-bit two's complement difference).
static double lfp_diff(const l_fp &a, const l_fp &b) {
    // Subtracting in fixed point before the conversion keeps the low bits, which a double holding
    // a whole 64-bit time stamp would lose. The difference also stays right when the seconds wrap.
    l_fp d = a;
    L_SUB(&d, &b);
    return lfptod(d);
}

void process_packet(struct peer *peer, struct pkt *pkt, u_int) {
    sys_processed++;
    peer->processed++;

    // the header, as the peer sent it
    double p_del = pkt->rootdelay / 65536.0;
    // The field counts 1/65536 s, so 32768 gives 0.5 s.
    double p_disp = pkt->rootdisp / 65536.0;
    double p_offset = 0;
    int pleap = PKT_LEAP(pkt->li_vn_mode);
    int pversion = PKT_VERSION(pkt->li_vn_mode);
    int pmode = PKT_MODE(pkt->li_vn_mode);
    int pstratum = PKT_TO_STRATUM(pkt->stratum);
    l_fp p_org = pkt->org, p_rec = pkt->rec, p_xmt = pkt->xmt;

    // Recorded ahead of the header tests, so packets that fail them appear in the raw statistics
    // as well.
    record_raw_stats(&peer->srcadr, peer->dstadr != nullptr ? &peer->dstadr->sin : nullptr, &p_org,
                     &p_rec, &p_xmt, &peer->echo_rec, pleap, pversion, pmode, pstratum, pkt->ppoll,
                     pkt->precision, p_del, p_disp, pkt->refid);

    // These fields are replaced even if the tests below reject the packet. The stored stratum is
    // capped, while the tests use the uncapped pstratum.
    peer->leap = static_cast<u_char>(pleap);
    peer->stratum = static_cast<u_char>(pstratum < STRATUM_UNSPEC ? pstratum : STRATUM_UNSPEC);
    peer->pmode = static_cast<u_char>(pmode);
    peer->precision = pkt->precision;
    peer->rootdelay = p_del;
    peer->rootdisp = p_disp;
    peer->refid = pkt->refid;
    peer->reftime = pkt->reftime;

    // a reply restarts a burst that waited for it
    if (peer->retry > 0) {
        peer->retry = 0;
        if (peer->reach) {
            // The burst grows with the distance of the poll exponent from its minimum: 6 over 6
            // gives n = 1 and no burst, 8 over 6 gives n = 4 and a burst of 3, and three or more
            // steps give 8 and 7. One is taken off n for the packet just answered.
            int shift = peer->hpoll - peer->minpoll;
            int n = shift <= 0 ? 1 : shift >= 3 ? NTP_SHIFT : 1 << shift;
            peer->burst = n - 1;
        } else {
            peer->burst = NTP_IBURST;
        }
        if (peer->burst > 0) peer->next_poll = current_time;
    }
    filter_calls.poll_update(peer, peer->hpoll);

    // header tests
    if (pleap == LEAP_NOTINSYNC || pstratum < sys_floor || pstratum >= sys_ceiling)
        peer->flash |= pkt_stratum;
    // Half the root delay counts towards the limit: a delay of 4 s with a dispersion of 14 s
    // reaches 16 and fails.
    if (p_del / 2 + p_disp >= MAXDISPERSE) peer->flash |= pkt_header;
    // Tests the mask and not just the two bits set above, so bits already in flash also stop the
    // packet. It then yields no sample and does not mark the peer reachable.
    if (peer->flash & PKT_TEST_MASK) {
        peer->seldisp++;
        if (debug) std::printf("packet: flash header %04x\n", peer->flash);
        return;
    }

    // The event marks the change from unreachable to reachable, so reach must be tested before its
    // low bit is set.
    if (!peer->reach) {
        filter_calls.report_event(PEVNT_REACH, peer, nullptr);
        peer->timereach = current_time;
    }
    peer->reach |= 1;

    // offset and delay
    double t21, t34;
    if (peer->interleave == 0) {
        if (pmode == MODE_BROADCAST) {
            if (!(peer->flags & FLAG_XB)) {
                // One way only: sent at 100.000 and received at 99.990 gives +0.010. With a stored
                // delay of 0.004, the half added further down makes it +0.012.
                t34 = lfp_diff(p_xmt, peer->echo_rec);
                p_offset = t34;
            } else {
                // Here p_org is compared with the transmit and arrival times kept from the
                // previous broadcast. Both are replaced before the range test, so a rejected
                // packet still leaves the pair the next one needs.
                t34 = lfp_diff(p_org, peer->org_a);
                t21 = lfp_diff(p_org, peer->org_b);
                peer->org_a = p_xmt;
                peer->org_b = peer->echo_rec;
                if (t34 < 0 || t34 > 1.0) {
                    event_text(PEVNT_XERR, peer, "offset %.6f delay %.6f", t21, t34);
                    return;
                }
                p_offset = t21;
                peer->xleave = t34;
            }
            // The first broadcast after the client volley keeps the round
            // trip the volley measured. Twice the gap between the volley's
            // offset and this one would also hold whatever the discipline
            // has corrected in between (a client that is slewing out a
            // 20 ms offset got a "delay" of 14-32 ms on a 0.2 ms link, and
            // half of it added to every broadcast offset after).
            peer->flags &= ~FLAG_BC_VOL;
            p_offset += peer->delay / 2;
            p_del = peer->delay;
        } else {
            // Example: org 10.000, rec 10.030, xmt 10.031 and arrival 10.011 give t21 = 0.030 and
            // t34 = 0.020, hence a delay of 0.010 and an offset of 0.025.
            t34 = lfp_diff(p_xmt, peer->echo_rec);
            t21 = lfp_diff(p_rec, p_org);
            p_del = std::fabs(t21 - t34);
            p_offset = (t21 + t34) / 2.0;
        }
    } else {
        t34 = lfp_diff(p_xmt, peer->echo_rec);
        // The sign of interleave picks which of the two stored times belongs to this reply. A
        // delay outside 0 to 1 s shows a mismatch, so the packet is reported and gives no sample.
        t21 = lfp_diff(p_rec, peer->interleave > 0 ? peer->org_b : peer->org_a);
        p_del = t21 - t34;
        p_offset = (t21 + t34) / 2.0;
        if (p_del < 0 || p_del > 1.0) {
            event_text(PEVNT_XERR, peer, "t21 %.6f t34 %.6f", t21, t34);
            return;
        }
    }

    double prec = std::ldexp(1.0, sys_precision);
    // A delay below the clock's own resolution means nothing, so the precision is its floor; -20
    // stands for about 1 microsecond.
    if (p_del < prec) p_del = prec;
    p_disp = prec + std::ldexp(1.0, peer->precision) + clock_phi * p_del;
    clock_filter(peer, p_offset + peer->bias, p_del, p_disp);

    // the end of a broadcast client's volley
    if ((peer->flags & FLAG_BC_VOL) && peer->hmode == MODE_CLIENT &&
        !(peer_unfit(peer) & peer_dist)) {
        // With FLAG_SKEY the change to broadcast client waits until all bits of 0x7f00 are set;
        // until then the volley goes on in client mode.
        if (peer->flags & FLAG_SKEY) {
            if ((peer->crypto_status & 0x7f00) == 0x7f00) peer->hmode = MODE_BCLIENT;
        } else {
            peer->hmode = MODE_BCLIENT;
        }
    }
}

void clock_filter(struct peer *peer, double sample_offset, double sample_delay,
                  double sample_disp) {
    double dst[NTP_SHIFT];
    int ord[NTP_SHIFT];

    // The new sample overwrites the oldest stage. After the advance j names the oldest one left: a
    // write to stage 7 moves on to stage 0.
    int j = peer->filter_next;
    peer->filtoffset[j] = sample_offset;
    peer->filtdelay[j] = sample_delay;
    peer->filtdisp[j] = sample_disp;
    peer->filtepoch[j] = current_time;
    j = (j + 1) % NTP_SHIFT;
    peer->filter_next = j;

    // age the older stages, from the oldest (position 7) to the newest (0)
    double dtemp = clock_phi * static_cast<double>(current_time - peer->update);
    peer->update = current_time;
    const long allan = 1L << allan_xpt;
    for (int i = NTP_SHIFT - 1; i >= 0; i--) {
        // The older stages grow by the drift since the last update; the newest is skipped because
        // its dispersion is fresh.
        if (i != 0) peer->filtdisp[j] += dtemp;
        if (peer->filtdisp[j] >= MAXDISPERSE) {
            peer->filtdisp[j] = MAXDISPERSE;
            dst[i] = MAXDISPERSE;
        } else if (static_cast<long>(peer->update - peer->filtepoch[j]) > allan) {
            // Past the Allan intercept (2 to the power allan_xpt seconds) dispersion counts as
            // well, so an old sample with a low delay loses ground to newer ones.
            dst[i] = peer->filtdelay[j] + peer->filtdisp[j];
        } else {
            dst[i] = peer->filtdelay[j];
        }
        ord[i] = j;
        j = (j + 1) % NTP_SHIFT;
    }

    // by distance, only once the frequency is known; not a stable sort
    if (freq_cnt == 0) {
        for (int i = 1; i < NTP_SHIFT; i++) {
            for (int k = 0; k < i; k++) {
                if (dst[k] > dst[i]) {
                    double d = dst[k];
                    dst[k] = dst[i];
                    dst[i] = d;
                    int o = ord[k];
                    ord[k] = ord[i];
                    ord[i] = o;
                }
            }
        }
    }

    int m = 0;
    for (int i = 0; i < NTP_SHIFT; i++) {
        peer->filtorder[i] = static_cast<u_char>(ord[i]);
        // Up to two stages count with any distance below 16; further ones must also be under
        // sys_maxdist. The loop goes on after a miss because filtorder needs all eight entries.
        if (dst[i] >= MAXDISPERSE || (m >= 2 && dst[i] >= sys_maxdist)) continue;
        m++;
    }

    double jtemp = 0;
    peer->dispersion = 0;
    int k = ord[0];
    for (int i = NTP_SHIFT - 1; i >= 0; i--) {
        j = ord[i];
        // Running from last to first gives the best stage a weight of 1/2, the next 1/4 and so on.
        // Eight stages at 16 s yield 15.9375.
        peer->dispersion = NTP_FWEIGHT * (peer->dispersion + peer->filtdisp[j]);
        if (i < m) {
            double d = peer->filtoffset[j] - peer->filtoffset[k];
            jtemp += d * d;
        }
    }
    // No usable stage: offset and delay keep their old values, but the selection runs so that it
    // sees the new dispersion.
    if (m == 0) {
        peer->jitter = 0;
        filter_calls.clock_select();
        return;
    }

    // Must come before the assignment below, or the jump from the previous offset would be lost.
    double etemp = std::fabs(peer->offset - peer->filtoffset[k]);
    peer->offset = peer->filtoffset[k];
    peer->delay = peer->filtdelay[k];
    // The best stage differs from itself by zero, so m - 1 differences remain. With a single stage
    // the sum is 0 and the jitter becomes the precision.
    if (m > 1) jtemp /= m - 1;
    double prec = std::ldexp(1.0, sys_precision);
    peer->jitter = std::sqrt(jtemp) > prec ? std::sqrt(jtemp) : prec;

    // popcorn spike: far from the last offset, soon after the last sample
    long since = static_cast<long>(peer->filtepoch[k] - peer->sample_time);
    // With a jitter of 0.001 a jump of 0.004 exceeds the gate of 0.003. At hpoll 6 this holds for
    // 128 s after the last used sample; later the same jump is accepted as a real change.
    if (peer->dispersion < sys_maxdist && peer->filtdisp[k] < sys_maxdist &&
        etemp > CLOCK_SGATE * peer->jitter && static_cast<double>(since) < 2 * std::ldexp(1.0, peer->hpoll)) {
        event_text(PEVNT_POPCORN, peer, "%.6f s", etemp);
        return;
    }

    // The best stage can stay the same over several calls; this keeps one sample from being used
    // twice.
    if (peer->filtepoch[k] <= peer->sample_time) {
        if (debug > 1) std::printf("clock_filter: old sample %lu\n", current_time - peer->filtepoch[k]);
        return;
    }
    peer->sample_time = peer->filtepoch[k];
    record_peer_stats(&peer->srcadr, ctlpeerstatus(peer), peer->offset, peer->delay,
                      peer->dispersion, peer->jitter);
    if (debug)
        std::printf("clock_filter: n %d off %.6f del %.6f dsp %.6f jit %.6f\n", m, peer->offset,
                    peer->delay, peer->dispersion, peer->jitter);
    // During a burst the selection waits for the last packet, unless the system is still
    // unsynchronised, when it runs after each new sample.
    if (peer->burst == 0 || sys_leap == LEAP_NOTINSYNC) filter_calls.clock_select();
}
