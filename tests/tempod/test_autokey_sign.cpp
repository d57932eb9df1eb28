// The signing rule against the openssl command (RSA as it stands, DSA's
// DER signature padded with zeros), and crypto_update before and after the
// clock is synchronised.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autokey_harness.h"

namespace {

using namespace autokeytest;
using testsupport::shell;

// Signs Autokey values and has the signatures checked by OpenSSL, through its command line or its
// library. The tests load a fixture set with setup and then sign either a value of their own with
// crypto_sign_value or the module's values with crypto_update. The octets a signature covers are
// rebuilt with signed_octets, so its layout has to match what the signing code hashes. Signing
// needs both a loaded key and a non-zero time, and crypto_update also a synchronised clock.
class AutokeySign : public Host {};

TEST_F(AutokeySign, RsaSignatureVerifiesWithOpenssl) {
    ASSERT_TRUE(setup("plain"));
    crypto_update();
    ASSERT_EQ(pubkey.siglen, 64u);
    // the public half as openssl itself takes it from the key file
    const std::string pem = statdir + "hostpub.pem";
    // The exit status alone as output means that the command succeeded and printed nothing on
    // either stream.
    ASSERT_EQ(shell("openssl pkey -in " + fixture("plain") + "/ntpkey_host_alpha -passin pass:pw "
                    "-pubout -out " + pem + " 2>&1; echo $?"),
              "0");
    write_file(statdir + "data.bin", signed_octets(pubkey));
    write_file(statdir + "sig.bin", pubkey.sig, pubkey.siglen);
    // MD5 matches the plain set's md5WithRSAEncryption; another digest would fail on a good
    // signature.
    const std::string verify = "openssl dgst -md5 -verify " + pem + " -signature " + statdir +
                               "sig.bin " + statdir + "data.bin 2>&1";
    EXPECT_EQ(shell(verify), "Verified OK");
    // one octet of the value changed: refused
    pubkey.ptr[10] ^= 1;
    write_file(statdir + "data.bin", signed_octets(pubkey));
    EXPECT_NE(shell(verify), "Verified OK");
}

// DER lengths vary with the random numbers in a DSA signature, so one signature would not show
// both the full and the padded form.
TEST_F(AutokeySign, DsaSignaturesArePaddedDerThatVerifies) {
    ASSERT_TRUE(setup("dsa"));
    ASSERT_EQ(sign_siglen, 48u);
    ASSERT_EQ(EVP_PKEY_get_base_id(sign_pkey), EVP_PKEY_DSA);
    FILE *f = std::fopen((statdir + "pub.pem").c_str(), "w");
    PEM_write_PUBKEY(f, sign_pkey);
    std::fclose(f);
    // 200 values, one reused buffer: each signature is the DER structure
    // (SEQUENCE, short form), then zeros up to 48 octets
    autokey_value v{};
    v.fstamp = htonl(STAMP);
    v.vallen = htonl(5);
    // Allocated with emalloc because value_free releases the buffer at the end.
    v.ptr = static_cast<u_char *>(emalloc(5));
    std::memcpy(v.ptr, "alpha", 5);
    int shorter = 0;
    std::string script;
    for (int i = 0; i < 200; i++) {
        // A new timestamp per round changes the signed octets, so a signature left over from the
        // round before would not verify.
        v.tstamp = htonl(STAMP + 3600 + static_cast<u_int32>(i));
        ASSERT_TRUE(crypto_sign_value(&v)) << i;
        ASSERT_EQ(v.siglen, 48u);
        ASSERT_EQ(v.sig[0], 0x30) << i;
        // The second octet is the length of the content. For example, 45 gives 2 + 45 = 47 octets
        // and one zero of padding.
        const size_t der = 2u + v.sig[1];
        ASSERT_LE(der, 48u) << i;
        if (der < 48) shorter++;
        // The buffer is reused, so octets left from a longer earlier signature would show up here.
        for (size_t k = der; k < 48; k++) ASSERT_EQ(v.sig[k], 0) << i << " " << k;
        const std::string n = std::to_string(i);
        write_file(statdir + "d" + n, signed_octets(v));
        // The file gets the DER part without the padding.
        write_file(statdir + "s" + n, v.sig, der);
        // The commands are collected and run by a single shell after the loop.
        script += "openssl dgst -sha1 -verify " + statdir + "pub.pem -signature " + statdir + "s" +
                  n + " " + statdir + "d" + n + "\n";
    }
    value_free(&v);
    write_file(statdir + "verify.sh", script);
    const std::string out = shell("sh " + statdir + "verify.sh 2>&1 | sort | uniq -c");
    EXPECT_EQ(out, "    200 Verified OK");
    // An integer takes 21 octets if its top bit is set and fewer otherwise, and 48 needs two of
    // 21. At least about three in four signatures are shorter, so 200 rounds without one are
    // practically impossible.
    EXPECT_GT(shorter, 0);  // the padded case is exercised
}

// Takes the two conditions one at a time: first a time without a key, then a key without a time.
TEST_F(AutokeySign, NothingSignedWithoutATimeOrAKey) {
    autokey_value v{};
    v.tstamp = htonl(STAMP);
    v.vallen = htonl(0);
    EXPECT_FALSE(crypto_sign_value(&v));  // no sign key yet
    EXPECT_EQ(v.siglen, 0u);
    ASSERT_TRUE(setup("plain"));
    v.tstamp = 0;
    EXPECT_FALSE(crypto_sign_value(&v));
    EXPECT_EQ(v.siglen, 0u);
    value_free(&v);
}

class AutokeyUpdate : public Host {};

TEST_F(AutokeyUpdate, BeforeSynchronisationNothingIsSigned) {
    ASSERT_TRUE(setup("plain"));
    // The keys are loaded, so the clock state is the one thing that holds signing back.
    sys_leap = LEAP_NOTINSYNC;
    crypto_update();
    EXPECT_EQ(hostval.tstamp, 0u);
    EXPECT_EQ(pubkey.siglen, 0u);
    EXPECT_EQ(cinfo->cert.siglen, 0u);
    EXPECT_EQ(tai_leap.ptr, nullptr);
    EXPECT_EQ(cryptostats_text().find("signature update"), std::string::npos);
}

// One crypto_update has to give the public key, the certificate and the leap values the same
// timestamp and a signature that verifies.
TEST_F(AutokeyUpdate, SignsEveryValueWithTheTime) {
    ASSERT_TRUE(setup("plain"));
    // without leap data: no transition, no leap bit
    crypto_update();
    EXPECT_FALSE(crypto_flags & CRYPTO_FLAG_LEAP);
    FILE *lf = std::fopen(testsupport::source_path("tests/tempod/data/leap-seconds.list").c_str(),
                          "r");
    ASSERT_NE(lf, nullptr);
    ASSERT_TRUE(leapsec_load_file(lf, FALSE));
    std::fclose(lf);

    const u_int32 T = STAMP + 7200;
    at(T);
    crypto_update();
    EXPECT_EQ(ntohl(hostval.tstamp), T);
    EXPECT_EQ(hostval.siglen, 0u);  // never signed
    // A handle of the test's own, released with pub; host_pkey remains the module's.
    ossl_pkey pub(EVP_PKEY_dup(host_pkey));
    for (autokey_value *v : {&pubkey, &cinfo->cert, &tai_leap}) {
        EXPECT_EQ(ntohl(v->tstamp), T);
        ASSERT_EQ(v->siglen, 64u);
        std::vector<u_char> d = signed_octets(*v);
        // Held by a smart pointer because a failed ASSERT returns from the test early.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                     EVP_MD_CTX_free);
        ASSERT_TRUE(EVP_VerifyInit_ex(ctx.get(), EVP_md5(), nullptr));
        EVP_VerifyUpdate(ctx.get(), d.data(), d.size());
        // The result is 1 for a good signature, 0 for a bad one and negative for an error, so it
        // is compared with 1 and not taken as a truth value.
        EXPECT_EQ(EVP_VerifyFinal(ctx.get(), v->sig, v->siglen, pub.get()), 1);
    }
    // Three 32-bit numbers in network order, 3 x 4 = 12 octets, which come from the leap file
    // loaded above.
    ASSERT_EQ(ntohl(tai_leap.vallen), 12u);
    EXPECT_EQ(tai_leap.fstamp, hostval.fstamp);
    EXPECT_EQ(get_be32(tai_leap.ptr), 37u);
    EXPECT_EQ(get_be32(tai_leap.ptr + 4), 3692217600u);
    EXPECT_EQ(get_be32(tai_leap.ptr + 8), 3991593600u);
    EXPECT_TRUE(crypto_flags & CRYPTO_FLAG_LEAP);
    EXPECT_TRUE(stats_has("signature update ts " + std::to_string(T)));
}

}  // namespace
