"""quickclock setting the clock, always on a model clock of its own (the
preload library, CAP_SYS_TIME dropped), against chrony at 198.18.0.2: a
large offset is stepped, a small one slewed under the step limit, later
replies are "[excess]", refused and impossible settings fail with status 1,
and a pretend time never touches the clock."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402
import scenario  # noqa: E402
from quickclock_e2e import QUICKCLOCK, set_up_class  # noqa: E402
from scenario import STEPS  # noqa: E402

TWO = "198.18.0.2 two.test\nfd00::2 two.test\n"


def changes(log):
    """The clock changes a run asked of its model clock."""
    return [x for x in log if x["call"] in STEPS or x["call"] == "adjtime"]


@unittest.skipUnless(os.path.exists(QUICKCLOCK), "quickclock not built")
class SettingTheClock(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "clock")
        scenario.chrony_server(cls.cli, cls.srv)

    def run_on(self, theta0, args, refuse=(), env=None, hosts=None):
        """One run on a fresh model clock that is theta0 seconds ahead."""
        d = self.qc.directory()
        mc = nsrun.ModelClock(d, offset=theta0, refuse=refuse, epoch=self.net.epoch,
                              origin=self.net.origin)
        r = self.qc.run(args, directory=d, model=mc, env=env, hosts=hosts)
        r.clock = mc
        return r

    def test_large_offset_is_stepped_small_one_slewed(self):
        r = self.run_on(0.2, ["-S", "-s", "-M", "100", "198.18.0.2"])
        self.assertEqual(r.status, 0, r.text())
        ch = changes(r.model_log)
        self.assertEqual([x["call"] for x in ch], ["clock_settime"], ch)
        self.assertEqual(ch[0]["result"], 0)
        self.assertLess(abs(float(ch[0]["theta"])), 0.002, ch)

        r = self.run_on(0.05, ["-S", "-s", "-M", "100", "198.18.0.2"])
        self.assertEqual(r.status, 0, r.text())
        ch = changes(r.model_log)
        self.assertEqual([x["call"] for x in ch], ["adjtime"], ch)
        asked = ch[0]["args"]["sec"] + ch[0]["args"]["usec"] * 1e-6
        self.assertAlmostEqual(asked, -0.05, delta=0.002)

        r = self.run_on(0.05, ["-S", "198.18.0.2"])
        self.assertEqual(r.status, 0, r.text())
        self.assertEqual([x["call"] for x in changes(r.model_log)], ["clock_settime"])

    def test_later_replies_are_excess(self):
        r = self.run_on(0.2, ["--wait", "-S", "two.test"], hosts=TWO)
        self.assertEqual(r.status, 0, r.text())
        lines = r.results()
        self.assertEqual(len(lines), 2, r.text())
        self.assertFalse(lines[0].endswith(" [excess]"), lines)
        self.assertTrue(lines[1].endswith(" [excess]"), lines)
        self.assertEqual([x["call"] for x in changes(r.model_log)], ["clock_settime"])

    def test_settings_that_fail(self):
        r = self.run_on(3000, ["-s", "198.18.0.2"])
        self.assertEqual(r.status, 1, r.text())
        self.assertIn("adj_systime: Invalid argument", r.stderr)
        self.assertEqual([x["result"] for x in changes(r.model_log)], [-1])

        r = self.run_on(0.2, ["-S", "198.18.0.2"], refuse=["clock_settime", "settimeofday", "stime"])
        self.assertEqual(r.status, 1, r.text())
        self.assertIn("step-systime: Operation not permitted", r.stderr)
        self.assertTrue(all(x["result"] == -1 for x in changes(r.model_log) if x["call"] in STEPS))
        self.assertAlmostEqual(float(r.clock.inspect()["theta"]), 0.2, delta=0.005)

    def test_a_pretend_time_never_touches_the_clock(self):
        for pretend in ("1700000000", "0", "abc"):
            with self.subTest(pretend=pretend):
                r = self.run_on(0.2, ["-S", "-s", "198.18.0.2"],
                                env={"QUICKCLOCK_PRETEND_TIME": pretend})
                self.assertEqual(r.status, 1, r.text())
                self.assertEqual(changes(r.model_log), [])
                self.assertEqual(len(r.results()), 1, r.text())
                if pretend == "1700000000":
                    self.assertTrue(r.results()[0].startswith("2023-11-14 22:13:20."), r.text())


if __name__ == "__main__":
    unittest.main()
