// Fuzz target: the input as the drift file, read at start-up as the daemon
// reads it (stats_config: read_drift_file, then the discipline's start
// from that frequency). Whatever the file holds, the discipline runs with
// a finite frequency within its limit.
#include <cmath>
#include <cstdint>

#include "fixed_clock.h"
#include "fuzz_support.h"
#include "loopfilter.h"
#include "stats.h"
#include "systime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzztest::InputFile file("drift");
    static testsupport::FixedClock clock;  // kernel calls fail: EPERM
    fuzztest::quiet();
    clock.set_ntp(testsupport::ntp_of(2026, 12, 21, 12));
    init_systime();
    loopfilter_reset();
    stats_config(STATS_FREQ_FILE, file.hold(data, size));
    loop_config(LOOP_DRIFTINIT, 0.0);
    if (!std::isfinite(drift_comp) || std::fabs(drift_comp) > NTP_MAXFREQ)
        fuzztest::broken("the drift file set a frequency beyond the limit");
    stats_reset();
    loopfilter_reset();
    return 0;
}
