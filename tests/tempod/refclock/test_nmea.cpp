// The NMEA GPS driver (type 20): sentence checks and fields, the receive
// path's counters and verdicts, two-digit years and GPS eras against a
// table Python's datetime made, PPS relation through the fake pulse
// backend, a TCP source's stream cut into lines, and every sentence these
// tests build read back by pynmea2.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "fixed_clock.h"
#include "logging.h"
#include "proto.h"
#include "pulse_double.h"
#include "refclock/nmea.h"
#include "refclock_harness.h"
#include "test_paths.h"

namespace {

using namespace refclocktest;

// --- sentences as receivers send them

std::string with_checksum(const std::string &body) {
    // The checksum is the XOR of the bytes between "$" and "*", neither of them included, written
    // as two upper-case hex digits. The case matters: SentenceChecks expects "*6a" to be refused
    // where "*6A" passes.
    u_char x = 0;
    for (char c : body) x ^= static_cast<u_char>(c);
    char sum[4];
    std::snprintf(sum, sizeof(sum), "%02X", x);
    return "$" + body + "*" + sum;
}
// Without a sum the "*" is left out too, so field_init sees a sentence that carries no checksum
// (result 1) rather than one with a broken checksum (result 0).
std::string sentence(const std::string &body, bool sum) {
    return sum ? with_checksum(body) : "$" + body;
}
// Counting the identifier as field 0, the time is field 1, the status field 2, the position fields
// 3 to 6 and the ddmmyy date field 9. The tests that call the parsers directly rely on these
// numbers.
std::string rmc(const std::string &time, const std::string &date = "211226", char status = 'A',
                bool sum = true) {
    return sentence("GPRMC," + time + "," + status + ",4807.038,N,01131.000,E,022.4,084.4," + date +
                        ",003.1,W",
                    sum);
}
// GGA names a time of day but no date, so the driver has to find the day from the arrival stamp.
// The fix is field 6, and '0' there means no fix.
std::string gga(const std::string &time, char fix = '1', bool sum = true) {
    return sentence("GPGGA," + time + ",4807.038,N,01131.000,E," + fix + ",08,0.9,545.4,M,46.9,M,,",
                    sum);
}
// The time comes after the position here, in field 5, unlike the other sentences built above and
// below except PGRMF.
std::string gll(const std::string &time, char status = 'A') {
    return sentence("GPGLL,4807.038,N,01131.000,E," + time + "," + status, true);
}
// The date argument brings its own commas and so fills fields 2, 3 and 4 with day, month and a
// four-digit year.
std::string zda(const std::string &time, const std::string &date = "21,12,2026") {
    return sentence("GPZDA," + time + "," + date + ",00,00", true);
}
std::string zdg(const std::string &time, const std::string &date = "21,12,2026", char fix = '1') {
    return sentence("GPZDG," + time + "," + date + ",00," + fix, true);
}
// Week, seconds, date, time and leap offset are fields 1 to 5. They are passed as text so that a
// case can send values out of range, such as week 1024.
std::string pgrmf(const std::string &week, const std::string &secs, const std::string &date,
                  const std::string &time, const std::string &leap, char fix = '2') {
    return sentence("PGRMF," + week + "," + secs + "," + date + "," + time + "," + leap +
                        ",4807.038,N,01131.000,E,A," + fix + ",0,0,2,1",
                    true);
}

// The GPS week (modulo 1024) and seconds of the week of a UTC date, with
// GPS - UTC = 18 s (the offset since 2017).
std::pair<std::string, std::string> gps_week_of(int y, unsigned m, unsigned d, unsigned hh,
                                                unsigned mm, unsigned ss) {
    u_int64 gps = testsupport::ntp_of(y, m, d, hh, mm, ss) + 18 - testsupport::ntp_of(1980, 1, 6);
    // For 2026-12-21 12:00:00 UTC, 17151 days have passed since 1980-01-06, which is 2450 weeks
    // and 1 day. The week is 2450 % 1024 = 402 and the seconds are 86400 + 43200 + 18 = 129618.
    return {std::to_string(gps / 604800 % 1024), std::to_string(gps % 604800)};
}

// A fixed sentence with a known checksum, independent of with_checksum; SentenceChecks recomputes
// its 0x6A with the same XOR.
const std::string PUBLIC_RMC =
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";

// --- the tables of sentences the receive path sees

struct step {
    std::string line;
    double at;  // arrival, s after 2026-12-21 12:00:00 UTC
};
// One row: the sentences fed in order to a fresh clock started with this mode, and the state
// expected after the last of them.
struct receive_case {
    const char *what;
    u_int32 mode;
    std::vector<step> steps;
    // The four verdicts need not add up to total, since an unknown sentence counts in total alone.
    // In the GGA row the first line passes without a checksum, the second has one, and from then
    // on the third is malformed for lacking it: 3 total, 2 accepted, 1 malformed.
    u_int32 total, accepted, rejected, malformed, filtered;
    int status;        // the last clock status reported
    // Checked only when true; false makes no claim about what a_lastcode holds.
    bool keeps_line;   // a_lastcode is the last line
};

// Two tests walk these rows: the receive path test and the comparison with pynmea2. A sentence of
// a new type therefore also needs its field numbers in the second one, which otherwise looks for
// the time in field 1 and the date in field 2.
std::vector<receive_case> receive_cases() {
    // Taken for the same instant as the PGRMF rows' date and time, so the first of those rows
    // agrees with its week and the others differ in just one value.
    auto [week, secs] = gps_week_of(2026, 12, 21, 12, 0, 0);
    return {
        {"RMC without checksum: malformed from the first on", 0, {{rmc("120000", "211226", 'A', false), 0.1}},
         1, 0, 0, 1, 0, clk_bad_format, false},
        {"GGA without, then with, then without checksum", 0,
         {{gga("120000", '1', false), 0.1}, {gga("120001", '1'), 1.1}, {gga("120002", '1', false), 2.1}},
         3, 2, 0, 1, 0, clk_bad_format, false},
        {"mode 0x0001 filters GGA", 0x0001, {{gga("120000"), 0.1}, {rmc("120001"), 1.1}}, 2, 1, 0, 0,
         1, clk_unspec, true},
        {"mode 0x0010: every sentence, at 9600 bd", 0x0010,
         {{rmc("120000"), 0.1}, {gga("120001"), 1.1}, {gll("120002"), 2.1}, {zda("120003"), 3.1}},
         4, 4, 0, 0, 0, clk_unspec, true},
        {"RMC with status V is rejected", 0, {{rmc("120000", "211226", 'V'), 0.1}}, 1, 0, 1, 0, 0,
         clk_bad_format, true},
        {"GGA without fix is rejected", 0, {{gga("120000", '0'), 0.1}}, 1, 0, 1, 0, 0, clk_bad_format,
         true},
        {"hour 24 is a bad time", 0, {{rmc("246000"), 0.1}}, 1, 0, 0, 1, 0, clk_bad_time, true},
        {"minute 61 is a bad time", 0, {{rmc("126100"), 0.1}}, 1, 0, 0, 1, 0, clk_bad_time, true},
        {"day 32 is a bad date", 0, {{rmc("120000", "321226"), 0.1}}, 1, 0, 0, 1, 0, clk_bad_date,
         true},
        {"month 13 is a bad date", 0, {{zda("120000", "21,13,2026"), 0.1}}, 1, 0, 0, 1, 0,
         clk_bad_date, true},
        {"an unknown sentence counts in total only", 0,
         {{with_checksum("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"), 0.1}},
         1, 0, 0, 0, 0, clk_unspec, false},
        {"a second sentence for the same second", 0, {{rmc("120000"), 0.1}, {gga("120000"), 0.2}}, 2,
         1, 0, 0, 1, clk_unspec, false},
        {"a ZDG latch filters later RMC", 0, {{zdg("120001"), 0.1}, {rmc("120002"), 1.1}}, 2, 1, 0,
         0, 1, clk_unspec, false},
        {"PGRMF with its week", 0x0100, {{pgrmf(week, secs, "211226", "120000", "18"), 0.1}}, 1, 1, 0,
         0, 0, clk_unspec, true},
        {"PGRMF with another week", 0, {{pgrmf("5", secs, "211226", "120000", "18"), 0.1}}, 1, 0, 0,
         1, 0, clk_bad_date, true},
        {"PGRMF week 1024", 0, {{pgrmf("1024", secs, "211226", "120000", "18"), 0.1}}, 1, 0, 0, 1,
         0, clk_bad_date, true},
        {"PGRMF seconds 604800", 0, {{pgrmf(week, "604800", "211226", "120000", "18"), 0.1}}, 1, 0,
         0, 1, 0, clk_bad_date, true},
    };
}

// Sentences through the whole path, without and with the PPS fake.
class RefclockNmea : public Refclock {
protected:
    std::unique_ptr<Pty> line;

    // The driver's earliest date and the log mask are globals that some tests change, so every
    // test starts by setting them again.
    void SetUp() override {
        Refclock::SetUp();
        // Days since 1900-01-01: 722820 - 693596 = 29224, the two day numbers checked in
        // RataDieAndTheMinimumDate.
        g_gpsMinBase = 29224;  // 1980-01-06, as without a build date
        g_gpsMinYear = 1980;
        // The messages about opening the line and about the epoch warp are written only while this
        // bit is set; tests that expect silence clear the mask.
        ntp_syslogmask = NLOG_CLOCKINFO;
        line = std::make_unique<Pty>("/dev/gps0");
        ASSERT_TRUE(line->ok());
        ::unlink("/dev/gpspps0");
    }
    // The clocks are taken down by the base class while the pseudo-terminal still exists; only
    // then is the line released and the device names removed.
    void TearDown() override {
        Refclock::TearDown();
        line.reset();
        ::unlink("/dev/gpspps0");
        ::unlink("/dev/gps1");
        ntp_syslogmask = ~0u;
    }
    // Unit 0 reads /dev/gps0, the name SetUp gave to the pseudo-terminal. The last argument is the
    // driver's mode word.
    peer *start(u_int32 mode = 0) { return clock("127.127.20.0", MODE_CLIENT, 4, 4, mode); }
    static nmea_unit *unit_of(peer *p) { return static_cast<nmea_unit *>(state_of(p)->unit_record); }
    // The base is added to the integer part after the conversion. A double near 4.0e9 moves in
    // steps of about 0.5 us, so converting the full time at once would spoil the 1e-9 comparisons.
    static l_fp at(double s) {
        l_fp t = dtolfp(s);
        t.l_ui += static_cast<u_int32>(testsupport::ntp_of(2026, 12, 21, 12));
        return t;
    }
    // Calls the receive routine directly with a buffer stamped s seconds after 12:00:00. Nothing
    // passes through the pseudo-terminal, so arrival times are exact and do not depend on the
    // machine.
    static void feed(peer *p, const std::string &text, double s) {
        auto rb = buffer(text, at(s), p, state_of(p)->io.fd);
        nmea_receive(rb.get());
    }
    // Samples waiting in the ring. MAXSTAGE is added before the remainder because put may have
    // wrapped behind get: put 1 and get MAXSTAGE - 1 give 2. Equal indices read as empty.
    static int stored(peer *p) {
        refclock_state *pp = state_of(p);
        return (pp->ring_put - pp->ring_get + MAXSTAGE) % MAXSTAGE;
    }
    // ring_put is the slot of the newest sample, not the next free one. The value is the time the
    // sentence names, minus its arrival, plus the fudge.
    static double last_sample(peer *p) { return state_of(p)->samples[state_of(p)->ring_put]; }
    // fudge flags through the framework, as a fudge line gives them
    static void fudge(peer *p, u_char flags) {
        clock_control_record in{};
        // All four flags are marked as given, so each call sets the whole group: a flag missing
        // from the argument is turned off, which is how fudge(p, 0) takes PPS down.
        in.have_flags = CLK_HAVEFLAG1 | CLK_HAVEFLAG2 | CLK_HAVEFLAG3 | CLK_HAVEFLAG4;
        in.fudge_flags = flags;
        refclock_control(&p->srcadr, &in, nullptr);
    }
};

// --- sentences and fields

TEST_F(RefclockNmea, SentenceChecks) {
    // "GPZDA," is 6 characters, so 73 zeros make 79 and one more makes 80. These are the last
    // length accepted and the first refused between "$" and "*".
    std::string long79 = "GPZDA," + std::string(73, '0');
    std::string long80 = long79 + "0";
    const struct {
        std::string line;
        // What field_init returns: -1 for an empty line, 0 for a malformed one, 1 for a good form
        // without checksum, 2 for a checksum that matches.
        int rc;
    } cases[] = {
        {"", -1},
        {"GPRMC,123519,A", 0},                              // no "$"
        {"$GPRM,123519,A", 0},                              // identifier of 4
        {"$gprmc,123519", 0},                               // not upper case
        {"$1GPRM,123519", 0},                               // begins with a digit
        {"$GPRMC", 0},                                      // no ","
        {"$GPRMC,123519,A", 1},
        {PUBLIC_RMC, 2},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6a", 0},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6B", 0},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6", 0},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A0", 0},
        {with_checksum(long79), 2},
        {with_checksum(long80), 0},                         // 80 between "$" and "*"
        {"$" + long80 + std::string(40, '1'), 1},           // long, but no checksum
    };
    // Sums PUBLIC_RMC by hand from the character after "$" to the one before "*", so the rule used
    // by with_checksum is held against a sentence it did not build.
    u_char x = 0;
    for (char c : PUBLIC_RMC.substr(1, PUBLIC_RMC.find('*') - 1)) x ^= static_cast<u_char>(c);
    EXPECT_EQ(x, 0x6a);

    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // field_init takes a writable buffer and the fields point into it, so each case works on
        // its own copy, which has to outlive f.
        std::string text = c.line;
        nmea_fields f;
        EXPECT_EQ(field_init(&f, text.data(), static_cast<int>(text.size())), c.rc);
        // through the receive path a malformed line is a bad format, and
        // no sentence
        if (c.rc != 0) continue;
        // The count before the call is kept because earlier cases have already raised it.
        u_long bad = pp->badformat;
        feed(p, c.line, 0.1);
        EXPECT_EQ(pp->badformat, bad + 1);
        // Stays 0 through the whole loop: a line that fails field_init is not counted as a
        // sentence, whereas a recognised one refused later counts in both total and malformed.
        EXPECT_EQ(unit_of(p)->total, 0u);
    }
    // the length given cuts the line
    std::string text = PUBLIC_RMC;
    nmea_fields f;
    // Three characters fewer hide "*6A". The rest is a good sentence without checksum, although
    // the bytes still lie in the buffer.
    EXPECT_EQ(field_init(&f, text.data(), static_cast<int>(text.size()) - 3), 1);
}

TEST_F(RefclockNmea, FieldsAndBlanking) {
    std::string text = with_checksum("GPRMC,1.5,A,12.34,N,5,6,7,8,9,10,11,12");
    nmea_fields f;
    ASSERT_EQ(field_init(&f, text.data(), static_cast<int>(text.size())), 2);
    auto field = [&](int n) {
        const char *b = field_parse(&f, n);
        // field_parse returns a pointer into the sentence, not a terminated string, so the field's
        // end has to be found at the next "," or "*".
        return std::string(b, std::strcspn(b, ",*"));
    };
    // Asking for field 3 before field 1 is deliberate: the parser then has to go back instead of
    // scanning on from where it stood.
    EXPECT_EQ(field(3), "12.34");
    EXPECT_EQ(field(1), "1.5");  // backwards: from the start again
    EXPECT_EQ(field(12), "12");
    EXPECT_EQ(field_parse(&f, 13), text.data() + text.size());  // beyond the end
    EXPECT_EQ(field_parse(&f, 40), text.data() + text.size());
    EXPECT_EQ(field(2), "A");

    // at most nine numbers; 33 is out of range; the negative one blanks the checksum
    field_wipe(&f, 1, 33, 3, 4, 5, 6, 7, 8, 9, 10, -1);
    // The nine numbers read are 1, 33 and 3 to 9. The 33 uses up a place though it wipes nothing,
    // so 10 is the tenth and is ignored, and the -1 behind it is not reached: field 10 and the
    // checksum stay. Dots and commas are kept.
    EXPECT_EQ(text, "$GPRMC,_._,A,__.__,_,_,_,_,_,_,10,11,12*" + text.substr(text.size() - 2));
    // The negative number blanks the checksum and also ends the list, so the 11 after it has no
    // effect.
    field_wipe(&f, 12, -1, 11);
    EXPECT_EQ(text.substr(text.size() - 8), "11,__*__");
}

TEST_F(RefclockNmea, FieldParsers) {
    const struct {
        std::string time;
        int ok;
        int h, m, s;
        // The fraction is scaled by the number of its digits: ".7" is 700000000 ns and ".78" is
        // 780000000 ns.
        long ns;
    } times[] = {
        {"123519", 1, 12, 35, 19, 0},         {"123519.78", 1, 12, 35, 19, 780000000},
        {"123519.7", 1, 12, 35, 19, 700000000}, {"123519.789", 1, 12, 35, 19, 789000000},
        {"123519.", 1, 12, 35, 19, 0},        {"235960", 1, 23, 59, 60, 0},
        {"246000", 0, 0, 0, 0, 0},            {"126100", 0, 0, 0, 0, 0},
        {"125961", 0, 0, 0, 0, 0},            {"12351", 0, 0, 0, 0, 0},
        {"1235a9", 0, 0, 0, 0, 0},            {"", 0, 0, 0, 0, 0},
    };
    for (const auto &c : times) {
        SCOPED_TRACE(c.time);
        std::string text = "$GPGGA," + c.time + ",x";
        nmea_fields f;
        ASSERT_EQ(field_init(&f, text.data(), static_cast<int>(text.size())), 1);
        calendar jd{};
        // Starts at -1 so that a time without a fraction passes only if the parser itself writes
        // 0.
        long ns = -1;
        EXPECT_EQ(parse_time(&jd, &ns, &f, 1), c.ok);
        if (c.ok) {
            EXPECT_EQ(jd.hour, c.h);
            EXPECT_EQ(jd.minute, c.m);
            EXPECT_EQ(jd.second, c.s);
            EXPECT_EQ(ns, c.ns);
        }
    }

    const struct {
        std::string fields;
        // Each part must have its full number of digits, so "23,3,1994" fails, as does a format
        // that is neither of the two known ones.
        int fmt, ok;
        int y, m, d;
    } dates[] = {
        {"230394", DATE_1_DDMMYY, 1, 94, 3, 23},   {"010100", DATE_1_DDMMYY, 1, 0, 1, 1},
        {"320394", DATE_1_DDMMYY, 0, 0, 0, 0},     {"001294", DATE_1_DDMMYY, 0, 0, 0, 0},
        {"231394", DATE_1_DDMMYY, 0, 0, 0, 0},     {"23039", DATE_1_DDMMYY, 0, 0, 0, 0},
        {"2303945", DATE_1_DDMMYY, 0, 0, 0, 0},    {"23,03,1994", DATE_3_DDMMYYYY, 1, 1994, 3, 23},
        {"23,3,1994", DATE_3_DDMMYYYY, 0, 0, 0, 0}, {"32,03,1994", DATE_3_DDMMYYYY, 0, 0, 0, 0},
        {"23,03,19945", DATE_3_DDMMYYYY, 0, 0, 0, 0}, {"23,03,1994", 2, 0, 0, 0, 0},
    };
    for (const auto &c : dates) {
        SCOPED_TRACE(c.fields);
        // The "x" takes up field 1, so the date starts at field 2; the three-part form goes on
        // through field 4.
        std::string text = "$GPZDA,x," + c.fields + ",00";
        nmea_fields f;
        ASSERT_EQ(field_init(&f, text.data(), static_cast<int>(text.size())), 1);
        calendar jd{};
        EXPECT_EQ(parse_date(&jd, &f, 2, c.fmt), c.ok);
        if (c.ok) {
            // A two-digit year is left as it is, 94 rather than 1994. Choosing the century is a
            // separate step that needs the receive time or the GPS week.
            EXPECT_EQ(jd.year, c.y);
            EXPECT_EQ(jd.month, c.m);
            EXPECT_EQ(jd.monthday, c.d);
        }
    }

    const struct {
        std::string fields;
        int ok;
        // The leap offset may be negative, as in the row with -5; week and seconds may not, and
        // must stay within 1023 and 604799.
        int week, secs, leap;
    } weeks[] = {
        {"1023,604799,18", 1, 1023, 604799, 18}, {"0,0,-5", 1, 0, 0, -5},
        {"1024,0,18", 0, 0, 0, 0},               {"5,604800,18", 0, 0, 0, 0},
        {"-1,0,18", 0, 0, 0, 0},                 {"5,1x,18", 0, 0, 0, 0},
        {"5,10,40000", 0, 0, 0, 0},              {"5,,18", 0, 0, 0, 0},
        {"70000,10,18", 0, 0, 0, 0},
    };
    for (const auto &c : weeks) {
        SCOPED_TRACE(c.fields);
        std::string text = "$PGRMF," + c.fields;
        nmea_fields f;
        ASSERT_EQ(field_init(&f, text.data(), static_cast<int>(text.size())), 1);
        gps_weektm wd{};
        EXPECT_EQ(parse_weekdata(&wd, &f, 1, 2, 3), c.ok);
        if (c.ok) {
            EXPECT_EQ(wd.wt_week, c.week);
            EXPECT_EQ(wd.wt_time, static_cast<u_int32>(c.secs));
            EXPECT_EQ(wd.wt_leap, c.leap);
        }
    }

    std::string text = "$GPGGA,A,0,,V";
    nmea_fields f;
    ASSERT_EQ(field_init(&f, text.data(), static_cast<int>(text.size())), 1);
    // With a last argument of 0 the field must equal the given character; with 1 it must differ
    // from it. The result is 0 for good and 3 for bad, and an empty or absent field is bad even in
    // the second form.
    EXPECT_EQ(parse_qual(&f, 1, 'A', 0), 0);
    EXPECT_EQ(parse_qual(&f, 4, 'A', 0), 3);
    EXPECT_EQ(parse_qual(&f, 2, '0', 1), 3);  // no fix
    EXPECT_EQ(parse_qual(&f, 3, '0', 1), 3);  // empty
    EXPECT_EQ(parse_qual(&f, 4, '0', 1), 0);
    EXPECT_EQ(parse_qual(&f, 9, '0', 1), 3);  // beyond the end
}

// --- the receive path

TEST_F(RefclockNmea, ReceivePathCountsAndVerdicts) {
    for (const auto &c : receive_cases()) {
        SCOPED_TRACE(c.what);
        log.clear();
        // A new clock for every row, removed at the end of the loop. Counters, the checksum memory
        // and the ZDG latch belong to the unit and would otherwise leak into the next row.
        peer *p = start(c.mode);
        ASSERT_NE(p, nullptr);
        for (const auto &s : c.steps) feed(p, s.line, s.at);
        nmea_unit *up = unit_of(p);
        refclock_state *pp = state_of(p);
        EXPECT_EQ(up->total, c.total);
        EXPECT_EQ(up->accepted, c.accepted);
        EXPECT_EQ(up->rejected, c.rejected);
        EXPECT_EQ(up->malformed, c.malformed);
        EXPECT_EQ(up->filtered, c.filtered);
        EXPECT_EQ(pp->current_status, c.status);
        // Each accepted sentence leaves exactly one sample; rejected, malformed and filtered ones
        // leave none.
        EXPECT_EQ(stored(p), static_cast<int>(c.accepted));
        if (c.keeps_line) {
            EXPECT_EQ(std::string(pp->a_lastcode), c.steps.back().line);
        }
        unpeer(p);
    }
}

// The mode bits under 0x70 choose the speed. The values 0x60 and 0x70 name none and fall back to
// 4800 bd, which the log message has to say.
TEST_F(RefclockNmea, StartOpensTheLineAtTheModesSpeed) {
    const struct {
        u_int32 mode;
        const char *speed;
        speed_t baud;
    } cases[] = {{0x00, "4800", B4800},   {0x10, "9600", B9600},
                 {0x50, "115200", B115200}, {0x60, "4800 (fallback)", B4800},
                 {0x70, "4800 (fallback)", B4800}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.speed);
        log.clear();
        peer *p = start(c.mode);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(log.contains(std::string("GPS_NMEA(0) serial /dev/gps0 open at ") + c.speed +
                                 " bps"))
            << log.dump();
        EXPECT_EQ(line_speed(p), c.baud);
        EXPECT_TRUE(has_identity(p, -9, "GPS", "NMEA GPS Clock"));
        unpeer(p);
    }
    ntp_syslogmask = 0;
    log.clear();
    peer *p = start(0x10);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(log.contains("open at"));
}

TEST_F(RefclockNmea, SamplesAndTheirSecond) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // fudgetime2 is added to samples timed by the sentence itself; fudgetime1 is the one for PPS,
    // as FlagOneOnTheSerialLine shows.
    state_of(p)->fudgetime2 = 0.1;
    feed(p, rmc("120000.78"), 0.9);  // 0.78 s into the second
    // The fraction of the sentence counts: 0.78 - 0.9 + 0.1 = -0.02.
    EXPECT_NEAR(last_sample(p), 0.78 - 0.9 + 0.1, 1e-9);
    EXPECT_EQ(state_of(p)->last_receive.l_ui, at(0.9).l_ui);
    feed(p, rmc("120001"), 1.2);
    EXPECT_NEAR(last_sample(p), 1.0 - 1.2 + 0.1, 1e-9);

    // ZDG: GPS time, taken one second earlier; from then on only ZDG
    feed(p, zdg("120003"), 2.5);
    EXPECT_TRUE(log.contains("GPS_NMEA(0) using GPS time as if it were UTC"));
    EXPECT_NEAR(last_sample(p), 2.0 - 2.5 + 0.1, 1e-9);
    feed(p, rmc("120004"), 3.2);
    // The ZDG has latched the clock, so this valid RMC is only counted as filtered. The ring keeps
    // the two RMC samples and the ZDG one.
    EXPECT_EQ(unit_of(p)->filtered, 1u);
    EXPECT_EQ(stored(p), 3);

    // a bare time of day near midnight takes the date within 12 h
    Engine::clock.set_ntp(testsupport::ntp_of(2026, 12, 21, 23, 59, 50));
    // The old clock has to go, since its ZDG latch would filter the GGA below.
    unpeer(p);
    peer *q = start();  // a fresh clock
    ASSERT_NE(q, nullptr);
    auto rb = buffer(gga("000001"), lfp(static_cast<u_int32>(testsupport::ntp_of(2026, 12, 21, 23, 59, 59))), q,
                     state_of(q)->io.fd);
    nmea_receive(rb.get());
    // The sentence arrives at 23:59:59 and says 00:00:01. Taken on the same day it would be 86398
    // s early; taken on the next day it is 2 s ahead. The new clock has no fudge.
    EXPECT_NEAR(last_sample(q), 2.0, 1e-9);  // 00:00:01 of the 22nd
}

TEST_F(RefclockNmea, FlagFourBlanksThePosition) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    fudge(p, CLK_FLAG4);
    std::string line = PUBLIC_RMC;
    // Clock and arrival stamp are set to the moment PUBLIC_RMC names, so the sentence is accepted
    // with its own date.
    Engine::clock.set_ntp(testsupport::ntp_of(1994, 3, 23, 12, 35, 19));
    auto rb = buffer(line, lfp(static_cast<u_int32>(testsupport::ntp_of(1994, 3, 23, 12, 35, 19))), p,
                     state_of(p)->io.fd);
    nmea_receive(rb.get());
    EXPECT_EQ(unit_of(p)->accepted, 1u);
    // Digits and hemisphere letters of the position become "_" while the dots stay, so the layout
    // remains readable. The checksum was computed over the original characters and is blanked too;
    // time, speed and date are kept.
    EXPECT_STREQ(state_of(p)->a_lastcode,
                 "$GPRMC,123519,A,____.___,_,_____.___,_,022.4,084.4,230394,003.1,W*__");
}

TEST_F(RefclockNmea, PollsHandOverAndWriteStatistics) {
    peer *p = start(NMEA_DELAYMEAS_MASK | NMEA_EXTLOG_MASK);
    ASSERT_NE(p, nullptr);
    p->reach = 0xff;
    refclock_transmit(p);  // nothing yet
    // A poll with no sentence since the last one reports no reply, yet still writes a statistics
    // line, the one with "(none)" below.
    EXPECT_EQ(state_of(p)->current_status, clk_no_reply);
    // Rejected for its status, but its delay is measured all the same: 0.25 s after the second it
    // names.
    feed(p, rmc("120000", "211226", 'V'), 0.25);
    feed(p, rmc("120001"), 1.5);
    refclock_transmit(p);
    // Two polls have been sent, but the one that found nothing is not counted.
    EXPECT_EQ(state_of(p)->polls, 1u);
    ASSERT_EQ(recorded().samples.size(), 1u);
    // The sentence named second 1 and arrived at 1.5.
    EXPECT_NEAR(recorded().samples[0].offset, -0.5, 1e-9);
    refclock_transmit(p);  // the counters started again
    // The counts begin with total, accepted, rejected, malformed and filtered, so "2 1 1 0 0 0" is
    // the RMC with status V and the good one. The last line repeats the sentence with zeros: a
    // poll clears the counters but not the last line received.
    EXPECT_EQ(clockstats_lines(),
              (std::vector<std::string>{
                  "127.127.20.0 (none)  0 0 0 0 0 0",
                  "127.127.20.0 delay 0.250000 $GPRMC",
                  "127.127.20.0 delay 0.500000 $GPRMC",
                  "127.127.20.0 " + rmc("120001") + "  2 1 1 0 0 0",
                  "127.127.20.0 " + rmc("120001") + "  0 0 0 0 0 0",
              }));
}

// --- dates

TEST_F(RefclockNmea, RataDieAndTheMinimumDate) {
    calendar jd{};
    jd.year = 1980;
    jd.month = 1;
    jd.monthday = 6;
    // Day numbers count from 1 on 0001-01-01. The driver's base is the distance from the second
    // date below, 29224 for this one.
    EXPECT_EQ(ntpcal_date_to_rd(&jd), 722820);
    jd.year = 1900;
    jd.monthday = 1;
    EXPECT_EQ(ntpcal_date_to_rd(&jd), 693596);

    // nmea_init in children: the build date is read once per process
    auto init_in_child = [](const char *ignore) {
        // The child's globals are its own, so the two values come back through a pipe, and the
        // parent's driver state is left alone.
        int fds[2];
        if (pipe(fds) != 0) return std::make_pair(-1, -1);
        int r = in_child([&] {
            if (ignore)
                setenv("TEMPOD_IGNORE_BUILD_DATE", ignore, 1);
            else
                unsetenv("TEMPOD_IGNORE_BUILD_DATE");
            nmea_init();
            int32 v[2] = {g_gpsMinBase, g_gpsMinYear};
            return write(fds[1], v, sizeof(v)) == sizeof(v) ? 0 : 1;
        });
        int32 v[2] = {-1, -1};
        ssize_t n = read(fds[0], v, sizeof(v));
        close(fds[0]);
        close(fds[1]);
        return r == 0 && n == sizeof(v) ? std::make_pair(v[0], v[1]) : std::make_pair(-1, -1);
    };
    // With the variable set the build date is not used and the earliest date is 1980-01-06.
    EXPECT_EQ(init_in_child("yes"), std::make_pair(722820 - 693596, 1980));
    calendar build{};
    ASSERT_TRUE(ntpcal_get_build_date(&build));
    auto [base, year] = init_in_child(nullptr);
    // Otherwise the earliest date is the build date less two days, counted from 1900-01-01, and
    // the earliest year follows from that same day.
    EXPECT_EQ(base, ntpcal_date_to_rd(&build) - 2 - 693596);
    calendar min{};
    ntpcal_rd_to_date(&min, base + 693596);
    EXPECT_EQ(year, min.year);
    EXPECT_GT(base, 722820 - 693596);
}

TEST_F(RefclockNmea, TwoDigitYearsAgainstPythonsTable) {
    // received in 2013: the pivot is 1993, or the earliest year when later
    u_int32 in2013 = static_cast<u_int32>(testsupport::ntp_of(2013, 6, 15));
    const struct {
        int min_year, yy, year;
    } cases[] = {{1980, 80, 2080}, {1980, 95, 1995}, {2020, 95, 2095}, {2020, 19, 2119}};
    for (const auto &c : cases) {
        g_gpsMinYear = c.min_year;
        calendar jd{};
        jd.year = static_cast<u_short>(c.yy);
        ASSERT_EQ(unfold_century(&jd, in2013), 1);
        EXPECT_EQ(jd.year, c.year) << c.min_year << " " << c.yy;
    }

    std::ifstream in(testsupport::source_path("tests/tempod/refclock/data/nmea_eras.txt"));
    int rows = 0;
    for (std::string row; std::getline(in, row);) {
        std::istringstream f(row);
        std::string kind;
        int y, m, d, min_year, yy, year;
        // The table mixes two kinds of rows; "C" rows are read here and "E" rows by
        // GpsErasAgainstPythonsTable.
        if (!(f >> kind) || kind != "C") continue;
        f >> y >> m >> d >> min_year >> yy >> year;
        g_gpsMinYear = min_year;
        calendar jd{};
        jd.year = static_cast<u_short>(yy);
        ASSERT_EQ(unfold_century(&jd, static_cast<u_int32>(testsupport::ntp_of(y, m, d))), 1);
        EXPECT_EQ(jd.year, year) << row;
        rows++;
    }
    // If the table could not be opened the loop would run zero times and check nothing, so the
    // number of rows is part of the test.
    EXPECT_EQ(rows, 2000);
}

TEST_F(RefclockNmea, GpsErasAgainstPythonsTable) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    std::ifstream in(testsupport::source_path("tests/tempod/refclock/data/nmea_eras.txt"));
    int rows = 0;
    for (std::string row; std::getline(in, row);) {
        std::istringstream f(row);
        std::string kind;
        long long rec_unix, rec_ns, ns, ntp_seconds, fraction;
        int min_days, y, m, d, hh, mm, ss, offset, warp;
        if (!(f >> kind) || kind != "E") continue;
        f >> rec_unix >> rec_ns >> min_days >> y >> m >> d >> hh >> mm >> ss >> ns >> offset >>
            ntp_seconds >> fraction >> warp;
        // Each row has its own earliest date, since the choice of era depends on it as well as on
        // the receive time.
        g_gpsMinBase = min_days;
        calendar jd{};
        jd.year = static_cast<u_short>(y);
        jd.month = static_cast<u_char>(m);
        jd.monthday = static_cast<u_char>(d);
        jd.hour = static_cast<u_char>(hh);
        jd.minute = static_cast<u_char>(mm);
        jd.second = static_cast<u_char>(ss);
        struct timespec tofs = {offset, static_cast<long>(ns)};
        // 2208988800 is the number of seconds from 1900 to 1970; the cast wraps the sum into 32
        // bits as NTP timestamps do. Nanoseconds become units of 2^-32 s: 500000000 gives 2^31.
        // The shift is done in 64 bits, where it cannot overflow.
        l_fp rec = lfp(static_cast<u_int32>(rec_unix + 2208988800LL),
                       static_cast<u_int32>((static_cast<u_int64>(rec_ns) << 32) / 1000000000u));
        l_fp t = eval_gps_time(p, &jd, &tofs, &rec);
        EXPECT_EQ(t.l_ui, static_cast<u_int32>(ntp_seconds)) << row;
        EXPECT_EQ(t.l_uf, static_cast<u_int32>(fraction)) << row;
        // Counted in weeks, so one rollover of the week counter shows as 1024.
        EXPECT_EQ(unit_of(p)->epoch_warp, warp) << row;
        rows++;
    }
    EXPECT_GE(rows, 100);
}

TEST_F(RefclockNmea, AWeekCounterThatRolledOver) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // 2026-12-21 reported 1024 weeks early: 2007-05-07
    feed(p, rmc("120000", "070507"), 0.5);
    ASSERT_EQ(unit_of(p)->accepted, 1u);
    // 1024 weeks are 7168 days, and 2007-05-07 plus 7168 days is 2026-12-21. The date is later
    // than the 1980 minimum, so it is the receive time that decides the shift.
    EXPECT_NEAR(last_sample(p), -0.5, 1e-9);  // moved on by 7168 days
    EXPECT_EQ(unit_of(p)->epoch_warp, 1024);
    EXPECT_TRUE(log.contains("GPS_NMEA(0) Changed GPS epoch warp to 1024 weeks")) << log.dump();
    feed(p, rmc("120001", "070507"), 1.5);
    EXPECT_EQ(log.count("Changed GPS epoch warp"), 1);  // only when it changes

    // without the log bit, silent; with the trust bit, taken as it stands
    ntp_syslogmask = 0;
    unpeer(p);
    log.clear();
    p = start(NMEA_DATETRUST_MASK);
    ASSERT_NE(p, nullptr);
    feed(p, rmc("120000", "070507"), 0.5);
    // With the date trusted the sample is 7168 * 86400 s in the past, less the 0.5 s of arrival. A
    // double of that size cannot hold 1e-9, hence the wider tolerance.
    EXPECT_NEAR(last_sample(p), -7168.0 * 86400 - 0.5, 1e-3);
    unpeer(p);
    p = start();
    feed(p, rmc("120000", "070507"), 0.5);
    // The mask silences the message only; the correction itself is still made.
    EXPECT_EQ(unit_of(p)->epoch_warp, 1024);
    EXPECT_FALSE(log.contains("Changed GPS epoch warp"));
}

TEST_F(RefclockNmea, CenturyFromTheGpsWeek) {
    auto [week, secs] = gps_week_of(2026, 12, 21, 12, 0, 0);
    const struct {
        std::string date, time, week, leap;
        // The century last found, 0 when none is known. The search begins there and goes round:
        // from 22 it tries 22, 23, 19 and then 20, which fits.
        u_short cache_in;
        int ok, year;
        u_short cache_out;
    } cases[] = {
        {"211226", "120000", week, "18", 0, 1, 2026, 20},
        {"211226", "120000", week, "18", 22, 1, 2026, 20},  // 22, 23, 19, 20
        {"211226", "120000", "3", "18", 20, 0, 26, 20},     // no century matches
        // Saturday 23:59:50 UTC is already Sunday, the next week, in GPS time
        {"240104", "235950", "231", "18", 0, 1, 2004, 20},
        {"240104", "235950", "230", "18", 0, 0, 4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.date + " " + c.week);
        // The seconds of the week are 0 in every row and the matching rows still succeed, so the
        // century rests on the week, the date, the time and the leap offset.
        std::string text = "$PGRMF," + c.week + ",0," + c.date + "," + c.time + "," + c.leap;
        nmea_fields f;
        ASSERT_EQ(field_init(&f, text.data(), static_cast<int>(text.size())), 1);
        calendar jd{};
        gps_weektm wd{};
        long ns = 0;
        ASSERT_EQ(parse_time(&jd, &ns, &f, 4), 1);
        ASSERT_EQ(parse_date(&jd, &f, 3, DATE_1_DDMMYY), 1);
        ASSERT_EQ(parse_weekdata(&wd, &f, 1, 2, 5), 1);
        u_short cache = c.cache_in;
        // Time and leap offset can move the date into another week: 2004-01-24 23:59:50 plus 18 s
        // is Sunday 00:00:08, so week 231 fits and 230 does not. When no century fits, the
        // two-digit year and the cache are left as they were.
        EXPECT_EQ(gpsfix_century(&jd, &wd, &cache), c.ok);
        EXPECT_EQ(jd.year, c.year);
        EXPECT_EQ(cache, c.cache_out);
    }
}

// --- PPS

class RefclockNmeaPps : public RefclockNmea {
protected:
    testsupport::Pulses pulses;
};

TEST_F(RefclockNmeaPps, RelatingASentenceToThePulse) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // The fake must know the device before a PPS handle is asked for on it.
    pulses.source(line->slave_path);
    pps_control ctl{};
    ASSERT_EQ(refclock_ppsapi(state_of(p)->io.fd, &ctl), 1);
    ASSERT_EQ(refclock_params(0, &ctl), 1);
    refclock_state *pp = state_of(p);
    pp->leap = LEAP_NOWARNING;
    sys_leap = LEAP_NOWARNING;
    // The fake pulses carry Unix seconds, while the stamps made by at() count from 1900.
    const long long T = static_cast<long long>(testsupport::ntp_of(2026, 12, 21, 12)) - 2208988800LL;
    const struct {
        const char *what;
        double pulse;     // s after 12:00:00
        double stamp;     // the sentence's arrival
        double reftime;   // the time it names
        int leap, sysleap;
        int result;
        // In the second case the stamp moves back from 1.6 to the pulse at 1.0 while the sentence
        // names 2.0; a fudge of -1.0 brings 2.0 - 1.0 - 1.0 to 0. In the first, 1.0 - 1.0 needs
        // none.
        double fudge;     // the sentence fudge out
    } cases[] = {
        {"0.2 s before: k 0", 1.0, 1.2, 1.0, 0, 0, PPS_RELATE_PHASE, 0.0},
        {"0.6 s before: k 1, delta -0.4", 1.0, 1.6, 2.0, 0, 0, PPS_RELATE_PHASE, -1.0},
        {"1.6 s before: none", 1.0, 2.6, 2.0, 0, 0, PPS_RELATE_NONE, 0.0},
        {"a sentence of another second: edge", 1.0, 1.2, 3.0, 0, 0, PPS_RELATE_EDGE, 0.0},
        {"the daemon unsynchronised: edge", 1.0, 1.2, 1.0, 0, 3, PPS_RELATE_EDGE, 0.0},
        {"the clock unsynchronised: none", 1.0, 1.2, 1.0, 3, 0, PPS_RELATE_NONE, 0.0},
        {"0.5 s off the pulse: none", 1.0, 1.5, 1.0, 0, 0, PPS_RELATE_NONE, 0.0},
    };
    unsigned long seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        long usec = std::lround((c.pulse - std::floor(c.pulse)) * 1e6);
        pulses.source(line->slave_path).pulse(T + static_cast<long long>(std::floor(c.pulse)), usec, ++seq);
        pp->leap = static_cast<u_char>(c.leap);
        sys_leap = static_cast<u_char>(c.sysleap);
        l_fp reftime = at(c.reftime), stamp = at(c.stamp);
        double fudge = 0.0;
        EXPECT_EQ(refclock_ppsrelate(pp, &ctl, &reftime, &stamp, 0.0, &fudge), c.result);
        EXPECT_DOUBLE_EQ(fudge, c.fudge);
        // PHASE and EDGE both replace the arrival stamp by the pulse's; NONE must leave it
        // untouched.
        l_fp expect = c.result == PPS_RELATE_NONE ? at(c.stamp) : at(c.pulse);
        // Both stamps are turned into doubles near 4.0e9, whose steps are about 0.5 us, so a finer
        // tolerance would fail on rounding.
        EXPECT_NEAR(lfptod(stamp) - lfptod(expect), 0.0, 1e-6);
    }
    // The handle was opened by this test into its own ctl, not by the clock's unit, so the test
    // has to close it.
    time_pps_destroy(ctl.pps_handle);
}

TEST_F(RefclockNmeaPps, FlagOneOnTheSerialLine) {
    pulses.source(line->slave_path);
    peer *p = start();
    ASSERT_NE(p, nullptr);
    sys_leap = LEAP_NOWARNING;
    p->reach = 0xff;
    fudge(p, CLK_FLAG1);
    nmea_unit *up = unit_of(p);
    EXPECT_TRUE(up->pps_active);
    EXPECT_EQ(up->pps_fd, state_of(p)->io.fd);  // no /dev/gpspps0
    EXPECT_EQ(up->pps.pps_params.mode, 0x1001);  // applied at once

    const long long T = static_cast<long long>(testsupport::ntp_of(2026, 12, 21, 12)) - 2208988800LL;
    state_of(p)->fudgetime1 = 0.001;
    pulses.source(line->slave_path).pulse(T + 1, 0, 1);
    feed(p, rmc("120001"), 1.3);
    EXPECT_EQ(up->pps_used, 1u);
    EXPECT_EQ(p->precision, -20);
    EXPECT_TRUE(p->flags & FLAG_PPS);
    // The sentence arrived at 1.3, but the pulse at 1.0 is its stamp, so 1.0 - 1.0 leaves just
    // fudgetime1.
    EXPECT_NEAR(last_sample(p), 0.001, 1e-9);  // the pulse's stamp, the PPS fudge
    refclock_transmit(p);
    EXPECT_TRUE(p->flags & FLAG_PPS);  // gated for this poll interval
    // No pulse was used since the last poll, so this one drops the PPS flag and the precision
    // returns from -20 to -9.
    refclock_transmit(p);
    EXPECT_FALSE(p->flags & FLAG_PPS);
    EXPECT_EQ(p->precision, -9);

    fudge(p, 0);  // flag 1 off: PPS goes down, the line stays
    EXPECT_FALSE(up->pps_active);
    EXPECT_EQ(up->pps_fd, -1);
    EXPECT_EQ(up->pps.pps_handle, nullptr);
    // F_GETFD fails only on a closed descriptor. PPS shared this one with the serial line, so
    // taking PPS down must not close it.
    EXPECT_NE(fcntl(state_of(p)->io.fd, F_GETFD), -1);

    pulses.source(line->slave_path).refuse(EOPNOTSUPP);
    fudge(p, CLK_FLAG1);
    EXPECT_TRUE(log.contains("GPS_NMEA(0) flag1 1 but PPSAPI fails")) << log.dump();
    EXPECT_FALSE(up->pps_active);
    feed(p, rmc("120002"), 2.3);  // taken without PPS
    // Only this sentence counts, because the polls above started the counters again.
    EXPECT_EQ(up->accepted, 1u);
    EXPECT_EQ(up->pps_used, 0u);
    EXPECT_EQ(p->precision, -9);
}

TEST_F(RefclockNmeaPps, FlagOneOnASeparateDevice) {
    { std::ofstream("/dev/gpspps0").flush(); }
    pulses.source("/dev/gpspps0");
    peer *p = start();
    ASSERT_NE(p, nullptr);
    fudge(p, CLK_FLAG1);
    nmea_unit *up = unit_of(p);
    ASSERT_TRUE(up->pps_active);
    // Kept aside because the unit forgets the number when PPS goes down, and the check below needs
    // it.
    int fd = up->pps_fd;
    EXPECT_NE(fd, state_of(p)->io.fd);
    fudge(p, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with PPS
}

// --- a TCP source's stream

TEST_F(RefclockNmea, StreamIsCutIntoSentences) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    nmea_unit *up = unit_of(p);
    // Makes the receive path collect bytes until a line end instead of taking each buffer as one
    // whole sentence.
    up->tcp = 1;  // as nmead_open's connection would be
    const std::string a = rmc("120001"), b = rmc("120002"), c = rmc("120003");
    feed(p, a + "\r\n" + b + "\r\n", 1.25);             // two in one read
    feed(p, c.substr(0, 10), 3.125);                     // one over three reads
    feed(p, c.substr(10, 20), 3.25);
    feed(p, c.substr(30) + "\r\n", 3.5);
    EXPECT_EQ(up->accepted, 3u);
    EXPECT_EQ(up->malformed, 0u);
    // The line began to arrive at 3.125 and ended at 3.5. Its sample is 3.0 - 3.125, so the stamp
    // is that of the first part.
    EXPECT_NEAR(last_sample(p), -0.125, 1e-9);  // stamped by its first read
    EXPECT_STREQ(state_of(p)->a_lastcode, c.c_str());

    // an endless line is dropped once past the bound, and counted
    feed(p, std::string(100, 'x'), 4.0);
    feed(p, std::string(100, 'y'), 4.1);
    // The first 100 bytes are held; the second 100 take the line past the bound, and it is dropped
    // and counted once.
    EXPECT_EQ(up->malformed, 1u);
    feed(p, std::string(100, 'z') + "\n" + rmc("120005") + "\n", 5.2);
    // The z's still belong to the dropped line and do not count again. Collecting starts anew
    // after the line end, so the RMC in the same read is accepted.
    EXPECT_EQ(up->malformed, 1u);
    EXPECT_EQ(up->accepted, 4u);
    EXPECT_EQ(up->tcp_len, 0);
}

TEST_F(RefclockNmea, TcpLinksThatCannotWork) {
    const std::string too_long = "127.0.0.1:" + std::string(75, '1');  // 85 characters
    for (const std::string &target : {too_long, std::string("127.0.0.1")}) {
        SCOPED_TRACE(target);
        ::unlink("/dev/gps1");
        // The link's text is itself the address to connect to, so it need not name an existing
        // file. The name is removed first because symlink fails on one that exists.
        ASSERT_EQ(::symlink(target.c_str(), "/dev/gps1"), 0);
        EXPECT_EQ(nmead_open("/dev/gps1"), -1);
        EXPECT_EQ(clock("127.127.20.1"), nullptr);
    }
    EXPECT_EQ(nmead_open("/dev/gps7"), -1);  // no link at all
}

// --- pynmea2 reads every sentence these tests build

TEST_F(RefclockNmea, EverySentenceParsesWithPynmea2) {
    // Sentences other tests send outside the receive_cases table; the table's own are added below.
    std::vector<std::string> all = {PUBLIC_RMC, rmc("120000.78"), rmc("120000", "070507"),
                                    zdg("120003"), gga("000001")};
    for (const auto &c : receive_cases())
        for (const auto &s : c.steps) all.push_back(s.line);
    std::vector<std::string> wellformed;
    for (const auto &s : all) {
        std::string text = s;
        nmea_fields f;
        // Only the form is checked here, so sentences with a bad time, date or status stay in and
        // are compared too.
        if (field_init(&f, text.data(), static_cast<int>(text.size())) > 0) wellformed.push_back(s);
    }
    std::string input = dir + "sentences";
    {
        // The inner block closes the file, and so writes it out, before the shell command reads
        // it.
        std::ofstream out(input);
        for (const auto &s : wellformed) out << s << "\n";
    }
    // The script answers with one line per sentence in the order given, so answers and sentences
    // are read in step.
    std::istringstream answers(testsupport::shell(
        "/usr/bin/python3 " + testsupport::source_path("tests/tempod/refclock/data/nmea_oracle.py") +
        " < " + input));
    for (const auto &s : wellformed) {
        SCOPED_TRACE(s);
        std::string answer;
        ASSERT_TRUE(std::getline(answers, answer));
        std::istringstream a(answer);
        std::string ok, type;
        a >> ok >> type;
        std::string text = s;
        nmea_fields f;
        field_init(&f, text.data(), static_cast<int>(text.size()));
        const char *id = field_parse(&f, 0);
        // Replaces the type the script gave by the driver's own reading. PGRMF is kept whole; the
        // others lose the two letters of the talker, so "GPRMC" becomes "RMC".
        type = std::strncmp(id, "PGRMF", 5) == 0 ? "PGRMF" : std::string(id + 2, 3);
        // The driver takes nothing from GSV, so it is enough that pynmea2 can read it.
        if (type == "GSV") {
            EXPECT_EQ(ok, "ok") << answer;
            continue;
        }
        // the driver's reading of time and date, against pynmea2's
        int time_field = type == "GLL" ? 5 : type == "PGRMF" ? 4 : 1;
        calendar jd{};
        long ns = 0;
        bool time_ok = parse_time(&jd, &ns, &f, time_field) == 1;
        int date_field = type == "RMC" ? 9 : type == "PGRMF" ? 3 : 2;
        int fmt = type == "ZDA" || type == "ZDG" ? DATE_3_DDMMYYYY : DATE_1_DDMMYY;
        bool has_date = type != "GGA" && type != "GLL";
        // Sentences without a date count as good, so that only a date that was present and refused
        // makes this false.
        bool date_ok = !has_date || parse_date(&jd, &f, date_field, fmt) == 1;
        if (type == "PGRMF") {
            ASSERT_EQ(ok, "ok") << answer;  // pynmea2 keeps Garmin's fields as text
            std::string tag, week, secs, date, time;
            a >> tag >> week >> secs >> date >> time;
            // Compared as six characters of text each, so a PGRMF whose week the driver refuses
            // passes here as well.
            EXPECT_EQ(std::string(field_parse(&f, 3), 6), date);
            EXPECT_EQ(std::string(field_parse(&f, 4), 6), time);
            continue;
        }
        // A bad time is an error to both, whatever the type, and so is a bad RMC date. A bad ZDA
        // date goes on to the range check at the end.
        if (!time_ok || (type == "RMC" && !date_ok)) {
            EXPECT_EQ(ok, "error") << "pynmea2 refuses what the driver refuses: " << answer;
            continue;
        }
        ASSERT_EQ(ok, "ok") << answer;
        int h, m, sec, d, mo, y;
        long pns;
        a >> h >> m >> sec >> pns;
        EXPECT_EQ(jd.hour, h);
        EXPECT_EQ(jd.minute, m);
        EXPECT_EQ(jd.second, sec);
        EXPECT_EQ(ns, pns);
        if (!has_date) continue;
        ASSERT_TRUE(a >> d >> mo >> y) << answer;
        if (date_ok) {
            EXPECT_EQ(jd.monthday, d);
            EXPECT_EQ(jd.month, mo);
            // The year is the one parse_date left, before any century is added: two digits for
            // RMC, four for ZDA and ZDG.
            EXPECT_EQ(jd.year, y);
        } else {
            EXPECT_TRUE(d > 31 || mo > 12) << answer;  // pynmea2 does not range-check ZDA
        }
    }
    // The five sentences listed first and the 25 steps of receive_cases make exactly 30, so
    // removing a row there means lowering this number.
    EXPECT_GE(wellformed.size(), 30u);
}

}  // namespace
