// The command interpreter with varquery's real tables: keyword lookup,
// argument conversion, redirection, usage lines and the built-in commands.
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "builtins.h"
#include "ntp_libopts.h"
#include "ophandlers.h"
#include "query_test.h"

namespace {

using querytest::Call;
using querytest::calls;
using querytest::QueryState;

// The real tables, each handler replaced by the recorder.
class QueryInterp : public QueryState {
protected:
    // The recording copies of the tables are only prepared here. A test that does not call
    // recording(), like those for quit and help, runs the real handlers.
    void SetUp() override
    {
        QueryState::SetUp();
        calls.clear();
        builtin_rows = querytest::recording(builtins);
        opcmd_rows = querytest::recording(opcmds);
        profile = varquery_profile;
        // The profile holds raw pointers into the two vectors, so they must not be refilled or
        // resized while it is in use.
        profile.builtins = builtin_rows.data();
        profile.opcmds = opcmd_rows.data();
    }
    void recording() { interp_use(&profile); }
    std::vector<command_entry> builtin_rows, opcmd_rows;
    interp_profile profile;
};

TEST_F(QueryInterp, TablesHoldEveryRowInOrder)
{
    std::vector<std::string> names;
    for (const command_entry *t : {builtins, opcmds})
        for (const command_entry *row = t; row->keyword != nullptr; row++)
            names.push_back(row->keyword);
    // Must be an ASSERT: names[17] and begin() + 18 below are out of range when the count is
    // short. The closing row with the null keyword is not counted.
    ASSERT_EQ(18u + 40u, names.size());
    EXPECT_EQ("?", names[0]);
    EXPECT_EQ("keytype", names[17]);
    const std::vector<std::string> operational = {
        "saveconfig", "associations", "passociations", "lassociations", "lpassociations",
        "addvars", "rmvars", "clearvars", "showvars", "readlist", "rl", "writelist", "readvar",
        "rv", "writevar", "mreadlist", "mrl", "mreadvar", "mrv", "clocklist", "cl", "clockvar",
        "cv", "pstats", "peers", "lpeers", "opeers", "lopeers", ":config", "config-from-file",
        "mrulist", "ifstats", "reslist", "sysinfo", "kerninfo", "sysstats", "monstats",
        "authinfo", "iostats", "timerstats"};
    EXPECT_EQ(operational, std::vector<std::string>(names.begin() + 18, names.end()));
}

// findcmd() returns how many rows of both tables fit the word. "q" fits quit alone; "h" fits help,
// host and hostnames, so 3; "re" fits readlist, readvar and reslist; "rea" rules out reslist and
// leaves 2.
TEST_F(QueryInterp, KeywordsFindTheirRowsByPrefixOrExactly)
{
    struct Case {
        const char *keyword;
        command_handler handler;  // nullptr: no single row
        int matches;
    } cases[] = {
        {"rv", readvar, 1},   {"rl", readlist, 1}, {"q", quit, 1},     {"exit", quit, 1},
        {"re", nullptr, 3},   {"h", nullptr, 3},   {"rea", nullptr, 2}, {"zzz", nullptr, 0},
        {"help", help, 1},    {"?", help, 1},      {":c", config, 1},
    };
    for (const Case &c : cases) {
        const command_entry *row = nullptr;
        EXPECT_EQ(c.matches, findcmd(c.keyword, builtins, opcmds, &row)) << c.keyword;
        if (c.handler != nullptr) {
            EXPECT_EQ(c.handler, row->handler) << c.keyword;
        }
    }

    recording();
    // Six lines make one call: the ambiguous and unknown words give a message each, the empty and
    // the blank line give nothing at all.
    run({"rv", "re", "h", "zzz", "", "   \t"});
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("rv", calls[0].keyword);
    EXPECT_EQ("ran rv\n", out.text());
    EXPECT_EQ("***Command `re' ambiguous\n***Command `h' ambiguous\n"
              "***Command `zzz' unknown\n",
              err.text());
}

TEST_F(QueryInterp, QuitExitsWithStatusZero)
{
    struct Exited {
        int status;
    };
    // The throwing hook unwinds out of docmd() in place of ending the process, so the status can
    // be checked and the test program goes on.
    exit_hook_t old = set_exit_hook([](int status) { throw Exited{status}; });
    try {
        docmd("q");
        ADD_FAILURE() << "quit returned";
    } catch (const Exited &e) {
        EXPECT_EQ(0, e.status);
    }
    set_exit_hook(old);
}

TEST_F(QueryInterp, ArgumentsAreConvertedByTheRowsTypes)
{
    recording();
    // Seven lines make six calls. readvar takes four arguments, so d is reported and dropped while
    // the command still runs; writevar lacks its required arguments and ends with its usage line.
    run({"readvar 0 a b c d", ":config server 10.1.1.1 iburst", "rv 7 \"a b\" x\"y\"",
         "timeout 2500", "delay -20", "peers -6", "writevar"});
    ASSERT_EQ(6u, calls.size());
    const Call &rv = calls[0];
    ASSERT_EQ(4u, rv.args.size());
    EXPECT_EQ(0u, rv.args[0].uval);
    EXPECT_EQ(arg_unsigned, rv.args[0].type);
    EXPECT_EQ("a", rv.strs[1]);
    EXPECT_EQ("b", rv.strs[2]);
    EXPECT_EQ("c", rv.strs[3]);

    ASSERT_EQ(1u, calls[1].args.size());
    EXPECT_EQ("server 10.1.1.1 iburst", calls[1].strs[0]);
    // a quoted token loses its quotes; a quote inside a word begins a token
    ASSERT_EQ(4u, calls[2].args.size());
    EXPECT_EQ(7u, calls[2].args[0].uval);
    EXPECT_EQ("a b", calls[2].strs[1]);
    EXPECT_EQ("x", calls[2].strs[2]);
    EXPECT_EQ("y", calls[2].strs[3]);
    EXPECT_EQ(2500u, calls[3].args[0].uval);
    EXPECT_EQ(-20, calls[4].args[0].ival);
    // The family option -6 is stored without its sign, unlike delay's value, which stays -20.
    EXPECT_EQ(6, calls[5].args[0].ival);

    EXPECT_EQ("***Extra arg `d' ignored\nusage: writevar assocID name=value,[...]\n", err.text());
}

// A failed conversion ends the command before its handler is called. Signs are refused for
// unsigned values and fractions for integers, and the family has to be written -4 or -6, so a bare
// 4 is refused too.
TEST_F(QueryInterp, BadArgumentsStopTheCommandWithTheirMessage)
{
    recording();
    // Indexes behind & count from 1, which makes &0 as invalid as &x. They are refused before the
    // cache is consulted, so no complaint about a missing host appears.
    run({"timeout x", "timeout -5", "delay 1.5", "peers -5", "peers 4", "rv &x", "rv &0",
         "rv &", "pstats"});
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ("***Illegal unsigned value x\n"
              "***Illegal unsigned value -5\n"
              "***Illegal integer value 1.5\n"
              "***Version must be either 4 or 6\n"
              "***Version must be either 4 or 6\n"
              "***Association index `x' invalid/undecodable\n"
              "***Association index `0' invalid/undecodable\n"
              "***Association index `' invalid/undecodable\n"
              "usage: pstats assocID\n",
              err.text());
}

TEST_F(QueryInterp, AmpersandIndexesTheAssociationCache)
{
    recording();
    // an empty cache is read first: with no host open that fails
    run({"rv &1"});
    EXPECT_EQ("***No host open, use `host' command\n***No associations found, `&1' unknown\n",
              err.text());

    grow_assoc_cache();
    const associd_t ids[] = {9, 3, 7};
    for (associd_t id : ids)
        assoc_cache[numassoc++] = {id, 0};
    // Sorting turns 9, 3, 7 into 3, 7, 9, so &1 is 3, &2 is 7 and &3 is 9. &9 lies beyond the
    // three entries and comes out as 9, which is also an ID in the cache.
    sortassoc();
    run({"rv &1", "rv &2", "rv &3", "rv &9", "mrv &1 &2"});
    ASSERT_EQ(5u, calls.size());
    const unsigned long long want[] = {3, 7, 9, 9};
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(want[i], calls[i].args[0].uval) << i;
    EXPECT_EQ(3u, calls[4].args[0].uval);
    EXPECT_EQ(7u, calls[4].args[1].uval);
}

TEST_F(QueryInterp, TrailingGreaterThanRedirectsTheOutput)
{
    // An array and not a pointer to a literal, because mkdtemp() overwrites the X characters in
    // place.
    char dir[] = "/tmp/query_interp_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string a = std::string(dir) + "/out", b = std::string(dir) + "/out2",
                      c = std::string(dir) + "/out3";
    recording();
    // The file name may follow > directly or after a blank. Without a name, or when the file
    // cannot be opened, the command is not run, so six lines make four calls. The c_str() pointers
    // belong to temporaries that live until run() has returned.
    run({("peers >" + a).c_str(), ("peers > " + b).c_str(), ("rv 0 x >" + c).c_str(),
         "peers >", ("peers >" + std::string(dir) + "/no/such").c_str(), "peers"});
    auto slurp = [](const std::string &p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    EXPECT_EQ("ran peers\n", slurp(a));
    EXPECT_EQ("ran peers\n", slurp(b));
    EXPECT_EQ("ran rv\n", slurp(c));
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(0u, calls[0].args.size());
    // The redirection is taken off before the arguments are counted, so 0 and x remain.
    EXPECT_EQ(2u, calls[2].args.size());
    EXPECT_EQ("ran peers\n", out.text());  // the last one, not redirected
    EXPECT_EQ("***No file for redirect\n***Error opening " + std::string(dir) +
                  "/no/such: No such file or directory\n",
              err.text());
    EXPECT_EQ(interp_stdout, current_output);
    for (const std::string &p : {a, b, c})
        unlink(p.c_str());
    rmdir(dir);
}

TEST_F(QueryInterp, LinesOf512CharactersAreRefused)
{
    recording();
    // 5 + 506 = 511 characters make the longest line accepted. One more and the line is echoed in
    // full behind the message instead of being cut and run.
    std::string ok = "rv 0 " + std::string(506, 'x');  // 511 characters
    std::string refused = ok + "y";
    run({ok.c_str(), refused.c_str()});
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(506u, calls[0].strs[1].size());
    EXPECT_EQ("***Command ignored, more than 511 characters:\n" + refused + "\n", err.text());
}

TEST_F(QueryInterp, HelpExplainsOneCommand)
{
    // Explanations go to the output stream. Failed lookups go to the error stream, without the
    // three asterisks that docmd() puts before its own messages.
    run({"help rv", "help clockvar", "help passwd", "help re", "help zzz"});
    EXPECT_EQ("function: read system or peer variables\n"
              "usage: rv [ assocID ] [ varname1 ] [ varname2 ] [ varname3 ]\n"
              "function: read clock variables\n"
              "usage: clockvar [ assocID ] [ name=value[,...] ]\n"
              "function: specify a password to use for authenticated requests\n"
              "usage: passwd [  ]\n",
              out.text());
    EXPECT_EQ("Command `re' is ambiguous\nCommand `zzz' is unknown\n", err.text());
}

// Built-in commands: each group of lines, then what the output and the
// error stream hold.
TEST_F(QueryInterp, BuiltinCommandsKeepAndShowTheirSettings)
{
    // The lines of a group build on each other: a refused value must leave the setting as it was,
    // which the next bare command shows. keyid 70000 is above 65535 and defines no key, keyid 0
    // clears the key, and keytype nosuch leaves SHA1 in place.
    struct Case {
        std::vector<const char *> lines;
        const char *out;
        const char *err;
    } cases[] = {
        {{"keyid", "keyid 70000", "keyid", "keyid 65535", "keyid", "keyid 0", "keyid"},
         "no keyid defined\nInvalid key identifier\nno keyid defined\nkeyid is 65535\n"
         "no keyid defined\n",
         ""},
        {{"timeout", "timeout 2500", "timeout", "timeout 0", "timeout"},
         "primary timeout 5000 ms\nprimary timeout 2500 ms\nprimary timeout 0 ms\n", ""},
        {{"delay", "delay -20", "delay", "delay 1250", "delay"},
         "delay 20 ms\ndelay -20 ms\ndelay 1250 ms\n", ""},
        {{"ntpversion", "ntpversion 5", "ntpversion 0", "ntpversion", "ntpversion 4",
          "ntpversion"},
         "NTP version being claimed is 2\nNTP version being claimed is 2\n"
         "NTP version being claimed is 4\n",
         "versions 1 to 4, please\nversions 1 to 4, please\n"},
        {{"hostnames", "hostnames no", "hostnames", "hostnames maybe", "hostnames yes",
          "hostnames"},
         "hostnames being shown\nhostnames not being shown\nhostnames being shown\n", "What?\n"},
        {{"authenticate", "authenticate yes", "authenticate", "authenticate x"},
         "unauthenticated requests being sent\nauthenticated requests being sent\n", "What?\n"},
        {{"debug", "debug more", "debug more", "debug less", "debug x", "debug no", "debug"},
         "debug level is 0\ndebug level set to 1\ndebug level set to 2\ndebug level set to 1\n"
         "What?\ndebug level set to 0\ndebug level is 0\n",
         ""},
        {{"raw", "cooked", "poll"},
         "Output set to raw\nOutput set to cooked\npoll not implemented yet\n", ""},
        {{"keytype", "keytype sha1", "keytype", "keytype nosuch", "keytype"},
         "keytype is MD5 with 16 octet digests\nkeytype is SHA1 with 20 octet digests\n"
         "keytype must be 'md5' or a digest type provided by OpenSSL\n"
         "keytype is SHA1 with 20 octet digests\n",
         ""},
        {{"host"}, "no current host\n", ""},
        {{"readvar", "peers"}, "", "***No host open, use `host' command\n"
                                   "***No host open, use `host' command\n"},
    };
    for (const Case &c : cases) {
        // Resets the settings, so each group starts from the defaults and not from what the group
        // before it left.
        QueryState::SetUp();
        querytest::MemStream o, e;
        interp_stdout = o.fp();
        interp_stderr = e.fp();
        for (const char *line : c.lines)
            docmd(line);
        EXPECT_EQ(c.out, o.text()) << c.lines[0];
        EXPECT_EQ(c.err, e.text()) << c.lines[0];
        // o and e are destroyed at the end of this pass, so the interpreter must not keep their
        // streams.
        interp_stdout = out.fp();
        interp_stderr = err.fp();
    }
}

TEST_F(QueryInterp, VersionAndPasswordInstallTheKey)
{
    // keyid has to come first, because passwd installs its secret for the current key ID. It also
    // makes that key trusted.
    run({"version", "keyid 1", "passwd abc"});
    EXPECT_EQ(std::string(Version) + "\n", out.text());
    EXPECT_TRUE(authistrusted(1));
    EXPECT_EQ(1u, info_auth_keyid);
}

// A profile with privctl's values for the points the interpreter itself
// handles: extra words as texts, the family switch in usage lines, the
// hook at the start of every command, the output stream cleared, the
// help width.
int command_starts;
TEST_F(QueryInterp, ProfileFieldsChangeTheInterpreter)
{
    constexpr u_char ADDR = arg_address, OPTADDR = arg_address | arg_optional,
                     OPTSTR = arg_string | arg_optional;
    static const command_entry rows[] = {
        {"show", querytest::record, {ADDR, OPTADDR, 0, 0},
         {"addr", "addr2", "", ""}, "show"},
        {"help", help, {OPTSTR, 0, 0, 0}, {"command", "", "", ""}, "help"},
        {"sysinfo", querytest::record, {0, 0, 0, 0}, {"", "", "", ""}, "x"},
        {nullptr, nullptr, {0, 0, 0, 0}, {"", "", "", ""}, ""},
    };
    static const command_entry none[] = {{nullptr, nullptr, {0, 0, 0, 0}, {"", "", "", ""}, ""}};
    profile.builtins = rows;
    profile.opcmds = none;
    profile.progname = "other";
    // show declares two arguments. Words behind them are taken as texts until maxargs is reached:
    // w1 becomes the third argument and w2 is left out without a message.
    profile.extra_args_as_text = true;
    profile.maxargs = 3;
    profile.maxtokens = 18;
    profile.usage_family_switch = true;
    profile.command_start = [] { command_starts++; };
    profile.clear_output_after = true;
    profile.help_width = 16;
    // Masking out arg_optional lets both address positions of show match. The result -1 uses up
    // the word but not the position, so after -6 the first address still lands in addr.
    profile.getarg = [](const char *tok, int code, command_arg *arg) {
        if (tok[0] == '-' && (code & ~arg_optional) == arg_address)
            return -1;  // "-4"/"-6": the position stays
        return varquery_getarg(tok, code, arg);
    };
    command_starts = 0;
    recording();
    run({"show -6 10.0.0.1 10.0.0.2 w1 w2", "show", "help"});
    // The hook also runs for the bare show, which ends in a usage line and records no call.
    EXPECT_EQ(3, command_starts);
    EXPECT_EQ(nullptr, current_output);
    ASSERT_EQ(1u, calls.size());
    ASSERT_EQ(3u, calls[0].args.size());  // two addresses, one word: maxargs
    EXPECT_EQ(arg_string, calls[0].args[2].type);
    EXPECT_EQ("w1", calls[0].strs[2]);
    EXPECT_EQ("usage: show [ -4|-6 ] addr [ addr2 ]\n", err.text());
    // The sorted names fill the columns downwards. The longest, sysinfo, makes a column 8 wide, so
    // a width of 16 holds two: help and show in the first, sysinfo in the second.
    EXPECT_EQ("ran show\nother commands:\nhelp    sysinfo \nshow    \n", out.text());
}

}  // namespace
