// keymint's identity schemes: every member of every file and export read
// back through the key layer's reader (the one the daemon's crypto_key
// uses) equals the value in memory when it was written; the MV generator
// on its smallest primes; what the options may ask of the generators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "keymint.h"
#include "keymint_ident.h"
#include "keymint_testing.h"
#include "ossl_keys.h"
#include "text_io.h"

namespace {

using keymintest::KeymintDir;
using testsupport::slurp;

class IdentityKeymint : public KeymintDir {
protected:
    void TearDown() override
    {
        for (EVP_PKEY *&k : mv)
            EVP_PKEY_free(k), k = nullptr;
        KeymintDir::TearDown();
    }
    EVP_PKEY *mv[MVMAX] = {};
};

const char *const DSA_MEMBERS[] = {"p", "q", "g", "priv", "pub"};
const char *const RSA_MEMBERS[] = {"n",           "e",           "d",
                                   "rsa-factor1", "rsa-factor2", "rsa-exponent1",
                                   "rsa-exponent2", "rsa-coefficient1"};

// The keys of a text (a file or an export), in order.
std::vector<ossl_pkey> keys_of(const std::string &text, const char *pw)
{
    std::vector<ossl_pkey> keys;
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (f == nullptr)
        return keys;
    ossl_key_reader reader(f, pw);
    for (ossl_pkey k = reader.next(); k; k = reader.next())
        keys.push_back(std::move(k));
    std::fclose(f);
    return keys;
}

// Every member of got equals want's, except those named in ones, which
// are 1.
void expect_members(const char *what, EVP_PKEY *got, EVP_PKEY *want,
                    std::vector<std::string> ones = {})
{
    ASSERT_NE(got, nullptr) << what;
    ASSERT_EQ(EVP_PKEY_get_base_id(got), EVP_PKEY_get_base_id(want)) << what;
    bool dsa = EVP_PKEY_get_base_id(want) == EVP_PKEY_DSA;
    const char *const *names = dsa ? DSA_MEMBERS : RSA_MEMBERS;
    size_t count = dsa ? 5 : 8;
    for (size_t i = 0; i < count; i++) {
        ossl_bn g = ossl_get_bn(got, names[i]), w = ossl_get_bn(want, names[i]);
        ASSERT_TRUE(g && w) << what << " " << names[i];
        bool one = std::find(ones.begin(), ones.end(), names[i]) != ones.end();
        if (one)
            EXPECT_TRUE(BN_is_one(g.get())) << what << " " << names[i];
        else
            EXPECT_EQ(BN_cmp(g.get(), w.get()), 0) << what << " " << names[i];
    }
}

// The exports of standard output by the names in their headers.
std::map<std::string, std::string> exports_of(const std::string &out)
{
    std::map<std::string, std::string> parts;
    std::string name;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        pos = end == std::string::npos ? out.size() : end + 1;
        std::smatch m;
        static const std::regex head(R"(^# (ntpkey_(iff|gq|mv)(par|key)_alpha\.4007750400)\n$)");
        if (std::regex_match(line, m, head))
            name = m[1];
        if (!name.empty())
            parts[name] += line;
    }
    return parts;
}

TEST_F(IdentityKeymint, EveryMemberOfEveryFileReadsBackAsWritten)
{
    modulus2 = 512;
    nkeys = 4;
    passwd2 = "pw2";
    testing::internal::CaptureStderr();
    ossl_pkey iff(gen_iffkey("iffkey"));
    ossl_pkey gq(gen_gqkey("gqkey"));
    EVP_PKEY *ta = gen_mvkey("mv", mv);
    testing::internal::CaptureStdout();
    bool exported = write_ident_params(ident_scheme::iff, iff.get()) &&
                    write_ident_params(ident_scheme::gq, gq.get()) &&
                    write_ident_params(ident_scheme::mv, mv[2]) &&
                    write_ident_keys(ident_scheme::iff, iff.get()) &&
                    write_ident_keys(ident_scheme::gq, gq.get()) &&
                    write_ident_keys(ident_scheme::mv, mv[1]);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(iff && gq && ta) << err;
    ASSERT_TRUE(exported) << err;
    EXPECT_EQ(ta, mv[0]);
    for (int i = 0; i < 6; i++)
        EXPECT_NE(mv[i], nullptr) << i;
    EXPECT_EQ(mv[6], nullptr);  // the end mark

    for (const char *line : {"Confirm g^(q - b) g^b = 1 mod p: yes\n",
                             "Confirm g^k = g^(k + b r) g^(q - b) r: yes\n",
                             "Confirm u^b (u^-1)^b = 1 mod n: yes\n",
                             "Confirm g^k = v^r y^b mod n: yes\n",
                             "Confirm prod(g[i]^(x[j]^i)) = 1 for all i, j: yes\n",
                             "Revoke key 4\n",
                             "Writing IFF parameters ntpkey_iffpar_alpha.4007750400 to stdout\n",
                             "Writing GQ parameters ntpkey_gqpar_alpha.4007750400 to stdout\n",
                             "Writing MV parameters ntpkey_mvpar_alpha.4007750400 to stdout\n",
                             "Writing IFF keys ntpkey_iffkey_alpha.4007750400 to stdout\n",
                             "Writing GQ keys ntpkey_gqkey_alpha.4007750400 to stdout\n",
                             "Writing MV keys ntpkey_mvkey_alpha.4007750400 to stdout\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
    EXPECT_EQ(err.find("Revoke key 1"), std::string::npos);

    // the files, read back with the password
    std::vector<ossl_pkey> k = keys_of(slurp("ntpkey_iffkey_alpha"), "pw");
    ASSERT_EQ(k.size(), 1u);
    expect_members("IFF file", k[0].get(), iff.get());
    k = keys_of(slurp("ntpkey_gqkey_alpha"), "pw");
    ASSERT_EQ(k.size(), 1u);
    expect_members("GQ file", k[0].get(), gq.get());
    std::string mvtext = slurp("ntpkey_mvta_alpha");
    EXPECT_EQ(mvtext.rfind("# ntpkey_MVta_alpha.4007750400\n# Fri Jan  1 00:00:00 2027\n\n", 0),
              0u);
    k = keys_of(mvtext, "pw");
    ASSERT_EQ(k.size(), 6u);
    for (size_t i = 0; i < 6; i++)
        expect_members(("MV file key " + std::to_string(i)).c_str(), k[i].get(), mv[i]);

    // the exports: parameters in the clear, keys with the export password
    std::map<std::string, std::string> parts = exports_of(out);
    ASSERT_EQ(parts.size(), 6u) << out;
    const struct {
        const char *name;
        EVP_PKEY *want;
        std::vector<std::string> ones;
        const char *pw;
    } rows[] = {
        {"ntpkey_iffpar_alpha.4007750400", iff.get(), {"priv"}, nullptr},
        {"ntpkey_gqpar_alpha.4007750400", gq.get(), {"rsa-factor1", "rsa-factor2"}, nullptr},
        {"ntpkey_mvpar_alpha.4007750400", mv[2], {}, nullptr},
        {"ntpkey_iffkey_alpha.4007750400", iff.get(), {}, "pw2"},
        {"ntpkey_gqkey_alpha.4007750400", gq.get(), {}, "pw2"},
        {"ntpkey_mvkey_alpha.4007750400", mv[1], {}, "pw2"},
    };
    for (const auto &r : rows) {
        const std::string &text = parts[r.name];
        EXPECT_EQ(text.rfind(std::string("# ") + r.name + "\n# Fri Jan  1 00:00:00 2027\n\n", 0),
                  0u)
            << r.name;
        k = keys_of(text, r.pw);
        ASSERT_EQ(k.size(), 1u) << r.name;
        expect_members(r.name, k[0].get(), r.want, r.ones);
        if (r.pw != nullptr) {
            EXPECT_TRUE(keys_of(text, "pw").empty()) << r.name;
            EXPECT_TRUE(keys_of(text, nullptr).empty()) << r.name;
        }
        // DSA-structured keys keep their public value: the traditional form
        bool dsa = EVP_PKEY_get_base_id(r.want) == EVP_PKEY_DSA;
        EXPECT_EQ(text.find("-----BEGIN DSA PRIVATE KEY-----") != std::string::npos, dsa)
            << r.name;
    }
    // the parameter exports changed copies: the keys are whole
    EXPECT_FALSE(BN_is_one(ossl_get_bn(iff.get(), "priv").get()));
    EXPECT_FALSE(BN_is_one(ossl_get_bn(gq.get(), "rsa-factor1").get()));
}

// Sixteen keys on 16-bit primes, the smallest the options allow: every
// client but the last passes.
TEST_F(IdentityKeymint, MvOnItsSmallestPrimes)
{
    modulus2 = 256;
    nkeys = 16;
    testing::internal::CaptureStderr();
    EVP_PKEY *ta = gen_mvkey("mv", mv);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(ta, nullptr) << err;
    EXPECT_NE(err.find("Generating MV parameters for 16 keys (16 bits)...\n"), std::string::npos);
    EXPECT_NE(err.find("Generating 16 MV client keys\n"), std::string::npos);
    std::string revoked;
    static const std::regex revoke("Revoke key (\\d+)\n");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), revoke);
         it != std::sregex_iterator(); ++it)
        revoked += (*it)[1].str() + " ";
    EXPECT_EQ(revoked, "16 ");
    int count = 0;
    while (mv[count] != nullptr)
        count++;
    EXPECT_EQ(count, 18);
    EXPECT_EQ(keys_of(slurp("ntpkey_mvta_alpha"), "pw").size(), 18u);
}

TEST_F(IdentityKeymint, WhatTheOptionsMayAsk)
{
    const struct {
        int bits, keys;
        bool iff, gq, mv, ok;
        const char *line;
    } rows[] = {
        {512, 0, true, true, false, true, nullptr},
        {511, 0, true, false, false, false,
         "Identity modulus 511 bits is below the minimum of 512 bits for IFF and GQ\n"},
        {300, 0, false, true, false, false,
         "Identity modulus 300 bits is below the minimum of 512 bits for IFF and GQ\n"},
        {256, 4, false, false, true, true, nullptr},
        {256, 16, false, false, true, true, nullptr},
        {256, 17, false, false, true, false,
         "MV key count 17 with primes of 15 bits is out of range (1 to 97 keys, primes of at "
         "least 16 bits)\n"},
        {2048, 97, false, false, true, true, nullptr},
        {2048, 98, false, false, true, false, "MV key count 98 with primes of 20 bits"},
        {512, 0, false, false, true, false, "MV key count 0 with primes of 0 bits"},
        {512, -1, false, false, true, false, "MV key count -1 with primes of 0 bits"},
        {256, 0, false, false, false, true, nullptr},  // nothing asked of them
    };
    for (const auto &r : rows) {
        modulus2 = r.bits;
        nkeys = r.keys;
        testing::internal::CaptureStderr();
        bool ok = ident_options_valid(r.iff, r.gq, r.mv);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, r.ok) << r.bits << " " << r.keys;
        if (r.line != nullptr)
            EXPECT_EQ(err.rfind(r.line, 0), 0u) << err;
        else
            EXPECT_EQ(err, "");
    }
}

}  // namespace
