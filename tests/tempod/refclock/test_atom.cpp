// The PPS clock (type 22): its start on /dev/pps0, one sample a second
// through the fake pulse backend once the daemon is synchronised, and its
// polls.
#include <fcntl.h>
#include <unistd.h>

#include "proto.h"
#include "pulse_double.h"
#include "refclock_harness.h"

namespace {

using namespace refclocktest;

class RefclockAtom : public Refclock {
protected:
    testsupport::Pulses pulses;
    const char *device = "/dev/pps0";

    void SetUp() override {
        Refclock::SetUp();
        ::unlink(device);
    }
    void TearDown() override {
        Refclock::TearDown();
        ::unlink(device);
    }
    // /dev/pps0 as a regular file whose descriptors the fake answers.
    testsupport::Pulses::Source &device_file() {
        int fd = ::open(device, O_RDWR | O_CREAT, 0600);
        EXPECT_GE(fd, 0);
        ::close(fd);
        return pulses.source(device);
    }
};

TEST_F(RefclockAtom, StartNeedsTheDeviceAndAHandle) {
    EXPECT_EQ(clock("127.127.22.0"), nullptr);
    EXPECT_TRUE(log.contains("refclock_atom: /dev/pps0: No such file or directory")) << log.dump();
    EXPECT_EQ(peer_list, nullptr);

    device_file().refuse(EOPNOTSUPP);
    EXPECT_EQ(clock("127.127.22.0"), nullptr);
    EXPECT_TRUE(log.contains("refclock_ppsapi: time_pps_create: Operation not supported"));
    EXPECT_EQ(peer_list, nullptr);

    pulses.source(device).refuse(0);
    peer *p = clock("127.127.22.0");
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    EXPECT_EQ(p->precision, -20);
    EXPECT_EQ(std::memcmp(&p->refid, "PPS", 4), 0);
    EXPECT_EQ(p->stratum, 0);   // the association's own
    EXPECT_EQ(pp->stratum, 16); // reported
    EXPECT_EQ(pp->leap, 0);
    EXPECT_STREQ(pp->description, "PPS Clock Discipline");
    EXPECT_EQ(pp->io.fd, -1);   // nothing registered with the I/O layer
}

TEST_F(RefclockAtom, PulsesBecomeSamplesOnceSynchronised) {
    auto &src = device_file();
    peer *p = clock("127.127.22.0");
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    pp->fudge_flags = CLK_FLAG4;
    p->reach = 0xff;  // no empty samples from the polls
    const long long T = 1798200000;

    // unsynchronised: the timer takes no sample, the poll does nothing
    sys_leap = LEAP_NOTINSYNC;
    src.pulse(T, 2000, 1);
    refclock_timer(p);
    EXPECT_FALSE(p->flags & FLAG_PPS);
    refclock_transmit(p);
    EXPECT_EQ(pp->polls, 0u);
    EXPECT_EQ(pp->noreply, 0u);

    // synchronised: each new pulse is a sample, and marks the association
    sys_leap = LEAP_NOWARNING;
    src.pulse(T + 1, 2000, 2);
    refclock_timer(p);
    EXPECT_TRUE(p->flags & FLAG_PPS);
    src.pulse(T + 2, 999000, 3);
    refclock_timer(p);
    refclock_timer(p);  // no new pulse
    EXPECT_EQ(clockstats_lines(),
              (std::vector<std::string>{"127.127.22.0 -0.002000000", "127.127.22.0 0.001000000"}));

    recorded().clear();
    refclock_transmit(p);
    EXPECT_EQ(pp->polls, 1u);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.0005, 1e-9);
    EXPECT_EQ(p->leap, 0);

    // a poll without pulses: no reply, no longer a PPS source
    refclock_transmit(p);
    EXPECT_EQ(pp->polls, 2u);
    EXPECT_EQ(pp->current_status, clk_no_reply);
    EXPECT_FALSE(p->flags & FLAG_PPS);
}

}  // namespace
