// Names of codes, status bits, status words and clock types.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "names.h"
#include "test_paths.h"

namespace names_test {

TEST(CodeNames, ListedAndUnlistedCodes)
{
    struct Case {
        std::string got;
        const char *want;
    };
    const Case cases[] = {
        {getcode(12, sync_codes), "sync_12"},
        {getcode(5, leap_codes), "leap_5"},
        {getcode(6, select_codes), "sel_sys.peer"},
        {getcode(-7, clock_codes), "clk_-7"},
        {eventstr(0x80 + 2), "demobilize"},
        {eventstr(0x100 + 9), "certificate_not_verified"},
        {eventstr(0x100 + 14), "bad_or_missing_group key"},
        {eventstr(0x100 + 16), "_16"},
        {eventstr(5), "clock_sync"},
        {eventstr(15), "stale_leapsecond_values"},
        {eventstr(16), "_16"},
        {eventstr(0x80), "_0"},
        {eventstr(0x80 + 15), "interleave_error"},
        {ceventstr(6), "clk_bad_time"},
        {ceventstr(7), "clk_7"},
        {getevents(0), "no events"},
        {getevents(1), "1 event"},
        {getevents(15), "15 events"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, c.got);
}

TEST(BitNames, InTableOrderWithTheirSeparators)
{
    struct Case {
        std::string got;
        const char *want;
    };
    const Case cases[] = {
        {res_access_flags(0x0081), "ignore nomodify"},
        {res_access_flags(0), ""},
        {res_access_flags(0x1ff8 & ~0x0800), "noquery nomodify nopeer notrap lptrap limited "
                                             "version kod flake"},
        {res_access_flags(0x0800), ""},
        {res_match_flags(0x7000), "ntpport interface source"},
        {res_match_flags(0x4000), "source"},
        {peer_st_flags(0x9f), "conf, reach, bcast"},
        {peer_st_flags(0xf8), "conf, authenb, auth, reach, bcast"},
        {k_st_flags(0x2041), "pll unsync"},
        {k_st_flags(0x1fff), "pll ppsfreq ppstime fll ins del unsync freqhold ppssignal "
                             "ppsjitter ppswander ppserror clockerr"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, c.got);
}

TEST(BitNames, OverflowGivesErrorTextAndKeepsErrno)
{
    const std::string longname(70, 'x');
    const bittab wide[] = {{0x1, longname.c_str()}, {0x2, longname.c_str()}};
    errno = 4321;
    EXPECT_STREQ("decode_bitflags() can't decode 0x3 in 128 bytes",
                 decode_bitflags(0x3, " ", wide, COUNTOF(wide)));
    EXPECT_EQ(4321, errno);
    EXPECT_EQ(longname, decode_bitflags(0x1, " ", wide, COUNTOF(wide)));
}

TEST(StatusWords, DocumentedWordsAndOtherTypes)
{
    EXPECT_STREQ("leap_none, sync_ntp, 1 event, clock_sync", statustoa(1, 0x0615));
    EXPECT_STREQ("conf, reach, sel_sys.peer, 1 event, reachable", statustoa(2, 0x9614));
    EXPECT_STREQ("conf, reach, sel_sys.peer, 1 event", statustoa(2, 0x9610));
    EXPECT_STREQ("3 events, clk_bad_date", statustoa(3, 0x0035));
    EXPECT_STREQ("no events, clk_9", statustoa(3, 0x0009));
    EXPECT_STREQ("", statustoa(0, 0x0615));
    EXPECT_STREQ("", statustoa(4, 0x0615));
}

// The same table is decoded by tshark in tests/e2e/test_status_words.py.
TEST(StatusWords, AgreeWithTheSharedFixture)
{
    std::ifstream in(testsupport::source_path("tests/libntp/data/status_words.txt"));
    ASSERT_TRUE(in) << "fixture missing";
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        int type;
        unsigned word;
        ls >> type >> std::hex >> word;
        std::string text;
        std::getline(ls >> std::ws, text);
        EXPECT_EQ(text, statustoa(type, static_cast<int>(word))) << line;
        checked++;
    }
    EXPECT_GT(checked, 10);
}

TEST(ClockTypes, TableShapeAndNames)
{
    int rows = 0;
    while (clktypes[rows].code != -1)
        rows++;
    ASSERT_EQ(46, rows);
    EXPECT_EQ(nullptr, clktypes[46].clocktype);
    EXPECT_EQ(nullptr, clktypes[46].abbrev);
    for (int t = 0; t < rows; t++) {
        const std::string desc = clktypes[t].clocktype;
        const std::string suffix = "(" + std::to_string(t) + ")";
        EXPECT_EQ(suffix, desc.substr(desc.size() - suffix.size())) << desc;
        const bool unused = (t == 15 || t == 23 || t == 24 || t == 25);
        EXPECT_EQ(unused ? 0 : t, clktypes[t].code) << t;
        if (unused) {
            EXPECT_STREQ("NOT_USED", clktypes[t].abbrev);
            EXPECT_EQ("not used " + suffix, desc);
        }
    }
    EXPECT_STREQ("HP 58503A GPS Time & Frequency Receiver (26)", clktypes[26].clocktype);
    EXPECT_STREQ("NeoClock4X DCF77 / TDF receiver (44)", clktypes[44].clocktype);

    for (int t : {15, 23, 24, 25, 46, -1, 1000})
        EXPECT_EQ(nullptr, clockname(t)) << t;
    EXPECT_STREQ("UNKNOWN", clockname(0));
    EXPECT_STREQ("LOCAL", clockname(1));
    EXPECT_STREQ("SHM", clockname(28));
    EXPECT_STREQ("PCI_TSYNC", clockname(45));
}

} // namespace names_test
