"""Server and client: an orphan tempod server and a tempod client in two
namespaces joined by a veth pair, both on the model clock with the kernel
interface refusing writes.

The client (server S iburst, theta0 +0.5 s, f0 +20 PPM, drift file -20.000)
steps once, its -w 120 parent returns 0, it takes the server as system peer
and both its loop offset and its truth fall below 1 ms. tshark in the
client's namespace decodes every packet as NTP version 4; every reply's
origin is its request's transmit; the requests go from leap 3 to leap 0,
stratum 6."""
import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import ORIGIN  # noqa: E402
from scenario import (STEPS, TEMPOD, Capture, command, read, stats, write,  # noqa: E402
                      write_lines)

SERVER, CLIENT = "198.18.0.2", "198.18.0.3"
FIELDS = ["frame.time_epoch", "_ws.col.Protocol", "ip.src", "ip.dst", "ntp.flags.vn",
          "ntp.flags.mode", "ntp.flags.li", "ntp.stratum", ORIGIN, "ntp.xmt"]


def tempod(host, *args):
    """The daemon's command line, every file in the host's directory."""
    return command(host.dir, host.path("stats"), *args)


def configure(host, *lines):
    write_lines(host.path("tempod.conf"), lines)


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class ServerAndClient(unittest.TestCase):
    def setUp(self):
        nsrun.refuse_if_clock_capable()
        self.tmp = tempfile.TemporaryDirectory(prefix="tempod-scen-sc-")
        self.addCleanup(self.tmp.cleanup)

    def test_client_steps_once_then_synchronises_to_the_orphan_server(self):
        with netns.Net(self.tmp.name) as net:
            srv = net.host("srv", offset=0, kernel="eperm")
            cli = net.host("cli", offset=0.5, freq=20, kernel="eperm")
            _, dev = net.veth(srv, SERVER + "/24", cli, CLIENT + "/24")

            configure(srv, "tos orphan 5 orphanwait 0")
            server = srv.start(tempod(srv, "-n"))
            self.assertTrue(net.wait_for(lambda: "Listen normally on" in read(srv.path("log"))
                                         and SERVER in read(srv.path("log")), 20),
                            read(srv.path("log")))
            cap = Capture(cli, dev, "cli", FIELDS)

            configure(cli, f"server {SERVER} iburst", "statistics loopstats peerstats",
                      "logconfig =all")
            write(cli.path("drift"), "-20.000\n")
            start = time.monotonic()
            client = cli.start(tempod(cli, "-w", "120"), pidfile=cli.path("pid"))
            status = client.wait(130)
            log = lambda: read(cli.path("log"))  # noqa: E731
            self.assertEqual(status, 0, log())

            # The loop offset and the truth below 1 ms within 2 minutes.
            def settled():
                loops = stats(cli, "loopstats")
                return (loops and abs(float(loops[-1][2])) < 1e-3 and abs(cli.theta()) < 1e-3)
            self.assertTrue(net.wait_for(settled, max(1, start + 120 - time.monotonic()), 1),
                            f"theta {cli.theta()}, loopstats {stats(cli, 'loopstats')[-5:]}")
            # A peer line with the server as system peer, and a request sent
            # synchronised. There is a peer line only when the filter picks a
            # sample newer than the one it used last; it picks the lowest
            # delay of its eight, so after the burst that followed the step a
            # loaded machine can keep the burst's best sample for many 64 s
            # polls: one line is enough.
            net.wait_for(lambda: any(int(r[3], 16) >> 8 == 0x96
                                     for r in stats(cli, "peerstats"))
                         and any(f["ip.src"] == CLIENT and f["ntp.flags.li"] == "0"
                                 for f in cap.rows()), 240, 1)
            self.assertEqual(server.popen.poll(), None, read(srv.path("log")))
            client.stop()

            # Exactly one step, of -0.5 s: the truth after it is within 10 ms.
            steps = [r for r in cli.clock.log() if r["call"] in STEPS]
            self.assertEqual(len(steps), 1, steps)
            self.assertEqual(steps[0]["result"], 0, steps)
            self.assertLess(abs(float(steps[0]["theta"])), 0.010, steps)
            events = re.findall(r" clock_step ([-+][0-9.]+) s", log())
            self.assertEqual(len(events), 1, log())
            self.assertAlmostEqual(float(events[0]), -0.5, delta=0.010)
            self.assertIn(" clock_sync", log())

            # The kernel refused: said once, never enabled, synchronised all the same.
            for host in (srv, cli):
                text = read(host.path("log"))
                self.assertEqual(text.count("ntp_adjtime() refused"), 1, text)
                self.assertNotIn("kernel time sync enabled", text)

            # The server as system peer: configured, reachable, selected (0x96).
            peers = stats(cli, "peerstats")
            self.assertTrue(peers and all(r[2] == SERVER for r in peers), peers)
            highs = [int(r[3], 16) >> 8 for r in peers]
            self.assertIn(0x96, highs, peers)
            later = highs[highs.index(0x96):]
            self.assertEqual(set(later), {0x96}, peers)

            # On the wire: every frame NTP version 4; replies echo their request.
            frames = cap.rows()
            self.assertTrue(frames)
            for f in frames:
                self.assertEqual((f["_ws.col.Protocol"], f["ntp.flags.vn"]), ("NTP", "4"), f)
            requests = [f for f in frames if f["ip.src"] == CLIENT]
            self.assertTrue(all(f["ntp.flags.mode"] == "3" for f in requests), requests)
            replies, last = 0, None
            for f in frames:
                if f["ip.src"] == CLIENT:
                    last = f
                    continue
                self.assertEqual((f["ip.src"], f["ntp.flags.mode"]), (SERVER, "4"), f)
                self.assertIsNotNone(last, f)
                self.assertEqual(f[ORIGIN], last["ntp.xmt"], (last, f))
                replies += 1
            self.assertGreater(replies, 0)
            # Unsynchronised at first, then leap 0 at stratum 6 (the orphan's 5 + 1).
            states = [(f["ntp.flags.li"], f["ntp.stratum"]) for f in requests]
            self.assertEqual(states[0][0], "3", states)
            self.assertIn(("0", "6"), states)
            self.assertEqual(set(states[states.index(("0", "6")):]), {("0", "6")}, states)


if __name__ == "__main__":
    unittest.main()
