// Fuzz target: the input as the leap-second file, loaded as the daemon
// loads it (stats_config: read_leap_file and its signature event), then
// the table queried around every transition it holds and its expiry.
#include <cstdint>

#include "fixed_clock.h"
#include "fuzz_support.h"
#include "leapsec.h"
#include "stats.h"
#include "systime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzztest::InputFile file("leap");
    static testsupport::FixedClock clock;
    fuzztest::quiet();
    clock.set_ntp(testsupport::ntp_of(2026, 12, 21, 12));
    init_systime();
    leapsec_reset();
    stats_config(STATS_LEAP_FILE, file.hold(data, size));

    const time_t pivot = testsupport::unix_of(testsupport::ntp_of(2026, 12, 21, 12));
    const leap_table_t *t = leapsec_get_table(FALSE);
    leap_result_t qr;
    for (int i = 0; i < t->head.size && i < MAX_HIST; i++) {
        const u_int32 tt = static_cast<u_int32>(t->info[i].ttime);
        for (u_int32 back : {86401u, 86400u, 11u, 1u, 0u})
            leapsec_query(&qr, tt - back, &pivot);
        leapsec_query(&qr, tt + 1, &pivot);
    }
    leap_signature_t sig;
    leapsec_getsig(&sig);
    (void)leapsec_expired(sig.etime, &pivot);
    (void)leapsec_daystolive(sig.ttime, &pivot);
    (void)check_leap_file();
    stats_reset();
    leapsec_reset();
    return 0;
}
