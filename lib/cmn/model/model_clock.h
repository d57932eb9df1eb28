// The model clock: a simulated system clock and kernel clock discipline for
// tests. One model with two front ends: in-process (model_clock_seam.h, for
// unit tests, through the clock seam) and the preload library of the tests
// (tests/preload/), which answers the C library's clock calls of a whole
// process from it. Test-only: no installed program links this code.
//
// True time T comes from a time base: manual (set and advanced by the test)
// or CLOCK_MONOTONIC from an origin (T = epoch + (monotonic - origin)). The
// model clock reads T + theta. The state is the last change point t0 with
// theta0 and the rates in force; a read computes from it without writing:
//
//   dt       = T - t0                                         (ns)
//   rate     = freq_error + kfreq_s / (1000 * 2^32) + (tick - 10000) * 100  (ppm)
//   slew(dt) = sign(s0) * min(|s0|, 500e-6 * dt)               adjtime slew s0
//   theta(T) = theta0 + dt * rate * 1e-6 + slew(dt) + phase(T)
//
// (Linux hands the adjtime slew over in one 500 us piece a second; the model
// slews it evenly at that rate: the two part by less than 500 us.)
//
// The kernel loop is Linux's (adjtimex(2), RFC 1589's kernel model), with
// SHIFT_PLL = SHIFT_FLL = 2 and the loop's time constant c' (constant + 4
// set without STA_NANO, clamped to 0..10; the initial c' is 2):
//
//   ADJ_OFFSET under STA_PLL: the offset o (us, or ns under STA_NANO) is
//   clamped to +-0.5 s; secs = the model clock's whole seconds since the last
//   offset update (or since STA_PLL was turned on; 0 under STA_FREQHOLD).
//   The frequency moves by
//     FLL  o / secs / 2^SHIFT_FLL          when secs >= 256 and (STA_FLL or
//                                          secs > 2048); STA_MODE then set,
//                                          else cleared
//     PLL  o * min(secs, 2^(SHIFT_PLL + 1 + c')) / 2^(2 (SHIFT_PLL + 2 + c'))
//   and is clamped to +-500 ppm. The frequency is kept as the kernel keeps it
//   (kfreq_s, ns/s scaled by 2^32; the FLL term truncated toward zero);
//   ntp_adjtime reports it in ppm * 2^16, truncated toward zero. The offset
//   replaces the offset still to be folded.
//
//   Each second (a fold) the offset left, k, gives up k / 2^(SHIFT_PLL + c'),
//   which is slewed evenly over the next second (the fold in progress goes on
//   when a new offset arrives, as the kernel's tick length does). With r =
//   1 - 2^-(SHIFT_PLL + c'), after n folds k_n = k0 * r^n, and phase(T) sums
//   the chunks applied up to T: a closed form, exact between change points up
//   to the rounding of one nanosecond at each change point (the kernel's own
//   fixed-point truncation is finer). Each fold also adds 500 us to maxerror;
//   past 16 s it stays at 16 s and STA_UNSYNC is set.
//
//   Folds fall on a grid of whole seconds of true time placed where the model
//   clock read a whole second at the start and at the last step. The kernel
//   folds when the clock itself passes a whole second, so the grid drifts off
//   those by the change of theta since the last step (e.g. 20 ppm x elapsed
//   time for an undisciplined clock); that moves a fold within its second,
//   never its size.
//
// ntp_adjtime reports `constant` as the caller set it (clamped to 0..10);
// Linux reports c'. The loop itself runs on c'.
//
// With STA_INS armed, the clock steps back one second when the model time
// reaches the next 00:00:00 UTC (that second repeats, TIME_OOP during it,
// TIME_WAIT after until STA_INS is cleared); with STA_DEL it steps forward one
// second at 23:59:59. Steps (clock_settime, settimeofday, stime,
// ADJ_SETOFFSET) clear the kernel's loop as Linux does: the adjtime slew,
// the offset and the fold in progress end, maxerror and esterror go to 16 s
// and STA_UNSYNC is set; the frequency stays. The result is TIME_ERROR while
// STA_UNSYNC or STA_CLOCKERR is set, or STA_PPSTIME or STA_PPSFREQ without a
// PPS signal (the model has none).
//
// Reads take no lock: writers bump a sequence counter around every change
// (and block signals and take a spin lock among themselves); readers retry
// while it is odd or moved. Nothing here allocates or makes a system call on
// a read beyond the monotonic clock; the state (mc_shared) may live in a
// MAP_SHARED file mapping so that several processes share one clock.
#pragma once

#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace modelclock {

constexpr std::int64_t NS = 1000000000;
constexpr std::uint32_t MC_MAGIC = 0x4d434c4bu;  // "MCLK"
constexpr std::uint32_t MC_VERSION = 2;

enum class TimeBase : std::int32_t { manual = 0, monotonic = 1 };

// The clock state at the last change point. Plain data, guarded by the seqlock.
struct mc_params {
    std::int32_t base;            // TimeBase
    std::int32_t leap_applied;    // the armed leap has happened (theta holds it)
    std::int64_t epoch_ns;        // true Unix time at the origin (monotonic base)
    std::int64_t origin_ns;       // CLOCK_MONOTONIC at the origin
    std::int64_t manual_ns;       // true Unix time (manual base)
    std::int64_t t0_ns;           // true time of the change point
    std::int64_t theta0_ns;       // offset at t0
    double freq_error_ppm;        // the oscillator's own error
    std::int64_t slew_ns;         // adjtime slew remaining at t0 (signed)
    std::int64_t koffset_ns;      // kernel offset still to be folded at t0 (signed)
    std::int64_t chunk_ns;        // phase of the fold in progress still to slew by fold_ns
    std::int64_t fold_ns;         // true time of the next fold (> t0)
    std::int64_t reftime_s;       // model clock second of the last offset update
    std::int64_t kfreq_s;         // kernel frequency, ns/s * 2^32
    std::int64_t leap_at_ns;      // model time of the armed leap's midnight, 0 none
    // kernel discipline fields, as ntp_adjtime reports them
    long kfreq;                   // ppm * 2^16 (kfreq_s as reported)
    long maxerror, esterror;      // us
    long status;
    long constant;                // as set (clamped to 0..10)
    long kconstant;               // the loop's time constant c'
    long precision, tolerance;
    long tick;                    // us
    long tai;
};

// The shared part of a model clock (file mapping or process memory).
struct mc_shared {
    std::uint32_t magic;
    std::uint32_t version;
    std::atomic<std::uint32_t> seq;       // odd while a change is written
    std::atomic<std::uint32_t> lock;      // writers' spin lock
    std::atomic<std::uint64_t> reads;     // clock reads answered
    std::atomic<std::uint64_t> backsteps; // steps back (reads may then go back)
    mc_params p;
};

// Kernel calls with modes other than 0 may be refused like this.
enum class KernelRefusal : int { none = 0, eperm, enosys, sigsys };

constexpr int MC_MAX_REFUSE = 8;
constexpr int MC_MAX_ARGS = 14;

// One log record: a change or a refusal.
struct mc_record {
    int pid;
    const char *call;
    int nargs;
    const char *argn[MC_MAX_ARGS];
    std::int64_t argv[MC_MAX_ARGS];
    int result;
    int err;
    std::int64_t theta_ns;  // after the call
    std::int64_t true_ns;
};

typedef void (*mc_log_sink)(void *ctx, const mc_record &rec);

// Per-process part of a model clock: configuration and read history.
struct mc_clock {
    mc_shared *sh;
    // refusals: named change calls refused with EPERM (count < 0: always),
    // once `after` calls of that name have passed
    struct {
        char call[24];
        int count;
        int after;
    } refuse[MC_MAX_REFUSE];
    int nrefuse;
    KernelRefusal kernel;
    // reads
    bool strict;                          // reads strictly increase (default)
    std::int64_t advance_per_read_ns;     // manual base: added after every read
    double noise_sigma_ns;                // Gaussian read noise, 0 none
    std::uint64_t noise_state;            // its generator
    std::atomic<std::int64_t> last_read_ns;
    std::atomic<std::uint64_t> seen_backsteps;
    // log
    char log_path[512];                   // JSON lines file, "" none
    mc_log_sink sink;                     // in-memory sink, or none
    void *sink_ctx;
    // the monotonic clock to use (the real one; the preload passes its own)
    int (*mono)(clockid_t, struct timespec *);
};

// Parsed configuration (the MODELCLOCK variable).
struct mc_config {
    std::int64_t offset_ns = 0;
    double freq_ppm = 0;
    bool have_epoch = false;
    std::int64_t epoch_ns = 0;
    bool have_origin = false;
    std::int64_t origin_ns = 0;
    char state_path[512] = "";
    char log_path[512] = "";
    struct {
        char call[24];
        int count;
        int after;
    } refuse[MC_MAX_REFUSE] = {};
    int nrefuse = 0;
    KernelRefusal kernel = KernelRefusal::none;
    double noise_ns = 0;
    std::uint64_t seed = 1;
};

// Parse "offset=S,freq=PPM,state=FILE,log=FILE,refuse=CALL[:N][@K],kernel=eperm|
// enosys|sigsys,epoch=S,origin=S,noise=NS,seed=N" (refuse: N calls, or all,
// once K calls of that name have passed). Returns true, or false with the
// offending item copied to bad.
bool mc_parse_config(const char *text, mc_config &cfg, char *bad, std::size_t badlen);

// Set up a fresh state as the kernel starts here (measured with modes 0).
void mc_init_shared(mc_shared *sh, TimeBase base, std::int64_t epoch_ns, std::int64_t origin_ns);
// Per-process part over a shared state; strict reads, no refusals, no log.
void mc_init_clock(mc_clock *mc, mc_shared *sh);
// Apply a configuration's per-process items (refusals, kernel, noise, log).
void mc_apply_config(mc_clock *mc, const mc_config &cfg);
// Apply a configuration's clock items (offset, freq) to a fresh state.
void mc_apply_initial(mc_shared *sh, const mc_config &cfg);

// ---- test control ---------------------------------------------------------
std::int64_t mc_true_ns(const mc_clock *mc);
void mc_set_true(mc_clock *mc, std::int64_t ns);       // manual base
void mc_advance(mc_clock *mc, std::int64_t ns);        // manual base
void mc_set_freq_error(mc_clock *mc, double ppm);
// Refuse the named call with EPERM for the next n calls (n < 0: always; 0 ends),
// once `after` more calls of that name have passed.
void mc_refuse(mc_clock *mc, const char *call, int n, int after = 0);

// What the state says now, without counting a read.
struct mc_snapshot {
    std::int64_t true_ns;
    std::int64_t model_ns;
    std::int64_t theta_ns;
    std::int64_t slew_ns;       // slew remaining
    std::int64_t koffset_ns;    // kernel offset remaining
    double freq_ppm;            // total rate error
    int state;                  // TIME_* as ntp_adjtime would return
    mc_params p;
    std::uint64_t reads;
};
void mc_snapshot_now(const mc_clock *mc, mc_snapshot *out);

// What the model clock read (or will read) at true time T, from the state
// now, without counting a read: the time a kernel stamps on a packet that
// arrived at T. Before the last change point it is extrapolated back at the
// rates now in force.
std::int64_t mc_model_at(const mc_clock *mc, std::int64_t true_ns);

// ---- the calls (C library semantics: -1 and errno on failure) -------------
int mc_clock_gettime(mc_clock *mc, clockid_t id, struct timespec *ts);
int mc_gettimeofday(mc_clock *mc, struct timeval *tv);
int mc_adjtime(mc_clock *mc, const struct timeval *delta, struct timeval *olddelta);
int mc_clock_settime(mc_clock *mc, clockid_t id, const struct timespec *ts);
int mc_settimeofday(mc_clock *mc, const struct timeval *tv, const struct timezone *tz);
int mc_stime(mc_clock *mc, const time_t *t);
// ntp_adjtime/adjtimex/clock_adjtime; call names the entry for the log.
int mc_adjtimex(mc_clock *mc, struct timex *tx, const char *call);
// ntp_gettime (with_tai false: the old record without the TAI field).
int mc_ntp_gettime(mc_clock *mc, struct ntptimeval *ntv, bool with_tai);

// JSON line of a record (with a trailing newline); returns its length.
std::size_t mc_format_record(const mc_record &rec, char *buf, std::size_t len);

}  // namespace modelclock
