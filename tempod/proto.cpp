// System variables and protocol settings (see proto.h).
#include "proto.h"

#include <cmath>
#include <climits>
#include <cstring>

#include "exit_hook.h"
#include "iosignal.h"
#include "logging.h"
#include "loopfilter.h"
#include "monitor.h"
#include "loopfilter.h"
#include "ntp_io.h"
#include "systime.h"
#include "timer.h"

namespace {

// Copies the first four characters octet by octet, so the id keeps the text's order in memory on
// big- and little-endian machines alike. The text must hold at least four characters; a terminator
// after them is not copied.
u_int32 refid_of(const char *text) {
    u_int32 id;
    std::memcpy(&id, text, 4);
    return id;
}

}  // namespace

u_char sys_leap = 3;
u_char sys_stratum = 16;
signed char sys_precision = 0;
double sys_rootdelay = 0;
double sys_rootdisp = 0;
u_int32 sys_refid = refid_of("INIT");
l_fp sys_reftime = {};
struct peer *sys_peer = nullptr;
double sys_offset = 0;
double sys_jitter = 0;
u_long sys_epoch = 0;
int sys_survivors = 0;
int sys_authenticate = 1;
int sys_bclient = 0;
double sys_bdelay = 0;
int sys_manycastserver = 0;
int sys_minclock = 3;
int sys_maxclock = 10;
int sys_minsane = 1;
int sys_floor = 0;
int sys_ceiling = 15;
int sys_cohort = 0;
double sys_mindisp = 0.001;
double sys_maxdist = 1.5;
int sys_beacon = 7200;
int sys_orphan = 17;
int sys_orphwait = 300;
u_long orphwait = 0;
u_char sys_ttl[MAX_TTL] = {0, 32, 64, 96, 128, 160, 192, 224};
int sys_ttlmax = MAX_TTL - 1;
int ntp_enable = 1;
int ntp_mode7 = 0;
int pps_enable = 0;
int cal_enable = 0;
int stats_control = 1;
double measured_tick = 0;

proto_calls_t proto_calls = {io_setbclient, io_unsetbclient, io_multicast_add, io_multicast_del,
                             select_loop};

u_long sys_stattime = 0;
u_long sys_received, sys_processed, sys_newversion, sys_oldversion, sys_badlength, sys_badauth,
    sys_declined, sys_restricted, sys_limitrejected, sys_kodsent;

namespace {

// Clock readings must step by more than this to count as a change.
constexpr double MINSTEP = 20e-9;
constexpr unsigned long MAXLOOPS = 50000000;  // 1 / MINSTEP readings at most
// Measuring ends after this many clock steps; fewer within MAXLOOPS readings count as a clock that
// does not move.
constexpr int MINCHANGES = 12;

// dvalue truncated to an int; out of range saturates, NaN gives 0.
int dtoi_trunc(double d) {
    // NaN must go first: it fails both range comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(d)) return 0;
    // Out-of-range values are caught before the cast because converting a double that does not fit
    // an int is undefined. With the limits handled, 3.9 gives 3 and -3.9 gives -3.
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);
}

}  // namespace

void proto_clr_stats(void) {
    sys_stattime = current_time;
    sys_received = 0;
    sys_processed = 0;
    sys_newversion = 0;
    sys_oldversion = 0;
    sys_badlength = 0;
    sys_badauth = 0;
    sys_declined = 0;
    sys_restricted = 0;
    sys_limitrejected = 0;
    sys_kodsent = 0;
}

// Reads the clock in a tight loop and keeps the smallest step above MINSTEP as the tick. Between
// steps it counts readings that did not move; the longest such run tells how many readings fit
// into one tick, and the fuzz is the tick divided by that number. A 1 usec tick with at most 4
// unmoved readings in a row gives a fuzz of 0.25 usec.
double measure_tick_fuzz(void) {
    const l_fp minstep = dtolfp(MINSTEP);
    double tick = 1.0;
    unsigned long repeats = 0, max_repeats = 0;
    int changes = 0;
    l_fp last, val;
    get_systime(&last);
    for (unsigned long i = 0; i < MAXLOOPS && changes < MINCHANGES; i++) {
        get_systime(&val);
        l_fp ldiff = val;
        L_SUB(&ldiff, &last);
        // Moves on even when the step was too small, so differences are between neighbouring
        // readings and tiny steps do not add up to a false tick.
        last = val;
        if (L_ISGT(&ldiff, &minstep)) {
            // A run of unmoved readings is measured when a step ends it; a run still open when the
            // loop stops is left out.
            if (max_repeats < repeats) max_repeats = repeats;
            repeats = 0;
            changes++;
            const double diff = lfptod(ldiff);
            if (diff < tick) tick = diff;
        } else {
            repeats++;
        }
    }
    if (changes < MINCHANGES) {
        msyslog(LOG_ERR, "Fatal error: precision could not be measured (MINSTEP too large?)");
        lib_exit(1);
    }
    // Without a repeated reading there is nothing to divide by, and the fuzz is the whole tick.
    set_sys_fuzz(max_repeats == 0 ? tick : tick / static_cast<double>(max_repeats));
    return tick;
}

// Rejected ticks leave sys_tick, truncation and sys_precision as they were. measured_tick must be
// set beforehand, since it is the lower limit and also decides whether readings are truncated.
void set_sys_tick_precision(double tick) {
    if (tick > 1.0) {
        msyslog(LOG_ERR, "unsupported tick %.3f > 1s ignored", tick);
        return;
    }
    // zero, negative and NaN ticks lie below any measured tick
    if (tick < measured_tick || !(tick > 0.0)) {
        msyslog(LOG_ERR, "proto: tick %.3f less than measured tick %.3f, ignored", tick,
                measured_tick);
        return;
    }
    // Equality means the tick came from the measurement itself, and the clock needs no truncation.
    const bool truncate = tick > measured_tick;
    {
        // the SIGIO handler truncates its readings with both
        sigio_guard masked;
        sys_tick = tick;
        if (truncate) trunc_os_clock = TRUE;
    }
    if (truncate) msyslog(LOG_NOTICE, "proto: truncating system clock to multiples of %.9f", tick);

    // the power of two nearest the tick (in the ratio sense)
    int i = 0;
    // Doubles the tick until it exceeds 1 and counts down the exponent. For 1e-6, 20 doublings
    // give 1.048576, so i is -20. The loop overwrites tick, which is why sys_tick is stored
    // earlier.
    while (tick <= 1.0) {
        i--;
        tick *= 2;
    }
    // Picks the upper neighbour when the scaled tick is above 4/3. For 0.75e-6, 21 doublings give
    // 1.572864; 0.572864 exceeds 0.213568, so -21 becomes -20. A tick of exactly 1 ends at 2 with
    // i at -1 and is corrected to 0.
    if (tick - 1.0 > 1.0 - tick / 2) i++;
    sys_precision = static_cast<signed char>(i);
}

// Old fuzz and truncation are switched off before the clock is read, otherwise the measurement
// would see their effect instead of the clock's own step.
void measure_precision(void) {
    set_sys_fuzz(0.0);
    {
        sigio_guard masked;
        trunc_os_clock = FALSE;
    }
    // Stored before the next call, which compares its argument with it; being equal, the tick is
    // accepted without truncation.
    measured_tick = measure_tick_fuzz();
    set_sys_tick_precision(measured_tick);
    msyslog(LOG_INFO, "proto: precision = %.3f usec (%d)", sys_tick * 1e6, sys_precision);
    if (sys_fuzz < sys_tick) msyslog(LOG_NOTICE, "proto: fuzz beneath %.3f usec", sys_fuzz * 1e6);
}

void init_proto(void) {
    sys_leap = 3;
    sys_stratum = 16;
    sys_refid = refid_of("INIT");
    sys_peer = nullptr;
    sys_rootdelay = 0;
    sys_rootdisp = 0;
    L_CLR(&sys_reftime);
    sys_jitter = 0;
    measure_precision();
    sys_survivors = 0;
    sys_manycastserver = 0;
    sys_bclient = 0;
    sys_bdelay = 0;
    sys_authenticate = 1;
    sys_stattime = current_time;
    // Arms the orphan wait from now. PROTO_ORPHWAIT relies on this sum when it later swaps the
    // delay.
    orphwait = current_time + sys_orphwait;
    proto_clr_stats();
    // Multiplying before dividing keeps the spacing even: index 1 gives 32 and index 7 gives 224,
    // which still fits a u_char.
    for (int i = 0; i < MAX_TTL; i++) sys_ttl[i] = static_cast<u_char>(i * 256 / MAX_TTL);
    sys_ttlmax = MAX_TTL - 1;
    pps_enable = 0;
    stats_control = 1;
}

// Switch-like items read value, while delays, distances and numeric limits read dvalue, so the
// caller must fill the one its item uses. Numbers are stored without a range check beyond fitting
// an int.
void proto_config(int item, u_long value, double dvalue, sockaddr_u *addr) {
    if (debug >= 2)
        mprintf("proto_config: code %d value %lu dvalue %lf\n", item, value, dvalue);

    switch (item) {
    case PROTO_BROADCLIENT:
        sys_bclient = static_cast<int>(value);
        if (sys_bclient)
            proto_calls.io_setbclient();
        else
            proto_calls.io_unsetbclient();
        break;
    case PROTO_AUTHENTICATE:
        sys_authenticate = static_cast<int>(value);
        break;
    case PROTO_BROADDELAY:
        sys_bdelay = dvalue;
        break;
    case PROTO_MULTICAST_ADD:
        // Without an address no group is joined, but broadcast client mode is still turned on.
        // Deleting a group below leaves that mode alone.
        if (addr != nullptr) proto_calls.io_multicast_add(addr);
        sys_bclient = 1;
        break;
    case PROTO_MULTICAST_DEL:
        if (addr != nullptr) proto_calls.io_multicast_del(addr);
        break;
    case PROTO_NTP:
        ntp_enable = static_cast<int>(value);
        break;
    case PROTO_KERNEL:
        proto_calls.select_loop(static_cast<int>(value));
        break;
    case PROTO_MONITOR:
        if (value)
            mon_start(MON_ON);
        else
            mon_stop(MON_ON);
        break;
    case PROTO_STATS:
        stats_control = static_cast<int>(value);
        break;
    case PROTO_PPS:
        pps_enable = static_cast<int>(value);
        break;
    case PROTO_CAL:
        cal_enable = static_cast<int>(value);
        break;
    case PROTO_MINCLOCK:
        sys_minclock = dtoi_trunc(dvalue);
        break;
    case PROTO_MAXCLOCK:
        sys_maxclock = dtoi_trunc(dvalue);
        break;
    case PROTO_MINSANE:
        sys_minsane = dtoi_trunc(dvalue);
        break;
    case PROTO_FLOOR:
        sys_floor = dtoi_trunc(dvalue);
        break;
    case PROTO_CEILING:
        sys_ceiling = dtoi_trunc(dvalue);
        break;
    case PROTO_COHORT:
        sys_cohort = dtoi_trunc(dvalue);
        break;
    case PROTO_NOEFFECT:
        break;
    case PROTO_MINDISP:
        sys_mindisp = dvalue;
        break;
    case PROTO_MAXDIST:
        sys_maxdist = dvalue;
        break;
    case PROTO_BEACON:
        sys_beacon = dtoi_trunc(dvalue);
        break;
    case PROTO_ORPHAN:
        sys_orphan = dtoi_trunc(dvalue);
        break;
    case PROTO_ORPHWAIT:
        // keep the start of orphan mode tied to when it was last armed
        orphwait -= static_cast<u_long>(sys_orphwait);
        // Armed at 1000 with a delay of 300, orphwait is 1300; the line above takes it back to
        // 1000, and a new delay of 60 makes it 1060.
        sys_orphwait = dtoi_trunc(dvalue);
        orphwait += static_cast<u_long>(sys_orphwait);
        break;
    case PROTO_MODE7:
        ntp_mode7 = static_cast<int>(value);
        break;
    default:
        msyslog(LOG_NOTICE, "proto: unsupported option %d", item);
        break;
    }
}

void proto_reset(void) {
    sys_leap = 3;
    sys_stratum = 16;
    sys_precision = 0;
    sys_rootdelay = sys_rootdisp = 0;
    sys_refid = refid_of("INIT");
    L_CLR(&sys_reftime);
    sys_peer = nullptr;
    sys_offset = sys_jitter = 0;
    sys_epoch = 0;
    sys_survivors = 0;
    sys_authenticate = 1;
    sys_bclient = 0;
    sys_bdelay = 0;
    sys_manycastserver = 0;
    sys_minclock = 3;
    sys_maxclock = 10;
    sys_minsane = 1;
    sys_floor = 0;
    sys_ceiling = 15;
    sys_cohort = 0;
    sys_mindisp = 0.001;
    sys_maxdist = 1.5;
    sys_beacon = 7200;
    sys_orphan = 17;
    sys_orphwait = 300;
    orphwait = 0;
    for (int i = 0; i < MAX_TTL; i++) sys_ttl[i] = static_cast<u_char>(i * 256 / MAX_TTL);
    sys_ttlmax = MAX_TTL - 1;
    ntp_enable = 1;
    ntp_mode7 = 0;
    pps_enable = 0;
    cal_enable = 0;
    stats_control = 1;
    // With zero here, set_sys_tick_precision accepts a positive tick up to 1 s and treats it as
    // coarser than the measured one.
    measured_tick = 0;
    proto_calls = {io_setbclient, io_unsetbclient, io_multicast_add, io_multicast_del, select_loop};
    proto_clr_stats();
    // Must follow proto_clr_stats, which has just set it to current_time.
    sys_stattime = 0;
}
