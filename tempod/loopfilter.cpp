// The clock discipline (see loopfilter.h).
#include "loopfilter.h"

#include <setjmp.h>
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock_seam.h"
#include "events.h"
#include "exit_hook.h"
#include "logging.h"
#include "monitor.h"
#include "names.h"
#include "peer.h"
#include "proto.h"
#include "stats.h"
#include "stubs.h"
#include "systime.h"
#include "timer.h"
#include "transmit.h"

// --- state
int state = 0;
// local_clock writes this clamped to +-NTP_MAXFREQ, but set_freq stores what it is given, so its
// callers keep the range.
double drift_comp = 0.0;
double clock_offset = 0.0;
double last_offset = 0.0;
u_long clock_epoch = 0;
double clock_jitter = 0.0;
double clock_stability = 0.0;
int tc_counter = 0;
// Filled from clock_minstep by init_loopfilter and counted down in adj_host_clock while the state
// is EVNT_SYNC. As long as it is above 0, local_clock leaves out the FLL and PLL terms, the kernel
// call and the poll adjustment.
int freq_cnt = 0;
u_char sys_poll = NTP_MINPOLL;
// --- settings
double clock_max = 0.128;
double clock_minstep = CLOCK_MINSTEP;
double clock_panic = 1000.0;
double clock_phi = 15e-6;
u_char allan_xpt = 11;
double clock_codec = 0.0;
int allow_panic = 0;
int mode_oneset = 0;
int kern_enable = 1;
// Used together with kern_enable: the kernel carries the clock while both are nonzero. A refusal,
// a SIGSYS or a failed sigaction clears this one and leaves kern_enable, the wish, as it was.
int pll_control = 0;
int pll_status = 0;
int loop_started = 0;
int freq_set = 0;
double init_drift_comp = 0.0;
// --- huff-puff
double *sys_huffpuff = nullptr;
int sys_hufflen = 0;
int sys_huffptr = 0;
double sys_mindly = 0.0;
struct timex ntv;

// Owns the delays. Any assign may move the storage, so sys_huffpuff has to be taken from data()
// again afterwards.
static std::vector<double> huff_table;  // storage behind sys_huffpuff
static int kern_failed_logged;          // a refused ntp_adjtime was logged
static int kern_holds_ours;             // the kernel loop took a call of ours since
                                        // its frequency was last set to 0
static double kern_freq_left;           // the frequency a refusing kernel kept (s/s)
static int atexit_done;                 // stop_kern_loop registered
static sigjmp_buf env;                  // the SIGSYS guard's return point

// A double for a timex field, put in the field's range before it is
// converted (converting a value outside it is undefined): clamped to
// [lo, hi], NaN 0.
static double timex_field(double v, double lo, double hi) {
    // NaN fails both comparisons below and would come out unchanged, so it is tested first.
    if (std::isnan(v)) return 0;
    return v < lo ? lo : v > hi ? hi : v;
}
// The ranges the kernel clamps to itself: the phase offset to +-0.5 s, the
// frequency to +-500 PPM, the error estimates to 16 s (in microseconds).
static constexpr double KERN_MAXPHASE_US = 500000;
// A timex frequency is in PPM with 16 fraction bits: 500 PPM is 32768000.
static constexpr double KERN_MAXFREQ_SCALED = 500 * 65536.0;
static constexpr double KERN_MAXERROR_US = 16000000;

static void report_event_default(int code, struct peer *p, const char *text) {
    report_event(code, p, text);
}
static void poll_update_default(struct peer *p, u_char mpoll) { poll_update(p, mpoll); }
static void reinit_timer_default(void) { reinit_timer(); }

// The wrappers give the three calls one fixed signature. The loop calls through the writable copy
// below, so a caller can replace single entries and loopfilter_reset can put them back.
const loop_calls_t loop_calls_default = {report_event_default, poll_update_default,
                                         reinit_timer_default};
loop_calls_t loop_calls = loop_calls_default;

// 2^e seconds for a log2 exponent from the wire or a setting.
static double log2d(int e) { return std::ldexp(1.0, e); }

static void event_text(int code, struct peer *p, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Longer texts are cut to 255 characters. The buffer lives on this stack frame, so a replaced
// report_event must copy the text if it wants to keep it.
static void event_text(int code, struct peer *p, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    loop_calls.report_event(code, p, buf);
}

// A kernel that refuses after it took calls of ours may still run the
// clock at the frequency we gave it or its loop reached; the daemon's own
// slew, which carries the whole drift_comp, would add to it. Set it back
// to 0 where the kernel lets us; else leave what it keeps out of the slew.
// Reading (modes 0) needs no privilege.
static void release_kernel_frequency(void) {
    kern_holds_ours = 0;
    struct timex tx;
    std::memset(&tx, 0, sizeof(tx));
    if (seam_ntp_adjtime(&tx) == -1 || tx.freq == 0) return;
    // The division undoes both the 16 fraction bits and the PPM: 6553600 becomes 1e-4 s/s, which
    // is 100 PPM. The value has to be taken before the record is cleared for the second call.
    double kept = tx.freq / 65536e6;
    std::memset(&tx, 0, sizeof(tx));
    // The cleared record already holds frequency 0, so setting the mode bit alone asks for 0. If
    // the kernel accepts, the daemon's slew can carry all of drift_comp.
    tx.modes = MOD_FREQUENCY;
    if (seam_ntp_adjtime(&tx) != -1) return;
    kern_freq_left = kept;
    msyslog(LOG_NOTICE, "kernel keeps frequency %.3f PPM; the daemon's own loop allows for it",
            kept * 1e6);
}

// Every kernel call: micro-second units whatever another program left.
// A refusal (-1) is logged once and ends the kernel discipline; the loop
// goes on in the daemon.
static int kernel_call(struct timex *tx) {
    tx->modes |= MOD_MICRO;
    int rc = seam_ntp_adjtime(tx);
    if (rc == -1) {
        int err = errno;
        if (!kern_failed_logged) {
            kern_failed_logged = 1;
            errno = err;
            msyslog(LOG_ERR, "ntp_adjtime() refused: %m; kernel time discipline not used");
        }
        // Read before pll_control is cleared, since both flags decide it. A kernel that accepted
        // nothing from us, as in a failed first probe, has no frequency of ours to take back.
        bool was_in_use = pll_control && kern_holds_ours;
        pll_control = 0;
        if (was_in_use) release_kernel_frequency();
    } else if (kern_enable) {
        // With kern_enable off the call merely hands the kernel frequency 0, which is nothing to
        // release later.
        kern_holds_ours = 1;
    }
    return rc;
}

// Offsets and jitter of the kernel in seconds.
static double kernel_units(const struct timex *tx) { return (tx->status & STA_NANO) ? 1e9 : 1e6; }

static void loop_stats(double offset) {
    record_loop_stats(offset, drift_comp, clock_jitter, clock_stability, sys_poll);
}

// Each update passes the early exits, the huff-puff correction and the state machine, which sets
// the phase and a candidate frequency in freq. The kernel call may then replace both with its own
// values, and the end clamps freq into drift_comp and adjusts the poll. The peer must not be null
// once the discipline is on and quit mode is off: its delay and poll limits are read without a
// test.
int local_clock(struct peer *peer, double fp_offset) {
    // open loop
    if (!ntp_enable) {
        loop_stats(fp_offset);
        return 0;
    }
    // panic
    if (std::fabs(fp_offset) > clock_panic && clock_panic > 0 && !allow_panic) {
        event_text(EVNT_SYSFAULT, nullptr, "%+.0f s; set clock manually within %.0f s.",
                   fp_offset, clock_panic);
        return -1;
    }
    // quit mode: set once and exit; a failed setting is no success
    if (mode_oneset) {
        // A clock_max of 0 means no steps, so here too a large offset is slewed.
        bool step = std::fabs(fp_offset) > clock_max && clock_max > 0;
        int ok = step ? step_systime(fp_offset) : adj_systime(fp_offset);
        // Saved at once, because loop_stats may change errno before the failure is printed.
        int err = errno;
        loop_stats(fp_offset);
        if (ok) {
            const char *what = step ? "set" : "slew";
            msyslog(LOG_NOTICE, "tempod: time %s %+.6f s", what, fp_offset);
            std::printf("tempod: time %s %+.6fs\n", what, fp_offset);
            std::fflush(stdout);
            lib_exit(0);
        }
        errno = err;
        msyslog(LOG_ERR, "tempod: clock not adjusted by %+.6f s: %m", fp_offset);
        std::printf("tempod: clock not adjusted by %+.6fs: %s\n", fp_offset, std::strerror(err));
        std::fflush(stdout);
        lib_exit(1);
    }
    // huff-puff: correct for asymmetric delays
    if (sys_huffpuff != nullptr) {
        // The current slot keeps the smallest delay of its period and sys_mindly the smallest of
        // the whole window, so a new minimum counts at once without a rescan.
        if (peer->delay < sys_huffpuff[sys_huffptr]) sys_huffpuff[sys_huffptr] = peer->delay;
        if (peer->delay < sys_mindly) sys_mindly = peer->delay;
        // Half of the delay above the minimum is taken as the error and moves the offset against
        // its sign. With delay 0.080, minimum 0.020 and offset +0.050, c is 0.030 and the offset
        // becomes +0.020; an offset of -0.050 becomes -0.020.
        double c = (peer->delay - sys_mindly) / 2;
        if (fp_offset > 0) c = -c;
        fp_offset += c;
        if (debug) std::printf("local_clock: size %d mindly %.6f huffpuff %.6f\n", sys_hufflen,
                               sys_mindly, c);
    }
    // Taken before the clamp to the peer's limits, so that a poll changed by the clamp alone also
    // reaches poll_update at the end.
    u_char osys_poll = sys_poll;
    if (sys_poll < peer->minpoll) sys_poll = peer->minpoll;
    if (sys_poll > peer->maxpoll) sys_poll = peer->maxpoll;
    // Seconds since the last rstclock. An update that is ignored does not call it, so mu keeps
    // growing over a run of ignored updates.
    u_long mu = current_time - clock_epoch;
    double freq = drift_comp;
    int rval = 1;

    if (std::fabs(fp_offset) > clock_max && clock_max > 0) {
        // step regime
        switch (state) {
        case EVNT_SYNC:
            event_text(EVNT_SPIK, nullptr, "%+.6f s", fp_offset);
            // The state is set directly and not through rstclock: clock_epoch must stay at the
            // last good update, so that mu measures how long the large offsets have lasted. With
            // clock_minstep 300 they are ignored until 300 s have passed, and one small offset in
            // between returns to the slew branch.
            state = EVNT_SPIK;
            return 0;
        case EVNT_FREQ:
            if (mu < clock_minstep) return 0;
            // direct_freq leaves clock_epoch alone, so mu is still valid and the same test in the
            // next case passes.
            freq = direct_freq(fp_offset);
            [[fallthrough]];
        case EVNT_SPIK:
            if (mu < clock_minstep) return 0;
            [[fallthrough]];
        // EVNT_NSET and EVNT_FSET come here directly: the first offset after the start is stepped
        // without waiting for the stepout.
        default:
            if (!step_systime(fp_offset)) {
                // leave everything as it is: the next update tries again
                msyslog(LOG_ERR, "clock step of %+.6f s failed: %m", fp_offset);
                return 0;
            }
            event_text(EVNT_CLOCKRESET, nullptr, "%+.6f s", fp_offset);
            loop_calls.reinit_timer();
            tc_counter = 0;
            // The average so far came from offsets before the step, so it starts again from the
            // clock's precision.
            clock_jitter = log2d(sys_precision);
            rval = 2;
            if (state == EVNT_NSET) {
                // No frequency is known yet. The step has removed the offset, so the measuring
                // interval starts at phase 0, and the frequency and poll stages are left out.
                rstclock(EVNT_FREQ, 0);
                return rval;
            }
            rstclock(EVNT_SYNC, 0);
            break;
        }
    } else {
        // slew regime
        double d = std::fabs(fp_offset - last_offset);
        // The floor keeps the jitter from falling to 0 on equal offsets; the poll gate compares
        // against a multiple of it.
        if (d < log2d(sys_precision)) d = log2d(sys_precision);
        // A running mean of squares with weight 1/8. Jitter 1 ms and a difference of 3 ms give
        // sqrt(1 + (9 - 1) / 8), about 1.41 ms.
        clock_jitter = std::sqrt(clock_jitter * clock_jitter +
                                 (d * d - clock_jitter * clock_jitter) / CLOCK_AVG);
        switch (state) {
        case EVNT_NSET:
            // The whole first offset goes to the slew at once, so that what direct_freq later sees
            // has built up since this moment.
            adj_systime(fp_offset);
            rstclock(EVNT_FREQ, fp_offset);
            break;
        case EVNT_FREQ:
            // Until the interval is long enough, updates are dropped without moving clock_epoch,
            // so the measurement goes on.
            if (mu < clock_minstep) return 0;
            freq = direct_freq(fp_offset);
            [[fallthrough]];
        default:
            // A step does not clear this; the first update that gets here does. From then on the
            // panic threshold holds for all offsets.
            allow_panic = FALSE;
            if (freq_cnt == 0) {
                if (sys_poll >= allan_xpt) {
                    // The FLL term: the change of offset over the time it took, a quarter of it
                    // applied. clock_offset is the phase still left over, not the offset last
                    // measured. At poll 11 with mu 2048, an offset 2.048 ms above it adds 0.25
                    // PPM. Taking the longer of poll interval and mu keeps an early update from
                    // counting too much.
                    double span = log2d(sys_poll) > mu ? log2d(sys_poll) : static_cast<double>(mu);
                    freq += (fp_offset - clock_offset) / span * CLOCK_FLL;
                }
                // The PLL term: the offset integrated over mu, with mu capped at the Allan
                // intercept. At poll 6, dtemp is 4 * 16 * 64 = 4096; an offset of 1 ms after 64 s
                // adds 0.001 * 64 / 4096^2, about 0.0038 PPM.
                double etemp = log2d(allan_xpt) < mu ? log2d(allan_xpt) : static_cast<double>(mu);
                double dtemp = 4 * CLOCK_PLL * log2d(sys_poll);
                freq += fp_offset * etemp / (dtemp * dtemp);
            }
            // Has to follow the two frequency terms, since it overwrites the clock_offset that the
            // FLL term reads.
            rstclock(EVNT_SYNC, fp_offset);
            // A small offset ends the hold-off early, and the kernel and poll stages below already
            // run in this same update.
            if (std::fabs(fp_offset) < CLOCK_FLOOR) freq_cnt = 0;
            break;
        }
    }

    // kernel discipline
    if (pll_control && kern_enable && freq_cnt == 0) {
        // Reached after the hold-off; until then adj_host_clock amortises the phase itself, even
        // when the kernel loop is on.
        std::memset(&ntv, 0, sizeof(ntv));
        ntv.modes = MOD_OFFSET | MOD_MAXERROR | MOD_ESTERROR | MOD_STATUS | MOD_TIMECONST;
        ntv.offset = std::lround(timex_field(clock_offset * 1e6, -KERN_MAXPHASE_US, KERN_MAXPHASE_US));
        // In microsecond mode the kernel adds 4 to the time constant itself, so poll 6 is passed
        // as 2.
        ntv.constant = sys_poll - 4;
        // a server's root delay and dispersion reach 65536 s each
        ntv.esterror = static_cast<long>(timex_field(clock_jitter * 1e6, 0, KERN_MAXERROR_US));
        ntv.maxerror = static_cast<long>(
            timex_field((sys_rootdelay / 2 + sys_rootdisp) * 1e6, 0, KERN_MAXERROR_US));
        ntv.status = STA_PLL;
        if (pps_enable) {
            // pll_status still holds the previous call's flags, so the event is reported when PPS
            // switches and not on each update.
            if (!(pll_status & STA_PPSTIME)) event_text(EVNT_KERN, nullptr, "PPS enabled");
            ntv.status |= STA_PPSTIME | STA_PPSFREQ;
        } else {
            if (pll_status & STA_PPSTIME) event_text(EVNT_KERN, nullptr, "PPS disabled");
            ntv.status &= ~(STA_PPSTIME | STA_PPSFREQ);
        }
        if (sys_leap == 1)
            ntv.status |= STA_INS;
        else if (sys_leap == 2)
            ntv.status |= STA_DEL;
        // The call writes the kernel's own values back into ntv, and the lines below read those.
        // After a refusal pll_control is 0 and the phase and frequency computed above stay in
        // force for the daemon's slew.
        int rc = kernel_call(&ntv);
        if (rc != -1) {
            if (rc == TIME_ERROR) {
                if (pps_enable && !(ntv.status & STA_PPSSIGNAL))
                    event_text(EVNT_KERN, nullptr, "PPS no signal");
                if (debug) std::printf("kernel loop status (%s) %d %s\n", k_st_flags(ntv.status), errno,
                                       std::strerror(errno));
            }
            // TIME_ERROR is a clock state and not a refusal, so the returned values are used in
            // that case too.
            pll_status = ntv.status;
            double scale = kernel_units(&ntv);
            clock_offset = ntv.offset / scale;
            // The kernel runs its own frequency loop, so its result replaces the estimate made
            // above and goes through the same clamp.
            freq = ntv.freq / 65536e6;
            if (ntv.status & STA_PPSTIME) clock_jitter = ntv.jitter / scale;
        }
    }

    // frequency
    if (std::fabs(freq) > NTP_MAXFREQ)
        msyslog(LOG_NOTICE, "frequency error %.0f PPM exceeds tolerance %.0f PPM", freq * 1e6,
                NTP_MAXFREQ * 1e6);
    // Squared before drift_comp is overwritten, and from the unclamped frequency. The stability is
    // then averaged with weight 1/8 like the jitter.
    double w = (freq - drift_comp) * (freq - drift_comp);
    if (freq > NTP_MAXFREQ)
        drift_comp = NTP_MAXFREQ;
    else if (freq < -NTP_MAXFREQ)
        drift_comp = -NTP_MAXFREQ;
    else
        drift_comp = freq;
    clock_stability = std::sqrt(clock_stability * clock_stability +
                                (w - clock_stability * clock_stability) / CLOCK_AVG);

    // poll
    if (freq_cnt > 0) {
        // Offsets during the hold-off say little about the poll interval, so the counter starts
        // from 0 afterwards.
        tc_counter = 0;
    } else if (std::fabs(clock_offset) < CLOCK_PGATE * clock_jitter) {
        // Larger polls count faster. At poll 6 the counter goes 6, 12, up to 30, and the sixth
        // good update in a row passes the limit and raises the poll.
        tc_counter += sys_poll;
        if (tc_counter > CLOCK_LIMIT) {
            // Capped for the case that the poll is already at the peer's maximum; otherwise the
            // counter would grow on and delay a later decrease.
            tc_counter = CLOCK_LIMIT;
            if (sys_poll < peer->maxpoll) {
                tc_counter = 0;
                sys_poll++;
            }
        }
    } else {
        // Twice the weight on the way down: at poll 6 the counter goes -12, -24, -36, so three bad
        // updates in a row lower the poll.
        tc_counter -= sys_poll << 1;
        if (tc_counter < -CLOCK_LIMIT) {
            tc_counter = -CLOCK_LIMIT;
            if (sys_poll > peer->minpoll) {
                tc_counter = 0;
                sys_poll--;
            }
        }
    }
    if (sys_poll != osys_poll) loop_calls.poll_update(peer, sys_poll);
    loop_stats(clock_offset);
    if (debug)
        std::printf("local_clock: offset %.9f jit %.9f freq %.3f stab %.3f poll %d\n", clock_offset,
                    clock_jitter, drift_comp * 1e6, clock_stability * 1e6, sys_poll);
    return rval;
}

void adj_host_clock(void) {
    // Done before the exit below, so the dispersion grows even while the discipline is off.
    sys_rootdisp += clock_phi;
    if (!ntp_enable || mode_oneset) return;
    // With the kernel in charge the frequency part is 0 here, as the kernel applies it; applying
    // it twice would double the correction.
    bool kernel = pll_control && kern_enable;
    double offset_adj = 0.0;
    if (state == EVNT_SYNC) {
        if (freq_cnt > 0) {
            // Each second takes 1/32 of what is left, so the phase decays exponentially: 3.2 ms
            // loses 0.1 ms in the first second.
            offset_adj = clock_offset / (CLOCK_PLL * 2.0);
            freq_cnt--;
        } else if (kernel) {
            offset_adj = 0.0;
        } else {
            // The time constant follows the poll: at poll 6 each second takes 1/1024 of the
            // remaining phase.
            offset_adj = clock_offset / (CLOCK_PLL * log2d(sys_poll));
        }
    }
    // what a refusing kernel kept of the frequency is already applied
    double freq_adj = kernel ? 0.0 : drift_comp - kern_freq_left;
    // The sum is held to 500 PPM and the phase gives way, not the frequency. With 100 PPM of
    // frequency and 1 ms of phase wanted, 0.4 ms is slewed.
    if (offset_adj + freq_adj > NTP_MAXFREQ)
        offset_adj = NTP_MAXFREQ - freq_adj;
    else if (offset_adj + freq_adj < -NTP_MAXFREQ)
        offset_adj = -NTP_MAXFREQ - freq_adj;
    // Subtracts the limited amount, so whatever was cut off stays in clock_offset for the
    // following seconds.
    clock_offset -= offset_adj;
    adj_systime(offset_adj + freq_adj);
}

void rstclock(int trans, double offset) {
    // Printed before clock_epoch moves, as mu would be 0 afterwards.
    if (debug > 1)
        std::printf("local_clock: mu %lu state %d poll %d count %d\n", current_time - clock_epoch,
                    trans, sys_poll, tc_counter);
    // EVNT_FSET is left out because set_freq, which runs before it at the start, has already
    // reported that event with the frequency.
    if (trans != state && trans != EVNT_FSET) loop_calls.report_event(trans, nullptr, nullptr);
    state = trans;
    last_offset = clock_offset = offset;
    clock_epoch = current_time;
}

// Takes the offset as drift built up since clock_epoch: 0.03 s after 300 s is 100 PPM. The caller
// must make sure that time has passed, or the division is by 0; local_clock calls it after at
// least clock_minstep seconds.
double direct_freq(double fp_offset) {
    set_freq(fp_offset / static_cast<double>(current_time - clock_epoch));
    return drift_comp;
}

// Gives the frequency to one side. With the kernel loop on, the kernel gets the value; with
// kern_enable off, ntv.freq stays 0 so that the kernel adds nothing to the daemon's slew. If the
// kernel refuses, the event names the daemon as the one holding it.
void set_freq(double freq) {
    drift_comp = freq;
    const char *loop_desc = "tempod";
    if (pll_control) {
        std::memset(&ntv, 0, sizeof(ntv));
        ntv.modes = MOD_FREQUENCY;
        if (kern_enable)
            ntv.freq = static_cast<long>(
                timex_field(freq * 65536e6, -KERN_MAXFREQ_SCALED, KERN_MAXFREQ_SCALED));
        if (kernel_call(&ntv) != -1) {
            kern_freq_left = 0;  // it holds what it was given now
            if (kern_enable)
                loop_desc = "kernel";
            else
                kern_holds_ours = 0;
        }
    }
    event_text(EVNT_FSET, nullptr, "%s %.3f PPM", loop_desc, freq * 1e6);
}

// Runs when the system call does not exist. It jumps back into start_kern_loop with pll_control
// already 0, so the probe ends as unavailable.
static void pll_trap(int) {
    pll_control = 0;
    siglongjmp(env, 1);
}

void start_kern_loop(void) {
    // Assumed present first; each failure below, a refusal inside kernel_call included, clears it.
    pll_control = 1;
    std::memset(&ntv, 0, sizeof(ntv));
    ntv.modes = MOD_OFFSET | MOD_MAXERROR | MOD_ESTERROR | MOD_STATUS | MOD_TIMECONST;
    ntv.status = STA_PLL;
    ntv.maxerror = 16;
    ntv.esterror = 16;
    ntv.constant = sys_poll;

    struct sigaction newsigsys, sigsys;
    std::memset(&newsigsys, 0, sizeof(newsigsys));
    newsigsys.sa_handler = pll_trap;
    newsigsys.sa_flags = 0;
    sigemptyset(&newsigsys.sa_mask);
    if (sigaction(SIGSYS, &newsigsys, &sigsys) != 0) {
        msyslog(LOG_ERR, "sigaction() trap SIGSYS: %m");
        pll_control = 0;
    } else {
        // The second argument saves the signal mask. Without it the jump out of the handler would
        // leave SIGSYS blocked. After the jump sigsetjmp returns 1 and the call is skipped.
        if (sigsetjmp(env, 1) == 0) kernel_call(&ntv);
        if (sigaction(SIGSYS, &sigsys, nullptr) != 0) {
            msyslog(LOG_ERR, "sigaction() restore SIGSYS: %m");
            pll_control = 0;
        }
    }
    pll_status = ntv.status;
    if (pll_control) {
        // select_loop can start the kernel loop again, and a second registration would run the
        // handler twice at exit.
        if (!atexit_done) {
            atexit_done = 1;
            std::atexit(stop_kern_loop);
        }
        event_text(EVNT_KERN, nullptr, "kernel time sync enabled");
    }
}

// Reports and changes nothing, so select_loop must call it while kern_enable is still set.
void stop_kern_loop(void) {
    if (pll_control && kern_enable) event_text(EVNT_KERN, nullptr, "kernel time sync disabled");
}

void select_loop(int use_kern_loop) {
    if (kern_enable == use_kern_loop) return;
    if (pll_control && !use_kern_loop) stop_kern_loop();
    kern_enable = use_kern_loop;
    // before the start, item 1 starts the kernel loop; later it is probed here
    if (use_kern_loop && (pll_control || loop_started)) start_kern_loop();
    // Moves the frequency to the side now in charge: drift_comp to the kernel when switched on, 0
    // when switched off. Before the start there is no drift value to pass on yet.
    if (pll_control && loop_started) set_freq(drift_comp);
}

void huffpuff(void) {
    if (sys_huffpuff == nullptr) return;
    sys_huffptr = (sys_huffptr + 1) % sys_hufflen;
    // The next slot is the oldest one; 1e9 marks it as having no sample. The dropped slot may have
    // held the minimum, hence the full rescan.
    sys_huffpuff[sys_huffptr] = 1e9;
    sys_mindly = 1e9;
    for (int i = 0; i < sys_hufflen; i++)
        if (sys_huffpuff[i] < sys_mindly) sys_mindly = sys_huffpuff[i];
}

// A setting truncated to an integer within [lo, hi] (no overflow on
// infinite or huge values).
static long trunc_within(double x, long lo, long hi) {
    // The range is tested on the double, before the cast, and NaN would fail both tests, so it
    // needs its own line.
    if (std::isnan(x)) return lo;
    if (x <= static_cast<double>(lo)) return lo;
    if (x >= static_cast<double>(hi)) return hi;
    return static_cast<long>(x);
}

void loop_config(int item, double freq) {
    if (debug > 1) std::printf("loop_config: item %d freq %f\n", item, freq);
    switch (item) {
    case LOOP_DRIFTINIT: {
        if (mode_oneset) break;
        // Comes before set_freq, which passes the frequency to the kernel if the probe succeeded.
        if (kern_enable) start_kern_loop();
        double f = init_drift_comp / 1e6;
        if (f > NTP_MAXFREQ)
            f = NTP_MAXFREQ;
        else if (f < -NTP_MAXFREQ)
            f = -NTP_MAXFREQ;
        set_freq(f);
        // With a given frequency the training in EVNT_FREQ is left out, and the first update goes
        // straight to EVNT_SYNC.
        rstclock(freq_set ? EVNT_FSET : EVNT_NSET, 0);
        loop_started = 1;
        break;
    }
    case LOOP_KERN_CLEAR:
        break;
    case LOOP_MAX:
        clock_max = freq;
        // The kernel takes a phase of at most 0.5 s, so a larger or disabled step threshold needs
        // the daemon's loop. Setting a smaller threshold later does not switch the kernel back on.
        if (clock_max == 0 || clock_max > 0.5) select_loop(0);
        break;
    case LOOP_PANIC:
        clock_panic = freq;
        break;
    case LOOP_PHI:
        clock_phi = freq / 1e6;
        break;
    case LOOP_MINSTEP:
        clock_minstep = freq < CLOCK_MINSTEP ? CLOCK_MINSTEP : freq;
        break;
    case LOOP_ALLAN:
        allan_xpt = static_cast<u_char>(trunc_within(freq, -2147483647L, 2147483647L));
        break;
    case LOOP_HUFFPUFF: {
        if (freq < HUFFPUFF) freq = HUFFPUFF;
        // One slot for each 900 s: 7200 gives 8 slots. Values below one period give one slot, and
        // the count is capped at 2^20.
        sys_hufflen = static_cast<int>(trunc_within(freq / HUFFPUFF, 1, 1L << 20));
        huff_table.assign(static_cast<size_t>(sys_hufflen), 1e9);
        sys_huffpuff = huff_table.data();
        sys_huffptr = 0;
        sys_mindly = 1e9;
        break;
    }
    case LOOP_FREQ:
        // NaN passes every clamp: keep it away from the frequency
        if (std::isnan(freq)) {
            msyslog(LOG_NOTICE, "loop_config: frequency %f PPM ignored", freq);
            break;
        }
        // Just stored, in PPM; it takes effect at LOOP_DRIFTINIT, so it has to be given before
        // that item.
        init_drift_comp = freq;
        freq_set++;
        break;
    case LOOP_CODEC:
        clock_codec = freq / 1e6;
        break;
    case LOOP_TICK:
        set_sys_tick_precision(freq);
        break;
    default:
        msyslog(LOG_NOTICE, "loop_config: unsupported option %d", item);
        break;
    }
}

void init_loopfilter(void) {
    sys_poll = ntp_minpoll;
    clock_jitter = log2d(sys_precision);
    // Takes clock_minstep as it stands at this call; setting LOOP_MINSTEP later changes the
    // stepout but not this hold-off.
    freq_cnt = static_cast<int>(clock_minstep);
}

void loopfilter_reset(void) {
    state = 0;
    drift_comp = clock_offset = last_offset = 0.0;
    clock_epoch = 0;
    clock_jitter = clock_stability = 0.0;
    tc_counter = freq_cnt = 0;
    sys_poll = NTP_MINPOLL;
    clock_max = 0.128;
    clock_minstep = CLOCK_MINSTEP;
    clock_panic = 1000.0;
    clock_phi = 15e-6;
    allan_xpt = 11;
    clock_codec = 0.0;
    allow_panic = mode_oneset = 0;
    kern_enable = 1;
    pll_control = pll_status = 0;
    loop_started = freq_set = 0;
    init_drift_comp = 0.0;
    huff_table.clear();
    // The pointer must go with the cleared table; nullptr also switches the filter off.
    sys_huffpuff = nullptr;
    sys_hufflen = sys_huffptr = 0;
    sys_mindly = 0.0;
    std::memset(&ntv, 0, sizeof(ntv));
    // atexit_done stays set on purpose, since an atexit registration lasts as long as the process.
    kern_failed_logged = kern_holds_ours = 0;
    kern_freq_left = 0.0;
    loop_calls = loop_calls_default;
}
