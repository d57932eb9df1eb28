"""The preload library puts a process's clock calls on the model clock.

The probe calls clock_settime, settimeofday, adjtime, adjtimex and
ntp_adjtime directly after closing every descriptor above 2, then lets a
forked child step the clock. On the model clock every call succeeds and is
logged, and the child's step is shared with the parent and the inspector;
without the preload every change fails with EPERM (CAP_SYS_TIME is dropped).
"""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402

PROBE = os.path.join(nsrun.build_dir(), "tests", "tools", "clock_probe")
CHANGES = ["clock_settime", "settimeofday", "adjtime", "adjtimex", "ntp_adjtime"]


# Under the preload: a datagram to itself on each kind of socket stamp, and
# the send's stamp from the error queue; prints each stamp less time.time().
STAMPS = r"""
import json, socket, struct, time
SOL = socket.SOL_SOCKET
KINDS = (("timestamp", 29, 1, 1e6), ("timestampns", 35, 1, 1e9),
         ("timestamping", 37, 2 | 8 | 16, 1e9))   # TX and RX software stamps
out = {}

def stamp(s, name, opt, unit, flags):
    for _ in range(100):
        try:
            _, anc, _, _ = s.recvmsg(64, 512, flags | socket.MSG_DONTWAIT)
        except BlockingIOError:
            time.sleep(0.01)
            continue
        now = time.time()
        for level, kind, data in anc:
            if level == SOL and kind == opt:
                sec, frac = struct.unpack("qq", data[:16])
                out[name] = sec + frac / unit - now
        return

keep = []   # every socket stays open: the kernel stops stamping when the last one closes
for name, opt, value, unit in KINDS:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    keep.append(s)
    s.bind(("127.0.0.1", 0))
    s.setsockopt(SOL, opt, value)
    # the kernel turns its stamping on a moment after the first request
    for _ in range(20):
        s.sendto(b"x", s.getsockname())
        time.sleep(0.05)
        stamp(s, name + "_rx", opt, unit, 0)
        if opt == 37:
            stamp(s, name + "_tx", opt, unit, socket.MSG_ERRQUEUE)
        if name + "_rx" in out:
            break
print(json.dumps(out))
"""


def lines(stdout):
    return [json.loads(line) for line in stdout.splitlines() if line.strip()]


class ModelClockProcessTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_probe_on_the_model_clock(self):
        mc = nsrun.ModelClock(self.tmp.name)
        r = nsrun.run([PROBE], timeout=60, model=mc)
        self.assertEqual(r.status, 0, r.stderr)
        out = lines(r.stdout)
        calls = {o["call"]: o for o in out if "call" in o}
        for name in CHANGES + ["child_clock_settime"]:
            self.assertEqual(calls[name]["result"], 0, calls[name])

        log = r.log
        self.assertEqual([rec["call"] for rec in log], CHANGES + ["clock_settime"])
        self.assertEqual(log[0]["args"], {"clock": 0, "sec": 2000000000, "nsec": 250000000})
        self.assertEqual(log[1]["args"], {"sec": 2000000100, "usec": 500000, "tz": 0})
        self.assertEqual(log[2]["args"]["usec"], 1000)
        self.assertEqual(log[3]["args"], {"modes": 0x3d, "offset": 200, "maxerror": 1000,
                                          "esterror": 500, "status": 1, "constant": 4})
        self.assertEqual(log[4]["args"], {"modes": 2, "freq": -3276800})
        parent = log[0]["pid"]
        self.assertTrue(all(rec["pid"] == parent for rec in log[:5]))
        self.assertNotEqual(log[5]["pid"], parent)          # the forked child
        for rec in log:
            self.assertEqual((rec["result"], rec["errno"]), (0, 0))
            self.assertIn("theta", rec)
            self.assertIn("true", rec)

        read = next(o for o in out if o.get("read") == "ntp_adjtime")
        self.assertEqual(read["freq"], -3276800)
        self.assertEqual((read["maxerror"], read["esterror"]), (1000, 500))
        self.assertEqual((read["status"], read["constant"]), (1, 4))
        self.assertEqual(read["result"], 0)                  # STA_UNSYNC cleared

        after = next(o for o in out if o.get("read") == "clock_gettime")
        self.assertGreaterEqual(after["sec"], 2000001000)    # the child's step
        self.assertLess(after["sec"], 2000001060)

        state = mc.inspect()
        self.assertGreaterEqual(float(state["time"]), 2000001000)
        self.assertLess(float(state["time"]), 2000001060)
        self.assertEqual(state["kernel"]["freq"], -3276800)
        self.assertTrue(state["kernel"]["status"] & 0x40)   # the step set STA_UNSYNC
        self.assertEqual(state["slew_remaining"], 0)

    def test_without_the_preload_every_change_is_refused(self):
        r = nsrun.run([PROBE], timeout=60)
        self.assertEqual(r.status, 0, r.stderr)
        calls = {o["call"]: o for o in lines(r.stdout) if "call" in o}
        for name in CHANGES + ["child_clock_settime"]:
            self.assertEqual(calls[name]["result"], -1, calls[name])
            self.assertEqual(calls[name]["error"], "Operation not permitted", calls[name])

    def test_refusals_and_pinned_true_time(self):
        mc = nsrun.ModelClock(self.tmp.name, refuse=["settimeofday:1"], kernel="eperm",
                              epoch=2085978490)
        r = nsrun.run([PROBE], timeout=60, model=mc)
        calls = {o["call"]: o for o in lines(r.stdout) if "call" in o}
        self.assertEqual(calls["clock_settime"]["result"], 0)
        self.assertEqual(calls["settimeofday"]["error"], "Operation not permitted")
        self.assertEqual(calls["adjtimex"]["error"], "Operation not permitted")
        self.assertEqual(calls["ntp_adjtime"]["error"], "Operation not permitted")
        refused = [rec for rec in r.log if rec["result"] == -1]
        self.assertEqual([rec["call"] for rec in refused], ["settimeofday", "adjtimex", "ntp_adjtime"])
        self.assertTrue(all(rec["errno"] == 1 for rec in refused))
        self.assertGreaterEqual(float(r.log[0]["true"]), 2085978490)
        self.assertLess(float(r.log[0]["true"]), 2085978490 + 60)

        # a later process on the same state sees the clock the first one left
        d = nsrun.run(["date", "-u", "+%s"], timeout=30, model=mc)
        self.assertEqual(d.status, 0, d.stderr)
        self.assertGreaterEqual(int(d.stdout), 2000001000)

    def test_kernel_stamps_on_packets_are_model_time(self):
        # the model runs 1000 s ahead: a stamp from the real clock would be 1000 s off
        mc = nsrun.ModelClock(self.tmp.name, offset=1000)
        r = nsrun.run(["/usr/bin/python3", "-c", STAMPS], timeout=60, model=mc)
        self.assertEqual(r.status, 0, r.stderr)
        stamps = json.loads(r.stdout)
        self.assertEqual(sorted(stamps), ["timestamp_rx", "timestamping_rx", "timestamping_tx",
                                          "timestampns_rx"])
        for name, behind in stamps.items():
            self.assertLess(abs(behind), 0.5, (name, behind))

    def test_a_malformed_item_stops_the_program_at_start(self):
        mc = nsrun.ModelClock(self.tmp.name)
        mc.variable = "offset=0.1,freq=fast," + mc.variable
        r = nsrun.run(["true"], timeout=30, model=mc)
        self.assertNotEqual(r.status, 0)
        self.assertIn('"freq=fast"', r.stderr)


class RefusalToRunWithTheClockRightTest(unittest.TestCase):
    """nsrun starts nothing while CAP_SYS_TIME is in our effective or bounding set."""

    def run_with_status(self, eff, bnd):
        with tempfile.NamedTemporaryFile("w", suffix=".status") as f:
            f.write(f"Name:\tpython3\nCapInh:\t0000000000000000\nCapEff:\t{eff:016x}\n"
                    f"CapBnd:\t{bnd:016x}\n")
            f.flush()
            saved = nsrun._STATUS_FILE
            nsrun._STATUS_FILE = f.name
            try:
                return nsrun.run(["true"], timeout=20)
            finally:
                nsrun._STATUS_FILE = saved

    def test_effective_or_bounding_bit_25_refuses(self):
        full = (1 << 41) - 1
        without = full & ~(1 << 25)
        for eff, bnd in ((full, without), (without, full)):
            with self.assertRaisesRegex(RuntimeError, "CAP_SYS_TIME"):
                self.run_with_status(eff, bnd)
        self.assertEqual(self.run_with_status(without, without).status, 0)


if __name__ == "__main__":
    unittest.main()
