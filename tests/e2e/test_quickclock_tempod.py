"""quickclock against tempod: an orphan server at 198.18.0.2 whose model
clock is 0.25 s ahead gives that offset at stratum 5, authenticates with a
trusted key, and a rate-limiting tempod answers a second run within 2 s
with a "RATE" kiss, which makes neither a result line nor a KoD entry."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402
from quickclock_e2e import KEYS, QUICKCLOCK, RESULT, set_up_class, write_lines  # noqa: E402
from scenario import TEMPOD, read  # noqa: E402

@unittest.skipUnless(os.path.exists(QUICKCLOCK) and os.path.exists(TEMPOD), "not built")
class AgainstTempod(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "tempod", offset=0.25, kernel="eperm")
        cls.keys = cls.cli.path("keys")
        write_lines(cls.keys, KEYS)

    def serve(self, lines, interval=0.2):
        """tempod in srv with these lines, used once it answers synchronised."""
        daemon = scenario.orphan_tempod(self.cli, self.srv, lines, interval)
        self.addCleanup(daemon.stop)
        return daemon

    def test_offset_stratum_and_a_trusted_key(self):
        keys = self.srv.path("tempod.keys")
        write_lines(keys, ["1 MD5 abcdefgh"])
        self.serve([f"keys {keys}", "trustedkey 1"])
        r = self.qc.run(["198.18.0.2"])
        self.assertEqual(r.status, 0, r.text())
        lines = r.results()
        self.assertEqual(len(lines), 1, r.text())
        m = RESULT.match(lines[0])
        self.assertEqual(m.group("stratum"), "5")
        offset = float(lines[0].split(" ")[3])
        self.assertAlmostEqual(offset, 0.25, delta=0.002)

        r = self.qc.run(["-a", "1", "-k", self.keys, "198.18.0.2"])
        self.assertEqual(r.status, 0, r.text())
        self.assertEqual(len(r.results()), 1, r.text())

    def test_a_rate_kiss_makes_no_line_and_no_entry(self):
        # probes spaced beyond the minimum, so that they are answered
        self.serve(["restrict default limited kod", "discard minimum 4"], interval=4.5)
        time.sleep(5)        # the probe's last request is past the minimum spacing
        first = self.qc.run(["198.18.0.2"])
        self.assertEqual(len(first.results()), 1, first.text())
        second = self.qc.run(["-d", "198.18.0.2"], kod=first.kod)
        self.assertLess(second.started - first.started, 2)
        self.assertEqual(second.status, 0, second.text())
        self.assertIn("Packet refid: RATE", second.stdout)
        self.assertEqual(second.results(), [], second.text())
        self.assertEqual(read(second.kod), "")


if __name__ == "__main__":
    unittest.main()
