// keymint's generators: the symmetric key file, the host and sign keys,
// the certificate, and the random generator's seed file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fixed_clock.h"
#include "keymint.h"
#include "keymint_testing.h"
#include "keys.h"
#include "ntp_random.h"
#include "ossl_keys.h"
#include "systime.h"
#include "text_io.h"

namespace {

using keymintest::exit_status_of;
using keymintest::KeymintDir;
using testsupport::slurp;

class KeymintGen : public KeymintDir {};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The step of the main flow that gen_md5 follows: the program's generator
// seeded from the time of day, which the fixed clock holds still.
std::vector<std::string> md5_keys_of_a_run()
{
    struct timespec now;
    get_ostime(&now);
    ntp_srandom(static_cast<unsigned long>(now.tv_sec + now.tv_nsec / 1000));
    testing::internal::CaptureStderr();
    EXPECT_EQ(gen_md5("md5"), 1);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = lines_of(slurp("ntpkey_MD5key_alpha.4007750400"));
    EXPECT_EQ(lines.size(), 23u);
    if (lines.size() < 23)
        return {};
    EXPECT_EQ(lines[0], "# ntpkey_MD5key_alpha.4007750400");
    EXPECT_EQ(lines[1], "# Fri Jan  1 00:00:00 2027");
    EXPECT_EQ(lines[2], "");
    static const std::regex md5_line(R"(^( [1-9]|10) MD5 ([!-"$-~]{20})  # MD5 key$)");
    static const std::regex sha1_line(R"(^(1[1-9]|20) SHA1 [0-9a-f]{40}  # SHA1 key$)");
    std::vector<std::string> keys;
    for (int i = 1; i <= 20; i++) {
        const std::string &line = lines[static_cast<size_t>(i) + 2];
        char id[3];
        std::snprintf(id, sizeof id, "%2d", i);
        EXPECT_EQ(line.substr(0, 2), id);
        std::smatch m;
        if (i <= 10) {
            EXPECT_TRUE(std::regex_match(line, m, md5_line)) << line;
            if (m.size() > 2)
                keys.push_back(m[2]);
        } else {
            EXPECT_TRUE(std::regex_match(line, sha1_line)) << line;
        }
    }
    return keys;
}

TEST_F(KeymintGen, SymmetricKeysAreFreshUnderAClockThatStandsStill)
{
    testsupport::FixedClock clock;
    clock.set_ntp(keymintest::STAMP_2027, 123456000);
    std::vector<std::string> first = md5_keys_of_a_run();
    std::vector<std::string> second = md5_keys_of_a_run();
    ASSERT_EQ(first.size(), 10u);
    ASSERT_EQ(second.size(), 10u);
    for (size_t i = 0; i < first.size(); i++)
        EXPECT_NE(first[i], second[i]) << "key " << i + 1;

    // and the key table reads them all
    keys_reset();
    ASSERT_TRUE(authreadkeys("ntpkey_md5_alpha"));
    EXPECT_EQ(authnumkeys, 20u);
    for (keyid_t id = 1; id <= 20; id++)
        EXPECT_TRUE(auth_havekey(id)) << id;
    keys_reset();
    ntp_random_reset();
}

TEST_F(KeymintGen, SignKeyTypesAreExactAndTheirFilesFollowTheType)
{
    struct {
        const char *type;
        const char *kind;     // file written, or none
        const char *message;  // on standard error, when no key
    } cases[] = {
        {"RSA", "RSAsign", nullptr},
        {"DSA", "DSAsign", nullptr},
        {"rsa", nullptr, "Invalid sign key type rsa\n"},
        {"XYZ", nullptr, "Invalid sign key type XYZ\n"},
        {"", nullptr, "Invalid sign key type \n"},
        {nullptr, nullptr, ""},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        ossl_pkey key(genkey(c.type, "sign"));
        std::string err = testing::internal::GetCapturedStderr();
        std::string label = c.type != nullptr ? c.type : "(none)";
        if (c.kind == nullptr) {
            EXPECT_FALSE(key) << label;
            EXPECT_EQ(err, c.message) << label;
            continue;
        }
        ASSERT_TRUE(key) << label << ": " << err;
        std::string file = std::string("ntpkey_") + c.kind + "_alpha.4007750400";
        EXPECT_NE(err.find("ntpkey_sign_alpha->" + file + "\n"), std::string::npos) << err;
        u_int32 stamp = 0;
        ossl_pkey back(readkey("ntpkey_sign_alpha", "pw", &stamp, nullptr));
        ASSERT_TRUE(back) << label;
        EXPECT_EQ(EVP_PKEY_eq(key.get(), back.get()), 1) << label;
        EXPECT_EQ(EVP_PKEY_get_bits(back.get()), 512) << label;
    }
    EXPECT_EQ(names(), (std::set<std::string>{"ntpkey_DSAsign_alpha.4007750400",
                                               "ntpkey_RSAsign_alpha.4007750400",
                                               "ntpkey_sign_alpha"}));
}

TEST_F(KeymintGen, KeysBelowTheLibrarysFloorFailWithTheirSizeAndWriteNothing)
{
    modulus = 256;
    struct {
        EVP_PKEY *(*gen)(const char *);
        const char *message;
    } cases[] = {
        {gen_rsa, "RSA generate keys fails\n"},
        {gen_dsa, "DSA generate parameters fails\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.gen("host"), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("Key size 256 bits is below the minimum of 512 bits\n"),
                  std::string::npos)
            << err;
    }
    EXPECT_TRUE(names().empty());
}

TEST_F(KeymintGen, KeyTheCipherCannotProtectIsNotWritten)
{
    cipher = EVP_get_cipherbyname("aes-128-gcm");
    for (auto gen : {gen_rsa, gen_dsa}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(gen("sign"), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Write ntpkey_"), std::string::npos) << err;
    }
    EXPECT_TRUE(names().empty());
}

struct cert_view {
    ossl_x509 cert;
    std::string err;
};

cert_view read_cert(const char *name)
{
    cert_view v;
    FILE *fp = std::fopen(name, "r");
    if (fp == nullptr)
        return v;
    v.cert = ossl_read_cert(fp, &v.err);
    std::fclose(fp);
    return v;
}

std::string common_name(X509_NAME *name)
{
    char buf[256];
    int len = X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
    return len < 0 ? "" : std::string(buf, static_cast<size_t>(len));
}

// The extended key usages as the library prints them, "" when none.
std::string key_usage_text(X509 *cert)
{
    int idx = X509_get_ext_by_NID(cert, NID_ext_key_usage, -1);
    if (idx < 0)
        return "";
    BIO *bio = BIO_new(BIO_s_mem());
    X509V3_EXT_print(bio, X509_get_ext(cert, idx), 0, 0);
    char *data;
    long len = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(len));
    BIO_free(bio);
    return text;
}

TEST_F(KeymintGen, CertificatesOfEachPairing)
{
    lifetime = 30;
    std::string err;
    ossl_pkey rsa = ossl_rsa_generate(512, 3, nullptr, nullptr, &err);
    ossl_pkey params = ossl_dsa_paramgen(512, 160, nullptr, 0, nullptr, nullptr, &err);
    ossl_pkey dsa = ossl_dsa_keygen(params.get(), &err);
    struct {
        EVP_PKEY *key;
        const EVP_MD *md;
        const char *exten;
        const char *gqpub;
        const char *name;
        const char *file;  // none: the certificate fails
        int signature;
        const char *usage;
    } cases[] = {
        {rsa.get(), EVP_md5(), nullptr, nullptr, "alpha", "ntpkey_RSA-MD5cert_alpha.4007750400",
         NID_md5WithRSAEncryption, ""},
        {rsa.get(), EVP_sha256(), "trustRoot", "0a0b0c", "alpha@beta",
         "ntpkey_RSA-SHA256cert_alpha.4007750400", NID_sha256WithRSAEncryption, "Trust Root"},
        {dsa.get(), EVP_sha1(), "private", nullptr, "alpha", "ntpkey_DSA-SHA1cert_alpha.4007750400",
         NID_dsaWithSHA1, "Private"},
        {dsa.get(), EVP_md5(), nullptr, nullptr, "alpha", nullptr, 0, ""},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        int ok = x509(c.key, c.md, c.gqpub, c.exten, c.name);
        std::string out = testing::internal::GetCapturedStderr();
        if (c.file == nullptr) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(out.rfind("Generating new certificate alpha RSA-MD5\n", 0), 0u) << out;
            EXPECT_NE(out.find("Verify RSA-MD5 certificate fails\n"), std::string::npos) << out;
            continue;
        }
        ASSERT_EQ(ok, 1) << out;
        cert_view v = read_cert("ntpkey_cert_alpha");
        ASSERT_TRUE(v.cert) << v.err;
        X509 *cert = v.cert.get();
        EXPECT_NE(out.find(std::string("ntpkey_cert_alpha->") + c.file + "\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("X509v3 Basic Constraints: critical,CA:TRUE\n"
                           "X509v3 Key Usage: digitalSignature,keyCertSign\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(X509_get_version(cert), 2);
        uint64_t serial = 0;
        ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert)), 1);
        EXPECT_EQ(serial, 0xEEE16B00u);
        int days = -1, secs = -1;
        ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
                  1);
        EXPECT_EQ(days, 30);
        EXPECT_EQ(secs, 0);
        ASN1_TIME *run = ASN1_TIME_set(nullptr, keymintest::EPOCH_2027);
        EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), run), 0);  // the run's time
        ASN1_TIME_free(run);
        EXPECT_EQ(common_name(X509_get_subject_name(cert)), c.name);
        EXPECT_EQ(common_name(X509_get_issuer_name(cert)), c.name);
        EXPECT_EQ(X509_get_signature_nid(cert), c.signature);
        EXPECT_EQ(X509_verify(cert, c.key), 1);
        EXPECT_EQ(key_usage_text(cert), c.usage);
        const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(cert);
        if (c.gqpub != nullptr) {
            ASSERT_NE(skid, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(skid)),
                                  static_cast<size_t>(ASN1_STRING_length(skid))),
                      "\x0a\x0b\x0c");
            EXPECT_NE(out.find("X509v3 Subject Key Identifier\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(skid, nullptr);
        }
        if (c.exten != nullptr) {
            EXPECT_NE(out.find(std::string("X509v3 Extended Key Usage: ") + c.exten + "\n"),
                      std::string::npos)
                << out;
        }
    }
}

TEST_F(KeymintGen, UnseededGeneratorTakesTheSeedFileOrEnds255)
{
    keymint_rand_status = [] { return 0; };
    std::string seed = dir_ + "/seed";
    std::ofstream(seed) << std::string(1024, 's');
    const char *old = std::getenv("RANDFILE");
    std::string saved = old != nullptr ? old : "";
    setenv("RANDFILE", seed.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(exit_status_of([] { keymint_random_seed(); }), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Random seed file " + seed + " 1024 bytes\n");

    setenv("RANDFILE", (dir_ + "/none").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(exit_status_of([] { keymint_random_seed(); }), 255);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "RAND_load_file " + dir_ + "/none not found or empty\n");
    if (old != nullptr)
        setenv("RANDFILE", saved.c_str(), 1);
    else
        unsetenv("RANDFILE");
}

}  // namespace
