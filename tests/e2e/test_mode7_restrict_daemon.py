"""The mode 7 restriction, key, trap and clock requests of a real daemon:
tempod -n on the model clock in a private network namespace with "enable
mode7", key 15 (MD5 "secret") trusted and the request key, "restrict
default kod nomodify", "restrict 127.0.0.1" and the local clock
127.127.1.0; queried over 127.0.0.1:123 with the independent client of
mode7.py. The items of requests 17, 18, 30 and 31 are built by scapy
(NTPConfRestrict, NTPConfTrap), scapy decodes the key counters
(NTPInfoAuth); the other records are read by their offsets with
struct."""
import os
import select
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
import mode7  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402
from daemon import read, wait_for  # noqa: E402

from scapy.layers.ntp import NTPConfRestrict, NTPConfTrap, NTPInfoAuth  # noqa: E402

KEY15 = mode7.Key(15, "md5", "secret")
KEY16 = mode7.Key(16, "sha1", "xyz")
RES_IGNORE, RES_NOQUERY, RES_NOMODIFY, RES_KOD = 0x0001, 0x0040, 0x0080, 0x0400
RESM_INTERFACE_NTPONLY = 0x3000
CLOCK = "127.127.1.0"


def restrict_records(reply):
    """(IPv6, address, mask, count, flags, match flags) of each 56-octet record."""
    out = []
    for r in reply.records:
        a4, m4, count, flags, mflags, v6 = struct.unpack("!4s4sIHHI", r[:20])
        if v6:
            addr = socket.inet_ntop(socket.AF_INET6, r[24:40])
            mask = socket.inet_ntop(socket.AF_INET6, r[40:56])
        else:
            addr, mask = socket.inet_ntoa(a4), socket.inet_ntoa(m4)
        out.append((bool(v6), addr, mask, count, flags, mflags))
    return out


def restrict_item(address, mask, flags):
    return bytes(NTPConfRestrict(addr=address, mask=mask, flags=flags, m_flags=0))


def trap_item(address, port):
    return bytes(NTPConfTrap(local_address="0.0.0.0", trap_address=address, trap_port=port))


def clock_item(text=CLOCK):
    return socket.inet_aton(text)


def fudge_item(which, time_word=0, value=0, clock=CLOCK):
    return socket.inet_aton(clock) + struct.pack("!IQI", which, time_word, value)


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class Mode7RestrictDaemon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = d = tempfile.mkdtemp(prefix="tempod-mode7r-")
        scenario.write(os.path.join(d, "keys"), "15 MD5 secret\n")
        scenario.write_lines(os.path.join(d, "tempod.conf"), [
            "enable mode7", "disable kernel", "keys %s/keys" % d, "trustedkey 15",
            "requestkey 15", "restrict default kod nomodify", "restrict 127.0.0.1",
            "server %s" % CLOCK])
        cls.procs = nsrun.Procs()
        cls.daemon = cls.procs.start(scenario.command(d, d + "/stats", "-n"),
                                     model=nsrun.ModelClock(d),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.client = mode7.Client("127.0.0.1", timeout=1.0)

        def answered():
            if cls.daemon.poll() is not None:
                return False
            peers = cls.client.query(mode7.REQ_PEER_LIST)
            return peers is not None and len(peers.records) == 1
        cls.ready = wait_for(answered, 20, step=0.2)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.procs.stop(cls.daemon, timeout=5)
        cls.procs.stop_all()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.assertTrue(self.ready, "no answer:\n" + read(self.dir + "/log"))

    def query(self, *args, client=None, **kw):
        r = (client or self.client).query(*args, **kw)
        self.assertIsNotNone(r, "no complete reply")
        return r

    def error(self, *args, **kw):
        return self.query(*args, **kw).error

    def restrictions(self):
        r = self.query(mode7.REQ_GET_RESTRICT)
        self.assertEqual((r.error, r.itemsize), (0, 56))
        return restrict_records(r)

    def test_restriction_lists_and_changes(self):
        recs = self.restrictions()
        self.assertEqual(recs[0][:3], (False, "0.0.0.0", "0.0.0.0"))
        self.assertEqual(recs[0][4:], (RES_KOD | RES_NOMODIFY, 0))
        self.assertIn((False, "127.0.0.1", "255.255.255.255", 0), [x[:3] + (x[4],) for x in recs])
        # the daemon's own addresses: ignore, for packets from port 123
        own = [x for x in recs if x[5] == RESM_INTERFACE_NTPONLY]
        self.assertIn((False, "127.0.0.1", "255.255.255.255", RES_IGNORE),
                      [x[:3] + (x[4],) for x in own])
        self.assertIn((True, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", RES_IGNORE),
                      [x[:3] + (x[4],) for x in own])
        # the IPv4 list, then the IPv6 list from its default on
        v6 = [x[0] for x in recs]
        first6 = v6.index(True)
        self.assertEqual(v6, [False] * first6 + [True] * (len(v6) - first6))
        self.assertEqual(recs[first6][1:3] + recs[first6][4:], ("::", "::", RES_KOD | RES_NOMODIFY, 0))

        item = restrict_item("192.0.2.0", "255.255.255.0", RES_NOQUERY | RES_KOD)
        self.assertEqual(self.error(mode7.REQ_RESADDFLAGS, [item], 48, key=KEY15), 0)
        self.assertIn((False, "192.0.2.0", "255.255.255.0", RES_NOQUERY | RES_KOD, 0),
                      [x[:3] + x[4:] for x in self.restrictions()])
        item = restrict_item("192.0.2.0", "255.255.255.0", RES_KOD)
        self.assertEqual(self.error(mode7.REQ_RESSUBFLAGS, [item], 48, key=KEY15), 0)
        self.assertIn((False, "192.0.2.0", "255.255.255.0", RES_NOQUERY, 0),
                      [x[:3] + x[4:] for x in self.restrictions()])
        # no entry to remove
        gone = restrict_item("198.51.100.0", "255.255.255.0", 0)
        self.assertEqual(self.error(mode7.REQ_UNRESTRICT, [gone], 48, key=KEY15), mode7.ERR_NODATA)
        # a source under the default's nomodify may not, even with the key
        other = mode7.Client("127.0.0.1", timeout=1.0, source="127.0.0.2")
        try:
            item = restrict_item("192.0.2.0", "255.255.255.0", 0)
            self.assertEqual(self.error(mode7.REQ_UNRESTRICT, [item], 48, key=KEY15, client=other),
                             mode7.ERR_AUTH)
        finally:
            other.close()
        self.assertEqual(self.error(mode7.REQ_UNRESTRICT, [item], 48, key=KEY15), 0)
        self.assertNotIn("192.0.2.0", [x[1] for x in self.restrictions()])

    def auth_info(self):
        r = self.query(mode7.REQ_AUTHINFO)
        self.assertEqual((r.error, r.itemsize, len(r.records)), (0, 36, 1))
        return NTPInfoAuth(r.records[0])

    def test_key_reread_trust_and_a_new_request_key(self):
        self.assertEqual(self.auth_info().numkeys, 1)
        with open(os.path.join(self.dir, "keys"), "a") as f:
            f.write("16 SHA1 xyz\n")
        self.assertEqual(self.error(mode7.REQ_REREAD_KEYS, key=KEY15), 0)
        self.assertEqual(self.auth_info().numkeys, 2)
        # not trusted yet: refused as the request key
        item16 = struct.pack("!Q", 16)
        self.assertEqual(self.error(mode7.REQ_TRUSTKEY, [item16], 8, key=KEY15), 0)
        self.assertEqual(self.error(mode7.REQ_REQUEST_KEY, [mode7.u32_item(16)], 4, key=KEY15), 0)
        # now key 16 signs, in the short form its 20-octet digest needs;
        # key 15 no longer does
        self.assertEqual(self.error(mode7.REQ_RESET_STATS, [mode7.u32_item(0x20)], 4, key=KEY15),
                         mode7.ERR_AUTH)
        self.assertEqual(self.error(mode7.REQ_RESET_STATS, [mode7.u32_item(0x20)], 4, key=KEY16), 0)
        info = self.auth_info()
        self.assertLessEqual(info.timereset, 2)
        self.assertEqual((info.keylookups, info.keynotfound, info.encryptions, info.decryptions,
                          info.keyuncached), (0, 0, 0, 0, 0))
        self.assertEqual(info.numkeys, 2)
        self.assertEqual(self.error(mode7.REQ_REQUEST_KEY, [mode7.u32_item(15)], 4, key=KEY16), 0)
        self.assertEqual(self.error(mode7.REQ_RESET_STATS, [mode7.u32_item(0x20)], 4, key=KEY15), 0)

    def test_a_trap_gets_the_mobilize_message(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind(("127.0.0.1", 18449))
        try:
            item = trap_item("127.0.0.1", 18449)
            self.assertEqual(self.error(mode7.REQ_ADD_TRAP, [item], 48, key=KEY15), 0)
            r = self.query(mode7.REQ_TRAPS)
            self.assertEqual((r.error, r.itemsize, len(r.records)), (0, 64, 1))
            local, addr, port, seq = struct.unpack("!4s4sHH", r.records[0][:12])
            flags, v6 = struct.unpack("!II", r.records[0][24:32])
            self.assertEqual((socket.inet_ntoa(local), socket.inet_ntoa(addr), port, seq, flags, v6),
                             ("0.0.0.0", "127.0.0.1", 18449, 1, 5, 0))
            conf = mode7.conf_item("192.0.2.7")
            self.assertEqual(self.error(mode7.REQ_CONFIG, [conf], 168, key=KEY15), 0)
            end = time.monotonic() + 5
            message = None
            while message is None and time.monotonic() < end:
                ready, _, _ = select.select([listener], [], [], end - time.monotonic())
                if not ready:
                    break
                data, peer = listener.recvfrom(4096)
                f = mode6.decode(data)
                if (peer == ("127.0.0.1", 123) and f.response and f.opcode == mode6.OP_ASYNCMSG
                        and f.status & 0xf == 1 and b"srcadr=192.0.2.7," in f.data):
                    message = f
            self.assertIsNotNone(message, "no mobilize message for 192.0.2.7")
            self.assertEqual(self.error(mode7.REQ_CLR_TRAP, [item], 48, key=KEY15), 0)
            self.assertEqual(self.error(mode7.REQ_TRAPS), mode7.ERR_NODATA)
            self.assertEqual(self.error(mode7.REQ_CLR_TRAP, [item], 48, key=KEY15), mode7.ERR_NODATA)
        finally:
            listener.close()
            self.query(mode7.REQ_UNCONFIG, [mode7.address_item("192.0.2.7")], 24, key=KEY15)

    def clock_info(self):
        r = self.query(mode7.REQ_GET_CLOCKINFO, [clock_item()], 4)
        self.assertEqual((r.error, r.itemsize, len(r.records)), (0, 52, 1))
        rec = r.records[0]
        addr, ctype = struct.unpack("!4sB", rec[:5])
        self.assertEqual((socket.inet_ntoa(addr), ctype), (CLOCK, 1))
        return struct.unpack("!QQiI", rec[28:52])

    def test_clock_requests(self):
        time1, time2, val1, val2 = self.clock_info()
        self.assertEqual(val2, struct.unpack("!I", b"LOCL")[0])   # the local clock's reference id
        self.assertEqual(self.error(mode7.REQ_SET_CLKFUDGE, [fudge_item(3, value=9)], 20, key=KEY15), 0)
        self.assertEqual(self.error(mode7.REQ_SET_CLKFUDGE, [fudge_item(1, time_word=0x80000000)], 20,
                                    key=KEY15), 0)
        time1, time2, val1, val2 = self.clock_info()
        self.assertEqual((time1, val1), (0x80000000, 9))
        self.assertEqual(self.error(mode7.REQ_SET_CLKFUDGE, [fudge_item(6)], 20, key=KEY15), mode7.ERR_FMT)
        self.assertIn("set_clock_fudge: default!", read(self.dir + "/log"))
        r = self.query(mode7.REQ_GET_CLKBUGINFO, [clock_item()], 4)
        self.assertEqual((r.error, r.itemsize, len(r.records)), (0, 332, 1))
        addr, nvalues, ntimes = struct.unpack("!4sBB", r.records[0][:6])
        self.assertEqual((socket.inet_ntoa(addr), nvalues, ntimes), (CLOCK, 8, 0))
        # no association at 127.127.2.0, no clock at 127.0.0.1
        for clock in ("127.127.2.0", "127.0.0.1"):
            self.assertEqual(self.error(mode7.REQ_GET_CLOCKINFO, [clock_item(clock)], 4), mode7.ERR_NODATA)
            self.assertEqual(self.error(mode7.REQ_GET_CLKBUGINFO, [clock_item(clock)], 4),
                             mode7.ERR_NODATA)
            self.assertEqual(self.error(mode7.REQ_SET_CLKFUDGE, [fudge_item(3, value=9, clock=clock)], 20,
                                        key=KEY15), mode7.ERR_NODATA)
        # a fudge without the key changes nothing
        self.assertEqual(self.error(mode7.REQ_SET_CLKFUDGE, [fudge_item(3, value=5)], 20), mode7.ERR_AUTH)
        self.assertEqual(self.clock_info()[2], 9)


if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
