/*
 * Puts a ModelClock behind the clock seam: the constructor installs a table of plain functions,
 * and each forwards to the model that current points to. Records come back through sink, which
 * turns them into LogEntry values in log_. The functions do not test current, so it must be set
 * whenever the table is in use; constructor and destructor order their steps for that.
 */
#include "model_clock_seam.h"

#include <cerrno>

namespace modelclock {
namespace {

ModelClock *current = nullptr;

int t_gettime(clockid_t id, struct timespec *ts) { return mc_clock_gettime(current->raw(), id, ts); }
int t_adjtime(const struct timeval *d, struct timeval *o) { return mc_adjtime(current->raw(), d, o); }
int t_settime(clockid_t id, const struct timespec *ts) {
    return mc_clock_settime(current->raw(), id, ts);
}
int t_settimeofday(const struct timeval *tv, const struct timezone *tz) {
    return mc_settimeofday(current->raw(), tv, tz);
}
int t_stime(const time_t *t) { return mc_stime(current->raw(), t); }
int t_ntp_adjtime(struct timex *tx) { return mc_adjtimex(current->raw(), tx, "ntp_adjtime"); }
int t_ntp_gettime(struct ntptimeval *ntv) { return mc_ntp_gettime(current->raw(), ntv, true); }

}  // namespace

const clock_seam ModelClock::table = {t_gettime, t_adjtime,     t_settime,    t_settimeofday,
                                      t_stime,   t_ntp_adjtime, t_ntp_gettime};

// With a repeated name the first one wins.
std::int64_t LogEntry::arg(const std::string &name, std::int64_t missing) const {
    for (const auto &a : args)
        if (a.first == name) return a.second;
    return missing;
}

ModelClock::ModelClock(std::int64_t start_true_ns, std::int64_t offset_ns) {
    mc_init_shared(&shared_, TimeBase::manual, start_true_ns, 0);
    // mc_ is given the address of shared_, so shared_ is set up first and the object must stay
    // where it is.
    mc_init_clock(&mc_, &shared_);
    mc_config cfg;
    cfg.offset_ns = offset_ns;
    mc_apply_initial(&shared_, cfg);
    mc_.sink = &ModelClock::sink;
    mc_.sink_ctx = this;
    // Set before the table goes in, so no forwarded call finds it null.
    current = this;
    previous_ = clock_seam_install(&table);
}

ModelClock *ModelClock::installed() { return current; }

ModelClock::~ModelClock() {
    // The old table returns before current is cleared, the reverse of the constructor.
    clock_seam_install(previous_);
    if (current == this) current = nullptr;
}

void ModelClock::noise(double sigma_ns, std::uint64_t seed) {
    mc_.noise_sigma_ns = sigma_ns;
    // The low bit is forced on, so the state is never zero: seed 0 gives 1.
    mc_.noise_state = seed * 0x9e3779b97f4a7c15ull | 1;
}

std::int64_t ModelClock::theta_ns() const { return snapshot().theta_ns; }

mc_snapshot ModelClock::snapshot() const {
    mc_snapshot s;
    mc_snapshot_now(&mc_, &s);
    return s;
}

std::size_t ModelClock::count(const std::string &call) const {
    std::size_t n = 0;
    for (const auto &e : log_) n += e.call == call;
    return n;
}

// A static function has no object, so ctx brings back the pointer stored in sink_ctx.
void ModelClock::sink(void *ctx, const mc_record &rec) {
    auto *self = static_cast<ModelClock *>(ctx);
    LogEntry e;
    e.pid = rec.pid;
    e.call = rec.call;
    for (int k = 0; k < rec.nargs; ++k) e.args.emplace_back(rec.argn[k], rec.argv[k]);
    e.result = rec.result;
    e.err = rec.err;
    e.theta_ns = rec.theta_ns;
    e.true_ns = rec.true_ns;
    char line[1024];
    // The arguments are evaluated before assign runs, so line is filled by the time it is copied,
    // and the returned value is the length taken.
    e.json.assign(line, mc_format_record(rec, line, sizeof line));
    self->log_.push_back(std::move(e));
}

}  // namespace modelclock
