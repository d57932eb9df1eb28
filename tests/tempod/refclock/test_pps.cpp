// Pulse-per-second input: the RFC 2783 calls over the fake pulse backend,
// the drivers' PPS operations, and the Linux backend on a line without PPS
// and over a tree laid out like /sys/class/pps.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "proto.h"
#include "pulse_backend.h"
#include "pulse_double.h"
#include "refclock_harness.h"
#include "refclock_pps.h"
#include "test_paths.h"

namespace {

using namespace refclocktest;

class RefclockPps : public Refclock {
protected:
    testsupport::Pulses pulses;
    int fd = -1;

    void SetUp() override {
        Refclock::SetUp();
        // A global that refclock_params can turn on, so it is reset to keep one test's result out
        // of the next.
        pps_enable = 0;
        // A regular file is enough: the fake backend is addressed by descriptor number, and no
        // pulse hardware is needed.
        fd = ::open((dir + "line").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        // The descriptor is still -1 if SetUp stopped at a failed open, as TearDown runs even
        // then.
        if (fd >= 0) ::close(fd);
        Refclock::TearDown();
    }

    // ASSERT macros cannot be used in a function that returns a value, so a failed create comes
    // back as a null handle. The caller has to destroy the handle it gets.
    pps_handle_t handle() {
        pps_handle_t h = nullptr;
        EXPECT_EQ(time_pps_create(fd, &h), 0);
        return h;
    }
};

struct call_result {
    int rc, err;
};
// Clears errno first and reports it only on failure, so an old value is never taken for the call's
// own. A refused call gives {-1, EBADF}, for example, and a successful one {0, 0}.
template <typename F>
call_result call(F f) {
    errno = 0;
    int rc = f();
    return {rc, rc == 0 ? 0 : errno};
}

// --- the seven calls

TEST_F(RefclockPps, HandlesAndParameters) {
    pulses.source(fd);
    // create: the handle starts with capture assert, timespec format
    EXPECT_EQ(call([&] { return time_pps_create(fd, nullptr); }).err, EFAULT);
    pps_handle_t h = handle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->fd, fd);
    EXPECT_EQ(h->params.api_version, 1);
    EXPECT_EQ(h->params.mode, 0x1001);

    // Accepted mode bits are added to the stored ones, not put in their place. In the first case
    // 0x3001 loses the NTP format bit, leaving 0x1001, and ORed with the stored 0x0010 gives
    // 0x1011. In the third, 0x2011 joins 0x1001 to make 0x3011. A refused call must leave mode,
    // version and offset as they were.
    const struct {
        const char *what;
        int stored_mode;          // the handle's mode before the call
        struct timespec stored;   // its assert offset before the call
        int api, mode;            // asked for
        bool no_handle, no_params;
        int err;                  // 0: success
        int mode_after;
    } cases[] = {
        {"0x3001, zero offset: NTP dropped, ORed in", 0x0010, {0, 0}, 1, 0x3001, false, false, 0,
         0x1011},
        {"read-only bits dropped", 0x1001, {0, 0}, 1, 0x1311, false, false, 0, 0x1011},
        {"NTP format alone", 0x1001, {0, 0}, 1, 0x2011, false, false, 0, 0x3011},
        {"capture clear refused", 0x1001, {0, 0}, 1, 0x1003, false, false, EOPNOTSUPP, 0x1001},
        {"offset clear refused", 0x1001, {0, 0}, 1, 0x1021, false, false, EOPNOTSUPP, 0x1001},
        {"both formats, stored nanoseconds", 0x1001, {0, 5}, 1, 0x3001, false, false, EINVAL,
         0x1001},
        {"both formats, stored seconds", 0x1001, {1, 0}, 1, 0x3001, false, false, EINVAL, 0x1001},
        {"API version 2", 0x1001, {0, 0}, 2, 0x1001, false, false, EINVAL, 0x1001},
        {"no handle", 0x1001, {0, 0}, 1, 0x1001, true, false, EBADF, 0x1001},
        {"no parameters", 0x1001, {0, 0}, 1, 0x1001, false, true, EFAULT, 0x1001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Written straight into the handle, past time_pps_setparams, because bits accumulate there
        // and one case would otherwise carry its mode into the next.
        h->params.mode = c.stored_mode;
        h->params.assert_offset = c.stored;
        pps_params_t p{};
        p.api_version = c.api;
        p.mode = c.mode;
        p.assert_offset.tv_nsec = 7;  // stored with the record on success
        call_result r = call([&] {
            return time_pps_setparams(c.no_handle ? nullptr : h, c.no_params ? nullptr : &p);
        });
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.rc, c.err == 0 ? 0 : -1);
        EXPECT_EQ(h->params.mode, c.mode_after);
        EXPECT_EQ(h->params.api_version, 1);
        // The offset is replaced only on success. The case with 5 stored nanoseconds must still
        // show 5 after its EINVAL, not the 7 that was passed in.
        EXPECT_EQ(h->params.assert_offset.tv_nsec, c.err == 0 ? 7 : c.stored.tv_nsec);
    }

    pps_params_t got{};
    EXPECT_EQ(time_pps_getparams(h, &got), 0);
    EXPECT_EQ(std::memcmp(&got, &h->params, sizeof(got)), 0);
    int caps = 0;
    EXPECT_EQ(time_pps_getcap(h, &caps), 0);
    // Assert capture 0x1, assert offset 0x10 and the two formats 0x1000 and 0x2000. The clear-edge
    // bits are absent, in line with the refusals in the table.
    EXPECT_EQ(caps, 0x3011);
    EXPECT_EQ(call([&] { return time_pps_getparams(nullptr, &got); }).err, EBADF);
    EXPECT_EQ(call([&] { return time_pps_getparams(h, nullptr); }).err, EFAULT);
    EXPECT_EQ(call([&] { return time_pps_getcap(nullptr, &caps); }).err, EBADF);
    EXPECT_EQ(call([&] { return time_pps_getcap(h, nullptr); }).err, EFAULT);
    EXPECT_EQ(call([&] { return time_pps_destroy(nullptr); }).err, EBADF);
    EXPECT_EQ(time_pps_destroy(h), 0);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);  // the descriptor stays open

    // a line that refuses capture: its errno, no handle
    pulses.source(fd).refuse(EOPNOTSUPP);
    // Starts as null so that a handle stored by the failing call would show.
    pps_handle_t none = nullptr;
    EXPECT_EQ(call([&] { return time_pps_create(fd, &none); }).err, EOPNOTSUPP);
    EXPECT_EQ(none, nullptr);
}

TEST_F(RefclockPps, FetchInBothFormats) {
    // NTP fractions as Python's integer arithmetic gives them
    std::istringstream py(testsupport::shell(
        "/usr/bin/python3 -c 'print(*[(n << 32) // 10**9 for n in (0, 1, 500000000, 999999999)])'"));
    u_int32 frac[4] = {};
    for (u_int32 &f : frac) py >> f;
    // Guards the oracle: one half of 2^32 is 2147483648. If Python gave no output the fractions
    // would stay 0 and the table would compare against nothing useful.
    ASSERT_EQ(frac[2], 2147483648u);

    const long long T = 1790000000;  // Unix seconds of the pulses
    // Moves the epoch from 1970 to 1900. The sum, 3998988800, still fits in 32 unsigned bits.
    const u_int32 NTP_T = static_cast<u_int32>(T + 2208988800LL);
    // Negative offsets keep their nanoseconds positive, so -0.2 s is {-1, 800000000}. Added to a
    // pulse at 0.1 s this gives -1 s and 900000000 ns, hence T - 1. In the last case 0.9 + 0.2
    // carries one second, and the remaining 0.1 * 2^32 is cut down to 429496729.
    const struct {
        const char *what;
        long usec;                 // the pulse within second T
        bool offset;               // PPS_OFFSETASSERT with this offset
        struct timespec off;
        int format;
        long long sec;             // timespec result
        long nsec;
        u_int32 integral, fraction;  // NTP result
    } cases[] = {
        {"timespec, no offset", 250000, false, {0, 0}, PPS_TSFMT_TSPEC, T, 250000000, 0, 0},
        {"offset carries: 0.9 + 0.2", 900000, true, {0, 200000000}, PPS_TSFMT_TSPEC, T + 1,
         100000000, 0, 0},
        {"offset borrows: 0.1 - 0.2", 100000, true, {-1, 800000000}, PPS_TSFMT_TSPEC, T - 1,
         900000000, 0, 0},
        {"offset ignored without the mode bit", 100000, false, {-1, 800000000}, PPS_TSFMT_TSPEC, T,
         100000000, 0, 0},
        {"NTP 0 ns", 0, false, {0, 0}, PPS_TSFMT_NTPFP, 0, 0, NTP_T, frac[0]},
        {"NTP 1 ns", 0, true, {0, 1}, PPS_TSFMT_NTPFP, 0, 0, NTP_T, frac[1]},
        {"NTP 500000000 ns", 500000, false, {0, 0}, PPS_TSFMT_NTPFP, 0, 0, NTP_T, frac[2]},
        {"NTP 999999999 ns", 0, true, {0, 999999999}, PPS_TSFMT_NTPFP, 0, 0, NTP_T, frac[3]},
        {"NTP offset carries into the seconds", 900000, true, {0, 200000000}, PPS_TSFMT_NTPFP, 0, 0,
         NTP_T + 1, 429496729u},
    };
    pulses.source(fd);
    pps_handle_t h = handle();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pulses.source(fd).pulse(T, c.usec, 41);
        // The offset is stored in each case but the mode bit only where the case asks for it,
        // which is how the row with an ignored offset differs from the borrowing one.
        h->params.mode = 0x1001 | (c.offset ? PPS_OFFSETASSERT : 0);
        h->params.assert_offset = c.off;
        pps_info_t info;
        // Filled with a pattern so that a field the fetch fails to write is noticed; the clear
        // side must be zeroed by the call itself.
        std::memset(&info, 0x55, sizeof(info));
        // A zero timeout asks for the latest event without waiting for a new one.
        struct timespec zero = {0, 0};
        ASSERT_EQ(time_pps_fetch(h, c.format, &info, &zero), 0);
        EXPECT_EQ(info.assert_sequence, 41u);
        EXPECT_EQ(info.current_mode, h->params.mode);
        if (c.format == PPS_TSFMT_TSPEC) {
            EXPECT_EQ(info.assert_timestamp.tv_sec, c.sec);
            EXPECT_EQ(info.assert_timestamp.tv_nsec, c.nsec);
        } else {
            EXPECT_EQ(info.assert_timestamp_ntpfp.integral, c.integral);
            EXPECT_EQ(info.assert_timestamp_ntpfp.fractional, c.fraction);
        }
        // the clear side stays zero
        EXPECT_EQ(info.clear_sequence, 0u);
        pps_timeu_t zeros{};
        EXPECT_EQ(std::memcmp(&info.clear_tu, &zeros, sizeof(zeros)), 0);
    }
    pps_info_t info{};
    // Neither 0x4000 nor 0 is one of the two timestamp formats, and the format is checked although
    // the handle is good.
    EXPECT_EQ(call([&] { return time_pps_fetch(h, 0x4000, &info, nullptr); }).err, EINVAL);
    EXPECT_EQ(call([&] { return time_pps_fetch(h, 0, &info, nullptr); }).err, EINVAL);
    EXPECT_EQ(call([&] { return time_pps_fetch(nullptr, PPS_TSFMT_TSPEC, &info, nullptr); }).err,
              EBADF);
    EXPECT_EQ(call([&] { return time_pps_fetch(h, PPS_TSFMT_TSPEC, nullptr, nullptr); }).err, EFAULT);
    // The backend's own error does not reach the caller: EIO from the fetch is reported as
    // EOPNOTSUPP.
    pulses.source(fd).fail_fetch(EIO, 1);
    EXPECT_EQ(call([&] { return time_pps_fetch(h, PPS_TSFMT_TSPEC, &info, nullptr); }).err,
              EOPNOTSUPP);
    time_pps_destroy(h);
}

TEST_F(RefclockPps, KernelBindingIsNeverAvailable) {
    // Root is a precondition: another user would get EPERM in place of the EOPNOTSUPP expected
    // next, and the child could not change its user.
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root";
    pulses.source(fd);
    pps_handle_t h = handle();
    EXPECT_EQ(call([&] { return time_pps_kcbind(h, PPS_KC_HARDPPS, 1, PPS_TSFMT_TSPEC); }).err,
              EOPNOTSUPP);
    EXPECT_EQ(call([&] { return time_pps_kcbind(nullptr, PPS_KC_HARDPPS, 1, 0x1000); }).err, EBADF);
    // All three user ids are given up, which cannot be undone, so it happens in a child process.
    // The value 99 marks a child that could not drop them.
    int err = in_child([&] {
        if (setresuid(65534, 65534, 65534) != 0) return 99;
        return call([&] { return time_pps_kcbind(h, PPS_KC_HARDPPS, 1, PPS_TSFMT_TSPEC); }).err;
    });
    EXPECT_EQ(err, EPERM);
    time_pps_destroy(h);
}

// --- the drivers' operations

class RefclockPpsSamples : public RefclockPps {
protected:
    peer *p = nullptr;
    refclock_state *pp = nullptr;
    pps_control ctl{};
    const long long T = 1790000000;

    void SetUp() override {
        RefclockPps::SetUp();
        // The local clock serves only to supply an association and its state; the pulses come in
        // through fd and ctl.
        p = clock("127.127.1.0");
        ASSERT_NE(p, nullptr);
        pp = state_of(p);
        pp->fudgetime1 = 0.25;
        pulses.source(fd);
        ASSERT_EQ(refclock_ppsapi(fd, &ctl), 1);
        // refclock_pps stores samples only while the daemon counts as synchronised, so this is the
        // normal state for these tests; the one on the unsynchronised daemon changes it.
        sys_leap = LEAP_NOWARNING;
    }
    void TearDown() override {
        // Runs before the base class closes the descriptor that the handle refers to. The handle
        // is null when refclock_ppsapi did not get that far.
        if (ctl.pps_handle != nullptr) time_pps_destroy(ctl.pps_handle);
        RefclockPps::TearDown();
    }
    // Adding MAXSTAGE keeps the difference positive once the put index has wrapped: put 0 and get
    // MAXSTAGE - 1 give 1. A completely full ring would also read as 0.
    int stored() const { return (pp->ring_put - pp->ring_get + MAXSTAGE) % MAXSTAGE; }
};

TEST_F(RefclockPpsSamples, APulseIsOneSampleOfItsNearestSecond) {
    // The distance d is signed and taken from the nearest second, and the sample is the fudge
    // minus d: 999900 us gives 0.2501, 500000 us gives -0.25 and 100 us gives 0.2499.
    const struct {
        long usec;
        double d;
    } cases[] = {
        {999900, -0.0001},  // just before the second
        {500000, 0.5},      // exactly half way stays positive
        {100, 0.0001},
    };
    unsigned long seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.usec);
        // A new second and a new sequence number for each case, as an unchanged event is not
        // counted again.
        pulses.source(fd).pulse(T + static_cast<long long>(seq), c.usec, seq + 1);
        int before = stored();
        ASSERT_EQ(refclock_pps(p, &ctl), 1);
        EXPECT_EQ(stored(), before + 1);
        // The put index names the slot filled last, not the next free one.
        EXPECT_NEAR(pp->samples[pp->ring_put], 0.25 - c.d, 1e-12);
        // The receive stamp keeps the pulse's own second. For 999900 us it stays in second T,
        // although the sample is measured against T + 1.
        EXPECT_EQ(pp->last_receive.l_ui, static_cast<u_int32>(T + seq + 2208988800LL));
        EXPECT_EQ(pp->last_receive.l_uf,
                  static_cast<u_int32>(static_cast<double>(c.usec) * 1000 / 1e9 * 4294967296.0));
        seq++;
    }
    EXPECT_EQ(ctl.pps_params.mode, 0x1001);  // applied at the first call
    // no new pulse: the same 16 octets again
    EXPECT_EQ(refclock_pps(p, &ctl), 0);
    EXPECT_EQ(stored(), 3);
    EXPECT_EQ(pp->last_reference.l_ui, 0u);  // never touched
}

TEST_F(RefclockPpsSamples, UnsynchronisedDaemonFetchesButStoresNothing) {
    sys_leap = LEAP_NOTINSYNC;
    pulses.source(fd).pulse(T, 1000, 1);
    EXPECT_EQ(refclock_pps(p, &ctl), 0);
    // The fetch comes before the check on synchronisation, which is why a fault can be noticed
    // below even while nothing is stored. The mode of 0 shows that the parameters have not been
    // applied yet.
    EXPECT_EQ(pulses.source(fd).fetches, 1);
    EXPECT_EQ(ctl.pps_params.mode, 0);
    EXPECT_EQ(stored(), 0);
    // a failing fetch still counts as a fault
    pulses.source(fd).fail_fetch(EIO, 1);
    EXPECT_EQ(refclock_pps(p, &ctl), 0);
    EXPECT_EQ(pp->current_status, clk_fault);
    // synchronised: applied, and the next pulse counts
    sys_leap = LEAP_NOWARNING;
    pulses.source(fd).pulse(T + 1, 1000, 2);
    EXPECT_EQ(refclock_pps(p, &ctl), 1);
    EXPECT_EQ(ctl.pps_params.mode, 0x1001);
}

TEST_F(RefclockPpsSamples, FailingFetchIsAFault) {
    // Only one fetch fails and the pulse itself stays, so the second call finds it.
    pulses.source(fd).pulse(T, 1000, 1).fail_fetch(EIO, 1);
    EXPECT_EQ(refclock_pps(p, &ctl), 0);
    EXPECT_EQ(pp->current_status, clk_fault);
    EXPECT_EQ(stored(), 0);
    EXPECT_EQ(refclock_pps(p, &ctl), 1);  // the pulse, once the fetch works
}

// Flag 2 asks for the clear edge, which time_pps_setparams refuses. The mode in ctl therefore
// stays 0, and the next call tries and logs again instead of going on with a half-applied setting.
TEST_F(RefclockPpsSamples, ClearEdgeIsRefusedAtEveryCall) {
    pp->fudge_flags = CLK_FLAG2;
    for (int k = 0; k < 2; k++) {
        // A new pulse each round, so the 0 returned cannot be explained by a repeated event.
        pulses.source(fd).pulse(T + k, 1000, static_cast<unsigned long>(k + 1));
        EXPECT_EQ(refclock_pps(p, &ctl), 0);
    }
    EXPECT_EQ(log.count("refclock_params: time_pps_setparams: Operation not supported"), 2);
    EXPECT_EQ(ctl.pps_params.mode, 0);
    EXPECT_EQ(stored(), 0);
}

TEST_F(RefclockPpsSamples, KernelFlagTurnsThePpsDisciplineOnOnlyForRoot) {
    pp->fudge_flags = CLK_FLAG3;
    int child = in_child([&] {
        if (setresuid(65534, 65534, 65534) != 0) return 99;
        int r = refclock_params(pp->fudge_flags, &ctl);
        // Packs both results into one number: 0 means that the call failed and the discipline
        // stayed off, 10 would be a success and 1 a discipline turned on in spite of the failure.
        return r * 10 + pps_enable;
    });
    EXPECT_EQ(child, 0);
    EXPECT_TRUE(log.contains("refclock_params: time_pps_kcbind: Operation not permitted"));
    // The child changed at most its own copy of this variable, so the parent still starts from 0
    // for the run as root.
    EXPECT_EQ(pps_enable, 0);

    pulses.source(fd).pulse(T, 1000, 1);
    EXPECT_EQ(refclock_pps(p, &ctl), 1);
    // As root the binding gives EOPNOTSUPP, as KernelBindingIsNeverAvailable shows, yet the
    // discipline goes on and that error is not logged. EPERM, by contrast, stops it.
    EXPECT_EQ(pps_enable, 1);
    EXPECT_FALSE(log.contains("time_pps_kcbind: Operation not supported"));
}

// --- the Linux backend

TEST_F(RefclockPps, LinuxBackendFindsNoPulsesOnAPty) {
    pulse_backend_install(nullptr);  // the real backend for this test
    Pty pty;
    ASSERT_TRUE(pty.ok());
    pps_control ctl{};
    // Failure is a return of 0 with the handle left null, so there is nothing to destroy here.
    EXPECT_EQ(refclock_ppsapi(pty.slave, &ctl), 0);
    EXPECT_EQ(ctl.pps_handle, nullptr);
    EXPECT_TRUE(log.contains("refclock_ppsapi: time_pps_create: Inappropriate ioctl for device"))
        << log.dump();
    pulse_event ev;
    EXPECT_EQ(pulse_fetch(fd, &ev), -1);  // a regular file is no PPS device either
}

TEST(RefclockPpsLinux, TheSourceThatNamesTheTerminal) {
    const std::string root = testsupport::source_path("tests/tempod/refclock/data/sysfs");
    const struct {
        const char *tty, *device;
    } cases[] = {
        {"/dev/ttyS0", "/dev/pps0"},
        {"/dev/ttyUSB1", "/dev/pps2"},  // "other" names it too, but is no PPS entry
        {"/dev/pts/3", "/dev/pps3"},    // the line discipline's name of a pty slave
        {"/dev/ttyS1", ""},
        {"", ""},                       // pps1's empty path names nothing
    };
    for (const auto &c : cases)
        EXPECT_EQ(pulse_pps_device_for_tty(root.c_str(), c.tty), c.device) << c.tty;
    // A tree that cannot be opened gives the same empty answer as a terminal that no source names.
    EXPECT_EQ(pulse_pps_device_for_tty("/nonexistent", "/dev/ttyS0"), "");
}

}  // namespace
