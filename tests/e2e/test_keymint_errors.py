"""keymint's failures: one table of exit statuses and first messages with
nothing written, an unwritable directory and a link that cannot be made,
passwords that never prompt, and saved options without the password (the
identity options: test_identity_errors.py)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keymint_run as km  # noqa: E402

# (arguments, environment, status, text on standard error)
FAILURES = [
    (["-C", "nosuch"], {}, 255, "Unknown cipher nosuch\n"),
    (["-c", "nosuch"], {}, 255, "Invalid digest/signature combination nosuch\n"),
    (["-S", "XYZ"], {}, 255, "Invalid sign key type XYZ\n"),
    (["-S", "dsa"], {}, 255, "Invalid sign key type dsa\n"),
    (["-H", "-m", "256"], {}, 255, "RSA generate keys fails\n"),
    (["-H", "-m", "256"], {}, 255, "key size too small"),
    (["-C", "aes-128-gcm"], {}, 255, "Write ntpkey_RSAhost_alpha."),
    (["-s", "al/pha"], {}, 255, "must not contain '/': al/pha\n"),
    (["-i", "../beta"], {}, 255, "must not contain '/': ../beta\n"),
    (["-s", "h" * 250], {}, 255, "File name too long"),
    (["-b", "100"], {}, 1, "keymint error:  imbits option value 100 is out of range.\n"),
    (["-m", "4096"], {}, 1, "keymint error:  modulus option value 4096 is out of range.\n"),
    ([], {"KEYMINT": "-Z"}, 1, "keymint: illegal option -- Z\n"),
    ([], {"KEYMINT": "'x"}, 1, "unbalanced quotes in the KEYMINT environment variable\n"),
    ([], {"KEYMINT_MODULUS": "abc"}, 1, "'abc' is not a recognizable number.\n"),
]


class KeymintErrors(km.Case):
    def test_failures_end_the_run_and_write_nothing(self):
        for args, env, status, text in FAILURES:
            wd = self.dirs.new()
            r = km.run(self.dirs, wd, args, env=env)
            label = f"{args} {env}"
            self.assertEqual(r.status, status, label + "\n" + r.stderr)
            self.assertIn(text, r.stderr, label)
            self.assertEqual(km.listing(wd), [], label)

    def test_version_banner_and_the_v_flag(self):
        wd = self.dirs.new()
        r = km.run(self.dirs, wd, ["--version"])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(f"keymint {km.nsrun.project_version()} "), r.stdout)
        self.assertEqual(km.listing(wd), [])
        r = km.run(self.dirs, wd, ["-v", "3", "-M"])  # -v is the MV key count, not the version
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(len(km.listing(wd)), 2)

    def test_operands_are_ignored_also_in_the_environment(self):
        wd = self.dirs.new()
        r = km.run(self.dirs, wd, ["-M", "extra", "operands"], env={"KEYMINT": "-l 5 op"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(len(km.listing(wd)), 2)

    def test_unwritable_directory_and_a_link_that_cannot_be_made(self):
        wd = self.dirs.new()
        os.chmod(wd, 0o555)
        prefix = []
        if os.geteuid() == 0:  # root writes anywhere unless it drops the override
            caps = "-dac_override,-dac_read_search"
            prefix = ["setpriv", f"--inh-caps={caps}", f"--bounding-set={caps}", "--"]
        r = km.run(self.dirs, wd, [], prefix=prefix)
        self.assertEqual(r.status, 255, r.stderr)
        self.assertRegex(r.stderr, r"Write ntpkey_RSAhost_alpha\.\d+: Permission denied\n")
        self.assertEqual(km.listing(wd), [])

        wd = self.dirs.new()
        os.makedirs(os.path.join(wd, "ntpkey_md5_alpha", "keep"))
        r = km.run(self.dirs, wd, ["-M"])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("MD5key: File exists\n", r.stderr)
        self.assertEqual(len([n for n in km.listing(wd) if n.startswith("ntpkey_MD5key_")]), 1)

    def test_passwords_never_prompt(self):
        wd = self.dirs.new()
        r = km.run(self.dirs, wd, [])
        self.assertEqual(r.status, 0, r.stderr)
        before = km.listing(wd)
        for password in ("", "wrong"):
            r = km.run(self.dirs, wd, ["-p", password], timeout=5,
                       epoch=km.EPOCH_2027 + km.DAY)
            self.assertFalse(r.timed_out, f"-p {password!r}: waited for a pass phrase")
            self.assertEqual(r.status, 255, r.stderr)
            self.assertNotIn("pass phrase", r.stderr + r.stdout)
            self.assertIn("Corrupt file ntpkey_host_alpha or wrong password\n", r.stderr)
            self.assertEqual(km.listing(wd), before)

    def test_saved_options_leave_the_password_out(self):
        wd = self.dirs.new()
        r = km.run(self.dirs, wd, ["-p", "s3cret", "-l", "30", "->", "saved"])
        self.assertEqual(r.status, 0, r.stderr)
        with open(os.path.join(wd, "saved")) as f:
            saved = f.read()
        self.assertIn("lifetime", saved)
        self.assertNotIn("s3cret", saved)
        self.assertNotIn("password", saved)

        # the presets still set it: the environment, then an option file
        for env, rc in (({"KEYMINT_PASSWORD": "s3cret"}, None), ({}, "password s3cret\n")):
            wd = self.dirs.new()
            if rc is not None:
                with open(os.path.join(wd, ".ntprc"), "w") as f:
                    f.write(rc)
            r = km.run(self.dirs, wd, [], env=env)
            self.assertEqual(r.status, 0, r.stderr)
            key = km.openssl(["pkey", "-in", os.path.join(wd, "ntpkey_host_alpha"),
                              "-passin", "pass:s3cret", "-noout"])
            self.assertEqual(key.returncode, 0, f"{env} {rc}: {key.stderr}")


if __name__ == "__main__":
    unittest.main()
