"""Trap messages of a real daemon: tempod -n on the model clock in a private
network namespace, with a configured trap (127.0.0.1 port 18447), key 1
(MD5 "abc") the control key and one unreachable server. A listener on the
trap's port gets the mobilize message of the server's association; a
second listener registers with an authenticated opcode 6 and both get the
mobilize message of a passive association that an authenticated symmetric
active packet (scapy, hashlib MAC) makes. The messages, written to a pcap,
are read back with tshark."""
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mode6  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402
import trap_listener  # noqa: E402
from daemon import read, wait_for  # noqa: E402

from scapy.all import IP, UDP, Raw, wrpcap  # noqa: E402
from scapy.layers.ntp import NTPHeader  # noqa: E402

NTP_EPOCH = 2208988800
KEY = mode6.Key(1, "md5", "abc")
SERVER = ("127.0.0.1", 123)
# the default peer variables, in their order
DEF_PEER_VAR = ["srcadr", "srcport", "srchost", "dstadr", "dstport", "out", "in", "leap",
                "stratum", "precision", "rootdelay", "rootdisp", "refid", "reftime", "rec",
                "reach", "unreach", "hmode", "pmode", "hpoll", "ppoll", "headway", "flash",
                "keyid", "ttl", "offset", "delay", "dispersion", "jitter", "xleave", "bias",
                "filtdelay", "filtoffset", "filtdisp", "host", "flags", "signature", "valid",
                "initsequence", "initkey", "timestamp", "ident"]


def text_of(message):
    return b"".join(f.data for f in message).decode("latin-1")


def symmetric_active():
    """Mode 1, version 4, leap 0, stratum 2, with a MAC under key 1."""
    pkt = bytes(NTPHeader(leap=0, version=4, mode=1, stratum=2, poll=6, precision=-20,
                          id="192.0.2.9", ref=0, orig=0, recv=0,
                          sent=time.time() + NTP_EPOCH))
    return pkt + struct.pack("!I", 1) + hashlib.md5(b"abc" + pkt).digest()


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class Mode6Traps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = d = tempfile.mkdtemp(prefix="tempod-traps-")
        scenario.write(os.path.join(d, "keys"), "1 MD5 abc\n")
        scenario.write_lines(os.path.join(d, "tempod.conf"), [
            "disable kernel", "logconfig =allall", "keys %s/keys" % d, "trustedkey 1",
            "controlkey 1", "trap 127.0.0.1 port 18447", "server 192.0.2.1"])
        cls.first = trap_listener.Listener(18447, SERVER)   # before the daemon starts
        cls.second = trap_listener.Listener(18448, SERVER)
        cls.procs = nsrun.Procs()
        cls.model = nsrun.ModelClock(d, offset=0.25)
        started = time.monotonic()
        cls.daemon = cls.procs.start(scenario.command(d, d + "/stats", "-n"), model=cls.model,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.client = mode6.Client("127.0.0.1", timeout=1.0)
        cls.ready = wait_for(lambda: cls.daemon.poll() is None and
                             cls.client.query(mode6.OP_UNSPEC) is not None, 20, step=0.2)
        cls.server_assoc = None
        if cls.ready:
            r = cls.client.query(mode6.OP_READSTAT)
            pairs = mode6.assoc_pairs(r.data) if r is not None else []
            cls.server_assoc = pairs[0][0] if len(pairs) == 1 else None
        cls.mobilize_first = cls.first.wait_message(lambda m: m[0].associd == cls.server_assoc,
                                                    started + 5)

        # the second listener registers: refused without a MAC, taken with one
        cls.refused = cls.register(cls.second, None)
        cls.accepted = cls.register(cls.second, KEY)
        cls.before = {r: len(r.messages()) for r in (cls.first, cls.second)}
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind(("127.0.0.1", 40000))
        sender.sendto(symmetric_active(), SERVER)
        sent = time.monotonic()
        known = {0, cls.server_assoc}
        cls.passive = {}
        for rcv in (cls.first, cls.second):
            cls.passive[rcv] = rcv.wait_message(
                lambda m: m[0].associd not in known and "srcadr=127.0.0.1," in text_of(m),
                sent + 5)
        sender.close()
        cls.passive_read = None
        m = cls.passive[cls.first]
        if m is not None:
            cls.passive_read = cls.client.query(mode6.OP_READVAR, associd=m[0].associd)

    @classmethod
    def register(cls, rcv, key):
        """Opcode 6 from rcv's socket; its reply fragment, or None."""
        seq = 100 if key is None else 101
        rcv.sock.sendto(mode6.request(mode6.OP_SETTRAP, seq, key=key), SERVER)
        end = time.monotonic() + 2
        while time.monotonic() < end:
            rcv.pump(0.1)
            for f in rcv.fragments(mode6.OP_SETTRAP):
                if f.sequence == seq:
                    return f
        return None

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.first.close()
        cls.second.close()
        cls.procs.stop(cls.daemon, timeout=5)
        cls.procs.stop_all()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.assertTrue(self.ready, "no answer to opcode 0:\n" + read(self.dir + "/log"))

    def test_configured_trap_gets_the_mobilize_message(self):
        m = self.mobilize_first
        self.assertIsNotNone(m, "no mobilize message of association %s within 5 s" %
                             self.server_assoc)
        for f in m:
            self.assertEqual((f.response, f.error, f.opcode), (True, False, mode6.OP_ASYNCMSG))
            self.assertEqual(f.sequence, m[0].sequence)
            self.assertEqual((f.version, f.mode), (4, 6))
        self.assertTrue(m[0].status & 0x8000, hex(m[0].status))  # configured
        self.assertEqual(m[0].status & 0xf, 1, hex(m[0].status))  # mobilize
        items = dict(mode6.items(text_of(m)))
        self.assertEqual(items["srcadr"], "192.0.2.1")
        self.assertEqual(items["srcport"], "123")

    def test_registration_over_mode6(self):
        self.assertIsNotNone(self.refused)
        self.assertTrue(self.refused.error)
        self.assertEqual(self.refused.status >> 8, 1)
        self.assertIsNotNone(self.accepted)
        self.assertFalse(self.accepted.error)
        self.assertEqual(self.accepted.count, 0)
        self.assertTrue(mode6.mac_ok(self.accepted, KEY))

    def test_both_receivers_get_the_passive_association(self):
        for rcv in (self.first, self.second):
            with self.subTest(port=rcv.port):
                m = self.passive[rcv]
                self.assertIsNotNone(m, "no mobilize message of the passive association")
                self.assertEqual(m[0].status & 0xf, 1, hex(m[0].status))
                self.assertEqual(len({f.sequence for f in m}), 1)
                msgs = rcv.messages()
                i = next(i for i, x in enumerate(msgs) if x[0].raw == m[0].raw)
                want = msgs[i - 1][0].sequence + 1 if i > 0 else 1
                self.assertEqual(m[0].sequence, want)
                # every message of a receiver is one higher than the one before
                self.assertEqual([x[0].sequence for x in msgs],
                                 list(range(msgs[0][0].sequence,
                                            msgs[0][0].sequence + len(msgs))))
        self.assertEqual(self.second.messages()[0][0].sequence, 1)
        self.assertEqual(self.first.messages()[0][0].sequence, 1)
        self.assertEqual(self.passive[self.first][0].associd, self.passive[self.second][0].associd)
        self.assertEqual(text_of(self.passive[self.first]), text_of(self.passive[self.second]))

    def test_passive_association_reads_in_default_order(self):
        r = self.passive_read
        self.assertIsNotNone(r, "no reply for the passive association")
        self.assertIsNone(r.error)
        names = [n for n, _ in mode6.items(r.text)]
        self.assertEqual(names[0], "srcadr")
        self.assertEqual(names, [n for n in DEF_PEER_VAR if n in names])
        self.assertEqual(dict(mode6.items(r.text))["srcport"], "40000")

    def test_tshark_reads_the_messages(self):
        frames = []
        for rcv in (self.first, self.second):
            for msg in rcv.messages():
                for f in msg:
                    frames.append(IP(src="127.0.0.1", dst="127.0.0.1") /
                                  UDP(sport=123, dport=rcv.port) / Raw(f.raw))
        self.assertGreater(len(frames), 4)
        pcap = os.path.join(self.dir, "traps.pcap")
        wrpcap(pcap, frames)
        malformed = subprocess.run(["tshark", "-r", pcap, "-Y", "_ws.malformed"],
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(malformed.stdout.strip(), "")
        out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-E", "separator=|",
                              "-e", "ntp.ctrl.flags2.opcode", "-e", "ntp.ctrl.trapmsg"],
                             capture_output=True, text=True, timeout=60).stdout
        rows = [line.split("|", 1) for line in out.splitlines()]
        self.assertEqual(len(rows), len(frames))
        self.assertEqual({op for op, _ in rows}, {"7"})
        texts = [t for _, t in rows]
        self.assertTrue(any("srcadr=192.0.2.1" in t for t in texts), texts[:3])
        self.assertTrue(any("srcadr=127.0.0.1" in t for t in texts))
        self.assertTrue(any(t.startswith("leap=") for t in texts))


if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
