// modelclock_inspect STATE...: print the model clock of each state file, now,
// as one JSON object a line (times and offsets in seconds).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "model_clock.h"

using namespace modelclock;

// Prints one JSON member as decimal seconds, using integer division so that all nine digits are
// exact.
static void secs(const char *name, std::int64_t ns, bool comma = true) {
    // The magnitude is formed in unsigned arithmetic, where negating the lowest 64-bit value is
    // defined. The sign is printed apart: -500000000 ns has a whole part of 0, and must still give
    // -0.500000000.
    std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    std::printf("\"%s\":%s%" PRIu64 ".%09" PRIu64 "%s", name, ns < 0 ? "-" : "", u / NS, u % NS,
                comma ? "," : "");
}

static int inspect(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The size is checked before mapping, since touching a mapped page beyond the end of a shorter
    // file raises SIGBUS.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size != sizeof(mc_shared)) {
        std::fprintf(stderr, "modelclock_inspect: %s is not a model clock state\n", path);
        if (fd >= 0) close(fd);
        return 1;
    }
    void *m = mmap(nullptr, sizeof(mc_shared), PROT_READ, MAP_SHARED, fd, 0);
    // The mapping outlives its descriptor, so later exits need only munmap.
    close(fd);
    if (m == MAP_FAILED) {
        std::perror("modelclock_inspect: mmap");
        return 1;
    }
    auto *sh = static_cast<mc_shared *>(m);
    if (sh->magic != MC_MAGIC || sh->version != MC_VERSION) {
        std::fprintf(stderr, "modelclock_inspect: %s is not a model clock state\n", path);
        munmap(m, sizeof(mc_shared));
        return 1;
    }
    mc_clock mc;
    mc_init_clock(&mc, sh);
    mc_snapshot s;
    // One snapshot supplies all the values printed below, rather than a new reading for each.
    mc_snapshot_now(&mc, &s);
    std::printf("{");
    secs("true", s.true_ns);
    secs("time", s.model_ns);
    secs("theta", s.theta_ns);
    secs("slew_remaining", s.slew_ns);
    secs("kernel_offset_remaining", s.koffset_ns);
    std::printf("\"freq_ppm\":%.6f,\"freq_error_ppm\":%.6f,\"state\":%d,\"reads\":%" PRIu64 ",",
                s.freq_ppm, s.p.freq_error_ppm, s.state, s.reads);
    std::printf("\"kernel\":{\"freq\":%ld,\"maxerror\":%ld,\"esterror\":%ld,\"status\":%ld,"
                "\"constant\":%ld,\"precision\":%ld,\"tolerance\":%ld,\"tick\":%ld,\"tai\":%ld}}\n",
                s.p.kfreq, s.p.maxerror, s.p.esterror, s.p.status, s.p.constant, s.p.precision,
                s.p.tolerance, s.p.tick, s.p.tai);
    munmap(m, sizeof(mc_shared));
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: modelclock_inspect STATE...\n");
        return 2;
    }
    int status = 0;
    // The bitwise or keeps going after a bad file: the remaining states are still printed and the
    // exit status is 1.
    for (int k = 1; k < argc; ++k) status |= inspect(argv[k]);
    return status;
}
