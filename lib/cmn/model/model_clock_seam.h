// The model clock in-process, for unit tests: a ModelClock with a manual time
// base, installed in the clock seam for its lifetime, keeping its log in
// memory. One may be installed at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "clock_seam.h"
#include "model_clock.h"

namespace modelclock {

struct LogEntry {
    int pid;
    std::string call;
    std::vector<std::pair<std::string, std::int64_t>> args;
    int result;
    int err;
    std::int64_t theta_ns;
    std::int64_t true_ns;
    std::string json;
    // The named argument; `missing` when the record has none.
    std::int64_t arg(const std::string &name, std::int64_t missing = INT64_MIN) const;
};

class ModelClock {
public:
    // True time starts at start_true_ns (Unix ns); the clock reads it plus offset_ns.
    explicit ModelClock(std::int64_t start_true_ns = 1767225600 * NS, std::int64_t offset_ns = 0);
    ~ModelClock();
    ModelClock(const ModelClock &) = delete;
    ModelClock &operator=(const ModelClock &) = delete;

    void advance(std::int64_t ns) { mc_advance(&mc_, ns); }
    void advance_s(double s) { mc_advance(&mc_, static_cast<std::int64_t>(s * 1e9)); }
    void set_true(std::int64_t ns) { mc_set_true(&mc_, ns); }
    void set_freq_error(double ppm) { mc_set_freq_error(&mc_, ppm); }
    // Refuse n calls (n < 0: all), once `after` calls have passed.
    void refuse(const char *call, int n = -1, int after = 0) { mc_refuse(&mc_, call, n, after); }
    void refuse_kernel(KernelRefusal k) { mc_.kernel = k; }
    // Reads strictly increase (default); turn off to see the model as it is.
    void strict(bool on) { mc_.strict = on; }
    // Manual base: true time moves this much after every read (0: frozen).
    void advance_per_read(std::int64_t ns) { mc_.advance_per_read_ns = ns; }
    void noise(double sigma_ns, std::uint64_t seed);

    std::int64_t true_ns() const { return mc_true_ns(&mc_); }
    std::int64_t theta_ns() const;
    mc_snapshot snapshot() const;
    std::uint64_t reads() const { return shared_.reads.load(); }

    const std::vector<LogEntry> &log() const { return log_; }
    std::size_t count(const std::string &call) const;
    void clear_log() { log_.clear(); }

    mc_clock *raw() { return &mc_; }
    static const clock_seam table;
    // The one installed now, or none.
    static ModelClock *installed();

private:
    static void sink(void *ctx, const mc_record &rec);
    mc_shared shared_;
    mc_clock mc_;
    std::vector<LogEntry> log_;
    const clock_seam *previous_;
};

}  // namespace modelclock
