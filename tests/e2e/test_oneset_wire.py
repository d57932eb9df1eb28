"""oneset's requests on the wire, as tshark decodes them on the client's
link (runs with -q against chrony at 198.18.0.2): the header fields, the
version of -o, the MACs of keys 1 (MD5) and 2 (SHA1) checked with hashlib,
no MAC for a key the file lacks, and the authentication delay of -e in the
transmit time stamp."""
import hashlib
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402
from oneset_e2e import ONESET, set_up_class  # noqa: E402

FIELDS = ["frame.time_epoch", "udp.payload", "ntp.flags.li", "ntp.flags.vn", "ntp.flags.mode",
          "ntp.stratum", "ntp.ppoll", "ntp.precision", "ntp.rootdelay", "ntp.rootdispersion",
          "ntp.keyid", "ntp.mac"]
SECRETS = {1: ("md5", b"abcdefgh"),
           2: ("sha1", bytes.fromhex("0102030405060708090a0b0c0d0e0f1011121314"))}
NTP_EPOCH = 2208988800


@unittest.skipUnless(os.path.exists(ONESET), "oneset not built")
class OnTheWire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "wire")
        scenario.chrony_server(cls.cli, cls.srv)

    def capture(self, name):
        pcap = self.cli.path(name + ".pcap")
        return scenario.capture_probed(self.cli, pcap, self.dev, scenario.SERVER4), pcap

    def run_ok(self, args):
        r = self.os.run(["-q", "-p", "1"] + args + ["198.18.0.2"])
        self.assertEqual(r.status, 0, r.text())
        return r

    def test_the_request_fields_and_the_version(self):
        cap, pcap = self.capture("fields")
        self.run_ok([])
        self.run_ok(["-o", "3"])
        rows = scenario.client_requests(cap, pcap, FIELDS, 2)
        self.assertEqual([row["ntp.flags.vn"] for row in rows], ["4", "3"], rows)
        for row in rows:
            self.assertEqual((row["ntp.flags.li"], row["ntp.flags.mode"], row["ntp.stratum"],
                              row["ntp.ppoll"], row["ntp.precision"], row["ntp.rootdelay"],
                              row["ntp.rootdispersion"]),
                             ("3", "3", "0", "3", "250", "65536", "65536"), row)
            payload = bytes.fromhex(row["udp.payload"])
            self.assertEqual(len(payload), 48)
            self.assertEqual(payload[12:40], bytes(28), row)

    def test_signed_requests(self):
        cap, pcap = self.capture("macs")
        # (-e 0.5 puts the origin half a second ahead of chrony's receive
        # time: the delay comes out negative, the sample empty)
        for args in (["-a", "1"], ["-a", "2"], ["-a", "9"], ["-a", "1", "-e", "0.5"]):
            self.os.run(["-q", "-p", "1", "-k", self.os.keys] + args + ["198.18.0.2"])
        rows = scenario.client_requests(cap, pcap, FIELDS, 4)
        self.assertEqual([len(bytes.fromhex(row["udp.payload"])) for row in rows],
                         [68, 72, 48, 68], rows)
        for row, key in zip(rows, (1, 2)):
            payload = bytes.fromhex(row["udp.payload"])
            self.assertEqual(row["ntp.keyid"], f"{key:08x}")
            digest, secret = SECRETS[key]
            self.assertEqual(row["ntp.mac"], hashlib.new(digest, secret + payload[:48]).hexdigest())
        # -e 0.5: the transmit time stamp half a second after the frame left
        delayed = bytes.fromhex(rows[3]["udp.payload"])
        sec, frac = struct.unpack("!II", delayed[40:48])
        xmt = sec - NTP_EPOCH + frac / 2**32
        self.assertAlmostEqual(xmt - float(rows[3]["frame.time_epoch"]), 0.5, delta=0.05)


if __name__ == "__main__":
    unittest.main()
