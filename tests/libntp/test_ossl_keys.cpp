// The OpenSSL key layer: members survive the PEM forms it writes, one
// stream yields its keys in order, passwords never prompt, and the
// signature names and pairings resolve as the certificates need them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "ossl_keys.h"
#include "text_io.h"

namespace {

struct file_closer {
    void operator()(FILE *fp) const { std::fclose(fp); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

ossl_bn bn_rand(int bits)
{
    ossl_bn bn(BN_new());
    EXPECT_EQ(BN_rand(bn.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), 1);
    return bn;
}

ossl_bn bn_word(unsigned long w)
{
    ossl_bn bn(BN_new());
    BN_set_word(bn.get(), w);
    return bn;
}

// Every named member of both keys is present and equal.
void expect_members(const EVP_PKEY *a, const EVP_PKEY *b, const std::vector<const char *> &names)
{
    for (const char *name : names) {
        ossl_bn x = ossl_get_bn(a, name), y = ossl_get_bn(b, name);
        ASSERT_TRUE(x && y) << name;
        EXPECT_EQ(BN_cmp(x.get(), y.get()), 0) << name;
    }
}

const std::vector<const char *> rsa_members = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
const std::vector<const char *> dsa_members = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q,
                                               OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PRIV_KEY,
                                               OSSL_PKEY_PARAM_PUB_KEY};

const EVP_CIPHER *des3() { return EVP_get_cipherbyname("des-ede3-cbc"); }

// DSA parameters of 512 bits, made once: the generator takes a while.
const EVP_PKEY *dsa_params()
{
    static ossl_pkey params = [] {
        std::string err;
        return ossl_dsa_paramgen(512, 160, nullptr, 0, nullptr, nullptr, &err);
    }();
    return params.get();
}

// A DSA key whose public value is not g^priv mod p, as an identity
// scheme's parameters are.
ossl_pkey odd_dsa_key()
{
    ossl_bn p = ossl_get_bn(dsa_params(), OSSL_PKEY_PARAM_FFC_P);
    ossl_bn q = ossl_get_bn(dsa_params(), OSSL_PKEY_PARAM_FFC_Q);
    ossl_bn g = ossl_get_bn(dsa_params(), OSSL_PKEY_PARAM_FFC_G);
    ossl_bn priv = bn_rand(150), pub = bn_rand(500);
    const ossl_member m[] = {{"p", p.get()},
                             {"q", q.get()},
                             {"g", g.get()},
                             {"priv", priv.get()},
                             {"pub", pub.get()}};
    return ossl_from_members("DSA", m, 5);
}

TEST(OsslKeys, RsaKeyBuiltFromMembersSurvivesEncryptedPkcs8)
{
    std::string err;
    ossl_pkey base = ossl_rsa_generate(512, 3, nullptr, nullptr, &err);
    ASSERT_TRUE(base) << err;
    // the shape of a GQ key: n kept, the rest replaced, the private members 1
    ossl_bn n = ossl_get_bn(base.get(), OSSL_PKEY_PARAM_RSA_N);
    ossl_bn b = bn_rand(500), u = bn_rand(500), v = bn_rand(500), one = bn_word(1);
    const ossl_member m[] = {{"n", n.get()},
                             {"e", b.get()},
                             {"d", one.get()},
                             {"rsa-factor1", u.get()},
                             {"rsa-factor2", v.get()},
                             {"rsa-exponent1", one.get()},
                             {"rsa-exponent2", one.get()},
                             {"rsa-coefficient1", one.get()}};
    ossl_pkey gq = ossl_from_members("RSA", m, 8);
    ASSERT_TRUE(gq);

    file_ptr fp(std::tmpfile());
    ASSERT_TRUE(ossl_write_key(fp.get(), gq.get(), des3(), "pw", &err)) << err;
    EXPECT_NE(testsupport::slurp(fp.get()).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    ossl_key_reader reader(fp.get(), "pw");
    ossl_pkey back = reader.next();
    ASSERT_TRUE(back) << reader.error();
    expect_members(gq.get(), back.get(), rsa_members);
}

TEST(OsslKeys, DsaKeyKeepsItsPublicValueInTheTraditionalForm)
{
    ossl_pkey key = odd_dsa_key();
    ASSERT_TRUE(key);
    for (const EVP_CIPHER *c : {des3(), static_cast<const EVP_CIPHER *>(nullptr)}) {
        file_ptr fp(std::tmpfile());
        std::string err;
        ASSERT_TRUE(ossl_write_key(fp.get(), key.get(), c, "pw", &err)) << err;
        std::string text = testsupport::slurp(fp.get());
        EXPECT_EQ(text.rfind("-----BEGIN DSA PRIVATE KEY-----\n", 0), 0u) << text;
        EXPECT_EQ(text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos, c != nullptr);
        ossl_key_reader reader(fp.get(), c != nullptr ? "pw" : nullptr);
        ossl_pkey back = reader.next();
        ASSERT_TRUE(back) << reader.error();
        expect_members(key.get(), back.get(), dsa_members);
    }
}

// A cipher the library knows but cannot use for a key file fails the
// write, whichever step fails: nothing reaches the stream.
TEST(OsslKeys, UnusableCipherWritesNothing)
{
    std::string err;
    ossl_pkey rsa = ossl_rsa_generate(512, 3, nullptr, nullptr, &err);
    ossl_pkey dsa = odd_dsa_key();
    struct {
        const char *cipher;
        EVP_PKEY *key;
    } cases[] = {
        {"aes-128-gcm", rsa.get()},  // refused by the PKCS#8 writer
        {"aes-128-gcm", dsa.get()},  // written, but does not decrypt
        {"aes-128-ocb", dsa.get()},
        {"des-ede3", dsa.get()},     // no IV: refused by the traditional writer
        {"rc4", rsa.get()},          // not in the default provider
    };
    for (const auto &c : cases) {
        const EVP_CIPHER *cipher = EVP_get_cipherbyname(c.cipher);
        ASSERT_NE(cipher, nullptr) << c.cipher;
        file_ptr fp(std::tmpfile());
        err.clear();
        EXPECT_FALSE(ossl_write_key(fp.get(), c.key, cipher, "pw", &err)) << c.cipher;
        EXPECT_FALSE(err.empty()) << c.cipher;
        EXPECT_EQ(std::ftell(fp.get()), 0L) << c.cipher;
        EXPECT_EQ(ERR_peek_error(), 0UL) << c.cipher;
    }
}

TEST(OsslKeys, OneStreamYieldsItsKeysInOrderAndEndsCleanly)
{
    std::string err;
    ossl_pkey k1 = ossl_rsa_generate(512, 3, nullptr, nullptr, &err);
    ossl_pkey k2 = odd_dsa_key();
    ossl_pkey k3 = ossl_rsa_generate(512, 3, nullptr, nullptr, &err);
    file_ptr fp(std::tmpfile());
    std::fputs("# ntpkey_MVta_alpha.4007750400\n# Fri Jan  1 00:00:00 2027\n\n", fp.get());
    for (EVP_PKEY *k : {k1.get(), k2.get(), k3.get()})
        ASSERT_TRUE(ossl_write_key(fp.get(), k, des3(), "pw", &err)) << err;
    std::rewind(fp.get());

    ossl_key_reader reader(fp.get(), "pw");
    for (EVP_PKEY *k : {k1.get(), k2.get(), k3.get()}) {
        ossl_pkey back = reader.next();
        ASSERT_TRUE(back) << reader.error();
        EXPECT_EQ(EVP_PKEY_eq(k, back.get()), 1);
    }
    EXPECT_FALSE(reader.next());
    EXPECT_FALSE(reader.error().empty());
    EXPECT_EQ(ERR_peek_error(), 0UL);  // the end leaves nothing in the queue
}

TEST(OsslKeys, PasswordsAreTakenAsGivenAndNeverPrompted)
{
    std::string err;
    ossl_pkey key = ossl_rsa_generate(512, 3, nullptr, nullptr, &err);
    struct {
        const char *written;
        const char *read;
        bool opens;
    } cases[] = {
        {"pw", "pw", true},   {"pw", "wrong", false}, {"pw", "", false},
        {"pw", nullptr, false}, {"", "", true},       {"", "pw", false},
    };
    for (const auto &c : cases) {
        file_ptr fp(std::tmpfile());
        ASSERT_TRUE(ossl_write_key(fp.get(), key.get(), des3(), c.written, &err)) << err;
        std::rewind(fp.get());
        ossl_key_reader reader(fp.get(), c.read);
        ossl_pkey back = reader.next();
        std::string label = std::string(c.written) + "/" + (c.read ? c.read : "(none)");
        EXPECT_EQ(static_cast<bool>(back), c.opens) << label;
        if (!c.opens) {
            // A wrong password mostly fails the cipher's padding check; about
            // one salt in 256 passes it and the decoder then refuses the
            // garbage. Either way the reader says why and never prompts.
            const std::string &e = reader.error();
            EXPECT_TRUE(e.find("bad decrypt") != std::string::npos ||
                        e.find("DECODER") != std::string::npos)
                << label << ": " << e;
        }
    }
}

TEST(OsslKeys, CertificateReaderSkipsTheHeaderAndRefusesKeys)
{
    std::string err;
    ossl_pkey key = ossl_rsa_generate(512, 3, nullptr, nullptr, &err);
    file_ptr fp(std::tmpfile());
    std::fputs("# header\n# date\n\n", fp.get());
    ASSERT_TRUE(ossl_write_key(fp.get(), key.get(), nullptr, nullptr, &err));
    std::rewind(fp.get());
    err.clear();
    EXPECT_FALSE(ossl_read_cert(fp.get(), &err));
    EXPECT_FALSE(err.empty());
}

TEST(OsslKeys, DigestOfSignatureNamesAndNids)
{
    struct {
        const char *name;
        int digest;  // NID_undef: none
    } names[] = {
        {"RSA-MD5", NID_md5},          {"MD5", NID_md5},
        {"md5", NID_md5},              {"RSA-SHA1", NID_sha1},
        {"DSA-SHA1", NID_sha1},        {"dsaWithSHA1", NID_sha1},
        {"dsa_with_SHA256", NID_sha256}, {"sha256WithRSAEncryption", NID_sha256},
        {"RSA-SHA256", NID_sha256},    {"SHA1", NID_sha1},
        {"nosuch", NID_undef},         {"", NID_undef},
    };
    for (const auto &c : names) {
        const EVP_MD *md = ossl_digest_by_name(c.name);
        EXPECT_EQ(md != nullptr ? EVP_MD_get_type(md) : NID_undef, c.digest) << c.name;
    }
    struct {
        int nid, digest;
    } nids[] = {
        {NID_dsaWithSHA1, NID_sha1}, {NID_md5WithRSAEncryption, NID_md5}, {NID_sha1, NID_sha1},
        {NID_dsa_with_SHA256, NID_sha256}, {NID_undef, NID_undef}, {NID_commonName, NID_undef},
    };
    for (const auto &c : nids) {
        const EVP_MD *md = ossl_digest_by_nid(c.nid);
        EXPECT_EQ(md != nullptr ? EVP_MD_get_type(md) : NID_undef, c.digest) << c.nid;
    }
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(OsslKeys, SignatureOfDigestAndKeyType)
{
    std::string err;
    ossl_pkey rsa = ossl_rsa_generate(512, 3, nullptr, nullptr, &err);
    ossl_pkey dsa = odd_dsa_key();
    struct {
        const EVP_MD *md;
        EVP_PKEY *key;
        int nid;
        const char *name;
    } cases[] = {
        {EVP_md5(), rsa.get(), NID_md5WithRSAEncryption, "RSA-MD5"},
        {EVP_sha1(), rsa.get(), NID_sha1WithRSAEncryption, "RSA-SHA1"},
        {EVP_sha1(), dsa.get(), NID_dsaWithSHA1, "DSA-SHA1"},
        {EVP_sha256(), dsa.get(), NID_dsa_with_SHA256, "dsa_with_SHA256"},
        {EVP_md5(), dsa.get(), NID_undef, "RSA-MD5"},  // no pairing: the digest's own type
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ossl_signature_nid(c.md, EVP_PKEY_get_base_id(c.key)), c.nid) << c.name;
        EXPECT_STREQ(ossl_signature_name(c.md, c.key), c.name);
    }
}

std::vector<int> progress_types;
void record_progress(int type, int, const char *text)
{
    EXPECT_STREQ(text, "T");
    progress_types.push_back(type);
}

TEST(OsslKeys, RsaGeneratorWithExponentThreeAndItsFloor)
{
    std::string err;
    progress_types.clear();
    ossl_pkey key = ossl_rsa_generate(512, 3, record_progress, "T", &err);
    ASSERT_TRUE(key) << err;
    EXPECT_FALSE(progress_types.empty());
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 512);
    ossl_bn e = ossl_get_bn(key.get(), OSSL_PKEY_PARAM_RSA_E);
    EXPECT_TRUE(BN_is_word(e.get(), 3));
    EXPECT_TRUE(ossl_check_key(key.get()));

    EXPECT_FALSE(ossl_rsa_generate(256, 3, nullptr, nullptr, &err));
    EXPECT_NE(err.find("key size too small"), std::string::npos) << err;
    EXPECT_FALSE(ossl_get_bn(key.get(), OSSL_PKEY_PARAM_FFC_P));  // no such member
}

TEST(OsslKeys, DsaKeyOnSmallParametersSignsAndVerifies)
{
    ASSERT_NE(dsa_params(), nullptr);
    ossl_bn q = ossl_get_bn(dsa_params(), OSSL_PKEY_PARAM_FFC_Q);
    EXPECT_EQ(BN_num_bits(q.get()), 160);
    std::string err;
    ossl_pkey key = ossl_dsa_keygen(dsa_params(), &err);
    ASSERT_TRUE(key) << err;
    EXPECT_EQ(EVP_PKEY_get_size(key.get()), 48);

    // pub = g^priv mod p, 1 <= priv < q
    ossl_bn p = ossl_get_bn(key.get(), "p"), g = ossl_get_bn(key.get(), "g");
    ossl_bn priv = ossl_get_bn(key.get(), "priv"), pub = ossl_get_bn(key.get(), "pub");
    ossl_bn y(BN_new());
    BN_CTX *ctx = BN_CTX_new();
    BN_mod_exp(y.get(), g.get(), priv.get(), p.get(), ctx);
    BN_CTX_free(ctx);
    EXPECT_EQ(BN_cmp(y.get(), pub.get()), 0);
    EXPECT_FALSE(BN_is_zero(priv.get()));
    EXPECT_LT(BN_cmp(priv.get(), q.get()), 0);

    const unsigned char msg[] = "sign me";
    unsigned char sig[64];
    size_t siglen = sizeof sig;
    EVP_MD_CTX *mctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(mctx, nullptr, EVP_sha1(), nullptr, key.get()), 1);
    ASSERT_EQ(EVP_DigestSign(mctx, sig, &siglen, msg, sizeof msg), 1);
    ASSERT_EQ(EVP_DigestVerifyInit(mctx, nullptr, EVP_sha1(), nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(mctx, sig, siglen, msg, sizeof msg), 1);
    EVP_MD_CTX_free(mctx);

    EXPECT_FALSE(ossl_dsa_paramgen(256, 160, nullptr, 0, nullptr, nullptr, &err));
}

}  // namespace
