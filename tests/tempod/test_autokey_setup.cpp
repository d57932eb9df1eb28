// Autokey set-up from keymint's files: what each fixture set gives, the
// identity files by group name, the crypto statement's settings and their
// order against the associations, key and certificate files that cannot be
// used, the seed file, and every set-up failure both from the start-up
// file (the daemon ends with 255) and from a remote text (refused).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "autokey_harness.h"
#include "config_harness.h"
#include "daemon_child.h"
#include "log_capture.h"

namespace {

using namespace autokeytest;
using testsupport::shell;
namespace fs = std::filesystem;

// Runs Autokey set-up on directories of key and certificate files and compares the resulting
// globals, statistics text and log with what is expected. The fixture lends its tests directories
// under statdir and a copy that can rename a file; a derived fixture adds a set of deliberately
// unusable directories. Most direct tests set the host name, password and keysdir first and then
// call crypto_setup in the test process, where state stays in globals until crypto_reset. The
// tests that go through the configuration code run in a child process instead, and get back a
// report string, a log and an exit code.
class AutokeySetup : public Host {
protected:
    // A keysdir of the test's own (removed with statdir).
    std::string dir(const std::string &name) {
        // The name is appended with no separator, so statdir has to end in one. The result has
        // none, and callers add the slash themselves.
        std::string d = statdir + name;
        fs::create_directories(d);
        return d;
    }
    // The new name lets one fixture file play another part, such as a DSA sign key offered as the
    // host key.
    void copy(const std::string &set, const std::string &file, const std::string &to_dir,
              const std::string &as) {
        fs::copy_file(fixture(set) + "/" + file, to_dir + "/" + as,
                      fs::copy_options::overwrite_existing);
    }
};

// Runs the same checks over five fixture sets in one process, so the globals have to be cleared
// before each round.
TEST_F(AutokeySetup, WhatEachFixtureSetGives) {
    const struct {
        const char *set;
        // The upper 16 bits agree with OpenSSL's number for the algorithm in signame: 8 for
        // md5WithRSAEncryption gives 0x80000, and 113 (0x71) for dsaWithSHA1 gives 0x710000.
        u_int32 flags;
        // A 512-bit RSA key signs in 512 / 8 = 64 octets. For DSA with 160-bit numbers, 48 is the
        // longest DER form: two integers of 2 + 21 octets, plus 2 for the sequence header.
        u_int siglen;
        const char *host, *group, *signame;
    } rows[] = {
        {"plain", 0x80001, 64, "alpha", nullptr, "md5WithRSAEncryption"},
        {"group", 0x80001, 64, "alpha@beta", "beta", "md5WithRSAEncryption"},
        {"private", 0x80011, 64, "alpha", nullptr, "md5WithRSAEncryption"},
        {"dsa", 0x710001, 48, "alpha", nullptr, "dsaWithSHA1"},
        {"long", 0x80001, 64, "alpha", nullptr, "md5WithRSAEncryption"},
    };
    for (const auto &r : rows) {
        // Without this the second round would meet a set-up already done, and crypto_setup would
        // leave the first set's values in place.
        crypto_reset();
        // The statistics text keeps growing over the rounds. Its earlier content is remembered so
        // that a line from a former set cannot satisfy the searches below.
        std::string before = cryptostats_text();
        ASSERT_TRUE(setup(r.set)) << r.set;
        EXPECT_EQ(crypto_flags, r.flags) << r.set;
        EXPECT_EQ(sign_siglen, r.siglen) << r.set;
        // Stops here on null, because the next check reads through the pointer.
        ASSERT_NE(hostval.ptr, nullptr);
        // The string is built from pointer and length, so no terminating zero is needed; the
        // length is in network order.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(hostval.ptr), ntohl(hostval.vallen)), r.host);
        EXPECT_EQ(ntohl(hostval.fstamp), STAMP);
        EXPECT_STREQ(sys_hostname, r.host);
        if (r.group == nullptr) {
            EXPECT_EQ(sys_groupname, nullptr) << r.set;
        } else {
            EXPECT_STREQ(sys_groupname, r.group);
        }
        EXPECT_EQ(cinfo, cert_host);
        EXPECT_EQ(cinfo->link, nullptr);
        // With one key loaded the host key is the head of the list. With a separate sign key, as
        // in the dsa set, the host key is expected in second place.
        EXPECT_EQ(host_pkey, pkinfo->link == nullptr ? pkinfo->pkey : pkinfo->link->pkey);
        EXPECT_EQ(ntohl(cert_host->cert.fstamp), STAMP);
        // Unlike the fstamp fields of the values, first is in host order and is compared without
        // ntohl.
        EXPECT_EQ(cert_host->first, STAMP);
        EXPECT_EQ(hostval.tstamp, 0u);  // nothing signed before crypto_update
        EXPECT_EQ(pubkey.siglen, 0u);
        const std::string added = cryptostats_text().substr(before.size());
        EXPECT_NE(added.find(" 0.0.0.0 ntpkey_RSAhost_alpha.4007750400 mod 512\n"),
                  std::string::npos)
            << added;
        char line[128];
        // The group set prints plain alpha here too, although its sys_hostname is alpha@beta.
        std::snprintf(line, sizeof(line), " 0.0.0.0 setup 0x%x host alpha %s\n", r.flags,
                      r.signame);
        EXPECT_NE(added.find(line), std::string::npos) << added;
    }
    // the last set (-l 3650) ends after the NTP era: its last second
    EXPECT_EQ(cert_host->last, 4294967295u);
}

// The public key value must be the bare RSA structure. An X.509 public key would wrap it in a
// further sequence with an algorithm identifier, and asn1parse would list more lines.
TEST_F(AutokeySetup, PublicKeyIsPkcs1) {
    ASSERT_TRUE(setup("plain"));
    // The 72 octets are a 2-octet header and 70 of content: 2 + 65 for the modulus and 2 + 1 for
    // the exponent.
    ASSERT_EQ(ntohl(pubkey.vallen), 72u);
    EXPECT_EQ(pubkey.fstamp, hostval.fstamp);
    write_file(statdir + "pub.der", pubkey.ptr, 72);
    // The output comes back without its final newline, so three listed elements make two newlines,
    // and the text after the last newline is the third element.
    const std::string out = shell("openssl asn1parse -inform DER -in " + statdir + "pub.der");
    // SEQUENCE { INTEGER n, INTEGER 3 }, nothing else
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_NE(out.find("d=0  hl=2 l=  70 cons: SEQUENCE"), std::string::npos) << out;
    // A 512-bit modulus has its top bit set, so DER puts a zero octet in front to keep it
    // positive: 64 + 1 = 65.
    EXPECT_NE(out.find("d=1  hl=2 l=  65 prim: INTEGER"), std::string::npos) << out;
    // The exponent starts at offset 69: 2 for the sequence header, 2 for the modulus header and 65
    // for the modulus.
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "   69:d=1  hl=2 l=   1 prim: INTEGER           :03")
        << out;
    EXPECT_EQ(pubkey.ptr[71], 0x03);
}

// Two rounds over one directory show that the ident name, when given, decides which identity files
// are looked for, and that the host name is used otherwise.
TEST_F(AutokeySetup, IdentityFilesByGroupName) {
    // host, sign and certificate files of alpha; identity keys under grp
    // and, to be passed over, one under alpha
    const std::string d = dir("keys");
    for (const char *f : {"ntpkey_RSAhost_alpha.4007750400", "ntpkey_RSA-MD5cert_alpha.4007750400"})
        copy("plain", f, d, f);
    // The link target is a bare file name. It is resolved in the link's own directory, so the
    // test's working directory does not matter.
    fs::create_symlink("ntpkey_RSAhost_alpha.4007750400", d + "/ntpkey_host_alpha");
    fs::create_symlink("ntpkey_RSA-MD5cert_alpha.4007750400", d + "/ntpkey_cert_alpha");
    // Both identity files have the same content and differ in name alone, so whichever pointer
    // gets filled tells which name was looked up.
    copy("dsa", "ntpkey_DSAsign_alpha.4007750400", d, "ntpkey_iffkey_grp");
    copy("dsa", "ntpkey_DSAsign_alpha.4007750400", d, "ntpkey_gqkey_alpha");

    set_keysdir(d);
    crypto_config(CRYPTO_CONF_PRIV, "alpha");
    crypto_config(CRYPTO_CONF_PW, "pw");
    crypto_config(CRYPTO_CONF_IDENT, "grp");
    ASSERT_TRUE(crypto_setup());
    // Compared with the plain set's 0x80001, the flag 0x20 comes with the iffkey file; the second
    // round gets 0x40 with the gqkey file.
    EXPECT_EQ(crypto_flags, 0x80021u);
    ASSERT_NE(iffkey_info, nullptr);
    // The key keeps the name it was asked for, without the directory.
    EXPECT_STREQ(iffkey_info->name, "ntpkey_iffkey_grp");
    EXPECT_EQ(iffkey_info->fstamp, STAMP);
    EXPECT_EQ(gqkey_info, nullptr);
    EXPECT_STREQ(sys_hostname, "alpha");
    // With an ident name the set-up line shows that name, while sys_hostname stays alpha.
    EXPECT_TRUE(stats_has("setup 0x80021 host grp md5WithRSAEncryption"));

    // without the group name the host's name finds the other one
    crypto_reset();
    // The settings are given again after the reset, except for the ident name. The round therefore
    // also depends on crypto_reset having dropped grp.
    set_keysdir(d);
    crypto_config(CRYPTO_CONF_PRIV, "alpha");
    crypto_config(CRYPTO_CONF_PW, "pw");
    ASSERT_TRUE(crypto_setup());
    EXPECT_EQ(crypto_flags, 0x80041u);
    EXPECT_EQ(iffkey_info, nullptr);
    ASSERT_NE(gqkey_info, nullptr);
}

// A repeated set-up counts as success but must leave the first result alone.
TEST_F(AutokeySetup, SecondCallIsSpurious) {
    ASSERT_TRUE(setup("plain"));
    cert_info *host = cert_host;
    const u_int32 flags = crypto_flags;
    testsupport::LogCapture log("autokey", testsupport::LogCapture::kNoStamps);
    // Pointing keysdir at the dsa set makes a real second set-up visible: it would change
    // sign_siglen from 64 to 48 and the flags to 0x710001.
    set_keysdir(fixture("dsa"));
    EXPECT_TRUE(crypto_setup());
    EXPECT_TRUE(log.contains("crypto_setup: spurious crypto command"));
    EXPECT_EQ(cert_host, host);
    EXPECT_EQ(crypto_flags, flags);
    EXPECT_EQ(sign_siglen, 64u);
}

// Checks what the configuration items store before any set-up runs.
TEST_F(AutokeySetup, CryptoConfigItems) {
    testsupport::LogCapture log("autokey", testsupport::LogCapture::kNoStamps);
    EXPECT_EQ(crypto_nid, NID_md5);
    const struct {
        const char *name;
        // The rows build on one another: a refused name leaves the digest of the row before, so
        // both refused rows expect SHA1 from the first one. Reordering the rows changes the
        // expected values.
        int nid;  // crypto_nid after
        bool refused;
    } rows[] = {
        {"SHA1", NID_sha1, false},
        {"SHA256", NID_sha1, true},  // longer than a MAC carries
        {"nosuchdigest", NID_sha1, true},
        {"MD5", NID_md5, false},
    };
    for (const auto &r : rows) {
        // Cleared per row, so that a message from an earlier refused name is not counted again.
        log.clear();
        crypto_config(CRYPTO_CONF_NID, r.name);
        EXPECT_EQ(crypto_nid, r.nid) << r.name;
        // Compares in both directions: a refused name has to be logged and an accepted one must
        // not be.
        EXPECT_EQ(log.contains(std::string("crypto_config: invalid digest name ") + r.name),
                  r.refused)
            << r.name;
    }
    crypto_config(3, "ignored");
    crypto_config(CRYPTO_CONF_PW, "one");
    // A later value replaces the earlier one.
    crypto_config(CRYPTO_CONF_PW, "two");
    EXPECT_STREQ(passwd, "two");
    crypto_config(CRYPTO_CONF_RAND, "seed");
    // The name is kept as given. It is joined to keysdir during set-up, as the seed file test
    // shows by its message.
    EXPECT_STREQ(rand_file, "seed");
    EXPECT_EQ(host_filename, nullptr);
}

// Files that cannot be used, each with its message; a missing one silently.
TEST_F(AutokeySetup, KeyAndCertificateFilesThatCannotBeUsed) {
    const std::string d = dir("bad");
    set_keysdir(d);
    const std::string host = fixture("plain") + "/ntpkey_RSAhost_alpha.4007750400";
    const std::string cert = fixture("plain") + "/ntpkey_RSA-MD5cert_alpha.4007750400";
    // The text from the end of the header line onwards, with the key itself intact. In the files
    // made from it, the header is therefore the sole reason for refusal.
    const std::string body = testsupport::slurp(host).substr(testsupport::slurp(host).find('\n'));
    write_file(d + "/empty", "");
    write_file(d + "/nodot", "# ntpkey_RSAhost_alpha\n" + body);
    write_file(d + "/letters", "# ntpkey_RSAhost_alpha.12a\n" + body);
    // The filestamp is 2^32, one more than 32 bits can hold.
    write_file(d + "/toolarge", "# ntpkey_RSAhost_alpha.4294967296\n" + body);
    // Exclamation marks are not base64, so reading the PEM block already fails.
    write_file(d + "/badpem", "# ntpkey_RSAhost_alpha.4007750400\n-----BEGIN CERTIFICATE-----\n"
                              "!!!!\n-----END CERTIFICATE-----\n");
    // This is valid base64 for three zero octets, so the PEM layer accepts it and the failure
    // comes later, when the certificate is parsed. That is why the two rows expect different
    // prefixes.
    write_file(d + "/badder", "# ntpkey_RSAhost_alpha.4007750400\n-----BEGIN CERTIFICATE-----\n"
                              "AAAA\n-----END CERTIFICATE-----\n");
    fs::copy_file(host, d + "/host");
    fs::copy_file(cert, d + "/cert");
    // With 260 characters the name is too long even before keysdir is put in front of it.
    const std::string long_name(260, 'x');

    using load = std::function<bool()>;
    // The loaders take different arguments, so each row wraps its call in a function that says
    // whether something was loaded. The last one captures long_name, which has to outlive the
    // loop.
    const struct {
        const char *what;
        load run;
        const char *message;  // nullptr: nothing logged
    } rows[] = {
        {"missing key", [] { return crypto_key("nosuch", "pw", nullptr) != nullptr; }, nullptr},
        {"missing cert", [] { return crypto_cert("nosuch") != nullptr; }, nullptr},
        {"empty", [] { return crypto_key("empty", "pw", nullptr) != nullptr; },
         "crypto_key: empty file "},
        {"no dot", [] { return crypto_key("nodot", "pw", nullptr) != nullptr; },
         "crypto_key: no filestamp "},
        {"12a", [] { return crypto_key("letters", "pw", nullptr) != nullptr; },
         "crypto_key: invalid filestamp "},
        {"2^32", [] { return crypto_cert("toolarge") != nullptr; },
         "crypto_cert: invalid filestamp "},
        {"bad PEM", [] { return crypto_cert("badpem") != nullptr; }, "crypto_cert: "},
        {"bad DER", [] { return crypto_cert("badder") != nullptr; }, "cert_parse: "},
        {"key as cert", [] { return crypto_cert("host") != nullptr; },
         "crypto_cert: wrong PEM type ENCRYPTED PRIVATE KEY"},
        {"cert as key", [] { return crypto_key("cert", "pw", nullptr) != nullptr; },
         "crypto_key: "},
        {"wrong password", [] { return crypto_key("host", "wrong", nullptr) != nullptr; },
         "crypto_key: error:"},
        {"no password", [] { return crypto_key("host", nullptr, nullptr) != nullptr; },
         "crypto_key: error:"},
        {"long path", [&] { return crypto_key(long_name.c_str(), "pw", nullptr) != nullptr; },
         "crypto_key: file name too long "},
    };
    for (const auto &r : rows) {
        // A new capture for each row keeps the messages apart, which the exact comparison with an
        // empty log needs.
        testsupport::LogCapture log("autokey", testsupport::LogCapture::kNoStamps);
        EXPECT_FALSE(r.run()) << r.what;
        if (r.message == nullptr) {
            EXPECT_EQ(log.dump(), "") << r.what;
        } else {
            EXPECT_TRUE(log.contains(r.message)) << r.what << ": " << log.dump();
        }
    }
    // None of the refused keys may have been left in the list.
    EXPECT_EQ(pkinfo, nullptr);

    // a usable key is kept once, by the name it was asked for; the
    // statistics line names the source when one is given
    sockaddr_u src = assoctest::addr("198.51.100.7");
    key_info *k = crypto_key("host", "pw", &src);
    ASSERT_NE(k, nullptr);
    // The wrong password does not matter here: the key is found by name in the list, and the same
    // pointer comes back without decrypting the file again.
    EXPECT_EQ(crypto_key("host", "other", nullptr), k);
    EXPECT_EQ(k->fstamp, STAMP);
    // The file is called host in this directory, so the name in the line must come from the header
    // inside the file.
    EXPECT_TRUE(stats_has("198.51.100.7 ntpkey_RSAhost_alpha.4007750400 mod 512"));
    // an absolute name is taken as it stands
    EXPECT_NE(crypto_key(host.c_str(), "pw", nullptr), nullptr);
    cert_info *c = crypto_cert(cert.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(stats_has("ntpkey_RSA-MD5cert_alpha.4007750400 0x0 len " +
                          std::to_string(ntohl(c->cert.vallen))));
    // The certificate belongs to the caller, who frees it, whereas a loaded key stays in the
    // module's list.
    cert_free(c);
}

// Takes the place of the generator's status check; 0 is what OpenSSL's RAND_status returns for a
// generator without enough seed.
int not_seeded() { return 0; }

// Covers a missing seed file, which makes set-up fail, and a present one, which is used and then
// renewed.
TEST_F(AutokeySetup, SeedFileWhenTheGeneratorNeedsOne) {
    set_crypto_rand_status(not_seeded);
    testsupport::LogCapture log("autokey", testsupport::LogCapture::kNoStamps);
    // a relative name lies under keysdir
    crypto_config(CRYPTO_CONF_RAND, "seed");
    EXPECT_FALSE(setup("plain"));
    EXPECT_TRUE(log.contains("crypto_setup: random seed file " + fixture("plain") +
                             "/seed missing"));
    // The failure leaves Autokey off, with no flag set.
    EXPECT_EQ(crypto_flags, 0u);

    // a present one is read and written back, private to its owner
    const std::string seed = statdir + "seed";
    // Base64 without line breaks turns the 2048 random octets into 2732 printable characters,
    // which pass through the shell helper and a string unchanged.
    std::string random = shell("head -c 2048 /dev/urandom | base64 -w0");
    write_file(seed, random);
    // Starts from wider permissions, so that the 0600 found below can come from nothing but the
    // rewrite.
    chmod(seed.c_str(), 0644);
    crypto_config(CRYPTO_CONF_RAND, seed.c_str());
    set_crypto_rand_status(not_seeded);
    ASSERT_TRUE(setup("plain"));
    struct stat st;
    ASSERT_EQ(stat(seed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Different content shows that new output was saved, not the old seed put back.
    EXPECT_NE(testsupport::slurp(seed), random);
}

// --- failures, from the start-up file and from a remote text

struct FailureCase {
    // Selects the branch in make_case and also names the directory, so the text must be the same
    // in both places.
    const char *what;
    const char *pw;
    // Looked for in the child's log; it tells the cases apart, since they share one exit code.
    const char *message;
};

// Adds one directory for each way in which set-up can fail, used by both the start-up and the
// remote test.
class AutokeySetupFailure : public AutokeySetup {
protected:
    // The keysdir of each case.
    std::string make_case(const std::string &what) {
        // Files are added in the order host key, then certificate, and a case returns as soon as
        // its flaw is in place. A name without a branch of its own, such as "wrong password", gets
        // the complete directory.
        const std::string d = dir(what);
        const std::string host = "ntpkey_RSAhost_alpha.4007750400";
        if (what == "no host key") return d;
        if (what == "dsa host key") {
            // The file loads as a key, so the failure is the check of the key type and not a
            // corrupt file.
            copy("dsa", "ntpkey_DSAsign_alpha.4007750400", d, "ntpkey_host_alpha");
            return d;
        }
        copy("plain", host, d, "ntpkey_host_alpha");
        if (what == "no certificate") return d;
        if (what == "issued by another key") {
            // The two keys differ, and so do the subject and issuer names, so the certificate is
            // not self-signed by either measure.
            ossl_pkey mine = rsa_key(), other = rsa_key();
            CertSpec s;
            s.subject = "alpha";
            s.issuer = "beta";
            ossl_x509 c = make_x509(s, mine.get(), other.get());
            write_cert_file(d + "/ntpkey_cert_alpha", c.get());
            return d;
        }
        copy("plain", "ntpkey_RSA-MD5cert_alpha.4007750400", d, "ntpkey_cert_alpha");
        return d;
    }
};

const FailureCase failures[] = {
    {"no host key", "pw", "crypto_setup: host key file ntpkey_host_alpha not found or corrupt"},
    {"dsa host key", "pw", "crypto_setup: host key is not RSA key type"},
    {"no certificate", "pw",
     "crypto_setup: certificate file ntpkey_cert_alpha not found or corrupt"},
    {"issued by another key", "pw",
     "crypto_setup: certificate ntpkey_cert_alpha is not self-signed"},
    {"wrong password", "wrong", "crypto_key: error:"},
};

// Keeps the child from opening network sockets while it applies a configuration.
void no_sockets() {}

TEST_F(AutokeySetupFailure, FromTheStartupFileTheDaemonEnds) {
    for (const FailureCase &f : failures) {
        const std::string d = make_case(f.what);
        // The path is quoted because the case names contain spaces. The crypto statement stands
        // before keysdir, so the cases also depend on keysdir being applied first.
        cfgtest::TempFile conf("crypto host alpha pw " + std::string(f.pw) + "\nkeysdir \"" + d +
                               "\"\n");
        // The daemon's exit would end the test program, so it happens in a child.
        auto r = daemontest::run_in_child([&](std::string &report) {
            apply_calls.io_open_sockets = no_sockets;
            cfgtest::reset_all();
            if (cfgtest::parse_file(conf.path()) != 0) report += "parse failed;";
            // The newest parsed tree is at the end of the history list.
            config_tree *t = cfg_tree_history;
            while (t != nullptr && t->link != nullptr) t = t->link;
            config_tempod(t);
            // Reached if config_tempod returns, in which case the text shows up in the failure
            // output below.
            report += "went on;";
        });
        EXPECT_EQ(r.exit_code(), 255) << f.what << ": " << r.report << r.log;
        EXPECT_NE(r.log.find(f.message), std::string::npos) << f.what << ": " << r.log;
    }
}

// The same failures must not end a running daemon: the request is refused and the child exits with
// 0.
TEST_F(AutokeySetupFailure, FromARemoteTextItIsRefused) {
    for (const FailureCase &f : failures) {
        const std::string d = make_case(f.what);
        auto r = daemontest::run_in_child([&](std::string &report) {
            apply_calls.io_open_sockets = no_sockets;
            set_keysdir(d);
            crypto_config(CRYPTO_CONF_PRIV, "alpha");  // "host" is refused remotely
            sockaddr_u lo = assoctest::addr("127.0.0.1");
            const std::string text = "crypto pw " + std::string(f.pw) + "\n";
            // The reply to the sender goes into the report first, followed by the state left
            // behind.
            report += config_remote_text(text.data(), text.size(), &lo);
            report += ";cryptosw " + std::to_string(cryptosw) + ";flags " +
                      std::to_string(crypto_flags);
        });
        EXPECT_EQ(r.exit_code(), 0) << f.what;
        // The sender gets a general message; the particular reason is looked for in the log.
        EXPECT_NE(r.report.find("crypto_setup: Autokey set-up failed"), std::string::npos)
            << f.what << ": " << r.report;
        // After a refusal Autokey is fully off, with neither the switch nor a flag left on.
        EXPECT_NE(r.report.find(";cryptosw 0;flags 0"), std::string::npos) << r.report;
        EXPECT_NE(r.log.find(f.message), std::string::npos) << f.what << ": " << r.log;
        // The last case's directory is also called "wrong password", so a logged path would fail
        // this check as well.
        EXPECT_EQ(r.log.find("wrong"), std::string::npos) << r.log;  // no password shown
        EXPECT_EQ(r.log.find("Listening"), std::string::npos) << r.log;  // no socket opened
    }
}

// The configuration applies the crypto statement, after keysdir, before
// the associations: "server ... autokey" finds Autokey on.
u_int32 flags_at_peer_config = 0xdead;
// Stands in for peer_config through the call table: it notes crypto_flags at the moment an
// association is made, then passes the call on so that the association exists. If it is never
// called, the variable keeps 0xdead and the report shows 57005.
peer *recording_peer_config(sockaddr_u *a, const char *h, local_interface *i, int hm, int v,
                            int mn, int mx, int fl, u_int32 ttl, keyid_t k, const char *id) {
    flags_at_peer_config = crypto_flags;
    return peer_config(a, h, i, hm, v, mn, mx, fl, ttl, k, id);
}

TEST_F(AutokeySetupFailure, StatementsApplyBeforeTheAssociations) {
    // The statements are written in the reverse of the order they need: server first, then crypto,
    // then keysdir.
    cfgtest::TempFile conf("server 192.0.2.1 autokey\ncrypto host alpha pw pw\nkeysdir \"" +
                           fixture("plain") + "\"\n");
    auto r = daemontest::run_in_child([&](std::string &report) {
        apply_calls.io_open_sockets = no_sockets;
        apply_calls.peer_config = recording_peer_config;
        cfgtest::reset_all();
        cfgtest::parse_file(conf.path());
        config_tree *t = cfg_tree_history;
        while (t != nullptr && t->link != nullptr) t = t->link;
        config_tempod(t);
        report += "flags " + std::to_string(flags_at_peer_config) + ";";
        report += "cryptosw " + std::to_string(cryptosw) + ";";
        for (peer *p = peer_list; p != nullptr; p = p->list_link)
            report += std::string(socktoa(&p->srcadr)) + ((p->flags & FLAG_SKEY) ? " skey;" : ";");
        // a second crypto statement does not set up again
        cfgtest::TempFile again("crypto pw other\n");
        cfgtest::parse_file(again.path());
        config_tree *t2 = cfg_tree_history;
        while (t2 != nullptr && t2->link != nullptr) t2 = t2->link;
        config_tempod(t2);
        report += "after " + std::to_string(crypto_flags);
    });
    EXPECT_EQ(r.exit_code(), 0) << r.log;
    // 524289 is 0x80001, the flags of the plain set. Seeing it in the first field means set-up was
    // complete when the association was made; seeing it in the last means the second statement
    // changed nothing.
    EXPECT_EQ(r.report, "flags 524289;cryptosw 1;192.0.2.1 skey;after 524289") << r.log;
    EXPECT_EQ(r.log.find("Autokey not configured"), std::string::npos) << r.log;
    // The second statement must not even reach crypto_setup, which would log a spurious call.
    EXPECT_EQ(r.log.find("spurious"), std::string::npos) << r.log;
}

}  // namespace
