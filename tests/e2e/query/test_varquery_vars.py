"""varquery's variable commands against the fake mode 6 server, which
records every request: the user's variable list, reads of system, peer and
clock variables with and without names (and --old-rv), reads over a range
of associations, writes signed with the test key (checked with hashlib),
invalid association IDs that send nothing, and a list too long for one
request."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6_wire as wire  # noqa: E402
from fake_mode6 import FakeServer, answer, assoc_list, by_opcode, variables  # noqa: E402

KEYS = {1: wire.Key(1, "md5", kit.TEST_SECRET)}
SYS = (0x0615, 'version="tempod 0.1.0 (fake)", leap=0, stratum=2')
PEERS = {3: (0x9614, "srcadr=198.51.100.3, stratum=1"), 5: (0x9414, "srcadr=198.51.100.5"),
         9: (0x9314, "srcadr=198.51.100.9")}


def fake(**kw):
    """Association list 3, 5, 9; variables of the system and of each peer;
    clock variables of association 3; writes answered without data."""
    table = {0: SYS, **PEERS}
    return FakeServer("127.0.0.1", keys=KEYS, script=by_opcode({
        wire.OP_READSTAT: answer(assoc_list(*[(a, s) for a, (s, _) in PEERS.items()])),
        wire.OP_READVAR: variables(table),
        wire.OP_READCLOCK: variables({3: (0x0101, 'name="SHM(0)", timecode=""')}),
        wire.OP_WRITEVAR: answer(""),
    }), **kw)


def reads(server, opcode=wire.OP_READVAR):
    return [(r.associd, r.data) for r in server.requests if r.opcode == opcode]


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Variables(unittest.TestCase):
    def test_user_list_editing(self):
        r = kit.varquery("-c", "showvars", "-c", "addvars a,b=2", "-c", "showvars",
                         "-c", "addvars b", "-c", "showvars", "-c", "rmvars c,a",
                         "-c", "showvars", "-c", "clearvars", "-c", "showvars", "127.0.0.1")
        self.assertEqual(r.stdout, "No variables on list\na\nb=2\na\nb\nb\nNo variables on list\n")
        self.assertEqual(r.stderr, "Variable `c' not found\n")

    def test_list_full_at_the_65th_name_and_cut_to_one_request(self):
        names = ",".join("var%02d" % i for i in range(65))
        with fake() as server:
            r = kit.varquery("-c", "addvars " + names, "-c", "showvars", "-c", "rl",
                             "127.0.0.1")
        self.assertEqual(r.stderr, "Variable list full\n")
        self.assertEqual(r.stdout.splitlines()[:64], ["var%02d" % i for i in range(64)])
        (assoc, data), = reads(server)
        self.assertEqual(data, ",".join("var%02d" % i for i in range(64)).encode())

        # 468 octets at most: cut after the last whole entry
        long_names = ",".join("v%02d=%s" % (i, "x" * 40) for i in range(12))
        with fake() as server:
            entries = long_names.split(",")
            kit.varquery("-c", "addvars " + ",".join(entries[:6]),
                         "-c", "addvars " + ",".join(entries[6:]), "-c", "rl", "127.0.0.1")
        (_, data), = reads(server)
        self.assertEqual(data.decode(), ",".join(entries[:10]))
        self.assertLessEqual(len(data), 468)
        self.assertGreater(len(data) + 1 + len(entries[10]), 468)

    def test_reads_with_and_without_names(self):
        with fake() as server:
            r = kit.varquery("-c", "readvar 0", "-c", "rv 0 version", "-c", "rv 3 stratum,srcadr",
                             "-c", "addvars stratum", "-c", "rl 3", "-c", "rl", "-c", "cv 3",
                             "-c", "cl 3", "127.0.0.1")
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.stdout.splitlines(), [
            "associd=0 status=0615 leap_none, sync_ntp, 1 event, clock_sync,",
            'version="tempod 0.1.0 (fake)", leap=00, stratum=2',
            'version="tempod 0.1.0 (fake)", leap=00, stratum=2',
            "srcadr=198.51.100.3, stratum=1",
            "srcadr=198.51.100.3, stratum=1",
            'version="tempod 0.1.0 (fake)", leap=00, stratum=2',
            "associd=3 status=0101 no events, clk_no_reply,",
            'name="SHM(0)", timecode=""',
            'name="SHM(0)", timecode=""'])
        self.assertEqual(reads(server), [(0, b""), (0, b"version"), (3, b"stratum,srcadr"),
                                         (3, b"stratum"), (0, b"stratum")])
        self.assertEqual(reads(server, wire.OP_READCLOCK), [(3, b""), (3, b"stratum")])

        # --old-rv: the status line even when names are asked for
        with fake():
            r = kit.varquery("--old-rv", "-c", "rv 0 version", "127.0.0.1")
        self.assertEqual(r.stdout, "associd=0 status=0615 leap_none, sync_ntp, 1 event, "
                                   'clock_sync,\nversion="tempod 0.1.0 (fake)", leap=00, stratum=2\n')

    def test_ranges_of_associations(self):
        with fake() as server:
            a = kit.varquery("-c", "addvars srcadr", "-c", "mreadlist 5 3", "127.0.0.1")
        first = reads(server)
        with fake() as server:
            b = kit.varquery("-c", "addvars srcadr", "-c", "mreadlist 3 5", "127.0.0.1")
        self.assertEqual(first, reads(server))
        self.assertEqual(first, [(3, b"srcadr"), (5, b"srcadr")])
        self.assertEqual(a.stdout, b.stdout)
        self.assertEqual(a.stdout, "srcadr=198.51.100.3, stratum=1\n\nsrcadr=198.51.100.5\n")
        with fake() as server:
            r = kit.varquery("-c", "mrv 3 9 stratum", "-c", "mrv 3 4", "-c", "rv &2",
                             "127.0.0.1")
        self.assertEqual(r.stdout.splitlines(), [
            "srcadr=198.51.100.3, stratum=1", "srcadr=198.51.100.5", "srcadr=198.51.100.9",
            "associd=5 status=9414 conf, reach, sel_candidate, 1 event, reachable,",
            "srcadr=198.51.100.5"])
        self.assertEqual(reads(server)[:3], [(3, b"stratum"), (5, b"stratum"), (9, b"stratum")])
        self.assertEqual(reads(server)[3], (5, b""))
        self.assertIn("***Association ID 4 not found in list\n", r.stderr)

    def test_invalid_association_ids_send_nothing(self):
        with fake() as server:
            r = kit.varquery("-c", "rv 70000", "-c", "pstats 0", "-c", "rl 65536", "127.0.0.1")
            self.assertEqual(server.requests, [])
        self.assertEqual(r.stderr, "***Invalid association ID 70000 specified\n"
                                   "***Invalid association ID 0 specified\n"
                                   "***Invalid association ID 65536 specified\n")
        # the range reads the association list first
        with fake() as server:
            r = kit.varquery("-c", "mreadlist 0 5", "127.0.0.1")
        self.assertEqual([q.opcode for q in server.requests], [wire.OP_READSTAT])
        self.assertEqual(r.stderr, "***Invalid association ID 0 specified\n")

    def test_writes_are_signed(self):
        with fake() as server:
            r = kit.varquery(*kit.key_commands(), "-c", "writevar 0 leap=1,stratum=3",
                             "-c", "addvars ttl=5", "-c", "writelist 9", "127.0.0.1")
        self.assertEqual(r.stdout, "done! (no data returned)\ndone! (no data returned)\n",
                         r.stderr)
        writes = [q for q in server.requests if q.opcode == wire.OP_WRITEVAR]
        self.assertEqual([(q.associd, q.data, q.keyid, q.mac_ok) for q in writes],
                         [(0, b"leap=1,stratum=3", 1, True), (9, b"ttl=5", 1, True)])


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
