"""Flood: the daemon under a seeded flood of hostile datagrams.

Namespaces: "out" holds a tempod orphan server (198.18.0.2, key 1), the
silent address of a symmetric peer (198.18.0.3) and the flooder; "dut"
(198.18.0.1) runs the daemon under test on the model clock with "restrict
default kod limited", "restrict source", the server (iburst, key 1), the
peer, "broadcastclient", the trusted key, "statistics rawstats peerstats"
and an MRU limit. A veth pair joins them; the flood comes from the
addresses of 198.18.1.0/24 and the spoofed server and peer, the checker
asks from 198.18.2.0/24 (a local route in "out"), one new address a check.

The flooder (this file run with --flood, inside "out") sends at least
200,000 datagrams through a raw socket as fast as it takes them, from a
seeded generator: random octets of lengths 0 to 1200; mode 1-5 headers of
every version with bits flipped; truncations below 48 octets; extension
fields whose lengths are 0, odd, below 16, past the datagram or 0xFFFF; MAC
trailers of 1-3, 5-19, 21-23 and 25-64 octets with known and unknown key
ids; mode 6 and mode 7 requests of every opcode and of many lengths; and
forged replies to the daemon's own requests (their origin taken from what
it sends to the server and the peer, with a wrong MAC or a crypto-NAK, and
to the keyed server also with no MAC). Every 2000 datagrams a valid mode 3 request is sent; a reply
must be mode 4 with the request's transmit time as origin.

Afterwards the daemon still runs, answers, still hears its server (new
rawstats lines from it), answers as synchronised to it, its standard error
holds no sanitizer report, and its resident memory grew by less than the
MRU limit it was given.

Then (a second namespace, "q" at 198.19.0.1) "tempod -q" against the same
server while the flooder sends junk to its port at about 2000 a second:
every run exits 0 after printing its result. TEMPOD_FLOOD_QUIT_RUNS sets
the number of runs (3 here; 200 off CI); TEMPOD_FLOOD_SEED the seed (one
is chosen and printed otherwise).

Against the sanitizer build (TEMPOD_BINARY_DIR naming a TEMPOD_SANITIZE
tree) the daemons run with ASan and UBSan beside the model clock preload.
"""
import json
import os
import random
import re
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

OUT_DUT, DUT = "198.18.0.2", "198.18.0.1"
SERVER, PEER, BCAST = "198.18.0.2", "198.18.0.3", "198.18.0.255"
FLOOD_NET, CHECK_NET = "198.18.1.", "198.18.2."
OUT_Q, QHOST, Q_FLOOD_NET = "198.19.0.2", "198.19.0.1", "198.19.1."
KEY_ID, KEY = 1, "floodkey"
DATAGRAMS = 200_000
CHECK_EVERY = 2000
MRU_KB = 4096
E1900 = 2208988800
SANITIZER_REPORT = re.compile(r"runtime error|AddressSanitizer|LeakSanitizer")


# --------------------------------------------------------------------------
# the flooder (runs inside "out")

def stamp(t):
    s = int(t)
    return struct.pack("!II", (s + E1900) & 0xffffffff, int((t - s) * 4294967296.0) & 0xffffffff)


class Generator:
    """The seeded datagram generator: (source, source port, destination, octets)."""

    def __init__(self, seed, sources, dest, bcast):
        self.rng = random.Random(seed)
        self.sources, self.dest, self.bcast = sources, dest, bcast
        self.forgeable = {}            # (its mode, transmit time) the daemon last sent, by address

    def header(self, mode, version=4, leap=0, stratum=2, org=None, xmt=None, poll=6):
        r = self.rng
        return (bytes([leap << 6 | (version & 7) << 3 | mode, stratum & 0xff, poll & 0xff, 0xec]) +
                struct.pack("!II", r.getrandbits(16), r.getrandbits(16)) + b"GPS\0" +
                stamp(time.time() - 10) + (org if org is not None else r.randbytes(8)) +
                stamp(time.time()) + (xmt if xmt is not None else stamp(time.time() + 1e-4)))

    def random_octets(self):
        return self.rng.randbytes(self.rng.randint(0, 1200))

    def flipped(self):
        r = self.rng
        d = bytearray(self.header(r.randint(1, 5), version=r.randint(0, 7)))
        for _ in range(r.randint(1, 8)):
            d[r.randrange(len(d))] ^= 1 << r.randrange(8)
        return bytes(d)

    def truncated(self):
        return self.header(self.rng.randint(0, 7))[:self.rng.randint(0, 47)]

    def extension(self):
        r = self.rng
        length = r.choice([0, 2 * r.randint(0, 40) + 1, r.randint(1, 15), 0xffff,
                           r.randint(200, 2000)])
        body = r.randbytes(r.choice([0, 4, 12, 28, 60]))
        d = self.header(r.choice([1, 3, 4])) + struct.pack("!HH", r.getrandbits(16), length) + body
        if r.random() < 0.5:
            d += struct.pack("!I", r.choice([KEY_ID, r.getrandbits(32)])) + r.randbytes(20)
        return d

    def mac(self):
        r = self.rng
        n = r.choice([r.randint(1, 3), r.randint(5, 19), r.randint(21, 23), r.randint(25, 64)])
        keyid = struct.pack("!I", r.choice([KEY_ID, 2, 0, r.getrandbits(32)]))
        trailer = (keyid + r.randbytes(max(0, n - 4)))[:n]
        return self.header(r.choice([1, 2, 3, 4, 5])) + trailer

    def mode6(self):
        r = self.rng
        op = r.randint(0, 31) | r.choice([0, 0x20, 0x40, 0x80])
        count = r.choice([0, 4, 12, 468, r.getrandbits(16)])
        data = r.randbytes(r.choice([0, 4, 8, 12, r.randint(0, 480)]))
        return struct.pack("!BBHHHHH", (r.randint(1, 4) << 3) | 6, op, r.getrandbits(16),
                           r.getrandbits(16), r.getrandbits(16), r.choice([0, r.getrandbits(16)]),
                           count) + data

    def mode7(self):
        r = self.rng
        return (bytes([(r.randint(1, 4) << 3) | 7 | r.choice([0, 0x80, 0x40]), r.getrandbits(8),
                       r.choice([0, 2, 3, r.getrandbits(8)]), r.randint(0, 45)]) +
                struct.pack("!HH", r.getrandbits(16), r.getrandbits(16)) +
                r.randbytes(r.choice([0, 8, 40, 184, r.randint(0, 500)])))

    def forged(self):
        """A reply to one of the daemon's own requests (when one was seen)."""
        if not self.forgeable:
            return None
        r = self.rng
        to, (asked, xmt) = r.choice(sorted(self.forgeable.items()))
        mode = 4 if asked == 3 else 2
        d = self.header(mode, stratum=1, org=xmt, xmt=stamp(time.time() + 0.2))
        # The peer has no key: a reply forged with its origin and without a MAC
        # is, to the daemon, the peer's own reply (as it is to any NTP host), and
        # taking it is right. Only the keyed server gets forgeries without a MAC;
        # the peer gets the ones the daemon must refuse.
        trailers = [struct.pack("!I", 0), struct.pack("!I", KEY_ID) + r.randbytes(16),
                    struct.pack("!I", KEY_ID) + r.randbytes(20)]
        if to != PEER:
            trailers.insert(0, b"")
        d += r.choice(trailers)
        return to, d

    def broadcast(self):
        return self.header(5, stratum=self.rng.randint(0, 16))

    # the kinds of datagram, with their shares of the flood
    KINDS = ((0.15, random_octets), (0.15, flipped), (0.10, truncated), (0.15, extension),
             (0.15, mac), (0.10, mode6), (0.10, mode7), (0.05, broadcast))

    def next(self):
        r = self.rng
        src, dst = r.choice(self.sources), self.dest
        sport = r.choice([123, 123, 123, r.randint(1, 65535), 0])
        f = self.forged() if r.random() < 0.05 else None
        if f is not None:
            return f[0], 123, dst, f[1]
        kind = r.choices([k for _, k in self.KINDS], [w for w, _ in self.KINDS])[0]
        if kind is Generator.broadcast and self.bcast and r.random() < 0.7:
            dst = self.bcast
        return src, sport, dst, kind(self)


def ip_udp(src, sport, dst, payload):
    """An IPv4 datagram for a raw socket (the kernel fills the id and the checksum)."""
    udp = struct.pack("!HHHH", sport, 123, 8 + len(payload), 0) + payload
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                       socket.inet_aton(src), socket.inet_aton(dst)) + udp


def sniff_requests(sniffer, daemon, gen):
    """Note the transmit time of every request the daemon sent since the last look."""
    while True:
        try:
            pkt, _ = sniffer.recvfrom(4096)
        except BlockingIOError:
            return
        ihl = (pkt[0] & 15) * 4
        src, dst = socket.inet_ntoa(pkt[12:16]), socket.inet_ntoa(pkt[16:20])
        udp = pkt[ihl:]
        if src != daemon or len(udp) < 8 + 48 or struct.unpack("!H", udp[2:4])[0] != 123:
            continue
        ntp = udp[8:]
        if ntp[0] & 7 in (1, 3):
            gen.forgeable[dst] = (ntp[0] & 7, ntp[40:48])


def check(checker_addr, daemon, timeout=0.3, tries=3):
    """A valid mode 3 request from checker_addr: 'ok', 'wrong' or 'none'."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((checker_addr, 0))
        s.settimeout(timeout)
        for _ in range(tries):
            xmt = stamp(time.time())[:4] + os.urandom(4)
            s.sendto(bytes([0x23]) + bytes(39) + xmt, (daemon, 123))
            try:
                while True:
                    reply, _ = s.recvfrom(2048)
                    if len(reply) >= 48 and reply[24:32] == xmt:
                        return "ok" if reply[0] & 7 == 4 else "wrong"
                    if len(reply) < 48 or reply[0] & 7 != 4:
                        return "wrong"
                    # a late reply to an earlier try: wait for this one
            except socket.timeout:
                continue
        return "none"
    finally:
        s.close()


def flood_main(args):
    """--flood SEED COUNT DAEMON BCAST FLOODNET CHECKNET|- RATE RESULT [SECONDS]"""
    seed, count, daemon, bcast, floodnet, checknet, rate, result = args[:8]
    seconds = float(args[8]) if len(args) > 8 else None
    count, rate = int(count), float(rate)
    sources = [floodnet + str(i) for i in range(1, 255)]
    if checknet != "-":
        sources += [SERVER, PEER] * 8
    gen = Generator(int(seed), sources, daemon, bcast if bcast != "-" else None)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    sniffer = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    sniffer.setblocking(False)
    checks = {"ok": 0, "wrong": 0, "none": 0}
    sent, errors, n_check = 0, 0, 0
    start = time.monotonic()
    deadline = start + seconds if seconds else None
    while (sent < count if deadline is None else time.monotonic() < deadline):
        src, sport, dst, d = gen.next()
        try:
            raw.sendto(ip_udp(src, sport, dst, d), (dst, 0))
            sent += 1
        except OSError:
            errors += 1       # the queue was full: try the next one
            time.sleep(0.0005)
        if sent % 256 == 0:
            sniff_requests(sniffer, daemon, gen)
        if checknet != "-" and sent % CHECK_EVERY == 0:
            checks[check(checknet + str(n_check % 199 + 1), daemon)] += 1
            n_check += 1
        if rate > 0:
            behind = start + sent / rate - time.monotonic()
            if behind > 0:
                time.sleep(behind)
    with open(result, "w") as f:
        json.dump({"sent": sent, "send_errors": errors, "checks": checks,
                   "seconds": time.monotonic() - start, "forged_targets": sorted(gen.forgeable)},
                  f)
    return 0


# --------------------------------------------------------------------------
# the test

if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "--flood":
    sys.exit(flood_main(sys.argv[2:]))

import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import LIMITED, TEMPOD, read, write, write_lines  # noqa: E402

PY = "/usr/bin/python3"


def sanitized():
    """True when the daemon under test comes from a sanitizer build tree."""
    cache = read(os.path.join(nsrun.build_dir(), "CMakeCache.txt"))
    return re.search(r"^TEMPOD_SANITIZE:BOOL=ON$", cache, re.M) is not None


def sanitizer_environment():
    """Options of a sanitizer daemon beside the model clock's preload (itself built
    with the sanitizers there), set for every process started, wrappers included:
    a program that meets the preload without them ends at once."""
    if sanitized():
        os.environ["ASAN_OPTIONS"] = ("verify_asan_link_order=0:detect_leaks=0:"
                                      "quarantine_size_mb=16:abort_on_error=1")
        os.environ["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"


def rss_kb(pid):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return None


def udp_counters(host):
    """The namespace's UDP counters (/proc/net/snmp): InDatagrams, RcvbufErrors, ..."""
    rows = [l.split()[1:] for l in host.run(["cat", "/proc/net/snmp"], model=False)
            .stdout.splitlines() if l.startswith("Udp:")]
    return dict(zip(rows[0], map(int, rows[1]))) if len(rows) == 2 else {}


def rawstats_from(statsdir, address):
    """The rawstats lines whose source is address."""
    lines = []
    for name in sorted(os.listdir(statsdir)):
        if name.startswith("rawstats."):
            lines += [l for l in read(os.path.join(statsdir, name)).splitlines()
                      if l.split()[2:3] == [address]]
    return lines


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class Flood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        nsrun.refuse_if_clock_capable()
        sanitizer_environment()
        seed = os.environ.get("TEMPOD_FLOOD_SEED")
        cls.seed = int(seed) if seed else random.SystemRandom().randrange(1 << 31)
        print(f"flood seed {cls.seed} ({'sanitizer' if sanitized() else 'normal'} build)",
              file=sys.stderr, flush=True)
        tmp = tempfile.TemporaryDirectory(prefix="tempod-flood-")
        cls.addClassCleanup(tmp.cleanup)
        cls.net = netns.Net(tmp.name)
        cls.addClassCleanup(cls.net.close)
        out = cls.out = cls.net.host("out", offset=0, kernel="eperm")
        dut = cls.dut = cls.net.host("dut", offset=0.002, kernel="eperm")
        q = cls.q = cls.net.host("q")
        cls.net.veth(out, OUT_DUT + "/24", dut, DUT + "/24")
        cls.net.veth(out, OUT_Q + "/24", q, QHOST + "/24")
        out.ip("addr", "add", PEER + "/32", "dev", "lo")
        out.ip("route", "add", "local", CHECK_NET + "0/24", "dev", "lo")
        dut.ip("route", "add", FLOOD_NET + "0/24", "via", OUT_DUT)
        dut.ip("route", "add", CHECK_NET + "0/24", "via", OUT_DUT)
        q.ip("route", "add", Q_FLOOD_NET + "0/24", "via", OUT_Q)
        cls.keys = os.path.join(tmp.name, "keys")
        write(cls.keys, f"{KEY_ID} MD5 {KEY}\n")
        os.chmod(cls.keys, 0o600)

        conf = out.path("tempod.conf")
        # The peer's address is on this host too, where the server listens on
        # every address: it drops what comes to that one, so that the peer stays
        # silent (the server answered the daemon's symmetric packets there, an
        # unauthenticated symmetric active gets a passive reply, and so was a
        # second source that could become the system peer).
        write_lines(conf, ["tos orphan 5 orphanwait 0", "rlimit memlock 0",
                           f"interface drop {PEER}", "interface listen all",
                           f"keys {cls.keys}", f"trustedkey {KEY_ID}"])
        cls.server = out.start(LIMITED +
                               [TEMPOD, "-n", "-c", conf, "-l", out.path("tempod.log"),
                                "-f", out.path("drift"), "-p", out.path("pid")])
        if not netns.wait_for(lambda: f"{OUT_DUT}:123" in read(out.path("tempod.log")), 30):
            raise RuntimeError("server did not start: " + read(out.path("tempod.log")))

    def flooder(self, *args):
        return self.out.start([PY, os.path.abspath(__file__), "--flood"] + [str(a) for a in args],
                              model=False)

    def start_daemon(self):
        dut = self.dut
        stats = dut.path("stats")
        os.makedirs(stats, exist_ok=True)
        conf = dut.path("tempod.conf")
        write_lines(conf, [
            "restrict default kod limited", "restrict source",
            f"server {SERVER} iburst minpoll 3 maxpoll 4 key {KEY_ID}",
            f"peer {PEER} minpoll 3 maxpoll 4", "broadcastclient",
            f"keys {self.keys}", f"trustedkey {KEY_ID}",
            f"statsdir {stats}/", "statistics rawstats peerstats",
            f"mru maxmem {MRU_KB}", "rlimit memlock 0", "logconfig =allall"])
        self.daemon = dut.start(LIMITED +
                                [TEMPOD, "-n", "-c", conf, "-l", dut.path("tempod.log"),
                                 "-f", dut.path("drift"), "-p", dut.path("pid")])
        self.stats = stats

    def stderr_of(self, daemon):
        return daemon.output()[1]

    def test_daemon_survives_a_seeded_flood(self):
        self.start_daemon()
        d, stats = self.daemon, self.stats
        # synchronised to the server first: replies from it in rawstats, answers in sync
        self.assertTrue(netns.wait_for(lambda: len(rawstats_from(stats, SERVER)) >= 2, 60),
                        read(self.dut.path("tempod.log"))[-3000:])
        self.assertTrue(netns.wait_for(lambda: self.synchronised_answer(), 60),
                        read(self.dut.path("tempod.log"))[-3000:])
        pid = d.popen.pid
        daemon_pid = self.tempod_pid()
        rss_before = rss_kb(daemon_pid)
        heard_before = len(rawstats_from(stats, SERVER))
        udp_before = udp_counters(self.dut)

        result = self.dut.path("flood.json")
        f = self.flooder(self.seed, DATAGRAMS, DUT, BCAST, FLOOD_NET, CHECK_NET, 0, result)
        status = f.wait(150)
        self.assertEqual(status, 0, f.output())
        summary = json.loads(read(result))
        udp = {k: v - udp_before.get(k, 0) for k, v in udp_counters(self.dut).items()
               if k in ("InDatagrams", "RcvbufErrors", "NoPorts", "InErrors")}
        print(f"flood: {summary}, daemon's namespace: {udp}", file=sys.stderr, flush=True)
        # a good part of the flood reached the daemon's sockets (the rest the
        # kernel dropped while they were full)
        self.assertGreater(udp.get("InDatagrams", 0), DATAGRAMS // 20, udp)

        self.assertIsNone(d.popen.poll(), self.stderr_of(d)[-3000:])
        self.assertGreaterEqual(summary["sent"], DATAGRAMS)
        self.assertEqual(summary["checks"]["wrong"], 0, summary)
        self.assertGreater(summary["checks"]["ok"], 0, summary)
        self.assertTrue(summary["forged_targets"], summary)
        # it answers, as synchronised to its server, and still hears it
        self.assertTrue(netns.wait_for(lambda: self.synchronised_answer(), 20), self.log_news())
        self.assertTrue(netns.wait_for(
            lambda: len(rawstats_from(stats, SERVER)) > heard_before, 40),
            "no reply of the server taken after the flood")
        rss_after = rss_kb(daemon_pid)
        print(f"resident memory: {rss_before} kB before, {rss_after} kB after",
              file=sys.stderr, flush=True)
        self.assertLess(rss_after - rss_before, MRU_KB, (rss_before, rss_after))
        self.assertIsNone(SANITIZER_REPORT.search(self.stderr_of(d)), self.stderr_of(d)[-5000:])
        self.assertEqual(pid, d.popen.pid)
        d.stop()
        self.assertIsNone(SANITIZER_REPORT.search(self.stderr_of(d)), self.stderr_of(d)[-5000:])

    def tempod_pid(self):
        """The daemon's own pid (the started process execs through the wrappers)."""
        pid = netns.wait_for(lambda: netns.read_pid(self.dut.path("pid")), 20)
        self.assertTrue(pid, read(self.dut.path("tempod.log")))
        return pid

    probes = 0
    last_probe = ""

    def log_news(self):
        """The daemon's log without the flood's own MAC complaints, and the last probe."""
        lines = [l for l in read(self.dut.path("tempod.log")).splitlines()
                 if "MAC decrypt" not in l]
        return "\n".join(lines[-40:] + [Flood.last_probe])

    def synchronised_answer(self):
        """A valid request (from a checker address of its own: never rate-limited) gets
        a reply in sync with the server: leap not 3, stratum 6, refid the server's address."""
        Flood.probes += 1
        probe_from = CHECK_NET + str(200 + Flood.probes % 55)
        r = self.out.run([PY, "-c", ANSWER_PROBE, DUT, probe_from], timeout=20, model=False)
        fields = r.stdout.split()
        Flood.last_probe = f"probe from {probe_from}: {r.stdout.strip() or 'no reply'}"
        return len(fields) == 3 and fields[0] != "3" and fields[1] == "6" and fields[2] == SERVER

    def test_quit_mode_exits_after_its_result_under_junk(self):
        runs = int(os.environ.get("TEMPOD_FLOOD_QUIT_RUNS", "3"))
        result = self.q.path("junk.json")
        junk = self.flooder(self.seed + 1, 0, QHOST, "-", Q_FLOOD_NET, "-", 2000, result,
                            max(60, runs * 40))
        try:
            for i in range(runs):
                d = self.q.path(f"run{i}")
                os.makedirs(d, exist_ok=True)
                conf = os.path.join(d, "tempod.conf")
                write_lines(conf, [f"server {OUT_Q} iburst key {KEY_ID}", f"keys {self.keys}",
                                   f"trustedkey {KEY_ID}", "rlimit memlock 0"])
                mc = nsrun.ModelClock(d, epoch=self.net.epoch, origin=self.net.origin,
                                      offset=0.05, kernel="eperm")
                r = self.q.run(LIMITED +
                               [TEMPOD, "-q", "-c", conf, "-l", os.path.join(d, "log"),
                                "-f", os.path.join(d, "drift")], timeout=60, model=mc)
                with self.subTest(run=i):
                    self.assertFalse(r.timed_out, r.stdout + read(os.path.join(d, "log")))
                    self.assertEqual(r.status, 0, r.stdout + r.stderr[-3000:])
                    self.assertRegex(r.stdout, r"tempod: time (slew|set) [-+][0-9.]+s")
                    self.assertIsNone(SANITIZER_REPORT.search(r.stderr), r.stderr[-5000:])
        finally:
            junk.stop()


# Run in "dut": one mode 3 request to the daemon; prints leap, stratum and
# reference id of the reply, or nothing.
ANSWER_PROBE = r"""
import os, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[2], 0))
s.settimeout(0.5)
for _ in range(6):
    xmt = os.urandom(8)
    s.sendto(bytes([0x23]) + bytes(39) + xmt, (sys.argv[1], 123))
    try:
        r, _ = s.recvfrom(2048)
    except socket.timeout:
        continue
    if len(r) >= 48 and r[24:32] == xmt:
        print(r[0] >> 6, r[1], socket.inet_ntoa(r[12:16]))
        break
"""


if __name__ == "__main__":
    unittest.main()
