// The drivers' platform seams and their doubles: the modem-line wrapper
// (real ioctls, which ptys refuse, and the double the driver tests use) and
// the fixed waits (the double moves the model clock on).
#include <sys/ioctl.h>

#include <cerrno>

#include "line_doubles.h"
#include "model_clock_seam.h"
#include "modem_lines.h"
#include "refclock_harness.h"
#include "sleep_seam.h"

namespace {

using refclocktest::Pty;

TEST(RefclockSeams, PtysRefuseTheModemIoctls) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int bits = 0;
    errno = 0;
    EXPECT_EQ(modem_tiocmget(pty.slave, &bits), -1);
    EXPECT_EQ(errno, ENOTTY);
    for (auto call : {modem_tiocmset, modem_tiocmbis, modem_tiocmbic}) {
        errno = 0;
        EXPECT_EQ(call(pty.slave, TIOCM_RTS), -1);
        EXPECT_EQ(errno, ENOTTY);
    }
}

TEST(RefclockSeams, ModemDoubleKeepsTheLinesAndRecordsEachCall) {
    modelclock::ModelClock mc(1767225600 * modelclock::NS);
    {
        testsupport::ModemLines modem;
        modem.set_lines(5, TIOCM_DSR | TIOCM_CAR);
        EXPECT_EQ(modem_tiocmbis(5, TIOCM_RTS | TIOCM_DTR | TIOCM_DSR), 0);
        mc.advance(250000000);
        EXPECT_EQ(modem_tiocmbic(5, TIOCM_RTS | TIOCM_CAR), 0);  // CD is the line's, not ours
        int bits = 0;
        EXPECT_EQ(modem_tiocmget(5, &bits), 0);
        EXPECT_EQ(bits, TIOCM_DTR | TIOCM_DSR | TIOCM_CAR);
        EXPECT_EQ(modem_tiocmset(5, TIOCM_RTS), 0);
        EXPECT_EQ(modem.lines(5), TIOCM_RTS | TIOCM_DSR | TIOCM_CAR);
        EXPECT_EQ(modem.lines(6), 0);  // each descriptor its own

        modem.fail("TIOCMBIS", EIO, 1);
        errno = 0;
        EXPECT_EQ(modem_tiocmbis(5, TIOCM_DTR), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(modem_tiocmbis(5, TIOCM_DTR), 0);  // only once

        const auto &c = modem.calls();
        ASSERT_EQ(c.size(), 6u);
        EXPECT_EQ(c[0].call, "TIOCMBIS");
        EXPECT_EQ(c[0].bits, TIOCM_RTS | TIOCM_DTR | TIOCM_DSR);
        EXPECT_EQ(c[1].ns - c[0].ns >= 250000000, true);  // the model clock's time
        EXPECT_EQ(c[2].call, "TIOCMGET");
        EXPECT_EQ(c[2].bits, TIOCM_DTR | TIOCM_DSR | TIOCM_CAR);
        EXPECT_EQ(c[4].result, -1);
        EXPECT_EQ(c[4].err, EIO);
        EXPECT_EQ(c[5].result, 0);
    }
    // gone with its object: the real calls again
    Pty pty;
    int bits;
    EXPECT_EQ(modem_tiocmget(pty.slave, &bits), -1);
}

TEST(RefclockSeams, SleepDoubleMovesTheModelClockOn) {
    modelclock::ModelClock mc(1767225600 * modelclock::NS);
    testsupport::Sleeps sleeps;
    std::int64_t before = mc.true_ns();
    EXPECT_EQ(cmn_sleep(3), 0u);
    EXPECT_EQ(cmn_sleep(1), 0u);
    EXPECT_EQ(mc.true_ns() - before, 4 * modelclock::NS);
    ASSERT_EQ(sleeps.calls().size(), 2u);
    EXPECT_EQ(sleeps.calls()[0].seconds, 3u);
    EXPECT_GE(sleeps.calls()[1].ns - sleeps.calls()[0].ns, 3 * modelclock::NS);
    EXPECT_EQ(sleeps.total(), 4u);
}

}  // namespace
