"""Kiss-o'-Death, end to end, in namespaces of the test's own.

* A scapy client sends mode 3 requests 1 s apart from one address to a
  server with "restrict default limited kod" (discard average 3: head 8 s,
  limit 64 s, 5 s of bucket per request): requests 1-13 get normal replies,
  the 14th and the 23rd a "RATE" kiss, 15-22 nothing. tshark, capturing in
  the client's namespace, decodes each kiss as stratum 0, leap 3, refid
  "RATE", with origin, receive and transmit equal to the request's transmit.
* A tempod client at minpoll 3 against a server with "discard average 6"
  gets a kiss within 2 minutes, logs the peer event "rate_exceeded", and
  sends nothing for the next 120 s (its headway becomes 9 x 2^6 s).

Both servers are orphans (stratum 5) on the model clock; the two pairs run at
once, each over a veth pair of its own.
"""
import json
import os
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import ORIGIN  # noqa: E402
import scenario  # noqa: E402
from scenario import TEMPOD, Capture, read  # noqa: E402

PY = "/usr/bin/python3"
KISS_REFID = b"RATE".hex()
FIELDS = ["frame.time_epoch", "ip.src", "ip.dst", "ntp.flags.vn", "ntp.flags.li",
          "ntp.flags.mode", "ntp.stratum", "ntp.refid", ORIGIN, "ntp.rec", "ntp.xmt"]


def start_tempod(host, lines):
    """tempod -n on the host's model clock, once it listens on the host's address."""
    d, log = scenario.start_tempod(host, lines)
    addr = host.addresses[0]
    if not netns.wait_for(lambda: f"{addr}:123" in read(log), 20, 0.1):
        raise RuntimeError(f"tempod in {host.name} did not listen on {addr}: " + read(log))
    return d, log


# Requests 1 s apart (on a monotonic schedule, so the server's whole-second
# intervals are all 1); every datagram that comes back is kept with the
# transmit timestamps sent, and matched to its request by origin afterwards.
SCAPY_CLIENT = textwrap.dedent("""
    import json, socket, sys, time
    from scapy.layers.ntp import NTPHeader
    server, count = sys.argv[1], int(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[3], 0))
    sent, got = [], []
    def drain(until):
        while True:
            left = until - time.monotonic()
            if left <= 0:
                return
            s.settimeout(left)
            try:
                data, src = s.recvfrom(2048)
            except socket.timeout:
                return
            got.append([src[0], data.hex()])
    start = time.monotonic() + 0.2
    for i in range(count):
        drain(start + i)
        req = NTPHeader(leap=0, version=4, mode=3, stratum=0, poll=6, precision=-20,
                        id="0.0.0.0", ref=0, orig=0, recv=0,
                        sent=time.time() + 2208988800)
        raw = bytes(req)
        s.sendto(raw, (server, 123))
        sent.append(raw[40:48].hex())
    drain(time.monotonic() + 2.0)
    print(json.dumps({"sent": sent, "got": got}))
""")


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class KissOfDeath(unittest.TestCase):
    SERVER1, SCAPY = "198.18.0.1", "198.18.0.3"       # restrict default limited kod
    SERVER2, CLIENT = "198.18.0.2", "198.18.0.4"      # ... and discard average 6

    @classmethod
    def setUpClass(cls):
        nsrun.refuse_if_clock_capable()
        cls.tmp = tempfile.TemporaryDirectory(prefix="tempod-kod-")
        cls.net = netns.Net(cls.tmp.name)
        try:
            cls._start()
        except BaseException:
            cls.net.close()
            cls.tmp.cleanup()
            raise

    @classmethod
    def _start(cls):
        net = cls.net
        s1, sc = net.host("srv1", kernel="eperm"), net.host("scapy")
        s2, cl = net.host("srv2", kernel="eperm"), net.host("client", kernel="eperm")
        _, sc_dev = net.veth(s1, cls.SERVER1 + "/24", sc, cls.SCAPY + "/24")
        _, cl_dev = net.veth(s2, cls.SERVER2 + "/24", cl, cls.CLIENT + "/24")
        cls.scapy_host, cls.client_host = sc, cl
        cls.cap1 = Capture(sc, sc_dev, "scapy", FIELDS)
        cls.cap2 = Capture(cl, cl_dev, "client", FIELDS)
        orphan = ["tos orphan 5 orphanwait 0", "restrict default limited kod"]
        start_tempod(s1, orphan)
        start_tempod(s2, orphan + ["discard average 6"])
        time.sleep(2)  # both servers in orphan mode (stratum 5)
        cls.client_start = time.time()
        cls.client, cls.client_log = start_tempod(
            cl, [f"server {cls.SERVER2} minpoll 3 iburst"])

    @classmethod
    def tearDownClass(cls):
        try:
            cls.net.close()
        finally:
            cls.tmp.cleanup()

    def test_scapy_client_is_kissed_on_the_14th_and_23rd_request(self):
        r = self.scapy_host.run([PY, "-c", SCAPY_CLIENT, self.SERVER1, "23", self.SCAPY],
                                timeout=90, model=False)
        self.assertEqual(r.status, 0, r.stderr)
        result = json.loads(r.stdout)
        sent = result["sent"]
        self.assertEqual(len(sent), 23)
        from scapy.layers.ntp import NTPHeader
        replies = {}
        for src, data in result["got"]:
            raw = bytes.fromhex(data)
            self.assertEqual((src, len(raw)), (self.SERVER1, 48), data)
            org = raw[24:32].hex()
            self.assertIn(org, sent, "a reply to no request of ours: " + data)
            n = sent.index(org) + 1
            self.assertNotIn(n, replies, f"two replies to request {n}")
            replies[n] = raw
        kisses = []
        for n, raw in sorted(replies.items()):
            h = NTPHeader(raw)
            self.assertEqual((h.version, h.mode), (4, 4), n)
            if raw[12:16] == b"RATE":
                kisses.append(n)
                self.assertEqual((h.leap, h.stratum), (3, 0), n)
                self.assertEqual(raw[24:32], raw[32:40], n)       # receive = origin
                self.assertEqual(raw[24:32], raw[40:48], n)       # transmit = origin
            else:
                self.assertEqual((h.leap, h.stratum), (0, 5), n)  # the orphan's own reply
        self.assertEqual(kisses, [14, 23], sorted(replies))
        self.assertEqual(sorted(replies), list(range(1, 15)) + [23])

        # tshark's view of the same exchange
        time.sleep(1)
        rows = self.cap1.rows()
        requests = [row for row in rows if row["ip.src"] == self.SCAPY]
        self.assertEqual(len(requests), 23, rows)
        xmt_of = [row["ntp.xmt"] for row in requests]
        kiss_rows = [row for row in rows
                     if row["ip.src"] == self.SERVER1 and row["ntp.refid"] == KISS_REFID]
        self.assertEqual(len(kiss_rows), 2, rows)
        for row, n in zip(kiss_rows, (14, 23)):
            self.assertEqual((row["ntp.flags.vn"], row["ntp.flags.mode"], row["ntp.flags.li"],
                              row["ntp.stratum"]), ("4", "4", "3", "0"), row)
            self.assertEqual(row[ORIGIN], xmt_of[n - 1], row)
            self.assertEqual(row["ntp.rec"], xmt_of[n - 1], row)
            self.assertEqual(row["ntp.xmt"], xmt_of[n - 1], row)

    def test_tempod_client_backs_off_after_a_kiss(self):
        cap = self.cap2

        def kiss():
            return next((row for row in cap.rows() if row["ip.src"] == self.SERVER2
                         and row["ntp.refid"] == KISS_REFID), None)
        k = netns.wait_for(kiss, self.client_start + 120 - time.time(), 0.5)
        self.assertIsNotNone(k, "no kiss within 2 minutes: " + str(cap.rows()))
        self.assertLessEqual(k["t"] - self.client_start, 120)
        self.assertEqual((k["ntp.flags.li"], k["ntp.stratum"]), ("3", "0"), k)
        self.assertTrue(netns.wait_for(lambda: "rate_exceeded" in read(self.client_log), 10),
                        read(self.client_log))
        requests = [row for row in cap.rows() if row["ip.src"] == self.CLIENT]
        self.assertTrue(any(row["ntp.xmt"] == k[ORIGIN] for row in requests), k)

        time.sleep(max(0.0, k["t"] + 121 - time.time()))
        self.assertIsNone(self.client.popen.poll(), read(self.client_log))
        after = [row["t"] - k["t"] for row in cap.rows()
                 if row["ip.src"] == self.CLIENT and row["t"] > k["t"]]
        self.assertFalse([dt for dt in after if dt <= 120], after)


if __name__ == "__main__":
    unittest.main()
