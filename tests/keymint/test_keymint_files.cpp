// keymint's files: fheader and the completed file with its link, readkey
// over good and bad key files, followlink and the progress lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "keymint.h"
#include "keymint_testing.h"
#include "ossl_keys.h"
#include "text_io.h"

namespace {

using keymintest::exit_status_of;
using keymintest::KeymintDir;
using testsupport::slurp;

// Adds nothing to KeymintDir; it only gives these tests a suite name of their own. Each test
// therefore starts in an empty directory with host "alpha" and the stamp 4007750400, which is why
// that number recurs in the expected file names.
class KeymintFiles : public KeymintDir {};

// followlink works in place: the buffer goes in holding the link's name and comes back holding its
// target. A name that is missing or is no link comes back empty, so a comparison with an expected
// target fails instead of passing by accident.
std::string link_target(const char *name)
{
    char buf[MAXFILENAME];
    std::snprintf(buf, sizeof buf, "%s", name);
    followlink(buf, sizeof buf);
    return buf;
}

TEST_F(KeymintFiles, FileHasHeaderMode0600AndItsLinkOnlyWhenComplete)
{
    // The masks run from one that takes no permission away to 0277, which would turn a requested
    // 0600 into 0400. Getting exactly 0600 under all four shows that the mode does not depend on
    // the caller's umask.
    for (mode_t mask : {0000, 0022, 0077, 0277}) {
        // All rounds share one directory, so the files of the round before have to go first;
        // otherwise the checks for absent names below would find them.
        unlink("ntpkey_MD5key_alpha.4007750400");
        unlink("ntpkey_md5_alpha");
        mode_t old = umask(mask);
        testing::internal::CaptureStderr();
        {
            ntpkey_file file = fheader("MD5key", "md5", "alpha");
            std::fputs("body\n", file.stream());
            // Between fheader and close neither final name may exist, so a reader can never pick
            // up a half-written key file or a link to one.
            EXPECT_EQ(names().count("ntpkey_MD5key_alpha.4007750400"), 0u);
            EXPECT_EQ(names().count("ntpkey_md5_alpha"), 0u);
            file.close();
        }
        // The umask belongs to the whole process, so it is put back before any assertion that
        // could leave the test early.
        umask(old);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Generating new md5 file and link\n"
                  "ntpkey_md5_alpha->ntpkey_MD5key_alpha.4007750400\n");
        // Both times are the same moment: 1798761600 + 2208988800, the seconds from 1900 to 1970,
        // gives 4007750400.
        EXPECT_EQ(slurp("ntpkey_MD5key_alpha.4007750400"),
                  "# ntpkey_MD5key_alpha.4007750400\n# Fri Jan  1 00:00:00 2027\n\nbody\n");
        struct stat st;
        ASSERT_EQ(stat("ntpkey_MD5key_alpha.4007750400", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
        EXPECT_EQ(link_target("ntpkey_md5_alpha"), "ntpkey_MD5key_alpha.4007750400");
        // Comparing the whole set, hidden names included, also proves that no temporary file is
        // left behind.
        EXPECT_EQ(names(), (std::set<std::string>{"ntpkey_MD5key_alpha.4007750400",
                                                   "ntpkey_md5_alpha"}));
    }
}

TEST_F(KeymintFiles, FileOfTheSameStampIsReplacedWholeAndAnUnfinishedOneLeavesNothing)
{
    testing::internal::CaptureStderr();
    {
        ntpkey_file file = fheader("RSAhost", "host", "alpha");
        // The first body is far longer than the second, so a file overwritten without being
        // shortened would show leftover x characters after "short".
        std::fputs(std::string(5000, 'x').c_str(), file.stream());
        file.close();
    }
    {
        ntpkey_file file = fheader("RSAhost", "host", "alpha");
        std::fputs("short\n", file.stream());
        file.close();
    }
    // One day later gives the third file a different name, so anything it left would show up as an
    // extra entry. It goes out of scope without close, and the link must still point at the
    // earlier file.
    fstamp = keymintest::STAMP_2027 + 86400;
    {
        ntpkey_file file = fheader("RSAhost", "host", "alpha");
        std::fputs("never finished\n", file.stream());
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp("ntpkey_RSAhost_alpha.4007750400"),
              "# ntpkey_RSAhost_alpha.4007750400\n# Fri Jan  1 00:00:00 2027\n\nshort\n");
    EXPECT_EQ(link_target("ntpkey_host_alpha"), "ntpkey_RSAhost_alpha.4007750400");
    EXPECT_EQ(names(), (std::set<std::string>{"ntpkey_RSAhost_alpha.4007750400",
                                               "ntpkey_host_alpha"}));
}

TEST_F(KeymintFiles, FileThatCannotBeCreatedEnds255AndALinkThatCannotBeMadeGoesOn)
{
    // a link name taken by a directory that holds something
    ASSERT_EQ(mkdir("ntpkey_md5_alpha", 0700), 0);
    // With an entry inside, the directory can be neither unlinked nor removed by rmdir, so the
    // link's name stays taken.
    std::ofstream("ntpkey_md5_alpha/keep") << "x";
    testing::internal::CaptureStderr();
    // The value -1 means that the function returned: a failed link is only reported, and the key
    // file stays.
    EXPECT_EQ(exit_status_of([] {
                  ntpkey_file file = fheader("MD5key", "md5", "alpha");
                  file.close();
              }),
              -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("MD5key: File exists\n"), std::string::npos) << err;
    EXPECT_EQ(names().count("ntpkey_MD5key_alpha.4007750400"), 1u);

    // the working directory is gone: nothing can be created in it
    std::string gone = dir_ + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    // The process sits in the directory while it is removed, so creating any relative name then
    // fails with ENOENT. TearDown still works because it changes back by a saved path.
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(exit_status_of([] { fheader("RSAhost", "host", "alpha"); }), 255);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Write ntpkey_RSAhost_alpha.4007750400: No such file or directory\n");
}

TEST_F(KeymintFiles, NamesThatDoNotFitAreRefusedNeverCut)
{
    // The key file's name would have 15 + 240 + 11 = 266 characters, over the usual limit of 255
    // for one name, while the link's name, 12 + 240 = 252, would still fit.
    hostname = std::string(240, 'h');
    testing::internal::CaptureStderr();
    EXPECT_EQ(exit_status_of([] { fheader("RSAhost", "host", hostname.c_str()); }), 255);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("File name too long"), std::string::npos) << err;
    EXPECT_TRUE(names().empty());
}

// Key files for readkey: a header line, then the body.
std::string pem_of(EVP_PKEY *key, const char *passwd)
{
    FILE *fp = std::tmpfile();
    std::string err;
    // Cipher and password go together: a null passwd gives a plain PEM key, any other an encrypted
    // one. EXPECT is used because the fatal ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(ossl_write_key(fp, key, passwd != nullptr ? EVP_get_cipherbyname("des-ede3-cbc")
                                                          : nullptr,
                               passwd, &err))
        << err;
    std::string text = slurp(fp);
    std::fclose(fp);
    return text;
}

// One key is generated for the whole suite and shared through key_. The tests only write it out or
// compare with it; they must not free it, as TearDownTestSuite does that once.
class KeymintReadkey : public KeymintDir {
protected:
    static void SetUpTestSuite()
    {
        std::string err;
        key_ = ossl_rsa_generate(512, 3, nullptr, nullptr, &err).release();
    }
    static void TearDownTestSuite() { EVP_PKEY_free(key_); }
    static EVP_PKEY *key_;
};
EVP_PKEY *KeymintReadkey::key_;

TEST_F(KeymintReadkey, FilesWithoutAUsableStampOrNotThere)
{
    std::string pem = pem_of(key_, "pw");
    // The stamp has to fit 32 bits: 4294967296 is 2^32, the first value that must be refused.
    struct {
        const char *name;
        std::string content;  // "" with link: a dangling link; missing: no file
        const char *message;
    } cases[] = {
        {"missing", "", ""},
        {"dangling", "", ""},
        {"empty", "", "Empty key file empty\n"},
        {"nodot", "# ntpkey_host_alpha\n" + pem, "No filestamp found in nodot\n"},
        {"letters", "# ntpkey_host_alpha.12a\n" + pem, "Invalid filestamp found in letters\n"},
        {"toobig", "# ntpkey_host_alpha.4294967296\n" + pem, "Invalid filestamp found in toobig\n"},
        {"nostamp", "# ntpkey_host_alpha.\n" + pem, "Invalid filestamp found in nostamp\n"},
        // cut at 255 characters, where there is no '.' yet
        {"long", "# " + std::string(300, 'x') + ".4007750400\n" + pem,
         "No filestamp found in long\n"},
    };
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    // Writing to "dangling" would follow the link and create "nowhere", and the case would no
    // longer test a dangling link.
    for (const auto &c : cases)
        if (std::string(c.name) != "missing" && std::string(c.name) != "dangling")
            std::ofstream(c.name) << c.content;
    for (const auto &c : cases) {
        // 17 is a marker: finding it afterwards shows that readkey leaves the caller's stamp alone
        // when it returns null.
        u_int32 stamp = 17;
        testing::internal::CaptureStderr();
        EXPECT_EQ(readkey(c.name, "pw", &stamp, nullptr), nullptr) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.name;
        EXPECT_EQ(stamp, 17u) << c.name;
    }
}

TEST_F(KeymintReadkey, FilesWithoutAReadableKeyEnd255WithTheLibrarysText)
{
    std::string cert_like =
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAV2gAwIBAgIFAO7ha\n-----END CERTIFICATE-----\n";
    // Every file gets a valid stamp, so the failure comes from the key part. "wrongpw" and "nopw"
    // hold an encrypted key, and a null password must fail just as a wrong one does.
    struct {
        const char *name;
        std::string body;
        const char *passwd;
        const char *text;
    } cases[] = {
        {"garbage", "garbage\nmore garbage\n", "pw", "DECODER routines::unsupported"},
        {"cert", cert_like, "pw", "error:"},
        {"wrongpw", pem_of(key_, "pw"), "wrong", "bad decrypt"},
        {"nopw", pem_of(key_, "pw"), nullptr, "bad decrypt"},
        {"headeronly", "", "pw", "error:"},
    };
    for (const auto &c : cases) {
        std::ofstream(c.name) << "# ntpkey_host_alpha.4007750400\n# date\n\n" << c.body;
        u_int32 stamp = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(exit_status_of([&] { readkey(c.name, c.passwd, &stamp, nullptr); }), 255)
            << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 tests for a prefix, so keymint's own line must come first; the
        // library's text may follow anywhere after it.
        EXPECT_EQ(err.rfind(std::string("Corrupt file ") + c.name + " or wrong password\n", 0), 0u)
            << err;
        EXPECT_NE(err.find(c.text), std::string::npos) << c.name << ": " << err;
    }
}

TEST_F(KeymintReadkey, KeysAreReadUpToTheLimitAndTheStampIsTaken)
{
    // 150 plain keys; the last line without its newline
    std::string one = pem_of(key_, nullptr);
    std::string body;
    for (int i = 0; i < 150; i++)
        body += one;
    body.pop_back();
    // 4294967295 is the largest stamp that fits, the accepted neighbour of the "toobig" case.
    std::ofstream("many") << "# ntpkey_MVta_alpha.4294967295\n# date\n\n" << body;

    u_int32 stamp = 0;
    // With a null list only the first key is handed back, and the caller frees it.
    EVP_PKEY *first = readkey("many", nullptr, &stamp, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(stamp, 4294967295u);
    EXPECT_EQ(EVP_PKEY_eq(first, key_), 1);
    EVP_PKEY_free(first);

    EVP_PKEY *list[MVMAX];
    for (auto &k : list)
        k = reinterpret_cast<EVP_PKEY *>(1);  // filled by readkey
    stamp = 0;
    first = readkey("many", nullptr, &stamp, list);
    // The returned key is the same object as list[0], so it is freed once, through the list;
    // freeing first as well would be a double free.
    EXPECT_EQ(first, list[0]);
    for (int i = 0; i < MVMAX - 1; i++) {
        ASSERT_NE(list[i], nullptr) << i;
        EXPECT_EQ(EVP_PKEY_eq(list[i], key_), 1) << i;
        EVP_PKEY_free(list[i]);
    }
    EXPECT_EQ(list[MVMAX - 1], nullptr);  // the end mark

    // three keys: each one in order, then the end mark
    std::ofstream("three") << "# ntpkey_MVta_alpha.5\n# date\n\n" << one << one << one;
    // The list is not cleared between the two reads, so whatever lies past the end mark is left
    // over and must not be used or freed.
    first = readkey("three", nullptr, &stamp, list);
    EXPECT_EQ(stamp, 5u);
    EXPECT_NE(list[2], nullptr);
    EXPECT_EQ(list[3], nullptr);
    for (int i = 0; i < 3; i++)
        EVP_PKEY_free(list[i]);
}

TEST_F(KeymintFiles, FollowlinkGivesTheTargetCutOrNothing)
{
    // The target never exists here: followlink reads the link's text and does not need the file
    // behind it.
    ASSERT_EQ(symlink("ntpkey_RSAhost_alpha.4007750400", "link"), 0);
    std::ofstream("plain") << "x";
    struct {
        const char *name;
        int bufsiz;
        const char *result;
    } cases[] = {
        {"link", MAXFILENAME, "ntpkey_RSAhost_alpha.4007750400"},
        {"link", 11, "ntpkey_RSA"},
        {"plain", MAXFILENAME, ""},
        {"missing", MAXFILENAME, ""},
    };
    for (const auto &c : cases) {
        char buf[MAXFILENAME];
        std::snprintf(buf, sizeof buf, "%s", c.name);
        // The size passed may be smaller than the real buffer: with 11, ten characters and the
        // terminating null fit, which leaves "ntpkey_RSA".
        followlink(buf, c.bufsiz);
        EXPECT_STREQ(buf, c.result) << c.name << " " << c.bufsiz;
    }
}

TEST_F(KeymintFiles, ProgressLinesCountEachTypeForTheWholeRun)
{
    // The last number on each line counts calls per type, whatever the name: the DSA call is the
    // second of type 0 and prints 2. The expected values need counters that start at zero. Each
    // line ends in a carriage return, so on a terminal it overwrites the one before.
    testing::internal::CaptureStderr();
    cb(0, 5, "RSA");
    cb(1, 0, "RSA");
    cb(0, 6, "DSA");
    cb(2, 1, "RSA");
    cb(3, 7, "RSA");
    cb(4, 9, "RSA");  // not a type the library reports: ignored
    cb(-1, 9, "RSA");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "RSA 0 5 1\r"
              "RSA\t\t1 0 1\r"
              "DSA 0 6 2\r"
              "RSA\t\t\t\t2 1 1\r"
              "RSA\t\t\t\t\t\t3 7 1\r");
}

}  // namespace
