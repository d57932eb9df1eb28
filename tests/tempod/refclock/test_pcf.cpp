// The Conrad parallel-port clock (type 35): records of a regular file that
// stands in for its device, one per poll, decoded under TZ=Europe/Berlin.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fixed_clock.h"
#include "refclock_harness.h"
#include "scoped_tz.h"

namespace {

using namespace refclocktest;
using Record = std::vector<unsigned char>;

// A record of local time: digits units first; dst 1 summer, 2 winter.
Record record(int year, int month, int day, int hour, int minute, int second, int dst = 1,
              int steps = 0, int half = 0, int unsynced = 0) {
    // Splits a value into units and tens, so 59 becomes {9, 5}. Nothing is range-checked, which
    // lets BadRecords build hour 24 as {4, 2} or month 13 as {3, 1}.
    auto d = [](int v) { return std::vector<unsigned char>{static_cast<unsigned char>(v % 10),
                                                           static_cast<unsigned char>(v / 10 % 10)}; };
    // Octet 0 is the start value and octet 1 the unsynchronised mark. Seconds follow at 2 and 3,
    // minutes at 4 and 5, hours at 6 and 7; BadRecords overwrites octets by these positions.
    Record r = {9, static_cast<unsigned char>(unsynced)};
    for (int v : {second, minute, hour}) {
        auto x = d(v);
        r.insert(r.end(), x.begin(), x.end());
    }
    r.push_back(static_cast<unsigned char>(dst));
    r.push_back(0);
    // Day, month and year fill octets 10 to 15. The century is lost here: 1999 is stored as 9 9
    // and 2000 as 0 0, so the decoder has to choose it.
    for (int v : {day, month, year % 100}) {
        auto x = d(v);
        r.insert(r.end(), x.begin(), x.end());
    }
    r.push_back(static_cast<unsigned char>(steps));
    r.push_back(static_cast<unsigned char>(half));
    return r;
}

// The temporary stream is closed at the end of the statement, so the data is in the file before a
// clock opens it. Empty data still creates the file.
void write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class RefclockPcf : public Refclock {
protected:
    // As a member it is set before SetUp runs and lasts until the fixture is destroyed, after
    // TearDown.
    testsupport::ScopedTz tz{"Europe/Berlin"};
    const char *device = "/dev/pcfclock0";

    void SetUp() override {
        Refclock::SetUp();
        ::unlink(device);
        std::filesystem::remove_all("/dev/pcfclocks");
    }
    void TearDown() override {
        Refclock::TearDown();
        ::unlink(device);
        std::filesystem::remove_all("/dev/pcfclocks");
    }
    // The device file holds these records (and a short tail, when given).
    void device_holds(const std::vector<Record> &records, const Record &tail = {}) {
        std::string data;
        // Records lie back to back without a separator, so record n begins at octet 18 * n and
        // successive polls take them in this order.
        for (const Record &r : records) data.append(r.begin(), r.end());
        data.append(tail.begin(), tail.end());
        write_file(device, data);
    }
    void poll(peer *p) { state_of(p)->driver->poll(p->clock_unit, p); }
    // The UTC hour of a Berlin wall-clock time, by Python's zoneinfo.
    static int utc_hour_by_python(int y, int mo, int d, int h) {
        // An oracle independent of the driver and of the C library's zone handling. If Python
        // prints no number, std::stoi throws and the test fails.
        std::ostringstream cmd;
        cmd << "/usr/bin/python3 -c 'from datetime import datetime, timezone; "
               "from zoneinfo import ZoneInfo; print(datetime("
            << y << "," << mo << "," << d << "," << h
            << ", tzinfo=ZoneInfo(\"Europe/Berlin\")).astimezone(timezone.utc).hour)'";
        return std::stoi(testsupport::shell(cmd.str()));
    }
};

TEST_F(RefclockPcf, StartsOnEitherDevice) {
    EXPECT_EQ(clock("127.127.35.0"), nullptr);
    EXPECT_EQ(peer_list, nullptr);
    // No records still leaves an empty file, which is enough for the clock to start.
    device_holds({});
    peer *p = clock("127.127.35.0");
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    EXPECT_EQ(p->precision, -1);
    EXPECT_EQ(pp->fudgetime1, 0.1725);
    EXPECT_EQ(std::memcmp(&p->refid, "PCF", 4), 0);
    EXPECT_STREQ(pp->description, "Conrad parallel port radio clock");
    EXPECT_GT(pp->io.fd, 0);
    // Copied before unpeer, because the state it is read from belongs to the clock being removed.
    int fd = pp->io.fd;
    unpeer(p);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the shutdown

    // the directory form comes first
    std::filesystem::create_directories("/dev/pcfclocks");
    write_file("/dev/pcfclocks/1", "");
    EXPECT_NE(clock("127.127.35.1"), nullptr);
}

TEST_F(RefclockPcf, RecordsDecodeAsLocalTime) {
    const int summer_utc = utc_hour_by_python(2010, 7, 1, 12);
    const int winter_utc = utc_hour_by_python(2010, 12, 1, 12);
    // Checks the oracle before the table relies on it: noon in Berlin summer time is two hours
    // ahead of UTC.
    ASSERT_EQ(summer_utc, 10);
    const struct {
        const char *what;
        Record rec;
        int year, month, day, hour;  // UTC, for the fixed clock and the check
        int yday;
        long nsec;
        const char *lastcode;
    } cases[] = {
        {"summer time", record(2010, 7, 1, 12, 0, 0, 1), 2010, 7, 1, summer_utc, 182, 0,
         "2010 07 01 12 00 00"},
        {"winter time", record(2010, 12, 1, 12, 0, 0, 2), 2010, 12, 1, winter_utc, 335, 0,
         "2010 12 01 12 00 00"},
        {"year digits 9 9: 1999", record(1999, 3, 1, 12, 0, 0, 2), 1999, 3, 1, 11, 60, 0,
         "1999 03 01 12 00 00"},
        {"year digits 0 0: 2000", record(2000, 3, 1, 12, 0, 0, 2), 2000, 3, 1, 11, 61, 0,
         "2000 03 01 12 00 00"},
        {"8 steps in the second half", record(2026, 12, 21, 13, 0, 0, 2, 8, 1), 2026, 12, 21, 12,
         355, 750000000, "2026 12 21 13 00 00"},
    };
    // The file is filled once and read on from poll to poll, so the loop below must visit the
    // cases in this same order.
    std::vector<Record> all;
    for (const auto &c : cases) all.push_back(c.rec);
    device_holds(all);
    peer *p = clock("127.127.35.0");
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The daemon's clock is moved to the record's own UTC hour, since a record too far from it
        // gives clk_bad_time and no sample. What remains as offset is the 0.1725 s fudge plus the
        // fraction: 0.9225 s for the last case.
        Engine::clock.set_ntp(testsupport::ntp_of(c.year, c.month, c.day, c.hour));
        recorded().clear();
        poll(p);
        EXPECT_EQ(pp->year, c.year);
        EXPECT_EQ(pp->day, c.yday);
        EXPECT_EQ(pp->hour, c.hour);
        EXPECT_EQ(pp->minute, 0);
        EXPECT_EQ(pp->nsec, c.nsec);
        EXPECT_STREQ(pp->a_lastcode, c.lastcode);
        ASSERT_EQ(recorded().samples.size(), 1u);
        EXPECT_NEAR(recorded().samples[0].offset, 0.1725 + c.nsec / 1e9, 1e-6);
    }
    EXPECT_EQ(pp->polls, 5u);
    EXPECT_EQ(clockstats_lines().size(), 5u);
    EXPECT_EQ(clockstats_lines()[0], "127.127.35.0 2010 07 01 12 00 00");
}

TEST_F(RefclockPcf, BadRecords) {
    // 3 March 13:00 winter time is this clock's own time: 31 February,
    // carried over by mktime, would pass as that
    Engine::clock.set_ntp(testsupport::ntp_of(2026, 3, 3, 12));
    // These three start as a record that matches the fixed clock, 13:00 in Berlin being 12:00 UTC,
    // so the one altered octet is the sole reason for a refusal.
    Record bad_start = record(2026, 3, 3, 13, 0, 0, 2);
    bad_start[0] = 8;
    Record bad_digit = record(2026, 3, 3, 13, 0, 0, 2);
    // The units digit of the minutes. Without a check on single digits it would add up to minute
    // 10, a valid time.
    bad_digit[4] = 10;
    Record bad_steps = record(2026, 3, 3, 13, 0, 0, 2);
    bad_steps[16] = 16;
    const struct {
        const char *what;
        Record rec;
        int status;
    } cases[] = {
        {"octet 0 not 9", bad_start, clk_fault},
        {"31 February", record(2026, 2, 31, 13, 0, 0, 2), clk_bad_time},
        {"29 February 2026", record(2026, 2, 29, 13, 0, 0, 2), clk_bad_time},
        {"month 13", record(2026, 13, 1, 13, 0, 0, 2), clk_bad_time},
        {"hour 24", record(2026, 3, 3, 24, 0, 0, 2), clk_bad_time},
        {"minute 60", record(2026, 3, 3, 13, 60, 0, 2), clk_bad_time},
        {"a digit of 10", bad_digit, clk_bad_time},
        {"16 steps", bad_steps, clk_bad_time},
    };
    std::vector<Record> all;
    for (const auto &c : cases) all.push_back(c.rec);
    all.push_back(record(2024, 2, 29, 13, 0, 0, 2));  // a real leap day
    // Parentheses matter: Record(10, 9) is ten octets of value 9, while braces would make two
    // octets. The tail thus begins with a valid start octet and fails by its length alone.
    device_holds(all, Record(10, 9));                  // then 10 octets: a short read
    peer *p = clock("127.127.35.0");
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The status outlives a poll, and several cases in a row expect clk_bad_time; without this
        // reset a leftover value would satisfy the check.
        pp->current_status = clk_unspec;
        poll(p);
        EXPECT_EQ(pp->current_status, c.status);
    }
    pp->current_status = clk_unspec;
    poll(p);
    // The year and day 31 + 29 = 60 show that the date was decoded, although the fixed clock in
    // 2026 then makes the time unacceptable.
    EXPECT_EQ(pp->year, 2024);
    EXPECT_EQ(pp->day, 60);
    EXPECT_EQ(pp->current_status, clk_bad_time);  // decoded, but not within 4 h
    pp->current_status = clk_unspec;
    poll(p);
    EXPECT_EQ(pp->current_status, clk_fault);     // the short tail
    EXPECT_TRUE(recorded().samples.empty());
    EXPECT_EQ(pp->polls, 1u);  // the one record that decoded
}

TEST_F(RefclockPcf, UnsynchronisedClockUnlessFlagTwo) {
    Engine::clock.set_ntp(testsupport::ntp_of(2026, 12, 21, 12));
    Record r = record(2026, 12, 21, 13, 0, 0, 2, 0, 0, 1);
    // The same record twice, so the flag set between the two polls is the only difference behind
    // the two outcomes.
    device_holds({r, r});
    peer *p = clock("127.127.35.0");
    ASSERT_NE(p, nullptr);
    poll(p);
    EXPECT_EQ(state_of(p)->leap, LEAP_NOTINSYNC);
    EXPECT_TRUE(recorded().samples.empty());
    state_of(p)->fudge_flags = CLK_FLAG2;
    poll(p);
    EXPECT_EQ(state_of(p)->leap, LEAP_NOWARNING);
    EXPECT_EQ(recorded().samples.size(), 1u);
}

}  // namespace
