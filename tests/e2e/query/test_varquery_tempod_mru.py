"""varquery's MRU list and ordered lists against a real tempod (the kit's
fixture with its orphan): sources in the MRU list from a sender of mode 3
requests on 127.0.1.k (mode 6 traffic never enters the list), the orders
and the mincount word, a list too long for one reply, and the interface
and restriction lists. What needs the daemon's nonce, MRU and ordered-list
requests skips while it answers them "unknown opcode"."""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6  # noqa: E402
import scenario  # noqa: E402
from tempod_fixture import ORPHAN, TempodCase  # noqa: E402

# k requests from 127.0.b.k for k in 1..n (b, b+1, ... past 250), each
# socket on its own port; one request at a time, the next once the
# daemon's reply to it is in. The daemon starts with ten receive buffers
# and adds more only when its main loop sees it ran short, so a burst
# loses datagrams (counted as dropped) before they reach the MRU list;
# the reply shows the request went through it.
SENDER = r"""
import socket, struct, sys
n, base = int(sys.argv[1]), int(sys.argv[2])
ports = {}
for k in range(1, n + 1):
    host = "127.0.%d.%d" % (base + (k - 1) // 250, 1 + (k - 1) % 250)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    s.settimeout(10)
    for i in range(k if n <= 20 else 1):
        stamp = struct.pack("!II", k, i + 1)   # comes back as the reply's origin
        s.sendto(bytes([0x23]) + bytes(39) + stamp, ("127.0.0.1", 123))   # version 4, mode 3
        while True:
            reply, _ = s.recvfrom(1024)   # socket.timeout ends the sender
            if len(reply) >= 48 and reply[24:32] == stamp:
                break
    ports[host] = s.getsockname()[1]
    s.close()
print(" ".join("%s:%d" % kv for kv in ports.items()))
"""
MRU_HEAD = "lstint avgint rstr r m v  count rport remote address"


def table(stdout):
    """The rows of an mrulist table: (count, mode, version, port, address)."""
    lines = stdout.splitlines()
    at = lines.index(MRU_HEAD)
    return [(int(f[6]), int(f[4]), int(f[5]), int(f[7]), f[8])
            for f in (line.split() for line in lines[at + 2:])]


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class AgainstTempodMru(TempodCase):
    LINES = ["server %s iburst" % ORPHAN]
    ORPHAN = True

    def send(self, n, base):
        """The sender's ports by address, once the daemon has answered all
        its requests. The tests share one daemon, so each has addresses
        of its own (a count takes in every request of the address)."""
        r = self.t.host.run([sys.executable, "-c", SENDER, str(n), str(base)], timeout=60,
                            model=False)
        self.assertEqual(r.status, 0, r.stderr)
        return dict(x.rsplit(":", 1) for x in r.stdout.split())

    def test_sources_counts_and_mincount(self):
        self.skip_unless_answered(mode6.OP_REQ_NONCE, "nonce")
        ports = self.send(20, 1)
        want = {"127.0.1.%d" % k: k for k in range(1, 21)}
        r = self.varquery("mrulist sort=-count")
        rows = [row for row in table(r.stdout) if row[4] in want]
        self.assertEqual([(c, a) for c, _, _, _, a in rows],
                         sorted(((n, a) for a, n in want.items()), reverse=True))
        for count, mode, version, port, addr in rows:
            self.assertEqual((mode, version, port), (3, 4, int(ports[addr])))
        r = self.varquery("mrulist mincount=10")
        self.assertEqual(len([row for row in table(r.stdout) if row[4] in want]), 11)

    def test_long_list_comes_whole_over_several_requests(self):
        self.skip_unless_answered(mode6.OP_REQ_NONCE, "nonce")
        ports = self.send(300, 2)
        r = self.varquery("mrulist", debug=True)
        addrs = {row[4] for row in table(r.stdout)}
        self.assertTrue(set(ports) <= addrs, sorted(set(ports) - addrs)[:5])
        parms = [line for line in r.stderr.splitlines() if line.startswith("READ_MRU parms: ")]
        self.assertGreater(len(parms), 1)
        self.assertTrue(any("addr.0=" in line for line in parms[1:]), parms[:3])

    def test_interface_list(self):
        self.skip_unless_answered(mode6.OP_READ_ORDLIST, "ordered list", signed=True)
        t = self.t
        # the link-local address is listened on once it has left its tentative state
        t.net.wait_for(lambda: re.search(r"Listen normally on \d+ ve0 \[fe80",
                                         scenario.read(t.log)), 20)
        r = self.varquery("ifstats")
        self.assertEqual(r.stderr, "")
        shown = r.stdout
        for link in json.loads(t.host.ip("-j", "addr")):
            for a in link.get("addr_info", []):
                text = a["local"] + ("%" + str(link["ifindex"])
                                     if a["local"].startswith("fe80") else "")
                with self.subTest(address=text):
                    self.assertIn(("[%s]:123" if ":" in text else "%s:123") % text, shown)
        self.assertIn("0.0.0.0:123", shown)
        self.assertIn("[::]:123", shown)

    def test_restriction_list(self):
        self.skip_unless_answered(mode6.OP_READ_ORDLIST, "ordered list", b"addr_restrictions",
                                  signed=True)
        r = self.varquery("reslist")
        self.assertEqual(r.stderr, "")
        lines = r.stdout.splitlines()[3:]
        addresses = [lines[i].split(None, 1)[1] for i in range(0, len(lines), 2)]
        for entry in ("0.0.0.0/0", "::/0", "127.0.0.1/32"):
            self.assertIn(entry, addresses)
        for a in ("198.18.0.1", "::1"):
            self.assertIn(a + ("/128" if ":" in a else "/32"), addresses)


if __name__ == "__main__":
    unittest.main()
