"""Broadcast on a bridge: A is an orphan (stratum 5) running
"broadcast 198.18.0.255 key 1"; B has "broadcastclient" with the same key, a
model clock +20 ms and +20 PPM off, and the drift file -20.000 (FSET).

* tshark in B's namespace shows A's mode 5 packets, version 4 with key 1,
  sent to the broadcast address;
* B answers the first broadcast with a mode 3 client volley to A (keyed,
  answered in mode 4) and from then on, for the next two broadcasts at
  least, hears only mode 5 and sends nothing;
* B's truth falls below 1 ms within 4 minutes.
"""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402
from scenario import TEMPOD, Capture, read, write  # noqa: E402

FIELDS = ["frame.time_epoch", "ip.src", "ip.dst", "ntp.flags.vn", "ntp.flags.li",
          "ntp.flags.mode", "ntp.stratum", "ntp.refid", "ntp.keyid"]
A, B, BCAST = "198.18.0.1", "198.18.0.2", "198.18.0.255"


def start_tempod(host, lines, drift=None):
    """tempod -n on the host's model clock, key 1 trusted."""
    write(host.path("keys"), "1 MD5 broadcast-key-one\n")
    return scenario.start_tempod(host, [f"keys {host.path('keys')}", "trustedkey 1"] + lines,
                                 drift)


def describe(rows):
    return "\n".join(f"{r['t']:.3f} {r['ip.src']}->{r['ip.dst']} mode {r['ntp.flags.mode']} "
                     f"stratum {r['ntp.stratum']} key {r['ntp.keyid']}" for r in rows)


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class Broadcast(unittest.TestCase):
    """One run of A and B; the checks look at it in turn while it goes on."""

    @classmethod
    def setUpClass(cls):
        nsrun.refuse_if_clock_capable()
        cls.tmp = tempfile.TemporaryDirectory(prefix="tempod-bcast-")
        cls.net = netns.Net(cls.tmp.name)
        try:
            br = cls.net.bridge()
            a = cls.net.host("a", kernel="eperm")
            cls.b = b = cls.net.host("b", offset=0.020, freq=20, kernel="eperm")
            br.attach(a, A + "/24")
            dev = br.attach(b, B + "/24")
            cls.cap = Capture(b, dev, "b", FIELDS)
            cls.start = time.time()
            _, cls.a_log = start_tempod(a, ["tos orphan 5 orphanwait 0",
                                            f"broadcast {BCAST} key 1"])
            cls.b_daemon, cls.b_log = start_tempod(b, ["broadcastclient"], "-20.000")
        except BaseException:
            cls.net.close()
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.net.close()
        finally:
            cls.tmp.cleanup()

    def logs(self):
        return f"A:\n{read(self.a_log)[-2000:]}\nB:\n{read(self.b_log)[-2000:]}"

    def test_1_broadcasts_go_to_the_broadcast_address(self):
        def broadcasts():
            rows = [r for r in self.cap.rows() if r["ntp.flags.mode"] == "5"]
            return rows if len(rows) >= 2 else None
        rows = netns.wait_for(broadcasts, self.start + 200 - time.time(), 1.0)
        self.assertTrue(rows, describe(self.cap.rows()) + "\n" + self.logs())
        for r in rows:
            self.assertEqual((r["ip.src"], r["ip.dst"], r["ntp.flags.vn"], r["ntp.stratum"],
                              r["ntp.flags.li"], r["ntp.keyid"]),
                             (A, BCAST, "4", "5", "0", "00000001"), describe(rows))

    def test_2_client_volley_then_only_broadcasts(self):
        def after_volley():
            rows = self.cap.rows()
            replies = [i for i, r in enumerate(rows) if r["ntp.flags.mode"] == "4"]
            if replies and sum(r["ntp.flags.mode"] == "5" for r in rows[replies[-1] + 1:]) >= 2:
                return rows
            return None
        rows = netns.wait_for(after_volley, self.start + 235 - time.time(), 1.0)
        self.assertTrue(rows, describe(self.cap.rows()) + "\n" + self.logs())
        # the first packet is A's broadcast; B's first is a keyed mode 3 request to A
        self.assertEqual(rows[0]["ntp.flags.mode"], "5", describe(rows))
        mine = [i for i, r in enumerate(rows) if r["ip.src"] == B]
        self.assertTrue(mine, describe(rows))
        volley = [rows[i] for i in mine]
        self.assertEqual({(r["ip.dst"], r["ntp.flags.mode"], r["ntp.keyid"]) for r in volley},
                         {(A, "3", "00000001")}, describe(rows))
        last = max(i for i, r in enumerate(rows) if r["ntp.flags.mode"] == "4")
        self.assertGreater(last, mine[-1], describe(rows))
        for r in rows[mine[0]:last + 1]:
            if r["ip.src"] == A and r["ntp.flags.mode"] == "4":
                self.assertEqual((r["ip.dst"], r["ntp.keyid"]), (B, "00000001"))
        # from the last reply on: only A's broadcasts
        self.assertEqual({(r["ip.src"], r["ip.dst"], r["ntp.flags.mode"])
                          for r in rows[last + 1:]}, {(A, BCAST, "5")}, describe(rows))
        self.assertIn("mobilize", read(self.b_log), self.logs())

    def test_3_client_truth_below_one_millisecond(self):
        synced = netns.wait_for(lambda: abs(self.b.theta()) < 1e-3,
                                self.start + 240 - time.time(), 2.0)
        self.assertTrue(synced, f"truth {self.b.theta():+.6f} s after 4 minutes\n"
                             + read(self.b.path("peerstats")) + self.logs())
        self.assertIsNone(self.b_daemon.popen.poll())


if __name__ == "__main__":
    unittest.main()
