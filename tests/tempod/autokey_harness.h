// Test harness of Autokey: the engine harness with the clock at the
// fixtures' time, keysdir pointing at a fixture set
// (tests/tempod/data/autokey/, made by keymint with its script there), the
// cryptostats file in a temporary directory, and small tools: certificates
// built in memory, extension fields, files for the openssl command.
#pragma once

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "alloc.h"
#include "assoc_harness.h"
#include "config_apply.h"
#include "crypto.h"
#include "filegen.h"
#include "leapsec.h"
#include "ossl_keys.h"
#include "stats.h"
#include "test_paths.h"
#include "text_io.h"

namespace autokeytest {

constexpr u_int32 STAMP = 4007750400u;  // 2027-01-01 00:00:00, the fixtures' file stamp

inline std::string fixture(const std::string &set) {
    return testsupport::source_path("tests/tempod/data/autokey/" + set);
}

inline void set_keysdir(const std::string &dir) {
    config_apply_access_reset();  // the default back (an earlier copy freed)
    keysdir = estrdup(dir.c_str());
}

inline void write_file(const std::string &path, const void *data, size_t len) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (len > 0) {
        ASSERT_EQ(std::fwrite(data, 1, len, f), len);
    }
    std::fclose(f);
}
inline void write_file(const std::string &path, const std::string &text) {
    write_file(path, text.data(), text.size());
}
inline void write_file(const std::string &path, const std::vector<u_char> &data) {
    write_file(path, data.data(), data.size());
}

// The 12 header octets and the value of a signed value: what its
// signature covers.
inline std::vector<u_char> signed_octets(const autokey_value &v) {
    const size_t n = v.ptr != nullptr ? ntohl(v.vallen) : 0;
    std::vector<u_char> d(12 + n);
    std::memcpy(d.data(), &v.tstamp, 4);
    std::memcpy(d.data() + 4, &v.fstamp, 4);
    std::memcpy(d.data() + 8, &v.vallen, 4);
    if (n > 0) std::memcpy(d.data() + 12, v.ptr, n);
    return d;
}

// An extension field that carries a value (word 0, association id,
// tstamp, fstamp, vallen, value padded, siglen 0), big-endian.
inline std::vector<u_char> field_of(u_int32 opcode, u_int32 tstamp, u_int32 fstamp,
                                    const std::vector<u_char> &value) {
    size_t padded = (value.size() + 3) & ~static_cast<size_t>(3);
    std::vector<u_char> f(24 + padded, 0);
    const u_int32 words[] = {opcode | static_cast<u_int32>(f.size()), 1, tstamp, fstamp,
                             static_cast<u_int32>(value.size())};
    for (size_t i = 0; i < 5; i++) put_be32(f.data() + 4 * i, words[i]);
    std::copy(value.begin(), value.end(), f.begin() + 20);
    return f;
}

// --- certificates built in memory

inline ossl_pkey rsa_key() {
    std::string err;
    ossl_pkey k = ossl_rsa_generate(512, 3, nullptr, nullptr, &err);
    EXPECT_TRUE(k) << err;
    return k;
}

struct CertSpec {
    std::string subject = "beta";        // common name; "" for a name without CN
    std::string issuer = "beta";
    const char *not_before = "270101000000Z";  // the text as it stands in the certificate
    const char *not_after = "280101000000Z";
    int time_type = V_ASN1_UTCTIME;      // or V_ASN1_GENERALIZEDTIME
    const char *eku = nullptr;           // extendedKeyUsage value ("trustRoot", ...)
    int ski_octets = -1;                 // subject key identifier of n octets 0x01 0x02 ...
    const char *ski_hex = nullptr;       // or as keymint writes it (hex text)
    long serial = 1;
    int long_tail = 0;                   // units (OU) of 60 characters after the CN
};

inline void set_time(ASN1_TIME *t, const char *text, int type) {
    ASN1_STRING_set(t, text, static_cast<int>(std::strlen(text)));
    t->type = type;  // taken as it stands, valid or not
}

inline void set_cn(X509_NAME *n, const std::string &cn, int long_tail = 0) {
    if (cn.empty())
        X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC,
                                   reinterpret_cast<const u_char *>("no common name"), -1, -1, 0);
    else
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const u_char *>(cn.c_str()), -1, -1, 0);
    const std::string unit(60, 'y');
    for (int i = 0; i < long_tail; i++)
        X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC,
                                   reinterpret_cast<const u_char *>(unit.c_str()), -1, -1, 0);
}

// A certificate of key, signed by signer with MD5 (RSA keys).
inline ossl_x509 make_x509(const CertSpec &s, EVP_PKEY *key, EVP_PKEY *signer,
                           const EVP_MD *md = EVP_md5()) {
    ossl_x509 c(X509_new());
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), s.serial);
    set_time(X509_getm_notBefore(c.get()), s.not_before, s.time_type);
    set_time(X509_getm_notAfter(c.get()), s.not_after, s.time_type);
    set_cn(X509_get_subject_name(c.get()), s.subject, s.long_tail);
    set_cn(X509_get_issuer_name(c.get()), s.issuer, s.long_tail);
    X509_set_pubkey(c.get(), key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, c.get(), c.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const char *value) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        EXPECT_NE(ext, nullptr) << value;
        if (ext != nullptr) X509_add_ext(c.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, "critical,CA:TRUE");
    if (s.eku != nullptr) add(NID_ext_key_usage, s.eku);
    if (s.ski_hex != nullptr) add(NID_subject_key_identifier, s.ski_hex);
    if (s.ski_octets >= 0) {
        std::vector<u_char> id(static_cast<size_t>(s.ski_octets));
        for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<u_char>(i + 1);
        ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, id.data(), static_cast<int>(id.size()));
        X509_add1_ext_i2d(c.get(), NID_subject_key_identifier, os, 0, X509V3_ADD_DEFAULT);
        ASN1_OCTET_STRING_free(os);
    }
    EXPECT_GT(X509_sign(c.get(), signer, md), 0);
    return c;
}

inline std::vector<u_char> der_of(X509 *c) {
    u_char *d = nullptr;
    int len = i2d_X509(c, &d);
    std::vector<u_char> v(d, d + (len > 0 ? len : 0));
    OPENSSL_free(d);
    return v;
}

inline std::vector<u_char> make_cert(const CertSpec &s, EVP_PKEY *key, EVP_PKEY *signer) {
    ossl_x509 c = make_x509(s, key, signer);
    return der_of(c.get());
}

// A certificate file as keymint writes it: the header line, then PEM.
inline void write_cert_file(const std::string &path, X509 *c, u_int32 stamp = STAMP) {
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "# ntpkey_RSA-MD5cert_alpha.%u\n# a test certificate\n", stamp);
    PEM_write_X509(f, c);
    std::fclose(f);
}

// --- the host

// The engine with Autokey's state reset, the clock at the fixtures' time
// (plus offset seconds), cryptostats enabled in a temporary directory and
// the host synchronised (sys_leap 0) unless a test says otherwise.
class Host : public assoctest::Engine {
protected:
    std::string statdir;
    void SetUp() override {
        Engine::SetUp();
        at(STAMP + 3600);
        char tmpl[] = "/tmp/autokey-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        statdir = std::string(tmpl) + "/";
        stats_reset();
        leapsec_reset();
        stats_control = 1;
        filegen_register(statdir.c_str(), "cryptostats", &cryptostats);
        filegen_config(&cryptostats, statdir.c_str(), "cryptostats", FILEGEN_NONE,
                       FGEN_FLAG_ENABLED);
        sys_leap = LEAP_NOWARNING;
    }
    void TearDown() override {
        Engine::TearDown();
        crypto_reset();
        config_apply_access_reset();
        stats_reset();
        leapsec_reset();
        sys_leap = LEAP_NOTINSYNC;
        std::filesystem::remove_all(statdir);
    }
    // The clock at NTP seconds s.
    void at(u_int32 s) { clock.set_ntp(s, 0); }
    // crypto_setup from a fixture set with host "alpha" and password "pw".
    int setup(const std::string &set, const char *pw = "pw") {
        EXPECT_FALSE(crypto_flags & CRYPTO_FLAG_ENAB) << "set up already: crypto_setup does nothing";
        set_keysdir(fixture(set));
        crypto_config(CRYPTO_CONF_PRIV, "alpha");
        if (pw != nullptr) crypto_config(CRYPTO_CONF_PW, pw);
        return crypto_setup();
    }
    std::string cryptostats_text() {
        if (cryptostats.fp != nullptr) std::fflush(cryptostats.fp);
        return testsupport::slurp(statdir + "cryptostats");
    }
    bool stats_has(const std::string &text) {
        return cryptostats_text().find(" " + text + "\n") != std::string::npos;
    }
};

// Verifies an RSA or DSA signature over data with the openssl command and
// the public half of the key; the command's output.
inline std::string openssl_verify(const std::string &dir, EVP_PKEY *key, const char *digest,
                                  const std::vector<u_char> &data, const u_char *sig,
                                  size_t siglen) {
    FILE *f = std::fopen((dir + "pub.pem").c_str(), "w");
    PEM_write_PUBKEY(f, key);
    std::fclose(f);
    write_file(dir + "data.bin", data);
    write_file(dir + "sig.bin", sig, siglen);
    return testsupport::shell("openssl dgst -" + std::string(digest) + " -verify " + dir +
                              "pub.pem -signature " + dir + "sig.bin " + dir + "data.bin 2>&1");
}

// Session keys above 65535 still trusted in the key table.
inline int trusted_session_keys() {
    int n = 0;
    for (symkey *sk = key_listhead.list_next; sk != nullptr && sk != &key_listhead;
         sk = sk->list_next)
        if (sk->keyid > NTP_MAXKEY && (sk->flags & KEY_TRUSTED)) n++;
    return n;
}

// The key table's record of id, or none.
inline symkey *find_symkey(keyid_t id) {
    if (key_hash == nullptr) return nullptr;
    for (symkey *sk = key_hash[KEYHASH(id)]; sk != nullptr; sk = sk->hash_link)
        if (sk->keyid == id) return sk;
    return nullptr;
}

}  // namespace autokeytest
