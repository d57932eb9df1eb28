"""oneset -q against tempod: an orphan server at 198.18.0.2 whose model
clock is 0.25 s ahead gives that offset at stratum 5 and authenticates with
a trusted key; a rate-limiting tempod answers the second request, 2 s after
the first, with a "RATE" kiss, and the run ends with one sample.

An orphan server that was never synchronised sends a reference time of 0,
so the selection drops it ("Server has gone too long without sync", more
than a day between its reference and transmit times) and the runs end with
status 1; the report and the -d block show the rest."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402
from oneset_e2e import NO_SERVER, ONESET, changes, set_up_class  # noqa: E402
from scenario import TEMPOD, write_lines  # noqa: E402

@unittest.skipUnless(os.path.exists(ONESET) and os.path.exists(TEMPOD), "not built")
class AgainstTempod(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "tempod", offset=0.25, kernel="eperm")

    def serve(self, lines, interval=0.2):
        """tempod in srv with these lines, used once it answers synchronised."""
        daemon = scenario.orphan_tempod(self.cli, self.srv, lines, interval)
        self.addCleanup(daemon.stop)
        return daemon

    def assert_orphan_dropped(self, r):
        self.assertEqual(r.status, 1, r.text())
        self.assertIn(NO_SERVER, r.stderr)
        self.assertIn("198.18.0.2: Server dropped: Server has gone too long without sync",
                      r.stdout)
        self.assertIn("reference time:    00000000.00000000", r.stdout)
        self.assertEqual(changes(r.model_log), [])

    def test_offset_stratum_and_a_trusted_key(self):
        keys = self.srv.path("tempod.keys")
        write_lines(keys, ["1 MD5 abcdefgh"])
        self.serve([f"keys {keys}", "trustedkey 1"])
        r = self.os.run(["-q", "198.18.0.2"])
        line = r.servers()["198.18.0.2"]
        self.assertEqual(line["stratum"], "5", r.text())
        self.assertAlmostEqual(float(line["offset"]), 0.25, delta=0.002)
        self.assertEqual(r.status, 1, r.text())

        r = self.os.run(["-q", "-d", "-p", "2", "-a", "1", "-k", self.os.keys, "198.18.0.2"])
        self.assert_orphan_dropped(r)
        self.assertIn("stratum 5, precision", r.stdout)
        self.assertIn("trust 000\n", r.stdout)         # both replies authentic
        self.assertIn("transmitted 2, in filter 2", r.stdout)

    def test_a_rate_kiss_leaves_one_sample(self):
        # probes spaced beyond the minimum, so that they are answered
        self.serve(["restrict default limited kod", "discard minimum 4"], interval=4.5)
        time.sleep(5)        # the probe's last request is past the minimum spacing
        r = self.os.run(["-q", "-d", "198.18.0.2"])
        self.assertIn("198.18.0.2 rate limit response from server.", r.stderr)
        # the second request, 2 s after the first, got the kiss
        self.assertIn("transmitted 2, in filter 1", r.stdout, r.text())
        self.assertLess(r.ended - r.started, 3.5, r.text())
        self.assert_orphan_dropped(r)

if __name__ == "__main__":
    unittest.main()
