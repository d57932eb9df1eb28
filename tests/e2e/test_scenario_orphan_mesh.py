"""Orphan mesh: three tempod daemons on a bridge, all "tos orphan 5
orphanwait 0", each a symmetric peer of the other two with key 1, on model
clocks that start +20 ms, 0 and -20 ms from true time (the lowest address
has the +20 ms, so agreement shows the others follow it rather than the
truth).

Within 3 minutes the daemon with the lowest address sends stratum 5 with
refid 127.0.0.1, the other two send stratum 6 with that daemon's address as
refid, and their model clocks agree with its clock within 1 ms. Observed
with tshark on the bridge and the preload's truth.

All three start with a drift file of 0.000 PPM (their true frequency error),
so each slews to whatever peer it selects from its first update on.
"""
import os
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import TEMPOD, Capture, read, start_tempod, write  # noqa: E402

FIELDS = ["frame.time_epoch", "ip.src", "ip.dst", "ntp.flags.vn", "ntp.flags.li",
          "ntp.flags.mode", "ntp.stratum", "ntp.refid", "ntp.keyid"]
LOOPBACK_REFID = "7f000001"


def refid_hex(address):
    return socket.inet_aton(address).hex()


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class OrphanMesh(unittest.TestCase):
    ADDRESSES = ["198.18.0.1", "198.18.0.2", "198.18.0.3"]
    OFFSETS = [0.020, 0.0, -0.020]

    def setUp(self):
        nsrun.refuse_if_clock_capable()
        tmp = tempfile.TemporaryDirectory(prefix="tempod-mesh-")
        self.addCleanup(tmp.cleanup)
        self.net = netns.Net(tmp.name)
        self.addCleanup(self.net.close)

    def test_lowest_address_leads_the_mesh(self):
        net = self.net
        br = net.bridge()
        cap = Capture(br.host, br.dev, "bridge", FIELDS)
        hosts = []
        for i, (addr, offset) in enumerate(zip(self.ADDRESSES, self.OFFSETS)):
            h = net.host(f"d{i + 1}", offset=offset, kernel="eperm")
            br.attach(h, addr + "/24")
            write(h.path("keys"), "1 MD5 mesh-key-one\n")
            hosts.append(h)
        start = time.time()
        logs = []
        for h, addr in zip(hosts, self.ADDRESSES):
            peers = [f"peer {other} key 1 minpoll 3 maxpoll 4"
                     for other in self.ADDRESSES if other != addr]
            _, log = start_tempod(h, ["tos orphan 5 orphanwait 0", f"keys {h.path('keys')}",
                                      "trustedkey 1"] + peers, "0.000")
            logs.append(log)
            # Each daemon polls its first peer in its first second, every
            # 8 or 16 s after: two daemons started a few ms apart send to
            # each other within the time either takes to read the other's
            # packet on a loaded machine, so every packet carries a stale
            # origin and the pair never becomes reachable. A third of a
            # second apart, their one-second ticks never meet.
            time.sleep(0.35)
        leader, followers = self.ADDRESSES[0], self.ADDRESSES[1:]

        def latest(address):
            rows = [r for r in cap.rows() if r["ip.src"] == address and r["t"] >= start]
            return rows[-1] if rows else None

        def state():
            last = {a: latest(a) for a in self.ADDRESSES}
            if any(r is None for r in last.values()):
                return None
            strata = {a: (r["ntp.stratum"], r["ntp.refid"]) for a, r in last.items()}
            theta = [h.theta() for h in hosts]
            return strata, theta

        def settled():
            s = state()
            if s is None:
                return None
            strata, theta = s
            ok = strata[leader] == ("5", LOOPBACK_REFID) and \
                all(strata[f] == ("6", refid_hex(leader)) for f in followers) and \
                all(abs(t - theta[0]) < 1e-3 for t in theta[1:])
            return s if ok else None

        def wire():
            seen = {}
            for r in cap.rows():
                if r["t"] >= start:
                    key = (r["ip.src"], r["ip.dst"])
                    seen[key] = seen.get(key, 0) + 1
            return seen

        result = netns.wait_for(settled, start + 180 - time.time(), 2.0)
        self.assertIsNotNone(result, f"after 3 minutes: {state()}\non the wire: {wire()}\n" +
                             "\n".join(read(log)[-1500:] for log in logs))
        self.assertLessEqual(time.time() - start, 185)

        rows = [r for r in cap.rows() if r["t"] >= start]
        # symmetric active, version 4, key 1, both ways between every pair
        pairs = {(r["ip.src"], r["ip.dst"]) for r in rows}
        for a in self.ADDRESSES:
            for b in self.ADDRESSES:
                if a != b:
                    self.assertIn((a, b), pairs)
        self.assertEqual({(r["ntp.flags.vn"], r["ntp.flags.mode"], r["ntp.keyid"]) for r in rows},
                         {("4", "1", "00000001")})
        # once an orphan, the leader never followed anyone
        led = [r for r in rows if r["ip.src"] == leader]
        first = next(i for i, r in enumerate(led) if r["ntp.stratum"] == "5")
        self.assertEqual({(r["ntp.stratum"], r["ntp.refid"], r["ntp.flags.li"])
                          for r in led[first:]}, {("5", LOOPBACK_REFID, "0")})


if __name__ == "__main__":
    unittest.main()
