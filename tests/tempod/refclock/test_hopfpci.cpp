// The hopf PCI board (type 39) over the fake get-UTC request: the status
// bits, a failing request, and one board shared by several units.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "hopf_double.h"
#include "refclock_harness.h"

namespace {

using namespace refclocktest;

// Checks the type 39 clock driver, which asks a board for the time at each poll instead of reading
// lines. The fixture puts a plain file at the device path, sets the system clock to 0.2 s past
// noon and lets the fake board answer with a record for 0.5 s past noon, so an accepted reading
// has an offset of 0.3 s. A test sets the board's record or error first, then polls, then looks at
// the peer's state and at the descriptors the requests were made on.
class RefclockHopfPci : public Refclock {
protected:
    testsupport::HopfBoard board;
    const char *device = "/dev/hopf6039";

    void SetUp() override {
        Refclock::SetUp();
        Engine::clock.set_ntp(testsupport::ntp_of(2026, 12, 21, 12), 200000000);
        std::ofstream(device).flush();
    }
    void TearDown() override {
        Refclock::TearDown();
        ::unlink(device);
    }
    // 2026-12-21 12:00:00.500 UTC with this status.
    static hopf_time_record at_noon(u_int32 status) {
        // The day of the month is the fourth value, not the third, and the 500 before the status
        // is milliseconds.
        return hopf_time_record{2026, 12, 1, 21, 12, 0, 0, 500, status};
    }
    void poll(peer *p) { state_of(p)->driver->poll(p->clock_unit, p); }
};

TEST_F(RefclockHopfPci, StatusDecidesWhatCounts) {
    peer *p = clock("127.127.39.0");
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    EXPECT_TRUE(has_identity(p, -10, "hopf", "hopf Elektronik PCI radio board"));
    // The two bits in 0xc0 decide: with 0x80 set the reading counts, with 0x40 alone it counts
    // only under CLK_FLAG1, and with neither it is refused even with the flag. Bit 0x20 announces
    // a leap second, but only for a reading that counts: 0xe0 gives LEAP_ADDSECOND, while 0x20
    // alone stays LEAP_NOTINSYNC.
    const struct {
        u_int32 status;
        u_char flags;
        bool sample;
        int leap;
    } cases[] = {
        {0x00, 0, false, LEAP_NOTINSYNC},         {0x00, CLK_FLAG1, false, LEAP_NOTINSYNC},
        {0x40, 0, false, LEAP_NOTINSYNC},         {0x40, CLK_FLAG1, true, LEAP_NOWARNING},
        {0x80, 0, true, LEAP_NOWARNING},          {0xc0, 0, true, LEAP_NOWARNING},
        {0xe0, 0, true, LEAP_ADDSECOND},          {0x60, CLK_FLAG1, true, LEAP_ADDSECOND},
        {0x20, 0, false, LEAP_NOTINSYNC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        board.set(at_noon(c.status));
        pp->fudge_flags = c.flags;
        pp->current_status = clk_unspec;
        recorded().clear();
        poll(p);
        EXPECT_EQ(pp->leap, c.leap);
        EXPECT_EQ(recorded().samples.size(), c.sample ? 1u : 0u);
        EXPECT_EQ(pp->current_status, c.sample ? clk_unspec : clk_bad_time);
        if (c.sample) {
            EXPECT_NEAR(recorded().samples[0].offset, 0.3, 1e-6);
        }
    }
    // All nine cases are counted, the refused ones too.
    EXPECT_EQ(pp->polls, 9u);
    EXPECT_EQ(pp->day, 355);
    // The last case, 0x20, was refused but still left its text here, while the newest clockstats
    // line is from 0x60 before it: a refused reading writes no such line.
    EXPECT_STREQ(pp->a_lastcode, "ST: 20 T: 12:00:00.500 D: 21.12.2026");
    EXPECT_EQ(clockstats_lines().back(), "127.127.39.0 ST: 60 T: 12:00:00.500 D: 21.12.2026");
}

TEST_F(RefclockHopfPci, FailingRequestIsAFaultWithoutSample) {
    peer *p = clock("127.127.39.0");
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    // The record itself would be accepted, so the missing sample can only come from the failing
    // request.
    board.set(at_noon(0xc0));
    board.fail(ENXIO);
    poll(p);
    EXPECT_TRUE(log.contains("HOPF_P(0): HOPF_CLOCK_GET_UTC: No such device or address"))
        << log.dump();
    EXPECT_EQ(pp->current_status, clk_fault);
    EXPECT_EQ(pp->polls, 0u);
    EXPECT_EQ(pp->lencode, 0);
    EXPECT_TRUE(recorded().samples.empty());

    // without the board the clock still starts; each poll logs the failure
    unpeer(p);
    ::unlink(device);
    // With the fake error switched off, what remains is the missing device file: the clock starts,
    // and its request goes out on descriptor -1.
    board.fail(0);
    p = clock("127.127.39.2");
    ASSERT_NE(p, nullptr);
    poll(p);
    ASSERT_EQ(board.requests().size(), 2u);
    EXPECT_EQ(board.requests().back(), -1);
}

TEST_F(RefclockHopfPci, UnitsShareOneBoard) {
    board.set(at_noon(0xc0));
    peer *a = clock("127.127.39.0");
    peer *b = clock("127.127.39.1");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    poll(a);
    poll(b);
    ASSERT_EQ(board.requests().size(), 2u);
    int fd = board.requests()[0];
    EXPECT_GT(fd, 0);
    EXPECT_EQ(board.requests()[1], fd);
    unpeer(a);
    // F_GETFD fails only on a closed descriptor, so this shows that removing one unit leaves the
    // board open for the other.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    poll(b);
    EXPECT_EQ(board.requests().back(), fd);
    unpeer(b);
    // The last unit to go closes the board; the check comes directly afterwards, before another
    // open could reuse the number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
