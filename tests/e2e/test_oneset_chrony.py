"""oneset -q against chrony (198.18.0.2, fd00::2; "local stratum 3", keys 1
MD5 and 2 SHA1): the report line and the adjust line on both families, the
clock untouched; chrony's signed replies authenticate; a key the key file
lacks makes every server untrusted."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402
from oneset_e2e import ADJUST, NO_SERVER, ONESET, changes, set_up_class  # noqa: E402


@unittest.skipUnless(os.path.exists(ONESET), "oneset not built")
class AgainstChrony(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "chrony")
        scenario.chrony_server(cls.cli, cls.srv)

    def test_the_report_and_the_adjust_line_on_both_families(self):
        for args, server in ((["-q", "198.18.0.2"], "198.18.0.2"),
                             (["-6", "-q", "fd00::2"], "fd00::2")):
            with self.subTest(server=server):
                r = self.os.run(args)
                self.assertEqual(r.status, 0, r.text())
                lines = r.servers()
                self.assertEqual(list(lines), [server], r.text())
                self.assertEqual(lines[server]["stratum"], "3")
                # 1679/65536 = 0.02562 plus the veth's round trip; chrony's
                # precision of -25 adds nothing
                self.assertGreaterEqual(float(lines[server]["delay"]), 0.0256, r.text())
                self.assertLessEqual(float(lines[server]["delay"]), 0.0270, r.text())
                adjust = r.line(ADJUST)
                self.assertIsNotNone(adjust, r.text())
                self.assertEqual(adjust["addr"], server)
                self.assertLess(abs(float(adjust["offset"])), 0.002, r.text())
                self.assertEqual(changes(r.model_log), [])

    def test_signed_replies_and_a_key_the_file_lacks(self):
        for key in ("1", "2"):
            with self.subTest(key=key):
                r = self.os.run(["-q", "-p", "1", "-a", key, "-k", self.os.keys, "198.18.0.2"])
                self.assertEqual(r.status, 0, r.text())
                self.assertIn("198.18.0.2", r.servers(), r.text())
        r = self.os.run(["-q", "-p", "2", "-a", "9", "-k", self.os.keys, "198.18.0.2"])
        self.assertEqual(r.status, 1, r.text())
        self.assertIn(NO_SERVER, r.stderr)
        # the server did answer: it has data, but no authentic reply
        self.assertNotEqual(r.servers()["198.18.0.2"]["delay"], "0.00000", r.text())


if __name__ == "__main__":
    unittest.main()
