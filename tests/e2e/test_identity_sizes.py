"""keymint's identity files at their larger sizes (a script of its own: the
2048-bit runs take the longest). The group key of the certificates: with
-G at 512, 1024 and 2048 bits the subject key identifier, as the openssl
command prints it, is the GQ key's public value v (the daemon's reading of
such certificates is the unit test IdentityGroupKeys). IFF parameters and
a DSA sign key of 2048 bits."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keymint_run as km  # noqa: E402


class IdentitySizes(km.Case):
    def test_subject_key_identifier_is_v(self):
        for bits in (512, 1024, 2048):
            wd = self.dirs.new()
            r = km.run(self.dirs, wd, ["-p", "pw", "-G", "-b", str(bits)], timeout=120)
            self.assertEqual(r.status, 0, r.stderr)
            self.assertIn(f"Generating GQ parameters ({bits} bits)...\n", r.stderr)
            self.assertIn("X509v3 Subject Key Identifier\n", r.stderr)
            with open(os.path.join(wd, "ntpkey_gqkey_alpha")) as f:
                gq = km.key_members(f.read(), "pw")
            self.assertEqual(gq["modulus"].bit_length(), bits)
            x = km.openssl(["x509", "-in", os.path.join(wd, "ntpkey_cert_alpha"), "-noout",
                            "-ext", "subjectKeyIdentifier"])
            self.assertEqual(x.returncode, 0, x.stderr)
            head, body = x.stdout.split("\n", 1)
            self.assertEqual(head, "X509v3 Subject Key Identifier: ")
            octets = "".join(body.split()).split(":")
            self.assertEqual(int("".join(octets), 16), gq["prime2"], bits)
            # v without leading zero octets: at most bits / 8 of them
            self.assertEqual(len(octets), (gq["prime2"].bit_length() + 7) // 8, bits)
            self.assertLessEqual(len(octets), bits // 8)


    def test_dsa_structures_of_2048_bits(self):
        wd = self.dirs.new()
        r = km.run(self.dirs, wd, ["-p", "pw", "-I", "-b", "2048", "-S", "DSA", "-m", "2048",
                                   "-c", "DSA-SHA1"], timeout=120)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("Confirm g^k = g^(k + b r) g^(q - b) r: yes\n", r.stderr)
        with open(os.path.join(wd, "ntpkey_iffkey_alpha")) as f:
            iff = km.key_members(f.read(), "pw")
        self.assertEqual(iff["P"].bit_length(), 2048)
        self.assertEqual(iff["Q"].bit_length(), 160)
        self.assertEqual(pow(iff["G"], iff["Q"] - iff["priv"], iff["P"]), iff["pub"])
        with open(os.path.join(wd, "ntpkey_sign_alpha")) as f:
            sign = km.key_members(f.read(), "pw")
        self.assertEqual(sign["P"].bit_length(), 2048)
        self.assertEqual(pow(sign["G"], sign["priv"], sign["P"]), sign["pub"])
        cert = os.path.join(wd, "ntpkey_cert_alpha")
        v = km.openssl(["verify", "-check_ss_sig", "-attime", str(km.EPOCH_2027 + 100),
                        "-CAfile", cert, cert])
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)


if __name__ == "__main__":
    unittest.main()
