"""privctl's configuration requests against the scripted mode 7 fake server,
which acknowledges each with an empty response: the requests as tshark
decodes them from the loopback capture, signed with an MD5 key (the fake
server checks every MAC with hashlib); the items tshark misreads (the
restriction item's flags, key id items) read back with scapy and struct;
and the words refused before anything is sent (the server counts no
datagram)."""
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode7_wire as w  # noqa: E402
from fake_mode7 import FakeServer, by_request  # noqa: E402
from scapy.layers.ntp import NTPConfRestrict  # noqa: E402

HOST = "127.0.0.1"
KEYS = {1: ("md5", kit.TEST_SECRET.encode())}
CHANGES = (w.REQ_CONFIG, w.REQ_UNCONFIG, w.REQ_SET_SYS_FLAG, w.REQ_CLR_SYS_FLAG,
           w.REQ_RESADDFLAGS, w.REQ_RESSUBFLAGS, w.REQ_UNRESTRICT, w.REQ_RESET_STATS,
           w.REQ_RESET_PEER, w.REQ_REREAD_KEYS, w.REQ_TRUSTKEY, w.REQ_UNTRUSTKEY,
           w.REQ_ADD_TRAP, w.REQ_CLR_TRAP, w.REQ_REQUEST_KEY, w.REQ_CONTROL_KEY,
           w.REQ_SET_CLKFUDGE)
ACKNOWLEDGE = by_request({code: [] for code in CHANGES})

P = "ntp.priv.mode7."
FIELDS = ["ntp.priv.reqcode", P + "address", P + "hmode", P + "version", P + "minpoll",
          P + "maxpoll", "ntp.priv.config.flags", "ntp.keyid", P + "sys.flags", P + "ipv6_flag",
          P + "address6", P + "local_address", P + "trap_address", P + "trap_port", P + "which",
          P + "fudgeval_flags", P + "ttl"]

# command -> the fields tshark decodes from its request (every occurrence,
# joined by "|"; the last key id is the MAC's)
VECTORS = [
    ("addserver 10.1.1.1 prefer iburst",
     {"ntp.priv.reqcode": "10", P + "address": "10.1.1.1", P + "hmode": "3", P + "version": "3",
      P + "minpoll": "6", P + "maxpoll": "10", "ntp.priv.config.flags": "0x0a",
      "ntp.keyid": "00000000|00000001", P + "ttl": "0", P + "ipv6_flag": "0"}),
    ("addpeer 10.1.1.1 5 4",
     {P + "hmode": "1", P + "version": "4", "ntp.priv.config.flags": "0x01",
      "ntp.keyid": "00000005|00000001"}),
    ("addrefclock 127.127.20.0 7 prefer",
     {P + "address": "127.127.20.0", P + "hmode": "3", "ntp.priv.config.flags": "0x02",
      P + "ttl": "7"}),
    ("enable ntp kernel", {"ntp.priv.reqcode": "12", P + "sys.flags": "0x0000000c"}),
    ("addtrap 10.1.1.1",
     {"ntp.priv.reqcode": "30", P + "trap_address": "10.1.1.1", P + "trap_port": "18447",
      P + "local_address": "0.0.0.0", P + "ipv6_flag": "0"}),
    ("fudge 127.127.20.0 flags 1f",
     {"ntp.priv.reqcode": "37", P + "address": "127.127.20.0", P + "which": "5",
      P + "fudgeval_flags": "15"}),
    ("unconfig 10.1.1.1 ::1",
     {"ntp.priv.reqcode": "11", P + "address": "10.1.1.1|0.0.0.0", P + "ipv6_flag": "0|1",
      P + "address6": "::|::1"}),
    ("requestkey 7", {"ntp.priv.reqcode": "32", "ntp.keyid": "00000007|00000001"}),
]


def commands(cmds):
    return [x for c in cmds for x in ("-c", c)]


@unittest.skipUnless(os.path.exists(kit.PRIVCTL), "privctl not built")
class AgainstFakeServer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="query-config-")
        self.addCleanup(self.tmp.cleanup)

    def test_requests_as_tshark_decodes_them(self):
        with kit.nsrun.Procs() as procs, FakeServer(HOST, keys=KEYS, script=ACKNOWLEDGE) as server:
            cap, pcap = kit.capture_lo(procs, self.tmp.name)
            r = kit.privctl(*kit.key_commands(1), *commands(c for c, _ in VECTORS), HOST)
            self.assertEqual((r.status, r.stdout, r.stderr), (0, "done!\n" * len(VECTORS), ""))
            self.assertEqual([(q.mac_ok, q.mac_form, len(q.raw)) for q in server.requests],
                             [(True, "fixed", 212)] * len(VECTORS))
            rows = kit.captured_rows(pcap, "ntp.priv.flags.r == 0", FIELDS, len(VECTORS))
            procs.stop(cap)
        self.assertEqual(len(rows), len(VECTORS))
        for (command, want), row in zip(VECTORS, rows):
            got = dict(zip(FIELDS, [v.replace(",", "|") for v in row] + [""] * len(FIELDS)))
            with self.subTest(command=command):
                self.assertEqual({k: got[k] for k in want}, want)

    def test_items_tshark_misreads(self):
        """tshark reads a restriction item's access flags as a peer limit and
        its match flags as restriction flags, and key id items little-endian:
        scapy and struct read them here."""
        cmds = ["restrict 0.0.0.0 255.255.255.0 ignore",
                "delrestrict 10.0.0.0 255.0.0.0 ntpport", "trustedkey 5 6"]
        with FakeServer(HOST, keys=KEYS, script=ACKNOWLEDGE) as server:
            r = kit.privctl(*kit.key_commands(1), *commands(cmds), HOST)
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "done!\n" * 3, ""))
        restrict, delrestrict, trusted = server.requests
        self.assertEqual((restrict.reqcode, restrict.nitems, restrict.itemsize),
                         (w.REQ_RESADDFLAGS, 1, 48))
        item = NTPConfRestrict(restrict.items)
        self.assertEqual((item.addr, item.mask, int(item.flags), item.m_flags, item.v6_flag),
                         ("0.0.0.0", "0.0.0.0", 0x0001, 0, 0))
        self.assertEqual(delrestrict.reqcode, w.REQ_UNRESTRICT)
        item = NTPConfRestrict(delrestrict.items)
        self.assertEqual((item.addr, item.mask, int(item.flags), item.m_flags),
                         ("10.0.0.0", "255.0.0.0", 0, 0x2000))
        self.assertEqual((trusted.reqcode, trusted.nitems, trusted.itemsize),
                         (w.REQ_TRUSTKEY, 2, 8))
        self.assertEqual(struct.unpack("!QQ", trusted.items), (5, 6))
        self.assertTrue(all(q.mac_ok for q in server.requests))

    def test_refused_words_send_nothing(self):
        cases = [
            ("addpeer 10.1.1.1 5 4 6", "*** '6' not understood\n", ""),
            ("addpeer 10.1.1.1 minpoll 8 maxpoll 6", "***min/max-poll must be within 3..17\n", ""),
            ("addrefclock 127.127.20.0 7 keyid 3", "*** 'keyid' not understood\n", ""),
            ("addrefclock 127.127.20.0 keyid 3", "", "***Illegal integer value keyid\n"),
            ("restrict 10.0.0.0 255.0.255.0 noquery", "Invalid mask 255.0.255.0\n", ""),
            ("delrestrict 10.0.0.0 255.0.0.0 ignore", "Flag ignore inappropriate\n", ""),
            ("enable pll", "Unknown flag pll\n", ""),
            ("reset io foo", "Flag foo unknown\nNot done due to errors\n", ""),
            ("addtrap 10.1.1.1 1234 ::1", "", "***Cannot mix IPv4 and IPv6 addresses\n"),
            ("fudge 127.127.20.0 time3 1", "", "What fudge is time3?\n"),
        ]
        with FakeServer(HOST, keys=KEYS, script=ACKNOWLEDGE) as server:
            for command, out, err in cases:
                with self.subTest(command=command):
                    r = kit.privctl(*kit.key_commands(1), "-c", command, HOST)
                    self.assertEqual((r.status, r.stdout, r.stderr), (0, out, err))
            self.assertEqual(server.requests, [])


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
