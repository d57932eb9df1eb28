"""chrony as client: a tempod orphan server whose model clock runs 0.25 s
ahead of true time, measured once by an independent client (chronyd -x -Q,
on the true clock, in a namespace of its own). chrony reports the server's
lead as "System clock wrong by X seconds (ignored)", X positive when the
server is ahead, and exits 0 without touching any clock."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import LIMITED, TEMPOD, read  # noqa: E402

SERVER, CLIENT = "198.18.0.2", "198.18.0.3"
LEAD = 0.25
SETTERS = ("clock_settime", "settimeofday", "adjtime", "stime", "clock_adjtime")


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class ChronyAsClient(unittest.TestCase):
    def setUp(self):
        nsrun.refuse_if_clock_capable()
        if not os.access(netns.CHRONYD, os.X_OK):
            self.skipTest("chrony is not installed (scripts/test installs it)")
        self.tmp = tempfile.TemporaryDirectory(prefix="tempod-chrony-cli-")
        self.addCleanup(self.tmp.cleanup)

    def test_chrony_measures_the_orphan_servers_lead(self):
        with netns.Net(self.tmp.name) as net:
            srv = net.host("srv", offset=LEAD, kernel="eperm")
            cli = net.host("cli")
            net.veth(srv, SERVER + "/24", cli, CLIENT + "/24")
            conf, log = srv.path("tempod.conf"), srv.path("tempod.log")
            with open(conf, "w") as f:
                f.write("tos orphan 5 orphanwait 0\n")
            d = srv.start(LIMITED + [TEMPOD, "-n", "-c", conf, "-f", srv.path("drift"),
                                     "-l", log, "-p", srv.path("pid"), "-s", srv.dir + "/"])
            self.assertTrue(net.wait_for(lambda: SERVER in read(log) and
                                         "Listen normally" in read(log), 20), read(log))

            q = netns.Chrony(cli).query([f"server {SERVER} iburst"], timeout=25)
            self.assertFalse(q.timed_out, q.stderr)
            self.assertEqual(q.status, 0, q.stdout + q.stderr + read(log))
            m = re.search(r"System clock wrong by (-?[0-9.]+) seconds \(ignored\)",
                          q.stdout + q.stderr)
            self.assertTrue(m, q.stdout + q.stderr)
            self.assertLess(abs(float(m.group(1)) - LEAD), 0.001, m.group(0))
            self.assertFalse(os.path.exists(cli.path("chronyd.pid")))

            # the server served its own time: running, and never set its clock
            self.assertIsNone(d.popen.poll(), read(log))
            self.assertEqual([r for r in srv.clock.log() if r.get("call") in SETTERS], [])
            self.assertAlmostEqual(srv.theta(), LEAD, delta=1e-6)


if __name__ == "__main__":
    unittest.main()
