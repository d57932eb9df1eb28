// The NeoClock4X receiver (type 44) on a pseudo-terminal under
// /dev/neoclock4x-0: its power lines through the modem-line double, the
// firmware check answered from the test's end of the line while the
// driver waits through the sleep double, the telegrams against Python's
// zoneinfo, and the clock variables.
#include <sys/ioctl.h>

#include <chrono>
#include <sstream>

#include "control.h"
#include "machine_harness.h"
#include "refclock/neoclock4x.h"

namespace {

using namespace refclocktest;

// A receiver's answer to "V": noise, the copyright sign, lines, its tag
// and the serial number line that ends it.
const std::string BANNER = std::string("\x55\xaa\x01noise") + "\xa9" +
                           " 2002-2010 Example GmbH\r\n" +
                           "NeoClock4X DCF77/R2 NDF:A:* 1.0\r\n" + "S/N 004711\r\n";
const char *const BANNER_TEXT = "(c) 2002-2010 Example GmbH / NeoClock4X DCF77/R2 NDF:A:* 1.0";

// Defaults make a good telegram: 1 July 2010, 12:00:00.50 summer time, radio source, quartz
// synchronised. Tests change single fields or list them all in order, so a new or moved field
// shifts the winter case's values.
struct Telegram {
    int year = 10, month = 7, day = 1, hour = 12, minute = 0, second = 0, hsec = 50;
    char source = 'A', dst = 'S', quartz = 'I';
    const char *serial = "123456";
    const char *radio = "045";
    int antenna1 = 0x1f, antenna2 = 0xa0;
    int sum_error = 0;  // added to the checksum
};

// The 37 characters of a telegram with its sum.
std::string telegram(const Telegram &t) {
    // The fields add up to 35 characters: 3 + 6 + 3 for the head, seven two-digit numbers, "00",
    // three letters and two hex pairs. The precision in %-6.6s and %-3.3s both pads and cuts, so a
    // serial of another length cannot move the later columns. The date goes day, month, year.
    char body[40];
    std::snprintf(body, sizeof(body), "NEO%-6.6s%-3.3s%02d%02d%02d%02d%02d%02d%02d00%c%c%c%02X%02X",
                  t.serial, t.radio, t.day, t.month, t.year, t.hour, t.minute, t.second, t.hsec,
                  t.source, t.dst, t.quartz, t.antenna1, t.antenna2);
    // The sum covers all 35 characters, "NEO" included, and its low eight bits follow as two
    // upper-case hex digits. Starting from sum_error = 1 makes it one too high without touching
    // any field.
    int sum = t.sum_error;
    for (int i = 0; i < 35; i++) sum += static_cast<unsigned char>(body[i]);
    char line[48];
    std::snprintf(line, sizeof(line), "%s%02X", body, sum & 0xff);
    return line;
}

// "YYYY-MM-DD HH:MM:SS yday" of a German legal time, by Python's zoneinfo.
std::string utc_by_python(int y, int mo, int d, int h, int mi) {
    // Only hours and minutes are passed, so the result always ends in ":00" seconds and suits only
    // telegrams whose second is 0. Example: 2010-07-01 12:00 gives "2010-07-01 10:00:00 182".
    std::ostringstream cmd;
    cmd << "/usr/bin/python3 -c 'from datetime import datetime, timezone; "
           "from zoneinfo import ZoneInfo; u = datetime("
        << y << "," << mo << "," << d << "," << h << "," << mi
        << ", tzinfo=ZoneInfo(\"Europe/Berlin\")).astimezone(timezone.utc); "
           "print(u.strftime(\"%Y-%m-%d %H:%M:%S\"), u.timetuple().tm_yday)'";
    // The shell output ends in a newline, which must go because the caller compares the whole
    // string.
    std::string out = testsupport::shell(cmd.str());
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The driver's start queries the receiver and sleeps for the answer within one call to clock(), so
// the test can only reply from inside those sleeps. The sleep double gives it that turn, and
// start() arranges the reply before it makes the clock.
class RefclockNeoclock4x : public MachineClock {
protected:
    testsupport::Sleeps sleeps;
    const char *device() const override { return "/dev/neoclock4x-0"; }

    // The receiver answers a "V" with this (nothing: it stays silent).
    void answers(const std::string &banner) {
        // The callback runs at each driver wait, after this function has returned, so it holds its
        // own copy of the banner.
        sleeps.during([this, banner](unsigned) {
            // Draining consumes the "V", so each query is answered once. With an empty banner
            // nothing is drained and the query stays on the line.
            if (!banner.empty() && drain(pty->master).find('V') != std::string::npos)
                pty->put(banner);
        });
    }
    peer *start() {
        // The answer must be set before clock(), which already runs the firmware check. Events of
        // the start are then cleared so that tests count only their own; the log is kept, since
        // its start messages are checked.
        answers(BANNER);
        peer *p = clock("127.127.44.0");
        recorded().clear();
        event_log_clear();
        return p;
    }
    // The peer must have started: callers check it for null first.
    neoclock4x_unit *unit(peer *p) {
        return static_cast<neoclock4x_unit *>(state_of(p)->unit_record);
    }
    // Covers every wait since the fixture was built, so a test that starts the clock twice must
    // skip the earlier ones itself.
    std::vector<unsigned> waits() const {
        std::vector<unsigned> out;
        for (const auto &c : sleeps.calls()) out.push_back(c.seconds);
        return out;
    }
};

TEST_F(RefclockNeoclock4x, StartPowersTheReceiverAndTakesItsFirmware) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    // Kept as a number because it is needed after unpeer(), to show that the descriptor is closed
    // and to look up its lines in the double.
    const int fd = pp->io.fd;
    EXPECT_EQ(lines.lines(fd) & (TIOCM_RTS | TIOCM_DTR), TIOCM_RTS | TIOCM_DTR);
    EXPECT_STREQ(unit(p)->firmware, BANNER_TEXT);
    EXPECT_EQ(unit(p)->firmwaretag, 'A');
    // A silent attempt takes one wait of 3 and eight of 1; here the serial number line ends it
    // after the second short wait.
    EXPECT_EQ(waits(), (std::vector<unsigned>{3, 1, 1}));  // one attempt
    EXPECT_TRUE(log.contains("NeoClock4X(0): checking NeoClock4X firmware version (0/5)"));
    EXPECT_TRUE(log.contains(std::string("NeoClock4X(0): firmware version: ") + BANNER_TEXT));
    EXPECT_TRUE(log.contains("NeoClock4X(0): Your NeoClock4X uses the new R2 firmware release."));
    EXPECT_TRUE(log.contains("NeoClock4X(0): receiver setup successful done"));
    EXPECT_FALSE(log.contains("checking NeoClock4X firmware version (1/5)"));
    EXPECT_STREQ(pp->description, "NeoClock4X");
    EXPECT_EQ(p->precision, -10);
    EXPECT_EQ(std::memcmp(&p->refid, "neol", 4), 0);
    // About 0.1696 s, the default that the telegram test adds to each expected offset.
    EXPECT_DOUBLE_EQ(pp->fudgetime1, 407.0 / 2400.0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR | ICRNL));
    EXPECT_NE(t.c_lflag & ICANON, 0u);  // lines, as opened
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    unpeer(p);
    // The double keeps lines by descriptor number, so they can still be read once the descriptor
    // is closed.
    EXPECT_EQ(lines.lines(fd) & (TIOCM_RTS | TIOCM_DTR), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(log.contains("NeoClock4X(0): shutdown"));
    EXPECT_TRUE(log.contains("NeoClock4X(0): receiver shutdown done"));
}

TEST_F(RefclockNeoclock4x, StartFailsOnAnotherTagSilenceOrDeadLines) {
    std::string tag_b = BANNER;
    // Only the letter after "NDF:" changes, so the banner is still read in full and the refusal
    // comes from the tag check alone.
    tag_b.replace(tag_b.find("NDF:A"), 5, "NDF:B");
    answers(tag_b);
    EXPECT_EQ(clock("127.127.44.0"), nullptr);
    EXPECT_TRUE(log.contains(
        "NeoClock4X(0): firmware version \"B\" not supported with this driver version!"))
        << log.dump();
    // A failed start must leave no peer behind.
    EXPECT_EQ(peer_list, nullptr);

    // five silent attempts, no real waiting
    log.clear();
    // Removes the reply, so every "V" from here on goes unanswered.
    sleeps.during(nullptr);
    // The refused start above has already recorded waits; this count marks where the silent
    // attempts begin.
    const size_t before = sleeps.calls().size();
    // Measured on the real clock: the five attempts ask for 5 * (3 + 8) = 55 seconds, so finishing
    // within 5 shows that the waits went through the double.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(clock("127.127.44.0"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(log.count("NeoClock4X(0): can't read firmware version (timeout)"), 5);
    EXPECT_TRUE(log.contains("checking NeoClock4X firmware version (4/5)"));
    EXPECT_TRUE(log.contains("NeoClock4X(0): firmware version \"?\" not supported"));
    std::vector<unsigned> attempt = {3, 1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<unsigned> all;
    for (int k = 0; k < 5; k++) all.insert(all.end(), attempt.begin(), attempt.end());
    // Held in a variable because waits() returns a new vector each time, and begin() and end()
    // must come from the same one.
    std::vector<unsigned> waited = waits();
    EXPECT_EQ(std::vector<unsigned>(waited.begin() + static_cast<long>(before), waited.end()), all);

    // the power lines cannot be read, or set
    for (const char *call : {"TIOCMGET", "TIOCMSET"}) {
        SCOPED_TRACE(call);
        log.clear();
        answers(BANNER);
        // the line's set-up reads the lines once before the driver does
        lines.fail(call, EIO, std::string(call) == "TIOCMGET" ? 2 : 1);
        EXPECT_EQ(clock("127.127.44.0"), nullptr);
        const char *logged = std::string(call) == "TIOCMGET"
                                 ? "NeoClock4X(0): can't query RTS/DTR state: Input/output error"
                                 : "NeoClock4X(0): can't set RTS/DTR to power neoclock4x: "
                                   "Input/output error";
        EXPECT_TRUE(log.contains(logged)) << log.dump();
    }
}

TEST_F(RefclockNeoclock4x, FirmwareAnswersThatEndTheQuery) {
    std::string long_text = "\xa9" + std::string(300, 'x') + "\r\n";
    // Short enough for the query to finish, but too long for the banner's own limit: the query
    // succeeds, yet the text reports the small buffer.
    std::string big_line = "\xa9" + std::string(120, 'y') + "\r\nS/N 1\r\n";
    std::string r1 = "\xa9 line one\r\n\r\nNDF:A:* r1\r\nS/N 9\r\n";
    // The text is checked on failure too, as the query leaves its reason in the buffer. Answers
    // holding a NUL need their length given, since a string made from a bare literal would end
    // there: the last case is 12 octets long.
    const struct {
        const char *what;
        std::string answer;
        bool ok;
        std::string text;
        const char *logged;
    } cases[] = {
        {"500 octets of noise", std::string(600, 'n'), false, "unknown due to garbage input",
         "NeoClock4X(0): can't read firmware version (garbage)"},
        {"a text past 251 characters", long_text, false, std::string("buffer too small"), nullptr},
        {"a banner too long for its 80 characters", big_line, true, "buffer too small", nullptr},
        {"an empty line between", r1, true, "(c) line one /  / NDF:A:* r1", nullptr},
        {"nothing after the sign", std::string("\xa9", 1), false, "unknown due to timeout",
         "NeoClock4X(0): can't read firmware version (timeout)"},
        {"NUL octets are left out", std::string("\xa9 a\0b\r\nS/N\r\n", 12), true, "(c) ab",
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        // A new line for each case, so that unread octets of one answer cannot reach the next
        // query.
        Pty line;
        ASSERT_TRUE(line.ok());
        struct termios t;
        tcgetattr(line.slave, &t);
        // Raw mode lets noise without a line end be read at once, and turns off echo, which would
        // send the answer back to the master and spoil the check for a lone "V".
        cfmakeraw(&t);
        tcsetattr(line.slave, TCSANOW, &t);
        // Without this a read on the drained line would block the test, as when nothing follows
        // the sign.
        fcntl(line.slave, F_SETFL, fcntl(line.slave, F_GETFL) | O_NONBLOCK);
        // The answer is already waiting when the query is sent, so this test also relies on the
        // query not flushing its input.
        ASSERT_TRUE(line.put(c.answer));
        char firmware[NEOCLOCK4X_FIRMWARE_LEN];
        EXPECT_EQ(neol_query_firmware(line.slave, 0, firmware, sizeof(firmware)), c.ok);
        EXPECT_EQ(std::string(firmware), c.text);
        EXPECT_EQ(drain(line.master, 50), "V");
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.dump();
        }
    }
    // the query cannot be written
    int fd = ::open("/dev/null", O_RDONLY);
    char firmware[NEOCLOCK4X_FIRMWARE_LEN];
    // The descriptor is open for reading only, so writing the "V" fails.
    EXPECT_FALSE(neol_query_firmware(fd, 0, firmware, sizeof(firmware)));
    EXPECT_STREQ(firmware, "unknown error");
    EXPECT_TRUE(log.contains("NeoClock4X(0): can't query firmware version"));
    ::close(fd);

    char tag;
    EXPECT_FALSE(neol_check_firmware(0, "NDF:A:*", &tag));  // before character 7
    EXPECT_EQ(tag, '?');
    // Seven characters put the mark at index 7, the first place searched. The next text has its
    // mark at index 9 but is refused, because "x" stands where "*" is needed.
    EXPECT_TRUE(neol_check_firmware(0, "1234567NDF:A:*", &tag));
    EXPECT_FALSE(neol_check_firmware(0, "(c) 2002 NDF:A:x", &tag));
}

TEST_F(RefclockNeoclock4x, TelegramsAreGermanLegalTime) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    const struct {
        const char *what;
        Telegram t;
        // The telegram's own whole second, so the offset before the fudge is just its hundredths:
        // hsec 50 gives 0.5.
        u_int64 clock_at;  // the receive time (UTC)
        const char *calc_utc;
        double offset;
    } cases[] = {
        {"summer", Telegram{}, testsupport::ntp_of(2010, 7, 1, 10), "2010-07-01 10:00:00.500",
         0.5},
        {"winter over the year's end",
         Telegram{10, 1, 1, 0, 30, 0, 0, 'A', 'W', 'I', "654321", "100", 0, 0, 0},
         testsupport::ntp_of(2009, 12, 31, 23, 30), "2009-12-31 23:30:00.000", 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Telegram &t = c.t;
        std::string want = utc_by_python(2000 + t.year, t.month, t.day, t.hour, t.minute);
        Engine::clock.set_ntp(c.clock_at);
        recorded().clear();
        // A telegram is used only after a poll; without one it would be dropped.
        poll(p);
        feed(p, telegram(t) + "\n");
        ASSERT_EQ(recorded().samples.size(), 1u) << log.dump();
        // The fudge time is added: in summer 0.5 + 0.1696 = 0.6696.
        EXPECT_NEAR(recorded().samples[0].offset, c.offset + 407.0 / 2400.0, 1e-6);
        char got[40];
        // Laid out as Python prints it, day of year unpadded. In the winter case 00:30 on 1
        // January 2010 becomes 23:30 on day 365 of 2009, so year, month and day must all step
        // back.
        std::snprintf(got, sizeof(got), "%04d-%02d-%02d %02d:%02d:%02d %d", pp->year,
                      unit(p)->utc_month, unit(p)->utc_day, pp->hour, pp->minute, pp->second,
                      pp->day);
        EXPECT_EQ(want, got);
        EXPECT_EQ(pp->nsec, t.hsec * 10000000L);
        EXPECT_EQ(pp->leap, LEAP_NOWARNING);
        EXPECT_EQ(pp->current_status, clk_unspec);
        EXPECT_EQ(clockstats_lines().back(), "127.127.44.0 " + telegram(t));

        clock_control_record out{};
        refclock_control(&p->srcadr, nullptr, &out);
        ASSERT_NE(out.variables, nullptr);
        EXPECT_EQ(std::string(out.variables[0].text),
                  std::string("calc_utc=\"") + c.calc_utc + "\"");
        // The caller owns the variable list and has to free it.
        free_varlist(out.variables);
    }
    EXPECT_STREQ(unit(p)->serial, "654321");
    EXPECT_EQ(unit(p)->dststatus, 'W');
}

TEST_F(RefclockNeoclock4x, TelegramsThatAreRefused) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    Engine::clock.set_ntp(testsupport::ntp_of(2010, 7, 1, 10));
    // Source 'C' is refused unless flag 1 or flag 2 is set; quartz 'X' is refused unless flag 2 is
    // set.
    Telegram quartz_source, unsynced, bad_sum, month13, hour24;
    quartz_source.source = 'C';
    unsynced.quartz = 'X';
    bad_sum.sum_error = 1;
    month13.month = 13;
    hour24.hour = 24;
    const std::string good = telegram(Telegram{});
    // The flags are the fudge flags in force for that line. A null message means that the log is
    // not checked.
    const struct {
        const char *what;
        std::string line;
        int flags;
        int status;
        bool sample;
        const char *logged;
    } cases[] = {
        {"quartz time", telegram(quartz_source), 0, clk_bad_time, false, nullptr},
        {"quartz time with flag 1", telegram(quartz_source), CLK_FLAG1, clk_unspec, true, nullptr},
        {"quartz time with flag 2", telegram(quartz_source), CLK_FLAG2, clk_unspec, true, nullptr},
        {"quartz not synchronised", telegram(unsynced), 0, clk_bad_date, false,
         "NeoClock4X(0): quartz clock is not initialized: "},
        {"quartz not synchronised, flag 2", telegram(unsynced), CLK_FLAG2, clk_unspec, true,
         "NeoClock4X(0): using uninitialized quartz clock for time synchronization: "},
        {"36 characters", good.substr(0, 36), 0, clk_bad_format, false,
         "NeoClock4X(0): received data has invalid length, expected 37 bytes, received 36 "
         "bytes: "},
        {"a bad sum", telegram(bad_sum), 0, clk_bad_format, false,
         "NeoClock4X(0): received data has invalid chksum: "},
        {"month 13", telegram(month13), 0, clk_bad_date, false,
         "NeoClock4X(0): date/time out of range: "},
        {"hour 24", telegram(hour24), 0, clk_bad_date, false,
         "NeoClock4X(0): date/time out of range: "},
        {"flag 4 logs the telegram", good, CLK_FLAG4, clk_unspec, true,
         "NeoClock4X(0): calculated UTC date/time: 2010-07-01 10:00:00.500"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        recorded().clear();
        // A marker: decoding would overwrite it with "123456". Flags and status are set anew as
        // well, because all cases share one clock.
        std::strcpy(unit(p)->serial, "?");
        pp->fudge_flags = static_cast<u_char>(c.flags);
        pp->current_status = 0;
        poll(p);
        feed(p, c.line + "\n");
        EXPECT_EQ(pp->current_status, c.status);
        EXPECT_EQ(recorded().samples.size(), c.sample ? 1u : 0u);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.dump();
        }
        // a telegram that fails its length or sum is never decoded
        if (c.status == clk_bad_format) {
            EXPECT_STREQ(unit(p)->serial, "?");
        }
    }

    // between polls telegrams are dropped unread: no events at all
    pp->fudge_flags = 0;
    // Compared with its present value, not zero, because the cases above used the same clock.
    const u_char events = pp->event_count;
    recorded().clear();
    for (const std::string &line : {good, good.substr(0, 10), telegram(bad_sum)})
        feed(p, line + "\n");
    EXPECT_EQ(pp->event_count, events);
    EXPECT_TRUE(recorded().events.empty());
    EXPECT_TRUE(recorded().samples.empty());
}

TEST_F(RefclockNeoclock4x, ControlAttachesTheDriverVariablesInOrder) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    Engine::clock.set_ntp(testsupport::ntp_of(2010, 7, 1, 10));
    poll(p);
    // A decoded telegram gives the variables below their values.
    feed(p, telegram(Telegram{}) + "\n");

    clock_control_record in{};
    // Marks which fields of the request count.
    in.have_flags = CLK_HAVETIME1 | CLK_HAVEFLAG1;
    in.fudgetime1 = 0.125;
    in.fudge_flags = CLK_FLAG1;
    clock_control_record out{};
    refclock_control(&p->srcadr, &in, &out);
    EXPECT_DOUBLE_EQ(state_of(p)->fudgetime1, 0.125);
    EXPECT_TRUE(log.contains("NeoClock4X(0): using fudgetime1 with 0.12500s from tempod.conf."));
    EXPECT_TRUE(log.contains("NeoClock4X(0): quartz clock is used to synchronize time if radio "
                             "clock has no reception."));
    EXPECT_EQ(out.type, 44);
    std::vector<std::string> vars;
    // The list has no length; an entry flagged EOV ends it. The texts are copied because the list
    // is freed before they are compared.
    for (const control_variable *k = out.variables; k != nullptr && !(k->flags & EOV); k++) {
        vars.push_back(k->text);
        EXPECT_EQ(k->flags, RO | DEF);
    }
    free_varlist(out.variables);
    // The antenna values are sent in hex and shown in decimal: 1F becomes 31 and A0 becomes 160.
    // The letters 'A', 'I' and 'S' become words.
    EXPECT_EQ(vars, (std::vector<std::string>{
                        "calc_utc=\"2010-07-01 10:00:00.500\"",
                        "radiosignal=\"045\"",
                        "antenna1=\"31\"",
                        "antenna2=\"160\"",
                        "timesource=\"radio\"",
                        "quartzstatus=\"synchronized\"",
                        "dststatus=\"summer\"",
                        std::string("firmware=\"") + BANNER_TEXT + "\"",
                        "firmwaretag=\"A\"",
                        "driver version=\"tempod " TEMPOD_VERSION "\"",
                        "serialnumber=\"123456\"",
                    }));
    // without its unit record the control entry does nothing else
    refclock_driver const *drv = state_of(p)->driver;
    drv->control(0, nullptr, nullptr, nullptr);
    EXPECT_TRUE(log.contains("NeoClock4X(0): control: unit invalid/inactive"));
}

TEST_F(RefclockNeoclock4x, FieldsStopAtTheFirstOtherCharacter) {
    // A leading blank stops the scan at once and gives 0. "1f" is 1 in decimal but 16 + 15 = 31 in
    // hex, and "12345" with length 3 uses only "123".
    const struct {
        const char *text;
        int len, dec, hex;
    } cases[] = {
        {" 5", 2, 0, 0}, {"5 ", 2, 5, 5}, {"1f", 2, 1, 31}, {"FF", 2, 0, 255},
        {"99", 2, 99, 153}, {"", 2, 0, 0}, {"12345", 3, 123, 0x123},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(neol_atoi_len(c.text, c.len), c.dec) << c.text;
        EXPECT_EQ(neol_hexatoi_len(c.text, c.len), c.hex) << c.text;
    }
}

TEST_F(RefclockNeoclock4x, GarbageNeverMakesASample) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    // Three entries have a telegram's 37 octets, so their length alone does not give them away;
    // the last even has a right body, with NULs in place of its sum.
    const std::string table[] = {
        "", "\n", std::string(2000, 'A'), binary(600, 97), std::string(37, '\0'),
        std::string(37, ' '), telegram(Telegram{}).substr(0, 35) + std::string("\0\0", 2),
    };
    for (const auto &g : table) {
        // Polled before each entry, as otherwise it would be dropped unread and prove nothing.
        poll(p);
        feed(p, g);
        // Even 2000 octets must leave the stored length below the buffer's size.
        EXPECT_LT(state_of(p)->lencode, REFCLOCK_CODELEN);
    }
    EXPECT_TRUE(recorded().samples.empty());
}

}  // namespace
