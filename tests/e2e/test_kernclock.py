"""kernclock as a process: on the preload model clock (reads, a change kept
in the shared state file, kernel refusals) and, read only, on the real
kernel with CAP_SYS_TIME dropped, compared with adjtimex read through ctypes."""
import ctypes
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402

KERNCLOCK = nsrun.program("util/kernclock")
ENV = dict(os.environ, TZ="UTC")

STATE = r"\((OK|INS|DEL|OOP|WAIT|ERROR|TIME-#-?\d+)\)"
NAMES = r"\([A-Z,]*\)"
NUM = r"-?\d+\.\d{3}"
# Every line kernclock prints, by the formats it prints them with.
SHAPES = [re.compile(s) for s in (
    r"\[ us \d{6}:( -?\d+){19} \]",
    r"ntp_gettime\(\) returns code \d+ " + STATE,
    r"  time [0-9a-f]{8}\.[0-9a-f]{5}000  \w{3}, \w{3} [ \d]\d \d{4} [ \d]\d:\d\d:\d\d\.\d{3}, \(\.\d{6}\),",
    r"  maximum error \d+ us, estimated error \d+ us",
    r"  maximum error \d+ us, estimated error \d+ us  kernclock=[0-9a-f]+\.[0-9a-f]+ "
    r"unixtime=[0-9a-f]+\.\d{6} \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}",
    r"",
    r"ntp_adjtime\(\) returns code \d+ " + STATE,
    r"  modes 0x[0-9a-f]+ " + NAMES + ",",
    r"  offset " + NUM + r" us, frequency " + NUM + r" ppm, interval \d+ s,",
    r"  maximum error \d+ us, estimated error \d+ us,",
    r"  status 0x[0-9a-f]+ " + NAMES + ",",
    r"  time constant \d+, precision " + NUM + r" us, tolerance \d+ ppm,",
    r"  pps frequency " + NUM + r" ppm, stability " + NUM + r" ppm, jitter " + NUM + r" us,",
    r"  intervals \d+, jitter exceeded \d+, stability exceeded \d+, errors \d+\.",
)]
PRIVILEGE = "Must be root to set kernel values\nntp_adjtime() call fails: Operation not permitted\n"


class Timeval(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_usec", ctypes.c_long)]


class Timex(ctypes.Structure):
    L = ctypes.c_long
    _fields_ = [("modes", ctypes.c_uint), ("offset", L), ("freq", L), ("maxerror", L),
                ("esterror", L), ("status", ctypes.c_int), ("constant", L), ("precision", L),
                ("tolerance", L), ("time", Timeval), ("tick", L), ("ppsfreq", L), ("jitter", L),
                ("shift", ctypes.c_int), ("stabil", L), ("jitcnt", L), ("calcnt", L),
                ("errcnt", L), ("stbcnt", L), ("tai", ctypes.c_int), ("reserved", ctypes.c_int * 11)]


def read_kernel():
    """(status, freq in ppm) of adjtimex with modes 0: reads, changes nothing."""
    assert ctypes.sizeof(Timex) == 208
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    tx = Timex()
    tx.modes = 0
    if libc.adjtimex(ctypes.byref(tx)) < 0:
        raise OSError(ctypes.get_errno(), "adjtimex")
    return tx.status, tx.freq / 65536.0


def reported(out):
    """(status, freq) as kernclock printed them."""
    status = int(re.search(r"^  status 0x([0-9a-f]+) ", out, re.M).group(1), 16)
    freq = float(re.search(r" frequency (-?\d+\.\d+) ppm", out).group(1))
    return status, freq


class KernclockProcessTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def run_kc(self, *args, model=None):
        r = nsrun.run([KERNCLOCK] + list(args), timeout=30, env=ENV, model=model)
        self.assertFalse(r.timed_out)
        return r

    def assert_shapes(self, out):
        for line in out.splitlines():
            self.assertTrue(any(s.fullmatch(line) for s in SHAPES), f"unexpected line {line!r}")

    def test_report_on_the_model_clock(self):
        mc = nsrun.ModelClock(self.tmp.name)
        for args in ([], ["-r"], ["-c"], ["-c", "-r"]):
            r = self.run_kc(*args, model=mc)
            self.assertEqual(r.status, 0, (args, r.stderr))
            self.assertEqual(r.stderr, "", args)
            self.assertIn("\n  status 0x40 (UNSYNC),\n", r.stdout)
            self.assert_shapes(r.stdout)
            self.assertEqual(("-c" in args), r.stdout.startswith("[ us "), args)
            self.assertEqual(("-r" in args), " kernclock=" in r.stdout, args)
        self.assertEqual(mc.log(), [])   # reads are not logged

    def test_change_is_kept_in_the_shared_state(self):
        mc = nsrun.ModelClock(self.tmp.name)
        r = self.run_kc("-f", "12.5", model=mc)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual([(rec["call"], rec["args"]) for rec in r.log],
                         [("ntp_adjtime", {"modes": 2, "freq": 819200})])
        self.assertIn("  modes 0x2 (FREQUENCY),\n", r.stdout)
        again = self.run_kc(model=mc)
        self.assertEqual(again.status, 0, again.stderr)
        self.assertIn(" frequency 12.500 ppm,", again.stdout)
        self.assertEqual(mc.inspect()["kernel"]["freq"], 819200)

    def test_refused_changes_end_with_status_1(self):
        eperm = nsrun.ModelClock(self.tmp.name, kernel="eperm")
        r = self.run_kc("-f", "12.5", model=eperm)
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual(r.stderr, PRIVILEGE)
        self.assertTrue(r.stdout.startswith("ntp_gettime() returns code 5 (ERROR)\n"), r.stdout)

        sigsys_dir = os.path.join(self.tmp.name, "sigsys")
        os.mkdir(sigsys_dir)
        sigsys = nsrun.ModelClock(sigsys_dir, kernel="sigsys")
        r = self.run_kc("-f", "1", model=sigsys)
        self.assertEqual(r.status, 1, r.stderr)   # caught: not killed by SIGSYS (-31)
        self.assertEqual(r.stderr, "ntp_adjtime() call fails: Function not implemented\n")
        self.assertEqual([(rec["call"], rec["errno"]) for rec in r.log], [("ntp_adjtime", 38)])
        # reads are never refused: without a change the report is whole
        r = self.run_kc(model=sigsys)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("  status 0x40 (UNSYNC),\n", r.stdout)

    def test_bad_switches(self):
        mc = nsrun.ModelClock(self.tmp.name)
        for args, first in ((["-x"], "kernclock: unknown option -x\n"),
                            (["-e"], "kernclock: option requires argument -e\n"),
                            (["-s", "256"], "")):
            r = self.run_kc(*args, model=mc)
            self.assertEqual(r.status, 2, args)
            self.assertEqual(r.stdout, "", args)
            self.assertTrue(r.stderr.startswith(first + "usage: kernclock [-MNT:cde:f:hm:o:rs:t:]\n\n"),
                            (args, r.stderr))
        self.assertEqual(mc.log(), [])

    def test_real_kernel_read_only(self):
        # The one test that reaches the kernel: reads only, CAP_SYS_TIME dropped.
        nsrun.refuse_if_clock_capable()
        before = read_kernel()
        r = self.run_kc()
        now = read_kernel()
        self.assertEqual(r.status, 0, r.stderr)
        self.assert_shapes(r.stdout)
        status, freq = reported(r.stdout)
        self.assertIn(status, (before[0], now[0]))
        self.assertTrue(min(abs(freq - before[1]), abs(freq - now[1])) <= 0.001, (freq, before, now))

        r = self.run_kc("-f", "1")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stderr, PRIVILEGE)
        after = read_kernel()
        self.assertEqual(after[0], now[0])
        self.assertAlmostEqual(after[1], now[1], delta=0.001)


if __name__ == "__main__":
    unittest.main()
