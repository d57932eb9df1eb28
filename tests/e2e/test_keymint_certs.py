"""keymint's host and sign keys and certificates, read back by the openssl
command: a first and a second run, trust markings, names, and the DSA sign
key. openssl verify gets -attime: without it the validity is checked
against the real clock, not the run's 2027."""
import calendar
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keymint_run as km  # noqa: E402

ATTIME = str(km.EPOCH_2027 + 100)


def asn1_seconds(text):
    """Unix seconds of an openssl date ("Jan  1 00:00:00 2027 GMT")."""
    return calendar.timegm(time.strptime(text.strip(), "%b %d %H:%M:%S %Y %Z"))


def integer_of(dump, label):
    """A member of `openssl pkey -text` (hex octets over the following lines)."""
    m = re.search(rf"^{label}:\s*\n((?:\s+[0-9a-f:]+\n)+)", dump, re.M)
    if m is None:
        raise AssertionError(f"no {label} in\n{dump}")
    return int(re.sub(r"[\s:]", "", m.group(1)), 16)


class KeymintCerts(km.Case):
    def x509_text(self, link="ntpkey_cert_alpha"):
        r = km.openssl(["x509", "-in", self.path(link), "-noout", "-text"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def assert_verifies(self, link="ntpkey_cert_alpha", attime=ATTIME):
        r = km.openssl(["verify", "-check_ss_sig", "-attime", attime,
                        "-CAfile", self.path(link), self.path(link)])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, f"{self.path(link)}: OK\n")

    def test_first_and_second_run(self):
        r = km.run(self.dirs, self.wd, [])
        self.assertEqual(r.status, 0, r.stderr)
        fs = km.stamp_of(self.wd, "ntpkey_host_alpha")
        self.assertIn(fs, km.STAMPS_2027)
        host, cert = f"ntpkey_RSAhost_alpha.{fs}", f"ntpkey_RSA-MD5cert_alpha.{fs}"
        self.assertEqual(km.listing(self.wd), sorted([host, cert, "ntpkey_host_alpha",
                                                      "ntpkey_cert_alpha"]))
        self.assertEqual(os.readlink(self.path("ntpkey_cert_alpha")), cert)
        for name in (host, cert):
            self.assertEqual(km.mode_of(self.path(name)), "600")
        self.assertIn("Using host alpha group alpha\n", r.stderr)
        self.assertIn("Using host key as sign key\n", r.stderr)
        self.assertIn("Generating new certificate alpha RSA-MD5\n", r.stderr)

        # the host key: 512 bits, exponent 3, opens with the host name only
        key = km.openssl(["pkey", "-in", self.path("ntpkey_host_alpha"), "-passin", "pass:alpha",
                          "-noout", "-text"])
        self.assertEqual(key.returncode, 0, key.stderr)
        self.assertIn("Private-Key: (512 bit, 2 primes)", key.stdout)
        self.assertIn("publicExponent: 3 (0x3)", key.stdout)
        wrong = km.openssl(["pkey", "-in", self.path("ntpkey_host_alpha"), "-passin",
                            "pass:wrong", "-noout"])
        self.assertEqual(wrong.returncode, 1)

        # the certificate
        x = km.openssl(["x509", "-in", self.path("ntpkey_cert_alpha"), "-noout", "-serial",
                        "-dates", "-subject", "-issuer", "-ext",
                        "basicConstraints,keyUsage,extendedKeyUsage"])
        self.assertEqual(x.returncode, 0, x.stderr)
        self.assertIn(f"serial={fs:X}\n", x.stdout)  # the NTP seconds of the run
        if fs == km.STAMP_2027:
            self.assertIn("serial=EEE16B00\n", x.stdout)
        self.assertIn("subject=CN = alpha\n", x.stdout)
        self.assertIn("issuer=CN = alpha\n", x.stdout)
        self.assertRegex(x.stdout, r"X509v3 Basic Constraints: critical\n\s+CA:TRUE\n")
        self.assertRegex(x.stdout, r"X509v3 Key Usage: \n\s+Digital Signature, Certificate Sign\n")
        self.assertNotIn("Extended Key Usage", x.stdout)
        before = asn1_seconds(re.search(r"notBefore=(.*)", x.stdout).group(1))
        after = asn1_seconds(re.search(r"notAfter=(.*)", x.stdout).group(1))
        self.assertEqual(before, fs - 2208988800)
        self.assertEqual(after - before, 365 * 86400)
        self.assert_verifies()
        with open(self.path(cert)) as f:
            text = f.read()
        pem = text[text.index("-----BEGIN"):]
        parsed = km.openssl(["asn1parse"], input_bytes=pem.encode())
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        self.assertIn("X509v3 Basic Constraints", parsed.stdout)

        # a day later: the host key is reused, and so is its stamp
        r2 = km.run(self.dirs, self.wd, [], epoch=km.EPOCH_2027 + km.DAY)
        self.assertEqual(r2.status, 0, r2.stderr)
        self.assertIn(f"Using host key {host}\n", r2.stderr)
        self.assertNotIn("Generating RSA", r2.stderr)
        self.assertEqual(os.readlink(self.path("ntpkey_cert_alpha")), cert)
        self.assertEqual(len(km.listing(self.wd)), 4)
        with open(self.path(cert)) as f:
            second = f.read()
        self.assertNotEqual(second, text)
        self.assertEqual(second.count("-----BEGIN CERTIFICATE-----"), 1)
        x2 = km.openssl(["x509", "-in", self.path(cert), "-noout", "-serial", "-startdate"])
        self.assertRegex(x2.stdout, r"serial=EEE2BC8[01]\n")  # the second run's own time
        self.assertIn("notBefore=Jan  2 00:00:0", x2.stdout)

        # and with a wrong password the host key does not open
        r3 = km.run(self.dirs, self.wd, ["-p", "wrong"], epoch=km.EPOCH_2027 + 2 * km.DAY)
        self.assertEqual(r3.status, 255)
        self.assertIn("Corrupt file ntpkey_host_alpha or wrong password\n", r3.stderr)
        self.assertIn("bad decrypt", r3.stderr)
        self.assertEqual(len(km.listing(self.wd)), 4)

    def test_trust_markings_and_their_reuse(self):
        cases = [(["-T"], "Trust Root"), (["-P"], "Private"), (["-P", "-T"], "Trust Root")]
        for args, usage in cases:
            wd = self.dirs.new()
            r = km.run(self.dirs, wd, args + ["-s", "alpha@beta"])
            self.assertEqual(r.status, 0, r.stderr)
            for run_args in ([], ["-s", "alpha@gamma"]):  # a re-run keeps marking and name
                r = km.run(self.dirs, wd, run_args, epoch=km.EPOCH_2027 + km.DAY)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertIn("Generating new certificate alpha@beta RSA-MD5\n", r.stderr)
                text = km.openssl(["x509", "-in", os.path.join(wd, "ntpkey_cert_alpha"),
                                   "-noout", "-text"]).stdout
                self.assertRegex(text, rf"X509v3 Extended Key Usage: \n\s+{usage}\n", args)
                self.assertIn("Subject: CN = alpha@beta\n", text)

    def test_host_and_group_names(self):
        cases = [
            (["-s", "alpha@beta"], "alpha@beta", "ntpkey_MD5key_beta"),
            (["-s", "@beta"], "alpha@beta", "ntpkey_MD5key_beta"),
            (["-i", "beta"], "alpha@beta", "ntpkey_MD5key_beta"),
            (["-s", "gamma"], "gamma", "ntpkey_MD5key_alpha"),
        ]
        for args, cn, md5 in cases:
            wd = self.dirs.new()
            r = km.run(self.dirs, wd, args)
            self.assertEqual(r.status, 0, r.stderr)
            host = args[1].split("@")[0] if args[0] == "-s" and args[1][0] != "@" else "alpha"
            self.assertRegex(os.readlink(os.path.join(wd, f"ntpkey_host_{host}")),
                             rf"^ntpkey_RSAhost_{host}\.\d+$", args)
            self.assertRegex(os.readlink(os.path.join(wd, f"ntpkey_cert_{host}")),
                             rf"^ntpkey_RSA-MD5cert_{host}\.\d+$", args)
            text = km.openssl(["x509", "-in", os.path.join(wd, f"ntpkey_cert_{host}"), "-noout",
                               "-subject"]).stdout
            self.assertEqual(text, f"subject=CN = {cn}\n", args)
            # the password is still the system's host name
            key = km.openssl(["pkey", "-in", os.path.join(wd, f"ntpkey_host_{host}"),
                              "-passin", "pass:alpha", "-noout"])
            self.assertEqual(key.returncode, 0, key.stderr)
            r = km.run(self.dirs, wd, args + ["-M"])
            self.assertEqual(r.status, 0, r.stderr)
            self.assertRegex(os.readlink(os.path.join(wd, f"ntpkey_md5_{host}")),
                             rf"^{md5}\.\d+$", args)

    def write_key_file(self, kind, link, stamp, algorithm, count=1):
        """A key file made by openssl under keymint's naming, with its link."""
        name = f"ntpkey_{kind}_alpha.{stamp}"
        pems = []
        for _ in range(count):
            if algorithm == "DSA":
                params = km.openssl(["genpkey", "-genparam", "-algorithm", "DSA",
                                     "-pkeyopt", "dsa_paramgen_bits:1024"]).stdout
                path = self.path("params.pem")
                with open(path, "w") as f:
                    f.write(params)
                gen = ["genpkey", "-paramfile", path]
            else:
                gen = ["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512"]
            r = km.openssl(gen + ["-aes-256-cbc", "-pass", "pass:alpha"])
            self.assertEqual(r.returncode, 0, r.stderr)
            pems.append(r.stdout)
        with open(self.path(name), "w") as f:
            f.write(f"# {name}\n# Thu Oct  1 00:00:00 2026\n\n" + "".join(pems))
        os.symlink(name, self.path(f"ntpkey_{link}_alpha"))
        if os.path.exists(self.path("params.pem")):
            os.remove(self.path("params.pem"))
        return name

    def test_existing_identity_files_are_read(self):
        gq = self.write_key_file("GQkey", "gqkey", 4000000000, "RSA")
        iff = self.write_key_file("IFFkey", "iffkey", 4000000001, "DSA")
        mv = self.write_key_file("MVta", "mvta", 4000000002, "DSA", count=3)
        r = km.run(self.dirs, self.wd, [])
        self.assertEqual(r.status, 0, r.stderr)
        for line in (f"Using GQ parameters {gq}", f"Using IFF keys {iff}", f"Using MV keys {mv}",
                     "X509v3 Subject Key Identifier"):
            self.assertIn(line + "\n", r.stderr)
        # the certificate carries the stamp of the last file read, and GQ's v
        # (the RSA key's second prime here) as its subject key identifier
        self.assertEqual(os.readlink(self.path("ntpkey_cert_alpha")),
                         "ntpkey_RSA-MD5cert_alpha.4000000002")
        dump = km.openssl(["pkey", "-in", self.path(gq), "-passin", "pass:alpha", "-noout",
                           "-text"]).stdout
        v = integer_of(dump, "prime2")
        ski = km.openssl(["x509", "-in", self.path("ntpkey_cert_alpha"), "-noout", "-ext",
                          "subjectKeyIdentifier"]).stdout
        self.assertEqual(int(re.sub(r"[\s:]", "", ski.split("\n", 1)[1]), 16), v)

        # -e exports what was read, each under the stamp of its own file;
        # the certificate's group key stays the whole key's v
        r = km.run(self.dirs, self.wd, ["-e"], epoch=km.EPOCH_2027 + km.DAY)
        self.assertEqual(r.status, 0, r.stderr)
        for line in ("Writing GQ parameters ntpkey_gqpar_alpha.4000000000 to stdout\n",
                     "Writing IFF parameters ntpkey_iffpar_alpha.4000000001 to stdout\n",
                     "Writing MV parameters ntpkey_mvpar_alpha.4000000002 to stdout\n"):
            self.assertIn(line, r.stderr)
        gqpar = km.key_members(km.exports(r.stdout)["ntpkey_gqpar_alpha.4000000000"])
        self.assertEqual((gqpar["prime1"], gqpar["prime2"]), (1, 1))
        ski = km.openssl(["x509", "-in", self.path("ntpkey_cert_alpha"), "-noout", "-ext",
                          "subjectKeyIdentifier"]).stdout
        self.assertEqual(int(re.sub(r"[\s:]", "", ski.split("\n", 1)[1]), 16), v)

    def test_dsa_sign_key(self):
        r = km.run(self.dirs, self.wd, ["-S", "DSA", "-c", "DSA-SHA1"])
        self.assertEqual(r.status, 0, r.stderr)
        fs = km.stamp_of(self.wd, "ntpkey_sign_alpha")
        sign = f"ntpkey_DSAsign_alpha.{fs}"
        self.assertEqual(os.readlink(self.path("ntpkey_sign_alpha")), sign)
        self.assertEqual(km.mode_of(self.path(sign)), "600")
        with open(self.path(sign)) as f:
            body = f.read().split("\n", 3)[3]
        self.assertTrue(body.startswith("-----BEGIN DSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"),
                        body[:80])
        dump = km.openssl(["pkey", "-in", self.path("ntpkey_sign_alpha"), "-passin", "pass:alpha",
                           "-noout", "-text"])
        self.assertEqual(dump.returncode, 0, dump.stderr)
        p, g = integer_of(dump.stdout, "P"), integer_of(dump.stdout, "G")
        priv, pub = integer_of(dump.stdout, "priv"), integer_of(dump.stdout, "pub")
        self.assertEqual(pow(g, priv, p), pub)
        self.assertEqual(p.bit_length(), 512)
        self.assertEqual(integer_of(dump.stdout, "Q").bit_length(), 160)

        cert = os.readlink(self.path("ntpkey_cert_alpha"))
        self.assertEqual(cert, f"ntpkey_DSA-SHA1cert_alpha.{fs}")
        self.assertIn("Signature Algorithm: dsaWithSHA1", self.x509_text())
        self.assert_verifies()
        self.assertIn("Generating new certificate alpha DSA-SHA1\n", r.stderr)

        # a re-run takes the scheme of the existing certificate, and the sign key
        r2 = km.run(self.dirs, self.wd, [], epoch=km.EPOCH_2027 + km.DAY)
        self.assertEqual(r2.status, 0, r2.stderr)
        self.assertIn(f"Using sign key {sign}\n", r2.stderr)
        self.assertIn("Generating new certificate alpha DSA-SHA1\n", r2.stderr)
        self.assert_verifies(attime=str(km.EPOCH_2027 + km.DAY + 100))

        # DSA with the default scheme RSA-MD5: the library cannot sign
        wd = self.dirs.new()
        r3 = km.run(self.dirs, wd, ["-S", "DSA"])
        self.assertEqual(r3.status, 255)
        self.assertIn("Verify RSA-MD5 certificate fails\n", r3.stderr)
        self.assertFalse(os.path.lexists(os.path.join(wd, "ntpkey_cert_alpha")))


if __name__ == "__main__":
    unittest.main()
