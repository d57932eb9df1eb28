"""privctl's configuration requests against older servers, scripted: one
that refuses the 168- and 144-octet association items with a format error
and takes the 16-octet one, and one of implementation 2 (error 1 to
implementation 3) that keeps the restriction it is given and lists it in
its own 16-octet records."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode7_wire as w  # noqa: E402
from fake_mode7 import FakeServer  # noqa: E402

HOST = "127.0.0.1"
KEYS = {1: ("md5", kit.TEST_SECRET.encode())}


def oldest_items_only(req, index):
    """Error 3 to the larger association items, an empty acknowledgement
    otherwise."""
    if req.reqcode == w.REQ_CONFIG and req.itemsize in (168, 144):
        return [w.error(req, w.ERR_FMT)]
    return w.packets(req, [])


class Implementation2:
    """A server of implementation 2: error 1 to implementation 3; the
    restrictions it is given (12-octet items) listed back as its 16-octet
    restriction records."""

    def __init__(self):
        self.entries = []

    def __call__(self, req, index):
        if req.impl != w.IMPL_XNTPD_OLD:
            return [w.error(req, w.ERR_IMPL)]
        if req.reqcode == w.REQ_RESADDFLAGS and req.itemsize == 12:
            self.entries.append(req.items[:12])
            return w.packets(req, [])
        if req.reqcode == w.REQ_GET_RESTRICT:
            records = []
            for item in self.entries:
                addr, mask, flags, mflags = struct.unpack("!4s4sHH", item)
                records.append(addr + mask + struct.pack("!IHH", 0, flags, mflags))
            return w.packets(req, records)
        return [w.error(req, w.ERR_REQ)]


@unittest.skipUnless(os.path.exists(kit.PRIVCTL), "privctl not built")
class OlderServers(unittest.TestCase):
    def test_format_errors_end_in_the_oldest_association_item(self):
        with FakeServer(HOST, keys=KEYS, script=oldest_items_only) as server:
            r = kit.privctl(*kit.key_commands(1), "-c", "addserver 10.1.1.1", HOST)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout, "***Retrying command with old conf_peer size\ndone!\n")
        self.assertEqual(r.stderr,
                         "***Warning changing to older implementation\n"
                         "***Warning changing the request packet size from 160 to 48\n"
                         "***Server reports a format error in the received packet "
                         "(shouldn't happen)\n")
        # the transport's size fallback comes first, then the 16-octet item
        self.assertEqual([(q.impl, len(q.raw) - 20, q.itemsize) for q in server.requests],
                         [(3, 192, 168), (2, 160, 144), (2, 48, 144), (2, 48, 16)])
        last = server.requests[-1]
        self.assertEqual((last.nitems, last.mac_ok), (1, True))
        self.assertEqual(last.items, bytes([10, 1, 1, 1, 3, 3, 6, 10]) + bytes(8))

    def test_implementation_2_takes_its_own_restriction_bits(self):
        server_script = Implementation2()
        with FakeServer(HOST, keys=KEYS, script=server_script) as server:
            r = kit.privctl(*kit.key_commands(1), "-c", "restrict 10.0.0.0 255.0.0.0 noquery",
                            "-c", "reslist", HOST)
            self.assertEqual((r.status, r.stderr), (0, ""))
            self.assertEqual([(q.impl, q.reqcode, q.itemsize) for q in server.requests],
                             [(3, 17, 48), (2, 17, 12), (2, 16, 0)])
            # noquery is 0x0008 to this server, and its list reads it back
            self.assertEqual(server.requests[1].items,
                             bytes([10, 0, 0, 0, 255, 0, 0, 0, 0, 0x08, 0, 0]))
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0], "done!")
            self.assertEqual(lines[-1], "10.0.0.0        255.0.0.0               0  noquery")

            # a name that implementation 2 lacks: refused after the fallback
            r = kit.privctl(*kit.key_commands(1), "-c", "restrict 10.0.0.0 255.0.0.0 kod", HOST)
            self.assertEqual((r.status, r.stdout, r.stderr), (0, "Unknown flag kod\n", ""))
            self.assertEqual([(q.impl, q.reqcode) for q in server.requests[3:]], [(3, 17)])


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
