// systime [N]: nanoseconds per get_systime and per direct clock_gettime
// (CLOCK_REALTIME), measured in one run on the real clock seam, and their
// ratio. Reads only; the clock is not changed.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "systime.h"

static double mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

int main(int argc, char **argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 5000000;
    if (n <= 0) n = 5000000;
    init_systime();
    set_sys_fuzz(1e-7);  // a typical measured precision

    volatile unsigned sink = 0;
    l_fp now;
    for (long i = 0; i < n / 10; ++i) get_systime(&now);  // warm up

    double t0 = mono_ns();
    for (long i = 0; i < n; ++i) {
        get_systime(&now);
        sink = sink + now.l_uf;
    }
    double t1 = mono_ns();
    struct timespec ts;
    for (long i = 0; i < n; ++i) {
        clock_gettime(CLOCK_REALTIME, &ts);
        sink = sink + static_cast<unsigned>(ts.tv_nsec);
    }
    double t2 = mono_ns();

    double per_systime = (t1 - t0) / n, per_direct = (t2 - t1) / n;
    std::printf("get_systime:   %.1f ns per call\n", per_systime);
    std::printf("clock_gettime: %.1f ns per call\n", per_direct);
    std::printf("ratio:         %.2f (target: within 2)\n", per_systime / per_direct);
    return 0;
}
