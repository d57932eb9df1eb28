// The shared-memory clock (see shm.h).
#include "shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "drivers.h"
#include "logging.h"
#include "peer.h"
#include "stats.h"

namespace {

// Takes clock samples that another process leaves in a System V shared memory segment. shm_start
// attaches the segment; from then on shm_timer runs shm_peek, which copies a record out, clears
// valid, checks the copy and gives it to refclock_process. shm_poll does not touch the segment: it
// passes on the samples gathered since and has shm_clockstats log the counters that shm_peek keeps
// in the unit record. Both shm_peek and shm_clockstats use that record without a test, so they
// need a start that succeeded.
constexpr int SHM_PRECISION = -1;  // until the writer says otherwise
constexpr int SHM_NSAMPLES = 3;

// Units 0 and 1 are for writers running as the superuser; any local user
// may feed the units above.
int unit_mode(int unit) { return unit <= 1 ? 0600 : 0666; }

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }

// A stamp of the writer's as an NTP time stamp: nanoseconds may reach
// 2^32 - 1 (microseconds out of range), and their carry wraps with the
// seconds as the time stamp itself does.
l_fp ntp_stamp(time_t sec, u_int32 ns) {
    struct timespec ts;
    // Example: 1500000 microseconds arrive as ns 1500000000, which adds one second and leaves
    // 500000000. The sum is unsigned because overflow of a signed time_t would be undefined.
    ts.tv_sec = static_cast<time_t>(static_cast<u_int64>(sec) + ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(ns % 1000000000u);
    return tspec_stamp_to_lfp(ts);
}

}  // namespace

int shm_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    pp->io.clock_recv = nullptr;  // no device, never registered
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = -1;
    shm_unit *up = static_cast<shm_unit *>(emalloc_zero(sizeof(shm_unit)));
    up->shm = getShmTime(unit);
    std::memcpy(&pp->refid, "SHM", 4);
    if (up->shm == nullptr) {
        std::free(up);
        return 0;
    }
    pp->unit_record = up;
    up->shm->precision = SHM_PRECISION;
    p->precision = static_cast<signed char>(up->shm->precision);
    // Drops a record left in the segment from before this start, so that it is not taken for a
    // fresh one.
    up->shm->valid = 0;
    up->shm->nsamples = SHM_NSAMPLES;
    pp->description = "SHM/Shared memory interface";
    return 1;
}

void shm_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    shm_unit *up = static_cast<shm_unit *>(pp->unit_record);
    if (up == nullptr) return;
    shmdt(const_cast<shm_segment *>(up->shm));  // the segment stays for the writer
    std::free(up);
    // A second shutdown then returns at the test above instead of detaching and freeing again.
    pp->unit_record = nullptr;
}

void shm_poll(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    if (pp->ring_put == pp->ring_get) {
        refclock_report(p, clk_no_reply);
    } else {
        pp->last_reference = pp->last_receive;
        refclock_receive(p);
    }
    // Runs on both branches, so a silent poll interval is logged too.
    shm_clockstats(unit, p);
}

void shm_timer(int unit, peer *p) { shm_peek(unit, p); }

const refclock_driver refclock_shm = {shm_start, shm_shutdown, shm_poll, nullptr,
                                      nullptr,   nullptr,      shm_timer};

volatile shm_segment *getShmTime(int unit) {
    int mode = unit_mode(unit);
    // Without IPC_EXCL an existing segment is opened with the owner and mode it already has, which
    // is why both are checked below. The umask does not apply to shmget, so a segment made here
    // passes that check.
    int id = shmget(static_cast<key_t>(SHM_KEY_BASE + unit), sizeof(shm_segment),
                    IPC_CREAT | mode);
    if (id == -1) {
        msyslog(LOG_ERR, "SHM shmget (unit %d): %m", unit);
        return nullptr;
    }
    void *at = shmat(id, nullptr, 0);
    // shmat signals failure with -1, not with a null pointer.
    if (at == reinterpret_cast<void *>(-1)) {
        msyslog(LOG_ERR, "SHM shmat (unit %d): %m", unit);
        return nullptr;
    }
    // A segment someone else made first is used only when it is root's or
    // ours and carries the unit's own permissions.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == -1) {
        msyslog(LOG_ERR, "SHM shmctl (unit %d): %m", unit);
        shmdt(at);
        return nullptr;
    }
    // The mode word can also carry status flags; the mask keeps them out of the exact comparison
    // with the unit's mode.
    int perms = static_cast<int>(ds.shm_perm.mode & 0777);
    if ((ds.shm_perm.uid != 0 && ds.shm_perm.uid != geteuid()) || perms != mode) {
        msyslog(LOG_ERR, "SHM: unit %d segment owned by uid %u with mode %03o, not used", unit,
                static_cast<unsigned>(ds.shm_perm.uid), static_cast<unsigned>(perms));
        shmdt(at);
        return nullptr;
    }
    return static_cast<volatile shm_segment *>(at);
}

int shm_peek(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    shm_unit *up = static_cast<shm_unit *>(pp->unit_record);
    volatile shm_segment *shm = up->shm;
    up->ticks++;
    if (shm->valid == 0) {
        refclock_report(p, clk_no_reply);
        up->notready++;
        return 0;
    }

    time_t receive_sec, clock_sec;
    int32 receive_usec, clock_usec, leap, precision;
    u_int32 receive_nsec, clock_nsec;
    bool consistent;
    // Read once, so the tests below agree with each other even if the writer changes the field
    // meanwhile.
    int mode = shm->mode;
    int count = 0;
    switch (mode) {
    case 0:
    case 1:
        if (mode == 1) {
            // The count is read before the fields and again after them, with the fences keeping
            // that order. If it was 7 and is then 8, the writer was at work during the copy and
            // the record is dropped. Mode 0 has no such test.
            count = shm->count;
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        receive_sec = shm->receive_sec;
        receive_usec = shm->receive_usec;
        receive_nsec = shm->receive_nsec;
        clock_sec = shm->clock_sec;
        clock_usec = shm->clock_usec;
        clock_nsec = shm->clock_nsec;
        leap = shm->leap;
        precision = shm->precision;
        if (mode == 1) std::atomic_thread_fence(std::memory_order_acquire);
        consistent = mode == 0 || count == shm->count;
        break;
    default:
        // valid stays set: this repeats every second until the writer mends it
        msyslog(LOG_ERR, "SHM: bad mode found in shared memory: %d", mode);
        return 0;
    }

    // the nanosecond fields count only when both agree with the microseconds
    u_int32 clock_ns = static_cast<u_int32>(clock_usec) * 1000u;
    u_int32 receive_ns = static_cast<u_int32>(receive_usec) * 1000u;
    // The unsigned difference tests both bounds at once. With 123456 microseconds, nanoseconds of
    // 123456789 differ by 789 and are used; a field left at 0 wraps to a huge difference, and both
    // stamps fall back to microseconds.
    if (clock_nsec - clock_ns < 1000u && receive_nsec - receive_ns < 1000u) {
        clock_ns = clock_nsec;
        receive_ns = receive_nsec;
    }

    struct tm tm;
    bool have_date = gmtime_r(&clock_sec, &tm) != nullptr;
    if (have_date) {
        char date[64];
        if (std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm) == 0) date[0] = '\0';
        int n = std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode), "%s.%09ldZ", date,
                              static_cast<long>(clock_ns));
        // snprintf returns the length it wanted, so a text that was cut short gets length 0.
        pp->lencode = n > 0 && n < static_cast<int>(sizeof(pp->a_lastcode)) ? n : 0;
    }
    // Cleared only after the fields are copied, so a writer that waits for 0 does not overwrite
    // them during the copy. It comes before the checks, so a refused record is consumed as well
    // and not reported again at the next look.
    shm->valid = 0;

    if (!consistent) {
        refclock_report(p, clk_fault);
        msyslog(LOG_NOTICE, "SHM: access clash in shared memory");
        up->clash++;
        return 0;
    }
    // unusable records: a time no calendar holds, a leap indicator or a
    // precision out of range
    if (!have_date) {
        refclock_report(p, clk_bad_time);
        up->bad++;
        return 0;
    }
    // The bounds admit precisions from 2^-30 s, about a nanosecond, to 1 s, and keep the value
    // within the signed char it is cast to below.
    if (leap < 0 || leap > 3 || precision < -30 || precision > 0) {
        refclock_report(p, clk_bad_format);
        up->bad++;
        return 0;
    }

    // The two stamps part here: the system time becomes the receive stamp, while the clock's own
    // time goes into the day to nsec fields for refclock_process.
    pp->last_receive = ntp_stamp(receive_sec, receive_ns);
    pp->polls++;
    pp->day = tm.tm_yday + 1;
    pp->hour = tm.tm_hour;
    pp->minute = tm.tm_min;
    pp->second = tm.tm_sec;
    pp->nsec = static_cast<long>(clock_ns);
    p->precision = static_cast<signed char>(precision);
    pp->leap = static_cast<u_char>(leap);

    if (!refclock_process(pp)) {
        refclock_report(p, clk_bad_time);
        up->bad++;
        return 0;
    }
    up->good++;
    return 1;
}

void shm_clockstats(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    // Returning here leaves the counters running, so the first line after flag 4 is set covers all
    // looks since the start or the last logged line.
    if (!(pp->fudge_flags & CLK_FLAG4)) return;
    shm_unit *up = static_cast<shm_unit *>(pp->unit_record);
    char text[80];
    std::snprintf(text, sizeof(text), "%3d %3d %3d %3d %3d", up->ticks, up->good, up->notready,
                  up->bad, up->clash);
    record_clock_stats(&p->srcadr, text);
    up->ticks = up->good = up->notready = up->bad = up->clash = 0;
}
