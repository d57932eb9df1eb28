// Trimble TSIP receivers (type 29) on a pseudo-terminal under
// /dev/palisade0: start and the set-up packets, the framer, the time
// packets, the poll's RTS pulse through the modem-line double, the Praecis
// status reply, and malformed input.
#include <sys/ioctl.h>

#include <cmath>
#include <limits>

#include "events.h"
#include "machine_harness.h"
#include "proto.h"
#include "refclock/palisade.h"

namespace {

using namespace refclocktest;

// A packet as sent: DLE id data DLE ETX, each DLE of the data doubled.
std::string packet(u_char id, const std::string &data) {
    // The id goes out as it is, and only data octets are doubled. For data 10 ad 01 under id 8f
    // the result is 10 8f 10 10 ad 01 10 03.
    std::string out = {static_cast<char>(DLE), static_cast<char>(id)};
    for (char c : data) {
        if (static_cast<u_char>(c) == DLE) out += static_cast<char>(DLE);
        out += c;
    }
    out += {static_cast<char>(DLE), static_cast<char>(ETX)};
    return out;
}

// Big-endian, the high octet first, so 2026 becomes 07 ea. Both s[at] and s[at + 1] must already
// exist, since the string is not grown here.
void put16(std::string &s, size_t at, int v) {
    s[at] = static_cast<char>((v >> 8) & 0xff);
    s[at + 1] = static_cast<char>(v & 0xff);
}
// Copies the bit pattern into an integer and writes it from the top octet down, so the result is
// the same on hosts of either byte order. 1.5 becomes 3f f8 and six zero octets, the form getdbl
// is tested against at the end.
void putdbl(std::string &s, size_t at, double d) {
    u_int64 v;
    std::memcpy(&v, &d, sizeof(v));
    for (int k = 0; k < 8; k++) s[at + k] = static_cast<char>(v >> (56 - 8 * k));
}

// The data of an 8F packet (offsets as frame_buf counts them: 1 = the
// sub-code), len octets.
std::string super(u_char sub, int len, int event) {
    // Index 0 here is frame_buf[1], because frame_buf[0] holds the id. The length counts the
    // sub-code but not the id, and must be at least 3 to hold the event number. Fields that no
    // caller fills stay zero.
    std::string d(static_cast<size_t>(len), '\0');
    d[0] = static_cast<char>(sub);
    put16(d, 1, event);
    return d;
}

// The default is noon on day 355 (334 days to the end of November, plus 21), the moment the polls
// below are stamped. The expected offsets and the "2026 355" time codes depend on it, so changing
// a default here means changing them too.
struct Utc {
    int year = 2026, month = 12, day = 21, hour = 12, minute = 0, second = 0;
};

// 8F-AD: the UTC time with its fraction, tracking status and leap flags.
std::string ad(double frac, int flags = 0x04, int tracking = 0, Utc t = {}, int event = 1) {
    // 22 octets is the length the driver accepts; PacketChecksAndOtherPackets shows one of 21
    // refused. The default flags 0x04 mean a known UTC time with no leap second pending, so a
    // plain ad(frac) gives a sample after a poll.
    std::string d = super(0xad, 22, event);
    putdbl(d, 3, frac);
    d[11] = static_cast<char>(t.hour);
    d[12] = static_cast<char>(t.minute);
    d[13] = static_cast<char>(t.second);
    d[14] = static_cast<char>(t.day);
    d[15] = static_cast<char>(t.month);
    put16(d, 16, t.year);
    d[18] = static_cast<char>(tracking);
    d[19] = static_cast<char>(flags);
    return packet(0x8f, d);
}

// 8F-0B: seconds into the week, date, UTC offset.
std::string ob(double secs, int event = 1, int utc_offset = 18, Utc t = {}) {
    // The time of day comes from secs alone; of t only the date is used, so a caller wanting
    // another hour must pass it through week_seconds. A utc_offset of 0 makes the driver refuse
    // the packet as having no known offset.
    std::string d = super(0x0b, 74, event);
    putdbl(d, 3, secs);
    d[11] = static_cast<char>(t.day);
    d[12] = static_cast<char>(t.month);
    put16(d, 13, t.year);
    put16(d, 16, utc_offset);
    return packet(0x8f, d);
}

// Seconds into a week whose time of day is t's.
double week_seconds(Utc t, double frac = 0) {
    // The two whole days must drop out when the driver forms the time of day. The default gives
    // 172800 + 43200 = 216000, and 216000.5 is expected to read as 12:00:00.5 on the packet's own
    // date, with the 18 s of UTC offset not taken off.
    return 2 * 86400.0 + t.hour * 3600 + t.minute * 60 + t.second + frac;
}

// Fixture for the tests that need a running clock. Modem-line calls, log lines and samples pile up
// in the members of the base class, so tests clear them before each stretch they count.
class RefclockPalisade : public MachineClock {
protected:
    void TearDown() override {
        MachineClock::TearDown();
        palisade_reset();
    }
    // The record belongs to the driver, so the pointer must be fetched anew for each clock and not
    // used after unpeer.
    tsip_unit *unit(peer *p) { return static_cast<tsip_unit *>(state_of(p)->unit_record); }
    // A started clock of the given mode on pty, with the master's start-up
    // output read away.
    peer *start(Pty &pty, u_int32 mode = 0) {
        // The Pty has to exist first, since without the device the start fails and null comes
        // back; callers check for that. Clearing the calls and samples afterwards lets a test
        // count from its own first poll.
        peer *p = clock("127.127.29.0", MODE_CLIENT, 4, 4, mode);
        if (p != nullptr) drain(pty.master, 50);
        lines.clear_calls();
        recorded().clear();
        return p;
    }
    // The calls the double saw, as "NAME bits".
    std::vector<std::string> line_calls() {
        // For TIOCMGET the bits are those read back, for TIOCMSET those written, so a list of
        // these strings shows the whole read, raise and drop sequence.
        std::vector<std::string> out;
        for (const auto &c : lines.calls()) out.push_back(c.call + " " + std::to_string(c.bits));
        return out;
    }
};

// The first start is made before any Pty exists, so the open must fail, yield no peer and say so
// on stdout. After that each mode is started on a fresh terminal and removed again.
TEST_F(RefclockPalisade, StartsAsTheModeSaysAndSendsTheSetUpPackets) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(clock("127.127.29.0"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Palisade(0) start: open /dev/palisade0 failed\n"),
              std::string::npos);

    // The set-up packets are given as they appear on the line, framing included. Mode 0x83 checks
    // that the top bit is not part of the receiver type: 0x83 & 0x7f is 3. An unknown mode is
    // logged but the clock still starts.
    const struct {
        u_int32 mode;
        const char *logged;  // besides the descriptor line
        bool parity;
        std::string master;  // the set-up packets
    } cases[] = {
        {0, nullptr, true, ""},
        {1, "Palisade(0) Praecis mode enabled", true, ""},
        {2, "Palisade(0) Thunderbolt mode enabled", false,
         "10 8e a2 03 10 03 10 8e a5 00 05 10 03"},
        {0x83, "Palisade(0) Acutime Gold mode enabled", true, "10 8e a5 02 00 00 00 10 03"},
        {5, "Palisade(0) mode unknown", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        log.clear();
        Pty pty("/dev/palisade0");
        peer *p = clock("127.127.29.0", MODE_CLIENT, 6, 10, c.mode);
        ASSERT_NE(p, nullptr);
        refclock_state *pp = state_of(p);
        EXPECT_EQ(spaced_hex(drain(pty.master, 50)), c.master);
        EXPECT_EQ(log.count("Palisade(0) fd: " + std::to_string(pp->io.fd) +
                            " dev: /dev/palisade0"),
                  1);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.dump();
        }
        // Counts every line the driver logged, so an extra message fails as well as a missing one:
        // the descriptor line alone for mode 0, that and the mode line for the others.
        int driver_lines = 0;
        for (const auto &l : log.lines())
            driver_lines += l.find("Palisade(0)") != std::string::npos;
        EXPECT_EQ(driver_lines, c.logged != nullptr ? 2 : 1) << log.dump();
        struct termios t;
        ASSERT_EQ(tcgetattr(pp->io.fd, &t), 0);
        // a pty keeps PARODD of the parity settings (CS8 is forced)
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity);
        // TSIP is binary. With ICRNL an octet 0d would arrive as 0a, and with ICANON the input
        // would be held back until a line ended.
        EXPECT_EQ(t.c_iflag & ICRNL, 0u);
        EXPECT_EQ(t.c_lflag & ICANON, 0u);
        EXPECT_EQ(p->precision, -20);
        // Poll intervals are powers of two in seconds, so the clock is held between 16 and 32 s in
        // each mode.
        EXPECT_EQ(p->minpoll, 4);
        EXPECT_EQ(p->maxpoll, 5);
        EXPECT_EQ(p->clock_source, 4);
        // Four octets are compared, so the NUL after "GPS" counts as part of the reference id.
        EXPECT_EQ(std::memcmp(&p->refid, "GPS", 4), 0);
        EXPECT_STREQ(pp->description, "Trimble Palisade GPS");
        EXPECT_EQ(unit(p)->receiver_type, static_cast<int>(c.mode & 0x7f));

        // ctlsysstatus takes the clock source from the system peer. The pointer is put back to
        // null before unpeer, or it would be left pointing at a removed peer.
        sys_peer = p;
        EXPECT_EQ((ctlsysstatus() >> 8) & 0x3f, 4);  // sync_uhf_radio
        sys_peer = nullptr;
        // The descriptor is copied out because pp must not be read after unpeer. fcntl failing on
        // it then proves that the driver closed it.
        int fd = pp->io.fd;
        unpeer(p);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
}

// Feeds raw octets without a poll and looks at the framer's own fields: its state, the count of
// data octets without the id, and the buffer with the id at index 0.
TEST_F(RefclockPalisade, FramerUnstuffsDropsAndResets) {
    Pty pty("/dev/palisade0");
    peer *p = start(pty);
    ASSERT_NE(p, nullptr);
    tsip_unit *up = unit(p);
    // Three octets over the limit of 127, so the packet is dropped whole and not cut short.
    std::string long_data(130, '\x55');
    const struct {
        const char *what;
        std::string octets;
        int state, len;
        std::string buf;  // frame_buf from 0 as hex, when given
        u_long badformat;
    } cases[] = {
        {"a doubled DLE is one data octet", packet(0x8f, std::string("\x10\xad\x01", 3)),
         TSIP_PARSED_FULL, 3, "8f 10 ad 01", 0},
        {"DLE 00 outside a packet", std::string("\x10\x00\x8f\x0b", 4), TSIP_PARSED_EMPTY, 0, "",
         0},
        {"DLE ETX outside a packet", std::string("\x10\x03\x42", 3), TSIP_PARSED_EMPTY, 0, "", 0},
        {"a packet in parts", std::string("\x10\x42\x01", 3), TSIP_PARSED_DATA, 1, "42 01", 0},
        {"more than 127 data octets", packet(0x42, long_data), TSIP_PARSED_EMPTY, 0, "", 0},
        // an abandoned packet (DLE then 8f): the octet after it is taken as
        // the id, so the packet that follows is mis-framed
        {"a packet after a truncated one",
         std::string("\x10\x42\x01\x02", 4) + ad(0.5), TSIP_PARSED_FULL, 21,
         "ad 00 01", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case must begin with an idle framer. The packet in parts, for one, leaves it in the
        // middle of the data, and the next case's octets would be added to that packet.
        up->frame_state = TSIP_PARSED_EMPTY;
        up->frame_len = 0;
        up->poll_state = 0;
        state_of(p)->badformat = 0;
        feed(p, c.octets);
        EXPECT_EQ(up->frame_state, c.state);
        // In the last case the octets run 10 42 01 02 10 8f ad 00 01 and so on. The 8f after DLE
        // ends the old packet and ad becomes the id, so 21 of the 22 data octets remain and the
        // packet counts as badly formed.
        EXPECT_EQ(up->frame_len, c.len);
        if (!c.buf.empty()) {
            // Each octet takes two digits and a space, except that the last has no space. "8f 10
            // ad 01" is 11 characters, and 11 / 3 + 1 gives 4 octets.
            std::string buf(reinterpret_cast<char *>(up->frame_buf), c.buf.size() / 3 + 1);
            EXPECT_EQ(spaced_hex(buf), c.buf);
        }
        EXPECT_EQ(state_of(p)->badformat, c.badformat);
    }
    // The last case carries a valid 8F-AD time, but framed under the wrong id it must not be taken
    // as one.
    EXPECT_TRUE(recorded().samples.empty());
}

TEST_F(RefclockPalisade, UtcPacketsGiveLeapAndTrackingVerdicts) {
    Pty pty("/dev/palisade0");
    peer *p = start(pty);
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    // Flags and tracking status are judged separately: either can refuse the time. A refusal
    // leaves the leap indicator at LEAP_NOTINSYNC and reports clk_bad_time.
    const struct {
        const char *what;
        int flags, tracking;
        int leap;       // the clock's leap indicator after the packet
        bool sample;
        int status;     // clock status reported
    } cases[] = {
        {"leap second added", 0x03, 0, LEAP_ADDSECOND, true, clk_unspec},
        {"leap second deleted", 0x02, 0, LEAP_DELSECOND, true, clk_unspec},
        {"no warning", 0x04, 0, LEAP_NOWARNING, true, clk_unspec},
        {"no UTC almanac", 0x00, 0, LEAP_NOTINSYNC, false, clk_bad_time},
        {"0SV Usable: not tracking", 0x04, 7, LEAP_NOTINSYNC, false, clk_bad_time},
        {"status 20 is taken as Invalid", 0x04, 20, LEAP_NOWARNING, true, clk_unspec},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both fields are put back before each row, so that the verdict found afterwards comes
        // from this packet and not from the row before.
        pp->leap = LEAP_NOTINSYNC;
        pp->current_status = clk_unspec;
        recorded().clear();
        poll(p);
        ASSERT_EQ(recorded().samples.size(), 0u);
        feed(p, ad(0.25, c.flags, c.tracking));
        EXPECT_EQ(pp->leap, c.leap);
        EXPECT_EQ(pp->current_status, c.status);
        ASSERT_EQ(recorded().samples.size(), c.sample ? 1u : 0u);
        // 0 means the poll was answered with a sample, -1 that it ended in a refusal. Both differ
        // from the 2 of a poll still waiting.
        EXPECT_EQ(unit(p)->poll_state, c.sample ? 0 : -1);
        if (c.sample) {
            // 12:00:00.25 against the poll's stamp at 12:00:00
            EXPECT_NEAR(recorded().samples[0].offset, 0.25, 1e-6);
            EXPECT_EQ(p->leap, c.leap);
            EXPECT_STREQ(pp->a_lastcode, "2026 355 12:00:00.250000000");
            // Year, day and time with nine decimals, and the blanks between: 4 + 1 + 3 + 1 + 18 =
            // 27.
            EXPECT_EQ(pp->lencode, 27);
        }
    }
    auto stats = clockstats_lines();
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats.back(), "127.127.29.0 2026 355 12:00:00.250000000");
}

TEST_F(RefclockPalisade, DayOfYearCountsLeapYears) {
    // 29 February 2024 and 1 March 2023 both come to 60, by 31 + 29 and 31 + 28 + 1. The years
    // 2000 and 1900 test the century rule: only the one divisible by 400 has day 366. Months
    // outside 1 to 12 give -1.
    const struct {
        int day, month, year, yday;
    } cases[] = {
        {29, 2, 2024, 60}, {1, 3, 2023, 60}, {1, 3, 2024, 61}, {31, 12, 2000, 366},
        {31, 12, 1900, 365}, {1, 1, 2026, 1}, {1, 13, 2024, -1}, {1, 0, 2024, -1},
    };
    for (const auto &c : cases) {
        // The octets stand in packet order: day, month, then the year with its high octet first.
        u_char dt[4] = {static_cast<u_char>(c.day), static_cast<u_char>(c.month),
                        static_cast<u_char>(c.year >> 8), static_cast<u_char>(c.year)};
        EXPECT_EQ(day_of_year(dt), c.yday) << c.day << "/" << c.month << "/" << c.year;
    }
    // month 13 in a packet is a bad packet
    Pty pty("/dev/palisade0");
    peer *p = start(pty);
    ASSERT_NE(p, nullptr);
    poll(p);
    Utc t;
    t.month = 13;
    // Apart from the month the packet is good, so the refusal can only come from the date.
    feed(p, ad(0.25, 0x04, 0, t));
    EXPECT_EQ(state_of(p)->current_status, clk_bad_format);
    EXPECT_EQ(unit(p)->poll_state, -1);
    EXPECT_TRUE(recorded().samples.empty());
}

TEST_F(RefclockPalisade, ComprehensiveTimeByEventAndAfterUtcPackets) {
    Pty pty("/dev/palisade0");
    peer *p = start(pty);
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    Utc t;
    const double secs = week_seconds(t, 0.5);

    // event mode: a packet not caused by a poll (event 0) is ignored
    poll(p);
    feed(p, ob(secs, 0));
    EXPECT_TRUE(recorded().samples.empty());
    // The ignored packet leaves the poll waiting, which is why the event 7 packet can still answer
    // it without another poll.
    EXPECT_EQ(unit(p)->poll_state, 2);
    feed(p, ob(secs, 7));
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, 0.5, 1e-6);
    EXPECT_EQ(pp->day, 355);
    EXPECT_EQ(pp->year, 2026);

    // an 8F-AD with flags: the next 8F-0B is skipped once
    recorded().clear();
    poll(p);
    feed(p, ad(0.25, 0x04));
    ASSERT_EQ(recorded().samples.size(), 1u);
    poll(p);
    // The 8F-AD already gave this second's time, so this packet only clears ad_flags. The poll
    // stays open, and the same packet sent again brings the count to 2.
    feed(p, ob(secs));
    EXPECT_EQ(recorded().samples.size(), 1u);
    EXPECT_EQ(unit(p)->ad_flags, 0);
    feed(p, ob(secs));
    EXPECT_EQ(recorded().samples.size(), 2u);

    // flag 2: the receiver's own packets, event 0 too, stamped at their
    // first octet
    pp->fudge_flags = CLK_FLAG2;
    recorded().clear();
    lines.clear_calls();
    poll(p);
    EXPECT_TRUE(lines.calls().empty());  // no pulse
    feed(p, ob(secs, 0));
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, 0.5, 1e-6);
    feed(p, ob(secs, 0));  // one sample per poll
    EXPECT_EQ(recorded().samples.size(), 1u);
}

TEST_F(RefclockPalisade, PollPulsesRtsAndStampsBetween) {
    Pty pty("/dev/palisade0");
    peer *p = start(pty);
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    const int fd = pp->io.fd;
    // DTR is on beforehand to show that the pulse changes RTS alone: the driver reads the lines,
    // adds RTS, then writes back what it read.
    lines.set_lines(fd, TIOCM_DTR);
    EXPECT_TRUE(L_ISZERO(&pp->last_receive));
    poll(p);
    EXPECT_EQ(pp->polls, 1u);
    EXPECT_EQ(line_calls(), (std::vector<std::string>{
                                "TIOCMGET " + std::to_string(TIOCM_DTR),
                                "TIOCMSET " + std::to_string(TIOCM_DTR | TIOCM_RTS),
                                "TIOCMSET " + std::to_string(TIOCM_DTR)}));
    for (const auto &c : lines.calls()) EXPECT_EQ(c.fd, fd);
    // NTP counts seconds from 1900 and the double's clock from 1970, 2208988800 s apart. The
    // fraction is in units of 2^-32 s, so 0x80000000 becomes 500000000 ns.
    const std::int64_t stamp_ns =
        (static_cast<std::int64_t>(pp->last_receive.l_ui) - 2208988800LL) * 1000000000LL +
        static_cast<std::int64_t>(std::ldexp(pp->last_receive.l_uf, -32) * 1e9);
    // The stamp must fall between raising and dropping RTS, since the receiver times the pulse.
    // One nanosecond either way allows for the fraction being cut to whole nanoseconds.
    EXPECT_LE(lines.calls()[1].ns, stamp_ns + 1);
    EXPECT_GE(lines.calls()[2].ns, stamp_ns - 1);
    EXPECT_EQ(drain(pty.master), "");  // nothing written for a Palisade

    // unanswered: the next poll reports no reply; failures of the lines
    const struct {
        const char *call;
        int count;
        const char *logged;
    } failures[] = {
        {"TIOCMGET", 1, "Palisade(0) HW_poll: ioctl(fd,GET): Input/output error"},
        {"TIOCMSET", 1, "Palisade(0) HW_poll: ioctl(fd, SET, RTS_on): Input/output error"},
    };
    // Nothing answered the first poll, so this one counts it in noreply before pulsing again.
    poll(p);
    EXPECT_EQ(pp->noreply, 1u);
    for (const auto &f : failures) {
        SCOPED_TRACE(f.call);
        // Cleared so that the second row cannot pass on the fault left by the first.
        pp->current_status = clk_unspec;
        lines.fail(f.call, EIO, f.count);
        poll(p);
        EXPECT_EQ(pp->current_status, clk_fault);
        EXPECT_TRUE(log.contains(f.logged)) << log.dump();
    }

    // an Acutime writes one NUL octet before the pulse
    unpeer(p);
    Pty acutime("/dev/palisade0");
    p = start(acutime, 3);
    ASSERT_NE(p, nullptr);
    poll(p);
    EXPECT_EQ(spaced_hex(drain(acutime.master, 50)), "00");
    EXPECT_EQ(lines.calls().size(), 3u);
}

// A Praecis is first asked for its status in text, and the pulse waits for the reply. praecis_msg
// is 1 for that time, and input is then collected as text and not framed.
TEST_F(RefclockPalisade, PraecisPulsesOnlyAfterItsStatusReply) {
    Pty pty("/dev/palisade0");
    peer *p = start(pty, 1);
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    poll(p);
    EXPECT_EQ(drain(pty.master, 50), "SPSTAT\r\n");
    EXPECT_TRUE(lines.calls().empty());
    EXPECT_EQ(praecis_msg, 1);

    feed(p, "SPSTAT 1 ");  // a reply in parts; a TSIP packet meanwhile is text too
    feed(p, ad(0.25));
    EXPECT_TRUE(lines.calls().empty());
    // CR LF ends the reply wherever the parts were split. Only now is the text logged, the flag
    // cleared and the pulse made, which is the usual three calls.
    feed(p, "OK\r\n");
    EXPECT_EQ(praecis_msg, 0);
    EXPECT_EQ(lines.calls().size(), 3u);  // the pulse
    auto stats = clockstats_lines();
    ASSERT_EQ(stats.size(), 1u);
    // Only the start of the line is compared, because the octets of the swallowed packet follow
    // it.
    EXPECT_EQ(stats[0].rfind("127.127.29.0 SPSTAT 1 ", 0), 0u);
    // now packets are framed again
    feed(p, ad(0.25));
    EXPECT_EQ(recorded().samples.size(), 1u);

    // a reply that passes the buffer without CR LF: given up, no pulse,
    // the next poll starts afresh
    poll(p);
    lines.clear_calls();
    feed(p, std::string(150, 'x'));
    EXPECT_EQ(praecis_msg, 0);
    EXPECT_EQ(pp->current_status, clk_bad_format);
    EXPECT_TRUE(lines.calls().empty());
    // Removes the request written by the poll that was given up, so that the next drain shows only
    // the new one.
    drain(pty.master);
    poll(p);
    EXPECT_EQ(drain(pty.master, 50), "SPSTAT\r\n");
    feed(p, "short\r\n");
    EXPECT_EQ(lines.calls().size(), 3u);
}

TEST_F(RefclockPalisade, PacketChecksAndOtherPackets) {
    // Every ordered comparison with a NaN is false, so a check written only as "too small or too
    // large" would let this fraction through.
    std::string nan_ad = ad(std::numeric_limits<double>::quiet_NaN());
    std::string short_ad = packet(0x8f, super(0xad, 21, 1));
    Utc t;
    // poll_state tells the two outcomes apart: -1 where the packet ended the poll as bad, 2 where
    // it was passed over and the poll still waits. In the 0x41 row for an Acutime the octets 00 00
    // 01 00 read as 256, 07 00 as 1792 and the closing 12 as 18.
    const struct {
        const char *what;
        u_int32 mode;
        std::string octets;
        int status;      // reported
        int poll_state;  // after
        const char *printed;
    } cases[] = {
        {"unknown id", 0, packet(0x99, "\x01\x02"), clk_bad_format, -1,
         "TSIP_decode: unit 0: bad packet 99-01 event 0 len 2\n"},
        {"Port B id on a Palisade", 0, packet(0x6d, "\x03"), clk_unspec, 2,
         "Palisade Port B packets detected. Connect to Port A\n"},
        {"8F-AD of 21 octets", 0, short_ad, clk_bad_format, -1,
         "TSIP_decode: unit 0: bad packet 8f-ad event 1 len 21\n"},
        {"8F-AD with a fraction that is no number", 0, nan_ad, clk_bad_format, -1, ""},
        {"8F-AD with a fraction of 2", 0, ad(2.0), clk_bad_format, -1, ""},
        {"8F-0B past the week", 0, ob(1e12), clk_bad_format, -1, ""},
        {"8F-0B with a negative time", 0, ob(-5.0), clk_bad_format, -1, ""},
        {"8F-0B without UTC offset", 0, ob(week_seconds(t), 1, 0), clk_bad_format, -1,
         "TSIP_decode: UTC Offset Unknown\n"},
        {"8F-0B of 73 octets", 0, packet(0x8f, super(0x0b, 73, 1)), clk_bad_format, -1, ""},
        {"8F-AB of 16 octets", 0, packet(0x8f, super(0xab, 16, 1)), clk_bad_format, -1, ""},
        {"8F-AC of 67 octets", 0, packet(0x8f, super(0xac, 67, 1)), clk_bad_format, -1, ""},
        {"8F with another sub-code", 0, packet(0x8f, super(0x20, 10, 1)), clk_unspec, 2, ""},
        {"0x42", 0, packet(0x42, "\x00"), clk_unspec, 2, "0x42\n"},
        {"0x41 on a Thunderbolt", 2, packet(0x41, std::string(10, '\0')), clk_unspec, 2,
         "Undocumented 0x41 packet on Thunderbolt\n"},
        {"0x41 on an Acutime", 3,
         packet(0x41, std::string("\x00\x00\x01\x00\x07\x00\x00\x00\x00\x12", 10)),
         clk_unspec, 2, "GPS TOW: 256\nGPS WN: 1792\nGPS UTC-GPS Offser: 18\n"},
        {"0x46 error bits on an Acutime", 3, packet(0x46, std::string("\x00\x04", 2)),
         clk_bad_time, -1, ""},
        {"0x46 healthy on an Acutime", 3, packet(0x46, std::string("\x00\x00", 2)), clk_unspec,
         2, ""},
        {"0x4b on a Thunderbolt", 2, packet(0x4b, "\x00"), clk_bad_format, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty("/dev/palisade0");
        peer *p = start(pty, c.mode);
        ASSERT_NE(p, nullptr);
        poll(p);
        // Takes away what the poll itself wrote, such as the NUL octet of an Acutime.
        drain(pty.master, 20);
        testing::internal::CaptureStdout();
        feed(p, c.octets);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(state_of(p)->current_status, c.status);
        EXPECT_EQ(unit(p)->poll_state, c.poll_state);
        // An empty string is found in any output, so rows with "" leave the printed text
        // unchecked.
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        EXPECT_TRUE(recorded().samples.empty());
        unpeer(p);
    }
}

TEST_F(RefclockPalisade, TimingPacketsAndTheLeapPending) {
    Pty pty("/dev/palisade0");
    peer *p = start(pty);
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    // An 8F-AB runs from seconds up to the year, the reverse of the hour, minute, second order in
    // an 8F-AD. The year at 15 and 16 fills the last of the 17 octets.
    auto ab = [](int flags, int utc_offset = 18) {
        std::string d = super(0xab, 17, 1);
        put16(d, 7, utc_offset);
        d[9] = static_cast<char>(flags);
        d[10] = 30;  // second
        d[11] = 0;   // minute
        d[12] = 12;  // hour
        d[13] = 21;
        d[14] = 12;
        put16(d, 15, 2026);
        return packet(0x8f, d);
    };
    // The pending leap second is bit 0x80 of a 16-bit field, so it lands in octet 11, not 10.
    auto ac = [](bool pending) {
        std::string d = super(0xac, 68, 1);
        put16(d, 10, pending ? 0x80 : 0);
        return packet(0x8f, d);
    };
    poll(p);
    // An 8F-AC sets the leap indicator but does not answer the poll; the 8F-AB after it does.
    // Without a timing flag that packet overrides the warning just set.
    feed(p, ac(true));
    EXPECT_EQ(pp->leap, LEAP_ADDSECOND);
    feed(p, ab(0x00));  // no timing flag: not synchronised
    EXPECT_EQ(pp->leap, LEAP_NOTINSYNC);
    EXPECT_EQ(pp->current_status, clk_bad_time);
    EXPECT_TRUE(recorded().samples.empty());

    poll(p);
    feed(p, ac(false));
    EXPECT_EQ(pp->leap, LEAP_NOWARNING);
    testing::internal::CaptureStdout();
    feed(p, ab(0x01));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Timing flag value is: 0x1\n\tGetting UTC time\n"), std::string::npos);
    ASSERT_EQ(recorded().samples.size(), 1u);
    // The packet says 12:00:30 and the poll was stamped at 12:00:00.
    EXPECT_NEAR(recorded().samples[0].offset, 30.0, 1e-6);
}

TEST_F(RefclockPalisade, GarbageNeverMakesASample) {
    // Long runs of DLE and of zeros, stray packet starts, and well-framed packets of the wrong
    // length: one 8F-AD has 41 data octets, the last entry the full 127.
    const std::string table[] = {
        "",
        std::string(2100, '\x10'),
        std::string(1000, '\0'),
        binary(1024, 151),
        std::string("\x10\x8f", 2) + std::string(300, '\x10'),
        std::string("\x10\x8f\xad", 3) + std::string(40, '\0') + "\x10\x03",
        packet(0x8f, std::string(127, '\xad')),
    };
    for (u_int32 mode : {0u, 1u, 2u, 3u}) {
        Pty pty("/dev/palisade0");
        peer *p = start(pty, mode);
        ASSERT_NE(p, nullptr);
        // One clock takes the whole table in turn, so each entry also meets whatever framer state
        // the one before it left.
        for (const auto &g : table) {
            poll(p);
            testing::internal::CaptureStdout();
            feed(p, g);
            testing::internal::GetCapturedStdout();
            tsip_unit *up = unit(p);
            EXPECT_LE(up->frame_len, TSIP_MAX_DATA);
        }
        EXPECT_TRUE(recorded().samples.empty()) << mode;
        unpeer(p);
        // praecis_msg is kept outside the unit record, so removing the clock is not relied on to
        // give the next mode a fresh driver.
        palisade_reset();
    }
}

TEST(RefclockPalisadeValues, BigEndianFromAnyAlignmentAndPackets) {
    u_char b[12] = {0xff, 0xff, 0xfe, 0x80, 0x00, 0x00, 0x01, 0x3f, 0xf8, 0, 0, 0};
    // fe 80 is 65152, less 65536 is -384: the 16-bit value must be sign-extended. The same goes
    // for the 32-bit value below where long has 64 bits.
    EXPECT_EQ(getint(b + 2), -384);
    EXPECT_EQ(getlong(b + 3), static_cast<long>(static_cast<int32>(0x80000001u)));
    u_char d[9] = {0};
    d[1] = 0x3f;
    d[2] = 0xf8;  // 1.5 at an odd address
    EXPECT_EQ(getdbl(d + 1), 1.5);

    tsip_packet tx;
    sendsupercmd(&tx, 0x8e, 0xa5);
    // Each half of 0x1010 looks like DLE and is doubled, as is the octet after it: 3 + 4 + 2 = 9
    // octets. The DLE that opens the packet stays single.
    sendint(&tx, 0x1010);
    sendbyte(&tx, 0x10);
    EXPECT_EQ(spaced_hex(std::string(reinterpret_cast<char *>(tx.data), static_cast<size_t>(tx.size))),
              "10 8e a5 10 10 10 10 10 10");
    // the builder stops short of the buffer, leaving room for DLE ETX
    sendsupercmd(&tx, 0x8e, 0xa5);
    // Unchecked, these would add 400 octets after the 3 of the header.
    for (int k = 0; k < 200; k++) sendbyte(&tx, 0x10);
    EXPECT_LE(tx.size, 98);
    EXPECT_STREQ(Tracking_Status[7], "0SV Usable");
    EXPECT_STREQ(Tracking_Status[14], "Invalid");
}

}  // namespace
