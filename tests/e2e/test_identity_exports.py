"""keymint's exports to standard output: -e (the parameters, in the clear),
-q (the keys, under the export password) and both together; each export
read by the openssl command and compared with the files of the run."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keymint_run as km  # noqa: E402

DSA = ("P", "Q", "G", "priv", "pub")
RSA = ("modulus", "publicExponent", "privateExponent", "prime1", "prime2", "exponent1",
       "exponent2", "coefficient")


class IdentityExports(km.Case):
    def run_keymint(self, args):
        r = km.run(self.dirs, self.wd, ["-p", "pw", "-I", "-G", "-V", "4"] + args)
        self.assertEqual(r.status, 0, r.stderr)
        self.fs = km.stamp_of(self.wd, "ntpkey_host_alpha")
        return r

    def file_keys(self):
        """The members of the run's files: IFF, GQ, the MV server and client 1."""
        def read(name):
            with open(os.path.join(self.wd, name)) as f:
                return f.read()
        mv = km.pem_blocks(read("ntpkey_mvta_alpha"))
        return {"iff": km.key_members(read("ntpkey_iffkey_alpha"), "pw"),
                "gq": km.key_members(read("ntpkey_gqkey_alpha"), "pw"),
                "mvkey": km.key_members(mv[1], "pw"),
                "mvpar": km.key_members(mv[2], "pw")}

    def exports(self, r, kinds):
        out = km.exports(r.stdout)
        names = [f"ntpkey_{k}_alpha.{self.fs}" for k in kinds]
        self.assertEqual(sorted(out), sorted(names), r.stdout)
        for name in names:
            self.assertTrue(out[name].startswith(f"# {name}\n# Fri Jan  1 00:00:0"), name)
            self.assertEqual(len(km.pem_blocks(out[name])), 1, name)
        return {n.split("_")[1]: km.pem_blocks(out[n])[0] for n in names}

    def test_parameters(self):
        r = self.run_keymint(["-e"])
        for scheme, kind in (("IFF", "iffpar"), ("GQ", "gqpar"), ("MV", "mvpar")):
            self.assertIn(f"Writing {scheme} parameters ntpkey_{kind}_alpha.{self.fs} to stdout\n",
                          r.stderr)
        self.assertNotIn("keys ntpkey_", r.stderr)
        files = self.file_keys()
        par = self.exports(r, ("iffpar", "gqpar", "mvpar"))
        # in the clear: openssl reads them without a password
        iff = km.key_members(par["iffpar"])
        self.assertEqual(iff["priv"], 1)
        for m in ("P", "Q", "G", "pub"):
            self.assertEqual(iff[m], files["iff"][m], m)
        gq = km.key_members(par["gqpar"])
        self.assertEqual((gq["prime1"], gq["prime2"]), (1, 1))
        for m in ("modulus", "publicExponent", "privateExponent"):
            self.assertEqual(gq[m], files["gq"][m], m)
        self.assertEqual(km.key_members(par["mvpar"]), files["mvpar"])
        self.assertIn("-----BEGIN DSA PRIVATE KEY-----", par["iffpar"])
        self.assertIn("-----BEGIN PRIVATE KEY-----", par["gqpar"])

    def test_keys_under_the_export_password(self):
        r = self.run_keymint(["-q", "pw2"])
        for scheme, kind in (("IFF", "iffkey"), ("GQ", "gqkey"), ("MV", "mvkey")):
            self.assertIn(f"Writing {scheme} keys ntpkey_{kind}_alpha.{self.fs} to stdout\n",
                          r.stderr)
        files = self.file_keys()
        keys = self.exports(r, ("gqkey", "iffkey", "mvkey"))
        for kind, want in (("iffkey", files["iff"]), ("gqkey", files["gq"]),
                           ("mvkey", files["mvkey"])):
            self.assertEqual(km.key_members(keys[kind], "pw2"), want, kind)
            for password in ("pw", ""):
                with self.assertRaises(AssertionError, msg=f"{kind} {password!r}"):
                    km.key_members(keys[kind], password)

    def test_both_exports_keep_the_keys_whole(self):
        r = self.run_keymint(["-e", "-q", "pw2"])
        files = self.file_keys()
        out = self.exports(r, ("gqpar", "gqkey", "iffpar", "iffkey", "mvpar", "mvkey"))
        gq = km.key_members(out["gqkey"], "pw2")
        self.assertEqual((gq["prime1"], gq["prime2"]), (files["gq"]["prime1"], files["gq"]["prime2"]))
        self.assertNotEqual(gq["prime1"], 1)
        self.assertEqual(km.key_members(out["iffkey"], "pw2")["priv"], files["iff"]["priv"])
        self.assertEqual(km.key_members(out["gqpar"])["prime1"], 1)
        # each scheme's parameters come before its keys
        order = list(km.exports(r.stdout))
        self.assertEqual([n.split("_")[1] for n in order],
                         ["gqpar", "gqkey", "iffpar", "iffkey", "mvpar", "mvkey"])
        # the certificate's group key is the whole key's v
        x = km.openssl(["x509", "-in", os.path.join(self.wd, "ntpkey_cert_alpha"), "-noout",
                        "-ext", "subjectKeyIdentifier"])
        self.assertEqual(x.returncode, 0, x.stderr)
        ski = int("".join(x.stdout.split("\n", 1)[1].split()).replace(":", ""), 16)
        self.assertEqual(ski, files["gq"]["prime2"])


if __name__ == "__main__":
    unittest.main()
