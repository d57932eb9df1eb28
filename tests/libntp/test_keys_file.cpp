// The symmetric key file: every rule of one small fixture with the messages
// it logs, a missing file, hostile contents and a file of 70000 lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "keys.h"
#include "test_keys_logcap.h"
#include "test_paths.h"

namespace {

using keystest::KeyLog;

// The list is circular with key_listhead as its end mark, so an empty table ends the loop at once.
// Walking it directly leaves the cache and counters alone and also finds keys that are untrusted
// or have no secret.
symkey *lookup(keyid_t id)
{
    for (symkey *sk = key_listhead.list_next; sk != &key_listhead; sk = sk->list_next)
        if (sk->keyid == id)
            return sk;
    return nullptr;
}

std::string secret_of(keyid_t id)
{
    symkey *sk = lookup(id);
    if (sk == nullptr || sk->secret == nullptr)
        return "<none>";
    return std::string(reinterpret_cast<char *>(sk->secret), sk->secret_len);
}

// Each test gets a file of its own and an empty key table. The name is copied to path after
// mkstemp has replaced the X characters in the template, which therefore has to be a writable
// array.
class keyfile : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys_reset();
        char tmpl[] = "/tmp/keys-file-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_NE(fd, -1);
        close(fd);
        path = tmpl;
    }
    void TearDown() override
    {
        unlink(path.c_str());
        keys_reset();
    }
    void write(const std::string &content)
    {
        // Binary mode keeps NUL and other octets as given. The stream closes when the function
        // returns, so the content is complete before authreadkeys reads it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string path;
};

TEST_F(keyfile, FixtureHoldsEveryRuleWithItsMessage)
{
    KeyLog log;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(authreadkeys(testsupport::source_path("tests/libntp/data/keys/rules.keys").c_str()));
    std::string err = testing::internal::GetCapturedStderr();

    // The order is that of the lines in the fixture, so moving a line there means moving its
    // message here.
    const std::vector<std::string> want = {
        "authreadkeys: invalid hex digit for key 4",
        "authreadkeys: key 70000 > 65535 reserved for Autokey",
        "authreadkeys: cannot change key 0",
        "authreadkeys: cannot change key x",
        "authreadkeys: cannot change key -1",
        "authreadkeys: key 4294967297 > 65535 reserved for Autokey",
        "key type SHA256 32 octet digests are too big, max 20",
        "authreadkeys: no algorithm for key 8",
        "authreadkeys: no key type for key 9",
        "authreadkeys: invalid type for key 10",
        "authreadkeys: no key for key 11",
    };
    EXPECT_EQ(log.take(), want);
    // The message about digest length goes to standard error as well as to the log; the others go
    // to the log alone.
    EXPECT_EQ(err, "key type SHA256 32 octet digests are too big, max 20\n");

    const std::string hex20("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef"
                            "\x01\x23\x45\x67",
                            20);
    const struct {
        keyid_t id;
        int type;
        std::string secret;
    } keys[] = {
        {1, 4, "abc"},     // literal, and not redefined by "4294967297"
        {2, 4, hex20},     // 40 hexadecimal digits
        {3, 4, hex20},     // 41: the extra digit is ignored
        {5, 4, "ab"},      // "#" ends the key
        {6, 4, "m5key"},   // unknown name starting with M: MD5
        {12, 64, "sha1key"},
        {14, 117, "ripe"},
    };
    for (const auto &k : keys) {
        symkey *sk = lookup(k.id);
        ASSERT_NE(sk, nullptr) << k.id;
        EXPECT_EQ(sk->digest_type, k.type) << k.id;
        EXPECT_EQ(secret_of(k.id), k.secret) << k.id;
        // Reading a file gives a key its secret but no trust, and so no lifetime. Trust has to
        // come from authtrust.
        EXPECT_EQ(sk->flags & KEY_TRUSTED, 0) << k.id;
        EXPECT_EQ(sk->lifetime, 0u) << k.id;
    }
    // Nothing else: refused lines and the tail of the long comment left no key.
    EXPECT_EQ(authnumkeys, COUNTOF(keys));
    EXPECT_EQ(lookup(13), nullptr);
}

TEST_F(keyfile, MissingFileIsLoggedAndLeavesTheTableAlone)
{
    KeyLog log;
    MD5auth_setkey(1, 4, reinterpret_cast<const u_char *>("abc"), 3);
    // The fixture has created path, so a suffix is added to get a name that does not exist.
    std::string missing = path + ".missing";
    EXPECT_FALSE(authreadkeys(missing.c_str()));
    EXPECT_EQ(log.take(),
              std::vector<std::string>{"authreadkeys: file " + missing + ": No such file or directory"});
    EXPECT_EQ(secret_of(1), "abc");  // untrusted, yet not dropped by a re-read
}

TEST_F(keyfile, HostileContentsNeitherCrashNorReadPastTheBuffer)
{
    KeyLog log;
    std::string content;
    // The count of 11 is needed because a string built from the bare literal would end at the NUL.
    content += std::string("1 MD5 a\0bc\n", 11);                 // NUL ends the token
    content += "\x01\x02\xff\xfe binary\n";                       // "cannot change key"
    // Of the long token, 40 digits are used, which makes 20 octets of 0xaa.
    content += "2 MD5 " + std::string(100000, 'a') + "\n";        // 511 used: 40 hex digits
    // 23 digits make 11 pairs, and the one left over is dropped.
    content += "3 MD5 0123456789abcdef0123456\n";                 // 23 digits: 11 octets
    content += std::string(3000, ' ') + "\t\t\n";                 // blanks only
    content += "4 SHA1 last";                                     // no final newline
    write(content);
    ASSERT_TRUE(authreadkeys(path.c_str()));
    auto lines = log.take();
    // The binary line is the one that is refused. The cut token, the overlong secret and the blank
    // line pass without a message.
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match just there, so this tests the start of the
    // line and leaves the octets behind it open.
    EXPECT_EQ(lines[0].rfind("authreadkeys: cannot change key \x01\x02", 0), 0u);
    EXPECT_EQ(secret_of(1), "a");
    EXPECT_EQ(secret_of(2), std::string(20, '\xaa'));
    EXPECT_EQ(lookup(3)->secret_len, 11);
    EXPECT_EQ(secret_of(4), "last");
    EXPECT_EQ(authnumkeys, 4u);
}

TEST_F(keyfile, SeventyThousandLinesKeepEveryKeyReachable)
{
    KeyLog log;
    std::string content;
    // The numbers run past 65535, the last one a key file may use, so the final 70000 - 65535 =
    // 4465 lines are refused with one message each.
    for (int id = 1; id <= 70000; id++)
        content += std::to_string(id) + " MD5 k" + std::to_string(id) + "\n";
    write(content);
    ASSERT_TRUE(authreadkeys(path.c_str()));
    EXPECT_EQ(authnumkeys, 65535u);
    EXPECT_EQ(authhashbuckets, 64);  // only auth_prealloc_symkeys grows the hash
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 70000u - 65535u);
    EXPECT_EQ(lines.front(), "authreadkeys: key 65536 > 65535 reserved for Autokey");
    for (keyid_t id : {1u, 4097u, 65535u}) {
        // A key from the file is untrusted, and authhavekey would refuse it however well the
        // lookup worked.
        authtrust(id, 1);
        EXPECT_TRUE(authhavekey(id)) << id;
        // authhavekey has just loaded the key into the cache, so the size shows that the right
        // record was found: "k4097" has 5 octets and "k65535" has 6.
        EXPECT_EQ(cache_secretsize, ("k" + std::to_string(id)).size());
    }
}

TEST_F(keyfile, TrustSurvivesAReReadAndSecretsDoNot)
{
    write("1 MD5 one\n2 MD5 two\n");
    ASSERT_TRUE(authreadkeys(path.c_str()));
    authtrust(1, 1);
    // This makes a record with trust but no secret, which the second file then completes.
    authtrust(3, 1);  // trusted before the file names it
    EXPECT_FALSE(authhavekey(3));
    // The new file leaves out key 1, changes the secret of key 2 and names key 3 for the first
    // time, one case for each group of checks below.
    write("2 MD5 TWO\n3 SHA1 three\n");
    ASSERT_TRUE(authreadkeys(path.c_str()));
    EXPECT_TRUE(authistrusted(1));
    EXPECT_FALSE(authhavekey(1));   // no secret any more
    EXPECT_EQ(secret_of(2), "TWO");
    EXPECT_FALSE(authistrusted(2)); // untrusted keys come back untrusted
    EXPECT_TRUE(authhavekey(3));    // trust given earlier now applies
    // The cache holds the key of the last successful authhavekey, which is key 3 with SHA1.
    // Another lookup in between could change this value.
    EXPECT_EQ(cache_type, 64);
}

} // namespace
