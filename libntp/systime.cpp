/*
 * Reads the system clock as NTP time stamps and corrects it by slewing or stepping. get_systime
 * takes a reading from get_ostime, pushes it forward where needed to keep the order (without
 * signal-driven input only) and adds random fuzz. adj_systime hands over whole quanta and leaves
 * the rest in sys_residual, which the next slew or step includes. step_systime sets the clock
 * through ntp_set_tod and raises lamport_violated after a backward step, so that get_systime
 * accepts the earlier time. init_systime must run before get_systime, which asserts it.
 */
#include "systime.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <unistd.h>

#include "calendar.h"
#include "clock_seam.h"
#include "cmn_assert.h"
#include "exit_hook.h"
#include "iosignal.h"
#include "logging.h"
#include "ntp_random.h"

double sys_fuzz = 0;
int64 sys_fuzz_nsec = 0;
double sys_tick = 0;
double sys_residual = 0;
int trunc_os_clock = 0;
volatile sig_atomic_t lamport_violated = 0;
int systime_init_done = 0;
time_stepped_callback step_callback = nullptr;
set_tod_using_callback set_tod_using = nullptr;
const char *const set_tod_used[4] = {"undetermined", "clock_settime", "settimeofday", "stime"};

namespace {

constexpr double FRAC = 4294967296.0;  // 2^32

// get_systime
// The last operating-system reading, in nanoseconds (saturated): a
// lock-free atomic, since the SIGIO handler reads the clock too.
std::atomic<int64> ts_last_ns{0};
static_assert(std::atomic<int64>::is_always_lock_free, "the last reading must be lock-free");
// Main line only: touched only without signal-driven input (using_sigio
// 0), when no SIGIO handler runs.
struct timespec ts_prev;   // last ordered reading
l_fp lfp_prev;             // last result
double dfuzz_prev;         // the fuzz added to it

// The limit stays a second short of the int64 range, which leaves room for tv_nsec and for the 50
// ms that get_systime adds to the stored value's successor.
int64 nanoseconds(const struct timespec &ts) {
    constexpr int64 limit = INT64_MAX / 1000000000 - 1;
    if (ts.tv_sec > limit) return limit * 1000000000;
    if (ts.tv_sec < -limit) return -limit * 1000000000;
    return static_cast<int64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A failed clock read inside the SIGIO handler: the message with
// write(2), then the exit status of the main line's case, without the
// exit handlers (they would run beside the interrupted main line).
[[noreturn]] void clock_read_failed_in_handler(int err) {
    cmn_write_text(2, "read system clock failed in the SIGIO handler: errno ");
    cmn_write_number(2, err < 0 ? 0ul : static_cast<unsigned long>(err));
    cmn_write_text(2, "\n");
    _exit(1);
}

// ntp_set_tod: the method that worked first (index into set_tod_used)
int tod_method = 0;

void debug_print(const char *fmt, int rc) {
    if (debug > 0) mprintf(fmt, rc);
}

}  // namespace

void get_ostime(struct timespec *tsp) {
    if (seam_clock_gettime(CLOCK_REALTIME, tsp) < 0) {
        if (sigio_handler_active) clock_read_failed_in_handler(errno);
        msyslog(LOG_ERR, "read system clock failed: %m (%d)", errno);
        lib_exit(1);
    }
    if (trunc_os_clock) {
        // With a tick of 0.01 s, 123456789 ns is 12 whole ticks and becomes 120000000 ns. sys_tick
        // must be above zero whenever trunc_os_clock is set.
        long ticks = static_cast<long>((tsp->tv_nsec * 1e-9) / sys_tick);
        tsp->tv_nsec = static_cast<long>(ticks * 1e9 * sys_tick);
    }
}

void get_systime(l_fp *now) {
    struct timespec ts;
    get_ostime(&ts);
    REQUIRE(systime_init_done);

    const int64 ns = nanoseconds(ts);
    // Only a reading more than 50 ms behind the last one counts as the clock going backwards;
    // smaller setbacks are left to the ordering below.
    if (ns + 50000000 < ts_last_ns.load(std::memory_order_relaxed)) lamport_violated = 1;
    ts_last_ns.store(ns, std::memory_order_relaxed);

    // The old ts_prev is kept for the log messages, since it is overwritten before they are
    // written.
    struct timespec ts_prev_log = ts_prev, ts_min = {0, 0};
    if (!using_sigio) {
        // The previous result was its reading plus a fuzz below sys_fuzz, so a reading at least
        // sys_fuzz later cannot fall behind it. With a fuzz of 1000 ns, a reading 400 ns after the
        // last is moved to 1000 ns after it.
        ts_min = add_tspec_ns(ts_prev, static_cast<long>(sys_fuzz_nsec));
        if (cmp_tspec(ts, ts_min) < 0) {
            struct timespec ts_lam = sub_tspec(ts_min, ts);
            if (ts_lam.tv_sec > 0 && !lamport_violated) {
                msyslog(LOG_ERR, "get_systime Lamport advance exceeds one second (%.9f)",
                        ts_lam.tv_sec + 1e-9 * ts_lam.tv_nsec);
                lib_exit(1);
            }
            if (!lamport_violated) ts = ts_min;
        }
        ts_prev = ts;
    }

    l_fp result = tspec_stamp_to_lfp(ts);
    // the SIGIO handler draws from a state of its own (ntp_random.h)
    const long draw = sigio_handler_active ? ntp_random_sigio() : ntp_random();
    // A draw below 2^31 is scaled to a fraction from 0 up to 1 of sys_fuzz; a draw of 2^30 gives
    // half of it.
    double dfuzz = draw * 2. / FRAC * sys_fuzz;
    l_fp lfpfuzz;
    lfpfuzz.l_ui = 0;
    lfpfuzz.l_uf = static_cast<u_int32>(dfuzz * FRAC);
    L_ADD(&result, &lfpfuzz);

    if (!using_sigio) {
        // This only reports; the result is returned as computed. Without fuzz, equal readings are
        // legitimate and are not reported.
        if (!L_ISZERO(&lfp_prev) && !lamport_violated && !L_ISGTU(&result, &lfp_prev) &&
            sys_fuzz > 0.) {
            msyslog(LOG_ERR, "ts_prev %s ts_min %s", tspectoa(ts_prev_log), tspectoa(ts_min));
            msyslog(LOG_ERR, "ts %s", tspectoa(ts));
            msyslog(LOG_ERR, "sys_fuzz %ld nsec, prior fuzz %.9f", static_cast<long>(sys_fuzz_nsec),
                    dfuzz_prev);
            msyslog(LOG_ERR, "this fuzz %.9f", dfuzz);
            l_fp lfpdelta = lfp_prev;
            L_SUB(&lfpdelta, &result);
            msyslog(LOG_ERR, "prev get_systime 0x%x.%08x is %.9f later than 0x%x.%08x",
                    lfp_prev.l_ui, lfp_prev.l_uf, lfptod(lfpdelta), result.l_ui, result.l_uf);
        }
        lfp_prev = result;
        dfuzz_prev = dfuzz;
        // ts_prev and lfp_prev now hold the accepted time, so ordering resumes from there with the
        // next reading.
        lamport_violated = 0;
    }
    *now = result;
}

void set_sys_fuzz(double fuzz_val) {
    sigio_guard masked;  // the SIGIO handler reads sys_fuzz
    sys_fuzz = fuzz_val;
    INSIST(sys_fuzz >= 0);
    INSIST(sys_fuzz <= 1.0);
    sys_fuzz_nsec = static_cast<int64>(sys_fuzz * 1e9 + 0.5);
}

void init_systime(void) { systime_init_done = 1; }

int adj_systime(double now) {
    // A zero request returns at once and leaves sys_residual waiting for a later call.
    if (now == 0.0) return TRUE;
    const double whole = now + sys_residual;  // the correction asked for in all
    double dtemp = whole;
    const bool isneg = dtemp < 0;
    if (isneg) dtemp = -dtemp;
    struct timeval adjtv;
    adjtv.tv_sec = static_cast<time_t>(dtemp);
    dtemp -= static_cast<double>(adjtv.tv_sec);
    // The tick is the quantum only when it is coarser than the fuzz; otherwise it is one
    // microsecond.
    const double quant = sys_tick > sys_fuzz ? sys_tick : 1e-6;
    // Rounding to the nearest quantum can leave a remainder of opposite sign: with a quantum of
    // 0.01 s, 0.018 s becomes 2 ticks (20000 us) and leaves -0.002 s.
    long ticks = static_cast<long>(dtemp / quant + .5);
    adjtv.tv_usec = static_cast<suseconds_t>(ticks * quant * 1.e6);
    // Subtracting the microseconds actually sent also carries over what the cast to tv_usec cut
    // off.
    dtemp -= adjtv.tv_usec / 1.e6;
    sys_residual = dtemp;
    if (isneg) {
        adjtv.tv_sec = -adjtv.tv_sec;
        adjtv.tv_usec = -adjtv.tv_usec;
        sys_residual = -sys_residual;
    }
    if (adjtv.tv_sec != 0 || adjtv.tv_usec != 0) {
        struct timeval oadjtv;
        if (seam_adjtime(&adjtv, &oadjtv) < 0) {
            // nothing was handed over: keep the whole correction for the next call
            sys_residual = whole;
            msyslog(LOG_ERR, "adj_systime: %m");
            return FALSE;
        }
    }
    return TRUE;
}

int step_systime(double step) {
    // The pivot lies 2^31 s after a date ten years before the build, so the 2^32 s window around
    // it starts at that date. Without a build date it starts in 1970.
    time_t pivot = 0x80000000;
    struct calendar jd;
    if (ntpcal_get_build_date(&jd)) {
        jd.year -= 10;
        pivot += static_cast<time_t>(ntpcal_date_to_time(&jd));
    } else {
        msyslog(LOG_ERR, "step-systime: assume 1970-01-01 as build date");
    }

    l_fp fp_ofs = dtolfp(step);
    l_fp fp_res = dtolfp(sys_residual);
    L_ADD(&fp_ofs, &fp_res);

    // time-critical from here to the setting
    struct timespec timets;
    get_ostime(&timets);
    l_fp fp_sys = tspec_stamp_to_lfp(timets);
    L_ADD(&fp_sys, &fp_ofs);
    struct timeval tvnew = lfp_stamp_to_tval(fp_sys, &pivot);
    if (ntp_set_tod(&tvnew, nullptr) != 0) {
        msyslog(LOG_ERR, "step-systime: %m");
        return FALSE;
    }

    // The remainder went into the step, so it is dropped, but only once the clock has been set; a
    // failed step keeps it.
    sys_residual = 0;
    lamport_violated = (step < 0);
    if (step_callback) (*step_callback)();
    return TRUE;
}

int ntp_set_tod(struct timeval *tvp, void *tzp) {
    if (debug > 0) mprintf("In ntp_set_tod\n");
    // Starting as a failure lets a method settled earlier be reached although the blocks before it
    // are skipped.
    int rc = -1;
    int saved_errno = 0;
    bool tried = false;

    if (tod_method == 0 || tod_method == 1) {
        struct timespec ts;
        ts.tv_sec = tvp->tv_sec;
        ts.tv_nsec = 1000L * tvp->tv_usec;
        errno = 0;
        rc = seam_clock_settime(CLOCK_REALTIME, &ts);
        // Saved before the debug output can change errno, and put back after the hook, so that the
        // caller's %m names the cause.
        saved_errno = errno;
        tried = true;
        debug_print("ntp_set_tod: clock_settime: %d %m\n", rc);
        if (!tod_method && !rc) tod_method = 1;
    }
    if (rc && (tod_method == 0 || tod_method == 2)) {
        struct timeval adjtv = {0, 0};
        seam_adjtime(&adjtv, nullptr);  // cancel any slew in progress
        errno = 0;
        rc = seam_settimeofday(tvp, static_cast<const struct timezone *>(tzp));
        saved_errno = errno;
        tried = true;
        debug_print("ntp_set_tod: settimeofday: %d %m\n", rc);
        if (!tod_method && !rc) tod_method = 2;
    }
    if (rc && (tod_method == 0 || tod_method == 3)) {
        // stime takes whole seconds only, so the microseconds are lost with this method.
        time_t tp = tvp->tv_sec;
        errno = 0;
        rc = seam_stime(&tp);
        // an unimplemented stime does not hide why the earlier methods failed
        if (!tried || rc == 0) saved_errno = errno;
        debug_print("ntp_set_tod: stime: %d %m\n", rc);
        if (!tod_method && !rc) tod_method = 3;
    }

    errno = saved_errno;
    if (debug > 0) mprintf("ntp_set_tod: Final result: %s: %d %m\n", set_tod_used[tod_method], rc);
    if (rc == 0 && set_tod_using) {
        (*set_tod_using)(set_tod_used[tod_method]);
        set_tod_using = nullptr;
    }
    errno = saved_errno;
    return rc;
}

// get_systime fails its assertion after this until init_systime runs again.
void systime_reset(void) {
    sys_fuzz = 0;
    sys_fuzz_nsec = 0;
    sys_tick = 0;
    sys_residual = 0;
    trunc_os_clock = 0;
    lamport_violated = 0;
    systime_init_done = 0;
    step_callback = nullptr;
    set_tod_using = nullptr;
    ts_last_ns.store(0);
    ts_prev = {0, 0};
    L_CLR(&lfp_prev);
    dfuzz_prev = 0;
    tod_method = 0;
}
