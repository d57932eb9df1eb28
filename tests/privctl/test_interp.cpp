// The command interpreter with privctl's profile and real tables: the
// tokenizer, argument conversion with the family switch, extra words,
// the built-in commands that differ from varquery's, usage and help.
#include <fstream>
#include <sstream>

#include "builtins.h"
#include "config.h"
#include "displays.h"
#include "privctl_test.h"

namespace {

using privtest::PrivctlState;
using querytest::calls;

// Tests that call recording() run lines through copies of the operational rows whose handlers only
// note the call. The others use the tables the base fixture has set up.
class privctl_interp : public PrivctlState {
protected:
    void SetUp() override
    {
        PrivctlState::SetUp();
        // The list of calls is shared by all tests of the program, so it is emptied here.
        calls.clear();
        opcmd_rows = querytest::recording(opcmds);
        // A copy is changed, so privctl_profile itself keeps its real handlers. The copy points
        // into opcmd_rows, which must therefore not be resized afterwards.
        profile = privctl_profile;
        profile.opcmds = opcmd_rows.data();
        // With no default family, the family seen after a command comes from its own switch alone.
        ai_fam_default = AF_UNSPEC;
    }
    // The operational commands recorded instead of run.
    void recording() { interp_use(&profile); }
    std::vector<command_entry> opcmd_rows;
    interp_profile profile;
};

TEST_F(privctl_interp, BuiltinsHoldThe13RowsInOrder)
{
    std::vector<std::string> names;
    // The table has no count: a row with a null keyword ends it.
    for (const command_entry *row = builtins; row->keyword != nullptr; row++)
        names.push_back(row->keyword);
    EXPECT_EQ((std::vector<std::string>{"?", "help", "timeout", "delay", "host", "passwd",
                                        "hostnames", "debug", "quit", "exit", "keyid", "keytype",
                                        "version"}),
              names);
}

TEST_F(privctl_interp, OperationalCommandsHoldThe41RowsInOrder)
{
    // The handlers are compared too, because some names differ from their keywords: enable runs
    // set, disable runs sys_clear and ifstats runs get_if_stats.
    const std::vector<std::pair<std::string, command_handler>> want = {
        {"listpeers", peerlist},   {"peers", peers},           {"dmpeers", dmpeers},
        {"showpeer", showpeer},    {"pstats", peerstats},      {"loopinfo", loopinfo},
        {"sysinfo", sysinfo},      {"sysstats", sysstats},     {"memstats", memstats},
        {"iostats", iostats},      {"timerstats", timerstats}, {"addpeer", addpeer},
        {"addserver", addserver},  {"addrefclock", addrefclock}, {"broadcast", broadcast},
        {"unconfig", unconfig},    {"enable", set},            {"disable", sys_clear},
        {"reslist", reslist},      {"restrict", new_restrict}, {"unrestrict", unrestrict},
        {"delrestrict", delrestrict}, {"monlist", monlist},    {"reset", reset},
        {"preset", preset},        {"readkeys", readkeys},     {"trustedkey", trustkey},
        {"untrustedkey", untrustkey}, {"authinfo", authinfo},  {"traps", traps},
        {"addtrap", addtrap},      {"clrtrap", clrtrap},       {"requestkey", requestkey},
        {"controlkey", controlkey}, {"ctlstats", ctlstats},    {"clockstat", clockstat},
        {"fudge", fudge},          {"clkbug", clkbug},         {"kerninfo", kerninfo},
        {"ifstats", get_if_stats}, {"ifreload", do_if_reload},
    };
    std::vector<std::pair<std::string, command_handler>> got;
    for (const command_entry *row = opcmds; row->keyword != nullptr; row++)
        got.emplace_back(row->keyword, row->handler);
    // This checks the expected list itself, so a row dropped from both lists is still noticed.
    ASSERT_EQ(41u, want.size());
    EXPECT_EQ(want, got);
}

TEST_F(privctl_interp, AddressPositionsSkipTheFamilySwitchAndSetTheFamily)
{
    recording();
    run({"showpeer -6 192.0.2.1 192.0.2.2"});
    ASSERT_EQ(1u, calls.size());
    // The switch takes no argument position: the two addresses are arguments 0 and 1.
    ASSERT_EQ(2u, calls[0].args.size());
    // The switch sets the family for the command but does not bind the lookup: both literals below
    // are IPv4 and still convert.
    EXPECT_EQ(AF_INET6, ai_fam_templ);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(arg_address, calls[0].args[i].type);
        EXPECT_EQ(AF_INET, AF(&calls[0].args[i].netnum)) << "looked up in any family";
    }
    EXPECT_EQ(0xc0000201u, SRCADR(&calls[0].args[0].netnum));
    EXPECT_EQ(0xc0000202u, SRCADR(&calls[0].args[1].netnum));

    // every command starts with the default family again
    run({"sysinfo"});
    EXPECT_EQ(AF_UNSPEC, ai_fam_templ);
    // a switch alone leaves the required address missing
    run({"pstats -4"});
    EXPECT_EQ("usage: pstats [ -4|-6 ] peer_address [ peer2_addr ] [ peer3_addr ] "
              "[ peer4_addr ]\n",
              err.text());
    // The two calls are showpeer and sysinfo. The handler of pstats was not reached.
    EXPECT_EQ(2u, calls.size());
}

TEST_F(privctl_interp, NumbersAndVersionsConvertOrRefuse)
{
    // Each argument has two results: ival keeps the sign and uval holds the magnitude, so -30
    // gives -30 and 30. The smallest 64-bit value has a magnitude of 2^63, which fits only the
    // unsigned field. The value one above the largest is refused, not wrapped. An IP version sets
    // ival alone and needs its dash: "-6" gives 6, "6" is refused.
    struct Case {
        const char *line;
        const char *err;  // empty: converted
        long long ival = 0;
        unsigned long long uval = 0;
    } cases[] = {
        {"monlist -30", "", -30, 30},
        {"monlist 9223372036854775807", "", INT64_MAX, INT64_MAX},
        {"monlist -9223372036854775808", "", INT64_MIN, 9223372036854775808ULL},
        {"monlist 9223372036854775808", "***Illegal integer value 9223372036854775808\n"},
        {"monlist 99999999999999999999", "***Illegal integer value 99999999999999999999\n"},
        {"monlist x", "***Illegal integer value x\n"},
        {"monlist -", "***Illegal integer value -\n"},
        {"monlist 1e3", "***Illegal integer value 1e3\n"},
        {"monlist +1", "***Illegal integer value +1\n"},
        {"timeout -5", "***Value -5 should be unsigned\n"},
        {"timeout -x", "***Illegal integer value -x\n"},
        {"peers -6", "", 6, 0},
        {"peers 6", "***Version must be either 4 or 6\n"},
    };
    recording();
    for (const Case &c : cases) {
        calls.clear();
        querytest::MemStream e;
        interp_stderr = e.fp();
        docmd(c.line);
        EXPECT_EQ(c.err, e.text()) << c.line;
        // An empty message marks a line that must convert. Other lines must leave the handler
        // uncalled.
        if (c.err[0] == '\0') {
            // An ASSERT, since the lines below index the first call.
            ASSERT_EQ(1u, calls.size()) << c.line;
            EXPECT_EQ(c.ival, calls[0].args[0].ival) << c.line;
            EXPECT_EQ(c.uval, calls[0].args[0].uval) << c.line;
        } else {
            EXPECT_TRUE(calls.empty()) << c.line;
        }
    }
    interp_stderr = err.fp();
}

TEST_F(privctl_interp, TokensSplitAtBlanksOnlyAndExtraWordsBecomeTexts)
{
    recording();
    const std::string file = testing::TempDir() + "privctl_interp_redirect";
    // Quotes do not group words here, a tab and a double blank separate like a single blank, and
    // ">" with a name attached redirects the output instead of becoming an argument.
    const std::string line = "loopinfo\t\"one line\" :x  w3 >" + file;
    run({line.c_str()});
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((std::vector<std::string>{"\"one", "line\"", ":x", "w3"}), calls[0].strs);
    for (const command_arg &a : calls[0].args)
        EXPECT_EQ(arg_string, a.type);
    std::ifstream f(file);
    std::stringstream got;
    got << f.rdbuf();
    // The recording handler writes this line to the stream it is given, so finding it in the file
    // proves the redirection.
    EXPECT_EQ("ran loopinfo\n", got.str());
    EXPECT_EQ(nullptr, current_output) << "the output stream is cleared after the handler";
    std::remove(file.c_str());

    // 18 tokens at most, 14 arguments at most; no ":" rule
    calls.clear();
    std::string many = "loopinfo";
    // With the keyword these are 21 tokens. The token limit alone would keep 17 words, so it is
    // the argument limit that ends the list at w14.
    for (int i = 1; i <= 20; i++)
        many += " w" + std::to_string(i);
    run({many.c_str(), ":config server 10.1.1.1"});
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(14u, calls[0].args.size());
    EXPECT_EQ("w14", calls[0].strs.back());
    EXPECT_EQ("***Command `:config' unknown\n", err.text());
}

TEST_F(privctl_interp, OverlongLineIsRefusedUnrun)
{
    recording();
    // The keyword has seven characters: 7 + 505 is 512, one too many, while 7 + 504 is exactly the
    // 511 allowed.
    const std::string line = "sysinfo" + std::string(505, ' ');  // 512 characters
    const std::string fits = "sysinfo" + std::string(504, ' ');
    run({line.c_str(), fits.c_str()});
    EXPECT_EQ("***Command ignored, more than 511 characters:\n" + line + "\n", err.text());
    EXPECT_EQ(1u, calls.size());
}

TEST_F(privctl_interp, BuiltinsOfPrivctl)
{
    // The last line of most cases prints the setting, showing whether the line before it took
    // effect. A refused value leaves the default: "delay x" still shows 20. Key 0 is a setting of
    // its own, unlike no key at all, and 4294967296 is 2^32, the first value too large for a key
    // identifier.
    struct Case {
        std::vector<const char *> lines;
        const char *out;
        const char *err;
    } cases[] = {
        {{"keyid"}, "no keyid defined\n", ""},
        {{"keyid 0", "keyid"}, "no keyid will be sent\n", ""},
        {{"keyid 70000", "keyid"}, "keyid is 70000\n", ""},
        {{"keyid 4294967296", "keyid"}, "Invalid key identifier\nno keyid defined\n", ""},
        {{"delay -30", "delay"}, "delay -30 ms\n", ""},
        {{"delay x", "delay"}, "delay 20 ms\n", "***Illegal integer value x\n"},
        {{"timeout 2500", "timeout"}, "primary timeout 2500 ms\n", ""},
        {{"timeout -5"}, "", "***Value -5 should be unsigned\n"},
        {{"keytype"}, "keytype is MD5 with 16 octet digests\n", ""},
        {{"help showpeer"},
         "function: display detailed information for one or more peers\n"
         "usage: showpeer [ -4|-6 ] peer_address [ peer2_addr ] [ peer3_addr ] [ peer4_addr ]\n",
         ""},
        {{"help keytype"},
         "function: set/show key authentication type for authenticated requests (des|md5)\n"
         "usage: keytype [ (md5|des) ]\n",
         ""},
        {{"help dmpeers"},
         "function: display peer summary information in the alternative layout (IP Version)\n"
         "usage: dmpeers [ -4|-6 ]\n",
         ""},
    };
    for (const Case &c : cases) {
        havehost = 0;  // the pair stays open
        // Each case starts from the defaults. Without this the delay of -30 would still be there
        // when "delay x" expects 20.
        reset_transport();
        querytest::Streams s;
        for (const char *line : c.lines)
            docmd(line);
        EXPECT_EQ(c.out, s.out.text()) << c.lines[0];
        EXPECT_EQ(c.err, s.err.text()) << c.lines[0];
    }
}

TEST_F(privctl_interp, HelpListsEveryKeywordButTheMarkIn78Columns)
{
    run({"help"});
    std::istringstream lines(out.text());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ("privctl commands:", line);
    std::vector<std::string> words;
    while (std::getline(lines, line)) {
        // The width holds for each line of the list; the heading was read off before the loop.
        EXPECT_LE(line.size(), 78u) << line;
        std::istringstream w(line);
        for (std::string word; w >> word;)
            words.push_back(word);
    }
    // The expected number is counted from both tables without "?": 12 built-in and 41 operational
    // rows make 53. The fixed number catches a row lost from a table, which the counted one would
    // follow.
    size_t rows = 0;
    for (const command_entry *t : {builtins, opcmds})
        for (const command_entry *row = t; row->keyword != nullptr; row++)
            rows += std::strcmp(row->keyword, "?") != 0;
    EXPECT_EQ(53u, words.size());
    EXPECT_EQ(rows, words.size());
    // The list mixes both tables: an operational keyword comes first although the built-in table
    // starts with "?" and "help".
    EXPECT_EQ("addpeer", words[0]);
    EXPECT_EQ(std::count(words.begin(), words.end(), "?"), 0);
}

}  // namespace
