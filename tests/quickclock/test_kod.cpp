// The Kiss-o'-Death table and its file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixed_clock.h"
#include "log_capture.h"
#include "qc_harness.h"
#include "text_io.h"

namespace {

// Gives each test an empty directory and a clock that stands still, so the time stamps in the
// table and in the file can be compared exactly.
struct Kod : ::testing::Test {
    qctest::Engine engine;
    testsupport::LogCapture log{"qc-kod", testsupport::LogCapture::kNoStamps};
    testsupport::FixedClock clock;
    std::string dir;

    void SetUp() override {
        char tmpl[] = "/tmp/qc-kod-XXXXXX";
        dir = mkdtemp(tmpl);
        // 0x68000000 is 1744830464 in decimal. The file shows the hex form and table() the decimal
        // one, so both appear in the expected values.
        at(0x68000000);
    }
    void TearDown() override { testsupport::shell("rm -rf '" + dir + "'"); }

    // The clock is set in NTP seconds, which count from 1900; 2208988800 is the number of seconds
    // from there to 1970.
    void at(time_t unix_seconds) { clock.set_ntp(static_cast<u_int64>(unix_seconds) + 2208988800u); }
    // Opening with "w" empties an existing file of that name instead of making a new one, so a
    // test takes the inode after this call.
    std::string file(const std::string &name, const std::string &text) {
        std::string p = dir + "/" + name;
        FILE *f = fopen(p.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return p;
    }
    // One "host type seconds" string per entry, in the table's own order, so a comparison checks
    // order as well as content.
    static std::vector<std::string> table() {
        std::vector<std::string> out;
        for (int i = 0; i < kod_db_cnt; i++)
            out.push_back(std::string(kod_db[i]->hostname) + " " + kod_db[i]->type + " " +
                          std::to_string(kod_db[i]->timestamp));
        return out;
    }
    // Tells a replaced file from one left alone or written in place: a rename over the name brings
    // another inode. A file that cannot be read with stat gives 0.
    static ino_t inode(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::vector<std::string> entries_in_dir() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }
};

TEST_F(Kod, AddKeepsHostOrderRenewsOnlyTheTimeSearchAndDelete) {
    kod_init_kod_db(file("kod", "").c_str(), TRUE);
    // Added as .5, .2, .4 and expected as .2, .4, .5: add_entry inserts at the host's place rather
    // than at the end.
    add_entry("198.18.0.5", "DENY");
    add_entry("198.18.0.2", "RSTR");
    add_entry("198.18.0.4", "DENY");
    at(0x68000010);
    // The host already has an entry, so its type stays DENY and only the time moves, by 0x10 = 16
    // seconds, from 1744830464 to 1744830480.
    add_entry("198.18.0.4", "RATE");   // the time stamp only
    EXPECT_EQ(table(), (std::vector<std::string>{"198.18.0.2 RSTR 1744830464",
                                                  "198.18.0.4 DENY 1744830480",
                                                  "198.18.0.5 DENY 1744830464"}));
    kod_entry *found = nullptr;
    // Returns the number of matches and hands over an allocated array, which the caller frees.
    EXPECT_EQ(search_entry("198.18.0.4", &found), 1);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found[0].type, "DENY");
    free(found);
    // found still holds the address just freed, so the null checked next shows that a search
    // without a match sets the pointer.
    EXPECT_EQ(search_entry("198.18.0.9", &found), 0);
    EXPECT_EQ(found, nullptr);

    delete_entry("198.18.0.4", "RATE");   // no such code: nothing
    EXPECT_EQ(kod_db_cnt, 3);
    // An entry goes only when host and type both match, and the others keep their order.
    delete_entry("198.18.0.4", "DENY");
    EXPECT_EQ(table(), (std::vector<std::string>{"198.18.0.2 RSTR 1744830464",
                                                  "198.18.0.5 DENY 1744830464"}));
    // A name of 300 characters is stored cut to 254. It begins with h and so sorts behind the
    // addresses, which makes it the last entry.
    std::string host(300, 'h');
    add_entry(host.c_str(), "DENY");
    EXPECT_EQ(std::string(kod_db[kod_db_cnt - 1]->hostname), std::string(254, 'h'));
}

TEST_F(Kod, TheFileRoundTripsAndIsReplacedWhole) {
    const std::string text = "0000000068000000 DENY 198.18.0.2\n"
                             "\n"
                             "00000000680000ff RSTR fd00::2\n"
                             "0000000068000001 DENY 198.18.0.2\n";
    std::string p = file("kod", text);
    // Read before loading, because the load itself already writes the file back.
    ino_t before = inode(p);
    kod_init_kod_db(p.c_str(), FALSE);
    EXPECT_EQ(table(), (std::vector<std::string>{"198.18.0.2 DENY 1744830464",
                                                  "fd00::2 RSTR 1744830719",
                                                  "198.18.0.2 DENY 1744830465"}));
    kod_entry *found = nullptr;
    EXPECT_EQ(search_entry("198.18.0.2", &found), 2);   // loaded duplicates stay
    free(found);
    // written back at once, in table order, through a new file
    EXPECT_EQ(testsupport::slurp(p), "0000000068000000 DENY 198.18.0.2\n"
                                     "00000000680000ff RSTR fd00::2\n"
                                     "0000000068000001 DENY 198.18.0.2\n");
    EXPECT_NE(inode(p), before);
    // The new file was written under another name first; after the rename only "kod" may be left.
    EXPECT_EQ(entries_in_dir(), std::vector<std::string>{"kod"});
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // umask can be read only by setting it, so the second call restores the old value at once.
    mode_t mask = umask(0);
    umask(mask);
    // The replacement must have the mode of an ordinarily created file, such as 0644 under a mask
    // of 022, and not the 0600 that mkstemp gives.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Kod, AMissingFileIsMadeAtOnceWithItsDirectories) {
    // Fixed so that the directories' mode is known: 0777 without 022 is 0755. The old mask returns
    // right after the call and does not reach other tests.
    mode_t old = umask(022);
    std::string p = dir + "/a/b/kod";
    kod_init_kod_db(p.c_str(), FALSE);
    umask(old);
    EXPECT_TRUE(log.contains("kod_init_kod_db(): Cannot open KoD db file " + p +
                             ": No such file or directory"))
        << log.dump();
    // The file exists already and is empty before any entry has been added.
    EXPECT_EQ(testsupport::slurp(p), "");
    for (const std::string &d : {dir + "/a", dir + "/a/b"}) {
        struct stat st;
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
    }
    add_entry("198.18.0.2", "DENY");
    EXPECT_TRUE(write_kod_db());
    EXPECT_EQ(testsupport::slurp(p), "0000000068000000 DENY 198.18.0.2\n");
}

TEST_F(Kod, BadFilesLoadWhatTheyMayAndAreLeftAsTheyAre) {
    struct Case {
        const char *text;
        std::vector<std::string> loaded;
        const char *message;
    };
    const Case cases[] = {
        {"0000000068000000 DENY 198.18.0.2\n"
         "0000000068000000 DENY 198.18.0.3\n"
         "0000000068000000 DENY 198.18.0.4 x\n",
         {}, "Syntax error in KoD db file %s in line 3 (missing space)"},
        {"0000000068000000 DENY 198.18.0.2\n"
         "zzzz DENY 198.18.0.3\n"
         "0000000068000000 DENY 198.18.0.4\n",
         {"198.18.0.2 DENY 1744830464"}, "An error occured while parsing the KoD db file %s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string p = file("kod", c.text);
        ino_t before = inode(p);
        // Drops the previous case's messages, so only this load can supply the one looked for.
        log.clear();
        kod_init_kod_db(p.c_str(), FALSE);
        EXPECT_EQ(table(), c.loaded);
        char msg[256];
        snprintf(msg, sizeof msg, c.message, p.c_str());
        EXPECT_TRUE(log.contains(msg)) << log.dump();
        // Content and inode are both checked: the first shows that the text is unchanged, the
        // second that no identical copy took its place.
        EXPECT_EQ(testsupport::slurp(p), c.text);
        EXPECT_EQ(inode(p), before);
        atexit_write_kod_db();                   // not armed: nothing written
        EXPECT_EQ(inode(p), before);
    }
}

TEST_F(Kod, ANameThatIsNoRegularFileIsWrittenInPlace) {
    // a null device of our own: the table's file is never replaced by a rename
    std::string p = dir + "/null";
    // Device 1,3 is Linux's null device. Making a node needs privileges, so the test is skipped
    // where mknod is refused.
    if (mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod: " << strerror(errno);
    kod_init_kod_db(p.c_str(), FALSE);
    EXPECT_EQ(kod_db_cnt, 0);
    add_entry("198.18.0.2", "DENY");
    EXPECT_TRUE(write_kod_db());
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // A rename would have left a regular file under this name. The write must succeed and the name
    // still be a character device.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(entries_in_dir(), std::vector<std::string>{"null"});
}

}  // namespace
