// JJY receivers (type 40) on a pty behind /dev/jjy0, one model per mode:
// the Tristate command sequences (with and without flag 1, NMEA sentences
// and prompts between the GPS clock's replies), JST to UTC, the CDEX raw
// reply assembly, the LT2000's second before, the Citizen's line after the
// poll, no-reply, garbage, and the real input path.
#include <termios.h>

#include "serial_harness.h"

namespace {

using namespace serialtest;

class RefclockJjy : public SerialClock {
protected:
    void SetUp() override {
        SerialClock::SetUp();
        device("/dev/jjy0");
    }
    peer *start(u_int32 mode) {
        peer *p = clock("127.127.40.0", MODE_CLIENT, 4, 4, mode);
        EXPECT_NE(p, nullptr);
        // All eight bits of the reachability register are set, as for a peer that has answered its
        // last eight polls.
        if (p != nullptr) p->reach = 0xff;
        return p;
    }
    // The engine's clock and the replies' stamps at a UTC time.
    l_fp now_at(int y, int mo, int d, int h, int mi, int s) {
        Engine::clock.set_ntp(testsupport::ntp_of(y, mo, d, h, mi, s));
        return utc(y, mo, d, h, mi, s);
    }
    // A reply line, its stamp t.
    static void reply(peer *p, const std::string &text, l_fp t) { feed(p, text + "\n", t); }
    // The clockstats lines without the clock's address.
    std::vector<std::string> stats() {
        std::vector<std::string> out;
        // A line without a space is kept whole, because npos + 1 wraps to 0.
        for (const auto &l : clockstats_lines()) out.push_back(l.substr(l.find(' ') + 1));
        return out;
    }
};

TEST_F(RefclockJjy, ModesPickTheModels) {
    // Mode 2 is the one whose line is read raw, not in canonical mode: its replies end with ETX
    // instead of a newline, so waiting for complete lines would hold them back.
    const struct {
        u_int32 mode;
        speed_t speed;
        bool raw;
    } cases[] = {{0, B9600, false}, {1, B9600, false}, {2, B9600, true},
                 {3, B9600, false}, {4, B4800, false}, {5, B38400, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        peer *p = start(c.mode);
        ASSERT_NE(p, nullptr);
        struct termios t;
        ASSERT_EQ(tcgetattr(state_of(p)->io.fd, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ((t.c_lflag & ICANON) == 0, c.raw);
        EXPECT_EQ(p->precision, -3);
        // Four octets are compared, so the one after "JJY" must be zero as well.
        EXPECT_EQ(std::memcmp(&p->refid, "JJY\0", 4), 0);
        EXPECT_STREQ(state_of(p)->description, "JJY Receiver");
        // All modes use the same unit and device, so the clock must be gone before the next mode
        // can be started.
        unpeer(p);
    }
    EXPECT_EQ(stats().front(), "*Initialze*  /dev/jjy0  mode=0");
}

TEST_F(RefclockJjy, ModeSixIsRefused) {
    EXPECT_EQ(clock("127.127.40.0", MODE_CLIENT, 4, 4, 6), nullptr);
    EXPECT_TRUE(log.contains("JJY receiver [ 127.127.40.0 mode 6 ] : Unsupported mode")) << log.dump();
    // A refused mode must leave nothing behind, neither a peer nor an entry in the list of I/O
    // descriptors. The start note is still in clockstats, so it is written before the refusal.
    EXPECT_EQ(peer_list, nullptr);
    EXPECT_EQ(refio, nullptr);
    EXPECT_EQ(stats(), std::vector<std::string>{"*Initialze*  /dev/jjy0  mode=6"});
}

TEST_F(RefclockJjy, TristateJjy01Sequences) {
    for (bool flag1 : {false, true}) {
        SCOPED_TRACE(flag1 ? "flag 1" : "no flag 1");
        l_fp t = now_at(2009, 12, 31, 20, 0, 0);
        peer *p = start(0);
        ASSERT_NE(p, nullptr);
        fudge(p, flag1 ? CLK_FLAG1 : 0);
        recorded().clear();
        poll(p);
        // Flag 1 puts the two status commands ahead of date and stim. Each reply triggers the next
        // command, and even "invalid" and "unadjusted" let the sequence go on.
        if (flag1) {
            EXPECT_EQ(sent(), "dcst\r\n");
            reply(p, "invalid", t);
            EXPECT_EQ(sent(), "stus\r\n");
            reply(p, "unadjusted", t);
        }
        EXPECT_EQ(sent(), "date\r\n");
        reply(p, "2010/01/01 FRI", t);
        EXPECT_EQ(sent(), "stim\r\n");
        // The date alone makes no sample; the driver keeps it until the time has come too.
        EXPECT_TRUE(recorded().samples.empty());
        reply(p, "05:00:00", t);
        EXPECT_EQ(sent(), "");
        // JST 2010-01-01 05:00:00 is UTC 2009, day 365, 20:00:00
        refclock_state *pp = state_of(p);
        // JST is nine hours ahead of UTC, so 05:00 on 1 January falls back over midnight and over
        // the year: 20:00 on day 365 of 2009.
        EXPECT_EQ(pp->year, 2009);
        EXPECT_EQ(pp->day, 365);
        EXPECT_EQ(pp->hour, 20);
        EXPECT_EQ(pp->minute, 0);
        ASSERT_EQ(recorded().samples.size(), 1u);
        EXPECT_NEAR(recorded().samples[0].offset, 0.0, 1e-6);
        auto lines = stats();
        // The numbers 3 and 4 are the places of date and stim in the full sequence, not a count of
        // commands sent, so the tail is the same with and without flag 1.
        std::vector<std::string> tail(lines.end() - 3, lines.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"3: date -> O: 2010/01/01 FRI",
                                                  "4: stim -> O: 05:00:00",
                                                  "2010/01/01 05:00:00.0 JST"}));
        if (flag1) {
            // With flag 1 the poll ends in five lines: dcst, stus, date, stim and the JST time.
            // The fifth from the end is dcst.
            EXPECT_EQ(lines[lines.size() - 5], "1: dcst -> O: invalid");
        }
        unpeer(p);
    }
}

TEST_F(RefclockJjy, TristateRepliesRefusedOrAbandoned) {
    l_fp t = now_at(2009, 12, 31, 20, 0, 0);
    // The letter after the arrow is O for a reply taken, X for one refused, and S for a time just
    // after midnight. The date is asked for before the time, so midnight may have passed between
    // the two and they may not belong together.
    const struct {
        const char *what;
        u_int32 mode;
        std::vector<std::string> replies;
        const char *last;  // the last clockstats line
        bool sample;
    } cases[] = {
        {"just after midnight", 0, {"2010/01/01 FRI", "00:00:01"}, "4: stim -> S: 00:00:01", false},
        {"a date of 10 characters for the JJY01", 0, {"2009/12/31"}, "3: date -> X: 2009/12/31", false},
        {"day 32", 0, {"2010/01/32 FRI"}, "3: date -> X: 2010/01/32 FRI", false},
        {"a year before 2000", 0, {"1999/12/31 FRI"}, "3: date -> X: 1999/12/31 FRI", false},
        {"a negative hour", 0, {"2010/01/01 FRI", "-1:00:00"}, "4: stim -> X: -1:00:00", false},
        {"a status the JJY01 does not know", 1, {"adjust"}, "2: stus -> X: adjust", false},
        {"10 characters for the GPS clock", 5, {"2010/01/01", "05:00:00"},
         "2010/01/01 05:00:00.0 JST", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The 1 in the mode column is a mark of this table, not the receiver's mode 1: the clock
        // is started in mode 0 and given flag 1.
        peer *p = start(c.mode == 1 ? 0 : c.mode);
        ASSERT_NE(p, nullptr);
        if (c.mode == 1) {  // flag 1, answered as far as stus
            fudge(p, CLK_FLAG1);
            poll(p);
            // This answers dcst, so the reply from the table meets stus as the command in
            // progress.
            reply(p, "valid", t);
        } else {
            poll(p);
        }
        recorded().clear();
        for (const auto &r : c.replies) reply(p, r, t);
        EXPECT_EQ(stats().back(), c.last);
        EXPECT_EQ(recorded().samples.size(), c.sample ? 1u : 0u);
        EXPECT_EQ(state_of(p)->badformat, 0u);  // the Tristate models report no event
        unpeer(p);
    }
}

TEST_F(RefclockJjy, GpsClockSkipsSentencesAndPrompts) {
    l_fp t = now_at(2010, 4, 1, 3, 0, 0);
    peer *p = start(5);
    ASSERT_NE(p, nullptr);
    fudge(p, CLK_FLAG1);
    poll(p);
    EXPECT_EQ(sent(), "stus\r\n");
    // A sentence that arrives while stus is waiting must neither answer it nor advance the
    // sequence. The "*R" after it does, and a single date command follows.
    reply(p, "$GPRMC,030000,A,3539.000,N,13945.000,E,0.0,0.0,010410,,", t);
    reply(p, "*R", t);
    EXPECT_EQ(sent(), "date\r\n");
    reply(p, "$Cmd>", t);
    // What stands behind the prompt is judged as if it had come alone: a sentence is skipped,
    // while the date two lines on is taken once the prompt is removed.
    reply(p, "$Cmd>$PFEC,GPtms,030000,01,04,2010", t);
    reply(p, "$Cmd>2010/04/01", t);
    // This model is asked with "time" where the JJY01 is asked with "stim".
    EXPECT_EQ(sent(), "time\r\n");
    reply(p, "12:00:00", t);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, 0.0, 1e-6);
    // sentences alone are no reply to a poll
    poll(p);
    reply(p, "$GPGGA,030001,3539.000,N,13945.000,E,1,08,1.0,10.0,M,,,,", t);
    poll(p);
    // The first poll after the sample got nothing but a sentence, so the second finds it
    // unanswered.
    EXPECT_EQ(state_of(p)->current_status, clk_no_reply);
}

TEST_F(RefclockJjy, CdexRawReplies) {
    l_fp t = now_at(2010, 4, 1, 3, 34, 56);
    peer *p = start(2);
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    poll(p);  // the first poll reports no no-reply
    EXPECT_EQ(pp->noreply, 0u);
    // The literal is split because a hexadecimal escape takes every hexadecimal digit after it:
    // "\x051J" would read the 1 as part of the escape.
    EXPECT_EQ(sent(), "\x05" "1J\x03");
    // After STX come J, the date 100401, the weekday 4 and the time 123456, 14 characters in all.
    // The reply needs a 15th, the tenths of a second, so the driver keeps this part and waits.
    feed(p, "\x02J1004014123456", t);
    EXPECT_TRUE(recorded().samples.empty());
    feed(p, "7\x03", t);
    // 2010-04-01 12:34:56.7 JST
    EXPECT_EQ(pp->year, 2010);
    // 31 + 28 + 31 + 1 makes 1 April day 91 of 2010, and 12 h JST is 3 h UTC.
    EXPECT_EQ(pp->day, 91);
    EXPECT_EQ(pp->hour, 3);
    EXPECT_EQ(pp->nsec, 700000000);
    ASSERT_EQ(recorded().samples.size(), 1u);
    // The stamp is the whole second 12:34:56 and the reply says 56.7, so the offset is +0.7.
    EXPECT_NEAR(recorded().samples[0].offset, 0.7, 1e-6);
    EXPECT_EQ(stats().back(), "2010/04/01 12:34:56.7 JST");

    // 14 characters, then a read of control characters only: too short
    poll(p);
    feed(p, "J1004014123456", t);
    // ETX adds no character to the 14 held, but it does make the driver judge them. The result is
    // a bad format, which still counts as an answer.
    feed(p, "\x03", t);
    EXPECT_EQ(pp->current_status, clk_bad_format);
    EXPECT_EQ(stats().back(), "BAD REPLY [J1004014123456]");
    EXPECT_EQ(pp->noreply, 0u);

    // 14 characters, then silence: no reply at the next poll
    poll(p);
    feed(p, "J1004014123456", t);
    poll(p);
    EXPECT_EQ(pp->noreply, 1u);
    EXPECT_EQ(pp->current_status, clk_no_reply);
}

TEST_F(RefclockJjy, Lt2000TakesTheSecondBefore) {
    const struct {
        const char *what;
        const char *reply;
        // The expected UTC time from year to second: nine hours less than the reply and one second
        // before it. 12:00:00 JST becomes 02:59:59, and midnight on 1 January becomes 14:59:59 on
        // 31 December 2009.
        int utc[6];
    } cases[] = {
        {"noon", "1004014120000 OK ", {2010, 4, 1, 2, 59, 59}},
        {"new year", "1001015000000 OK ", {2009, 12, 31, 14, 59, 59}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        l_fp t = now_at(c.utc[0], c.utc[1], c.utc[2], c.utc[3], c.utc[4], c.utc[5]);
        peer *p = start(3);
        ASSERT_NE(p, nullptr);
        recorded().clear();
        poll(p);
        EXPECT_EQ(sent(), "C");
        reply(p, c.reply, t);
        EXPECT_EQ(sent(), "#");
        ASSERT_EQ(recorded().samples.size(), 1u);
        // The arrival is stamped with the whole second before the announced one, and the driver's
        // time is half a second later than that stamp.
        EXPECT_NEAR(recorded().samples[0].offset, 0.5, 1e-6);  // 11:59:59.500 for 12:00:00
        EXPECT_EQ(state_of(p)->hour, c.utc[3]);
        // a second reply in the same poll is answered and refused
        reply(p, c.reply, t);
        // "#" goes out even for a reply that is then refused, so the answer does not depend on the
        // sample.
        EXPECT_EQ(sent(), "#");
        EXPECT_EQ(state_of(p)->current_status, clk_bad_format);
        unpeer(p);
    }
    l_fp t = now_at(2010, 4, 1, 2, 59, 59);
    peer *p = start(3);
    ASSERT_NE(p, nullptr);
    poll(p);
    sent();
    // The digits are those of the noon row, but without the " OK " that makes up the full 17
    // characters.
    reply(p, "1004014120000", t);  // 13 characters
    EXPECT_EQ(state_of(p)->current_status, clk_bad_format);
    EXPECT_EQ(stats().back(), "BAD REPLY [1004014120000]");
}

TEST_F(RefclockJjy, CitizenListensAfterThePollOnly) {
    l_fp t = now_at(2010, 4, 1, 3, 34, 56);
    peer *p = start(4);
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    reply(p, "'OK 10/04/01 4 12:34:56", t);  // before any poll: ignored
    EXPECT_TRUE(recorded().samples.empty());
    EXPECT_EQ(pp->current_status, clk_unspec);
    poll(p);
    EXPECT_EQ(pp->noreply, 0u);
    EXPECT_EQ(sent(), "");  // nothing is sent
    reply(p, "'OK 10/04/01 4 12:34:56", t);
    reply(p, "'OK 10/04/01 4 12:34:57", t);  // after the poll's line: ignored
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, 0.0, 1e-6);
    // Each line differs from the accepted one in a single place: NG for OK, no leading apostrophe,
    // weekday 7, month 13, minute 60.
    const char *refused[] = {"'NG 10/04/01 4 12:34:56", " OK 10/04/01 4 12:34:56",
                             "'OK 10/04/01 7 12:34:56", "'OK 10/13/01 4 12:34:56",
                             "'OK 10/04/01 4 12:60:56"};
    for (const char *r : refused) {
        SCOPED_TRACE(r);
        poll(p);
        // The previous line left clk_bad_format behind; without the reset that old value would
        // satisfy the check.
        pp->current_status = clk_unspec;
        reply(p, r, t);
        EXPECT_EQ(pp->current_status, clk_bad_format);
        EXPECT_EQ(stats().back(), std::string("BAD REPLY [") + r + "]");
    }
    poll(p);
    poll(p);  // nothing came since the last poll
    EXPECT_EQ(pp->current_status, clk_no_reply);
}

TEST_F(RefclockJjy, SilencePollAfterPollIsNoReply) {
    now_at(2009, 12, 31, 20, 0, 0);
    peer *p = start(0);  // JJY01 without flag 1: its sequence starts at row 2
    ASSERT_NE(p, nullptr);
    poll(p);
    poll(p);
    EXPECT_EQ(state_of(p)->noreply, 1u);
    hang_up();
    recorded().clear();
    poll(p);
    EXPECT_EQ(reports(clk_fault), 1);
}

TEST_F(RefclockJjy, Garbage) {
    l_fp t = now_at(2010, 4, 1, 3, 0, 0);
    const struct {
        u_int32 mode;
        const char *letters;
        // The templates have the length of a good reply, with letters in place of digits: 14
        // characters in mode 0, 15 in mode 2, 17 in mode 3 and 23 in mode 4. So the length alone
        // does not get them refused.
        int status[6];
        bool raw;
    } models[] = {
        {0, "abcd/ef/gh FRI", {-1, -1, -1, -1, -1, -1}, false},  // X lines, no event
        {2, "Jabcdefghijklmn", {-1, -1, clk_bad_format, -1, -1, clk_bad_format}, true},
        {3, "abcdefghijklmnopq", {-1, clk_bad_format, clk_bad_format, clk_bad_format,
                                  clk_bad_format, clk_bad_format}, false},
        {4, "'OK ab/cd/ef g hi:jk:lm", {-1, clk_bad_format, clk_bad_format, clk_bad_format,
                                        clk_bad_format, clk_bad_format}, false},
    };
    for (const auto &m : models) {
        SCOPED_TRACE(m.mode);
        peer *p = start(m.mode);
        ASSERT_NE(p, nullptr);
        expect_survives(p, garbage(m.letters, m.status, m.raw), [&] { poll(p); }, t);
        unpeer(p);
    }
}

TEST_F(RefclockJjy, RepliesComeThroughTheInputPath) {
    l_fp t = now_at(2009, 12, 31, 20, 0, 0);
    peer *p = start(0);
    ASSERT_NE(p, nullptr);
    poll(p);
    EXPECT_EQ(through_input_path(p, "2010/01/01 FRI\r\n", t), 2);  // the line and its LF
    // The poll wrote date and the reply to it brought stim. The lone LF must not be taken as the
    // answer to stim, or the time below would find the sequence already past it.
    EXPECT_EQ(sent(), "date\r\nstim\r\n");
    EXPECT_EQ(through_input_path(p, "05:00:00\r\n", t), 2);
    EXPECT_EQ(recorded().samples.size(), 1u);
}

}  // namespace
