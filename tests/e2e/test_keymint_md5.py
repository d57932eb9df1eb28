"""keymint -M: the symmetric key file, its header, link and mode, and the
MACs the library's key table makes with its keys (hashlib as the oracle)."""
import hashlib
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keymint_run as km  # noqa: E402
import nsrun  # noqa: E402

MD5_LINE = re.compile(r"^( [1-9]|10) MD5 ([!-\"$-~]{20})  # MD5 key$")
SHA1_LINE = re.compile(r"^(1[1-9]|20) SHA1 ([0-9a-f]{40})  # SHA1 key$")


class KeymintMd5(km.Case):
    def test_symmetric_key_file(self):
        r = km.run(self.dirs, self.wd, ["-M"])
        self.assertEqual(r.status, 0, r.stderr)
        fs = km.stamp_of(self.wd, "ntpkey_md5_alpha")
        self.assertIn(fs, km.STAMPS_2027)
        name = f"ntpkey_MD5key_alpha.{fs}"
        self.assertIn("Generating new md5 file and link\n", r.stderr)
        self.assertIn(f"ntpkey_md5_alpha->{name}\n", r.stderr)
        self.assertEqual(km.listing(self.wd), [name, "ntpkey_md5_alpha"])
        self.assertEqual(km.mode_of(os.path.join(self.wd, name)), "600")

        with open(os.path.join(self.wd, name)) as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[:3], [f"# {name}", "# Fri Jan  1 00:00:00 2027", ""])
        body = lines[3:]
        self.assertEqual(body[-1], "")  # the last line ends with its newline
        body = body[:-1]
        self.assertEqual(len(body), 20)
        secrets = {}
        for i, line in enumerate(body, 1):
            m = (MD5_LINE if i <= 10 else SHA1_LINE).match(line)
            self.assertTrue(m, line)
            self.assertEqual(int(m.group(1)), i)
            secrets[i] = m.group(2).encode() if i <= 10 else bytes.fromhex(m.group(2))

        # the library's key table reads all 20; its MACs are digest(secret || packet)
        packet = bytes(range(48))
        tool = nsrun.program("tests/tools/keyfile_mac")
        out = subprocess.run(nsrun.SAFE_RUN + [tool, os.path.join(self.wd, "ntpkey_md5_alpha"),
                                               packet.hex(), "1", "11"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        macs = dict(line.split() for line in out.stdout.splitlines())
        self.assertEqual(macs["keys"], "20")
        self.assertEqual(macs["1"], hashlib.md5(secrets[1] + packet).hexdigest())
        self.assertEqual(macs["11"], hashlib.sha1(secrets[11] + packet).hexdigest())

    def test_group_names_the_file_and_the_host_the_link(self):
        r = km.run(self.dirs, self.wd, ["-M", "-s", "alpha@beta"])
        self.assertEqual(r.status, 0, r.stderr)
        target = os.readlink(os.path.join(self.wd, "ntpkey_md5_alpha"))
        self.assertRegex(target, r"^ntpkey_MD5key_beta\.400775040[01]$")
        # nothing else of a run: no certificate, no host key
        self.assertEqual(km.listing(self.wd), sorted([target, "ntpkey_md5_alpha"]))
        self.assertNotIn("Using host", r.stderr)


if __name__ == "__main__":
    unittest.main()
