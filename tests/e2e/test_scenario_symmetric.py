"""Symmetric peers: two tempod daemons in two namespaces joined by a veth
pair peer each other (mode 1) with MD5 key 1. A is an orphan at stratum 5
on a true clock; B starts 20 ms ahead on a true frequency (drift file
"0.000"), with the kernel discipline disabled. B slews the offset away,
each update taking the newest sample, so one sample delayed on a loaded
machine does not decide where B ends.

tshark in B's namespace shows mode 1 both ways, every packet with key id 1
and an origin equal to the other side's previous transmit. B synchronises
(truth below 1 ms, stratum 6) without a step and without a kernel write; A
is never stepped and stays at stratum 5."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import ORIGIN  # noqa: E402
from scenario import (STEPS, TEMPOD, command, decode, read, start_capture,  # noqa: E402
                      stats, write, write_lines)

A, B = "198.18.0.2", "198.18.0.3"
KERNEL = ("ntp_adjtime", "adjtimex", "clock_adjtime")
FIELDS = ["_ws.col.Protocol", "ip.src", "ntp.flags.vn", "ntp.flags.mode", "ntp.flags.li",
          "ntp.stratum", ORIGIN, "ntp.xmt", "ntp.keyid"]
NULL = {"", "NULL"}            # how tshark shows a zero time stamp


def tempod(host, *lines):
    """Configure host (key 1 trusted) and return the daemon's command line."""
    write(host.path("keys"), "1 MD5 scenario-key-1\n")
    os.chmod(host.path("keys"), 0o600)
    write_lines(host.path("tempod.conf"),
                [f"keys {host.path('keys')}", "trustedkey 1"] + list(lines))
    return command(host.dir, host.path("stats"), "-n")


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class SymmetricPeers(unittest.TestCase):
    def setUp(self):
        nsrun.refuse_if_clock_capable()
        self.tmp = tempfile.TemporaryDirectory(prefix="tempod-scen-sym-")
        self.addCleanup(self.tmp.cleanup)

    def test_peers_authenticate_and_b_follows_the_orphan(self):
        with netns.Net(self.tmp.name) as net:
            a = net.host("a", offset=0, kernel="eperm")
            b = net.host("b", offset=0.020)          # the kernel would take writes here
            _, dev = net.veth(a, A + "/24", b, B + "/24")
            da = a.start(tempod(a, "tos orphan 5 orphanwait 0",
                                f"peer {B} key 1 minpoll 3 maxpoll 4"))
            self.assertTrue(net.wait_for(lambda: f"{A}:123" in read(a.path("log")), 20),
                            read(a.path("log")))
            time.sleep(2)                            # A an orphan before B hears it
            cap, pcap = start_capture(b, dev)
            write(b.path("drift"), "0.000\n")
            db = b.start(tempod(b, f"peer {A} key 1 minpoll 3 maxpoll 4", "disable kernel",
                                "statistics loopstats peerstats", "logconfig =all"))

            # B's truth below 1 ms, and a few exchanges each way.
            def settled():
                return len(stats(b, "peerstats")) >= 4 and abs(b.theta()) < 1e-3
            self.assertTrue(net.wait_for(settled, 200, 1),
                            f"theta {b.theta()}\n{read(b.path('log'))}")
            self.assertIsNone(da.popen.poll(), read(a.path("log")))
            self.assertIsNone(db.popen.poll(), read(b.path("log")))
            cap.stop()
            db.stop()
            da.stop()

            frames = decode(pcap, FIELDS)
            both = {f["ip.src"] for f in frames}
            self.assertEqual(both, {A, B}, frames)
            last = {}                                # each side's latest transmit
            for f in frames:
                self.assertEqual((f["_ws.col.Protocol"], f["ntp.flags.vn"], f["ntp.flags.mode"]),
                                 ("NTP", "4", "1"), f)
                self.assertEqual(int(f["ntp.keyid"] or "-1", 16), 1, f)   # shown as hex octets
                other = B if f["ip.src"] == A else A
                if other in last:
                    self.assertEqual(f[ORIGIN], last[other], f)
                else:
                    self.assertIn(f[ORIGIN], NULL, f)
                last[f["ip.src"]] = f["ntp.xmt"]
            # A: stratum 5 throughout; B: stratum 6 once synchronised.
            self.assertEqual({(f["ntp.flags.li"], f["ntp.stratum"])
                              for f in frames if f["ip.src"] == A}, {("0", "5")}, frames)
            states = [(f["ntp.flags.li"], f["ntp.stratum"]) for f in frames if f["ip.src"] == B]
            self.assertIn(("0", "6"), states)
            self.assertEqual(set(states[states.index(("0", "6")):]), {("0", "6")}, states)
            # B's peer: configured, authenticated, reachable, system peer.
            highs = [int(r[3], 16) >> 8 for r in stats(b, "peerstats") if r[2] == A]
            self.assertIn(0xf6, highs)
            self.assertEqual(set(highs[highs.index(0xf6):]), {0xf6}, highs)

            # Neither clock stepped; B slewed through adjtime, never the kernel.
            for host in (a, b):
                self.assertEqual([r for r in host.clock.log() if r["call"] in STEPS], [],
                                 host.name)
            self.assertEqual([r for r in b.clock.log() if r["call"] in KERNEL
                              and r.get("args", {}).get("modes", 0)], [])
            # B synchronised without a step, and without a leap second (it has no
            # leap file) on the way.
            log = read(b.path("log"))
            self.assertIn("clock_sync", log)
            self.assertNotIn("clock_step", log)
            self.assertNotIn("leap_event", log)


if __name__ == "__main__":
    unittest.main()
