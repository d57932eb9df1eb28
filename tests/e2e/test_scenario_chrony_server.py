"""chrony as server: chronyd -x (local stratum 3, on the true clock) in a
namespace of its own at 198.18.0.2, and a tempod client at 198.18.0.3 on the
model clock (+0.5 s, +20 PPM, kernel interface refusing writes) with the
drift file "-20.000" and "server 198.18.0.2 iburst". The client steps once,
its -w 120 parent exits 0, its requests then carry leap 0 and stratum 4, and
its true offset falls below 1 ms within 2 minutes."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import LIMITED, STEPS, TEMPOD, capture_to, ntp_rows, read  # noqa: E402

SERVER, CLIENT = "198.18.0.2", "198.18.0.3"


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class ChronyAsServer(unittest.TestCase):
    def setUp(self):
        nsrun.refuse_if_clock_capable()
        if not os.access(netns.CHRONYD, os.X_OK):
            self.skipTest("chrony is not installed (scripts/test installs it)")
        self.tmp = tempfile.TemporaryDirectory(prefix="tempod-chrony-srv-")
        self.addCleanup(self.tmp.cleanup)

    def test_tempod_client_synchronises_to_chrony(self):
        with netns.Net(self.tmp.name) as net:
            srv = net.host("chrony")
            cli = net.host("cli", offset=0.5, freq=20, kernel="eperm")
            _, dev = net.veth(srv, SERVER + "/24", cli, CLIENT + "/24")

            # chronyd -x -d -u root -f srv.conf (the runner adds cmdport 0,
            # bindcmdaddress / and the pid file in the test's directory)
            chrony = netns.Chrony(srv, ["local stratum 3", "allow 198.18.0.0/24",
                                        f"bindaddress {SERVER}"])
            cd = chrony.start()
            self.assertTrue(cd.pid and netns.alive(cd.pid), cd.output())

            pcap = cli.path("client.pcap")
            cap = capture_to(cli, pcap, dev)

            conf, log, pidfile = cli.path("tempod.conf"), cli.path("tempod.log"), cli.path("pid")
            with open(conf, "w") as f:
                f.write(f"server {SERVER} iburst\n")
            with open(cli.path("drift"), "w") as f:
                f.write("-20.000\n")
            started = time.monotonic()
            d = cli.start(LIMITED + [TEMPOD, "-w", "120", "-c", conf, "-f", cli.path("drift"),
                                     "-l", log, "-p", pidfile, "-s", cli.dir + "/"],
                          pidfile=pidfile)
            status = d.wait(130)
            synced_at = time.time()
            self.assertEqual(status, 0, read(log))
            self.assertTrue(d.wait_pid(5), read(log))

            steps = [r for r in cli.clock.log() if r["call"] in STEPS and r["result"] == 0]
            self.assertEqual(len(steps), 1, steps)
            self.assertLess(abs(float(steps[0]["theta"])), 0.010, steps)  # -0.5 s taken out

            # Within 2 minutes on an idle machine; a loaded one delays the
            # samples, so the bounded wait allows twice that.
            end = started + 240
            theta = cli.theta()
            while abs(theta) >= 1e-3 and time.monotonic() < end:
                time.sleep(1)
                theta = cli.theta()
            self.assertLess(abs(theta), 1e-3, read(log))

            # at least one more poll after the parent's exit
            netns.wait_for(lambda: time.time() > synced_at + 70, 80, 1)
            self.assertTrue(netns.alive(d.pid), read(log))
            self.assertTrue(netns.alive(cd.pid), cd.output())
            time.sleep(1)
            cap.stop()
            rows = ntp_rows(pcap, f"ntp.flags.mode == 3 && ip.src == {CLIENT}",
                            ["frame.time_epoch", "ntp.flags.vn", "ntp.flags.li", "ntp.stratum"])
            self.assertTrue(rows, "no client request captured")
            self.assertEqual(rows[0][1:], ["4", "3", "0"], rows)        # unsynchronised first
            later = [r[1:] for r in rows if float(r[0]) > synced_at + 1]
            self.assertTrue(later, rows)
            self.assertEqual(later, [["4", "0", "4"]] * len(later), rows)  # leap 0, stratum 4
            replies = ntp_rows(pcap, f"ntp.flags.mode == 4 && ip.src == {SERVER}",
                               ["ntp.stratum"])
            self.assertTrue(replies and all(r == ["3"] for r in replies), replies)

            self.assertEqual(chrony.stop(), 0)
            self.assertFalse(os.path.exists(chrony.pidfile))


if __name__ == "__main__":
    unittest.main()
