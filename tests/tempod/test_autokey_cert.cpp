// Certificates: times (asn2ntp), what cert_parse refuses or reads from a
// received certificate, the list cinfo (cert_install), an association's
// trail (cert_hike), the group key, and the SIGN response (cert_sign)
// checked by the openssl command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autokey_harness.h"
#include "log_capture.h"

namespace {

using namespace assoctest;
using namespace autokeytest;
using testsupport::shell;

// Each row feeds one ASN.1 time text to asn2ntp and expects NTP seconds, counted from 1900. A
// UTCTime has a two-digit year, where 50 to 99 mean 19xx and 00 to 49 mean 20xx, so "500101" is
// 1950 and "491231" is 2049. Results are clamped to the 32-bit range: 2050 gives 4294967295 and
// 1899 gives 0.
TEST(AutokeyAsn2ntp, UtcAndGeneralizedTimes) {
    const struct {
        const char *text;
        int type;
        bool ok;
        u_int32 ntp;
    } rows[] = {
        {"500101000000Z", V_ASN1_UTCTIME, true, 1577836800u},      // 1950
        {"000101000000Z", V_ASN1_UTCTIME, true, 3155673600u},      // 2000
        {"270101000000Z", V_ASN1_UTCTIME, true, STAMP},
        {"360207062815Z", V_ASN1_UTCTIME, true, 4294967295u},      // the era's last second
        {"360207062816Z", V_ASN1_UTCTIME, true, 4294967295u},      // 2^32: kept, not wrapped
        {"491231235959Z", V_ASN1_UTCTIME, true, 4294967295u},
        {"20501231235959Z", V_ASN1_GENERALIZEDTIME, true, 4294967295u},
        {"18991231235959Z", V_ASN1_GENERALIZEDTIME, true, 0u},
        {"19000101000001Z", V_ASN1_GENERALIZEDTIME, true, 1u},
        {"991340000000Z", V_ASN1_UTCTIME, false, 0},               // month 13
        {"2701010000Z", V_ASN1_UTCTIME, true, STAMP},              // seconds left out
        {"", V_ASN1_UTCTIME, false, 0},
    };
    for (const auto &r : rows) {
        ASN1_TIME *t = ASN1_TIME_new();
        set_time(t, r.text, r.type);
        // A start value that no row expects, so an asn2ntp that reports success without storing a
        // result fails the comparison. On refused rows the value is not looked at.
        u_int32 ntp = 12345;
        EXPECT_EQ(asn2ntp(t, &ntp) != 0, r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(ntp, r.ntp) << r.text;
        }
        ASN1_TIME_free(t);
    }
}

// The host set up from the fixtures, and certificates of other keys.
class AutokeyCert : public Host {
protected:
    // make_cert takes the subject's key first and the signer's key second. The same key twice
    // gives a proper self-signature; two different keys give either an issued certificate or, when
    // subject and issuer have the same name, a false self-signature.
    ossl_pkey k1, k2, k3;
    void SetUp() override {
        Host::SetUp();
        // A fatal failure here ends SetUp and keeps the test body from running, so no test goes on
        // with a half-built host or empty keys.
        ASSERT_TRUE(setup("plain"));
        k1 = rsa_key();
        k2 = rsa_key();
        k3 = rsa_key();
    }
    // cert_install of a received CERT response.
    cert_info *install(const std::vector<u_char> &der, u_int32 fstamp, peer *p = nullptr) {
        // Word 0 is a CERT response, followed by the time stamp, the file stamp and the
        // certificate. The vector is gone when install returns, yet the tests go on reading the
        // returned record, so that record must not point into it.
        std::vector<u_char> f = field_of(0x82020000u, STAMP + 3600, fstamp, der);
        return cert_install(f.data(), p);
    }
    int count_certs() {
        int n = 0;
        // The count includes the host's own certificate, so a freshly set up host gives 1.
        for (cert_info *c = cinfo; c != nullptr; c = c->link) n++;
        return n;
    }
    local_interface *ep = nullptr;
    peer *assoc() {
        // The interface is made on the first call and reused, since TrailSteps calls assoc once
        // per row.
        if (ep == nullptr) ep = make_iface("192.0.2.10");
        sockaddr_u srv = addr("198.51.100.1");
        peer *p = newpeer(&srv, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_CONFIG, MDF_UCAST, 0,
                          70000, nullptr);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns a pointer.
        EXPECT_NE(p, nullptr);
        return p;
    }
};

// Received certificates that are refused, each with its message, and the
// ones read with a quirk; never a read past the value.
TEST_F(AutokeyCert, WhatCertParseRefusesAndReads) {
    std::vector<u_char> good = make_cert(CertSpec{}, k1.get(), k1.get());
    CertSpec s;

    // The outer DER length still promises the 10 octets cut off here. The "cut by vallen" row
    // differs: it starts from the whole certificate and passes a length of 100.
    std::vector<u_char> truncated(good.begin(), good.end() - 10);
    // s is reset before each variant, so each certificate departs from the default in its own
    // settings only and a refusal can be tied to them.
    s = CertSpec{};
    s.subject = s.issuer = "";
    std::vector<u_char> no_cn = make_cert(s, k1.get(), k1.get());
    s = CertSpec{};
    // The subject keeps its CN here, so the parse gets past the subject check and the refusal has
    // to come from the issuer.
    s.issuer = "";
    std::vector<u_char> no_issuer_cn = make_cert(s, k1.get(), k2.get());
    s = CertSpec{};
    std::vector<u_char> bad_self = make_cert(s, k1.get(), k2.get());
    s = CertSpec{};
    // Month 13 and day 40: the text has the right length but asn2ntp cannot convert it.
    s.not_before = "271340000000Z";
    std::vector<u_char> bad_digits = make_cert(s, k1.get(), k1.get());
    s = CertSpec{};
    s.not_before = "280101000000Z";
    s.not_after = "270101000000Z";
    std::vector<u_char> backwards = make_cert(s, k1.get(), k1.get());
    s = CertSpec{};
    s.subject = s.issuer = "beta";
    s.long_tail = 5;  // and 5 units of 60 characters: 330 in the one-line form
    std::vector<u_char> long_name = make_cert(s, k1.get(), k1.get());
    s = CertSpec{};
    s.time_type = V_ASN1_GENERALIZEDTIME;
    s.not_before = "20270101000000Z";
    // 2060 lies past the last second that 32 bits of NTP time can hold. The certificate must still
    // parse, with its end clamped; the checks after the loop look at that value.
    s.not_after = "20600101000000Z";
    std::vector<u_char> generalized = make_cert(s, k1.get(), k1.get());
    s = CertSpec{};
    s.ski_octets = 0;
    std::vector<u_char> empty_ski = make_cert(s, k1.get(), k1.get());
    s = CertSpec{};
    s.ski_octets = 300;
    std::vector<u_char> long_ski = make_cert(s, k1.get(), k1.get());
    s = CertSpec{};
    // Key usages other than the trust root and private ones must leave the flags at 0.
    s.eku = "1.2.3.4,serverAuth";
    std::vector<u_char> other_eku = make_cert(s, k1.get(), k1.get());
    s = CertSpec{};
    s.eku = "trustRoot";
    std::vector<u_char> trusted = make_cert(s, k1.get(), k1.get());
    s = CertSpec{};
    s.eku = "private";
    std::vector<u_char> priv = make_cert(s, k1.get(), k1.get());

    const struct {
        const char *what;
        const std::vector<u_char> *der;
        long len;               // -1: all of it
        // A certificate must not begin before its file stamp; an equal time passes. The good
        // certificate begins at 4007750400, which is STAMP, so it parses with STAMP and is refused
        // with STAMP + 1, 4007750401.
        u_int32 fstamp;
        const char *message;    // refused with it; nullptr: parsed
        u_int32 flags;
        // Compared for parsed rows only. Refused rows leave the loop body before this value is
        // read, so their 0 has no meaning.
        int grpkey_octets;      // -1: none
    } rows[] = {
        {"good", &good, -1, STAMP, nullptr, 0, -1},
        {"truncated", &truncated, -1, STAMP, "cert_parse: ", 0, 0},
        {"cut by vallen", &good, 100, STAMP, "cert_parse: ", 0, 0},
        {"zero length", &good, 0, STAMP, "cert_parse: ", 0, 0},
        {"no CN", &no_cn, -1, STAMP, "cert_parse: invalid subject /O=no common name", 0, 0},
        {"no issuer CN", &no_issuer_cn, -1, STAMP,
         "cert_parse: invalid issuer /O=no common name", 0, 0},
        {"bad self-signature", &bad_self, -1, STAMP, "cert_parse: signature not verified beta", 0,
         0},
        {"bad digits", &bad_digits, -1, STAMP, "cert_parse: invalid times beta first ", 0, 0},
        {"ends before it starts", &backwards, -1, STAMP, "cert_parse: invalid times beta first ",
         0, 0},
        {"starts before its file", &good, -1, STAMP + 1,
         "cert_parse: invalid times beta first 4007750400 last 4039286400 fstamp 4007750401", 0,
         0},
        {"300-character name", &long_name, -1, STAMP, nullptr, 0, -1},
        {"GeneralizedTime", &generalized, -1, STAMP, nullptr, 0, -1},
        {"empty key identifier", &empty_ski, -1, STAMP, nullptr, 0, -1},
        {"300-octet key identifier", &long_ski, -1, STAMP, nullptr, 0, 300},
        {"other key usages", &other_eku, -1, STAMP, nullptr, 0, -1},
        {"trust root", &trusted, -1, STAMP, nullptr, CERT_TRUST, -1},
        {"private", &priv, -1, STAMP, nullptr, CERT_PRIV, -1},
    };
    for (const auto &r : rows) {
        // A new capture for each row, so a message logged by an earlier row cannot satisfy this
        // one.
        testsupport::LogCapture log("autokey", testsupport::LogCapture::kNoStamps);
        const long len = r.len < 0 ? static_cast<long>(r.der->size()) : r.len;
        // the value as the message exchange hands it over: exactly len
        // octets of their own, so the sanitizer sees a read past them
        std::vector<u_char> value(r.der->begin(), r.der->begin() + len);
        cert_info *c = cert_parse(value.data(), len, r.fstamp);
        if (r.message != nullptr) {
            EXPECT_EQ(c, nullptr) << r.what;
            EXPECT_TRUE(log.contains(r.message)) << r.what << ": " << log.dump();
            // In a passing row c is null, so this relies on cert_free accepting null. It matters
            // when the row fails and a record did come back, which would otherwise leak.
            cert_free(c);
            continue;
        }
        ASSERT_NE(c, nullptr) << r.what << ": " << log.dump();
        EXPECT_EQ(c->flags, r.flags) << r.what;
        EXPECT_EQ(ntohl(c->cert.vallen), static_cast<u_int32>(len));
        EXPECT_EQ(ntohl(c->cert.fstamp), r.fstamp);
        // cert_parse leaves the value unsigned. The signature is added when cert_install takes the
        // record into the list, where the install test expects 64 octets.
        EXPECT_EQ(c->cert.siglen, 0u);
        if (r.grpkey_octets < 0) {
            EXPECT_EQ(c->grpkey, nullptr) << r.what;
        } else {
            ASSERT_NE(c->grpkey, nullptr) << r.what;
            // BN_num_bytes ignores leading zero octets, so 300 is met only if the identifier's
            // first octet is not zero.
            EXPECT_EQ(BN_num_bytes(c->grpkey), r.grpkey_octets) << r.what;
        }
        cert_free(c);
    }
    // the long name is read as far as its one-line form goes
    cert_info *c = cert_parse(long_name.data(), static_cast<long>(long_name.size()), STAMP);
    ASSERT_NE(c, nullptr);
    // The leading "/CN=" of the one-line form is dropped from the subject, hence the 4 taken off
    // the 255. The lower bound of 128 in the next check shows the name was not cut much shorter
    // than that.
    EXPECT_LE(std::strlen(c->subject), 255u - 4);
    EXPECT_GT(std::strlen(c->subject), 128u);
    EXPECT_EQ(std::string(c->subject).substr(0, 9), "beta/OU=y");
    cert_free(c);
    // GeneralizedTime after the era ends at its last second
    c = cert_parse(generalized.data(), static_cast<long>(generalized.size()), STAMP);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->last, 4294967295u);
    // X.509 counts versions from zero, so 2 stands for a version 3 certificate, the kind that can
    // carry extensions.
    EXPECT_EQ(c->version, 2);
    EXPECT_EQ(c->serial, 1);
    // nid names the signature algorithm, digest plus key type, while digest is the hash alone; the
    // two therefore have different NIDs.
    EXPECT_EQ(c->nid, NID_md5WithRSAEncryption);
    ASSERT_NE(c->digest, nullptr);
    EXPECT_EQ(EVP_MD_get_type(c->digest), NID_md5);
    cert_free(c);
}

TEST_F(AutokeyCert, GroupKeyOfAnyLength) {
    for (int octets : {32, 128, 256}) {
        std::vector<u_char> id(static_cast<size_t>(octets));
        // The pattern starts with 11, 48, 85 and wraps modulo 256. Its first octet is not zero, so
        // no length is lost when the octets are read as a number.
        for (int i = 0; i < octets; i++) id[static_cast<size_t>(i)] = static_cast<u_char>(i * 37 + 11);
        const std::string hex = testsupport::tohex(id.data(), id.size());
        CertSpec s;
        // s keeps only a pointer into hex, so hex must live until make_cert has run.
        s.ski_hex = hex.c_str();  // as keymint writes it
        std::vector<u_char> der = make_cert(s, k1.get(), k1.get());
        cert_info *c = cert_parse(der.data(), static_cast<long>(der.size()), STAMP);
        ASSERT_NE(c, nullptr) << octets;
        ASSERT_NE(c->grpkey, nullptr);
        // Starting from null makes BN_hex2bn allocate the number, which the test then has to free.
        // The call returns the count of digits read, 0 on failure.
        BIGNUM *want = nullptr;
        ASSERT_GT(BN_hex2bn(&want, hex.c_str()), 0);
        EXPECT_EQ(BN_cmp(c->grpkey, want), 0) << octets;
        BN_free(want);
        cert_free(c);
    }
}

TEST_F(AutokeyCert, InstallKeepsOneRecordPerSubjectAndIssuer) {
    testsupport::LogCapture log("autokey", testsupport::LogCapture::kNoStamps);
    CertSpec later;  // begins after each file stamp below
    // Without this the certificate would begin at STAMP, and the copies installed below with file
    // stamps of STAMP + 5 and STAMP + 10 would be refused as starting before their file.
    later.not_before = "270102000000Z";
    std::vector<u_char> beta = make_cert(later, k1.get(), k1.get());
    // The host's own certificate is already in the list.
    ASSERT_EQ(count_certs(), 1);
    cert_info *c = install(beta, STAMP);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cinfo, c);
    EXPECT_TRUE(c->flags & CERT_VALID);
    EXPECT_EQ(ntohl(c->cert.tstamp), STAMP + 3600);  // signed for distribution
    EXPECT_EQ(c->cert.siglen, 64u);
    // twice: one record
    EXPECT_EQ(install(beta, STAMP), c);
    EXPECT_EQ(count_certs(), 2);

    // a newer copy replaces it; a trail that pointed at the old one lets go
    peer *p = assoc();
    p->trail_cert = c;
    // The record c has been replaced from here on and must not be used again; the rest of the test
    // works with newer.
    cert_info *newer = install(beta, STAMP + 10, p);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(count_certs(), 2);
    EXPECT_EQ(p->trail_cert, nullptr);
    EXPECT_EQ(ntohl(newer->cert.fstamp), STAMP + 10);
    // an older one: the newer stays
    EXPECT_EQ(install(beta, STAMP + 5), newer);
    EXPECT_EQ(count_certs(), 2);

    // one naming this host, newer: this host's own stays
    cert_info *host = cert_host;
    CertSpec me = later;
    me.subject = me.issuer = "alpha";
    // Being newer does not help here: the call returns the host's own record, and the list keeps
    // its length and the old file stamp.
    EXPECT_EQ(install(make_cert(me, k2.get(), k2.get()), STAMP + 100), host);
    EXPECT_EQ(cert_host, host);
    EXPECT_EQ(count_certs(), 2);
    EXPECT_EQ(ntohl(cert_host->cert.fstamp), STAMP);

    // issued by this host to another: a trail loop
    CertSpec loop;
    loop.subject = "gamma";
    loop.issuer = "alpha";
    // Signed by k3, which is not the host's key, yet the log speaks of a trail loop: the issuer
    // name alone leads to this refusal.
    EXPECT_EQ(install(make_cert(loop, k2.get(), k3.get()), STAMP), nullptr);
    EXPECT_TRUE(log.contains("cert_parse: certificate trail loop gamma"));
    EXPECT_EQ(count_certs(), 2);
}

TEST_F(AutokeyCert, TrailSteps) {
    CertSpec root;
    root.subject = root.issuer = "root";
    root.eku = "trustRoot";
    // These 16 octets become the root's group key, which the rows that reach a trusted root expect
    // to find in the association.
    root.ski_octets = 16;
    CertSpec leaf;
    leaf.subject = "leaf";
    leaf.issuer = "root";
    leaf.not_before = "270601000000Z";
    cert_info *r = install(make_cert(root, k1.get(), k1.get()), STAMP);
    cert_info *good = install(make_cert(leaf, k2.get(), k1.get()), STAMP);
    leaf.subject = "forged";
    // Issued in the root's name but signed by k3. Installing it succeeds, since the issuer's
    // signature is only checked when cert_hike joins it to the root.
    cert_info *forged = install(make_cert(leaf, k2.get(), k3.get()), STAMP);
    leaf.subject = "early";
    leaf.not_before = "261201000000Z";
    // The certificate begins on 1 December 2026, a month before the root. Its file stamp goes back
    // by the same 31 days, or it would be refused for starting before its file and never reach
    // cert_hike.
    cert_info *early = install(make_cert(leaf, k2.get(), k1.get()), STAMP - 86400 * 31);
    CertSpec untrusted;
    untrusted.subject = untrusted.issuer = "plainroot";
    cert_info *u = install(make_cert(untrusted, k3.get(), k3.get()), STAMP);
    // The table below and its loop dereference these records, so a failed install has to stop the
    // test here.
    ASSERT_TRUE(r && good && forged && early && u);

    const struct {
        const char *what;
        cert_info *x;       // the trail's previous certificate
        cert_info *y;       // the next step
        const char *ident;  // the association's group name
        // 0x100 is the bit for a trusted trail, 0x200 the one for a verified identity. With a
        // group name and a partner scheme (0x20) only 0x100 is added, giving 0x120, as the
        // identity exchange is still to come; otherwise both are set, giving 0x300. The two
        // failing steps also end in 0x300, so success shows in the result and in x_flag, not in
        // the status.
        u_int32 status_in;
        int result;
        u_int32 status_out;
        u_int32 x_flag;     // gained by x
    } rows[] = {
        {"leaf signed by the root", good, r, nullptr, 0, XEVNT_OK, 0x300, CERT_SIGN},
        {"group name, partner has a scheme", good, r, "grp", 0x20, XEVNT_OK, 0x120, CERT_SIGN},
        {"group name, partner has none", good, r, "grp", 0, XEVNT_OK, 0x300, CERT_SIGN},
        {"wrong issuer signature", forged, r, nullptr, 0, XEVNT_VFY, 0x300, CERT_ERROR},
        {"starts before the issuer", early, r, nullptr, 0, XEVNT_EXP, 0x300, CERT_ERROR},
        {"untrusted self-signed", nullptr, u, nullptr, 0, XEVNT_OK, 0, 0},
        {"first step", nullptr, good, nullptr, 0, XEVNT_OK, 0, 0},
    };
    for (const auto &row : rows) {
        peer *p = assoc();
        p->crypto_status = row.status_in;
        if (row.ident != nullptr) p->ident = estrdup(row.ident);
        p->trail_cert = row.x;
        // The same leaf serves several rows, and a flag left by the row before would make the
        // check of x_flag pass for the wrong reason.
        if (row.x != nullptr) row.x->flags &= ~(CERT_SIGN | CERT_ERROR);
        EXPECT_EQ(cert_hike(p, row.y), row.result) << row.what;
        EXPECT_EQ(p->crypto_status, row.status_out) << row.what;
        // The trail moves on to y in every row, even when the step fails, and the issuer name
        // becomes that of y.
        EXPECT_EQ(p->trail_cert, row.y);
        EXPECT_STREQ(p->issuer_name, row.y->issuer);
        if (row.x != nullptr) {
            EXPECT_EQ(row.x->flags & (CERT_SIGN | CERT_ERROR), row.x_flag) << row.what;
        }
        if (row.status_out & CRYPTO_FLAG_CERT) {
            ASSERT_NE(p->ident_group, nullptr) << row.what;
            EXPECT_EQ(BN_cmp(p->ident_group, r->grpkey), 0);
            EXPECT_NE(p->ident_group, r->grpkey);  // a copy of its own
        } else {
            EXPECT_EQ(p->ident_group, nullptr) << row.what;
        }
        // Each row ends its association, so the next starts without an old trail, issuer name or
        // group key. The root's own group key must outlive this, as later rows compare against it.
        unpeer(p);
    }
}

class AutokeyCertSign : public AutokeyCert {
protected:
    // A SIGN request: a self-signed certificate of beta's key.
    std::vector<u_char> request(EVP_PKEY *signer) {
        // The subject key is k1, so a request signed with k1 verifies against itself and one
        // signed with any other key does not.
        CertSpec s;
        s.eku = "trustRoot";
        s.ski_octets = 8;
        // Word 0 is a SIGN request. The file stamp is one second past STAMP, so the test can tell
        // the request's stamp from the host certificate's.
        return field_of(0x02060000u, STAMP + 3600, STAMP + 1, make_cert(s, k1.get(), signer));
    }
};

TEST_F(AutokeyCertSign, IssuedByThisHostAsOpensslReadsIt) {
    const u_int32 now = STAMP + 3600;
    std::vector<u_char> req = request(k1.get());
    // v starts uninitialised and its fields are read only once cert_sign has returned XEVNT_OK.
    autokey_value v;
    ASSERT_EQ(cert_sign(req.data(), &v), XEVNT_OK);
    EXPECT_EQ(ntohl(v.tstamp), now);
    EXPECT_EQ(ntohl(v.fstamp), STAMP + 1);  // the request's
    EXPECT_EQ(v.siglen, 64u);

    // The octets are copied out because value_free below releases the buffer v.ptr points to.
    std::vector<u_char> der(v.ptr, v.ptr + ntohl(v.vallen));
    write_file(statdir + "signed.der", der);
    value_free(&v);
    shell("openssl x509 -inform DER -in " + statdir + "signed.der -out " + statdir + "signed.pem");
    const std::string text = shell("openssl x509 -in " + statdir + "signed.pem -noout -text");
    // These searches depend on the exact layout of the command's text, including the spaces around
    // the equals sign.
    EXPECT_NE(text.find("Issuer: CN = alpha\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = beta\n"), std::string::npos) << text;
    char serial[64];
    // The serial number is the NTP second of signing, 4007754000 here. The validity checked below
    // starts at that same second and lasts 365 days.
    std::snprintf(serial, sizeof(serial), "Serial Number: %u (0x%x)", now, now);
    EXPECT_NE(text.find(serial), std::string::npos) << text;
    EXPECT_NE(text.find("Not Before: Jan  1 01:00:00 2027 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : Jan  1 01:00:00 2028 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Trust Root"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos) << text;
    EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
    // a chain to this host's certificate, at a second inside its validity
    const std::string attime = std::to_string(now - JAN_1970 + 60);
    const std::string host = fixture("plain") + "/ntpkey_cert_alpha";
    // The host's certificate is the trust anchor, and -check_ss_sig has its self-signature checked
    // too. Error output is merged in, so a failure shows its reason in the comparison.
    EXPECT_EQ(shell("openssl verify -check_ss_sig -attime " + attime + " -CAfile " + host + " " +
                    statdir + "signed.pem 2>&1"),
              statdir + "signed.pem: OK");
}

TEST_F(AutokeyCertSign, RequestsItRefuses) {
    testsupport::LogCapture log("autokey", testsupport::LogCapture::kNoStamps);
    autokey_value v{};
    // a request whose self-signature does not verify: not its sender's key
    std::vector<u_char> forged = request(k2.get());
    EXPECT_EQ(cert_sign(forged.data(), &v), XEVNT_VFY);
    EXPECT_TRUE(log.contains("cert_sign: "));
    // not a certificate
    std::vector<u_char> junk = field_of(0x02060000u, STAMP, STAMP, std::vector<u_char>(40, 0x30));
    EXPECT_EQ(cert_sign(junk.data(), &v), XEVNT_CRT);
    // outside the host certificate's validity (a year from its start)
    std::vector<u_char> req = request(k1.get());
    at(STAMP + 400 * 86400);
    EXPECT_EQ(cert_sign(req.data(), &v), XEVNT_EXP);
    // while unsynchronised
    at(STAMP + 3600);
    sys_leap = LEAP_NOTINSYNC;
    EXPECT_EQ(cert_sign(req.data(), &v), XEVNT_TSP);
    // The same v went through all four refusals, so a null pointer here shows that none of them
    // left a value behind.
    EXPECT_EQ(v.ptr, nullptr);
}

}  // namespace
