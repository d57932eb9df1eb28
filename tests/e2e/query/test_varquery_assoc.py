"""varquery's association commands and peers billboards against the fake
mode 6 server: the status table (printed by Python's % of the same
format), which entries the short forms leave out, the tally characters,
billboard lines byte for byte against goldens (times sent relative to the
pinned epoch of varquery's model clock), the family switch, two servers
with the server column, and malformed association lists."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6_wire as wire  # noqa: E402
from fake_mode6 import (FakeServer, answer, assoc_list, by_opcode, ntp_hex,  # noqa: E402
                        ntp_seconds, variables)

NOW = ntp_seconds(kit.EPOCH)

# (ID, status, variables) of the fake server's associations
ASSOCS = [
    (101, 0x9614, "srcadr=198.51.100.1, srcport=123, dstadr=198.51.100.200, hmode=3, "
                  "refid=GPS, stratum=1, hpoll=6, ppoll=10, reach=0xff, delay=1.250, "
                  "offset=-0.500, jitter=0.125, rec=%s, reftime=%s"
                  % (ntp_hex(NOW - 3000), ntp_hex(NOW - 3010))),
    (102, 0x9424, "srcadr=198.51.100.2, dstadr=198.51.100.200, hmode=3, refid=127.127.20.0, "
                  "stratum=2, hpoll=8, ppoll=8, reach=0x7f, delay=20.000, offset=3.125, "
                  "jitter=1.5, rootdisp=9.0, rec=%s" % ntp_hex(NOW - 200000)),
    (103, 0x8011, "srcadr=127.127.1.0, dstadr=127.0.0.1, hmode=3, refid=LOCL, stratum=3, "
                  "hpoll=-2, ppoll=4, reach=0x00, rec=%s" % ntp_hex(NOW - 400000)),
    (104, 0x0000, "srcadr=198.51.100.4, dstadr=198.51.100.200, hmode=4, refid=0.0.0.0, "
                  "stratum=16, hpoll=10, ppoll=10, dispersion=16000.0, reftime=0x00000000.00000000"),
    (105, 0x953a, 'srcadr=2001:db8::99, srchost="ntp6.example", dstadr=2001:db8::1234:5678, '
                  "hmode=1, refid=198.51.100.9, stratum=2, hpoll=7, ppoll=6, reach=0x1, "
                  "delay=0.5, offset=0.25, jitter=0.01, rec=%s" % ntp_hex(NOW - 10)),
]
STATUS_FORMAT = "%3d %5u  %04x   %3.3s  %4s  %4.4s %9.9s %11s %2lu"


def fake(assocs=ASSOCS, address="127.0.0.1"):
    table = {assid: (status, text) for assid, status, text in assocs}
    return FakeServer(address, script=by_opcode({
        wire.OP_READSTAT: answer(assoc_list(*[(a, s) for a, s, _ in assocs])),
        wire.OP_READVAR: variables(table)}))


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Associations(unittest.TestCase):
    def test_status_table_and_the_entries_each_form_shows(self):
        with fake():
            r = kit.varquery("-c", "associations", "-c", "lassociations", "-c", "passociations",
                             "127.0.0.1")
        self.assertEqual((r.status, r.stderr), (0, ""))
        head = ["", "ind assid status  conf reach auth condition  last_event cnt",
                "=" * 59]
        rows = [
            (1, 101, 0x9614, "yes", "yes", "none", "sys.peer", "reachable", 1),
            (2, 102, 0x9424, "yes", "yes", "none", "candidate", "reachable", 2),
            (3, 103, 0x8011, "yes", "no", "none", "reject", "mobilize", 1),
            (4, 104, 0x0000, "no", "no", "none", "reject", "", 0),
            (5, 105, 0x953a, "yes", "yes", "none", "backup", "sys_peer", 3),
        ]
        lines = [(STATUS_FORMAT % row).rstrip() for row in rows]
        short = head + lines[:3] + lines[4:]
        self.assertEqual(r.stdout.split("\n"), short + head + lines + short + [""])

    def test_system_peer_in_the_table_and_the_billboard(self):
        with fake([(12345, 0x9614, ASSOCS[0][2])]):
            r = kit.varquery("-c", "associations", "-c", "peers", "127.0.0.1")
        lines = r.stdout.splitlines()
        self.assertEqual(lines[3], "  1 12345  9614   yes   yes  none  sys.peer   reachable  1")
        self.assertEqual(lines[3], STATUS_FORMAT % (1, 12345, 0x9614, "yes", "yes", "none",
                                                    "sys.peer", "reachable", 1))
        self.assertEqual(lines[6][0], "*")

    def test_status_words_decoded(self):
        # broadcast, authentication, the version 1 conditions
        assocs = [(12345, 0x9614, ""), (7, 0xe800, ""), (8, 0xd000 | 0x0300, ""),
                  (9, 0xc000, ""), (10, 0x8c00, ""), (11, 0x8800, "")]
        with fake(assocs):
            r = kit.varquery("-c", "lassociations", "-c", "ntpversion 1", "-c", "lpassociations",
                             "127.0.0.1")
        self.assertEqual(r.stderr, "")
        lines = r.stdout.splitlines()
        self.assertEqual(lines[3:9], [(STATUS_FORMAT % row).rstrip() for row in [
            (1, 7, 0xe800, "yes", "none", "yes", "reject", "", 0),
            (2, 8, 0xd300, "yes", "yes", "bad", "outlyer", "", 0),
            (3, 9, 0xc000, "yes", "no", "bad", "reject", "", 0),
            (4, 10, 0x8c00, "yes", "none", "none", "candidate", "", 0),
            (5, 11, 0x8800, "yes", "none", "none", "reject", "", 0),
            (6, 12345, 0x9614, "yes", "yes", "none", "sys.peer", "reachable", 1)]])
        # version 1: the low two bits, with insane and hi_disp by bits 0x08 and 0x04
        self.assertEqual([line[34:43].strip() for line in lines[12:18]],
                         ["hi_disp", "sys_peer", "insane", "", "hi_disp", "sync_cand"])

    def test_malformed_and_empty_lists(self):
        cases = [
            (b"\0\1\x96\x14\0\2", "", "***Server returned 6 octets, should be multiple of 4\n"),
            (b"", "No association ID's returned\n", ""),
        ]
        for data, out, err in cases:
            with self.subTest(data=data), \
                    FakeServer("127.0.0.1", script=answer(data)):
                r = kit.varquery("-c", "associations", "-c", "passociations", "127.0.0.1")
            self.assertEqual((r.stdout, r.stderr), (out + "No association ID's in list\n", err))

    def test_3000_associations_fill_and_grow_the_cache(self):
        pairs = [(i, 0x8000 | (i & 0xff)) for i in range(3000, 0, -1)]
        data = assoc_list(*pairs)
        with FakeServer("127.0.0.1", script=answer(data, size=468)) as server:
            r = kit.varquery("-c", "lassociations", "127.0.0.1")
        self.assertEqual(len(server.requests), 1)
        self.assertEqual(len(data) // 468 + 1, 26)
        lines = r.stdout.splitlines()[3:]
        self.assertEqual(len(lines), 3000, r.stderr)
        self.assertEqual([int(line.split()[1]) for line in lines], list(range(1, 3001)))
        self.assertEqual(lines[2999].split()[:3], ["3000", "3000", "80b8"])


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Billboards(unittest.TestCase):
    def test_billboards_match_their_goldens(self):
        with fake():
            for cmd, golden in (("peers", "peers.txt"), ("lpeers", "lpeers.txt"),
                                ("opeers", "opeers.txt"), ("lopeers", "lopeers.txt"),
                                ("peers -4", "peers_4.txt")):
                with self.subTest(cmd=cmd):
                    r = kit.varquery("-c", cmd, "127.0.0.1")
                    self.assertEqual((r.status, r.stderr), (0, ""))
                    kit.assert_golden(self, r.stdout, "varquery", golden)

    def test_values_that_do_not_decode_keep_their_defaults(self):
        junk = [(201, 0x9614, 'srcadr=%s, dstadr=nowhere, srchost="", hpoll=-1, ppoll=-7, '
                              "stratum=abc, reach=0x3, delay=zz, rec=later" % ("1" * 90))]
        with fake(junk):
            r = kit.varquery("-c", "peers", "127.0.0.1")
        self.assertEqual(r.stderr, "malformed srcadr=%s\nmalformed dstadr=nowhere\n" % ("1" * 90))
        self.assertEqual(r.stdout.splitlines()[2],
                         "*0.0.0.0         0.0.0.0          0 ?    -    8    3    0.000    0.000"
                         "   0.000")

    def test_two_servers_keep_the_server_column(self):
        with fake(address="127.0.0.2"), fake(address="127.0.0.3"):
            one = kit.varquery("-c", "peers", "-c", "opeers", "127.0.0.2")
            two = kit.varquery("-c", "peers", "-c", "opeers", "127.0.0.2", "127.0.0.3")
        self.assertEqual(two.stderr, "")
        single = one.stdout.splitlines()
        n = len(single) // 2
        width = len("127.0.0.2")
        # peers: the local address cut to the column keeping its low end; opeers: the server
        local = ["_.100.200", "_.100.200", "127.0.0.1", "_234:5678"]
        expected = []
        for host in ("127.0.0.2", "127.0.0.3"):
            for layout, head, column in ((single[:n], "server (local)", local),
                                         (single[n:], "server", [host] * 4)):
                expected.append("%-*.*s " % (width, width, head) + layout[0])
                expected.append("=" * (width + 1) + layout[1])
                expected += ["%-*s " % (width, c) + line for c, line in zip(column, layout[2:])]
        self.assertEqual(two.stdout.splitlines(), expected)


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
