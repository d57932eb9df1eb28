// The model clock's state machine; see model_clock.h for the formulas.
#include "model_clock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace modelclock {
namespace {

constexpr long K_MAXFREQ = 500L << 16;  // 500 ppm
constexpr std::int64_t K_MAXPHASE_NS = 500000000;
constexpr std::int64_t K_DAY_NS = 86400 * NS;
constexpr long K_PHASE_LIMIT = 16000000;        // us
constexpr long K_MAXTC = 10;
constexpr long K_MAX_TAI = 100000;

// ---- seqlock --------------------------------------------------------------

mc_params read_params(const mc_shared *sh) {
    // The copy counts only if seq was even before it and unchanged after it; otherwise it is
    // thrown away and taken again. A thread that holds a Writer must not call this, since its own
    // odd sequence would keep the loop spinning.
    mc_params p;
    for (;;) {
        std::uint32_t s1 = sh->seq.load(std::memory_order_acquire);
        if (s1 & 1u) continue;
        std::memcpy(&p, const_cast<const mc_params *>(&sh->p), sizeof p);
        // Keeps the loads of the copy ahead of the second look at seq; without the fence a torn
        // copy could pass the check.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sh->seq.load(std::memory_order_relaxed) == s1) return p;
    }
}

// Signals blocked, writers' lock held, sequence odd for the lifetime.
class Writer {
public:
    // Signals are blocked before the lock is taken, so a handler on this thread cannot enter the
    // clock in mid-change and spin on a lock or an odd sequence that the interrupted code holds.
    // Writers do not nest: a second one on the same thread would wait for the first.
    explicit Writer(mc_shared *sh) : sh_(sh) {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old_);
        while (sh_->lock.exchange(1, std::memory_order_acquire) != 0) {
        }
        // The count turns odd before any parameter is stored, and the release fence keeps the
        // later stores behind it, so a reader that sees a new value also sees that seq has moved.
        sh_->seq.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    ~Writer() {
        // The undoing runs in reverse: the count turns even once the stores are visible, then the
        // lock opens, and the signal mask comes back last, so a pending handler finds a readable
        // state.
        sh_->seq.fetch_add(1, std::memory_order_release);
        sh_->lock.store(0, std::memory_order_release);
        sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    mc_params &p() { return sh_->p; }

private:
    mc_shared *sh_;
    sigset_t old_;
};

// ---- evaluation -----------------------------------------------------------

constexpr int K_SHIFT_PLL = 2;
constexpr int K_SHIFT_FLL = 2;
constexpr std::int64_t K_MINSEC = 256;
constexpr std::int64_t K_MAXSEC = 2048;
// One ppm is 1000 ns/s and arrives as 65536, so the factor is 1000 * 2^32 / 65536. For example
// 65536 * 65536000 = 1000 * 2^32, which is 1 ppm in kfreq_s units.
constexpr std::int64_t K_PPM_SCALE = 65536000;            // ppm * 2^16 to ns/s * 2^32
constexpr std::int64_t K_MAXFREQ_S = 500000LL << 32;       // 500 ppm in ns/s * 2^32
constexpr long K_MAXERROR_STEP = 500;                      // us a second

// What the clock shows at one true time. evaluate fills it without touching the state; readers use
// it and drop it, while materialize writes it back as the new change point.
struct Eval {
    std::int64_t theta;
    std::int64_t model;
    std::int64_t slew_left;
    std::int64_t koff_left;   // offset still to be folded
    std::int64_t chunk_left;  // of the fold in progress
    std::int64_t folds;       // folds since t0
    long maxerror;
    long status;              // with STA_UNSYNC once maxerror passed its limit
    bool leap_now;  // the armed leap happens in this evaluation
    int state;      // TIME_OK .. TIME_WAIT (without the TIME_ERROR rule)
    int result;     // with it
};

// A tick of 10000 us is nominal, so each microsecond more or less is 100 ppm: tick 10001 alone
// makes the clock gain 100 us a second.
double rate_ppm(const mc_params &p) {
    return p.freq_error_ppm + static_cast<double>(p.kfreq_s) / (1000.0 * 4294967296.0) +
           static_cast<double>(p.tick - 10000) * 100.0;
}

// C++ division truncates toward zero, which would put times before 1970 in the wrong second: -1 /
// NS is 0, while floor_div(-1, NS) is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The kernel's phase loop from t0 to T: folds, what is left, what was slewed.
std::int64_t kernel_phase(const mc_params &p, std::int64_t T, Eval &e) {
    const std::int64_t pending0 = p.chunk_ns + p.koffset_ns;
    // A fold counts from the very instant fold_ns is reached. T = fold_ns + 1.5 s gives 1 + 1 = 2
    // folds.
    e.folds = T >= p.fold_ns ? (T - p.fold_ns) / NS + 1 : 0;
    if (e.folds == 0) {
        // Before the first fold the chunk in progress runs out linearly between t0 and fold_ns,
        // and koffset_ns is untouched. The division relies on fold_ns lying after t0, which regrid
        // and materialize maintain.
        double span = static_cast<double>(p.fold_ns - p.t0_ns);
        double frac = T > p.t0_ns ? static_cast<double>(T - p.t0_ns) / span : 0.0;
        e.chunk_left = std::llround(static_cast<double>(p.chunk_ns) * (1.0 - frac));
        e.koff_left = p.koffset_ns;
    } else {
        // The share of the remaining offset that one fold takes. With kconstant 2 it is 1/16, so
        // an offset of 16000 ns gives up 1000 at the first fold and 937.5 of the remaining 15000
        // at the second.
        const double gain = std::ldexp(1.0, -(K_SHIFT_PLL + static_cast<int>(p.kconstant)));
        const double k0 = static_cast<double>(p.koffset_ns);
        const double before = k0 * std::pow(1.0 - gain, static_cast<double>(e.folds - 1));
        const double chunk = before * gain;  // taken by the last fold
        // Chunks of earlier folds, and the one in progress at t0, have run out by the latest fold,
        // so only that fold's own chunk can be partly left; phi is the part of its second already
        // gone.
        const std::int64_t last = p.fold_ns + (e.folds - 1) * NS;
        const double phi = static_cast<double>(T - last) / static_cast<double>(NS);
        e.koff_left = std::llround(before - chunk);
        e.chunk_left = std::llround(chunk * (1.0 - phi));
    }
    // Taking what is left from the starting total keeps slewed and remaining phase adding up to
    // the same sum after rounding, so repeated change points neither lose nor invent offset.
    return pending0 - e.chunk_left - e.koff_left;
}

Eval evaluate(const mc_params &p, std::int64_t T) {
    Eval e{};
    std::int64_t dt = T - p.t0_ns;
    // For T before the change point the linear rate runs backward, but the slew is not undone, so
    // its elapsed time stops at zero.
    std::int64_t dtp = dt > 0 ? dt : 0;
    std::int64_t lin = std::llround(static_cast<double>(dt) * rate_ppm(p) * 1e-6);
    // adjtime slew: 500 us per second, i.e. 1 ns per 2000 ns
    std::int64_t s = p.slew_ns, mag = s < 0 ? -s : s;
    // One second gives 500000 ns, and a slew of 300 us is finished after 0.6 s. Capping the
    // magnitude and restoring the sign afterwards treats both directions alike.
    std::int64_t done = dtp / 2000;
    if (done > mag) done = mag;
    std::int64_t slew_done = s < 0 ? -done : done;
    e.slew_left = s - slew_done;
    std::int64_t phase_done = kernel_phase(p, T, e);
    // maxerror grows at every fold
    e.status = p.status;
    e.maxerror = p.maxerror;
    if (e.folds > 0) {
        std::int64_t grown = static_cast<std::int64_t>(p.maxerror) + e.folds * K_MAXERROR_STEP;
        // Exactly 16 s is still within the limit. From 15999800 us one more fold gives 16000300,
        // so the value stays at 16000000 and STA_UNSYNC goes up.
        if (grown > K_PHASE_LIMIT) {
            e.maxerror = K_PHASE_LIMIT;
            e.status |= STA_UNSYNC;
        } else {
            e.maxerror = static_cast<long>(grown);
        }
    }
    e.theta = p.theta0_ns + lin + slew_done + phase_done;
    e.model = T + e.theta;
    bool applied = p.leap_applied != 0;
    // Once leap_applied is set, theta0_ns already holds the leap second and adding it here would
    // count it twice. Until a writer stores it, each evaluation past the leap works it out afresh.
    if (p.leap_at_ns != 0 && !applied) {
        if (p.status & STA_INS) {
            // On reaching midnight the clock goes back to 23:59:59, so that second is read twice.
            if (e.model >= p.leap_at_ns) {
                e.theta -= NS;
                e.model -= NS;
                e.leap_now = true;
            }
        } else if (p.status & STA_DEL) {
            // A deletion acts one second earlier than an insertion: on reaching 23:59:59 the clock
            // jumps straight to midnight.
            if (e.model >= p.leap_at_ns - NS) {
                e.theta += NS;
                e.model += NS;
                e.leap_now = true;
            }
        }
    }
    // After an insertion the repeated second lies below leap_at_ns and reads as TIME_OOP; reaching
    // midnight again turns it into TIME_WAIT. A deletion goes to TIME_WAIT at once. The state
    // holds until leap_at_ns is cleared.
    if (p.leap_at_ns != 0 && (applied || e.leap_now))
        e.state = ((p.status & STA_INS) && e.model < p.leap_at_ns) ? TIME_OOP : TIME_WAIT;
    else if (p.leap_at_ns != 0 && (p.status & STA_INS))
        e.state = TIME_INS;
    else if (p.leap_at_ns != 0 && (p.status & STA_DEL))
        e.state = TIME_DEL;
    else
        e.state = TIME_OK;
    bool error = (e.status & (STA_UNSYNC | STA_CLOCKERR)) ||
                 ((e.status & (STA_PPSFREQ | STA_PPSTIME)) && !(e.status & STA_PPSSIGNAL));
    // The error rule replaces the returned value alone; the leap state stays in e.state.
    e.result = error ? TIME_ERROR : e.state;
    return e;
}

std::int64_t true_now(const mc_clock *mc, const mc_params &p) {
    // The manual base answers from the caller's copy without a clock call. The other base maps
    // monotonic time on: 5 s after origin_ns it gives epoch_ns + 5 s.
    if (p.base == static_cast<std::int32_t>(TimeBase::manual)) return p.manual_ns;
    struct timespec ts {};
    mc->mono(CLOCK_MONOTONIC, &ts);
    return p.epoch_ns + (static_cast<std::int64_t>(ts.tv_sec) * NS + ts.tv_nsec - p.origin_ns);
}

// The folds fall where the model clock passes its next whole second.
void regrid(mc_params &p) {
    // The fold lands when the model next reads a whole second at nominal rate: a fraction of .25 s
    // puts it 0.75 s after t0, and no fraction a full second after. It thus lies after t0, as
    // kernel_phase needs. Call it once t0_ns and theta0_ns have their new values.
    std::int64_t model = p.t0_ns + p.theta0_ns;
    p.fold_ns = p.t0_ns + NS - (model - floor_div(model, NS) * NS);
}

// Move the change point to T; returns the evaluation there.
Eval materialize(mc_shared *sh, mc_params &p, std::int64_t T) {
    // Everything is worked out from the old parameters before the first one is overwritten.
    // Callers run this before they change a rate or an offset, or the new value would also apply
    // to the time between the old t0 and T.
    Eval e = evaluate(p, T);
    p.t0_ns = T;
    p.theta0_ns = e.theta;
    p.slew_ns = e.slew_left;
    p.koffset_ns = e.koff_left;
    p.chunk_ns = e.chunk_left;
    // Moving on by the folds just counted puts fold_ns past T again and keeps those folds from
    // being counted a second time.
    p.fold_ns += e.folds * NS;
    p.maxerror = e.maxerror;
    p.status = e.status;
    if (e.leap_now) {
        p.leap_applied = 1;
        // An insertion sets the clock back, so it is counted to let strict readers accept a
        // smaller time. A deletion moves forward and needs no count.
        if (p.status & STA_INS) sh->backsteps.fetch_add(1, std::memory_order_relaxed);
    }
    return e;
}

// A step, and the kernel's loop cleared as a step clears it.
void step_to(mc_shared *sh, mc_params &p, std::int64_t T, std::int64_t target) {
    // Brings t0 to T first, so that target - T is the whole offset and regrid works from the time
    // of the step.
    materialize(sh, p, T);
    p.theta0_ns = target - T;
    p.slew_ns = 0;
    p.koffset_ns = 0;
    p.chunk_ns = 0;
    p.status |= STA_UNSYNC;
    p.maxerror = K_PHASE_LIMIT;
    p.esterror = K_PHASE_LIMIT;
    regrid(p);
    // Counted in whichever direction the clock moved: a changed count merely makes readers start
    // their history anew, which does no harm after a forward step.
    sh->backsteps.fetch_add(1, std::memory_order_relaxed);
}

template <class T> T clamp_to(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }

void set_kernel_freq(mc_params &p, __int128 scaled) {
    // The value is clamped in 128 bits before it is narrowed, and kfreq is derived from the result
    // so that the two agree. A request for 600 ppm ends at 500 ppm, reported as 32768000.
    p.kfreq_s = static_cast<std::int64_t>(clamp_to<__int128>(scaled, -K_MAXFREQ_S, K_MAXFREQ_S));
    p.kfreq = static_cast<long>(p.kfreq_s / K_PPM_SCALE);
}

// ADJ_OFFSET: the phase-locked and frequency-locked loops (see the header).
void update_offset(mc_params &p, std::int64_t T, long offset) {
    // Without STA_PLL the offset is ignored and the loop stays as it was.
    if (!(p.status & STA_PLL)) return;
    // Microseconds are clamped to one second before the multiplication, so it cannot overflow; the
    // half-second limit follows in nanoseconds. 700000 us becomes 700000000 ns and then 500000000.
    std::int64_t o = (p.status & STA_NANO) ? offset : clamp_to(offset, -1000000L, 1000000L) * 1000L;
    o = clamp_to(o, -K_MAXPHASE_NS, K_MAXPHASE_NS);
    // T + theta0_ns is the model time only because the caller has just materialized the state at
    // T.
    std::int64_t now_s = floor_div(T + p.theta0_ns, NS);
    // Under STA_FREQHOLD a span of zero cancels both frequency terms, yet reftime_s still moves
    // on, so the held time is not charged to the loop later.
    std::int64_t secs = (p.status & STA_FREQHOLD) ? 0 : now_s - p.reftime_s;
    p.reftime_s = now_s;
    __int128 adj = 0;
    p.status &= ~STA_MODE;
    if (secs >= K_MINSEC && ((p.status & STA_FLL) || secs > K_MAXSEC)) {
        p.status |= STA_MODE;
        // 1 ms over 512 s under STA_FLL gives 1000000 / 512 / 4, about 488 ns/s or 0.49 ppm. The
        // shift leaves the result scaled by 2^32.
        adj = (static_cast<__int128>(o) << (32 - K_SHIFT_FLL)) / secs;
    }
    // Limits how much a long gap between updates can weigh: with kconstant 2 at most 32 s count.
    std::int64_t cap = std::int64_t{1} << (K_SHIFT_PLL + 1 + p.kconstant);
    if (secs > cap) secs = cap;
    // kconstant lies in 0..10, so the shift runs from 24 down to 4 and stays positive. With
    // kconstant 2, 1 ms over 16 s gives 16000000 / 4096 = 3906.25 ns/s, about 3.9 ppm.
    adj += (static_cast<__int128>(o) * secs) << (32 - 2 * (K_SHIFT_PLL + 2 + p.kconstant));
    set_kernel_freq(p, adj + p.kfreq_s);
    p.koffset_ns = o;
}

// ---- log ------------------------------------------------------------------

class Out {
public:
    // Formats into the caller's buffer without allocating. Characters that do not fit are dropped,
    // with one place kept for the terminator, so n must be at least 1.
    Out(char *b, std::size_t n) : b_(b), n_(n) {}
    void s(const char *t) {
        while (*t) c(*t++);
    }
    void c(char ch) {
        if (i_ + 1 < n_) b_[i_++] = ch;
    }
    void i(std::int64_t v) {
        char tmp[24];
        int k = 0;
        // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude has no signed
        // form. Digits come out lowest first and are then written in reverse.
        std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        do {
            tmp[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) c('-');
        while (k) c(tmp[--k]);
    }
    // nanoseconds as decimal seconds with nine places
    void secs(std::int64_t ns) {
        std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
        // The sign is written apart from the whole seconds, since -0.5 s has a whole part of 0
        // that would lose it; the result is -0.500000000.
        if (ns < 0) c('-');
        i(static_cast<std::int64_t>(u / NS));
        c('.');
        std::uint64_t f = u % NS;
        char tmp[9];
        // Filling from the right keeps the leading zeros: 5 ns becomes 000000005.
        for (int k = 8; k >= 0; --k) {
            tmp[k] = static_cast<char>('0' + f % 10);
            f /= 10;
        }
        for (char ch : tmp) c(ch);
    }
    std::size_t end() {
        b_[i_] = '\0';
        return i_;
    }

private:
    char *b_;
    std::size_t n_;
    std::size_t i_ = 0;
};

// Gathers a call's arguments for the log. Names are kept as pointers, so the strings must live
// until emit has returned.
struct Rec {
    mc_record r{};
    Rec(const char *call) {
        r.call = call;
        r.pid = static_cast<int>(getpid());
    }
    void arg(const char *n, std::int64_t v) {
        // Arguments beyond the array are dropped. The largest user, mc_adjtimex, adds at most ten.
        if (r.nargs < MC_MAX_ARGS) {
            r.argn[r.nargs] = n;
            r.argv[r.nargs++] = v;
        }
    }
};

void emit(mc_clock *mc, Rec &rec, int result, int err, std::int64_t theta, std::int64_t T) {
    rec.r.result = result;
    rec.r.err = err;
    rec.r.theta_ns = theta;
    rec.r.true_ns = T;
    // The sink and the file calls may change errno; restoring it keeps logging from showing in the
    // caller's result.
    int saved = errno;
    if (mc->sink) mc->sink(mc->sink_ctx, rec.r);
    if (mc->log_path[0]) {
        char line[1024];
        std::size_t n = mc_format_record(rec.r, line, sizeof line);
        // The file is opened for each record and the line goes out in a single appending write, so
        // several processes can log to one path. If opening fails the record is lost and the clock
        // call goes on.
        int fd = open(mc->log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t w = write(fd, line, n);
            (void)w;
            close(fd);
        }
    }
    errno = saved;
}

// Log a refusal (or another failure) with the state as it is.
int fail(mc_clock *mc, Rec &rec, int err) {
    // Takes a fresh snapshot, so it must run outside a Writer. errno is set after emit, which
    // would otherwise put the older value back.
    mc_params p = read_params(mc->sh);
    std::int64_t T = true_now(mc, p);
    emit(mc, rec, -1, err, evaluate(p, T).theta, T);
    errno = err;
    return -1;
}

bool refused(mc_clock *mc, const char *call) {
    for (int k = 0; k < mc->nrefuse; ++k) {
        auto &r = mc->refuse[k];
        // An entry with count 0 is spent and lets calls through. With after 2 and count 1, two
        // calls pass, the third is refused and later ones pass. A negative count is not
        // decremented and so does not run out.
        if (std::strcmp(r.call, call) != 0 || r.count == 0) continue;
        if (r.after > 0) {
            --r.after;
            return false;
        }
        if (r.count > 0) --r.count;
        return true;
    }
    return false;
}

double gauss(std::uint64_t &s) {
    // An xorshift generator feeding the Box-Muller transform. Its state must not be zero, or it
    // would stay there. The added 0.5 keeps the result above zero, so the logarithm is finite.
    auto next = [&s]() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
    };
    double u1 = next(), u2 = next();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// The model time of a read, strictly increasing within the process.
std::int64_t read_model(mc_clock *mc, long *tai = nullptr) {
    mc_params p = read_params(mc->sh);
    std::int64_t T = true_now(mc, p);
    Eval e = evaluate(p, T);
    std::int64_t v = e.model;
    if (tai) *tai = p.tai;
    if (mc->noise_sigma_ns > 0) v += std::llround(gauss(mc->noise_state) * mc->noise_sigma_ns);
    // An insertion that this evaluation sees but no writer has stored yet is counted in advance.
    // The total then stays the same when materialize stores it, and the history restarts once for
    // the leap, not twice.
    std::uint64_t bs = mc->sh->backsteps.load(std::memory_order_relaxed) +
                       ((e.leap_now && (p.status & STA_INS)) ? 1 : 0);
    if (mc->strict) {
        // A different count means the clock was stepped since this process last read it, so the
        // reading is taken as it is, even if smaller.
        if (mc->seen_backsteps.load(std::memory_order_relaxed) != bs) {
            mc->seen_backsteps.store(bs, std::memory_order_relaxed);
            mc->last_read_ns.store(v, std::memory_order_relaxed);
        } else {
            std::int64_t last = mc->last_read_ns.load(std::memory_order_relaxed);
            for (;;) {
                // A reading that is not past the last one returned becomes last + 1: two reads at
                // 100 give 100 and 101. If another thread gets in first, the exchange reloads last
                // and the choice is made again, so no two threads get the same value.
                std::int64_t out = v > last ? v : last + 1;
                if (mc->last_read_ns.compare_exchange_weak(last, out, std::memory_order_relaxed)) {
                    v = out;
                    break;
                }
            }
        }
    }
    mc->sh->reads.fetch_add(1, std::memory_order_relaxed);
    // The manual clock moves after v is fixed, so this read shows the time before the advance and
    // the next one the time after.
    if (mc->advance_per_read_ns != 0 && p.base == static_cast<std::int32_t>(TimeBase::manual))
        mc_advance(mc, mc->advance_per_read_ns);
    return v;
}

void split_ns(std::int64_t ns, time_t &sec, long &frac_ns) {
    sec = static_cast<time_t>(ns / NS);
    frac_ns = static_cast<long>(ns % NS);
    // Brings the fraction into 0..999999999 for times before 1970: -1 ns becomes second -1 and
    // 999999999 ns.
    if (frac_ns < 0) {
        frac_ns += NS;
        --sec;
    }
}

}  // namespace

// ---- set-up -----------------------------------------------------------------

void mc_init_shared(mc_shared *sh, TimeBase base, std::int64_t epoch_ns, std::int64_t origin_ns) {
    // magic is cleared first and set last behind a release fence, so MC_MAGIC stands over a
    // filled-in state. The counter and the lock are reset without a Writer, so nobody else may be
    // using the state yet.
    sh->magic = 0;
    sh->version = MC_VERSION;
    sh->seq.store(0);
    sh->lock.store(0);
    sh->reads.store(0);
    sh->backsteps.store(0);
    mc_params &p = sh->p;
    std::memset(&p, 0, sizeof p);
    p.base = static_cast<std::int32_t>(base);
    p.epoch_ns = epoch_ns;
    p.origin_ns = origin_ns;
    p.manual_ns = epoch_ns;
    // Either base starts at true time epoch_ns, so the first change point goes there, with a zero
    // offset from the memset.
    p.t0_ns = epoch_ns;
    p.kfreq = 0;
    p.kfreq_s = 0;
    p.maxerror = K_PHASE_LIMIT;
    p.esterror = K_PHASE_LIMIT;
    p.status = STA_UNSYNC;
    p.constant = 2;
    p.kconstant = 2;
    p.precision = 1;
    p.tolerance = K_MAXFREQ;
    p.tick = 10000;
    p.tai = 0;
    regrid(p);
    std::atomic_thread_fence(std::memory_order_release);
    sh->magic = MC_MAGIC;
}

void mc_init_clock(mc_clock *mc, mc_shared *sh) {
    mc->sh = sh;
    mc->nrefuse = 0;
    mc->kernel = KernelRefusal::none;
    mc->strict = true;
    mc->advance_per_read_ns = 0;
    mc->noise_sigma_ns = 0;
    mc->noise_state = 0x9e3779b97f4a7c15ull;
    // The lowest possible value lets the first strict read through unchanged.
    mc->last_read_ns.store(INT64_MIN);
    mc->seen_backsteps.store(sh->backsteps.load());
    mc->log_path[0] = '\0';
    mc->sink = nullptr;
    mc->sink_ctx = nullptr;
    mc->mono = &::clock_gettime;
}

void mc_apply_config(mc_clock *mc, const mc_config &cfg) {
    // The table is emptied and refilled through mc_refuse, so a name given twice keeps its last
    // setting. The strict flag, the sink and the advance per read are left alone.
    mc->nrefuse = 0;
    for (int k = 0; k < cfg.nrefuse; ++k)
        mc_refuse(mc, cfg.refuse[k].call, cfg.refuse[k].count, cfg.refuse[k].after);
    mc->kernel = cfg.kernel;
    mc->noise_sigma_ns = cfg.noise_ns;
    // Setting the low bit keeps the generator's state from being zero. The same seed gives the
    // same noise for the same sequence of reads.
    mc->noise_state = cfg.seed ? cfg.seed * 0x9e3779b97f4a7c15ull | 1 : 0x9e3779b97f4a7c15ull;
    std::strncpy(mc->log_path, cfg.log_path, sizeof mc->log_path - 1);
    mc->log_path[sizeof mc->log_path - 1] = '\0';
}

void mc_apply_initial(mc_shared *sh, const mc_config &cfg) {
    Writer w(sh);
    // Written straight into the change point without materialize, which fits a state on which no
    // time has passed. The new offset shifts the whole seconds, hence the regrid.
    w.p().theta0_ns = cfg.offset_ns;
    w.p().freq_error_ppm = cfg.freq_ppm;
    regrid(w.p());
}

// ---- test control -----------------------------------------------------------

std::int64_t mc_true_ns(const mc_clock *mc) { return true_now(mc, read_params(mc->sh)); }

void mc_set_true(mc_clock *mc, std::int64_t ns) {
    Writer w(mc->sh);
    // Only true time moves. The change point stays, and the next evaluation covers the whole gap,
    // folds included.
    w.p().manual_ns = ns;
}

void mc_advance(mc_clock *mc, std::int64_t ns) {
    Writer w(mc->sh);
    w.p().manual_ns += ns;
}

void mc_set_freq_error(mc_clock *mc, double ppm) {
    // The usual order for a change: snapshot and T first, because read_params would spin inside
    // the Writer, then materialize, then the new value. The old rate thus holds up to T.
    mc_params p = read_params(mc->sh);
    std::int64_t T = true_now(mc, p);
    Writer w(mc->sh);
    materialize(mc->sh, w.p(), T);
    w.p().freq_error_ppm = ppm;
}

void mc_refuse(mc_clock *mc, const char *call, int n, int after) {
    for (int k = 0; k < mc->nrefuse; ++k)
        if (std::strcmp(mc->refuse[k].call, call) == 0) {
            mc->refuse[k].count = n;
            mc->refuse[k].after = after;
            return;
        }
    // With the table full a new name is ignored; a known one was already updated above, even if
    // its count was spent.
    if (mc->nrefuse == MC_MAX_REFUSE) return;
    auto &r = mc->refuse[mc->nrefuse++];
    std::strncpy(r.call, call, sizeof r.call - 1);
    r.call[sizeof r.call - 1] = '\0';
    r.count = n;
    r.after = after;
}

void mc_snapshot_now(const mc_clock *mc, mc_snapshot *out) {
    mc_params p = read_params(mc->sh);
    std::int64_t T = true_now(mc, p);
    Eval e = evaluate(p, T);
    out->true_ns = T;
    out->model_ns = e.model;
    out->theta_ns = e.theta;
    out->slew_ns = e.slew_left;
    out->koffset_ns = e.koff_left;
    out->freq_ppm = rate_ppm(p);
    out->state = e.result;
    // The copy still describes the last change point, apart from maxerror and status, which are
    // replaced by their values at T. out->p.slew_ns is thus the slew at t0, while out->slew_ns is
    // what remains now.
    out->p = p;
    out->p.maxerror = e.maxerror;
    out->p.status = e.status;
    out->reads = mc->sh->reads.load();
}

std::int64_t mc_model_at(const mc_clock *mc, std::int64_t true_ns) {
    // Unlike read_model this adds no noise, enforces no order and does not advance the manual
    // clock.
    return evaluate(read_params(mc->sh), true_ns).model;
}

// ---- reads ------------------------------------------------------------------

int mc_clock_gettime(mc_clock *mc, clockid_t id, struct timespec *ts) {
    // Other clocks are not modelled and go to the mono hook as they are.
    if (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE && id != CLOCK_TAI)
        return mc->mono(id, ts);
    if (!ts) return errno = EFAULT, -1;
    long tai = 0;
    std::int64_t v = read_model(mc, &tai);
    // The TAI offset is added after the strict check, so all the modelled ids share one increasing
    // history in UTC.
    if (id == CLOCK_TAI) v += static_cast<std::int64_t>(tai) * NS;
    long nsec;
    split_ns(v, ts->tv_sec, nsec);
    ts->tv_nsec = nsec;
    return 0;
}

int mc_gettimeofday(mc_clock *mc, struct timeval *tv) {
    if (!tv) return 0;
    std::int64_t v = read_model(mc);
    long nsec;
    split_ns(v, tv->tv_sec, nsec);
    // Cutting to microseconds can make two successive results equal, although read_model itself
    // moved on.
    tv->tv_usec = nsec / 1000;
    return 0;
}

// ---- changes ----------------------------------------------------------------

int mc_clock_settime(mc_clock *mc, clockid_t id, const struct timespec *ts) {
    Rec rec("clock_settime");
    rec.arg("clock", id);
    if (ts) {
        rec.arg("sec", ts->tv_sec);
        rec.arg("nsec", ts->tv_nsec);
    }
    // Arguments are checked before refused is asked, so a bad call does not use up a refusal.
    if (id != CLOCK_REALTIME || !ts || ts->tv_nsec < 0 || ts->tv_nsec >= NS)
        return fail(mc, rec, EINVAL);
    if (refused(mc, "clock_settime")) return fail(mc, rec, EPERM);
    mc_params p = read_params(mc->sh);
    std::int64_t T = true_now(mc, p);
    std::int64_t theta;
    {
        // The inner block ends the Writer before emit, so the sink and the file writing run with
        // signals restored and the lock free.
        Writer w(mc->sh);
        step_to(mc->sh, w.p(), T, static_cast<std::int64_t>(ts->tv_sec) * NS + ts->tv_nsec);
        theta = w.p().theta0_ns;
    }
    emit(mc, rec, 0, 0, theta, T);
    return 0;
}

int mc_settimeofday(mc_clock *mc, const struct timeval *tv, const struct timezone *tz) {
    Rec rec("settimeofday");
    if (tv) {
        rec.arg("sec", tv->tv_sec);
        rec.arg("usec", tv->tv_usec);
    }
    rec.arg("tz", tz != nullptr);
    if (tv && (tv->tv_usec < 0 || tv->tv_usec >= 1000000)) return fail(mc, rec, EINVAL);
    if (refused(mc, "settimeofday")) return fail(mc, rec, EPERM);
    mc_params p = read_params(mc->sh);
    std::int64_t T = true_now(mc, p);
    // With a null tv nothing is stepped: the call succeeds and logs the offset as it stands. tz is
    // recorded as given or not, and has no effect on the clock.
    std::int64_t theta = evaluate(p, T).theta;
    if (tv) {
        Writer w(mc->sh);
        step_to(mc->sh, w.p(), T, static_cast<std::int64_t>(tv->tv_sec) * NS + tv->tv_usec * 1000);
        theta = w.p().theta0_ns;
    }
    emit(mc, rec, 0, 0, theta, T);
    return 0;
}

int mc_stime(mc_clock *mc, const time_t *t) {
    Rec rec("stime");
    if (t) rec.arg("sec", *t);
    if (!t) return fail(mc, rec, EFAULT);
    if (refused(mc, "stime")) return fail(mc, rec, EPERM);
    mc_params p = read_params(mc->sh);
    std::int64_t T = true_now(mc, p);
    std::int64_t theta;
    {
        Writer w(mc->sh);
        // The target is a whole second, so regrid puts the next fold exactly one second after T.
        step_to(mc->sh, w.p(), T, static_cast<std::int64_t>(*t) * NS);
        theta = w.p().theta0_ns;
    }
    emit(mc, rec, 0, 0, theta, T);
    return 0;
}

int mc_adjtime(mc_clock *mc, const struct timeval *delta, struct timeval *olddelta) {
    std::int64_t T = 0, theta = 0, old_ns = 0;
    // Reading the old slew changes nothing, so it is neither logged nor subject to a refusal.
    if (!delta) {  // a read of the slew in progress
        mc_params p = read_params(mc->sh);
        old_ns = evaluate(p, true_now(mc, p)).slew_left;
    } else {
        Rec rec("adjtime");
        rec.arg("sec", delta->tv_sec);
        rec.arg("usec", delta->tv_usec);
        // as the C library checks it
        long sec = delta->tv_sec + delta->tv_usec / 1000000L;
        long usec = delta->tv_usec % 1000000L;
        // The limits work out at 2145 s either way, so 2146 s is refused. Whole seconds inside
        // tv_usec were carried over first: 2500000 us counts as 2 s and 500000 us.
        if (sec > INT_MAX / 1000000L - 2 || sec < INT_MIN / 1000000L + 2)
            return fail(mc, rec, EINVAL);
        if (refused(mc, "adjtime")) return fail(mc, rec, EPERM);
        mc_params p = read_params(mc->sh);
        T = true_now(mc, p);
        {
            Writer w(mc->sh);
            Eval e = materialize(mc->sh, w.p(), T);
            old_ns = e.slew_left;
            // The new slew replaces the rest of the old one and is not added to it; that rest has
            // just been saved for olddelta.
            w.p().slew_ns = (static_cast<std::int64_t>(sec) * 1000000 + usec) * 1000;
            theta = w.p().theta0_ns;
        }
        rec.arg("old_usec", old_ns / 1000);
        emit(mc, rec, 0, 0, theta, T);
    }
    if (olddelta) {
        std::int64_t us = old_ns / 1000;
        olddelta->tv_sec = static_cast<time_t>(us / 1000000);
        // Both fields carry the sign: -1500000 us comes back as -1 s and -500000 us.
        olddelta->tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    return 0;
}

int mc_adjtimex(mc_clock *mc, struct timex *tx, const char *call) {
    if (!tx) return errno = EFAULT, -1;
    const unsigned modes = tx->modes;
    // The single-shot mode includes the ADJ_OFFSET bit, so the whole mask has to match; a plain
    // ADJ_OFFSET would pass a test for any common bit.
    const bool singleshot = (modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT;
    const bool readonly = modes == 0 || modes == ADJ_OFFSET_SS_READ;
    if (!readonly) {
        // The arguments are recorded up front, because tx is overwritten with the report later.
        Rec rec(call);
        rec.arg("modes", modes);
        if (modes & ADJ_OFFSET) rec.arg("offset", tx->offset);
        if (modes & ADJ_FREQUENCY) rec.arg("freq", tx->freq);
        if (modes & ADJ_MAXERROR) rec.arg("maxerror", tx->maxerror);
        if (modes & ADJ_ESTERROR) rec.arg("esterror", tx->esterror);
        if (modes & ADJ_STATUS) rec.arg("status", tx->status);
        if (modes & (ADJ_TIMECONST | ADJ_TAI)) rec.arg("constant", tx->constant);
        if (modes & ADJ_TICK) rec.arg("tick", tx->tick);
        if (modes & ADJ_SETOFFSET) {
            rec.arg("time_sec", tx->time.tv_sec);
            rec.arg("time_usec", tx->time.tv_usec);
        }
        switch (mc->kernel) {
        case KernelRefusal::none:
            break;
        case KernelRefusal::eperm:
            return fail(mc, rec, EPERM);
        case KernelRefusal::enosys:
            return fail(mc, rec, ENOSYS);
        case KernelRefusal::sigsys:
            // Logged before the signal is raised, since SIGSYS ends the process by default. If a
            // handler returns, the call fails with ENOSYS, set again because the handler may have
            // changed errno.
            fail(mc, rec, ENOSYS);
            raise(SIGSYS);
            return errno = ENOSYS, -1;
        }
        // Asked before the arguments are validated, so an invalid call also uses up a refusal
        // here. A refusal by mc->kernel returns earlier and leaves these counts alone.
        if (refused(mc, call)) return fail(mc, rec, EPERM);
        // the kernel's validation, before anything changes
        if ((modes & 0x8000) && !singleshot) return fail(mc, rec, EINVAL);
        if (!singleshot && (modes & ADJ_TICK) && (tx->tick < 9000 || tx->tick > 11000))
            return fail(mc, rec, EINVAL);
        if (!singleshot && (modes & ADJ_SETOFFSET)) {
            // Under ADJ_NANO tv_usec carries nanoseconds, so the upper limit changes with the
            // unit.
            long lim = (modes & ADJ_NANO) ? NS : 1000000;
            if (tx->time.tv_usec < 0 || tx->time.tv_usec >= lim) return fail(mc, rec, EINVAL);
        }
        // a frequency whose scaling would overflow
        if (!singleshot && (modes & ADJ_FREQUENCY) &&
            (tx->freq > LLONG_MAX / K_PPM_SCALE || tx->freq < LLONG_MIN / K_PPM_SCALE))
            return fail(mc, rec, EINVAL);
        mc_params p0 = read_params(mc->sh);
        std::int64_t T = true_now(mc, p0);
        std::int64_t theta;
        {
            Writer w(mc->sh);
            mc_params &p = w.p();
            // One materialize serves the whole call: t0 is now T, so below T + theta0_ns is the
            // current model time and each new rate starts at T.
            Eval e = materialize(mc->sh, p, T);
            if (singleshot) {
                // Works like adjtime: the offset in microseconds becomes the new slew and the rest
                // of the old one goes back in tx->offset, which the report at the end leaves
                // alone.
                std::int64_t old = e.slew_left / 1000;
                p.slew_ns = static_cast<std::int64_t>(tx->offset) * 1000;
                tx->offset = static_cast<long>(old);
            } else {
                if (modes & ADJ_SETOFFSET) {
                    std::int64_t d = static_cast<std::int64_t>(tx->time.tv_sec) * NS +
                                     tx->time.tv_usec * ((modes & ADJ_NANO) ? 1 : 1000);
                    // The step comes before the status and error modes, so a call that carries
                    // those too can clear the STA_UNSYNC and the 16 s errors that the step sets.
                    step_to(mc->sh, p, T, e.model + d);
                }
                if (modes & ADJ_STATUS) {
                    // Read-only bits keep their present value whatever the caller passes; the
                    // others are replaced as a whole.
                    long nst = (p.status & STA_RONLY) | (tx->status & ~STA_RONLY);
                    // the loop's interval starts when the loop is turned on
                    if (!(p.status & STA_PLL) && (nst & STA_PLL))
                        p.reftime_s = floor_div(T + p.theta0_ns, NS);
                    // Turning the loop off drops an armed leap. If the same call still asks for
                    // one, it is armed afresh below.
                    if ((p.status & STA_PLL) && !(nst & STA_PLL)) {
                        p.leap_at_ns = 0;
                        p.leap_applied = 0;
                    }
                    p.status = nst;
                    // Clearing both flags ends TIME_WAIT. While a leap is armed or done,
                    // leap_at_ns is not zero, so repeating STA_INS neither moves its midnight nor
                    // arms a second leap.
                    if (!(nst & (STA_INS | STA_DEL))) {
                        p.leap_at_ns = 0;
                        p.leap_applied = 0;
                    } else if (p.leap_at_ns == 0) {
                        std::int64_t m = T + p.theta0_ns;
                        // Rounds down to the day, before 1970 as well, so the leap lands on the
                        // next midnight after m. Day 1.5 gives day 2, exactly day 1 also gives day
                        // 2, and m = -1 gives 0.
                        std::int64_t day = m >= 0 ? m / K_DAY_NS : (m - K_DAY_NS + 1) / K_DAY_NS;
                        p.leap_at_ns = (day + 1) * K_DAY_NS;
                        p.leap_applied = 0;
                    }
                }
                // The unit is settled before the time constant and the offset are handled, because
                // both depend on STA_NANO.
                if (modes & ADJ_NANO) p.status |= STA_NANO;
                if (modes & ADJ_MICRO) p.status &= ~STA_NANO;
                if (modes & ADJ_FREQUENCY)
                    set_kernel_freq(p, static_cast<__int128>(tx->freq) * K_PPM_SCALE);
                if (modes & ADJ_MAXERROR) p.maxerror = tx->maxerror < K_PHASE_LIMIT ? tx->maxerror : K_PHASE_LIMIT;
                if (modes & ADJ_ESTERROR) p.esterror = tx->esterror < K_PHASE_LIMIT ? tx->esterror : K_PHASE_LIMIT;
                if (modes & ADJ_TIMECONST) {
                    p.constant = clamp_to<long>(tx->constant, 0, K_MAXTC);
                    long c = tx->constant > K_MAXTC ? K_MAXTC : tx->constant;  // no overflow
                    // Without STA_NANO a constant of 3 runs the loop at 7, and 8 gives 12, cut to
                    // 10.
                    p.kconstant = clamp_to<long>((p.status & STA_NANO) ? c : c + 4, 0, K_MAXTC);
                }
                if ((modes & ADJ_TAI) && tx->constant >= 0 && tx->constant <= K_MAX_TAI)
                    p.tai = tx->constant;
                // Comes after the frequency and time constant modes, so the loop adds to the new
                // frequency and uses the new constant.
                if (modes & ADJ_OFFSET) update_offset(p, T, tx->offset);
                if (modes & ADJ_TICK) p.tick = tx->tick;
            }
            theta = p.theta0_ns;
        }
        emit(mc, rec, 0, 0, theta, T);
    }
    // report the state, as every call does
    mc_params p = read_params(mc->sh);
    std::int64_t T = true_now(mc, p);
    Eval e = evaluate(p, T);
    const bool nano = (p.status & STA_NANO) != 0;
    if (modes == ADJ_OFFSET_SS_READ)
        tx->offset = static_cast<long>(e.slew_left / 1000);
    else if (!singleshot)
        tx->offset = static_cast<long>(nano ? e.koff_left : e.koff_left / 1000);
    tx->freq = p.kfreq;
    tx->maxerror = e.maxerror;
    tx->esterror = p.esterror;
    tx->status = static_cast<int>(e.status);
    tx->constant = p.constant;
    tx->precision = p.precision;
    tx->tolerance = p.tolerance;
    tx->tick = p.tick;
    tx->tai = static_cast<int>(p.tai);
    long nsec;
    // The time comes straight from the evaluation, without noise or strict ordering, and is not
    // counted as a read.
    split_ns(e.model, tx->time.tv_sec, nsec);
    tx->time.tv_usec = nano ? nsec : nsec / 1000;
    // The return value is the clock state, so TIME_ERROR is an answer here and not a failed call.
    return e.result;
}

int mc_ntp_gettime(mc_clock *mc, struct ntptimeval *ntv, bool with_tai) {
    if (!ntv) return errno = EFAULT, -1;
    mc_params p = read_params(mc->sh);
    Eval e = evaluate(p, true_now(mc, p));
    long nsec;
    split_ns(e.model, ntv->time.tv_sec, nsec);
    // Microseconds whatever STA_NANO says, unlike mc_adjtimex.
    ntv->time.tv_usec = nsec / 1000;
    ntv->maxerror = e.maxerror;
    ntv->esterror = p.esterror;
    if (with_tai) ntv->tai = p.tai;
    return e.result;
}

std::size_t mc_format_record(const mc_record &r, char *buf, std::size_t len) {
    // Arguments are printed as plain integers, the offset and true time as decimal seconds. Names
    // go out unescaped, so they must hold no quotes or backslashes. A line longer than the buffer
    // is cut short.
    Out o(buf, len);
    o.s("{\"pid\":");
    o.i(r.pid);
    o.s(",\"call\":\"");
    o.s(r.call);
    o.s("\",\"args\":{");
    for (int k = 0; k < r.nargs; ++k) {
        if (k) o.c(',');
        o.c('"');
        o.s(r.argn[k]);
        o.s("\":");
        o.i(r.argv[k]);
    }
    o.s("},\"result\":");
    o.i(r.result);
    o.s(",\"errno\":");
    o.i(r.err);
    o.s(",\"theta\":");
    o.secs(r.theta_ns);
    o.s(",\"true\":");
    o.secs(r.true_ns);
    o.s("}\n");
    return o.end();
}

}  // namespace modelclock
