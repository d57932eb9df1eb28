// The model clock through the clock seam, on a manual time base.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "clock_seam.h"
#include "model_clock_seam.h"

namespace {

using modelclock::KernelRefusal;
using modelclock::ModelClock;
using modelclock::NS;

constexpr std::int64_t MS = 1000000;
constexpr std::int64_t US = 1000;
constexpr std::int64_t T0 = 1767225600 * NS;  // 2026-01-01 00:00:00 UTC

int kernel(unsigned modes, void (*fill)(timex &) = nullptr, timex *out = nullptr) {
    timex tx;
    std::memset(&tx, 0, sizeof tx);
    tx.modes = modes;
    if (fill) fill(tx);
    int r = seam_ntp_adjtime(&tx);
    if (out) *out = tx;
    return r;
}

int set_status(long status) {
    timex tx;
    std::memset(&tx, 0, sizeof tx);
    tx.modes = ADJ_STATUS;
    tx.status = static_cast<int>(status);
    return seam_ntp_adjtime(&tx);
}

std::int64_t read_ns() {
    timespec ts{};
    EXPECT_EQ(seam_clock_gettime(CLOCK_REALTIME, &ts), 0);
    return static_cast<std::int64_t>(ts.tv_sec) * NS + ts.tv_nsec;
}

TEST(model_clock, starts_as_the_kernel_reads_here) {
    ModelClock mc(T0);
    timex tx;
    EXPECT_EQ(kernel(0, nullptr, &tx), TIME_ERROR);
    EXPECT_EQ(tx.status, STA_UNSYNC);
    EXPECT_EQ(tx.freq, 0);
    EXPECT_EQ(tx.maxerror, 16000000);
    EXPECT_EQ(tx.esterror, 16000000);
    EXPECT_EQ(tx.constant, 2);
    EXPECT_EQ(tx.precision, 1);
    EXPECT_EQ(tx.tolerance, 32768000);
    EXPECT_EQ(tx.tick, 10000);
    EXPECT_EQ(tx.time.tv_sec, T0 / NS);
    EXPECT_EQ(mc.count("ntp_adjtime"), 0u);  // reads are not logged
}

TEST(model_clock, adjtime_slews_at_500_us_per_second) {
    ModelClock mc(T0);
    timeval d = {0, 10000}, old = {-1, -1};
    ASSERT_EQ(seam_adjtime(&d, &old), 0);
    EXPECT_EQ(old.tv_sec, 0);
    EXPECT_EQ(old.tv_usec, 0);
    mc.advance(10 * NS);
    EXPECT_EQ(mc.theta_ns(), 5 * MS);
    mc.advance(10 * NS);
    EXPECT_EQ(mc.theta_ns(), 10 * MS);
    mc.advance(10 * NS);
    EXPECT_EQ(mc.theta_ns(), 10 * MS);  // done

    // a new call replaces the slew in progress and returns its remainder
    timeval d2 = {0, 10000};
    ASSERT_EQ(seam_adjtime(&d2, nullptr), 0);
    mc.advance(10 * NS);
    timeval neg = {0, -2000};
    ASSERT_EQ(seam_adjtime(&neg, &old), 0);
    EXPECT_EQ(old.tv_sec, 0);
    EXPECT_EQ(old.tv_usec, 5000);
    mc.advance(10 * NS);
    EXPECT_EQ(mc.theta_ns(), 15 * MS - 2 * MS);

    ASSERT_EQ(mc.count("adjtime"), 3u);
    EXPECT_EQ(mc.log()[0].arg("usec"), 10000);
    EXPECT_EQ(mc.log()[2].arg("old_usec"), 5000);
}

TEST(model_clock, adjtime_limit_is_the_c_librarys) {
    ModelClock mc(T0);
    timeval ok = {2145, 999999}, over = {2146, 0}, under = {-2146, 0};
    EXPECT_EQ(seam_adjtime(&ok, nullptr), 0);
    errno = 0;
    EXPECT_EQ(seam_adjtime(&over, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(seam_adjtime(&under, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(mc.log().size(), 3u);
    EXPECT_EQ(mc.log()[1].err, EINVAL);
    EXPECT_EQ(mc.snapshot().slew_ns, (2145 * 1000000LL + 999999) * US);  // failures change nothing
}

TEST(model_clock, frequency_error_and_kernel_frequency_add) {
    ModelClock mc(T0);
    mc.set_freq_error(50);
    mc.advance(NS);
    EXPECT_EQ(mc.theta_ns(), 50 * US);
    ASSERT_EQ(kernel(MOD_FREQUENCY, [](timex &t) { t.freq = -3276800; }), TIME_ERROR);
    mc.advance(100 * NS);
    EXPECT_EQ(mc.theta_ns(), 50 * US);

    // tick - 10000 us changes the rate by 100 ppm per us
    ASSERT_EQ(kernel(ADJ_TICK, [](timex &t) { t.tick = 10001; }), TIME_ERROR);
    mc.advance(NS);
    EXPECT_EQ(mc.theta_ns(), 150 * US);
}

TEST(model_clock, kernel_limits) {
    ModelClock mc(T0);
    timex tx;
    kernel(MOD_FREQUENCY, [](timex &t) { t.freq = 600L << 16; });
    kernel(0, nullptr, &tx);
    EXPECT_EQ(tx.freq, 500L << 16);
    kernel(MOD_FREQUENCY, [](timex &t) { t.freq = -(600L << 16); });
    kernel(0, nullptr, &tx);
    EXPECT_EQ(tx.freq, -(500L << 16));

    for (long tick : {8999L, 11001L}) {
        errno = 0;
        timex t;
        std::memset(&t, 0, sizeof t);
        t.modes = ADJ_TICK;
        t.tick = tick;
        EXPECT_EQ(seam_ntp_adjtime(&t), -1) << tick;
        EXPECT_EQ(errno, EINVAL) << tick;
    }
    kernel(0, nullptr, &tx);
    EXPECT_EQ(tx.tick, 10000);

    // the offset is clamped to 0.5 s; the status keeps its read-only bits
    set_status(STA_PLL | STA_CLOCKERR);
    kernel(MOD_OFFSET, [](timex &t) { t.offset = 900000; });
    kernel(0, nullptr, &tx);
    EXPECT_EQ(tx.offset, 500000);
    EXPECT_EQ(tx.status, STA_PLL);
}

TEST(model_clock, nano_and_micro_switch_the_offset_unit) {
    ModelClock mc(T0);
    timex tx;
    kernel(ADJ_STATUS | ADJ_NANO | ADJ_OFFSET, [](timex &t) {
        t.status = STA_PLL;
        t.offset = 1000000;
    });
    EXPECT_EQ(mc.snapshot().koffset_ns, 1 * MS);
    kernel(0, nullptr, &tx);
    EXPECT_EQ(tx.status, STA_PLL | STA_NANO);
    EXPECT_EQ(tx.offset, 1000000);
    kernel(ADJ_MICRO, nullptr, &tx);
    EXPECT_EQ(tx.status, STA_PLL);
    EXPECT_EQ(tx.offset, 1000);
}

TEST(model_clock, phase_loop_works_off_the_offset_with_the_time_constant) {
    ModelClock mc(T0);
    kernel(ADJ_STATUS | ADJ_TIMECONST | ADJ_OFFSET, [](timex &t) {
        t.status = STA_PLL;
        t.constant = 3;  // tau = 2^5 s
        t.offset = 100000;
    });
    mc.advance(32 * NS);
    EXPECT_NEAR(static_cast<double>(mc.theta_ns()), 100e6 * (1 - std::exp(-1.0)), 2);
    EXPECT_NEAR(static_cast<double>(mc.snapshot().koffset_ns), 100e6 * std::exp(-1.0), 2);
}

TEST(model_clock, a_step_ends_the_slew_and_clears_the_kernel_offset) {
    ModelClock mc(T0);
    kernel(ADJ_STATUS | ADJ_OFFSET | ADJ_FREQUENCY, [](timex &t) {
        t.status = STA_PLL;
        t.offset = 300000;
        t.freq = 65536;  // 1 ppm
    });
    timeval d = {1, 0};
    seam_adjtime(&d, nullptr);
    mc.advance(NS);
    timeval to = {static_cast<time_t>(T0 / NS) + 100, 0};
    ASSERT_EQ(seam_settimeofday(&to, nullptr), 0);
    auto s = mc.snapshot();
    EXPECT_EQ(s.model_ns, T0 + 100 * NS);
    EXPECT_EQ(s.slew_ns, 0);
    EXPECT_EQ(s.koffset_ns, 0);
    EXPECT_EQ(s.p.kfreq, 65536);
    EXPECT_TRUE(s.p.status & STA_UNSYNC);
    EXPECT_EQ(s.state, TIME_ERROR);
    mc.advance(NS);
    EXPECT_EQ(mc.snapshot().model_ns, T0 + 101 * NS + 1000);  // only the 1 ppm

    // clock_settime and ADJ_SETOFFSET step too
    timespec ts = {static_cast<time_t>(T0 / NS), 5};
    ASSERT_EQ(seam_clock_settime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(mc.snapshot().model_ns, T0 + 5);
    kernel(ADJ_SETOFFSET | ADJ_NANO, [](timex &t) {
        t.time.tv_sec = -1;
        t.time.tv_usec = 500000000;
    });
    EXPECT_EQ(mc.snapshot().model_ns, T0 + 5 - 500 * MS);
    EXPECT_EQ(mc.count("clock_settime"), 1u);
    EXPECT_EQ(mc.log().back().arg("modes"), ADJ_SETOFFSET | ADJ_NANO);
}

TEST(model_clock, inserted_leap_second_repeats_23_59_59) {
    const std::int64_t before = 1483228799 * NS + 500 * MS;  // 2016-12-31 23:59:59.5
    ModelClock mc(before);
    ASSERT_EQ(set_status(STA_INS), TIME_INS);
    EXPECT_EQ(read_ns(), before);
    mc.advance(NS);
    EXPECT_EQ(read_ns(), before);  // the same second again
    EXPECT_EQ(kernel(0), TIME_OOP);
    mc.advance(NS);
    EXPECT_EQ(read_ns(), before + NS);
    EXPECT_EQ(kernel(0), TIME_WAIT);
    mc.advance(86400 * NS);
    EXPECT_EQ(kernel(0), TIME_WAIT);  // until STA_INS is cleared
    EXPECT_EQ(set_status(0), TIME_OK);
    EXPECT_EQ(read_ns(), before + 86401 * NS);
}

TEST(model_clock, deleted_leap_second_skips_23_59_59) {
    const std::int64_t before = 1483228798 * NS + 500 * MS;  // 23:59:58.5
    ModelClock mc(before);
    ASSERT_EQ(set_status(STA_DEL), TIME_DEL);
    mc.advance(NS);
    EXPECT_EQ(read_ns(), before + 2 * NS);  // 00:00:00.5
    EXPECT_EQ(kernel(0), TIME_WAIT);
}

TEST(model_clock, reads_strictly_increase_unless_stepped_back) {
    ModelClock mc(T0);
    std::int64_t a = read_ns(), b = read_ns(), c = read_ns();
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    EXPECT_EQ(mc.reads(), 3u);

    timespec back = {static_cast<time_t>(T0 / NS) - 10, 0};
    ASSERT_EQ(seam_clock_settime(CLOCK_REALTIME, &back), 0);
    EXPECT_EQ(read_ns(), T0 - 10 * NS);

    mc.strict(false);
    EXPECT_EQ(read_ns(), T0 - 10 * NS);
    EXPECT_EQ(read_ns(), T0 - 10 * NS);  // frozen
    mc.advance_per_read(US);
    std::int64_t x = read_ns();
    EXPECT_EQ(read_ns(), x + US);
}

TEST(model_clock, seeded_read_noise_repeats) {
    std::vector<std::int64_t> first, second;
    for (auto *out : {&first, &second}) {
        ModelClock mc(T0);
        mc.strict(false);
        mc.noise(1000.0, 42);
        for (int i = 0; i < 200; ++i) out->push_back(read_ns() - T0);
    }
    EXPECT_EQ(first, second);
    double sum = 0, sq = 0;
    for (auto v : first) sum += v, sq += double(v) * v;
    double sd = std::sqrt(sq / first.size() - (sum / first.size()) * (sum / first.size()));
    EXPECT_GT(sd, 700);
    EXPECT_LT(sd, 1300);
}

TEST(model_clock, refusals_fail_with_the_kernels_errno_and_are_logged) {
    ModelClock mc(T0);
    mc.refuse("adjtime", 1);
    timeval d = {0, 100};
    errno = 0;
    EXPECT_EQ(seam_adjtime(&d, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(seam_adjtime(&d, nullptr), 0);  // only the next one

    mc.refuse("clock_settime");  // always
    timespec ts = {1, 0};
    EXPECT_EQ(seam_clock_settime(CLOCK_REALTIME, &ts), -1);
    EXPECT_EQ(seam_clock_settime(CLOCK_REALTIME, &ts), -1);
    EXPECT_EQ(mc.snapshot().model_ns, T0);

    struct Case {
        KernelRefusal how;
        int err;
    } cases[] = {{KernelRefusal::eperm, EPERM}, {KernelRefusal::enosys, ENOSYS}};
    for (const auto &c : cases) {
        mc.refuse_kernel(c.how);
        errno = 0;
        EXPECT_EQ(kernel(MOD_FREQUENCY), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(kernel(0), TIME_ERROR);  // reads stay allowed
    }

    ASSERT_EQ(mc.log().size(), 6u);
    EXPECT_EQ(mc.log()[0].err, EPERM);
    EXPECT_EQ(mc.log()[0].result, -1);
    EXPECT_EQ(mc.log()[5].call, "ntp_adjtime");
    EXPECT_EQ(mc.log()[5].err, ENOSYS);
    EXPECT_NE(mc.log()[0].json.find("\"call\":\"adjtime\",\"args\":{\"sec\":0,\"usec\":100}"
                                    ",\"result\":-1,\"errno\":1,\"theta\":0.000000000,"
                                    "\"true\":1767225600.000000000}"),
              std::string::npos)
        << mc.log()[0].json;
}

volatile sig_atomic_t got_sigsys = 0;

TEST(model_clock, kernel_refusal_by_sigsys_raises_the_signal) {
    ModelClock mc(T0);
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) { got_sigsys = 1; };
    sigaction(SIGSYS, &sa, &old);
    mc.refuse_kernel(KernelRefusal::sigsys);
    EXPECT_EQ(kernel(MOD_STATUS), -1);
    EXPECT_EQ(got_sigsys, 1);
    sigaction(SIGSYS, &old, nullptr);
}

TEST(model_clock, processes_sharing_the_state_see_one_clock) {
    void *m = mmap(nullptr, sizeof(modelclock::mc_shared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto *sh = static_cast<modelclock::mc_shared *>(m);
    modelclock::mc_init_shared(sh, modelclock::TimeBase::manual, T0, 0);
    pid_t child = fork();
    if (child == 0) {
        modelclock::mc_clock c;
        modelclock::mc_init_clock(&c, sh);
        timespec ts = {2000000000, 0};
        _exit(modelclock::mc_clock_settime(&c, CLOCK_REALTIME, &ts) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    modelclock::mc_clock c;
    modelclock::mc_init_clock(&c, sh);
    modelclock::mc_snapshot s;
    modelclock::mc_snapshot_now(&c, &s);
    EXPECT_EQ(s.model_ns, 2000000000 * NS);
    munmap(m, sizeof(modelclock::mc_shared));
}

TEST(model_clock, configuration_items) {
    modelclock::mc_config cfg;
    char bad[64];
    ASSERT_TRUE(modelclock::mc_parse_config(
        "offset=-0.05,freq=-20.5,state=/tmp/s,log=/tmp/l,refuse=adjtime:1,refuse=clock_settime,"
        "kernel=sigsys,epoch=2085978490,origin=12.5,noise=100,seed=7",
        cfg, bad, sizeof bad));
    EXPECT_EQ(cfg.offset_ns, -50 * MS);
    EXPECT_EQ(cfg.freq_ppm, -20.5);
    EXPECT_STREQ(cfg.state_path, "/tmp/s");
    EXPECT_STREQ(cfg.log_path, "/tmp/l");
    ASSERT_EQ(cfg.nrefuse, 2);
    EXPECT_EQ(cfg.refuse[0].count, 1);
    EXPECT_EQ(cfg.refuse[1].count, -1);
    EXPECT_EQ(cfg.kernel, KernelRefusal::sigsys);
    EXPECT_EQ(cfg.epoch_ns, 2085978490 * NS);
    EXPECT_EQ(cfg.origin_ns, 12 * NS + 500 * MS);
    EXPECT_EQ(cfg.seed, 7u);

    const char *bad_items[][2] = {
        {"offset=abc", "offset=abc"},         {"freq=1,bogus=2", "bogus=2"},
        {"refuse=gettime", "refuse=gettime"}, {"refuse=adjtime:0", "refuse=adjtime:0"},
        {"kernel=maybe", "kernel=maybe"},     {"offset=0.0000000001", "offset=0.0000000001"},
        {"state=", "state="},                 {"freq=1,,log=x", ""},
    };
    for (const auto &c : bad_items) {
        EXPECT_FALSE(modelclock::mc_parse_config(c[0], cfg, bad, sizeof bad)) << c[0];
        EXPECT_STREQ(bad, c[1]) << c[0];
    }
}

}  // namespace
