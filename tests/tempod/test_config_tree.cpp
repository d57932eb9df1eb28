// Configuration tree and saved configuration: list operations, node
// assertions, the writer's text, reloading saved text, and the save file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config_harness.h"
#include "test_paths.h"
#include "text_io.h"

namespace {

using testsupport::shell;
using testsupport::slurp;
using cfgtest::TempFile;

// Fixture for tests of the global configuration state. reset_all runs both before and after each
// test, so trees left by one test do not turn up in the saved text of the next.
class ConfigTree : public ::testing::Test {
protected:
    void SetUp() override {
        cfgtest::plain_logging();
        cfgtest::reset_all();
    }
    void TearDown() override { cfgtest::reset_all(); }

    // Parses text as a file and returns the saved text, with the log kept.
    std::string save_of(const std::string &text) {
        // Both streams are captured before parsing starts, so messages on either one reach log.
        // The stderr text comes first in log, whatever the order in which the messages were
        // printed.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        std::string out = cfgtest::file_to_saved(text);
        log = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
        return out;
    }
    // Messages of the latest save_of call only. A caller that needs an earlier log has to copy it
    // before calling again.
    std::string log;
};

TEST_F(ConfigTree, ListAppendAndConcat) {
    // A bare nullptr has no list or node type, so the casts name the types the call works with.
    int_fifo *a = append_gen_fifo((int_fifo *)nullptr, (int_node *)nullptr);
    ASSERT_NE(a, nullptr);  // appending nothing creates the header
    EXPECT_EQ(a->phead, nullptr);
    int_fifo *b = append_gen_fifo((int_fifo *)nullptr, create_int_node(1));
    b = append_gen_fifo(b, create_int_node(2));
    int_fifo *c = append_gen_fifo((int_fifo *)nullptr, create_int_node(3));

    // Joins the values without a separator, so the expected strings are unambiguous only while
    // every value has one digit, as 1 to 8 do here.
    auto items = [](const int_fifo *f) {
        std::string s;
        for (const int_node *n = f->phead; n != nullptr; n = n->link) s += std::to_string(n->i);
        return s;
    };
    // With one list null the other comes back as the same pointer, so c can still be used below.
    EXPECT_EQ(concat_gen_fifos((int_fifo *)nullptr, c), c);
    EXPECT_EQ(concat_gen_fifos(c, (int_fifo *)nullptr), c);
    a = concat_gen_fifos(a, b);  // the empty first list takes the elements over
    EXPECT_EQ(items(a), "12");
    a = concat_gen_fifos(a, c);  // one element behind two
    EXPECT_EQ(items(a), "123");
    // Appending right after a concat checks the tail: if a still ended at its old last element, 4
    // would not land behind 3.
    a = append_gen_fifo(a, create_int_node(4));
    EXPECT_EQ(items(a), "1234");
    int_fifo *d = append_gen_fifo((int_fifo *)nullptr, create_int_node(5));
    d = append_gen_fifo(d, create_int_node(6));
    d = append_gen_fifo(d, create_int_node(7));
    // Here the second list has three elements, so the tail has to move on to 7 and not stop at 5,
    // the first one taken over. The append of 8 shows where it ended up.
    a = concat_gen_fifos(a, d);
    a = append_gen_fifo(a, create_int_node(8));
    EXPECT_EQ(items(a), "12345678");
    check_gen_fifo_consistency(a);
    // The elements of b, c and d now hang in a, so a is the only list destroyed.
    destroy_int_fifo(a);
}

TEST_F(ConfigTree, ConstructorsCheckTheirArguments) {
    // EXPECT_DEATH runs the call in a child process and matches the pattern against its stderr, so
    // the abort does not end the test. Type 26 is none of the three accepted values 2, 10 and 0.
    EXPECT_DEATH(create_address_node(estrdup("192.0.2.1"), 26),
                 "REQUIRE\\(2 == type \\|\\| 10 == type \\|\\| 0 == type\\) failed");
    EXPECT_DEATH(create_address_node(nullptr, 0), "REQUIRE\\(0L != addr\\) failed");
    EXPECT_DEATH(create_nic_rule_node(0, nullptr, T_Listen),
                 "REQUIRE\\(match_class != 0 \\|\\| if_name != 0L\\) failed");

    // T_Port is no peer option. The constructor has to give back null and name the token in its
    // message, not build a node without the option.
    attr_val_fifo *opts = append_gen_fifo((attr_val_fifo *)nullptr, create_attr_ival(T_Port, 5));
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_peer_node(T_Server, create_address_node(estrdup("x"), 0), opts), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unknown peer/server option token T_Port"),
              std::string::npos);

    // The name is cut at the "=", so "name=rest" becomes "name". The node and its two strings are
    // separate allocations, and each is freed by hand.
    setvar_node *sv = create_setvar_node(estrdup("name=rest"), estrdup("v"), 0);
    EXPECT_STREQ(sv->var, "name");
    std::free(sv->var);
    std::free(sv->val);
    std::free(sv);

    // A null string is stored as "", so value.s can be read as a C string.
    attr_val *empty = create_attr_sval(T_Driftfile, nullptr);
    EXPECT_STREQ(empty->value.s, "");
    destroy_attr_val(empty);
}

TEST_F(ConfigTree, GoldenSavedText) {
    std::string in = slurp(testsupport::source_path("tests/tempod/data/config/golden.conf"));
    std::string expect = slurp(testsupport::source_path("tests/tempod/data/config/golden.saved"));
    // An empty input would make the comparison below say nothing about the writer.
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(save_of(in), expect);
    EXPECT_EQ(log, "");
}

TEST_F(ConfigTree, CommentHeaders) {
    const char *old_tz = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. After that old_tz
    // only tells whether TZ was set at all.
    std::string saved_tz = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // date(1) computes the expected time independently of the code under test. The later headers
    // are 60 and 120 seconds on: 22:13:20 becomes 22:14:20 and 22:15:20.
    std::string oracle = shell("date -u -d @1700000000 '+%Y-%m-%d %H:%M:%S'");

    TempFile f("server 192.0.2.1\n");
    cfgtest::parse_file(f.path(), 1700000000);
    cfgtest::parse_remote("server 192.0.2.2\n", "192.0.2.50", 1700000060);
    cfgtest::parse_remote("pidfile x\n", "192.0.2.51", 1700000120);  // nothing recorded
    // Taken while TZ is still UTC, so the header times can be compared with the oracle in any
    // zone. The third source adds only its header, with no line below it.
    std::string text = cfgtest::saved(1);

    if (old_tz) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
    tzset();

    EXPECT_EQ(oracle, "2023-11-14 22:13:20");
    EXPECT_EQ(text, "# " + oracle + " startup configuration file " + f.path() +
                        "\nserver 192.0.2.1\n"
                        "# 2023-11-14 22:14:20 varquery remote config from 192.0.2.50\n"
                        "server 192.0.2.2\n"
                        "# 2023-11-14 22:15:20 varquery remote config from 192.0.2.51\n");
    // without comments the three trees merge into one text
    EXPECT_EQ(cfgtest::saved(0), "server 192.0.2.1\nserver 192.0.2.2\n");
}

TEST_F(ConfigTree, NormalDtoaAgreesWithPython) {
    // The values cover both zeros, exponents of one, two and three digits, a fraction without a
    // finite binary form, and the smallest and largest positive doubles.
    const double values[] = {1e-7, 0.5, 1e20, 0,       -0.0,     1,        -1e-7,   123456789,
                             1e-5, 1e-4, 1e+5, 1e+100, 1e-100,   2.5e-300, 0.128,   -3.5,
                             1e15, 1e16, 12345.678, 1.0 / 3, 5e-324, 1.7976931348623157e308};
    std::string args;
    for (double v : values) {
        char buf[64];
        // 17 significant digits identify a double exactly, so Python reads back the same value
        // that normal_dtoa gets.
        std::snprintf(buf, sizeof(buf), " %.17g", v);
        args += buf;
    }
    // "%g", then the zeros after "e" or "e-" dropped
    std::string py = shell(
        "/usr/bin/python3 -c \"import re,sys\nfor a in sys.argv[1:]:\n"
        "    print(re.sub(r'e(-?)0+(?=[0-9])', r'e\\\\1', '%g' % float(a)))\"" + args);
    std::string ours;
    for (double v : values) ours += std::string(normal_dtoa(v)) + "\n";
    // The shell result has no newline at its end, so the last one is dropped here too.
    ours.pop_back();
    // Only zeros directly after "e" or "e-" go: 1e-5 is "1e-05" in %g and becomes "1e-5", while
    // 1e+5 stays "1e+05".
    EXPECT_EQ(ours, py);
    EXPECT_STREQ(normal_dtoa(1e-7), "1e-7");
    EXPECT_STREQ(normal_dtoa(0.5), "0.5");
    EXPECT_STREQ(normal_dtoa(1e20), "1e+20");
}

// Saved text parses back to the same tree: saving it again gives the same text.
TEST_F(ConfigTree, SavedTextReloads) {
    // Saves the text, then saves the result again. The first saved text goes out through s1 and
    // the second is returned, so a caller can compare them. Both parses must be silent.
    auto reload = [&](const std::string &text, std::string *s1) {
        *s1 = save_of(text);
        // The second save_of overwrites log, so the first one is copied before it.
        std::string first_log = log;
        std::string s2 = save_of(*s1);
        EXPECT_EQ(first_log, "") << text;
        EXPECT_EQ(log, "") << *s1;
        return s2;
    };
    std::string corpus = slurp(testsupport::source_path("tests/tempod/data/config/roundtrip.conf"));
    ASSERT_FALSE(corpus.empty());
    std::string s1;
    // EXPECT_EQ takes s1 by reference and compares after both arguments are evaluated, so it sees
    // the text that reload has just stored there.
    EXPECT_EQ(reload(corpus, &s1), s1);
    // every section of the writer is in the corpus
    const char *starts[] = {"automax", "driftfile", "logconfig", "statsdir", "statistics",
                            "filegen", "crypto", "revoke", "keysdir", "keys", "trustedkey",
                            "controlkey", "requestkey", "enable", "disable", "tos", "rlimit",
                            "tinker", "broadcastclient", "server", "fudge", "manycastserver",
                            "multicastclient", "unpeer", "mru", "discard", "restrict",
                            "interface", "phone", "setvar", "ttl", "trap", "reset"};
    // The added newline lets the first line match like the others. A word counts only at the start
    // of a line and before a blank or newline, so "keysdir" does not pass for "keys".
    std::string lines = "\n" + s1;
    for (const char *w : starts)
        EXPECT_TRUE(lines.find(std::string("\n") + w + " ") != std::string::npos ||
                    lines.find(std::string("\n") + w + "\n") != std::string::npos)
            << w;

    struct Row {
        const char *text, *saved;
    } rows[] = {
        {"driftfile f 2.0\n", "driftfile \"f\" 2.0\n"},
        {"driftfile f 3e0\n", "driftfile \"f\" 3.0\n"},
        {"driftfile f 1e20\n", "driftfile \"f\" 1e+20\n"},
        {"tos ceiling 1000000\n", "tos ceiling 1000000\n"},
        {"tos orphan -2147483648\n", "tos orphan -2147483648\n"},
        {"server 192.0.2.1 mode 9\n", "server 192.0.2.1 mode 9\n"},
        {"server 127.127.1.0 ttl 3\n", "server 127.127.1.0 ttl 3\n"},
        {"unpeer 0\n", "unpeer 0\n"},
        // a string is written in quotes where, bare, it would not scan back
        // as that one word: a blank or "#" anywhere; where the word is
        // classified, also a special character, a keyword or a number
        {"server \"192.0.2.1 maxpoll 17\"\n", "server \"192.0.2.1 maxpoll 17\"\n"},
        {"server \"h 6e5536\"\n", "server \"h 6e5536\"\n"},
        {"server 127.127.1.0\nfudge 127.127.1.0 refid \"A B\"\n",
         "server 127.127.1.0\nfudge 127.127.1.0 refid \"A B\"\n"},
        {"crypto pw \"a#b\"\n", "crypto pw \"a#b\"\n"},
        {"filegen peerstats file \"my stats\"\n", "filegen peerstats file \"my stats\"\n"},
        {"interface listen \"if 0\"\n", "interface listen \"if 0\"\n"},
        {"interface drop \"123\"\n", "interface drop \"123\"\n"},
        {"restrict \"nomodify\" nopeer\n", "restrict \"nomodify\" nopeer\n"},
        {"trap 192.0.2.9 interface \"a=b\"\n", "trap 192.0.2.9 interface \"a=b\"\n"},
        // after a keyword whose next word is a string, only blanks, quotes
        // and "#" need them
        {"server 6e5536\n", "server 6e5536\n"},
        {"logconfig =syncall -peerall\n", "logconfig =syncall -peerall\n"},
        {"setvar a = \"x y\"\n", "setvar a = \"x y\"\n"},
        // "-4" and "-6" are the family flags: the numbers are written otherwise
        {"tinker freq -4e0\ntos orphan -04\n", "tos orphan -04\ntinker freq -4.0\n"},
        {"broadcastdelay -0.0\n", "broadcastdelay 0\n"},
        // two association lines of one address: its fudges once
        {"server 127.127.1.0\nserver 127.127.1.0\nfudge 127.127.1.0 stratum 3\n"
         "fudge 127.127.1.0 flag1 1\n",
         "server 127.127.1.0\nfudge 127.127.1.0 stratum 3\nfudge 127.127.1.0 flag1 1\n"
         "server 127.127.1.0\n"},
    };
    for (const Row &r : rows) {
        // The first check looks at the text after a reload, the second at the text before it. Both
        // must equal the saved column, so that column has to reproduce itself when parsed again.
        EXPECT_EQ(reload(r.text, &s1), r.saved) << r.text;
        EXPECT_EQ(s1, r.saved) << r.text;
    }
}

// What the saved text does not keep.
TEST_F(ConfigTree, DocumentedLosses) {
    // Here saved differs from text on purpose. For instance 0.1234567 keeps six significant digits
    // and becomes 0.123457, and the last row leaves no text at all.
    struct Row {
        const char *text, *saved;
    } rows[] = {
        // six digits
        {"tinker step 0.1234567\n", "tinker step 0.123457\n"},
        {"broadcastdelay 123456789\n", "broadcastdelay 1.23457e+08\n"},
        // family prefixes
        {"restrict -4 192.0.2.0 nopeer\n", "restrict 192.0.2.0 nopeer\n"},
        {"unpeer -6 2001:db8::1\n", "unpeer 2001:db8::1\n"},
        {"manycastserver -4 239.1.1.1\n", "manycastserver 239.1.1.1\n"},
        {"multicastclient -6 ff05::101\n", "multicastclient ff05::101\n"},
        // a fudge follows the first association line of its address
        {"server 127.127.1.0\npeer 127.127.1.0\nfudge 127.127.1.0 stratum 3\n",
         "server 127.127.1.0\nfudge 127.127.1.0 stratum 3\npeer 127.127.1.0\n"},
        // not written at all
        {"ntpsigndsocket /s\ncrypto\nfilegen peerstats\nfudge 127.127.2.0 stratum 1\n"
         "simulate {\nbeep_delay = 1;\nserver = a { server_offset = 0; duration = 1 { jitter = 1; } }\n}\n"
         "end\n",
         ""},
    };
    // Only the first save is compared. Messages from the parse stay in log and are not checked.
    for (const Row &r : rows) EXPECT_EQ(save_of(r.text), r.saved) << r.text;
}

TEST_F(ConfigTree, WriterReportsUnexpectedValues) {
    // The nodes go straight into cfgt, past the parser, to pair options with value types the
    // writer does not expect there.
    cfgt.vars = append_gen_fifo(cfgt.vars, create_attr_rangeval(T_Pidfile, 1, 2));
    cfgt.auth.trusted_keys = append_gen_fifo(cfgt.auth.trusted_keys, create_attr_dval('i', 1.0));
    cfgt.tos_opts = append_gen_fifo(cfgt.tos_opts, create_attr_ival(T_Mindist, 1));
    addr_opts_node *trap = create_addr_opts_node(create_address_node(estrdup("192.0.2.1"), 0),
                                                 append_gen_fifo((attr_val_fifo *)nullptr,
                                                                 create_attr_ival(T_Mode, 1)));
    cfgt.trap = append_gen_fifo(cfgt.trap, trap);
    // The tree built by hand has to be handed over before saved() is asked for its text.
    cfgt_to_history();
    // Each report begins with its own newline, which is why the text opens with an empty line. The
    // numbers are printed type and token codes, so renumbering the tokens changes this text.
    EXPECT_EQ(cfgtest::saved(),
              "\n# dump error:\n# unknown vars type 317 (T_Intrange) for T_Pidfile\n"
              "trustedkey\n# dump error:\n# unknown trustedkey attr type 287\ntrustedkey\n"
              "tos\n# dump error:\n# unknown tos attr type 315 T_Integer\ntos\n"
              "trap 192.0.2.1\n# dump error:\n# unknown trap token 354\ntrap 192.0.2.1\n");
}

// --- the save file

class ConfigSave : public ConfigTree {
protected:
    void SetUp() override {
        // The base SetUp comes first because it resets the configuration. Run later, it would
        // clear the tree parsed at the end of this method.
        ConfigTree::SetUp();
        // A fixed mask makes the mode test independent of the caller's. Under 022 an ordinary
        // fopen would create a file with mode 644, so a result of 600 has to come from the save
        // code.
        old_umask = umask(022);
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/config-save-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        TempFile f("server 192.0.2.1\ntinker panic 0\n");
        cfgtest::parse_file(f.path());
    }
    void TearDown() override {
        umask(old_umask);
        EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
        ConfigTree::TearDown();
    }
    // The -A option includes names that start with a dot, so a hidden temporary file would show up
    // as well.
    std::string listing() { return shell("ls -A '" + dir + "'"); }
    std::string dir;
    mode_t old_umask = 022;
};

TEST_F(ConfigSave, WritesAPrivateFileByRename) {
    std::string path = dir + "/saved.conf";
    ASSERT_EQ(save_config_trees(path.c_str(), 0), 0);
    // The writer has its own order of sections: tinker comes out ahead of server although it was
    // parsed after it.
    EXPECT_EQ(slurp(path), "tinker panic 0\nserver 192.0.2.1\n");
    EXPECT_EQ(shell("stat -c %a '" + path + "'"), "600");
    EXPECT_EQ(listing(), "saved.conf");  // no temporary left

    std::string inode = shell("stat -c %i '" + path + "'");
    // The new file exists beside the old one until the rename, so the two inode numbers must
    // differ. Writing in place would keep the number.
    ASSERT_EQ(save_config_trees(path.c_str(), 0), 0);  // replaced, not rewritten in place
    EXPECT_NE(shell("stat -c %i '" + path + "'"), inode);
}

TEST_F(ConfigSave, RefusesSymlinksAndOtherFiles) {
    std::string target = dir + "/target";
    std::ofstream(target) << "keep\n";
    std::string link = dir + "/link.conf";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The result is an errno value. A link is refused as such, with both the link and the file
    // behind it unchanged.
    EXPECT_EQ(save_config_trees(link.c_str(), 0), ELOOP);
    EXPECT_EQ(slurp(target), "keep\n");
    EXPECT_EQ(shell("readlink '" + link + "'"), target);

    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(save_config_trees(sub.c_str(), 0), EINVAL);
    EXPECT_EQ(save_config_trees((dir + "/missing/x").c_str(), 0), ENOENT);
}

TEST_F(ConfigSave, FailedWriteKeepsTheOldFile) {
    std::string path = dir + "/saved.conf";
    std::ofstream(path) << "old text\n";
    // a long tree, and a file size limit far below it
    std::string big;
    // Each line has at least 17 bytes, so 200 of them make 3400 or more against the limit of 100.
    // The remainder changes nothing while i stays below 250.
    for (int i = 0; i < 200; i++) big += "server 192.0.2." + std::to_string(i % 250) + "\n";
    TempFile f(big);
    cfgtest::parse_file(f.path());
    // The size limit applies to a whole process, so it is set in a child and the parent can go on
    // writing files.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ kills the process. Ignored, it lets the write fail with EFBIG, which
        // the save code can return.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {100, 100};
        setrlimit(RLIMIT_FSIZE, &rl);
        // _exit skips the exit handlers and stdio buffers inherited from the parent. The errno
        // value travels as the exit status, which has room for eight bits.
        _exit(save_config_trees(path.c_str(), 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EFBIG);
    EXPECT_EQ(slurp(path), "old text\n");
    EXPECT_EQ(listing(), "saved.conf");
}

TEST_F(ConfigSave, WriterReportsAFullDevice) {
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Writes to /dev/full fail with ENOSPC, but a short text may sit in the stdio buffer first.
    // The error has to be noticed before the function returns, not at fclose.
    EXPECT_NE(dump_all_config_trees(full, 1), 0);
    std::fclose(full);
    // The same trees on a device that accepts everything give 0, so the failure above comes from
    // the device and not from the trees.
    FILE *null = std::fopen("/dev/null", "w");
    ASSERT_NE(null, nullptr);
    EXPECT_EQ(dump_all_config_trees(null, 1), 0);
    std::fclose(null);
}

}  // namespace
