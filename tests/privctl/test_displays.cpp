// privctl's displays against records built octet by octet at the wire
// layout's offsets and served over the socket pair: the edge cases of each display
// (the byte-exact layouts of whole displays are the end-to-end goldens).
#include <arpa/inet.h>
#include <sstream>

#include "displays.h"
#include "fixed_clock.h"
#include "privctl_test.h"
#include "records.h"

namespace {

using privtest::Bytes;
using privtest::Packet;
using privtest::PrivctlState;
using privtest::put16;
using privtest::put32;
using privtest::Request;

// The four octets stay in network order, as they stand on the wire. The result of inet_pton is not
// looked at, so the text must be a valid dotted quad.
Bytes ip4(const char *text)
{
    Bytes b(4, '\0');
    inet_pton(AF_INET, text, b.data());
    return b;
}

u_int32 ip4h(const char *text) { return privtest::get32(ip4(text), 0); }

// An empty line is kept as an empty string and the final newline adds no entry, so "a\n\nb\n"
// gives three. Tests can therefore count blank separator lines.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class privctl_displays : public PrivctlState {
protected:
    // Every request is answered with these records (of request req); the
    // requests are kept.
    void records(int req, const std::vector<Bytes> &recs)
    {
        // The records are captured by copy because the function runs when a request arrives, after
        // the caller's temporary list is gone.
        answer([req, recs](const Request &r, size_t) {
            // The reply echoes the implementation of the request, so the same records serve a
            // command before and after it falls back to the older one.
            auto out = privtest::reply(req, recs, 0, r.impl());
            // A request with another number gets error 2, "not implemented". Tests of a fallback
            // between requests rely on this.
            if (r.req() != req)
                out = {Packet{.req = r.req(), .impl = r.impl(), .err = 2}};
            return out;
        });
    }
};

// A peer summary record with its address, polls, flags and mode.
Bytes summary(const char *src, int hpoll, int ppoll, int flags = 0, int hmode = 3, bool v6 = false)
{
    Bytes r(72, '\0');
    put32(r, 4, ip4h(src));
    r[10] = 2;
    // The polls are signed exponents: -3 is stored as the octet 0xfd and has to be read back as
    // -3.
    r[11] = static_cast<char>(hpoll);
    r[12] = static_cast<char>(ppoll);
    r[13] = static_cast<char>(0377);
    r[14] = static_cast<char>(flags);
    r[15] = static_cast<char>(hmode);
    // The word at offset 32 selects the address: when it is 1 the 16 octets at offset 56 count and
    // the IPv4 field at offset 4 does not.
    put32(r, 32, v6 ? 1 : 0);
    if (v6)
        r[56 + 15] = 1;  // ::1
    return r;
}

TEST_F(privctl_displays, PeersPollColumnAndMarks)
{
    // The exponent shown is the smaller of the two polls, held between 3 and 17. So 10 and 6 give
    // 64, 2 and 2 are raised to 8, 20 and 18 are cut to 131072, and -3 and 4 give 8. The flags and
    // modes differ per record so that the two commands disagree on the mark.
    records(REQ_PEER_LIST_SUM, {summary("10.0.0.1", 10, 6, 0x2), summary("10.0.0.2", 2, 2, 0, 1),
                                summary("10.0.0.3", 20, 18, 0x80, 6),
                                summary("10.0.0.4", -3, 4, 0x40, 9)});
    run({"peers", "dmpeers"});
    const auto got = lines(out.text());
    // Each command prints two heading lines and four rows, so the rows are at 2 to 5 and at 8 to
    // 11.
    ASSERT_EQ(12u, got.size()) << out.text();
    std::vector<std::string> poll_marks;  // the mark and the poll column
    for (size_t i : {2u, 3u, 4u, 5u, 8u, 9u, 10u, 11u}) {
        // The mark touches the address and may itself be a blank, so it is cut off before the
        // fields are split at blanks.
        std::istringstream fields(got[i].substr(1));
        std::string remote, local, st, poll;
        fields >> remote >> local >> st >> poll;
        poll_marks.push_back(got[i].substr(0, 1) + poll);
    }
    // peers takes its mark from the mode unless flag 0x2 is set, while dmpeers goes by the flags.
    // The third record, mode 6 with flag 0x80, is "~" in the first and "+" in the second.
    EXPECT_EQ((std::vector<std::string>{"*64", "+8", "~131072", " 8", "*64", " 8", "+131072",
                                        ".8"}),
              poll_marks);
    EXPECT_EQ("", err.text());
}

TEST_F(privctl_displays, VersionFilterKeepsOnlyThatFamily)
{
    records(REQ_PEER_LIST_SUM, {summary("10.0.0.1", 6, 6), summary("0.0.0.0", 6, 6, 0, 3, true)});
    run({"peers -6"});
    const auto six = lines(out.text());
    // Two heading lines and one row: the IPv4 record was received but not shown.
    ASSERT_EQ(3u, six.size());
    EXPECT_EQ("=::1 ", six[2].substr(0, 5));
    stop();
    records(REQ_PEER_LIST_SUM, {summary("10.0.0.1", 6, 6)});
    // A fresh stream, because out still holds the first command's text and the whole output is
    // compared here.
    querytest::MemStream o;
    interp_stdout = o.fp();
    run({"peers -6"});
    // The heading is printed even when the filter leaves no row.
    EXPECT_EQ("     remote           local      st poll reach  delay   offset    disp\n" +
                  std::string(71, '=') + "\n",
              o.text());
    // The stream has to be put back before o is destroyed, or interp_stdout would point at a
    // closed one.
    interp_stdout = out.fp();
}

TEST_F(privctl_displays, RestrictionFlagsByName)
{
    // The record left at zero stands for an entry without restrictions, which prints the word
    // "none" instead of an empty column.
    Bytes none(56, '\0'), some(56, '\0');
    put32(some, 0, ip4h("10.0.0.0"));
    put32(some, 4, ip4h("255.0.0.0"));
    put32(some, 8, 5);
    // The flags are at offset 12 and the match flags at offset 14. The match flag 0x2000 is named
    // first, so the row reads ntpport before ignore and noquery.
    put16(some, 12, 0x1 | 0x40);
    put16(some, 14, 0x2000);
    records(REQ_GET_RESTRICT, {none, some});
    run({"reslist"});
    auto got = lines(out.text());
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("0.0.0.0         0.0.0.0                 0  none", got[2]);
    EXPECT_EQ("10.0.0.0        255.0.0.0               5  ntpport, ignore, noquery", got[3]);
    // an older server's bits have the older names
    impl_ver = IMPL_XNTPD_OLD;
    // Bit 0x40 shows the difference: it is notrap here but noquery in the row above.
    EXPECT_STREQ("ntpport, ignore, notrap", res_flags_text(0x2000, 0x41, IMPL_XNTPD_OLD));
    // 0x118 is 0x100, 0x10 and 0x8. By the newer table these bits would read nopeer, notrap,
    // version.
    EXPECT_STREQ("noquery, nomodify, limited", res_flags_text(0, 0x118, IMPL_XNTPD_OLD));
    // the same rows in the same order as the library's
    const char *v3[] = {"ignore", "noserve", "notrust", "noquery", "nomodify", "nopeer",
                        "notrap", "lptrap", "limited", "version", "kod", "flake"};
    // The bits do not rise with the rows: 0x10 comes after 0x80. The comparison is by position, so
    // a reordered table fails even with the right pairs.
    const u_int32 v3bits[] = {0x1, 0x2, 0x4, 0x40, 0x80, 0x10, 0x100, 0x200, 0x20, 0x8, 0x400, 0x1000};
    // An ASSERT, because the loop below would index past a shorter table.
    ASSERT_EQ(12u, resflagsV3.count);
    for (size_t i = 0; i < 12; i++) {
        EXPECT_STREQ(v3[i], resflagsV3.rows[i].string);
        EXPECT_EQ(v3bits[i], resflagsV3.rows[i].code);
    }
    ASSERT_EQ(3u, resmflags.count);
    EXPECT_STREQ("source", resmflags.rows[2].string);
}

TEST_F(privctl_displays, CountAndSizeChecksEndTheCommand)
{
    // A wrong item count is reported on the output stream and a wrong size on the error stream. A
    // command that accepts two record sizes complains once for each: 300 octets are refused as 280
    // and then as 240.
    struct Case {
        const char *line;
        int req;
        std::vector<Bytes> recs;
        const char *out, *err;
    } cases[] = {
        {"showpeer 10.0.0.1", REQ_PEER_INFO, {Bytes(300, '\0')}, "",
         "***Incorrect item size returned by remote host (300 should be 280)\n"
         "***Incorrect item size returned by remote host (300 should be 240)\n"},
        {"sysinfo", REQ_SYS_INFO, {Bytes(80, '\0'), Bytes(80, '\0')},
         "Expected one item in response, got 2\n", ""},
        {"sysinfo", REQ_SYS_INFO, {Bytes(84, '\0')}, "",
         "***Incorrect item size returned by remote host (84 should be 80)\n"
         "***Incorrect item size returned by remote host (84 should be 56)\n"},
        {"sysstats", REQ_SYS_STATS, {Bytes(48, '\0')}, "",
         "***Incorrect item size returned by remote host (48 should be 44)\n"},
        {"traps", REQ_GET_TRAPS, {}, "No data returned in response to query\n", ""},
        {"iostats", REQ_IO_STATS, {}, "No data returned in response to query\n", ""},
        {"monlist", REQ_MON_GETLIST_1, {Bytes(80, '\0')}, "",
         "***Incorrect item size returned by remote host (80 should be 48)\n"},
    };
    for (const Case &c : cases) {
        // New streams for each case, so the exact texts are not mixed with those of the case
        // before.
        querytest::Streams s;
        records(c.req, c.recs);
        docmd(c.line);
        stop();
        EXPECT_EQ(c.out, s.out.text()) << c.line;
        EXPECT_EQ(c.err, s.err.text()) << c.line;
    }
}

TEST_F(privctl_displays, PeerRequestsCarryAddressItemsAndFallBack)
{
    // implementation 3 refused: the items again in the older layout
    answer([](const Request &r, size_t) {
        // Error 1 makes the command build its items once more, now for implementation 2.
        if (r.impl() == IMPL_XNTPD)
            return std::vector<Packet>{{.req = r.req(), .impl = r.impl(), .err = 1}};
        return privtest::reply(REQ_PEER_STATS, {Bytes(80, '\0')}, 0, IMPL_XNTPD_OLD);
    });
    // The port is kept in network order and goes into each item as 007b.
    s_port = htons(123);
    run({"pstats 10.0.0.1 192.0.2.9"});
    const std::vector<Request> sent = requests();
    ASSERT_EQ(2u, sent.size());
    // Octet 0x17 is version 2 with mode 7, followed by the authentication octet, implementation 3
    // and request 3. Then come two items of 0x20, that is 32 octets.
    EXPECT_EQ("17000303" "00020020", privtest::hex(sent[0].raw.substr(0, 8)));
    // One item is four octets of address, two of port and 26 zero octets. The 32 zeros appended
    // are hex digits, so they stand for 16 octets.
    EXPECT_EQ("0a000001007b0000" "0000000000000000" + std::string(32, '0') +
                  "c0000209007b0000" "0000000000000000" + std::string(32, '0'),
              privtest::hex(sent[0].raw.substr(8, 64)));
    // The older item is the first eight octets of the newer one, hence the item size 8.
    EXPECT_EQ("17000203" "00020008" "0a000001007b0000" "c0000209007b0000",
              privtest::hex(sent[1].raw.substr(0, 24)));
    EXPECT_EQ("", err.text());
    EXPECT_EQ("remote host:          0.0.0.0", lines(out.text())[0]);

    // now at implementation 2: an IPv6 address cannot be asked for
    querytest::MemStream e;
    interp_stderr = e.fp();
    // One IPv6 address refuses the whole line, even behind a valid IPv4 address.
    run({"showpeer ::1", "pstats 10.0.0.1 ::1"});
    EXPECT_EQ("***Server doesn't understand IPv6 addresses\n"
              "***Server doesn't understand IPv6 addresses\n",
              e.text());
    // The two requests sent earlier were already taken by the first requests() call, so an empty
    // list means neither line sent anything.
    EXPECT_TRUE(requests().empty());
    interp_stderr = err.fp();
}

TEST_F(privctl_displays, LoopinfoAsksForItsWordsFirst)
{
    records(REQ_LOOP_INFO, {Bytes(24, '\0')});
    // "twolines" is not a known word and is answered with the question before a request is made.
    // That leaves two requests for three commands, and the five output lines come from the two
    // accepted words.
    run({"loopinfo twolines", "loopinfo multiline", "loopinfo oneline"});
    EXPECT_EQ("How many lines?\n", err.text());
    EXPECT_EQ(2u, requests().size());
    EXPECT_EQ(5u, lines(out.text()).size());
}

TEST_F(privctl_displays, MonitorListFallsBackSilently)
{
    Bytes list0(48, '\0');
    // The values differ so that each column can be told apart: count 7, port 123, mode 3 and
    // version 4.
    put32(list0, 12, 7);
    put32(list0, 16, ip4h("10.0.0.5"));
    put16(list0, 20, 123);
    list0[22] = 3;
    list0[23] = 4;
    records(REQ_MON_GETLIST, {list0});
    run({"monlist", "monlist 1"});
    const std::vector<Request> sent = requests();
    ASSERT_EQ(3u, sent.size());
    // Plain monlist asks with 42, is refused by records() and goes on to 20, which is answered.
    // With the argument 1 it asks with 42 only, and the refusal is shown.
    EXPECT_EQ((std::vector<int>{42, 20, 42}),
              (std::vector<int>{sent[0].req(), sent[1].req(), sent[2].req()}));
    EXPECT_EQ("     address               port     count mode ver rstr avgint  lstint\n" +
                  std::string(79, '=') + "\n" +
                  "10.0.0.5                    123         7    3  4         0         0         0\n",
              out.text());
    EXPECT_EQ("***Server doesn't implement this request\n", err.text()) << "monlist 1 is not quiet";
}

TEST_F(privctl_displays, SingleRecordVectors)
{
    Bytes sys(80, '\0');
    sys[6] = 1;
    // Four octets are copied, so the field is three letters and a NUL, which ends the text inside
    // the brackets.
    std::memcpy(&sys[16], "GPS\0\x1b", 4);
    sys[32] = 0x02;
    Bytes sys2 = sys;
    // The escape octet is shown as a dot, so a reference ID cannot send control sequences to the
    // terminal.
    std::memcpy(&sys2[16], "\x1b[2J", 4);

    Bytes bug(332, '\0');
    bug[4] = 3;
    bug[5] = 5;
    put16(bug, 6, 0x2);  // the second value signed
    // 0xfffffffe reads as -2 once its bit in the signed mask at offset 6 is set.
    put32(bug, 12 + 4, 0xfffffffe);
    put32(bug, 8, 0x1);  // the first time an interval
    Bytes many = bug;
    // The counts exceed what a record holds. After 12 octets of header, the other 320 are 16
    // values of four octets and 32 times of eight. The display prints the count as received but
    // lists no more than that: four lines of values and 16 of times.
    many[4] = static_cast<char>(200);
    many[5] = static_cast<char>(200);

    Bytes kern(60, '\0');
    put16(kern, 16, 0x0041);
    Bytes clock(52, '\0');
    clock[4] = 99;

    struct Case {
        const char *line;
        int req;
        Bytes rec;
        std::vector<std::string> want;  // lines that must be there, in order
        size_t nlines;
    } cases[] = {
        {"sysinfo", REQ_SYS_INFO, sys, {"reference ID:         [GPS]", "system flags:         auth "}, 14},
        {"sysinfo", REQ_SYS_INFO, sys2, {"reference ID:         [.[2J]"}, 14},
        {"clkbug 127.127.1.0", REQ_GET_CLKBUGINFO, bug, {"values: 3", "times: 5"}, 7},
        {"clkbug 127.127.1.0", REQ_GET_CLKBUGINFO, many, {"values: 200", "times: 200"}, 1 + 1 + 4 + 1 + 16},
        {"kerninfo", REQ_GET_KERNEL, kern,
         {"status:               0041  pll unsync", "frequency tolerance:  0 ppm"}, 8},
        {"clockstat 127.127.1.0", REQ_GET_CLOCKINFO, clock, {"clock type:           unknown type (99)"}, 14},
        {"memstats", REQ_MEM_STATS, Bytes(148, '\1'), {}, 6 + 16},
    };
    for (const Case &c : cases) {
        querytest::MemStream o;
        interp_stdout = o.fp();
        records(c.req, {c.rec});
        docmd(c.line);
        stop();
        const auto got = lines(o.text());
        EXPECT_EQ(c.nlines, got.size()) << c.line << "\n" << o.text();
        // The search position only moves forward, which is what enforces the order of the wanted
        // lines.
        size_t at = 0;
        for (const std::string &w : c.want) {
            while (at < got.size() && got[at] != w)
                at++;
            EXPECT_LT(at, got.size()) << c.line << ": no " << w << "\n" << o.text();
        }
        // The record with the counts of 200 starts with the same command, so the count octet tells
        // the two apart.
        if (std::string(c.line).starts_with("clkbug") && c.rec[4] == 3) {
            // one line of values, three of times: two, two and one
            EXPECT_EQ("           0          -2           0", got[2]);
            EXPECT_EQ(17u + 22u + 37u, got[4].size());
            EXPECT_EQ(37u, got[6].size());
        }
        if (c.req == REQ_GET_KERNEL) {
            EXPECT_EQ(c.want.back(), got.back());
        }
        if (c.req == REQ_MEM_STATS) {
            // Six lines precede the table. Its 128 one-octet counters, eight to a line, make the
            // other 16.
            EXPECT_EQ("hash table counts:      1   1   1   1   1   1   1   1", got[6]);
        }
    }
    interp_stdout = out.fp();
    EXPECT_EQ("", err.text());
}

TEST_F(privctl_displays, ListRecordVectors)
{
    Bytes peer(32, '\0');
    put32(peer, 0, ip4h("10.0.0.1"));
    peer[6] = 12;  // no such mode
    records(REQ_PEER_LIST, {peer});
    run({"listpeers"});
    EXPECT_EQ("mode#12   10.0.0.1\n", out.text());
    stop();

    std::vector<Bytes> traps;
    for (int i = 1; i <= 3; i++) {
        Bytes t(64, '\0');
        put32(t, 4, ip4h("10.0.0.0") + i);
        put16(t, 8, 18447);
        put32(t, 24, i == 1 ? 0x4 : i == 2 ? 0x2 : 0);
        traps.push_back(t);
    }
    querytest::MemStream o;
    interp_stdout = o.fp();
    records(REQ_GET_TRAPS, traps);
    run({"traps"});
    const auto got = lines(o.text());
    ASSERT_EQ(14u, got.size());
    EXPECT_EQ("address 10.0.0.1, port 18447", got[0]);
    EXPECT_EQ("interface: wildcard, configured", got[1]);
    EXPECT_EQ("", got[4]);
    EXPECT_EQ("interface: wildcard, low priority", got[6]);
    EXPECT_EQ("", got[9]);
    EXPECT_EQ("address 10.0.0.3, port 18447", got[10]);
    EXPECT_EQ("interface: wildcard, normal priority", got[11]);
    interp_stdout = out.fp();
}

TEST_F(privctl_displays, InterfaceListIsSignedWithoutFallback)
{
    run({"keyid 0"});  // the request goes out unsigned, as asked
    answer([](const Request &r, size_t) {
        return std::vector<Packet>{{.req = r.req(), .impl = r.impl(), .err = 1}};
    });
    run({"ifstats"});
    const std::vector<Request> sent = requests();
    // Error 1 elsewhere leads to a second try under implementation 2. Here a single request is
    // sent and impl_ver stays as it was.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(REQ_IF_STATS, sent[0].req());
    EXPECT_EQ(IMPL_XNTPD, impl_ver);
    EXPECT_EQ("", out.text());

    // authenticated when a key is set: the request bit
    run({"keyid 3", "passwd abc"});
    Bytes ifr(136, '\0');
    // The address fields are 16 octets apart, and an IPv4 address fills the first four.
    put32(ifr, 0, ip4h("10.0.0.1"));
    put32(ifr, 16, ip4h("10.255.255.255"));
    put32(ifr, 32, ip4h("255.0.0.0"));
    // The fifth octet is a control character, which the name column shows as a dot.
    std::memcpy(&ifr[52], "eth0\x07", 5);
    put32(ifr, 84, 0x21);
    ifr[131] = 2;
    records(REQ_IF_STATS, {ifr});
    run({"ifstats"});
    EXPECT_TRUE(requests()[0].auth());
    const auto got = lines(out.text());
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ(std::string(114, '='), got[1]);
    // One interface takes three lines, with the address, mask and broadcast address right-aligned
    // to the same 48 columns: 40 + 8, 39 + 9 and 34 + 14. The letters A, M and B tell them apart.
    EXPECT_EQ(" 0 + " + std::string(40, ' ') + "10.0.0.1 A E        eth0. 021   0  0     0     0"
              "     0  0   0       0",
              got[2]);
    EXPECT_EQ("     " + std::string(39, ' ') + "255.0.0.0 M", got[3]);
    EXPECT_EQ("     " + std::string(34, ' ') + "10.255.255.255 B", got[4]);
}

}  // namespace
