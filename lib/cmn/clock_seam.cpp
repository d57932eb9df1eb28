/*
 * Forwards each clock call through an atomically held pointer to a table of functions, so the
 * table can be swapped while callers run. A second pointer holds the table that a null install or
 * a reset falls back to. Both start at the real calls, so the wrappers work before anything is
 * installed.
 */
#include "clock_seam.h"

#include <atomic>

namespace {
std::atomic<const clock_seam *> default_table{&clock_seam_real};
std::atomic<const clock_seam *> current_table{&clock_seam_real};
}  // namespace

const struct clock_seam *clock_seam_install(const struct clock_seam *table) {
    return current_table.exchange(table ? table : default_table.load());
}

void clock_seam_reset(void) { current_table.store(default_table.load()); }

void clock_seam_set_default(const struct clock_seam *table) {
    default_table.store(table ? table : &clock_seam_real);
    // Also replaces the table in use, so one installed earlier does not outlive a change of
    // default.
    current_table.store(default_table.load());
}

const struct clock_seam *clock_seam_current(void) { return current_table.load(); }

int seam_clock_gettime(clockid_t id, struct timespec *ts) {
    // The pointer is loaded once, so a call goes through one table even if another is installed
    // meanwhile.
    return current_table.load(std::memory_order_relaxed)->clock_gettime(id, ts);
}
int seam_adjtime(const struct timeval *delta, struct timeval *olddelta) {
    return current_table.load(std::memory_order_relaxed)->adjtime(delta, olddelta);
}
int seam_clock_settime(clockid_t id, const struct timespec *ts) {
    return current_table.load(std::memory_order_relaxed)->clock_settime(id, ts);
}
int seam_settimeofday(const struct timeval *tv, const struct timezone *tz) {
    return current_table.load(std::memory_order_relaxed)->settimeofday(tv, tz);
}
int seam_stime(const time_t *t) { return current_table.load(std::memory_order_relaxed)->stime(t); }
int seam_ntp_adjtime(struct timex *tx) {
    return current_table.load(std::memory_order_relaxed)->ntp_adjtime(tx);
}
int seam_ntp_gettime(struct ntptimeval *ntv) {
    return current_table.load(std::memory_order_relaxed)->ntp_gettime(ntv);
}
