"""keymint's identity files: -I -G -V 4 and their messages, files, links and
modes; the members as the openssl command prints them satisfy the schemes'
arithmetic (computed here in Python); -b 256 -V 4; a second run reuses the
files, found through the host-name link or the group name."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keymint_run as km  # noqa: E402


class IdentityKeymint(km.Case):
    def test_iff_gq_mv_files_and_their_arithmetic(self):
        r = km.run(self.dirs, self.wd, ["-p", "pw", "-I", "-G", "-V", "4"])
        self.assertEqual(r.status, 0, r.stderr)
        for line in ("Generating IFF keys (512 bits)...\n",
                     "Confirm g^(q - b) g^b = 1 mod p: yes\n",
                     "Confirm g^k = g^(k + b r) g^(q - b) r: yes\n",
                     "Generating GQ parameters (512 bits)...\n",
                     "Confirm u^b (u^-1)^b = 1 mod n: yes\n",
                     "Confirm g^k = v^r y^b mod n: yes\n",
                     "Generating MV parameters for 4 keys (128 bits)...\n",
                     "Confirm prod(g[i]^(x[j]^i)) = 1 for all i, j: yes\n",
                     "Generating MV trusted-authority keys\n",
                     "Generating MV server keys\n",
                     "Generating 4 MV client keys\n"):
            self.assertIn(line, r.stderr)
        self.assertRegex(r.stderr, r"Birthday keys regenerated \d+\n")
        self.assertRegex(r.stderr, r"Defective keys regenerated \d+\n")
        self.assertRegex(r.stderr, r"Generating polynomial coefficients for 4 roots \(51[12] bits\)\n")
        self.assertEqual([l for l in r.stderr.split("\n") if "Revoke" in l], ["Revoke key 4"])
        self.assertNotIn("no\n", r.stderr)

        fs = km.stamp_of(self.wd, "ntpkey_iffkey_alpha")
        self.assertIn(fs, km.STAMPS_2027)
        for link, kind in (("ntpkey_iffkey_alpha", "IFFkey"), ("ntpkey_gqkey_alpha", "GQkey"),
                           ("ntpkey_mvta_alpha", "MVta")):
            self.assertEqual(os.readlink(self.path(link)), f"ntpkey_{kind}_alpha.{fs}")
        for name in km.listing(self.wd):
            if not os.path.islink(self.path(name)):
                self.assertEqual(km.mode_of(self.path(name)), "600", name)
        mvtext = self.read("ntpkey_mvta_alpha")
        self.assertEqual(mvtext.count("-----BEGIN DSA PRIVATE KEY-----\n"), 6)
        self.assertTrue(mvtext.startswith(f"# ntpkey_MVta_alpha.{fs}\n# Fri Jan  1 00:00:0"))

        # IFF: v = g^(q - b) mod p
        iff = km.key_members(self.read("ntpkey_iffkey_alpha"), "pw")
        p, q, g, b, v = iff["P"], iff["Q"], iff["G"], iff["priv"], iff["pub"]
        self.assertEqual(q.bit_length(), 160)
        self.assertEqual(p.bit_length(), 512)
        self.assertTrue(0 < b < q)
        self.assertEqual(pow(g, q - b, p), v)
        # GQ: u^b v = 1 mod n; the private exponent and the CRT members 1
        gq = km.key_members(self.read("ntpkey_gqkey_alpha"), "pw")
        n, b, u, v = gq["modulus"], gq["publicExponent"], gq["prime1"], gq["prime2"]
        self.assertEqual(n.bit_length(), 512)
        self.assertEqual(pow(u, b, n) * v % n, 1)
        for m in ("privateExponent", "exponent1", "exponent2", "coefficient"):
            self.assertEqual(gq[m], 1, m)
        # MV: authority, server, clients 1-4; ghat^xhat G^xbar gbar = 1 but
        # for the revoked client 4
        blocks = km.pem_blocks(mvtext)
        self.assertEqual(len(blocks), 6)
        keys = [km.key_members(b, "pw") for b in blocks]
        ta, server, clients = keys[0], keys[1], keys[2:]
        p = server["P"]
        self.assertEqual(p, 2 * server["Q"] + 1)
        self.assertEqual(ta["P"], p)
        gbar, ghat, G = server["G"], server["priv"], server["pub"]
        for j, c in enumerate(clients, 1):
            self.assertEqual((c["P"], c["Q"], c["G"]), (p, 1, 1), j)
            check = pow(ghat, c["pub"], p) * pow(G, c["priv"], p) * gbar % p
            self.assertEqual(check == 1, j < 4, j)

    def test_mv_on_256_bits(self):
        r = km.run(self.dirs, self.wd, ["-p", "pw", "-b", "256", "-V", "4"])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("Generating MV parameters for 4 keys (64 bits)...\n", r.stderr)
        self.assertEqual([l for l in r.stderr.split("\n") if "Revoke" in l], ["Revoke key 4"])
        self.assertFalse(os.path.lexists(self.path("ntpkey_iffkey_alpha")))
        self.assertFalse(os.path.lexists(self.path("ntpkey_gqkey_alpha")))

    def test_second_run_reuses_the_group_files(self):
        r = km.run(self.dirs, self.wd, ["-p", "pw", "-s", "alpha@beta", "-I", "-G", "-V", "4"])
        self.assertEqual(r.status, 0, r.stderr)
        fs = km.stamp_of(self.wd, "ntpkey_host_alpha")
        # group files carry the group name, their links the host name
        self.assertEqual(os.readlink(self.path("ntpkey_iffkey_alpha")), f"ntpkey_IFFkey_beta.{fs}")
        self.assertEqual(os.readlink(self.path("ntpkey_mvta_alpha")), f"ntpkey_MVta_beta.{fs}")
        before = set(km.listing(self.wd))

        # a day later, -v sets the count only: nothing is generated
        r = km.run(self.dirs, self.wd, ["-p", "pw", "-s", "alpha@beta", "-v", "3"],
                   epoch=km.EPOCH_2027 + km.DAY)
        self.assertEqual(r.status, 0, r.stderr)
        for line in (f"Using GQ parameters ntpkey_GQkey_beta.{fs}\n",
                     f"Using IFF keys ntpkey_IFFkey_beta.{fs}\n",
                     f"Using MV keys ntpkey_MVta_beta.{fs}\n"):
            self.assertIn(line, r.stderr)
        self.assertNotIn("Generating MV", r.stderr)
        added = set(km.listing(self.wd)) - before
        self.assertEqual(added, set())  # the certificate is replaced under the same stamp

        # a file linked under the group's name only is found as well
        os.remove(self.path("ntpkey_iffkey_alpha"))
        os.symlink(f"ntpkey_IFFkey_beta.{fs}", self.path("ntpkey_iffkey_beta"))
        r = km.run(self.dirs, self.wd, ["-p", "pw", "-i", "beta"], epoch=km.EPOCH_2027 + km.DAY)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn(f"Using IFF keys ntpkey_IFFkey_beta.{fs}\n", r.stderr)


if __name__ == "__main__":
    unittest.main()
