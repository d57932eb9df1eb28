// The RFC 2783 calls over the pulse backend, and the drivers' PPS
// operations (see refclock_pps.h).
#include "refclock_pps.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "pulse_backend.h"
#include "refclock.h"
#include "timer.h"
#include "timevals.h"

namespace {

// Pulse times travel from the backend through time_pps_fetch, which applies the handle's offset
// and picks the format, to refclock_pps, which turns each new one into an offset sample in the
// clock's ring. The handle comes first, from refclock_ppsapi; refclock_pps then sets its
// parameters by itself, once the system clock is synchronised. The time_pps calls return 0, or -1
// with errno set, while the refclock operations return 1 for success and 0 otherwise.
constexpr long NS_PER_S = 1000000000L;
constexpr u_int32 JAN_1970_NTP = 2208988800u;  // 1900 to 1970, s

int fail(int err) {
    errno = err;
    return -1;
}

// A timespec with its nanoseconds brought into 0..999999999, the carry or
// borrow moved into the seconds (which wrap rather than overflow).
struct timespec normalised(struct timespec ts) {
    if (ts.tv_nsec >= NS_PER_S || ts.tv_nsec < 0) {
        // Division truncates toward zero, so a negative remainder needs one more borrow: -1 ns
        // gives carry 0 and remainder -1, which becomes 999999999 ns with carry -1.
        long carry = ts.tv_nsec / NS_PER_S;
        ts.tv_nsec %= NS_PER_S;
        if (ts.tv_nsec < 0) {
            ts.tv_nsec += NS_PER_S;
            carry--;
        }
        ts.tv_sec = static_cast<time_t>(static_cast<u_int64>(ts.tv_sec) + static_cast<u_int64>(carry));
    }
    return ts;
}

// 32.32 fixed point of seconds and nanoseconds 0..999999999 (negative
// seconds wrap, as a two's complement offset does).
u_int64 fixed_point(const struct timespec &ts) {
    // The shifted nanoseconds stay below 2^62, so the product fits in 64 bits. 1.5 s gives
    // 0x180000000: 1 in the upper half, 0x80000000 in the lower.
    return (static_cast<u_int64>(ts.tv_sec) << 32) +
           (static_cast<u_int64>(ts.tv_nsec) << 32) / static_cast<u_int64>(NS_PER_S);
}

}  // namespace

// ---------------------------------------------------------------------
// RFC 2783

int time_pps_create(int fd, pps_handle_t *handle) {
    if (handle == nullptr) return fail(EFAULT);
    if (pulse_enable(fd) != 0) {
        // Saved first, because the print may change errno before the caller reads it.
        int err = errno;
        std::fprintf(stderr, "refclock_ioctl: TIOCSPPS failed: %s\n", std::strerror(err));
        return fail(err);
    }
    auto *rec = static_cast<pps_handle_record *>(std::calloc(1, sizeof(pps_handle_record)));
    if (rec == nullptr) return fail(ENOMEM);
    rec->fd = fd;
    rec->params.api_version = PPS_API_VERS_1;
    rec->params.mode = PPS_CAPTUREASSERT | PPS_TSFMT_TSPEC;
    *handle = rec;
    return 0;
}

// Frees only the record and leaves the descriptor open. The caller must clear its own copy of the
// handle, as refclock_ppsapi takes a non-null one for a live handle.
int time_pps_destroy(pps_handle_t handle) {
    if (handle == nullptr) return fail(EBADF);
    std::free(handle);
    return 0;
}

int time_pps_setparams(pps_handle_t handle, const pps_params_t *params) {
    if (handle == nullptr) return fail(EBADF);
    if (params == nullptr) return fail(EFAULT);
    if (params->api_version != PPS_API_VERS_1) return fail(EINVAL);
    int mode = params->mode;
    const int both = PPS_TSFMT_TSPEC | PPS_TSFMT_NTPFP;
    if ((mode & both) == both) {
        // one offset cannot be read in both formats, unless it is zero
        const struct timespec &off = handle->params.assert_offset;
        if (off.tv_sec != 0 || off.tv_nsec != 0) return fail(EINVAL);
        mode &= ~PPS_TSFMT_NTPFP;
    }
    // These two bits are dropped before the capability test, so asking for them is neither an
    // error nor remembered.
    mode &= ~(PPS_CANWAIT | PPS_CANPOLL);
    if (mode & ~PPS_CAPABILITIES) return fail(EOPNOTSUPP);
    int old = handle->params.mode;
    handle->params = *params;
    handle->params.api_version = PPS_API_VERS_1;
    // Mode bits accumulate: a call can add to the earlier mode but not take bits away. The
    // offsets, in contrast, are replaced by the copy above.
    handle->params.mode = old | mode;
    return 0;
}

int time_pps_getparams(pps_handle_t handle, pps_params_t *params) {
    if (handle == nullptr) return fail(EBADF);
    if (params == nullptr) return fail(EFAULT);
    *params = handle->params;
    return 0;
}

int time_pps_getcap(pps_handle_t handle, int *mode) {
    if (handle == nullptr) return fail(EBADF);
    if (mode == nullptr) return fail(EFAULT);
    *mode = PPS_CAPABILITIES;
    return 0;
}

int time_pps_fetch(pps_handle_t handle, int tsformat, pps_info_t *info,
                   const struct timespec *timeout) {
    (void)timeout;  // never waits
    if (handle == nullptr) return fail(EBADF);
    if (info == nullptr) return fail(EFAULT);
    pulse_event ev{};
    if (pulse_fetch(handle->fd, &ev) != 0) {
        std::fprintf(stderr, "time_pps_fetch: %s\n", std::strerror(errno));
        // The caller gets this one error whatever the backend reported; the real cause appears
        // only in the line printed above.
        return fail(EOPNOTSUPP);
    }
    // Only the assert fields are filled in below, so the clear fields read as zero.
    std::memset(info, 0, sizeof(*info));
    info->assert_sequence = ev.sequence;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ev.sec);
    ts.tv_nsec = ev.usec * 1000;
    const bool offset = handle->params.mode & PPS_OFFSETASSERT;
    switch (tsformat) {
    case PPS_TSFMT_TSPEC:
        if (offset) {
            // any offset, without overflow: seconds wrap, nanoseconds carry
            const struct timespec off = normalised(handle->params.assert_offset);
            ts.tv_sec = static_cast<time_t>(static_cast<u_int64>(ts.tv_sec) +
                                            static_cast<u_int64>(off.tv_sec));
            ts.tv_nsec += off.tv_nsec;
        }
        // Time and offset may add up to a full second or more of nanoseconds: 0.7 s plus 0.6 s
        // leaves 0.3 s and carries one second.
        info->assert_timestamp = normalised(ts);
        break;
    case PPS_TSFMT_NTPFP: {
        // NTP seconds and fraction; the offset is added as a 32.32 sum
        u_int64 v = fixed_point(normalised(ts)) + (static_cast<u_int64>(JAN_1970_NTP) << 32);
        // Negative offsets work through wrapping: -0.25 s is normalised to -1 s and 750000000 ns,
        // whose 32.32 sum is -0.25 * 2^32 modulo 2^64.
        if (offset) v += fixed_point(normalised(handle->params.assert_offset));
        info->assert_timestamp_ntpfp.integral = static_cast<u_int32>(v >> 32);
        info->assert_timestamp_ntpfp.fractional = static_cast<u_int32>(v);
        break;
    }
    default:
        return fail(EINVAL);
    }
    info->current_mode = handle->params.mode;
    return 0;
}

int time_pps_kcbind(pps_handle_t handle, int kernel_consumer, int edge, int tsformat) {
    (void)kernel_consumer;
    (void)edge;
    (void)tsformat;
    if (handle == nullptr) return fail(EBADF);
    // No kernel consumer is ever bound. The error tells the cases apart: EPERM without root,
    // EOPNOTSUPP with it, which refclock_params accepts.
    return fail(geteuid() != 0 ? EPERM : EOPNOTSUPP);
}

// ---------------------------------------------------------------------
// The drivers' operations

int refclock_ppsapi(int fd, pps_control *ap) {
    // An existing handle is kept, so a repeated call allocates nothing. The control must start out
    // zeroed.
    if (ap->pps_handle == nullptr && time_pps_create(fd, &ap->pps_handle) < 0) {
        ap->pps_handle = nullptr;
        msyslog(LOG_ERR, "refclock_ppsapi: time_pps_create: %m");
        return 0;
    }
    return 1;
}

int refclock_params(int flags, pps_control *ap) {
    pps_params_t params;
    std::memset(&params, 0, sizeof(params));
    params.api_version = PPS_API_VERS_1;
    // The format bit keeps the mode non-zero whichever edge flag 2 picks, and refclock_pps relies
    // on that to see that the parameters are set.
    params.mode = PPS_TSFMT_TSPEC | ((flags & CLK_FLAG2) ? PPS_CAPTURECLEAR : PPS_CAPTUREASSERT);
    if (time_pps_setparams(ap->pps_handle, &params) < 0) {
        msyslog(LOG_ERR, "refclock_params: time_pps_setparams: %m");
        return 0;
    }
    // applied: refclock_pps takes pulses from now on
    ap->pps_params = params;
    if (flags & CLK_FLAG3) {
        // As root the bind ends in EOPNOTSUPP and the code goes on to pps_enable; any other error
        // returns 0, though the parameters stored above remain in force.
        if (time_pps_kcbind(ap->pps_handle, PPS_KC_HARDPPS, params.mode & ~PPS_TSFMT_TSPEC,
                            PPS_TSFMT_TSPEC) < 0 &&
            errno != EOPNOTSUPP) {
            msyslog(LOG_ERR, "refclock_params: time_pps_kcbind: %m");
            return 0;
        }
        pps_enable = 1;  // the discipline asks the kernel for PPS
    }
    return 1;
}

int refclock_pps(peer *p, pps_control *ap) {
    refclock_state *pp = static_cast<refclock_state *>(p->procptr);
    if (ap->pps_handle == nullptr) return 0;
    // Mode 0 means the parameters were not applied yet. Until the system clock is synchronised it
    // stays 0, and the call ends without a sample in the last branch of the edge choice below.
    if (ap->pps_params.mode == 0 && sys_leap != LEAP_NOTINSYNC) {
        if (refclock_params(pp->fudge_flags, ap) < 1) return 0;
    }
    pps_info_t info;
    std::memset(&info, 0, sizeof(info));
    struct timespec timeout = {0, 0};
    if (time_pps_fetch(ap->pps_handle, PPS_TSFMT_TSPEC, &info, &timeout) < 0) {
        refclock_report(p, clk_fault);
        return 0;
    }
    struct timespec last = ap->pps_last;
    if (ap->pps_params.mode & PPS_CAPTUREASSERT)
        ap->pps_last = info.assert_timestamp;
    else if (ap->pps_params.mode & PPS_CAPTURECLEAR)
        ap->pps_last = info.clear_timestamp;
    else
        return 0;
    // The poll may come more often than the pulse, so an unchanged timestamp means the same pulse
    // and must not be counted twice.
    if (std::memcmp(&last, &ap->pps_last, sizeof(last)) == 0) return 0;  // no new pulse

    const struct timespec &ts = ap->pps_last;
    pp->last_receive.l_ui = static_cast<u_int32>(static_cast<u_int64>(ts.tv_sec) + JAN_1970_NTP);
    pp->last_receive.l_uf = static_cast<u_int32>(static_cast<double>(ts.tv_nsec) / 1e9 * 4294967296.0);
    double d = static_cast<double>(ts.tv_nsec) / 1e9;
    // A pulse at .999999 belongs to the next second: d becomes -0.000001 and the sample fudgetime1
    // + 0.000001. Exactly 0.5 stays positive.
    if (d > 0.5) d -= 1.0;  // the nearest second
    pp->ring_put = (pp->ring_put + 1) % MAXSTAGE;
    pp->samples[pp->ring_put] = pp->fudgetime1 - d;
    // ring_put marks the newest sample, and equal indexes mean an empty ring. When put catches up
    // with get, the oldest sample is dropped, so at most MAXSTAGE - 1 are held.
    if (pp->ring_put == pp->ring_get) pp->ring_get = (pp->ring_get + 1) % MAXSTAGE;
    if (debug > 1) mprintf("refclock_pps: %lu %f %f\n", current_time, d, pp->fudgetime1);
    return 1;
}
