"""The mode 6 server of a real daemon: tempod -n on the model clock
(theta0 = +0.5 s) in a private network namespace, two unreachable servers,
three default extension variables of 200 characters and keys 1 (MD5 "abc")
and 2 (SHA1 "xyz"), key 1 the control key; queried over 127.0.0.1:123 with
the independent client of mode6.py."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mode6  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402
from daemon import read, wait_for  # noqa: E402

NTP_EPOCH = 2208988800
NOTES = {"note%d" % i: chr(ord("a") + i) * 200 for i in (1, 2, 3)}
LEAP1 = "2603000500000000000000066c6561703d31000000000000"


def ts(value):
    """A "0x%08x.%08x" time stamp as seconds."""
    s, f = value.split(".")
    return int(s, 16) + int(f, 16) / 2.0 ** 32


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class Mode6Daemon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = d = tempfile.mkdtemp(prefix="tempod-mode6-")
        scenario.write(os.path.join(d, "keys"), "1 MD5 abc\n2 SHA1 xyz\n")
        lines = ["disable kernel", "logconfig =allall", "keys %s/keys" % d, "trustedkey 1 2",
                 "controlkey 1", "server 192.0.2.1", "server 192.0.2.2"]
        lines += ['setvar %s = "%s" default' % kv for kv in sorted(NOTES.items())]
        scenario.write_lines(os.path.join(d, "tempod.conf"), lines)
        cls.procs = nsrun.Procs()
        cls.model = nsrun.ModelClock(d, offset=0.5)
        cls.daemon = cls.procs.start(scenario.command(d, d + "/stats", "-n"), model=cls.model,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.client = mode6.Client("127.0.0.1", timeout=1.0)
        # ready once opcode 0 is answered
        cls.ready = wait_for(lambda: cls.daemon.poll() is None and
                             cls.client.query(mode6.OP_UNSPEC) is not None, 20, step=0.2)
        # the default read first: an authenticated read clears the event count
        cls.default_read = cls.client.query(mode6.OP_READVAR) if cls.ready else None
        cls.default_read_time = time.time()
        cls.log_after_read = read(d + "/log")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.procs.stop(cls.daemon, timeout=5)
        cls.procs.stop_all()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.assertTrue(self.ready, "no answer to opcode 0:\n" + read(self.dir + "/log"))

    def query(self, *args, **kw):
        r = self.client.query(*args, **kw)
        self.assertIsNotNone(r, "no complete reply")
        return r

    def test_association_list(self):
        r = self.query(mode6.OP_READSTAT)
        self.assertIsNone(r.error)
        pairs = mode6.assoc_pairs(r.data)
        self.assertEqual(len(pairs), 2, pairs)
        for associd, status in pairs:
            self.assertTrue(status & 0x8000, hex(status))      # configured
            self.assertFalse(status & 0x1000, hex(status))     # not reachable
            self.assertEqual(status & 0xf, 1, hex(status))     # last event: mobilize

    def test_default_read(self):
        r, now = self.default_read, self.default_read_time
        self.assertIsNotNone(r, "no complete reply")
        self.assertIsNone(r.error)
        self.assertGreaterEqual(len(r.fragments), 2)
        self.assertEqual([f.offset for f in r.fragments],
                         [sum(f.count for f in r.fragments[:i]) for i in range(len(r.fragments))])
        self.assertTrue(r.text.endswith("\r\n"))
        it = mode6.items(r.text)
        names = [n for n, _ in it]
        self.assertEqual(names, ["version", "processor", "system", "leap", "stratum", "precision",
                                 "rootdelay", "rootdisp", "refid", "reftime", "clock", "peer", "tc",
                                 "mintc", "offset", "frequency", "sys_jitter", "clk_jitter",
                                 "clk_wander", "note1", "note2", "note3"])
        v = dict(it)
        for name, text in NOTES.items():
            self.assertEqual(mode6.unquote(v[name]), text)
        u = os.uname()
        self.assertEqual(mode6.unquote(v["processor"]), u.machine)
        self.assertEqual(mode6.unquote(v["system"]), "%s/%s" % (u.sysname, u.release))
        self.assertLess(abs(ts(v["clock"]) - (now + NTP_EPOCH + 0.5)), 0.1)
        self.assertEqual(v["leap"], "3")
        out = nsrun.run([scenario.TEMPOD, "--version"], netns=False).stdout.strip()
        self.assertRegex(out, r"^tempod %s " % re.escape(nsrun.project_version()))
        self.assertEqual(mode6.unquote(v["version"]), out)
        # the status word is the one of the last system event line
        lines = re.findall(r"0\.0\.0\.0 ([0-9a-f]{4}) [0-9a-f]{2} ", self.log_after_read)
        self.assertTrue(lines)
        self.assertEqual(r.status, int(lines[-1], 16))

    def test_kernel_variables_of_the_model(self):
        r = self.query(mode6.OP_READVAR, b"kstflags, ktimeconst, kfreqtol, kmaxerr")
        self.assertEqual(mode6.items(r.text), [("kmaxerr", "16000"), ("kstflags", '"unsync"'),
                                               ("ktimeconst", "2"), ("kfreqtol", "500")])

    def test_control_key_vectors(self):
        rows = [
            (LEAP1 + "00000001875768c137934bfb8d8b1986b7cf32f4",
             "e6c30005000000000000000000000001e91417ffe8457408ea4055112c0ae19a"),
            (LEAP1 + "0000000215a4931764bc4bb354cd169be8a20d29edd75299",
             "e6c3000501000000000000000000000200ffa44c1df002ab97d6d83b34f5a232d4bf11fc"),
            (LEAP1, "e6c300050100000000000000"),
        ]
        for req, rep in rows:
            got = self.client.exchange(bytes.fromhex(req), timeout=0.5)
            self.assertEqual([g.hex() for g in got], [rep])
        # the client's own MACs: a read under each key comes back signed
        for key in (mode6.Key(1, "md5", "abc"), mode6.Key(2, "sha1", "xyz")):
            r = self.query(mode6.OP_READVAR, b"stratum", key=key)
            self.assertEqual(r.text, "stratum=16\r\n")
            self.assertTrue(mode6.mac_ok(r.fragments[0], key))
        self.assertEqual(self.query(mode6.OP_READVAR, b"leap")
                         .text, "leap=3\r\n")


if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
