"""The daemon answers a client request: tempod -n with an empty
configuration, on the model clock, in a private network namespace with
loopback up. A scapy mode 3 request to 127.0.0.1:123 gets exactly one
reply, which scapy and tshark (capturing on lo) decode as version 4, mode 4,
leap 3, stratum 0, refid "INIT", its origin the request's transmit time."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402
from daemon import LIMITED, read, wait_for  # noqa: E402

from scapy.layers.ntp import NTPHeader  # noqa: E402

TEMPOD = nsrun.program("tempod/tempod")


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class ServerReply(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tempod-xmit-")
        self.procs = nsrun.Procs()

    def tearDown(self):
        self.procs.stop_all()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_one_reply_to_a_client_request(self):
        d = self.dir
        open(os.path.join(d, "empty.conf"), "w").close()
        log = os.path.join(d, "log")
        pcap = os.path.join(d, "lo.pcap")
        cap = self.procs.start(["tshark", "-i", "lo", "-f", "udp port 123", "-w", pcap, "-q"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        model = nsrun.ModelClock(d)
        daemon = self.procs.start(LIMITED + [TEMPOD, "-n", "-c", d + "/empty.conf",
                                             "-f", d + "/drift", "-s", d + "/",
                                             "-p", d + "/pid", "-l", log],
                                  model=model, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.assertTrue(wait_for(lambda: "Listen normally on" in read(log) and
                                 "127.0.0.1" in read(log), 10), read(log))
        time.sleep(1.0)  # into the main loop; tshark running
        req = NTPHeader(leap=0, version=4, mode=3, stratum=0, poll=6, precision=-20,
                        id="0.0.0.0", orig=0, recv=0, sent=3942000000.5)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 40123))
        s.settimeout(5)
        s.sendto(bytes(req), ("127.0.0.1", 123))
        data, src = s.recvfrom(2048)
        s.settimeout(2)
        extra = []
        try:
            while True:
                extra.append(s.recvfrom(2048))
        except socket.timeout:
            pass
        s.close()
        self.assertEqual(extra, [])
        self.assertEqual(src, ("127.0.0.1", 123))
        self.assertEqual(len(data), 48)
        r = NTPHeader(data)
        self.assertEqual((r.version, r.mode, r.leap, r.stratum), (4, 4, 3, 0))
        self.assertEqual(data[12:16], b"INIT")
        self.assertEqual(r.orig, req.sent)
        time.sleep(0.5)
        self.procs.stop(cap, timeout=5)
        self.procs.stop(daemon, timeout=5)
        out = subprocess.run(
            ["tshark", "-r", pcap, "-Y", "ntp.flags.mode == 4", "-T", "fields",
             "-e", "ntp.flags.vn", "-e", "ntp.flags.mode", "-e", "ntp.flags.li",
             "-e", "ntp.stratum", "-e", "ntp.refid"],
            capture_output=True, text=True, timeout=60).stdout.split("\n")
        rows = [l.split("\t") for l in out if l.strip()]
        self.assertEqual(len(rows), 1, out)
        vn, mode, li, stratum, refid = rows[0]
        self.assertEqual((vn, mode, li, stratum), ("4", "4", "3", "0"))
        self.assertEqual(bytes.fromhex(refid.replace(":", "")), b"INIT")


if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
