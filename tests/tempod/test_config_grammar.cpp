// Configuration grammar: what each statement records, the checks on
// association options, syntax messages and recovery, and the statements
// refused in remote text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "config_harness.h"

namespace {

using cfgtest::TempFile;

// Fixture for grammar tests that compare three results of one parse: the saved text, the captured
// messages and the recorded tree. Configuration state is reset before and after each test, and
// file() or remote() may run several times within one. Each run replaces log and the tree that
// tree() returns, so checks on a run must come before the next one.
class ConfigGrammar : public ::testing::Test {
protected:
    void SetUp() override {
        cfgtest::plain_logging();
        cfgtest::reset_all();
    }
    void TearDown() override { cfgtest::reset_all(); }

    // Parses text as a file; returns the saved text and keeps the log.
    std::string file(const std::string &text, int *rc = nullptr) {
        // Both streams are captured because a message may go to either. Stdout is appended after
        // stderr, so the log does not show how lines from the two streams interleaved. The parse
        // result reaches the caller through rc when that is not null.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        std::string out = cfgtest::file_to_saved(text, rc);
        log = testing::internal::GetCapturedStderr();
        log += testing::internal::GetCapturedStdout();
        return out;
    }
    // Parses text as a remote configuration; returns the saved text.
    std::string remote(const std::string &text, int *rc = nullptr) {
        // Starts from clean state here, so a test that calls remote() in a loop can expect error
        // counts for that one text and not a running total.
        cfgtest::reset_all();
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int r = cfgtest::parse_remote(text);
        if (rc != nullptr) *rc = r;
        // The result code is copied out first, then the writer runs while the capture is still on,
        // so anything it prints lands in log too.
        std::string out = cfgtest::saved(0);
        log = testing::internal::GetCapturedStderr();
        log += testing::internal::GetCapturedStdout();
        return out;
    }
    // Plain substring search over the messages of the latest parse. It cannot tell how often a
    // message came; tests that count occurrences search log themselves.
    bool logged(const std::string &s) const { return log.find(s) != std::string::npos; }
    // Head of the parsed trees, read afresh on each call. Node pointers taken from it belong to
    // that parse: fetch them again after another file() or remote(), as DriftfileArguments does.
    config_tree *tree() const { return cfg_tree_history; }

    // Set by file() and remote(), and directly by SyntaxMessagesName, which calls the parser
    // without them.
    std::string log;
};

// One row per statement kind: the text and what the writer makes of it.
TEST_F(ConfigGrammar, RecordsEveryStatementKind) {
    // The saved column is often not the input. Numbers are normalised (0xFFFFFFFE becomes
    // 4294967294), unconfig is written as unpeer, keysdir comes before keys whatever their order,
    // and two ttl lines merge into one. An association such as peer keeps its -4, while
    // manycastserver and restrict lose the family prefix. An empty string means the writer prints
    // nothing for that text.
    struct Row {
        const char *text, *saved;
    } rows[] = {
        {"server 192.0.2.1 iburst burst prefer\n", "server 192.0.2.1 iburst burst prefer\n"},
        {"pool pool.example.org preempt\n", "pool pool.example.org preempt\n"},
        {"peer -4 192.0.2.2 key 3 autokey xleave\n", "peer -4 192.0.2.2 key 3 autokey xleave\n"},
        {"broadcast 192.0.2.255 ttl 2 noselect true\n", "broadcast 192.0.2.255 ttl 2 noselect true\n"},
        {"manycastclient 239.1.1.1 ident grp\n", "manycastclient 239.1.1.1 ident \"grp\"\n"},
        {"server 192.0.2.1 key 0xFFFFFFFE\n", "server 192.0.2.1 key 4294967294\n"},
        {"unpeer 192.0.2.1\n", "unpeer 192.0.2.1\n"},
        {"unconfig 7\n", "unpeer 7\n"},
        {"broadcastclient\n", "broadcastclient\n"},
        {"manycastserver 239.1.1.1 -6 ff05::101\n", "manycastserver 239.1.1.1 ff05::101\n"},
        {"multicastclient 224.0.1.1\n", "multicastclient 224.0.1.1\n"},
        {"automax 10\n", "automax 10\n"},
        {"controlkey 5\nrequestkey 6\n", "controlkey 5\nrequestkey 6\n"},
        {"revoke 9\n", "revoke 9\n"},
        {"keys /etc/k\nkeysdir /etc/\n", "keysdir \"/etc/\"\nkeys \"/etc/k\"\n"},
        {"ntpsigndsocket /x\n", ""},
        {"trustedkey 1 (10 ... 20) 30\n", "trustedkey 1 (10 ... 20) 30\n"},
        {"crypto pw secret digest MD5 ident g host h randfile r\n",
         "crypto pw secret digest MD5 ident g host h randfile r\n"},
        {"crypto\n", ""},
        {"tos ceiling 1000000 floor 1 orphan 10 orphanwait 300 minsane 3 beacon 3600\n",
         "tos ceiling 1000000 floor 1 orphan 10 orphanwait 300 minsane 3 beacon 3600\n"},
        {"tos mindist 0.01 maxdist 2 minclock 3 maxclock 10 cohort 1\n",
         "tos mindist 0.01 maxdist 2 minclock 3 maxclock 10 cohort 1\n"},
        {"statistics loopstats peerstats clockstats cryptostats rawstats sysstats timingstats "
         "protostats\n",
         "statistics loopstats peerstats clockstats cryptostats rawstats sysstats timingstats "
         "protostats\n"},
        {"statsdir /var/log/\n", "statsdir \"/var/log/\"\n"},
        {"filegen peerstats file peers type day enable link\n",
         "filegen peerstats file peers type day enable link\n"},
        {"filegen loopstats\n", ""},
        {"discard average 3 minimum 1 monitor 3000\n", "discard average 3 minimum 1 monitor 3000\n"},
        {"mru maxdepth 1024 initmem 10 incalloc 1 incmem 2 initalloc 3 maxage 4 maxmem 5 mindepth 6\n",
         "mru maxdepth 1024 initmem 10 incalloc 1 incmem 2 initalloc 3 maxage 4 maxmem 5 mindepth 6\n"},
        {"restrict 192.0.2.0 mask 255.255.255.0 nomodify notrap\n",
         "restrict 192.0.2.0 mask 255.255.255.0 nomodify notrap\n"},
        {"restrict default kod limited nopeer noquery noserve\n",
         "restrict default kod limited nopeer noquery noserve\n"},
        {"restrict source nomodify\n", "restrict source nomodify\n"},
        {"restrict -6 2001:db8:: ignore flake mssntp lowpriotrap nomrulist notrust ntpport version\n",
         "restrict 2001:db8:: ignore flake mssntp lowpriotrap nomrulist notrust ntpport version\n"},
        {"server 127.127.1.0\nfudge 127.127.1.0 time1 0.5 time2 1 flag2 0 flag3 true abbrev X\n",
         "server 127.127.1.0\nfudge 127.127.1.0 time1 0.5 time2 1 flag2 0 flag3 1 abbrev X\n"},
        {"rlimit memlock 32 stacksize 50 filenum 100\n", "rlimit memlock 32 stacksize 50 filenum 100\n"},
        {"enable auth monitor bclient calibrate\ndisable kernel ntp mode7 stats\n",
         "enable auth monitor bclient calibrate\ndisable kernel ntp mode7 stats\n"},
        {"tinker step 0.4 panic 0 allan 1500 dispersion 15 freq -3.5 huffpuff 7200 stepout 900 tick 0.01\n",
         "tinker step 0.4 panic 0 allan 1500 dispersion 15 freq -3.5 huffpuff 7200 stepout 900 tick 0.01\n"},
        {"interface listen eth0\nnic ignore ipv6\ninterface drop wildcard\n",
         "interface listen eth0\ninterface ignore ipv6\ninterface drop wildcard\n"},
        {"reset allpeers io auth ctl mem sys timer\n", "reset allpeers io auth ctl mem sys timer\n"},
        {"broadcastdelay 0.004\ntick 1\nnonvolatile 1e-7\n",
         "broadcastdelay 0.004\ntick 1\nnonvolatile 1e-7\n"},
        {"ident mygroup\nleapfile /l\npidfile /p\nlogfile /log\nsaveconfigdir /s/\n",
         "ident \"mygroup\"\nleapfile \"/l\"\npidfile \"/p\"\nlogfile \"/log\"\nsaveconfigdir \"/s/\"\n"},
        {"driftfile\n", "driftfile \"\"\n"},
        {"driftfile /d 1e-7\n", "driftfile \"/d\" 1e-7\n"},
        {"logconfig =syncall +clockstatus -peerall allsys\n",
         "logconfig =syncall +clockstatus -peerall =allsys\n"},
        {"phone ATDT123 5551212\n", "phone \"ATDT123\" \"5551212\"\n"},
        {"setvar a = b\nsetvar c = \"d e\" default\n", "setvar a = b\nsetvar c = \"d e\" default\n"},
        {"trap 192.0.2.9 port 1234 interface 192.0.2.1\ntrap 192.0.2.10\n",
         "trap 192.0.2.9 port 1234 interface 192.0.2.1\ntrap 192.0.2.10\n"},
        {"ttl 1 2 3\nttl 4\n", "ttl 1 2 3 4\n"},
        {"\n# nothing\n\n", ""},
        {"", ""},
    };
    for (const Row &r : rows) {
        // Starts at a value the parser is not expected to return, so a run that never sets it
        // fails the check for 0.
        int rc = -1;
        EXPECT_EQ(file(r.text, &rc), r.saved) << r.text << log;
        EXPECT_EQ(rc, 0) << r.text;
        // Needed beside the other two checks: the parser recovers from a bad line and still
        // returns 0, so a rejected text in a row that expects empty output would otherwise pass.
        EXPECT_FALSE(logged("syntax error")) << r.text << log;
    }
}

TEST_F(ConfigGrammar, AssociationOptionChecks) {
    // Bad options have two outcomes. An invalid version, ttl or key drops the whole statement,
    // even when valid options follow, as in "ttl 9 iburst key 5". A poll interval out of range is
    // replaced by the nearest limit and the statement stays: minpoll 2 becomes 3, maxpoll 18
    // becomes 17. The value 4294967295 is taken as -1 for minpoll, hence also 3. Version 4 is
    // accepted but not written out.
    struct Row {
        const char *text, *saved, *message;
    } rows[] = {
        {"server 192.0.2.1 version 255\n", "", "version: invalid argument"},
        {"server 192.0.2.1 version 254\n", "server 192.0.2.1 version 254\n", nullptr},
        {"server 192.0.2.1 version 4\n", "server 192.0.2.1\n", nullptr},
        {"server 192.0.2.1 minpoll 2\n", "server 192.0.2.1 minpoll 3\n",
         "minpoll: provided value (2) is out of range [3-255])"},
        {"server 192.0.2.1 maxpoll 18\n", "server 192.0.2.1 maxpoll 17\n",
         "maxpoll: provided value (18) is out of range [0-17])"},
        {"server 192.0.2.1 minpoll 4294967295\n", "server 192.0.2.1 minpoll 3\n",
         "minpoll: provided value (-1) is out of range [3-255])"},
        {"server 192.0.2.1 ttl 8\n", "", "ttl: invalid argument"},
        {"server 192.0.2.1 ttl 7\n", "server 192.0.2.1 ttl 7\n", nullptr},
        {"server 192.0.2.1 key 4294967295\n", "", "key: invalid argument"},
        {"server 192.0.2.1 key -1\n", "", "key: invalid argument"},
        {"server 192.0.2.1 ttl 9 iburst key 5\n", "", "ttl: invalid argument"},
        {"server 127.127.8.1 mode 5\n", "server 127.127.8.1 mode 5\n", nullptr},
        {"server 192.0.2.1 mode 9\n", "server 192.0.2.1 mode 9\n", nullptr},
        {"server 127.127.8.1 ttl 5\n", "server 127.127.8.1 ttl 5\n", nullptr},
        {"server 192.0.2.1 ident a ident b\n", "server 192.0.2.1 ident \"b\"\n", nullptr},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(file(r.text), r.saved) << r.text;
        // A null message means only that none is looked for; such a row does not prove that the
        // log is empty.
        if (r.message != nullptr) {
            EXPECT_TRUE(logged(r.message)) << r.text << log;
        }
        // These values are refused by checks made after the grammar has accepted the line, so a
        // syntax error here would mean the row failed for another reason.
        EXPECT_FALSE(logged("syntax error")) << r.text << log;
    }
}

TEST_F(ConfigGrammar, UnpeerTakesSmallNumbersAsAssociationIds) {
    // The largest association id is 65535, the top of 16 bits, so 65536 falls through to being an
    // address. Only decimal digits count as a number here: 0x10 stays an address, while leading
    // zeros in 00065535 do no harm.
    file("unpeer 65535\nunpeer 65536\nunpeer -6 12\nunpeer 0x10\nunpeer 00065535\n");
    ASSERT_NE(tree(), nullptr);
    ASSERT_NE(tree()->unpeers, nullptr);
    const unpeer_node *u = tree()->unpeers->phead;
    ASSERT_NE(u, nullptr);
    // Each node carries either an id with a null address, or an address with id 0. The walk checks
    // both halves of that rule in statement order.
    EXPECT_EQ(u->assoc_id, 65535);
    EXPECT_EQ(u->addr, nullptr);
    u = u->link;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->assoc_id, 0);
    ASSERT_NE(u->addr, nullptr);
    EXPECT_STREQ(u->addr->address, "65536");
    u = u->link;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->assoc_id, 12);  // the family prefix is discarded with the address
    EXPECT_EQ(u->addr, nullptr);
    u = u->link;
    ASSERT_NE(u, nullptr);
    ASSERT_NE(u->addr, nullptr);  // not decimal digits
    EXPECT_STREQ(u->addr->address, "0x10");
    u = u->link;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->assoc_id, 65535);
    EXPECT_EQ(u->link, nullptr);
}

TEST_F(ConfigGrammar, RestrictDefaultsWithAFamily) {
    file("\n\nrestrict -4 default nomodify\nrestrict -6 default\nrestrict default\n");
    ASSERT_NE(tree()->restrict_opts, nullptr);
    const restrict_node *r = tree()->restrict_opts->phead;
    ASSERT_NE(r, nullptr);
    // With a family, "default" becomes a real address and mask pair, both all zeros, in that
    // family. Without one, both pointers stay null, as the third statement shows, so code that
    // reads these nodes must test for null first.
    ASSERT_NE(r->addr, nullptr);
    ASSERT_NE(r->mask, nullptr);
    EXPECT_STREQ(r->addr->address, "0.0.0.0");
    EXPECT_EQ(r->addr->type, AF_INET);
    EXPECT_STREQ(r->mask->address, "0.0.0.0");
    EXPECT_EQ(r->mask->type, AF_INET);
    ASSERT_NE(r->flags, nullptr);
    ASSERT_NE(r->flags->phead, nullptr);
    EXPECT_EQ(r->flags->phead->i, T_Nomodify);
    EXPECT_EQ(r->line_no, 3);  // the statement's own line, not the one after its newline
    r = r->link;
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->addr->address, "::");
    EXPECT_EQ(r->addr->type, AF_INET6);
    // A statement with no flags leaves the list pointer null; it does not get an empty list.
    EXPECT_EQ(r->flags, nullptr);
    EXPECT_EQ(r->line_no, 4);
    r = r->link;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->addr, nullptr);
    EXPECT_EQ(r->mask, nullptr);
}

TEST_F(ConfigGrammar, TrustedkeyListsAndRanges) {
    // A single key is an 'i' entry with its number in value.i. A range is one '-' entry holding
    // both ends in value.r, so (10 ... 20) adds one node and not eleven. The attr field tells a
    // reader which member of value to use.
    file("trustedkey 1 (10 ... 20) 30\n");
    const attr_val_fifo *tk = tree()->auth.trusted_keys;
    ASSERT_NE(tk, nullptr);
    const attr_val *a = tk->phead;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->attr, 'i');
    EXPECT_EQ(a->type, T_Integer);
    EXPECT_EQ(a->value.i, 1);
    a = a->link;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->attr, '-');
    EXPECT_EQ(a->type, T_Intrange);
    EXPECT_EQ(a->value.r.first, 10);
    EXPECT_EQ(a->value.r.last, 20);
    a = a->link;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->value.i, 30);
    EXPECT_EQ(a->link, nullptr);

    // A later trustedkey statement replaces the list of an earlier one. This differs from ttl,
    // where a second line adds to the first.
    EXPECT_EQ(file("trustedkey 1 2\ntrustedkey 7\n"), "trustedkey 7\n");
}

TEST_F(ConfigGrammar, DriftfileArguments) {
    file("driftfile\n");
    const attr_val *a = tree()->vars->phead;
    EXPECT_EQ(a->attr, T_Driftfile);
    EXPECT_STREQ(a->value.s, "");

    file("driftfile f 2.5\n");
    a = tree()->vars->phead;
    // The threshold is not stored inside the file name's entry. It is a second entry linked right
    // after it, with its own attribute.
    ASSERT_NE(a->link, nullptr);
    EXPECT_EQ(a->link->attr, T_WanderThreshold);
    EXPECT_DOUBLE_EQ(a->link->value.d, 2.5);

    // the statement is complete before the integer is seen: it is recorded,
    // and the integer is the syntax error
    EXPECT_EQ(file("driftfile f 2\n"), "driftfile \"f\"\n");
    // Column 13 is where the 2 starts: nine letters, a space, f, a space. The threshold has to be
    // written as a floating-point number, so 2.5 and 1e-7 are accepted and a bare 2 is not.
    EXPECT_TRUE(logged("line 1 column 13 syntax error, unexpected T_Integer, expecting T_EOC")) << log;
}

TEST_F(ConfigGrammar, BooleansAndCrypto) {
    // "false" is no keyword: a syntax error where the boolean should be
    EXPECT_EQ(file("server 127.127.1.0\nfudge 127.127.1.0 flag1 2 flag4 false\n"),
              "server 127.127.1.0\n");
    EXPECT_TRUE(logged("syntax error, unexpected T_String, expecting T_False or T_Integer or T_True"))
        << log;
    // The warning for "flag1 2" is logged as soon as that option is read, before "flag4 false"
    // breaks the line. It therefore appears even though the fudge statement is discarded.
    EXPECT_TRUE(logged("Integer value is not boolean (0 or 1). Assuming 1")) << log;
    EXPECT_EQ(file("server 127.127.1.0\nfudge 127.127.1.0 flag1 2\n"),
              "server 127.127.1.0\nfudge 127.127.1.0 flag1 1\n");
    EXPECT_TRUE(logged("line 2 column 25 Integer value is not boolean (0 or 1). Assuming 1")) << log;

    EXPECT_EQ(file("crypto revoke 5 pw x\n"), "crypto pw x\nrevoke 5\n");
    // The revoke option is moved out of the crypto options and recorded as if it had been its own
    // statement, which is why the saved text has two lines.
    EXPECT_TRUE(logged("'crypto revoke 5' is deprecated, please use 'revoke 5' instead.")) << log;
    // The count is of crypto statements, not options: one line with two options gives 1, and two
    // bare lines give 2 while the option list stays null.
    EXPECT_EQ(tree()->auth.crypto_count, 1);
    file("crypto\ncrypto\n");
    EXPECT_EQ(tree()->auth.crypto_count, 2);
    EXPECT_EQ(tree()->auth.crypto_opts, nullptr);
}

TEST_F(ConfigGrammar, RejectsMaskAfterAFamilyPrefix) {
    // the address statement is complete when "mask" arrives
    EXPECT_EQ(file("restrict -4 10.0.0.0 mask 255.0.0.0\nrestrict 10.0.0.0 mask 255.0.0.0\n"),
              "restrict 10.0.0.0\nrestrict 10.0.0.0 mask 255.0.0.0\n");
    EXPECT_TRUE(logged("line 1 column 22 syntax error, unexpected T_Mask, expecting T_EOC")) << log;
}

TEST_F(ConfigGrammar, SimulateBlockIsRecordedWithoutServers) {
    // Inside the block a command ends at a semicolon and may share a line with others. The plain
    // server line after the closing brace checks that newlines end commands again.
    const char *text =
        "simulate {\n"
        "  beep_delay = 5; simulation_duration = 3600;\n"
        "  server = 127.0.0.1 {\n"
        "    server_offset = 0.1;\n"
        "    duration = 10 { freq_offset = 1; wander = 2; jitter = 3; prop_delay = 4; proc_delay = 5; }\n"
        "    duration = 20 { jitter = 0.5; }\n"
        "  }\n"
        "  server = -4 192.0.2.1 { server_offset = 0; duration = 1 { wander = 1; } }\n"
        "}\n"
        "server 192.0.2.9\n";
    int rc = -1;
    // The writer leaves the simulate block out of the saved text, so its contents can be checked
    // only through the tree.
    EXPECT_EQ(file(text, &rc), "server 192.0.2.9\n");
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(logged("syntax error")) << log;
    ASSERT_NE(tree()->sim_details, nullptr);
    const sim_node *sn = tree()->sim_details->phead;
    ASSERT_NE(sn, nullptr);
    EXPECT_EQ(sn->link, nullptr);
    ASSERT_NE(sn->init_opts, nullptr);
    ASSERT_NE(sn->init_opts->phead, nullptr);
    EXPECT_EQ(sn->init_opts->phead->attr, T_Beep_Delay);
    // The text has the integer 5, yet the option holds a double, so value.d is the member to read.
    EXPECT_DOUBLE_EQ(sn->init_opts->phead->value.d, 5.0);
    ASSERT_NE(sn->servers, nullptr);
    // Both server blocks parse without error, but neither is added: the list object exists and has
    // no first element.
    EXPECT_EQ(sn->servers->phead, nullptr);
}

TEST_F(ConfigGrammar, SyntaxMessagesName) {
    char tmpl[] = "/tmp/config-syntax-XXXXXX";
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array and not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The file name is part of the expected message. Working inside the directory lets the test
    // pass the fixed name "t.conf" and compare the log exactly, with no random path in it.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    {
        FILE *f = std::fopen("t.conf", "w");
        std::fputs("server\n", f);
        // Closed before the parse so that the buffered text has reached the file.
        std::fclose(f);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cfgtest::parse_file("t.conf"), 0);
        log = testing::internal::GetCapturedStderr();
    }
    // The old directory is restored and the temporary one removed before the log is compared, so a
    // mismatch does not leave later tests in a deleted directory.
    ASSERT_EQ(chdir(cwd), 0);
    unlink((dir + "/t.conf").c_str());
    rmdir(dir.c_str());
    // One bad line gives two messages: the parser's own, with the tokens, and then the recovery's,
    // with the file name.
    EXPECT_EQ(log,
              "line 1 column 1 syntax error, unexpected T_EOC, expecting T_Ipv4_flag or "
              "T_Ipv6_flag or T_String\n"
              "syntax error in t.conf line 1, column 1\n");
}

TEST_F(ConfigGrammar, SyntaxMessageForms) {
    // Words and numbers are reported at their own start: b in "setvar a b" is at 10. An end of
    // command or a punctuation mark is reported at the start of the word before it, so the comma
    // in "trustedkey 1 , 2" gives 12, the position of the 1. Bison names at most four expected
    // tokens and leaves the list out when there are more.
    struct Row {
        const char *text, *message;
    } rows[] = {
        {"bogus word\n", "line 1 column 1 syntax error, unexpected T_String\n"},
        {"server a\n  5\n", "line 2 column 3 syntax error, unexpected T_Integer\n"},
        {"tos\n", "line 1 column 1 syntax error, unexpected T_EOC\n"},
        {"setvar a b\n", "line 1 column 10 syntax error, unexpected T_String, expecting '='\n"},
        {"setvar =owner = x\n", "line 1 column 17 setvar: variable name missing\n"},
        {"setvar \" =owner\" = x\n", "line 1 column 20 setvar: variable name missing\n"},
        {"trustedkey 1 , 2\n",
         "line 1 column 12 syntax error, unexpected $undefined, expecting T_EOC\n"},
        {"trustedkey (1 2)\n",
         "line 1 column 15 syntax error, unexpected T_Integer, expecting T_Ellipsis\n"},
        {"interface listen 5\n",
         "line 1 column 18 syntax error, unexpected T_Integer\n"},  // five would fit
        {"simulate }\n", "line 1 column 1 syntax error, unexpected '}', expecting '{'\n"},
    };
    for (const Row &r : rows) {
        file(r.text);
        // Only the first line is compared, because the recovery message follows it. If the log
        // holds no newline, find gives npos, adding 1 wraps to 0, and the comparison is with an
        // empty string, which fails as it should.
        EXPECT_EQ(log.substr(0, log.find('\n') + 1), r.message) << r.text << log;
    }
}

TEST_F(ConfigGrammar, RecoversAtTheNextEndOfCommand) {
    int rc = -1;
    EXPECT_EQ(file("server a\nbogus 1\nbogus 2\nserver b\n", &rc), "server a\nserver b\n");
    // A syntax error that was recovered from does not make the parse fail. Callers cannot learn of
    // bad lines from the return value.
    EXPECT_EQ(rc, 0);
    // adjacent bad lines: one syntax message, two recoveries
    size_t first = log.find("syntax error, unexpected");
    // After an error Bison holds back further messages until three tokens have been shifted. The
    // second bad line comes too soon for that and stays silent, but its recovery is still logged,
    // so the two phrases are counted separately.
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("syntax error, unexpected", first + 1), std::string::npos) << log;
    size_t in1 = log.find("syntax error in ");
    ASSERT_NE(in1, std::string::npos);
    size_t in2 = log.find("syntax error in ", in1 + 1);
    EXPECT_NE(in2, std::string::npos) << log;
    EXPECT_EQ(log.find("syntax error in ", in2 + 1), std::string::npos) << log;

    // far enough apart, each bad line gets its message
    file("bogus 1\nserver a\nserver b\nbogus 2\n");
    // The two good server lines supply more than the three tokens needed, so the second error is
    // reported again.
    first = log.find("syntax error, unexpected");
    EXPECT_NE(log.find("syntax error, unexpected", first + 1), std::string::npos) << log;
}

// A simulate block cut short by an error leaves the block's style (";" ends
// a command) behind it: the lines after it are read as lines again.
TEST_F(ConfigGrammar, AnErrorInASimulateBlockEndsTheBlock) {
    // If the semicolon were still the terminator here, the two server lines would never end as
    // commands, and the input would run out inside a statement, which returns 1 as the next test
    // shows.
    int rc = -1;
    EXPECT_EQ(file("simulate = 1;\nserver a\nserver b\n", &rc), "server a\nserver b\n");
    EXPECT_EQ(rc, 0);
}

TEST_F(ConfigGrammar, EndOfInputInsideAStatementAbandonsTheParse) {
    int rc = -1;
    EXPECT_EQ(file("server a\nsimulate {\nbeep_delay = 1;\n", &rc), "server a\n");
    // The return value 1 means that the parse was abandoned. Statements completed before that
    // point remain recorded.
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(logged("syntax error, unexpected $end")) << log;

    EXPECT_EQ(remote("server a\nserver b key 4294967296\nserver c\n", &rc), "server a\n");
    // The key 4294967296 is 2 to the power 32, too large for 32 bits. Unlike 4294967295, which
    // costs only its own statement, it stops the whole parse, so "server c" is lost as well.
    EXPECT_EQ(rc, 1);
}

TEST_F(ConfigGrammar, StackExhaustion) {
    std::string line;
    // Each includefile takes another command after its file name, so the levels nest on one line
    // and none can be completed until the line ends. The parser's stack grows with every
    // repetition.
    for (int i = 0; i < 600; i++) line += "includefile x ";
    int rc = -1;
    EXPECT_EQ(file("server a\n" + line + "\nserver b\n", &rc), "server a\n");
    // Bison returns 2 when its stack cannot hold more. There is no recovery from this, so "server
    // b" is never read, while "server a" was recorded before.
    EXPECT_EQ(rc, 2);
    EXPECT_TRUE(logged("memory exhausted")) << log.substr(0, 300);
    // three hundred levels fit
    line.clear();
    for (int i = 0; i < 300; i++) line += "includefile /nonexistent/x ";
    EXPECT_EQ(file("server a\n" + line + "\nserver b\n", &rc), "server a\nserver b\n");
    EXPECT_EQ(rc, 0);
}

// --- remote text

TEST_F(ConfigGrammar, RemoteRefusalsAreCountedAndTheRestRecorded) {
    EXPECT_EQ(remote("pidfile p\nlogfile x.log\nserver 127.0.0.1\n"), "server 127.0.0.1\n");
    // Messages are appended with no separator between them, so the second starts directly after
    // "ignored". They carry the column only; the log line checked below has the line number too.
    EXPECT_STREQ(remote_config.err_msg,
                 "column 9 pidfile remote config ignoredcolumn 9 logfile remote config ignored");
    EXPECT_EQ(remote_config.no_errors, 2);
    // err_pos is the offset at which the next message will be appended, so it must match the
    // length of the text so far.
    EXPECT_EQ(remote_config.err_pos, (int)std::strlen(remote_config.err_msg));
    EXPECT_TRUE(logged("line 1 column 9 pidfile remote config ignored")) << log;
}

TEST_F(ConfigGrammar, EveryRefusalHoldsRemotelyOnly) {
    // Each text is parsed twice, remotely and then from a file. A null from_file skips the second
    // parse, as for includefile.
    struct Row {
        const char *text, *from_file, *message;
    } rows[] = {
        {"statsdir /s\n", "statsdir \"/s\"\n", "statsdir remote configuration ignored"},
        {"filegen peerstats file p\n", "filegen peerstats file p\n",
         "filegen file remote config ignored"},
        {"filegen peerstats type day\n", "filegen peerstats type day\n",
         "filegen type remote config ignored"},
        {"filegen peerstats link\n", "filegen peerstats link\n", "filegen link remote config ignored"},
        {"filegen peerstats nolink\n", "filegen peerstats nolink\n",
         "filegen nolink remote config ignored"},
        {"enable mode7\n", "enable mode7\n", "enable/disable mode7 remote configuration ignored"},
        {"disable stats\n", "disable stats\n", "enable/disable stats remote configuration ignored"},
        {"logfile l\n", "logfile \"l\"\n", "logfile remote config ignored"},
        {"saveconfigdir d/\n", "saveconfigdir \"d/\"\n", "saveconfigdir remote config ignored"},
        {"pidfile p\n", "pidfile \"p\"\n", "pidfile remote config ignored"},
        {"driftfile d\n", "driftfile \"d\"\n", "driftfile remote config ignored"},
        {"driftfile\n", "driftfile \"\"\n", "driftfile remote config ignored"},
        {"driftfile d 1e-7\n", "driftfile \"d\" 1e-7\n", "driftfile remote config ignored"},
        {"leapfile l\n", "leapfile \"l\"\n", "leapfile remote config ignored"},
        {"keys k\n", "keys \"k\"\n", "keys remote config ignored"},
        {"keysdir d\n", "keysdir \"d\"\n", "keysdir remote config ignored"},
        {"phone 123\n", "phone \"123\"\n", "phone remote config ignored"},
        {"crypto host h\n", "crypto host h\n", "crypto host remote config ignored"},
        {"crypto ident i\n", "crypto ident i\n", "crypto ident remote config ignored"},
        {"crypto randfile r\n", "crypto randfile r\n", "crypto randfile remote config ignored"},
        {"crypto pw x host h\n", "crypto pw x host h\n", "crypto host remote config ignored"},
        {"includefile /nonexistent\n", nullptr, "remote includefile ignored"},
    };
    for (const Row &r : rows) {
        // The remote result, remote_config and the tree are all checked before file() runs below,
        // since that call replaces them.
        std::string got = remote(r.text);
        EXPECT_EQ(remote_config.no_errors, 1) << r.text;
        EXPECT_NE(std::string(remote_config.err_msg).find(r.message), std::string::npos)
            << r.text << ": " << remote_config.err_msg;
        EXPECT_EQ(got, "") << r.text;
        // One refused option discards the whole crypto statement and it is not counted: "crypto pw
        // x host h" leaves nothing, although pw alone is allowed remotely.
        EXPECT_EQ(tree()->auth.crypto_count, 0) << r.text;
        EXPECT_EQ(tree()->vars, nullptr) << r.text;
        if (r.from_file != nullptr) {
            EXPECT_EQ(file(r.text), r.from_file) << r.text;
            EXPECT_EQ(remote_config.no_errors, 0);
        }
    }

    // what stays allowed remotely
    EXPECT_EQ(remote("crypto pw x digest MD5\ncrypto\nident g\nfilegen peerstats enable\n"),
              "ident \"g\"\nfilegen peerstats enable\ncrypto pw x digest MD5\n");
    // The bare crypto line adds to the count without adding options. The saved text above follows
    // the writer's order, not the input's, so crypto comes last.
    EXPECT_EQ(tree()->auth.crypto_count, 2);
    EXPECT_EQ(remote_config.no_errors, 0);
}

TEST_F(ConfigGrammar, RemoteStatementDropsAreReturned) {
    struct Row {
        const char *text, *message;
    } rows[] = {
        {"server 192.0.2.1 key 4294967295\n", "key: invalid argument"},
        {"server 192.0.2.1 ttl 8\n", "ttl: invalid argument"},
        {"server 192.0.2.1 version 255\n", "version: invalid argument"},
        {"fudge 127.127.1.1 flag1 7\n", "Integer value is not boolean (0 or 1). Assuming 1"},
    };
    for (const Row &r : rows) {
        remote(r.text);
        // A replaced boolean counts as an error for the sender just as a dropped statement does.
        // The poll intervals below differ: their replacement is logged but not counted.
        EXPECT_EQ(remote_config.no_errors, 1) << r.text;
        EXPECT_NE(std::string(remote_config.err_msg).find(r.message), std::string::npos)
            << remote_config.err_msg;
    }
    // the poll-interval replacements keep the statement and are only logged
    EXPECT_EQ(remote("server 192.0.2.1 minpoll 1 maxpoll 99\n"),
              "server 192.0.2.1 minpoll 3 maxpoll 17\n");
    EXPECT_EQ(remote_config.no_errors, 0);
}

TEST_F(ConfigGrammar, ErrorTextFillsToItsLimit) {
    std::string text;
    // Each message is 38 characters long, so sixty need 2280. Within 1023 characters, 26 whole
    // ones take 988 and the remaining 35 hold part of the next.
    for (int i = 0; i < 60; i++) text += "logfile x\n";
    remote(text);
    // The count goes on after the text is full, so it can exceed the number of messages that can
    // be read in err_msg.
    EXPECT_EQ(remote_config.no_errors, 60);
    EXPECT_EQ(remote_config.err_pos, 1023);
    EXPECT_EQ(std::strlen(remote_config.err_msg), 1023u);
    EXPECT_EQ(std::string(remote_config.err_msg).substr(0, 38),
              "column 9 logfile remote config ignored");
}

TEST_F(ConfigGrammar, RemoteSyntaxErrors) {
    EXPECT_EQ(remote("server\nserver 192.0.2.1\n"), "server 192.0.2.1\n");
    EXPECT_STREQ(remote_config.err_msg,
                 "column 1 syntax error, unexpected T_EOC, expecting T_Ipv4_flag or T_Ipv6_flag "
                 "or T_String");
    // Only the parser's message is returned and counted. The recovery message goes to the log
    // alone, with the sender's address in place of a file name.
    EXPECT_EQ(remote_config.no_errors, 1);
    EXPECT_TRUE(logged("syntax error in remote config from 127.0.0.1 line 1, column 1")) << log;
    // A remote parse must leave no current input file set once it has finished.
    EXPECT_EQ(ip_file, nullptr);
}

}  // namespace
