"""The test client of mode6.py against independent decoders: its requests,
with and without an MD5 or SHA1 trailer, written to a pcap that tshark
decodes (key id and MAC where tshark finds them) and scapy reads; its MACs
equal the control-key vectors; fragments come together by offset in any
order of arrival."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mode6  # noqa: E402

from scapy.all import IP, UDP, wrpcap  # noqa: E402
from scapy.layers.ntp import NTP, NTPControl  # noqa: E402

MD5 = mode6.Key(1, "md5", "abc")
SHA1 = mode6.Key(2, "sha1", "xyz")


class Client(unittest.TestCase):
    def test_requests_as_tshark_and_scapy_read_them(self):
        reqs = [
            (mode6.request(mode6.OP_READVAR, 7, 0, b"stratum", 2), None),
            (mode6.request(mode6.OP_READVAR, 8, 3, b"leap,stratum", 4, MD5), MD5),
            (mode6.request(mode6.OP_WRITEVAR, 9, 0, b"leap=1", 4, SHA1), SHA1),
        ]
        with tempfile.TemporaryDirectory() as d:
            pcap = os.path.join(d, "requests.pcap")
            wrpcap(pcap, [IP(src="127.0.0.1", dst="127.0.0.1") / UDP(sport=40000, dport=123) / r
                          for r, _ in reqs])
            malformed = subprocess.run(["tshark", "-r", pcap, "-Y", "_ws.malformed"],
                                       capture_output=True, text=True, timeout=60).stdout
            self.assertEqual(malformed.strip(), "")
            out = subprocess.run(
                ["tshark", "-r", pcap, "-T", "fields", "-e", "ntp.flags.vn", "-e", "ntp.flags.mode",
                 "-e", "ntp.ctrl.flags2.opcode", "-e", "ntp.ctrl.sequence", "-e", "ntp.ctrl.associd",
                 "-e", "ntp.ctrl.count", "-e", "ntp.key_index", "-e", "ntp.key_signature"],
                capture_output=True, text=True, timeout=60, check=True).stdout.splitlines()
        rows = [l.split("\t") for l in out]
        self.assertEqual(len(rows), 3)
        for (req, key), row in zip(reqs, rows):
            f = mode6.decode(req)
            self.assertEqual([int(x) for x in row[:6]],
                             [f.version, 6, f.opcode, f.sequence, f.associd, f.count])
            if key is None:
                self.assertEqual(len(req), 20)
                self.assertEqual(row[6:], ["", ""])
                continue
            at = 12 + f.count + (-(12 + f.count) % 8)
            self.assertEqual(len(req), at + len(key.mac(b"")))
            self.assertEqual(int(row[6], 0), key.keyid)
            self.assertEqual(bytes.fromhex(row[7].replace(":", "")), key.mac(req[:at])[4:])
            p = NTP(req)
            self.assertIsInstance(p, NTPControl)
            self.assertEqual((p.op_code, p.sequence, p.count), (f.opcode, f.sequence, f.count))

    def test_control_key_vectors(self):
        leap1 = "2603000500000000000000066c6561703d31000000000000"
        self.assertEqual(mode6.request(mode6.OP_WRITEVAR, 5, 0, "leap=1", 4, MD5).hex(),
                         leap1 + "00000001875768c137934bfb8d8b1986b7cf32f4")
        self.assertEqual(mode6.request(mode6.OP_WRITEVAR, 5, 0, "leap=1", 4, SHA1).hex(),
                         leap1 + "0000000215a4931764bc4bb354cd169be8a20d29edd75299")
        reply = mode6.decode(bytes.fromhex(
            "e6c30005000000000000000000000001e91417ffe8457408ea4055112c0ae19a"))
        self.assertTrue(reply.error)
        self.assertEqual(reply.status >> 8, 0)
        self.assertTrue(mode6.mac_ok(reply, MD5))
        self.assertFalse(mode6.mac_ok(reply, SHA1))

    def test_fragments_join_by_offset(self):
        def frag(offset, data, more):
            return mode6.decode(struct.pack("!BBHHHHH", 0xe6, 0x82 | (0x20 if more else 0), 1, 0,
                                            0, offset, len(data)) + data + b"\0" * (-len(data) % 4))
        a, b, c = frag(0, b"x=1, ", True), frag(5, b"y=2,\r\n", True), frag(11, b"z=\"a, b\"\r\n", False)
        self.assertIsNone(mode6._complete({0: a, 11: c}))
        done = mode6._complete({11: c, 0: a, 5: b})
        r = mode6.Reply(done)
        self.assertEqual(r.text, "x=1, y=2,\r\nz=\"a, b\"\r\n")
        self.assertEqual(mode6.items(r.text), [("x", "1"), ("y", "2"), ("z", '"a, b"')])
        self.assertEqual(mode6.items("bare, v=\r\n"), [("bare", None), ("v", "")])


if __name__ == "__main__":
    unittest.main()
