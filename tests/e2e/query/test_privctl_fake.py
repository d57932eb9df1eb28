"""privctl against the scripted mode 7 fake server: every display printed
from records that scapy (or struct, where scapy has no class or misreads)
builds, compared byte for byte with golden/privctl/ (TZ=UTC); the requests
as the server sees them (implementation, request code, items), and signed
requests in both MAC tail forms checked by the server with hashlib."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode7_wire as w  # noqa: E402
from fake_mode7 import FakeServer, by_request, errors  # noqa: E402

HOST = "127.0.0.1"
SECRET = kit.TEST_SECRET.encode()
KEYS = {1: ("md5", SECRET), 2: ("sha1", SECRET)}
T0 = (0xe9a5f2d0, 0x80000000)   # 2024-03-20 23:42:08.5 UTC
T1 = (0xe9a5f2d4, 0x40000000)

PEERS = [
    w.peer_summary("198.51.100.7", "198.51.100.1", hpoll=10, ppoll=6, flags=0x02, delay=0.02532,
                   offset=-0.000731, dispersion=0.0625, stratum=2, reach=0o377),
    w.peer_summary("198.51.100.8", "198.51.100.1", hpoll=2, ppoll=2, flags=0x80, hmode=1,
                   delay=-0.0011, offset=1.5, dispersion=15.9, stratum=3, reach=0o17),
    w.peer_summary("127.127.1.0", "127.0.0.1", hpoll=20, ppoll=18, flags=0x40, hmode=6,
                   stratum=10, reach=0o1),
    w.peer_summary("2001:db8::7", "2001:db8::1", hpoll=7, ppoll=9, hmode=5, stratum=16, reach=0),
]

TABLE = {
    w.REQ_PEER_LIST: [w.peer_list("198.51.100.7"), w.peer_list("2001:db8::7", hmode=1),
                      w.peer_list("127.127.1.0", hmode=3)],
    w.REQ_PEER_LIST_SUM: PEERS,
    w.REQ_PEER_INFO: [
        w.peer_info("198.51.100.7", "198.51.100.1", flags=0x33, leap=1, hmode=3, pmode=4,
                    stratum=1, ppoll=6, hpoll=10, precision=-23, version=4, reach=0o376,
                    unreach=2, ttl=7, flash2=0x0200, associd=41226, keyid=17,
                    refid=b"GPS\0", timer=33, rootdelay=0.0015, rootdispersion=0.0312,
                    reftime=T0, org=T1, rec=T1, xmt=T0,
                    filtdelay=(0.025, 0.026, -0.001, 0.03, 0.0, 16.0, 0.5, 0.0251),
                    filtoffset=(-0.000731, 0.0012, -0.5, 0.000001, 0.0, 0.0, 1.25, -0.003),
                    order=(2, 0, 1, 3, 4, 5, 6, 7), delay=0.02532, dispersion=0.0625,
                    offset=-0.000731, selectdisp=0.0005, estbdelay=0.004),
        w.peer_info("2001:db8::7", "2001:db8::1", flags=0, hmode=5, pmode=0, stratum=16,
                    refid=b"\x0a\0\0\x01", precision=-6),
    ],
    w.REQ_PEER_STATS: [
        w.peer_stats("198.51.100.7", "198.51.100.1", flags=0x123, candidate=2, timereset=90,
                     timereceived=12, timetosend=52, timereachable=3600, sent=1001,
                     processed=998, badauth=3, bogusorg=1, oldpkt=4, seldisp=5, selbroken=6),
        w.peer_stats("2001:db8::7", "2001:db8::1"),
    ],
    w.REQ_SYS_INFO: [w.sys_info(peer="198.51.100.7", peer_mode=3, leap=0, stratum=2,
                                precision=-23, rootdelay=0.02532, rootdispersion=0.0351,
                                refid=b"\xc6\x33\x64\x07", reftime=T0,
                                flags=0x02 | 0x04 | 0x40 | 0x80, bdelay=0.004, jitter=0.000123,
                                authdelay=0.0000215, stability=0.0123)],
    w.REQ_SYS_STATS: [w.sys_stats(timeup=86400, timereset=3600, denied=1, oldversionpkt=2,
                                  newversionpkt=3, unknownversion=4, badlength=5, processed=6,
                                  badauth=7, received=8, limitrejected=9)],
    w.REQ_IO_STATS: [w.io_stats(timereset=3600, totalrecvbufs=40, freerecvbufs=38,
                                fullrecvbufs=1, lowwater=2, dropped=3, ignored=4, received=5,
                                sent=6, notsent=7, interrupts=8, int_received=9)],
    w.REQ_MEM_STATS: [w.mem_stats(hashcount=[i % 5 for i in range(128)], timereset=3600,
                                  totalpeermem=15, freepeermem=12, findpeer_calls=100,
                                  allocations=3, demobilizations=1)],
    w.REQ_LOOP_INFO: [w.loop_info(offset=-0.000731, frequency=-12.345, compliance=-2,
                                  watchdog_timer=77)],
    w.REQ_TIMER_STATS: [w.timer_stats(timereset=3600, alarms=3599, overflows=1, xmtcalls=420)],
    w.REQ_GET_RESTRICT: [w.restrict("0.0.0.0", "0.0.0.0", count=1234, flags=0x0400 | 0x0080),
                         w.restrict("198.51.100.0", "255.255.255.0", count=7,
                                    flags=0x0001 | 0x0040, mflags=0x2000),
                         w.restrict("127.0.0.1", "255.255.255.255", count=99, mflags=0x1000),
                         w.restrict("::", "::", count=3, flags=0x0002)],
    w.REQ_AUTHINFO: [w.auth_info(timereset=3600, numkeys=2, numfreekeys=14, keylookups=50,
                                 keynotfound=1, encryptions=10, decryptions=11, expired=0,
                                 keyuncached=4)],
    w.REQ_TRAPS: [w.trap("127.0.0.1", port=18447, sequence=12, settime=5, origtime=300,
                             resets=1, flags=0x4),
                      w.trap("198.51.100.9", local="198.51.100.1", port=1234, flags=0x2),
                      w.trap("2001:db8::9", local="2001:db8::1", port=5000, sequence=3)],
    w.REQ_GET_CTLSTATS: [w.ctl_stats(**{name: i for i, name in enumerate(
        ["ctltimereset", "numctlreq", "numctlbadpkts", "numctlresponses", "numctlfrags",
         "numctlerrors", "numctltooshort", "numctlinputresp", "numctlinputfrag",
         "numctlinputerr", "numctlbadoffset", "numctlbadversion", "numctldatatooshort",
         "numctlbadop", "numasyncmsgs"], 100)})],
    w.REQ_GET_CLOCKINFO: [w.clock_info("127.127.1.0", clock_type=1, flags=0x5, lastevent=3,
                                       currentstatus=1, polls=60, noresponse=2, badformat=1,
                                       baddata=0, timestarted=3600, fudgetime1=0.0015,
                                       fudgetime2=-0.25, fudgeval1=10, fudgeval2=b"LOCL"),
                          w.clock_info("127.127.28.0", clock_type=28, fudgeval2=b"SHM\0")],
    w.REQ_GET_KERNEL: [w.kernel_info(offset=-1234, freq=-12 * 65536 - 32768, maxerror=16000,
                                     esterror=250, status=0x2107, shift=4, constant=6,
                                     precision=1, tolerance=500 * 65536, ppsfreq=3 * 65536,
                                     jitter=200, stabil=65536 // 4, jitcnt=1, calcnt=2,
                                     errcnt=3, stbcnt=4)],
    w.REQ_GET_CLKBUGINFO: [w.clock_bug("127.127.1.0", values=[5, -7, 1 << 31, 9, 10],
                                       svalues=0x2, times=[(1, 0x80000000), T0, T1, (0, 0)],
                                       stimes=0x9)],
    w.REQ_MON_GETLIST_1: [w.monitor_1("198.51.100.20", "198.51.100.1", port=40000, mode=3,
                                      version=4, count=17, restr=0x20, avgint=64, lsint=3),
                          w.monitor_1("2001:db8::20", "2001:db8::1", port=123, mode=4,
                                      version=3, count=1, restr=0, avgint=0, lsint=1000)],
    w.REQ_MON_GETLIST: [w.monitor_0("198.51.100.20", port=40000, count=17, restr=0x20,
                                    avgint=64, lsint=3)],
    w.REQ_IF_STATS: [w.if_stats("127.0.0.1", "255.0.0.0", name="lo", flags=0x5, ifnum=0,
                                action=1, received=3, sent=4, uptime=3600, peercnt=1),
                     w.if_stats("198.51.100.1", "255.255.255.0", bcast="198.51.100.255",
                                name="eth0", flags=0x21, ifnum=1, action=2, ignore_packets=1,
                                last_ttl=2, num_mcast=1, received=300, sent=301, notsent=2,
                                uptime=10),
                     w.if_stats("2001:db8::1", "ffff:ffff:ffff:ffff::", name="a-very-long-name0",
                                flags=0x21, ifnum=2, action=3, scopeid=0)],
}

GROUPS = {
    "lists.txt": ["listpeers", "peers", "dmpeers", "dmpeers -4", "reslist", "reslist -6",
                  "monlist 1", "monlist 0", "traps"],
    "peer_details.txt": ["showpeer 198.51.100.7 2001:db8::7", "pstats 198.51.100.7 2001:db8::7"],
    "single.txt": ["loopinfo", "loopinfo oneline", "sysinfo", "sysstats", "memstats", "iostats",
                   "timerstats", "authinfo", "ctlstats", "kerninfo",
                   "clockstat 127.127.1.0 127.127.28.0", "clkbug 127.127.1.0"],
}


def commands(cmds):
    return [x for c in cmds for x in ("-c", c)]


@unittest.skipUnless(os.path.exists(kit.PRIVCTL), "privctl not built")
class AgainstFakeServer(unittest.TestCase):
    def test_displays_match_their_goldens(self):
        with FakeServer(HOST, keys=KEYS, script=by_request(TABLE)) as server:
            for golden, cmds in GROUPS.items():
                with self.subTest(golden=golden):
                    r = kit.privctl(*commands(cmds), HOST)
                    self.assertEqual((r.status, r.stderr), (0, ""))
                    kit.assert_golden(self, r.stdout, "privctl", golden)
            r = kit.privctl(*kit.key_commands(1), "-c", "ifstats", HOST)
            self.assertEqual((r.status, r.stderr), (0, ""))
            kit.assert_golden(self, r.stdout, "privctl", "ifstats.txt")
        self.assertEqual(server.errors, [])
        # what was asked: implementation 3 throughout, the peer address items
        # with the host's port, the clock address items
        reqs = {q.reqcode: q for q in server.requests}
        self.assertEqual({q.impl for q in server.requests}, {3})
        showpeer = reqs[w.REQ_PEER_INFO]
        self.assertEqual((showpeer.nitems, showpeer.itemsize), (2, 32))
        self.assertEqual(showpeer.items, bytes([198, 51, 100, 7, 0, 123]) + b"\0" * 26 +
                         b"\0\0\0\0\0\x7b\0\0" + b"\0\0\0\1" + b"\0" * 4 +
                         bytes.fromhex("20010db8000000000000000000000007"))
        clock = reqs[w.REQ_GET_CLOCKINFO]
        self.assertEqual((clock.nitems, clock.itemsize, clock.items),
                         (2, 4, bytes([127, 127, 1, 0, 127, 127, 28, 0])))
        ifstats = reqs[w.REQ_IF_STATS]
        self.assertEqual((ifstats.auth, ifstats.keyid, ifstats.mac_ok, ifstats.mac_form),
                         (True, 1, True, "fixed"))

    def test_signed_requests_pass_the_servers_mac_check_in_both_forms(self):
        for keyid, keytype, size, form in ((1, None, 212, "fixed"), (2, "sha1", 40, "short")):
            with self.subTest(keytype=keytype), \
                    FakeServer(HOST, keys=KEYS, script=by_request(TABLE)) as server:
                r = kit.privctl(*kit.key_commands(keyid, keytype=keytype), "-c", "ifstats", HOST)
                self.assertEqual((r.status, r.stderr), (0, ""))
                (req,) = server.requests
                self.assertEqual((len(req.raw), req.mac_form, req.mac_ok), (size, form, True))
                # the model clock's time (20 ms of delay on top) at L - 8
                self.assertIn(req.timestamp[0] - 2208988800, range(kit.EPOCH, kit.EPOCH + 3))
                self.assertEqual(req.length - 8, 184 if form == "fixed" else 8)
        # a wrong secret fails the check
        with FakeServer(HOST, keys=KEYS, script=by_request(TABLE)) as server:
            kit.privctl(*kit.key_commands(1, secret="not-the-secret"), "-c", "ifstats", HOST)
            self.assertFalse(server.requests[0].mac_ok)

    def test_older_server_gets_implementation_2_and_its_layouts(self):
        """A server that refuses implementation 3 and then sends the shorter
        implementation 2 records: the displays read them, padded."""
        old = {code: [rec[:n] for rec in TABLE[code]] for code, n in (
            (w.REQ_PEER_LIST_SUM, 32), (w.REQ_SYS_INFO, 56), (w.REQ_GET_RESTRICT, 16))}

        def script(req, index):
            if req.impl == w.IMPL_XNTPD:
                return [w.error(req, w.ERR_IMPL)]
            return by_request(old)(req, index)

        with FakeServer(HOST, script=script) as server:
            r = kit.privctl("-c", "peers", "-c", "reslist", "-c", "sysinfo", "-c", "showpeer ::1",
                            HOST)
        self.assertEqual([(q.impl, q.reqcode) for q in server.requests],
                         [(3, 1), (2, 1), (2, 16), (2, 4)])
        self.assertEqual(r.stderr, "***Server doesn't understand IPv6 addresses\n")
        lines = r.stdout.splitlines()
        self.assertEqual(lines[2][:33], "*198.51.100.7    198.51.100.1    ")
        self.assertIn("198.51.100.0    255.255.255.0           7  ntpport, ignore, notrap",
                      lines)
        self.assertIn("system peer:          198.51.100.7", lines)

    def test_server_errors_print_the_transports_messages(self):
        cases = [(w.ERR_NODATA, "***Server reports data not found\n"),
                 (w.ERR_AUTH, "***Permission denied\n"),
                 (w.ERR_FMT, "***Warning changing to older implementation\n"
                                  "***Warning changing the request packet size from 160 to 48\n"
                                  "***Server reports a format error in the received packet "
                                  "(shouldn't happen)\n")]
        for code, err in cases:
            with self.subTest(code=code), FakeServer(HOST, script=errors(code)) as server:
                r = kit.privctl("-c", "sysinfo", HOST)
                self.assertEqual((r.status, r.stdout, r.stderr), (0, "", err))
                if code == w.ERR_FMT:
                    self.assertEqual([(q.impl, len(q.raw)) for q in server.requests],
                                     [(3, 192), (2, 160), (2, 48)])


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
