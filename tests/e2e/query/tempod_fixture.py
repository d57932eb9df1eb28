"""A real tempod for the query programs, in a netns.Net on model clocks
(kernel interface refusing writes) pinned at kit.EPOCH:

- namespace "q": the queried daemon, configured by the VERBOSE lines of
  scenario.py, fixtures/tempod.conf (key 1 MD5 from fixtures/keys as
  trusted and control key, restrictions, saveconfigdir in the host's
  directory) and the test's own lines; 198.18.0.1/24 on a veth pair to
- namespace "o": 198.18.0.2/24, where an orphan tempod runs when asked
  ("tos orphan 5 orphanwait 0").

The daemon listens on every address of "q"; the query programs run there
and ask 127.0.0.1. Starting waits (bounded) for "Listen normally on" the
veth address in the daemon's log. Net.close() stops everything.

MODE7_LINES (fixtures/tempod_mode7.conf) make it answer mode 7: mode 7 on,
kernel discipline off, key 2 as request key (REQUEST_KEY), a trap on
127.0.0.1 port 18447, the orphan and a server 192.0.2.1 that no route
reaches as its servers."""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import kit  # noqa: E402
import mode6  # noqa: E402
import netns  # noqa: E402
import scenario  # noqa: E402

QUERIED, ORPHAN = "198.18.0.1", "198.18.0.2"
SILENT = "198.18.0.9"   # on the link, never answering
KEY = mode6.Key(1, "md5", kit.TEST_SECRET)
REQUEST_KEY = (2, "tempod-request-key")   # fixtures/keys: the daemon's request key
NOT_ANSWERING_MODE7 = ("tempod does not answer mode 7 requests yet (it comes with the mode 7 "
                       "server)")


def _conf(name):
    with open(os.path.join(kit.FIXTURES, name)) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def fixture_lines(directory):
    return [line.replace("{dir}", directory) for line in _conf("tempod.conf")]


MODE7_LINES = _conf("tempod_mode7.conf")


class Tempod:
    def __init__(self, directory, lines=(), orphan=False):
        self.net = netns.Net(directory, epoch=kit.EPOCH)
        try:
            self.host = self.net.host("q", offset=0, kernel="eperm")
            self.link = self.net.host("o", offset=0, kernel="eperm")
            self.net.veth(self.host, QUERIED + "/24", self.link, ORPHAN + "/24")
            if orphan:
                self.orphan, olog = scenario.start_tempod(self.link,
                                                          ["tos orphan 5 orphanwait 0"])
                self._wait_listening(olog, ORPHAN)
            self.home = self.host.path("home")
            os.makedirs(self.home, exist_ok=True)
            with open(os.path.join(kit.FIXTURES, "keys")) as src, \
                    open(self.host.path("keys"), "w") as dst:
                dst.write(src.read())
            os.chmod(self.host.path("keys"), 0o600)
            self.daemon, self.log = scenario.start_tempod(
                self.host, fixture_lines(self.host.dir) + list(lines))
            self._wait_listening(self.log, QUERIED)
        except BaseException:
            self.net.close()
            raise

    def _wait_listening(self, log, address):
        if not self.net.wait_for(lambda: "Listen normally on" in scenario.read(log)
                                 and address in scenario.read(log), 30):
            raise RuntimeError("tempod did not listen: " + scenario.read(log)[-2000:])

    def mode6(self, code):
        """Runs code (Python, with mode6, KEY and c = a mode6.Client of
        127.0.0.1) in the daemon's namespace; its exit status."""
        prog = ("import sys; sys.path.insert(0, %r); import mode6; "
                "KEY = mode6.Key(1, 'md5', %r); c = mode6.Client('127.0.0.1', timeout=1)\n%s"
                % (os.path.dirname(HERE), kit.TEST_SECRET, code))
        return self.host.run([sys.executable, "-c", prog], timeout=20, model=False).status

    def answers_mode6(self, timeout=5):
        """True once a read of the system variables gets a whole reply."""
        code = "sys.exit(0 if c.query(mode6.OP_READVAR) is not None else 1)"
        return bool(self.net.wait_for(lambda: self.mode6(code) == 0, timeout, 0.2))

    def unknown_opcode(self, opcode, data=b"", associd=0, signed=False):
        """True when the daemon answers the opcode with error 3 (a request
        it does not handle yet)."""
        code = ("r = c.query(%d, %r, %d, key=KEY if %r else None)\n"
                "sys.exit(3 if r is not None and r.error == 3 else 0)"
                % (opcode, data, associd, signed))
        return self.mode6(code) == 3

    def sends_no_peer_variables(self, associd):
        """True when a read of the association's variables comes back empty."""
        code = ("r = c.query(mode6.OP_READVAR, b'', %d)\n"
                "sys.exit(3 if r is None or r.error is not None or not r.data else 0)" % associd)
        return self.mode6(code) == 3

    def mode7_errors(self, codes):
        """The error code of each request's response (unsigned, implementation
        3), None where none came within a second."""
        prog = ("import sys; sys.path.insert(0, %r); import mode7; "
                "c = mode7.Client('127.0.0.1', timeout=1)\n"
                "for code in %r:\n"
                "    r = c.query(code)\n"
                "    print(code, None if r is None else r.error)\n"
                % (os.path.dirname(HERE), list(codes)))
        r = self.host.run([sys.executable, "-c", prog], timeout=10 + len(codes), model=False)
        out = {}
        for line in r.stdout.splitlines():
            code, err = line.split()
            out[int(code)] = None if err == "None" else int(err)
        return out

    def answers_mode7(self, timeout=5):
        """True once a system information request gets a response."""
        return bool(self.net.wait_for(lambda: self.mode7_errors([4]) == {4: 0}, timeout, 0.2))

    def synchronised(self, timeout=120):
        """True once privctl's sysinfo names the orphan as system peer (bounded)."""
        return bool(self.net.wait_for(
            lambda: f"system peer:          {ORPHAN}\n" in self.privctl("-c", "sysinfo").stdout,
            timeout, 1))

    def run(self, cmd, timeout=30, stdin=None):
        """cmd in the daemon's namespace, in a fresh environment (kit.environment)."""
        r = self.host.run(cmd, timeout=timeout, input_text=stdin,
                          env=kit.environment(self.home), cwd=self.home)
        return kit.Run(r.status, r.stdout, r.stderr, r.timed_out)

    def varquery(self, *args, numeric=True, **kw):
        return self.run([kit.VARQUERY] + (["-n"] if numeric else []) + list(args), **kw)

    def privctl(self, *args, **kw):
        """privctl -n with args, asking 127.0.0.1."""
        return self.run([kit.PRIVCTL, "-n"] + list(args) + ["127.0.0.1"], **kw)

    def probe(self, *args, **kw):
        return self.run([kit.MODE6PROBE] + list(args), **kw)

    def capture(self):
        """tshark on the daemon's loopback into lo.pcap once it has started;
        returns (the capture, its file)."""
        pcap = self.host.path("lo.pcap")
        n = 1
        while os.path.exists(pcap):
            n += 1
            pcap = self.host.path("lo-%d.pcap" % n)
        return scenario.capture_to(self.host, pcap, "lo"), pcap

    def captured(self, cap, pcap, count, timeout=20):
        """Waits (bounded) until the capture holds count whole replies, stops
        it and returns every reply (reply_exchanges), or None."""
        got = self.net.wait_for(
            lambda: (lambda ex: ex if len(ex) >= count else None)(reply_exchanges(pcap)),
            timeout, 0.3)
        cap.stop()
        return got or None

    def close(self):
        self.net.close()


REPLY_FIELDS = ["ntp.ctrl.flags2.r", "ntp.ctrl.flags2.opcode", "ntp.ctrl.sequence",
                "ntp.ctrl.status", "ntp.ctrl.offset", "ntp.ctrl.count", "ntp.ctrl.flags2.more",
                "ntp.ctrl.flags2.error", "udp.srcport", "udp.dstport", "udp.payload"]


def _truth(value):
    return value in ("1", "True", "true")


def reply_exchanges(pcap):
    """The whole mode 6 replies in the capture as tshark decodes them, in
    the order their first fragments came (a reply is one client port and
    sequence): dicts of opcode, sequence, status (of the final fragment),
    error, data (the fragments' octets joined by offset) and request (the
    request's data). Replies missing a fragment are left out."""
    frags, requests = {}, {}
    for row in scenario.ntp_rows(pcap, "ntp.flags.mode == 6", REPLY_FIELDS):
        row = dict(zip(REPLY_FIELDS, row + [""] * (len(REPLY_FIELDS) - len(row))))
        payload = bytes.fromhex(row["udp.payload"].replace(":", ""))
        seq = int(row["ntp.ctrl.sequence"])
        if not _truth(row["ntp.ctrl.flags2.r"]):
            requests[(row["udp.srcport"], seq)] = payload[12:12 + int(row["ntp.ctrl.count"])]
            continue
        ex = frags.setdefault((row["udp.dstport"], seq), {"opcode": int(row["ntp.ctrl.flags2.opcode"]),
                                    "sequence": seq, "status": None, "error": False,
                                    "parts": {},
                                    "request": requests.get((row["udp.dstport"], seq), b"")})
        offset, count = int(row["ntp.ctrl.offset"]), int(row["ntp.ctrl.count"])
        ex["parts"][offset] = payload[12:12 + count]
        if _truth(row["ntp.ctrl.flags2.error"]):
            ex["error"] = True
        if not _truth(row["ntp.ctrl.flags2.more"]):
            ex["status"] = int(row["ntp.ctrl.status"].split(",")[0], 0)
    out = []
    for ex in frags.values():
        at, data = 0, b""
        for off in sorted(ex["parts"]):
            if off != at:
                break
            data += ex["parts"][off]
            at += len(ex["parts"][off])
        else:
            if ex["status"] is not None:
                ex["data"] = data
                out.append(ex)
    return out


class TempodCase(unittest.TestCase):
    """Tests against one Tempod for the whole class: LINES of its
    configuration, ORPHAN when the orphan runs; self.t is the fixture."""
    LINES = ()
    ORPHAN = False

    @classmethod
    def setUpClass(cls):
        kit.nsrun.refuse_if_clock_capable()
        cls.tmp = tempfile.TemporaryDirectory(prefix="query-tempod-")
        try:
            cls.t = Tempod(cls.tmp.name, cls.LINES, orphan=cls.ORPHAN)
        except BaseException:
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.t.close()
        cls.tmp.cleanup()

    def varquery(self, *commands, debug=False, timeout=60):
        """varquery with the test key and these commands, asking 127.0.0.1."""
        r = self.t.varquery(*kit.key_commands(), *(["-d"] if debug else []),
                            *[x for c in commands for x in ("-c", c)], "127.0.0.1",
                            timeout=timeout)
        self.assertFalse(r.timed_out)
        return r

    def skip_unless_answered(self, opcode, what, data=b"", signed=False):
        if self.t.unknown_opcode(opcode, data, signed=signed):
            self.skipTest("tempod does not answer %s requests yet (unknown opcode)" % what)


NOT_IMPLEMENTED = ("tempod does not implement mode 7 request %s yet (the restriction, key, trap "
                   "and reference clock requests come with the second mode 7 server)")


class Mode7Case(TempodCase):
    """Tests against one Tempod answering mode 7 (MODE7_LINES): skipped as a
    whole while it does not; REQUESTS are probed once (unsigned), and a test
    that needs() a request the daemon answers "not implemented" skips."""
    LINES = MODE7_LINES
    REQUESTS = ()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            if not cls.t.answers_mode7():
                raise unittest.SkipTest(NOT_ANSWERING_MODE7)
            errors = cls.t.mode7_errors(sorted(set(cls.REQUESTS)))
            cls.unimplemented = {c for c, e in errors.items() if e == 2}
        except BaseException:
            cls.tearDownClass()
            raise

    def needs(self, *codes):
        missing = sorted(set(codes) & self.unimplemented)
        if missing:
            self.skipTest(NOT_IMPLEMENTED % ", ".join(map(str, missing)))

    def privctl(self, *commands, signed=True, timeout=60):
        """privctl with the request key (unless not signed) and these
        commands, asking 127.0.0.1."""
        args = [x for c in commands for x in ("-c", c)]
        if signed:
            args = kit.key_commands(*REQUEST_KEY) + args
        r = self.t.privctl(*args, timeout=timeout)
        self.assertFalse(r.timed_out)
        return r
