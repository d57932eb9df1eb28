"""The mode 7 server of a real daemon: tempod -n on the model clock
(theta0 = 0) in a private network namespace, with "enable mode7", keys 9
(MD5 "abc") and 15 (MD5 "secret"), both trusted, key 15 the request key,
and three unreachable servers, one of them IPv6; queried over
127.0.0.1:123 with the independent client of mode7.py (and mode6.py for
the control key). A second run with "disable auth" shows that the
requests that change the daemon still need the request key. Requests and
replies go into a pcap (scapy) that tshark decodes."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mode6  # noqa: E402
import mode7  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402
from daemon import read, wait_for  # noqa: E402

KEY = mode7.Key(15, "md5", "secret")
SERVERS = ["192.0.2.1", "192.0.2.2", "2001:db8::1"]


def start(extra=()):
    """A daemon with the test's configuration (and extra lines): (directory,
    procs, process, client, ready)."""
    d = tempfile.mkdtemp(prefix="tempod-mode7-")
    scenario.write(os.path.join(d, "keys"), "9 MD5 abc\n15 MD5 secret\n")
    lines = ["enable mode7", "disable kernel", "keys %s/keys" % d, "trustedkey 9 15",
             "requestkey 15", "server 192.0.2.1", "server 192.0.2.2",
             "server -6 2001:db8::1"] + list(extra)
    scenario.write_lines(os.path.join(d, "tempod.conf"), lines)
    procs = nsrun.Procs()
    model = nsrun.ModelClock(d)
    p = procs.start(scenario.command(d, d + "/stats", "-n"), model=model,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = mode7.Client("127.0.0.1", timeout=1.0)
    # ready once sys_info is answered (and the configuration applied)
    def answered():
        if p.poll() is not None or client.query(mode7.REQ_SYS_INFO) is None:
            return False
        peers = client.query(mode7.REQ_PEER_LIST)
        return peers is not None and len(peers.records) == 3
    ready = wait_for(answered, 20, step=0.2)
    return d, procs, p, client, ready


def unsigned(test, client):
    """do_conf of 192.0.2.7 without a MAC: error 7 in the 192-octet form
    (implementation 2's 144-octet item, or the older 16-octet one); a
    168-octet item leaves no room for a MAC in 192 octets: error 3."""
    for impl, item, size, err in ((mode7.IMPL_XNTPD_OLD, mode7.conf_item("192.0.2.7", impl=2), 144, 7),
                                  (mode7.IMPL_XNTPD, mode7.conf_item("192.0.2.7")[:16], 16, 7),
                                  (mode7.IMPL_XNTPD, mode7.conf_item("192.0.2.7"), 168, 3)):
        r = client.query(mode7.REQ_CONFIG, [item], size, impl=impl)
        test.assertIsNotNone(r)
        test.assertEqual(r.error, err, (impl, size))
    peers = client.query(mode7.REQ_PEER_LIST)
    test.assertNotIn("192.0.2.7", [mode7.peer_list_record(x).addr for x in peers.records])


def stop(d, procs, p, client):
    client.close()
    procs.stop(p, timeout=5)
    procs.stop_all()
    shutil.rmtree(d, ignore_errors=True)


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class Mode7Daemon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir, cls.procs, cls.daemon, cls.client, cls.ready = start()

    @classmethod
    def tearDownClass(cls):
        stop(cls.dir, cls.procs, cls.daemon, cls.client)

    def setUp(self):
        self.assertTrue(self.ready, "no answer to sys_info:\n" + read(self.dir + "/log"))

    def query(self, *args, **kw):
        r = self.client.query(*args, **kw)
        self.assertIsNotNone(r, "no complete reply")
        return r

    def test_association_lists(self):
        r = self.query(mode7.REQ_PEER_LIST, impl=mode7.IMPL_XNTPD)
        self.assertEqual((r.error, r.itemsize), (0, 32))
        recs = [mode7.peer_list_record(x) for x in r.records]
        self.assertEqual(sorted(x.addr for x in recs), sorted(SERVERS))
        for x in recs:
            self.assertEqual(x.v6, ":" in x.addr)
            self.assertEqual((x.port, x.hmode, x.flags & 0x01), (123, 3, 1))
        r2 = self.query(mode7.REQ_PEER_LIST, impl=mode7.IMPL_XNTPD_OLD)
        self.assertEqual((r2.error, r2.itemsize, len(r2.records)), (0, 8, 2))
        self.assertEqual(sorted(mode7.peer_list_record(x).addr for x in r2.records),
                         ["192.0.2.1", "192.0.2.2"])
        # the association id, as mode 6 lists it in the same (list) order
        info = self.query(mode7.REQ_PEER_INFO, [mode7.list_item("192.0.2.1")], 32)
        self.assertEqual((info.error, info.itemsize, len(info.records)), (0, 280, 1))
        associd = struct.unpack("!H", info.records[0][26:28])[0]
        with mode6.Client("127.0.0.1", timeout=1.0) as c6:
            pairs = mode6.assoc_pairs(c6.query(mode6.OP_READSTAT).data)
        self.assertEqual([a for a, _ in pairs].index(associd),
                         [x.addr for x in recs].index("192.0.2.1"))

    def test_system_record_and_kernel(self):
        from scapy.layers.ntp import NTP
        r = self.query(mode7.REQ_SYS_INFO)
        self.assertEqual((r.error, r.itemsize), (0, 80))
        info = NTP(r.packets[0].raw).data[0]
        self.assertEqual((info.leap, info.stratum), (3, 16))
        self.assertEqual((info.peer, info.peer_mode, info.v6_flag), ("0.0.0.0", 0, 0))
        self.assertEqual(int(info.flags), 0xc6)   # auth, NTP, monitor, statistics; no kernel
        # no kernel discipline under "disable kernel"
        self.assertEqual(self.query(mode7.REQ_GET_KERNEL).error, mode7.ERR_NODATA)

    def ctl_requests(self):
        r = self.query(mode7.REQ_GET_CTLSTATS)
        self.assertEqual((r.error, r.itemsize), (0, 60))
        return struct.unpack("!I", r.records[0][4:8])[0]

    def test_control_key(self):
        before = self.ctl_requests()
        key9 = mode6.Key(9, "md5", "abc")
        with mode6.Client("127.0.0.1", timeout=1.0) as c6:
            r = c6.query(mode6.OP_WRITEVAR, b"leap=1", key=key9)
            self.assertEqual(r.error, 1)
            ack = self.query(mode7.REQ_CONTROL_KEY, [mode7.u32_item(9)], 4, key=KEY)
            self.assertEqual((ack.error, ack.packets[0].raw), (0, bytes.fromhex("9700032100000000")))
            r = c6.query(mode6.OP_WRITEVAR, b"leap=1", key=key9)
            self.assertEqual(r.error, 0)   # past the key test: the write's own answer
        self.assertEqual(self.ctl_requests() - before, 2)

    def test_configuration_needs_the_request_key(self):
        item = [mode7.conf_item("192.0.2.7")]
        unsigned(self, self.client)
        self.assertEqual(self.query(mode7.REQ_CONFIG, item, 168, key=KEY).error, 0)
        recs = [mode7.peer_list_record(x) for x in self.query(mode7.REQ_PEER_LIST).records]
        self.assertIn("192.0.2.7", [x.addr for x in recs])
        # the short form under the same key: a key request
        r = self.query(mode7.REQ_REQUEST_KEY, [mode7.u32_item(15)], 4, key=KEY, form="short")
        self.assertEqual(r.error, 0)
        # another key, or a time stamp 11 s off, is refused
        key9 = mode7.Key(9, "md5", "abc")
        self.assertEqual(self.query(mode7.REQ_CONFIG, item, 168, key=key9).error, mode7.ERR_AUTH)
        late = mode7.Client("127.0.0.1", timeout=1.0, clock=lambda: self.client.clock() - 11)
        try:
            self.assertEqual(late.query(mode7.REQ_CONFIG, [mode7.conf_item("192.0.2.8")], 168,
                                        key=KEY).error, mode7.ERR_AUTH)
        finally:
            late.close()

    def test_zz_decoded_by_tshark(self):
        # runs last: every exchange of the class's client so far, as frames
        from scapy.all import IP, UDP, Raw, wrpcap
        self.query(mode7.REQ_SYS_INFO, key=None)
        self.query(mode7.REQ_CONTROL_KEY, [mode7.u32_item(9)], 4, key=KEY)
        self.query(mode7.REQ_CONTROL_KEY, [mode7.u32_item(9)], 4, key=KEY, form="short")
        port = self.client.address[1]
        frames, want = [], []
        for req, replies in self.client.sent:
            frames.append(IP(src="127.0.0.1", dst="127.0.0.1") / UDP(sport=port, dport=123) / Raw(req))
            want.append(("req", req))
            for rep in replies:
                frames.append(IP(src="127.0.0.1", dst="127.0.0.1") / UDP(sport=123, dport=port) / Raw(rep))
                want.append(("rep", rep))
        pcap = os.path.join(self.dir, "mode7.pcap")
        wrpcap(pcap, frames)
        fields = ["ntp.priv.impl", "ntp.priv.reqcode", "ntp.priv.err", "ntp.priv.seq",
                  "ntp.priv.tstamp", "ntp.keyid", "ntp.mac", "_ws.malformed"]
        cmd = ["tshark", "-r", pcap, "-T", "fields", "-E", "occurrence=l"]  # the MAC key id follows any key id item
        for f in fields:
            cmd += ["-e", f]
        rows = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines()
        self.assertEqual(len(rows), len(want))
        forms = set()
        for (kind, d), row in zip(want, rows):
            impl, code, err, seq, tstamp, keyid, mac, malformed = row.split("\t")
            p = mode7.decode(d)
            self.assertEqual((int(impl), int(code), int(seq)), (p.impl, p.code, p.seq), row)
            if kind == "rep":
                # implementation 2 replies it decodes no further than the code
                if p.impl == mode7.IMPL_XNTPD:
                    self.assertEqual(int(err, 0), p.err, row)
                continue
            if not p.auth:
                continue
            short = len(d) < 212
            forms.add(short)
            if short:
                self.assertTrue(malformed, row)   # tshark knows only the fixed form
            else:
                self.assertFalse(malformed, row)
                self.assertEqual(keyid.replace(":", ""), d[192:196].hex(), row)
                self.assertEqual(mac.replace(":", ""), d[196:].hex(), row)
                self.assertTrue(tstamp, row)
        self.assertEqual(forms, {False, True})


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class Mode7DaemonAuthOff(unittest.TestCase):
    """'disable auth' does not open the requests that change the daemon."""

    def test_configuration_still_needs_the_request_key(self):
        d, procs, p, client, ready = start(["disable auth"])
        try:
            self.assertTrue(ready, "no answer to sys_info:\n" + read(d + "/log"))
            info = client.query(mode7.REQ_SYS_INFO)
            self.assertEqual(info.records[0][32] & 0x02, 0)  # authentication off
            unsigned(self, client)
            item = [mode7.conf_item("192.0.2.7")]
            self.assertEqual(client.query(mode7.REQ_CONFIG, item, 168, key=KEY).error, 0)
        finally:
            stop(d, procs, p, client)


if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
