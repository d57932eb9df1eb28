// quickclock's key file reader and its MACs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "log_capture.h"
#include "qc_harness.h"

namespace {

// Writes the given text to a temporary file that lives as long as the object.
struct KeyFile {
    std::string path;
    explicit KeyFile(const std::string &text) {
        char tmpl[] = "/tmp/qc-keys-XXXXXX";
        int fd = mkstemp(tmpl);
        // Copied after mkstemp, which has replaced the XXXXXX in tmpl with the real name.
        path = tmpl;
        FILE *f = fdopen(fd, "w");
        fputs(text.c_str(), f);
        // Closes the descriptor that fdopen took over and flushes the text, so a reader opening
        // path finds all of it.
        fclose(f);
    }
    ~KeyFile() { unlink(path.c_str()); }
};

std::string hex(const char *p, int n) {
    std::string s;
    char b[3];
    for (int i = 0; i < n; i++) {
        // The cast keeps octets from 0x80 up to two digits. As a negative char, 0xd5 would widen
        // to ffffffd5 and be cut to "ff" by the three-octet buffer.
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(p[i]));
        s += b;
    }
    return s;
}

struct KeyRead : ::testing::Test {
    qctest::Engine engine;
    testsupport::LogCapture log{"qc-keys", testsupport::LogCapture::kNoStamps};
};

TEST_F(KeyRead, LinesAreTakenOrSkippedAsTheFormatSays) {
    // "3 MD5 abc" and 195 spaces make 204 characters before "4 MD5 rest". The front must give key
    // 3 with the text abc, and the tail must vanish.
    const std::string long_line = "3 MD5 abc" + std::string(195, ' ') + "4 MD5 rest\n";
    // Ten lines, of which five give keys: the first, the SHA1 key, the long line, -7 and the last.
    // 4294967297 is 2^32 + 1 and would become key 1 if it wrapped to 32 bits; it must be refused
    // instead, while a negative id is accepted.
    KeyFile f("1 MD5 abc # a comment\n"
              "# only a comment\n"
              "2 SHA1 0102030405060708090a0b0c0d0e0f1011121314\n" +
              long_line +
              "5 MD5 ghijklmnopqrstuvwxyz1\n"                           // 21, not hex
              "6 SHA1 0102030405060708090a0b0c0d0e0f10111213141\n"       // 41 hex digits
              "4294967297 MD5 wrapped\n"
              "-7 MD5 neg\n"
              "8 MD5\n"
              "1 SHA1 second\n");
    key_entry *keys = nullptr;
    ASSERT_EQ(auth_init(f.path.c_str(), &keys), 5);
    EXPECT_EQ(keys, key_ptr);
    EXPECT_EQ(key_cnt, 5);

    struct Want { int id; const char *type; int len; std::string octets; };
    // In file order, with id 1 listed twice because the reader does not merge ids. Forty hex
    // digits become 20 octets, while "second" is taken as text, six octets, although its type is
    // SHA1.
    const Want want[] = {
        {1, "MD5", 3, "616263"},
        {2, "SHA1", 20, "0102030405060708090a0b0c0d0e0f1011121314"},
        {3, "MD5", 3, "616263"},
        {-7, "MD5", 3, "6e6567"},
        {1, "SHA1", 6, "7365636f6e64"},
    };
    const key_entry *k = keys;
    for (const Want &w : want) {
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->key_id, w.id);
        EXPECT_STREQ(k->typen, w.type);
        EXPECT_EQ(k->key_len, w.len);
        EXPECT_EQ(hex(k->key_seq, k->key_len), w.octets) << w.id;
        k = k->next;
    }
    // The list must end right after the last wanted key, so a surplus key fails here.
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(keys->key_seq[3], '\0');   // a text key keeps its NUL

    // the rest of the long line is no line of its own (no key 4, and the
    // line numbers, which count every line, stay as they are)
    for (const char *line : {"auth_init: scanf 3 items, skipping line 4.",
                             "auth_init: scanf 3 items, skipping line 5.",
                             "auth_init: scanf 0 items, skipping line 6.",
                             "auth_init: scanf 2 items, skipping line 8."})
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.dump();
    EXPECT_TRUE(log.contains("skipping line 1.")) << log.dump();   // the comment line
}

TEST_F(KeyRead, GetKeyFindsTheFirstOfAnIdAndLeavesTheOutAloneOtherwise) {
    KeyFile f("7 MD5 first\n7 MD5 second\n");
    key_entry *keys = nullptr;
    ASSERT_EQ(auth_init(f.path.c_str(), &keys), 2);
    key_entry *k = nullptr;
    get_key(7, &k);
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(k->key_seq, "first");
    // An address that is only compared, never dereferenced. Unlike a null start value, it shows
    // whether a failed search writes to the out pointer; a caller must therefore set its pointer
    // before asking.
    key_entry *const marker = reinterpret_cast<key_entry *>(0x1);
    k = marker;
    get_key(8, &k);
    EXPECT_EQ(k, marker);
}

TEST_F(KeyRead, AMissingFileIsMinusOneAndAnEmptyOneZero) {
    key_entry *keys = nullptr;
    EXPECT_EQ(auth_init("/nonexistent/qc-keys", &keys), -1);
    KeyFile empty("");
    // An empty file is no error: it gives a count of 0, distinct from the -1 of a file that cannot
    // be opened.
    EXPECT_EQ(auth_init(empty.path.c_str(), &keys), 0);
    EXPECT_EQ(keys, nullptr);
}

// The MAC is digest(key || data); a reply's MAC must be exactly as long as
// the key's digest, and keys the digest library refuses make no MAC.
TEST(QuickclockMac, DigestsAndTheirChecks) {
    qctest::Engine engine;
    KeyFile f("1 MD5 abcdefgh\n"
              "2 SHA1 0102030405060708090a0b0c0d0e0f1011121314\n"
              "3 FOO secret\n"
              "4 SHA256 secret\n");
    key_entry *keys = nullptr;
    // All four lines load, including FOO and SHA256. The reader accepts types that cannot make a
    // MAC, and the refusal comes later, in make_mac.
    ASSERT_EQ(auth_init(f.path.c_str(), &keys), 4);
    key_entry *md5 = nullptr, *sha1 = nullptr, *foo = nullptr, *sha256 = nullptr;
    get_key(1, &md5);
    get_key(2, &sha1);
    get_key(3, &foo);
    get_key(4, &sha256);

    // Room for a 48-octet packet, a 4-octet key id and the longest digest allowed, 20 octets.
    u_char pkt[48 + 4 + 20];
    for (int i = 0; i < 48; i++)
        pkt[i] = static_cast<u_char>(i);
    char digest[20];
    // The return value is the digest's length, 16 for MD5 and 20 for SHA1, and 0 means that no MAC
    // was made. The 20 passed in is the upper limit, not the length wanted.
    ASSERT_EQ(make_mac(pkt, 48, 20, md5, digest), 16);
    EXPECT_EQ(hex(digest, 16), "4d5deed8745d76b1a1323d346ed23c6a");
    ASSERT_EQ(make_mac(pkt, 48, 20, sha1, digest), 20);
    EXPECT_EQ(hex(digest, 20), "bfbecea5722912a32cb6dfdf44ae730d3b5f23da");
    EXPECT_EQ(make_mac(pkt, 47, 20, md5, digest), 0);      // not whole words
    EXPECT_EQ(make_mac(pkt, 48, 20, foo, digest), 0);      // unknown digest
    testing::internal::CaptureStderr();
    EXPECT_EQ(make_mac(pkt, 48, 20, sha256, digest), 0);   // longer than 20 octets
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "key type SHA256 32 octet digests are too big, max 20"),
              std::string::npos);

    // Lays the packet out as it is sent: key id at octet 48, digest at 52. The digest covers only
    // the first 48 octets, so the key id is not part of it.
    put_be32(pkt + 48, 2);
    ASSERT_EQ(make_mac(pkt, 48, 20, sha1, pkt + 52), 20);
    EXPECT_TRUE(auth_md5(pkt, 48, 20, sha1));
    EXPECT_FALSE(auth_md5(pkt, 48, 16, sha1));   // 16 octets of a 20-octet digest
    EXPECT_FALSE(auth_md5(pkt, 48, 24, sha1));
    EXPECT_FALSE(auth_md5(pkt, 48, 20, md5));
    // Octet 60 is the digest's ninth (60 - 52 = 8, counted from 0). One flipped bit there must be
    // enough to fail the check.
    pkt[60] ^= 0x80;
    EXPECT_FALSE(auth_md5(pkt, 48, 20, sha1));
}

}  // namespace
