"""oneset -q against tempod: a server at 198.18.0.2 whose model clock is
0.25 s ahead gives that offset at stratum 5 and authenticates with a
trusted key; a rate-limiting tempod answers the second request, 2 s after
the first, with a "RATE" kiss, and the run ends with one sample.

The server is synchronised to its undisciplined local clock (fudged to
stratum 4), so it sends a reference time: an orphan server that was never
synchronised sends 0, which the selection drops ("Server has gone too long
without sync")."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402
from oneset_e2e import ONESET, changes, set_up_class  # noqa: E402
from scenario import TEMPOD, write_lines  # noqa: E402

# the server's own source: the local clock, at once (orphanwait 0)
LOCAL = ["server 127.127.1.0 minpoll 3", "fudge 127.127.1.0 stratum 4"]

@unittest.skipUnless(os.path.exists(ONESET) and os.path.exists(TEMPOD), "not built")
class AgainstTempod(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "tempod", offset=0.25, kernel="eperm")

    def serve(self, lines, interval=0.2):
        """tempod in srv with these lines, used once it answers synchronised."""
        daemon = scenario.orphan_tempod(self.cli, self.srv, LOCAL + lines, interval)
        self.addCleanup(daemon.stop)
        return daemon

    def assert_adjusted_in_report_only(self, r):
        self.assertEqual(r.status, 0, r.text())
        self.assertRegex(r.stdout + r.stderr,
                         r"adjust time server 198\.18\.0\.2 offset 0\.2[45]\d* sec")
        self.assertEqual(changes(r.model_log), [])

    def test_offset_stratum_and_a_trusted_key(self):
        keys = self.srv.path("tempod.keys")
        write_lines(keys, ["1 MD5 abcdefgh"])
        self.serve([f"keys {keys}", "trustedkey 1"])
        r = self.os.run(["-q", "198.18.0.2"])
        line = r.servers()["198.18.0.2"]
        self.assertEqual(line["stratum"], "5", r.text())
        self.assertAlmostEqual(float(line["offset"]), 0.25, delta=0.002)
        self.assert_adjusted_in_report_only(r)

        r = self.os.run(["-q", "-d", "-p", "2", "-a", "1", "-k", self.os.keys, "198.18.0.2"])
        self.assert_adjusted_in_report_only(r)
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
        self.assert_adjusted_in_report_only(r)

if __name__ == "__main__":
    unittest.main()
