"""varquery's ordered lists (ifstats, reslist) against the fake mode 6
server: rows by index with their items in any order, incomplete rows, an
index that jumps (the command ends, the program goes on), the address and
mask texts of the restriction list, and the signed requests."""
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6_wire as wire  # noqa: E402
from fake_mode6 import FakeServer, answer  # noqa: E402

KEYS = {1: wire.Key(1, "md5", kit.TEST_SECRET)}
IF_HEAD = ("    interface name                                        send\n"
           " #  address/broadcast     drop flag ttl mc received sent failed peers   uptime\n"
           + "=" * 78 + "\n")
RES_HEAD = "   hits    addr/prefix or addr mask\n           restrictions\n" + "=" * 78 + "\n"
IF_ROW = "%3u %-24.24s %c %4x %3d %2d %6d %6d %6d %5d %8d\n    %s\n"


def interface(i, name, addr, bcast=None, enabled=1):
    """The twelve items of interface i, and its block as varquery prints it."""
    items = {"addr": addr, "bcast": bcast, "en": str(enabled), "flags": "0x%x" % (0x19 + i),
             "mc": str(i), "name": '"%s"' % name, "pc": str(2 * i), "rx": str(100 + i),
             "tl": str(64 - i), "tx": str(200 + i), "txerr": str(i), "up": str(3600 + i)}
    text = ["%s.%d" % (k, i) + ("" if v is None else "=" + v) for k, v in items.items()]
    block = IF_ROW % (i, name, "." if enabled else "D", 0x19 + i, 64 - i, i, 100 + i, 200 + i,
                      i, 2 * i, 3600 + i, addr)
    if bcast:
        block += "    %s\n" % bcast
    return text, block


def shuffled(items, seed):
    items = list(items)
    random.Random(seed).shuffle(items)
    return items


def run(cmd, reply, more=()):
    with FakeServer("127.0.0.1", keys=KEYS, script=answer(reply, size=200)) as server:
        r = kit.varquery(*kit.key_commands(), "-c", cmd, *more, "127.0.0.1")
    return r, server


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Interfaces(unittest.TestCase):
    def test_two_complete_interfaces(self):
        i0, b0 = interface(0, "lo", "127.0.0.1:123", enabled=0)
        i1, b1 = interface(1, "ve0", "198.18.0.1:123", bcast="198.18.0.255:123")
        reply = ", ".join(shuffled(i0, 1) + ["xqz.0=12"] + shuffled(i1, 2) + ["abc.1=3"])
        r, server = run("ifstats", reply)
        self.assertEqual((r.stdout, r.stderr), (IF_HEAD + b0 + b1, ""))
        (req,) = server.requests
        self.assertEqual((req.opcode, req.data, req.mac_ok), (wire.OP_READ_ORDLIST, b"", True))

    def test_incomplete_rows(self):
        i0, _ = interface(0, "lo", "127.0.0.1:123")
        i1, b1 = interface(1, "ve0", "198.18.0.1:123")
        cases = [
            # eleven fields of index 0: the warning, then index 1 on the same line
            (i0[:11] + i1, IF_HEAD + "Warning: incomplete row with 11 (of 12) fields" + b1),
            ([], IF_HEAD + "Warning: incomplete row with 0 (of 12) fields"),
            # a name of 34 characters with its quotes is no field
            ([x for x in i0 if not x.startswith("name.")] + ['name.0="%s"' % ("n" * 32)],
             IF_HEAD + "Warning: incomplete row with 11 (of 12) fields"),
            # fields that do not parse are skipped
            (["en.0=x", "flags.0=19", "addr.0=nowhere", "up.0"],
             IF_HEAD + "Warning: incomplete row with 0 (of 12) fields"),
        ]
        for items, out in cases:
            with self.subTest(items=items[:3]):
                r, _ = run("ifstats", ", ".join(items))
                self.assertEqual((r.stdout, r.stderr), (out, ""))

    def test_numbers_the_server_left_out(self):
        # the server's interface numbers are never reused, so one that failed
        # or went away leaves a gap; a gap after a complete row (or before
        # the first field) is no jump, an index that goes back still is
        i0, b0 = interface(0, "lo", "127.0.0.1:123")
        i1, b1 = interface(1, "lo", "[::1]:123")
        i2, b2 = interface(2, "ve0", "198.18.0.1:123")
        i5, b5 = interface(5, "ve1", "198.18.1.1:123")
        cases = [
            (i0 + i2 + i5, IF_HEAD + b0 + b2 + b5, ""),
            (shuffled(i2, 3) + i5, IF_HEAD + b2 + b5, ""),
            (i2 + i1, IF_HEAD + b2,
             "received if index 1, have 12 of 12 fields for index 2, aborting.\n"),
        ]
        for items, out, err in cases:
            with self.subTest(items=items[:1]):
                r, _ = run("ifstats", ", ".join(items))
                self.assertEqual((r.stdout, r.stderr), (out, err))

    def test_index_jump_ends_the_command(self):
        i0, _ = interface(0, "lo", "127.0.0.1:123")
        i2, _ = interface(2, "ve1", "198.18.1.1:123")
        r, _ = run("ifstats", ", ".join(i0[:5] + i2), more=("-c", "version"))
        self.assertEqual(r.stderr, "received if index 2, have 5 of 12 fields for index 0, "
                                   "aborting.\n")
        self.assertEqual(r.status, 0)
        self.assertTrue(r.stdout.startswith(IF_HEAD + "varquery "), r.stdout)


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Restrictions(unittest.TestCase):
    def test_prefix_or_mask(self):
        rows = [("10.1.2.0", "255.255.255.0", 7, "ntpport kod nomodify"),
                ("10.0.0.0", "255.0.255.0", 0, None),
                ("2001:db8::", "ffff:ffff::", 12345, "ignore")]
        items = []
        for i, (addr, mask, hits, flags) in enumerate(rows):
            items += shuffled(["addr.%d=%s" % (i, addr), "mask.%d=%s" % (i, mask),
                               "hits.%d=%d" % (i, hits),
                               "flags.%d" % i + ("=" + flags if flags else "")], i)
        r, server = run("reslist", ", ".join(items))
        self.assertEqual(r.stdout, RES_HEAD +
                         "%10lu %s\n           %s\n" % (7, "10.1.2.0/24", "ntpport kod nomodify") +
                         "%10lu %s\n           %s\n" % (0, "10.0.0.0 255.0.255.0", "") +
                         "%10lu %s\n           %s\n" % (12345, "2001:db8::/32", "ignore"))
        (req,) = server.requests
        self.assertEqual((req.data, req.mac_ok), (b"addr_restrictions", True))

    def test_jump_and_long_flags(self):
        r, _ = run("reslist", "addr.0=10.0.0.0, mask.2=255.0.0.0", more=("-c", "version"))
        self.assertEqual(r.stderr, "received reslist index 2, have 1 of 4 fields for index 0, "
                                   "aborting.\n")
        self.assertTrue(r.stdout.startswith(RES_HEAD + "varquery "), r.stdout)
        # a flags text longer than 127 characters is cut to 127
        flags = " ".join(["nomodify"] * 20)
        r, _ = run("reslist", "addr.0=10.0.0.0, mask.0=255.0.0.0, hits.0=1, flags.0=" + flags)
        self.assertEqual(r.stdout.splitlines()[-1], " " * 11 + flags[:127])


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
