"""keymint's identity options that are refused (each with its message,
status 255 and nothing written), and identity files it cannot read."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keymint_run as km  # noqa: E402

RANGE = "is out of range (1 to 97 keys, primes of at least 16 bits)\n"
FLOOR = "bits is below the minimum of 512 bits for IFF and GQ\n"

# (arguments, text on standard error)
REFUSED = [
    (["-V", "0"], "MV key count 0 with primes of 0 bits " + RANGE),
    (["-V", "98"], "MV key count 98 with primes of 5 bits " + RANGE),
    (["-b", "256", "-V", "40"], "MV key count 40 with primes of 6 bits " + RANGE),
    (["-b", "256", "-V", "17"], "MV key count 17 with primes of 15 bits " + RANGE),
    (["-b", "256", "-I"], "Identity modulus 256 " + FLOOR),
    (["-b", "300", "-G"], "Identity modulus 300 " + FLOOR),
    (["-b", "511", "-I", "-V", "4"], "Identity modulus 511 " + FLOOR),
]


class IdentityErrors(km.Case):
    def test_refused_options_write_nothing(self):
        for args, text in REFUSED:
            wd = self.dirs.new()
            r = km.run(self.dirs, wd, ["-p", "pw"] + args)
            self.assertEqual(r.status, 255, f"{args}\n{r.stderr}")
            self.assertIn(text, r.stderr, args)
            self.assertNotIn("Generating", r.stderr, args)
            self.assertEqual(km.listing(wd), [], args)

    def test_identity_files_that_do_not_read(self):
        wd = self.dirs.new()
        r = km.run(self.dirs, wd, ["-p", "pw", "-I"])
        self.assertEqual(r.status, 0, r.stderr)
        iff = os.path.join(wd, os.readlink(os.path.join(wd, "ntpkey_iffkey_alpha")))

        # an IFF key under another password
        other = self.dirs.new()
        r = km.run(self.dirs, other, ["-p", "other", "-I"])
        self.assertEqual(r.status, 0, r.stderr)
        shutil.copyfile(os.path.join(other, os.readlink(os.path.join(other, "ntpkey_iffkey_alpha"))),
                        iff)
        before = km.listing(wd)
        r = km.run(self.dirs, wd, ["-p", "pw"], epoch=km.EPOCH_2027 + km.DAY)
        self.assertEqual(r.status, 255, r.stderr)
        self.assertIn("Corrupt file ntpkey_iffkey_alpha or wrong password\n", r.stderr)
        self.assertNotIn("Generating new certificate", r.stderr)
        self.assertEqual(km.listing(wd), before)

        # a corrupt one: its header kept, its key cut short
        with open(iff) as f:
            text = f.read()
        with open(iff, "w") as f:
            f.write(text[:len(text) // 2])
        r = km.run(self.dirs, wd, ["-p", "pw"], epoch=km.EPOCH_2027 + km.DAY)
        self.assertEqual(r.status, 255, r.stderr)
        self.assertIn("Corrupt file ntpkey_iffkey_alpha or wrong password\n", r.stderr)
        self.assertEqual(km.listing(wd), before)


if __name__ == "__main__":
    unittest.main()
