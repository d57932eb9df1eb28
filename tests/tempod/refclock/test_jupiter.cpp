// The Jupiter GPS driver (type 31): its start on a pty with the five
// configuration messages (byte-exact, as tests/tempod/data/jupiter/
// gen_jupiter.py writes them), the framer, positions and time marks, the
// first sample with the fake pulse, polls, fudge and identification.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "proto.h"
#include "pulse_double.h"
#include "recvbuf.h"
#include "refclock/jupiter.h"
#include "refclock_harness.h"
#include "test_paths.h"

namespace {

using namespace refclocktest;

// messages.txt: the generator's messages and the notes it expects.
struct Generated {
    std::map<std::string, std::string> messages, texts;
};
const Generated &generated() {
    // The file is read once, at the first call, and later calls return the same object, so
    // references handed out by gen() and text() stay good for the whole run.
    static const Generated g = [] {
        Generated out;
        std::istringstream in(testsupport::slurp(testsupport::source_path("tests/tempod/data/jupiter/messages.txt")));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream l(line);
            std::string name, rest;
            l >> name;
            // Two forms of line are known: a name with its octets in hexadecimal as one word, or
            // "text", a name and a note.
            if (name == "text") {
                l >> name;
                // Blanks before the note are skipped and those inside it are kept, because the
                // driver's notes are compared word for word.
                std::getline(l >> std::ws, rest);
                out.texts[name] = rest;
            } else {
                l >> rest;
                out.messages[name] = unhex(rest);
            }
        }
        return out;
    }();
    return g;
}
// at() throws for a name that is not in the file, so a misspelt one fails the test instead of
// yielding an empty message.
const std::string &gen(const std::string &name) { return generated().messages.at(name); }
const std::string &text(const std::string &name) { return generated().texts.at(name); }

// --- the test's own messages: words little-endian, checksums negated sums

void put16(std::string &s, size_t at, u_int v) {
    // The low octet goes first, so the sync word 0x81ff appears on the line as ff 81. The string
    // must already reach to at + 1; nothing is extended here.
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8 & 0xff);
}
void put32(std::string &s, size_t at, u_int32 v) {
    // The low word goes first as well: 0x00010002 is written as 02 00 01 00.
    put16(s, at, v & 0xffff);
    put16(s, at + 2, v >> 16);
}
u_int sum(const std::string &s, size_t from, size_t words) {
    u_int t = 0;
    for (size_t k = 0; k < words; k++)
        t += static_cast<u_char>(s[from + 2 * k]) | static_cast<u_char>(s[from + 2 * k + 1]) << 8;
    // The negated sum makes the words and their checksum add up to 0 modulo 65536. Words 1 and 2
    // sum to 3, which gives fffd. Note that from counts octets while words counts pairs of them.
    return (0u - t) & 0xffff;
}
// A message of id with this payload (an even number of octets).
std::string jmsg(u_int id, const std::string &payload, u_int flags = 0) {
    // The header is five words: sync, id, payload length in words, flags, and a checksum over the
    // four before it. The length does not include the checksum behind the payload.
    std::string m(10, '\0');
    put16(m, 0, 0x81ff);
    put16(m, 2, id);
    put16(m, 4, static_cast<u_int>(payload.size() / 2));
    put16(m, 6, flags);
    put16(m, 8, sum(m, 0, 4));
    // Without a payload there is no second checksum either, and the message is just the 10 octets
    // of the header.
    if (!payload.empty()) {
        m += payload + std::string(2, '\0');
        put16(m, 10 + payload.size(), sum(m, 10, payload.size() / 2));
    }
    return m;
}
std::string gpos(u_int week, u_int32 sweek, u_int invalid = 0) {
    // 98 octets and the 2 of the checksum make the 100 the driver insists on. The offsets below
    // count from the start of the payload, not of the message.
    std::string p(98, '\0');
    put16(p, 8, invalid);
    put16(p, 16, week);
    put32(p, 18, sweek);
    return jmsg(JUPITER_O_GPOS, p);
}
std::string mark(u_int32 sweek, u_int32 count, u_int flags = 3) {
    // 28 octets and the checksum make the required 30. The count is in hundredths of a second. Of
    // the flags, bit 0 marks the time as valid and bit 1 as synchronised to UTC, so the default 3
    // is a good mark.
    std::string p(28, '\0');
    put32(p, 0, count);
    put32(p, 16, sweek);
    put16(p, 26, flags);
    return jmsg(JUPITER_O_PULSE, p);
}

class refclock_jupiter : public Refclock {
protected:
    testsupport::Pulses pulses;
    std::unique_ptr<Pty> line;
    peer *p = nullptr;

    void SetUp() override {
        Refclock::SetUp();
        // The default action of SIGIO ends the process, so it is ignored before any line is
        // opened.
        signal(SIGIO, SIG_IGN);
    }
    void TearDown() override {
        // The base goes first, while the pty still exists; the line is closed after it.
        Refclock::TearDown();
        line.reset();
    }
    jupiter_unit *unit() { return static_cast<jupiter_unit *>(state_of(p)->unit_record); }

    // The receiver's pty at /dev/gps0, with a pulse on it unless pps is
    // false; the clock started.
    peer *start(bool pps = true, int fudge_flags = 0) {
        // The pty and its pulse source must be in place before clock(), because the driver opens
        // the device and sets up PPS during its start.
        line = std::make_unique<Pty>("/dev/gps0");
        EXPECT_TRUE(line->ok());
        if (pps) pulses.source(line->slave_path);
        p = clock("127.127.31.0");
        if (p != nullptr && fudge_flags != 0) fudge(fudge_flags, 0.0);
        return p;
    }
    // A fudge line: the flags and time 2.
    void fudge(int flags, double time2) {
        clock_control_record in{};
        in.fudge_flags = static_cast<u_char>(flags);
        // All four flags are marked as given, so one missing from flags is cleared, not left as it
        // was. Time 1 is not marked, and a test that needs it sets it on the state directly.
        in.have_flags = CLK_HAVEFLAG1 | CLK_HAVEFLAG2 | CLK_HAVEFLAG3 | CLK_HAVEFLAG4 | CLK_HAVETIME2;
        in.fudgetime2 = time2;
        refclock_control(&p->srcadr, &in, nullptr);
    }
    // Octets from the receiver, arrived at t.
    void feed(const std::string &data, l_fp t = lfp(3975345600u)) {
        auto rb = buffer(data, t, p, state_of(p)->io.fd);
        jupiter_receive(rb.get());
    }
    // The driver's clockstats notes: all of them, or those since the last
    // call of notes().
    std::vector<std::string> notes_all() {
        std::vector<std::string> out;
        for (const auto &l : clockstats_lines()) out.push_back(l.substr(l.find(' ') + 1));
        return out;
    }
    std::vector<std::string> notes() {
        std::vector<std::string> all = notes_all();
        // The bound by the present size keeps the range valid should clockstats hold fewer lines
        // than were seen before.
        std::vector<std::string> out(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return out;
    }
    bool noted(const std::string &t) {
        auto all = notes_all();
        return std::find(all.begin(), all.end(), t) != all.end();
    }

private:
    size_t seen_ = 0;
};

std::string config_messages(int platform_row = 5) {
    std::string all;
    for (int k = 1; k <= 4; k++) all += gen("config_" + std::to_string(k));
    // Four messages are common to both platforms. The fifth sets the platform: row 5 is the
    // default, and any other value selects the mobile one.
    return all + (platform_row == 5 ? gen("config_5") : gen("platform_mobile"));
}

// The test's framing is the generator's.
TEST_F(refclock_jupiter, TestMessagesMatchTheGenerator) {
    EXPECT_EQ(hex(gpos(1400, 604805)), hex(gen("gpos_1400")));
    EXPECT_EQ(hex(mark(129601, 100)), hex(gen("mark_1")));
    // The generator's message loses its 10 header octets in front and its 2 checksum octets
    // behind, and jmsg() must put back exactly the same ones.
    const std::string &id = gen("id");
    EXPECT_EQ(hex(jmsg(JUPITER_O_ID, id.substr(10, id.size() - 12))), hex(id));
}

TEST_F(refclock_jupiter, StartSendsTheConfiguration) {
    ASSERT_NE(start(), nullptr) << log.dump();
    refclock_state *pp = state_of(p);
    EXPECT_EQ(p->precision, -18);
    EXPECT_STREQ(pp->description, "Rockwell Jupiter GPS Receiver");
    EXPECT_EQ(std::memcmp(&p->refid, "GPS", 4), 0);
    EXPECT_EQ(hex(line->output()), hex(config_messages()));
    EXPECT_EQ(unit()->want_id, 1);
    EXPECT_EQ(unit()->last_sweek, JUPITER_NO_SWEEK);
    EXPECT_EQ(notes(), std::vector<std::string>{"init receiver"});

    // flag 2: the mobile platform, and the receiver configured again
    fudge(CLK_FLAG2, 0.0);
    // Reading the output empties it, so this is what the change of flag 2 sent: the whole
    // configuration again, not just the platform message.
    EXPECT_EQ(hex(line->output()), hex(config_messages(6)));
    EXPECT_EQ(notes(), (std::vector<std::string>{"mode switch: reset receiver", "init receiver", "mobile platform"}));
    fudge(CLK_FLAG2, 0.0);  // no change: nothing sent
    EXPECT_EQ(line->output(), "");

    // flag 3, the clear edge, which the PPS layer refuses
    fudge(CLK_FLAG2 | CLK_FLAG3, 0.0);
    EXPECT_TRUE(log.contains("refclock_jupiter: invalid capture edge 0")) << log.dump();
}

TEST_F(refclock_jupiter, WithoutPpsTheDriverRunsAndTellsWhyAtEachFudge) {
    ASSERT_NE(start(false), nullptr) << log.dump();
    EXPECT_TRUE(log.contains("refclock_jupiter: time_pps_create failed: Inappropriate ioctl for device"));
    EXPECT_EQ(unit()->pps_handle, nullptr);
    EXPECT_EQ(hex(line->output()), hex(config_messages()));
    fudge(0, 0.3);
    EXPECT_EQ(log.count("refclock_jupiter: time_pps_getcap failed: Bad file descriptor"), 1);
    // A fudge time 2 of 0.3 and one of -0.3 must give the same limit, so the driver drops the
    // sign. The comparison is exact in both halves of the timestamp.
    const l_fp want = dtolfp(0.3);
    EXPECT_TRUE(L_ISEQU(&want, &unit()->early_limit));
    fudge(0, -0.3);
    EXPECT_TRUE(L_ISEQU(&want, &unit()->early_limit));
    // a position and time marks, but no pulse: no sample
    feed(gen("gpos") + gen("mark_1") + gen("mark_2"));
    EXPECT_EQ(state_of(p)->ring_put, state_of(p)->ring_get);
}

TEST_F(refclock_jupiter, FramerSkipsResynchronisesAndEmpties) {
    ASSERT_NE(start(), nullptr);
    notes();
    std::string bad_head = gen("gpos");
    // Octet 8 belongs to the header checksum itself, while octet 20 below lies in the payload, so
    // each message breaks one of the two checks.
    bad_head[8] ^= 1;
    std::string bad_data = gen("gpos");
    bad_data[20] ^= 1;
    std::string too_long = jmsg(1234, "");
    put16(too_long, 4, 600);
    // The changed length would spoil the header checksum, and the message would be refused for
    // that. With a new checksum, the length is the sole reason left.
    put16(too_long, 8, sum(too_long, 0, 4));  // a right checksum
    // The "x" at the end of many inputs is needed because a bare 10-octet message is not taken
    // until another octet follows; it is then the 1 octet left over. After a bad checksum or
    // length the whole buffer is thrown away, so the good mark_1 behind it leaves no note.
    const struct {
        const char *name;
        std::string input;
        std::vector<std::string> notes;
        int left;
    } cases[] = {
        {"ff 00 ff 81: two octets skipped", std::string("\xff\x00", 2) + jmsg(1234, "") + "x",
         {"syncing", "unknown message id 1234"}, 1},
        {"ff ff 81: both of ff ff skipped, and the message with them", std::string(1, '\xff') + jmsg(1234, "") + "x",
         {"syncing"}, 1},
        {"noise before the sync word", "abc" + jmsg(77, "ab") + std::string(1, '\xff'),
         {"syncing", "unknown message id 77"}, 1},
        {"wrong header checksum", bad_head + gen("mark_1"), {"bad header checksum!"}, 0},
        {"wrong payload checksum", bad_data + gen("mark_1"), {"bad payload checksum!"}, 0},
        {"more words than the buffer holds", too_long + gen("mark_1"), {"bad header length (600 words)!"}, 0},
        {"a lone 10-octet message waits", jmsg(1234, ""), {}, 10},
        {"part of a message waits", gen("gpos").substr(0, 60), {}, 60},
        {"position of a wrong length", jmsg(JUPITER_O_GPOS, std::string(90, '\0')) + "x", {"gpos: len 92 != 100"}, 1},
        {"identification of a wrong length", jmsg(JUPITER_O_ID, "ab") + "x", {"id: len 4 != 108"}, 1},
        {"time mark of a wrong length", jmsg(JUPITER_O_PULSE, "abcd") + "x", {"pulse: len 6 != 30"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Octets left over from the case before would otherwise stand in front of this input.
        unit()->rx_len = 0;
        feed(c.input);
        EXPECT_EQ(notes(), c.notes);
        EXPECT_EQ(unit()->rx_len, c.left);
    }
    EXPECT_EQ(state_of(p)->badformat, 3u);
    // the lone 10-octet message is taken with the next octet
    unit()->rx_len = 0;
    feed(jmsg(1234, ""));
    feed("z");
    EXPECT_EQ(notes(), std::vector<std::string>{"unknown message id 1234"});
    // input past 1024 octets is dropped
    unit()->rx_len = 0;
    // 0x81 without ff before it is no sync word, so nothing here can be taken as a message.
    feed(std::string(2000, '\x81'));
    EXPECT_LE(unit()->rx_len, JUPITER_RX_BUF);
}

TEST_F(refclock_jupiter, PositionGivesTheWeek) {
    ASSERT_NE(start(), nullptr);
    notes();
    feed(gen("gpos_1400"));
    // The message says week 1400 and second 604805. A week has 604800 seconds, so the driver
    // carries one over: week 1401, second 5.
    EXPECT_EQ(unit()->fix_week, 1401u);
    EXPECT_EQ(unit()->fix_sweek, 5u);
    EXPECT_EQ(notes(), std::vector<std::string>{text("gpos_1400")});
    feed(gpos(1400, 100, 1));
    // An invalid solution also discards the week known before; 0 stands for no week.
    EXPECT_EQ(unit()->fix_week, 0u);
    EXPECT_EQ(notes(), std::vector<std::string>{"gpos: Navigation solution not valid"});
}

TEST_F(refclock_jupiter, TimeMarksFollowTheWeek) {
    ASSERT_NE(start(), nullptr);
    // the week of the first mark, from the position's
    const struct {
        u_int32 fix_sweek, s;
        int week;
    } weeks[] = {{604790, 10, 1401}, {10, 604790, 1399}, {300000, 300005, 1400}};
    for (const auto &c : weeks) {
        SCOPED_TRACE(c.s);
        feed(gpos(1400, c.fix_sweek));
        feed(mark(c.s, 0));
        EXPECT_EQ(unit()->mark_week, static_cast<u_int>(c.week));
    }
    // no position: no week
    notes();
    // Configuring the receiver makes the driver forget its position and its last mark, which also
    // gives each pair below a fresh start.
    jupiter_config(unit());
    feed(mark(5, 0));
    EXPECT_TRUE(noted("pulse: jupiter_parse_t: Unknown gweek"));

    const struct {
        u_int32 a, b;
        const char *note;
    } pairs[] = {
        {604799, 0, "NEW gps week 1401"},
        {5, 5, "gps sweek not incrementing (5)"},
        {5, 8, "gps sweek jumped (was 5, now 8)"},
    };
    for (const auto &c : pairs) {
        SCOPED_TRACE(c.note);
        jupiter_config(unit());
        feed(gpos(1400, c.a));
        // The first mark sets the second that the next one is compared with; its own notes are
        // dropped before the second mark comes.
        feed(mark(c.a, 0));
        notes();
        feed(mark(c.b, 0));
        auto n = notes();
        EXPECT_EQ(n.front(), c.note);
        EXPECT_EQ(n.size(), 2u);  // and the UTC line
    }
    // flags: not valid, not synchronised
    feed(mark(10, 0, 2));
    EXPECT_TRUE(noted("pulse: time mark not valid"));
    feed(mark(11, 0, 1));
    EXPECT_TRUE(noted("pulse: time mark not sync'ed to UTC"));
    EXPECT_EQ(state_of(p)->current_status, clk_bad_time);
}

TEST_F(refclock_jupiter, PulseCounterStepsOfTheFirmwareBugAreIgnored) {
    ASSERT_NE(start(), nullptr);
    feed(gpos(2450, 129600));
    feed(mark(129601, 100));
    notes();
    feed(mark(129602, 121));  // 0.21 s on
    EXPECT_EQ(notes(), std::vector<std::string>{"avoided firmware bug (stime 1.21, laststime 1.00)"});
    EXPECT_EQ(unit()->last_sweek, 129601u);  // the mark was not taken
    // The refused mark left last_sweek at 129601, so the same second can come again and be taken
    // as the next one rather than as a repeat.
    feed(mark(129602, 143));  // 0.22 s on
    EXPECT_EQ(unit()->last_sweek, 129602u);
}

TEST_F(refclock_jupiter, FirstSamplePairsAMarkWithTheNextPulse) {
    ASSERT_NE(start(), nullptr);
    auto &src = pulses.source(line->slave_path);
    refclock_state *pp = state_of(p);
    // Time 1 is added to each offset. It is set directly because fudge() passes on time 2 alone.
    pp->fudgetime1 = 0.05;
    p->reach = 0xff;
    const time_t second = 1797854400;  // 2026-12-21 12:00:00, week 2450 + 129600 s
    // The second argument is in microseconds: the pulses come at 12:00:00.002 and 12:00:01.003.
    src.pulse(second, 2000, 1).pulse(second + 1, 3000, 2);
    // 2208988800 is the number of seconds from 1900, where NTP time begins, to 1970, where time_t
    // does.
    const l_fp arrival1 = lfp(static_cast<u_int32>(second + 2208988800u), 0x4ccccccd);  // + 0.3 s
    const l_fp arrival2 = lfp(static_cast<u_int32>(second + 1 + 2208988800u), 0x4ccccccd);
    feed(gen("gpos"), arrival1);
    refclock_transmit(p);  // the poll the sample is handed to
    recorded().clear();
    feed(gen("mark_1"), arrival1);
    EXPECT_TRUE(recorded().samples.empty());  // the first mark labels the next pulse
    feed(gen("mark_2"), arrival2);
    ASSERT_EQ(recorded().samples.size(), 1u) << log.dump();
    // 12:00:01 (the first mark) against the pulse at 12:00:01.003
    EXPECT_NEAR(recorded().samples[0].offset, 0.05 - 0.003, 1e-9);
    EXPECT_TRUE(noted(text("mark_2")));
    EXPECT_EQ(pp->hour, 12);
    EXPECT_EQ(pp->second, 1);
    EXPECT_EQ(pp->day, 355);
    EXPECT_EQ(pp->current_status, clk_unspec);
    EXPECT_EQ(unit()->poll_pending, 0);
    // an early message (within fudge time 2 of its pulse) belongs to the next second
    fudge(0, 0.5);
    src.pulse(second + 2, 0, 3);
    // The message arrives at 12:00:02.25, a quarter of a second after its pulse and within the
    // limit of 0.5. It is therefore counted to second 3, which is also the second its mark names.
    feed(mark(129603, 300), lfp(static_cast<u_int32>(second + 2 + 2208988800u), 0x40000000));
    EXPECT_EQ(pp->last_receive.l_ui, static_cast<u_int32>(second + 3 + 2208988800u));
}

TEST_F(refclock_jupiter, SilentReceiverIsAskedAgainAndReconfigured) {
    ASSERT_NE(start(), nullptr);
    line->output();
    // This identification answers the question of the start. It clears want_id and sends nothing,
    // as the empty output after the next two polls shows.
    feed(gen("id"));
    EXPECT_TRUE(noted(text("id")));
    EXPECT_TRUE(log.contains("jupiter_receive: " + text("id"))) << log.dump();
    EXPECT_EQ(unit()->want_id, 0);
    refclock_transmit(p);
    refclock_transmit(p);
    EXPECT_EQ(state_of(p)->noreply, 0u);
    EXPECT_EQ(line->output(), "");
    refclock_transmit(p);  // two polls without a message
    EXPECT_EQ(state_of(p)->noreply, 1u);
    // The driver sends this one message, not the full set, and waits to see whether the receiver
    // answers.
    EXPECT_EQ(hex(line->output()), hex(gen("config_2")));
    EXPECT_EQ(state_of(p)->polls, 3u);
    // the answer: the receiver is configured again, the input behind it dropped
    notes();
    // The identification now comes after a silence, so it leads to a full configuration. The
    // position in the same read is older than that and must not give a week.
    feed(gen("id") + gen("gpos"));
    EXPECT_EQ(hex(line->output()), hex(config_messages()));
    EXPECT_EQ(notes(), (std::vector<std::string>{text("id"), "reset receiver", "init receiver"}));
    EXPECT_EQ(unit()->rx_len, 0);
    EXPECT_EQ(unit()->fix_week, 0u);
}

TEST_F(refclock_jupiter, ShutdownClosesTheLine) {
    ASSERT_NE(start(), nullptr);
    // The descriptor is noted first, because the state that holds it is gone after unpeer().
    const int fd = state_of(p)->io.fd;
    ASSERT_NE(fcntl(fd, F_GETFD), -1);
    unpeer(p);
    // The peer no longer exists, so the fixture must not keep a pointer to it.
    p = nullptr;
    // F_GETFD fails on a closed descriptor. It succeeded before the shutdown, so the shutdown
    // closed it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
