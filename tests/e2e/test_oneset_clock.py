"""oneset setting the clock against chrony at 198.18.0.2, always on a model
clock of its own (the preload library, CAP_SYS_TIME dropped) that is
theta0 off: small offsets are slewed with their overshoot, large ones
stepped, -b and -B choose, a refused step and a refused slew give status 1,
and -q and -d leave the clock alone."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402
from oneset_e2e import ADJUST, ONESET, STEP, changes, set_up_class  # noqa: E402
from scenario import STEPS  # noqa: E402

# one exchange measures the offset: on a loaded machine one way of it can
# wait a few milliseconds longer than the other
OFFSET_DELTA = 0.005


@unittest.skipUnless(os.path.exists(ONESET), "oneset not built")
class SettingTheClock(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "clock")
        scenario.chrony_server(cls.cli, cls.srv)

    # (A run's first exchange can be a millisecond or two off: its code
    # runs for the first time. Where microseconds are checked, the run
    # takes two samples or more, and the filter the better one.)
    def run_on(self, theta0, args, **kw):
        return self.os.run(args + ["198.18.0.2"], offset=theta0, **kw)

    def assert_slew(self, r, usec, offset):
        self.assertEqual(r.status, 0, r.text())
        ch = changes(r.model_log)
        self.assertEqual([x["call"] for x in ch], ["adjtime"], ch)
        self.assertEqual(ch[0]["args"]["sec"], 0, ch)
        self.assertAlmostEqual(ch[0]["args"]["usec"], usec, delta=1000)
        line = r.line(ADJUST)
        self.assertIsNotNone(line, r.text())
        self.assertAlmostEqual(float(line["offset"]), offset, delta=OFFSET_DELTA)

    def assert_step(self, r, offset):
        self.assertEqual(r.status, 0, r.text())
        ch = changes(r.model_log)
        self.assertEqual([x["call"] for x in ch], ["clock_settime"], ch)
        self.assertEqual(ch[0]["result"], 0)
        self.assertLess(abs(float(ch[0]["theta"])), 0.002, ch)
        line = r.line(STEP)
        self.assertIsNotNone(line, r.text())
        self.assertAlmostEqual(float(line["offset"]), offset, delta=OFFSET_DELTA)

    def test_small_offsets_are_slewed_with_the_overshoot(self):
        # 0.4 + 1/16 and 0.1 + 0.05
        self.assert_slew(self.run_on(-0.4, []), 462500, 0.4)
        self.assert_slew(self.run_on(-0.1, ["-p", "2"]), 150000, 0.1)

    def test_large_offsets_are_stepped_and_the_switches_choose(self):
        self.assert_step(self.run_on(0.7, ["-p", "1"]), -0.7)
        self.assert_step(self.run_on(-0.1, ["-p", "1", "-b"]), 0.1)
        r = self.run_on(0.7, ["-p", "2", "-B"])
        self.assertEqual(r.status, 0, r.text())
        ch = changes(r.model_log)
        self.assertEqual([(x["call"], x["args"]["sec"]) for x in ch], [("adjtime", 0)], ch)
        self.assertAlmostEqual(ch[0]["args"]["usec"], -762500, delta=1000)

    def test_refused_settings_give_status_one(self):
        r = self.run_on(0.7, ["-p", "1"], refuse=list(STEPS))
        self.assertEqual(r.status, 1, r.text())
        self.assertIn("step-systime: Operation not permitted", r.stderr)
        self.assertIsNone(r.line(STEP), r.text())
        steps = [x for x in r.model_log if x["call"] in STEPS]
        self.assertTrue(steps and all(x["result"] == -1 for x in steps), r.model_log)
        self.assertAlmostEqual(float(r.clock.inspect()["theta"]), 0.7, delta=0.005)

        # adjtime refuses more than 2145 s
        r = self.run_on(3000, ["-p", "1", "-B"])
        self.assertEqual(r.status, 1, r.text())
        self.assertIn("Can't adjust the time of day: Invalid argument", r.stderr)
        self.assertEqual([x["result"] for x in changes(r.model_log)], [-1])

    def test_query_and_debug_leave_the_clock_alone(self):
        for switch in ("-q", "-d"):
            with self.subTest(switch=switch):
                r = self.run_on(0.7, ["-p", "1", switch])
                self.assertEqual(r.status, 0, r.text())
                line = r.line(STEP)
                self.assertIsNotNone(line, r.text())
                self.assertAlmostEqual(float(line["offset"]), -0.7, delta=OFFSET_DELTA)
                self.assertEqual(changes(r.model_log), [])
                self.assertAlmostEqual(float(r.clock.inspect()["theta"]), 0.7, delta=0.005)


if __name__ == "__main__":
    unittest.main()
