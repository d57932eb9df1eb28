"""quickclock's command line, environment and option files: bad options end
it through the option library before anything is sent; the largest step
limit is taken; help and version; a name that does not resolve is reported
and the others go on."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402
from ntp_responder import Responder  # noqa: E402
from quickclock_e2e import QUICKCLOCK, set_up_class  # noqa: E402


@unittest.skipUnless(os.path.exists(QUICKCLOCK), "quickclock not built")
class Options(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "options")
        cls.responder = Responder(cls.srv, ["198.18.0.2"], {})

    def sent(self):
        return len(self.responder.requests())

    def test_bad_options_end_the_program_before_anything_is_sent(self):
        missing = self.cli.path("no", "such", "dir", "kod")
        cases = [("-o 8", ["-o", "8"], {}), ("-M -1", ["-M", "-1"], {}),
                 ("-t x", ["-t", "x"], {}), ("-4 -6", ["-4", "-6"], {}),
                 ("-K in a missing directory", ["-K", missing], {}),
                 ("QUICKCLOCK=-o 8", [], {"QUICKCLOCK": "-o 8"}),
                 ("an operand in QUICKCLOCK", [], {"QUICKCLOCK": "198.18.0.2"}),
                 ("unbalanced quotes in QUICKCLOCK", [], {"QUICKCLOCK": "-t '5"})]
        for what, args, env in cases:
            with self.subTest(what):
                before = self.sent()
                r = self.qc.run(args + ["198.18.0.2"], env=env)
                self.assertNotEqual(r.status, 0, r.text())
                self.assertFalse(r.timed_out)
                self.assertEqual(r.results(), [], r.text())
                time.sleep(0.1)
                self.assertEqual(self.sent(), before, what)
        self.assertFalse(os.path.exists(os.path.dirname(missing)))

    def test_the_largest_step_limit_is_taken(self):
        r = self.qc.run(["-M", "9223372036854775807", "198.18.0.2"])
        self.assertEqual(r.status, 0, r.text())
        self.assertEqual(len(r.results()), 1, r.text())

    def test_help_and_version(self):
        r = self.qc.run(["--help"])
        self.assertEqual(r.status, 0, r.text())
        self.assertTrue(r.stdout.startswith("quickclock (tempod) - Simple Network Time Protocol "
                                            f"client - Ver. {nsrun.project_version()}\n"), r.stdout)
        self.assertIn("[ hostname-or-IP ...]", r.stdout)
        self.assertIn("-a, --authentication=num   Enable authentication with the key "
                      "auth-keynumber", r.stdout)
        r = self.qc.run(["--version"])
        self.assertEqual(r.status, 0, r.text())
        self.assertRegex(r.stdout, rf"^quickclock {nsrun.project_version()} ")

    def test_a_name_that_does_not_resolve(self):
        r = self.qc.run(["nosuch.test", "198.18.0.2"], hosts="198.18.0.2 known.test\n")
        self.assertEqual(r.status, 0, r.text())
        self.assertIn("nosuch.test lookup error ", r.stderr)
        self.assertEqual(len(r.results()), 1, r.text())


if __name__ == "__main__":
    unittest.main()
