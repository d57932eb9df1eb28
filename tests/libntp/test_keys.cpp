// The key table, its counters and cache, the MACs (against hashlib values),
// addr2refid, digest names and the version check.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/opensslv.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "keys.h"
#include "logging.h"
#include "test_keys_logcap.h"
#include "test_paths.h"
#include "text_io.h"

namespace {

using keystest::KeyLog;

// Takes the digits two at a time, so "0aff" gives the octets 0x0a and 0xff. Testing i + 1 against
// the size drops an odd last digit and lets an empty text give an empty vector. A first character
// of a pair that is no hexadecimal digit makes std::stoi throw, which fails the test.
std::vector<u_char> unhex(const std::string &hex)
{
    std::vector<u_char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<u_char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

using testsupport::tohex;

const u_char *U(const char *s) { return reinterpret_cast<const u_char *>(s); }

// The length is passed separately from the pointer, so a secret with a NUL inside keeps its full
// size. The key gets no trust here; a test that wants to use it must call authtrust as well.
void setkey(keyid_t id, int type, const std::string &secret)
{
    MD5auth_setkey(id, type, U(secret.c_str()), static_cast<int>(secret.size()));
}

// The 48-octet packet of the examples: 0xE3 then 47 zero octets, with room
// behind it for a MAC and a guard area.
struct Packet {
    // The member initializer of buf has cleared the array before this body runs, so 64 octets of
    // 0xA5 are left from offset 48 on and the packet itself stays zero behind its first octet.
    Packet() { buf[0] = 0xE3; std::memset(buf + 48, 0xA5, sizeof(buf) - 48); }
    u_char buf[48 + 64] = {};
    // Octets behind length + 24 still hold the guard pattern.
    bool guard_intact(size_t from) const
    {
        // The first octet looked at is the first one the call under test had no right to write.
        // For a 20-octet MAC behind 48 octets that is offset 68.
        for (size_t i = from; i < sizeof(buf); i++)
            if (buf[i] != 0xA5)
                return false;
        return true;
    }
};

// The key table, the clock and the debug level are globals of the process. They are reset on both
// sides of a test, so that neither an earlier suite nor a failed assertion in this one leaks keys,
// counters or time into the next test.
class Keys : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys_reset();
        current_time = 0;
        debug = 0;
    }
    void TearDown() override
    {
        keys_reset();
        current_time = 0;
        debug = 0;
    }
};

TEST_F(Keys, ExampleMacsMatchHashlib)
{
    // A MAC is the 4-octet key number followed by the digest, so maclen is 4 + 16 = 20 for MD5 and
    // 4 + 20 = 24 for SHA1.
    const struct {
        int type;
        size_t maclen;
        const char *digest;
    } cases[] = {
        {4, 20, "399b56b95236da53ff6f08be7e9367e7"},
        {64, 24, "246092e51a5acc59162e0b153a8e581c31a05f89"},
    };
    for (const auto &c : cases) {
        // Both cases use key 1, so the table is emptied to keep the second from inheriting the
        // secret or trust of the first.
        keys_reset();
        setkey(1, c.type, "abc");
        authtrust(1, 1);
        Packet p;
        ASSERT_EQ(authencrypt(1, p.buf, 48), c.maclen) << c.type;
        // The key number goes out in network byte order, whatever the order of the host.
        EXPECT_EQ(tohex(p.buf + 48, 4), "00000001");
        EXPECT_EQ(tohex(p.buf + 52, c.maclen - 4), c.digest);
        EXPECT_TRUE(p.guard_intact(48 + c.maclen));
        EXPECT_TRUE(authdecrypt(1, p.buf, 48, c.maclen));
    }
}

TEST_F(Keys, VectorTableEncryptsAndDecryptsAndRefusesForgeries)
{
    std::ifstream in(testsupport::source_path("tests/libntp/data/keys/mac_vectors.txt"));
    ASSERT_TRUE(in.good());
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        std::string name, secret_hex, packet_hex, digest_hex;
        f >> name >> secret_hex >> packet_hex >> digest_hex;
        auto secret = unhex(secret_hex);
        auto packet = unhex(packet_hex);
        // Two digits make an octet and the key number adds four: 32 digits of MD5 give 32 / 2 + 4
        // = 20.
        size_t maclen = digest_hex.size() / 2 + 4;
        SCOPED_TRACE(line.substr(0, 60));

        keys_reset();
        int type = keytype_from_text(name.c_str(), nullptr);
        // Type 0 means the name was not recognised. Going on with it would make the later failures
        // of this row misleading.
        ASSERT_NE(type, 0);
        MD5auth_setkey(7, type, secret.data(), static_cast<int>(secret.size()));
        authtrust(7, 1);
        // Key 8 has the same type as key 7, so its MAC length fits and the refusal below has to
        // come from comparing digests.
        setkey(8, type, "another key");
        authtrust(8, 1);

        // Exactly length + MAC octets: a read past them shows in the sanitizer build.
        std::vector<u_char> buf(packet.size() + maclen);
        std::memcpy(buf.data(), packet.data(), packet.size());
        ASSERT_EQ(authencrypt(7, buf.data(), packet.size()), maclen);
        EXPECT_EQ(tohex(buf.data() + packet.size() + 4, maclen - 4), digest_hex);
        EXPECT_TRUE(authdecrypt(7, buf.data(), packet.size(), maclen));
        EXPECT_FALSE(authdecrypt(8, buf.data(), packet.size(), maclen));  // another key
        // The three bits are the first of the packet, the top bit of the first digest octet (39 is
        // octet 4, bit 7, just behind the key number) and the last bit of the MAC. The key number
        // itself is left alone.
        for (size_t bit : {size_t{0}, packet.size() * 8 + 39, buf.size() * 8 - 1}) {
            buf[bit / 8] ^= static_cast<u_char>(1u << (bit % 8));
            EXPECT_FALSE(authdecrypt(7, buf.data(), packet.size(), maclen)) << bit;
            // The same XOR again restores the bit, so each round starts from the valid packet with
            // a single bit wrong.
            buf[bit / 8] ^= static_cast<u_char>(1u << (bit % 8));
        }
        rows++;
    }
    // Without the count, a missing or shortened vector file would pass with few checks made.
    EXPECT_EQ(rows, 23);
}

TEST_F(Keys, DecryptRefusesWhatItCannotCheck)
{
    KeyLog log;
    setkey(1, 64, "sha1 key");
    authtrust(1, 1);
    // Three ways for a key to be unusable: 2 has a secret but no trust, 3 has trust but no secret,
    // and 99 is not in the table at all.
    setkey(2, 4, "untrusted");
    authtrust(3, 1);  // trusted, no secret
    Packet p;
    ASSERT_EQ(authencrypt(1, p.buf, 48), 24u);
    EXPECT_FALSE(authdecrypt(1, p.buf, 48, 20));  // a 20-octet MAC for a SHA1 key
    EXPECT_EQ(log.take(), std::vector<std::string>{"MAC decrypt: MAC length error"});
    // Three octets cannot even hold the key number. With key 0 and four octets the MAC is a
    // crypto-NAK, which carries no digest and so never verifies.
    EXPECT_FALSE(authdecrypt(1, p.buf, 48, 3));
    EXPECT_FALSE(authdecrypt(0, p.buf, 48, 4));
    for (keyid_t id : {2u, 3u, 99u}) {
        EXPECT_FALSE(authdecrypt(id, p.buf, 48, 20)) << id;
        EXPECT_EQ(authencrypt(id, p.buf, 48), 0u) << id;
    }
    // Of the refusals in this test, just the wrong length for a usable key is logged. The others
    // since the last take() are silent.
    EXPECT_TRUE(log.take().empty());
}

TEST_F(Keys, LongDigestsAreNeverWrittenPastTwentyOctets)
{
    KeyLog log;
    // Setting the key by its type number avoids the length limit that keytype_from_text applies,
    // so the 32-octet digest gets as far as authencrypt.
    setkey(70001, 672, "session");  // an Autokey session key with SHA256
    authtrust(70001, 1);
    Packet p;
    EXPECT_EQ(authencrypt(70001, p.buf, 48), 0u);
    // The check begins at 52 and not 48 because the four octets of the key number may be written
    // before the digest is found too long.
    EXPECT_TRUE(p.guard_intact(52));
    EXPECT_EQ(log.take(), std::vector<std::string>{"MAC encrypt: SHA256 digest too long"});
}

TEST_F(Keys, CrossingEveryCacheChangeMacsWithTheSecretInForce)
{
    std::map<std::string, std::string> want;  // secret -> MD5 over the 48-octet packet
    std::ifstream in(testsupport::source_path("tests/libntp/data/keys/mac_vectors.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        std::string name, secret_hex, packet_hex, digest_hex;
        f >> name >> secret_hex >> packet_hex >> digest_hex;
        auto s = unhex(secret_hex);
        // 96 digits are 48 octets, the size of the packet that mac() sends, so other rows would
        // give digests that cannot match.
        if (name == "MD5" && packet_hex.size() == 96)
            want[std::string(s.begin(), s.end())] = digest_hex;
    }
    char file[] = "/tmp/keys-churn-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_NE(fd, -1);
    close(fd);
    auto keyfile = [&](const char *text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before authreadkeys opens it.
        std::ofstream(file, std::ios::trunc) << text;
        ASSERT_TRUE(authreadkeys(file));
    };
    // A fresh packet for each call keeps an earlier MAC from being mistaken for a new one. The
    // text "none" stands for a refusal and differs from every digest; a secret absent from the map
    // gives an empty text, which matches neither.
    auto mac = [&](keyid_t id) -> std::string {
        Packet p;
        size_t n = authencrypt(id, p.buf, 48);
        return n == 0 ? "none" : tohex(p.buf + 52, n - 4);
    };

    keyfile("9 MD5 first\n");
    authtrust(9, 1);
    EXPECT_EQ(mac(9), want["first"]);
    // Trust is not given again: it has to survive the re-read while the secret changes. A stale
    // cache would still produce the MAC of "first".
    keyfile("9 MD5 second\n");  // the cached secret is freed
    EXPECT_EQ(mac(9), want["second"]);
    setkey(70001, 4, "session");
    // Trust lasts until time 0 + 5, so the key still works now and is dropped when the keys are
    // aged at time 6.
    authtrust(70001, 5);
    EXPECT_EQ(mac(70001), want["session"]);
    keyfile("9 MD5 second\n");  // session keys survive the re-read
    EXPECT_EQ(mac(70001), want["session"]);
    current_time = 6;
    auth_agekeys();  // ages out the cached session key
    EXPECT_EQ(mac(70001), "none");
    EXPECT_EQ(mac(9), want["second"]);
    authtrust(9, 0);  // removes the cached key
    EXPECT_EQ(mac(9), "none");
    // The removed key took its trust with it, so this makes a new untrusted record and authtrust
    // is needed again. The later change to "fourth" meets an existing record and keeps its trust.
    setkey(9, 4, "third");
    authtrust(9, 1);
    EXPECT_EQ(mac(9), want["third"]);
    setkey(9, 4, "fourth");  // a new secret for the cached key
    EXPECT_EQ(mac(9), want["fourth"]);
    unlink(file);
}

// The order of the fields is shared by now(), the output operator and the brace lists of the
// steps. A change in one place must be made in all, since the types are alike and the compiler
// would not notice.
struct Counters {
    u_long lookups, notfound, uncached, nokey, expired, enc, dec;
    bool operator==(const Counters &) const = default;
};
// Lets a failed comparison print the counters as numbers in the order of the table.
std::ostream &operator<<(std::ostream &o, const Counters &c)
{
    return o << "{" << c.lookups << "," << c.notfound << "," << c.uncached << "," << c.nokey << ","
             << c.expired << "," << c.enc << "," << c.dec << "}";
}
// Copies the globals, so the result does not change when later calls count on.
Counters now()
{
    return {authkeylookups, authkeynotfound, authkeyuncached, authnokey,
            authkeyexpired, authencryptions, authdecryptions};
}

TEST_F(Keys, SequenceOfTableOperationsWithTheirCounters)
{
    char file[] = "/tmp/keys-seq-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_NE(fd, -1);
    close(fd);
    auto keyfile = [&](const char *text) {
        std::ofstream(file, std::ios::trunc) << text;
        return static_cast<long>(authreadkeys(file));
    };
    Packet p;
    // The steps form one history: each starts from the table, cache, clock and packet its
    // predecessor left, and the counters add up. Reordering or removing a row changes the values
    // after it. For example, MAC with 5 raises uncached from 2 to 3, while the following decrypt
    // finds 5 in the cache and leaves it at 3. An encryption is counted even when it yields no
    // MAC. authistrusted can raise uncached but not lookups, and auth_havekey counts nothing.
    const struct Step {
        const char *what;
        std::function<long()> act;
        long want;
        Counters after;  // lookups notfound uncached nokey expired enc dec
    } steps[] = {
        {"read 5 and 6", [&] { return keyfile("5 MD5 five\n6 MD5 six\n"); }, 1, {0, 0, 0, 0, 0, 0, 0}},
        {"untrusted 5 unusable", [] { return (long)authhavekey(5); }, 0, {1, 0, 1, 1, 0, 0, 0}},
        {"trust 5", [] { authtrust(5, 1); return (long)authistrusted(5); }, 1, {1, 0, 2, 1, 0, 0, 0}},
        {"trust 6", [] { authtrust(6, 1); return 1L; }, 1, {1, 0, 2, 1, 0, 0, 0}},
        {"MAC with 5", [&] { return (long)authencrypt(5, p.buf, 48); }, 20, {2, 0, 3, 1, 0, 1, 0}},
        {"5 cached", [&] { return (long)authdecrypt(5, p.buf, 48, 20); }, 1, {3, 0, 3, 1, 0, 1, 1}},
        {"re-read without 5", [&] { return keyfile("6 MD5 six\n"); }, 1, {3, 0, 3, 1, 0, 1, 1}},
        {"5 still trusted", [] { return (long)authistrusted(5); }, 1, {3, 0, 4, 1, 0, 1, 1}},
        {"5 has no secret", [] { return (long)authhavekey(5); }, 0, {4, 1, 5, 1, 0, 1, 1}},
        {"no MAC with 5", [&] { return (long)authencrypt(5, p.buf, 48); }, 0, {5, 2, 6, 1, 0, 2, 1}},
        {"6 usable again after re-read", [] { return (long)authhavekey(6); }, 1, {6, 2, 7, 1, 0, 2, 1}},
        {"untrust 6 deletes it", [] { authtrust(6, 0); return (long)auth_havekey(6); }, 0, {6, 2, 7, 1, 0, 2, 1}},
        {"trust missing 7 for 100 s at 10",
         [] {
             current_time = 10;
             authtrust(7, 100);
             // New records go to the end of the list, so list_prev of the head is key 7. Its
             // lifetime is kept as a point in time, 10 + 100 = 110; the key still exists when aged
             // at 110 and goes at 111.
             return (long)key_listhead.list_prev->lifetime;
         },
         110, {6, 2, 7, 1, 0, 2, 1}},
        {"7 has no secret", [] { return (long)authhavekey(7); }, 0, {7, 3, 8, 1, 0, 2, 1}},
        {"7 exists", [] { return (long)auth_havekey(7); }, 1, {7, 3, 8, 1, 0, 2, 1}},
        {"age at 110 keeps 7", [] { current_time = 110; auth_agekeys(); return (long)auth_havekey(7); }, 1,
         {7, 3, 8, 1, 0, 2, 1}},
        {"age at 111 drops 7", [] { current_time = 111; auth_agekeys(); return (long)auth_havekey(7); }, 0,
         {7, 3, 8, 1, 1, 2, 1}},
        {"crypto-NAK", [&] { return (long)authencrypt(0, p.buf, 48); }, 4, {7, 3, 8, 1, 1, 3, 1}},
        {"NAK octets", [&] { return (long)(p.buf[48] | p.buf[49] | p.buf[50] | p.buf[51]); }, 0,
         {7, 3, 8, 1, 1, 3, 1}},
        {"keys left", [] { return (long)authnumkeys; }, 1, {7, 3, 8, 1, 1, 3, 1}},
    };
    for (const auto &s : steps) {
        // The action runs in a statement of its own, before the counters are read. At the end one
        // key is left: 5, trusted but without a secret, since 6 was deleted and 7 expired.
        EXPECT_EQ(s.act(), s.want) << s.what;
        EXPECT_EQ(now(), s.after) << s.what;
    }
    unlink(file);
}

TEST_F(Keys, HashGrowsWithTheRecordsAllocated)
{
    const struct {
        int records;
        int buckets;
    } cases[] = {{0, 16}, {3, 16}, {16, 16}, {63, 16}, {64, 32}, {160, 64}, {200000, 32768}};
    // The number of buckets is a power of two, so the mask is one less: 32 buckets give mask 31.
    // The pair 63 and 64 marks the first step up, from 16 to 32.
    for (const auto &c : cases) {
        keys_reset();
        auth_prealloc_symkeys(c.records);
        EXPECT_EQ(authhashbuckets, c.buckets) << c.records;
        EXPECT_EQ(authhashmask, c.buckets - 1) << c.records;
        EXPECT_EQ(authnumfreekeys, c.records);
    }
    // Keys already in the table are re-hashed.
    keys_reset();
    // Trust is needed because authhavekey refuses an untrusted key even when its secret is
    // present.
    for (keyid_t id : {1u, 1000u, 70001u}) {
        setkey(id, 4, "k");
        authtrust(id, 1);
    }
    auth_prealloc_symkeys(160);
    // Unless the table really grew from 16 buckets, finding the keys below would say nothing about
    // moving them to new chains.
    ASSERT_EQ(authhashbuckets, 64);
    for (keyid_t id : {1u, 1000u, 70001u})
        EXPECT_TRUE(authhavekey(id)) << id;
}

TEST_F(Keys, RecordsAreRecycledThroughTheFreeList)
{
    // Taking trust away deletes the record, so each round must return what it took. Without reuse,
    // 1000 keys would need 63 blocks of 16.
    for (keyid_t id = 65536; id < 65536 + 1000; id++) {
        setkey(id, 4, "session");
        authtrust(id, 2);
        authtrust(id, 0);
    }
    EXPECT_EQ(authnumkeys, 0u);
    EXPECT_EQ(authnumfreekeys, 16);  // one block served them all
}

TEST_F(Keys, SetkeyKeepsTrustAndNeverPrintsTheSecret)
{
    setkey(3, 4, "old");
    authtrust(3, 50);
    // The debug level turns on the trace of auth_setkey. Comparing its whole output shows the
    // length 9 of the new secret and no trace of its text.
    debug = 4;
    testing::internal::CaptureStdout();
    setkey(3, 64, "n3wsecret");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "auth_setkey: key 3 type 64 len 9 \n");
    // Key 3 is alone in the table, so it is the first in the list. Its trust and its end at 0 + 50
    // must be unchanged although type and secret were replaced.
    symkey *sk = key_listhead.list_next;
    EXPECT_EQ(sk->flags & KEY_TRUSTED, KEY_TRUSTED);
    EXPECT_EQ(sk->lifetime, 50u);
    EXPECT_EQ(sk->digest_type, 64);
    MD5auth_setkey(4, 4, U("x"), -5);  // a negative length counts as 0
    EXPECT_EQ(key_listhead.list_prev->secret_len, 0);
}

TEST_F(Keys, AuthusekeyRefusesEmptyAndOverlongTexts)
{
    EXPECT_FALSE(authusekey(1, 4, U("")));
    // The length is taken from the text itself. 4096 octets are one too many and 4095 are the most
    // accepted, the same bound that the assertion in MD5auth_setkey enforces.
    std::string big(4096, 'p');
    EXPECT_FALSE(authusekey(1, 4, U(big.c_str())));
    // A refused text must not leave a record behind, not even one without a secret.
    EXPECT_EQ(authnumkeys, 0u);
    big.pop_back();
    EXPECT_TRUE(authusekey(1, 4, U(big.c_str())));
    EXPECT_EQ(key_listhead.list_next->secret_len, 4095);
}

// These bounds are preconditions, and breaking one aborts the process. The statements run in a
// child, so the key table of the test process is not touched.
TEST(KeysDeathTest, SetkeyContracts)
{
    EXPECT_DEATH(MD5auth_setkey(1, 65536, U("x"), 1), "keytype <= 65535");
    std::string big(4096, 'p');
    EXPECT_DEATH(MD5auth_setkey(1, 4, U(big.c_str()), 4096), "len < 4 \\* 1024");
}

TEST(Addr2refid, Ipv4ItselfIpv6FirstOctetsOfMd5)
{
    const struct {
        int af;
        const char *text;
        const char *octets;  // hashlib.md5(packed).hexdigest()[:8] for IPv6
    } cases[] = {
        {AF_INET, "192.0.2.1", "c0000201"},
        {AF_INET6, "::1", "cf404dc8"},
        {AF_INET6, "2001:db8::1", "39ab9b37"},
    };
    for (const auto &c : cases) {
        sockaddr_u a;
        // Sets the address family, which addr2refid needs to choose its method; inet_pton then
        // fills in just the address octets.
        SET_ANYADDR(&a, c.af);
        void *dst = c.af == AF_INET ? static_cast<void *>(&a.sa4.sin_addr)
                                    : static_cast<void *>(&a.sa6.sin6_addr);
        ASSERT_EQ(inet_pton(c.af, c.text, dst), 1);
        u_int32 refid = addr2refid(&a);
        EXPECT_EQ(tohex(reinterpret_cast<u_char *>(&refid), 4), c.octets) << c.text;
    }
}

TEST(DigestNames, ByNameInAnyCaseWithTheMRuleAndTheLengthLimit)
{
    KeyLog log;
    // 601 characters, far longer than any digest name. The first letter alone decides: m gives MD5
    // and x gives 0. MD4 shows that the rule does not catch every name with an M.
    const std::string long_m = "m" + std::string(600, 'd');
    const std::string long_x = "x" + std::string(600, 'd');
    const struct {
        const char *name;
        bool want_len;
        int type;
        size_t len;
    } cases[] = {
        {"md5", true, 4, 16},     {"Sha1", true, 64, 20},    {"RIPEMD160", true, 117, 20},
        {"M5", true, 4, 16},      {"sha256", false, 672, 0}, {"MD4", true, 0, 0},
        {"MD4", false, 0, 0},     {"nonsense", true, 0, 0},  {long_m.c_str(), true, 4, 16},
        {long_x.c_str(), true, 0, 0},
    };
    for (const auto &c : cases) {
        size_t len = 0;
        // The limit of 20 octets applies when the caller asks for the length. That is why sha256
        // yields 672 with a null pointer but is refused further down.
        EXPECT_EQ(keytype_from_text(c.name, c.want_len ? &len : nullptr), c.type) << c.name;
        EXPECT_EQ(len, c.len) << c.name;
    }
    EXPECT_TRUE(log.take().empty());

    testing::internal::CaptureStderr();
    // The value 99 is a marker: a refused name must leave the caller's length as it was.
    size_t len = 99;
    EXPECT_EQ(keytype_from_text("SHA256", &len), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "key type SHA256 32 octet digests are too big, max 20\n");
    EXPECT_EQ(log.take(),
              std::vector<std::string>{"key type SHA256 32 octet digests are too big, max 20"});
    EXPECT_EQ(len, 99u);

    EXPECT_STREQ(keytype_name(4), "MD5");
    EXPECT_STREQ(keytype_name(64), "SHA1");
    EXPECT_STREQ(keytype_name(0), "(unknown key type)");
    EXPECT_STREQ(keytype_name(999999), "(unknown key type)");
}

// The version source is a plain function pointer and cannot carry state, so the value to report is
// kept in a global.
unsigned long fake_version;
unsigned long fake_version_source(void) { return fake_version; }

TEST(SslCheckVersion, WarnsOnlyWhenMoreThanThePatchDiffers)
{
    KeyLog log;
    const unsigned long built = static_cast<unsigned long>(OPENSSL_VERSION_NUMBER);
    char other_minor[128];
    // The expected line is computed from the version of the headers in use, so the test holds for
    // whichever library it is built with.
    std::snprintf(other_minor, sizeof(other_minor),
                  "OpenSSL version mismatch. Built against %lx, you have %lx", built,
                  built + 0x00100000UL);
    const struct {
        unsigned long run;  // 0: the installed library
        const char *line;   // nullptr: silent
    } cases[] = {
        {0, nullptr},
        {built ^ 0x00000ff0UL, nullptr},  // patch only
        {built + 0x00100000UL, other_minor},
    };
    for (const auto &c : cases) {
        fake_version = c.run;
        // A null pointer selects the version of the installed library again.
        set_ssl_version_source(c.run ? fake_version_source : nullptr);
        testing::internal::CaptureStderr();
        ssl_check_version();
        std::string err = testing::internal::GetCapturedStderr();
        auto lines = log.take();
        if (c.line == nullptr) {
            EXPECT_EQ(err, "") << std::hex << c.run;
            EXPECT_TRUE(lines.empty()) << std::hex << c.run;
        } else {
            EXPECT_EQ(err, std::string(c.line) + "\n");
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
        }
        // The library counts as initialised after a mismatch too: the check warns and does not
        // stop the program.
        EXPECT_TRUE(ssl_init_done);
    }
    // The source outlives this test, so the fake must be taken out before other code checks the
    // version.
    set_ssl_version_source(nullptr);
}

} // namespace
