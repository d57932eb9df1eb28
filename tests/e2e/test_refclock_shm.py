"""The shared-memory clock: tempod -n with server 127.127.28.2 on the
preload model clock, inside devns --net (a private IPC namespace, so the
segment's key is the test's own). A writer thread here fills unit 2 once a
second with a clock 1.5 ms ahead of its receive time; the clock's samples
are that offset, and with flag 4 the driver writes its counters to
clockstats at every poll."""
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clockdev  # noqa: E402
import daemon  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402

AHEAD = 0.0015
COUNTERS = re.compile(r"^ *\d+ +\d+ +\d+ +\d+ +\d+$")


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class ShmClock(unittest.TestCase):
    def setUp(self):
        self.assertTrue(clockdev.in_private_devns())
        self.dir = tempfile.mkdtemp(prefix="tempod-shm-")
        self.procs = nsrun.Procs()
        self.writer = clockdev.ShmWriter(2, AHEAD)
        self.writer.start()

    def tearDown(self):
        self.procs.stop_all()
        self.writer.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_samples_are_the_writers_offset(self):
        d, log, self.stats = clockdev.start_tempod(self.procs, self.dir, [
            "server 127.127.28.2 minpoll 4",
            "fudge 127.127.28.2 flag4 1",
        ])

        def clock_lines():
            return [r for r in scenario.records(self.stats, "peerstats") if r[2] == "127.127.28.2"]

        lines = daemon.wait_for(lambda: len(clock_lines()) >= 2 and clock_lines(), 120, 0.5)
        self.assertTrue(lines, scenario.read(log))
        for r in lines:
            self.assertAlmostEqual(float(r[4]), AHEAD, delta=1e-6, msg=r)

        counters = [c for c in clockdev.clockstats(os.path.join(self.stats, "clockstats"))
                    if c[2] == "127.127.28.2"]
        self.assertTrue(counters, scenario.read(log))
        for c in counters:
            self.assertRegex(c[3], COUNTERS)
            ticks, good, notready, bad, clash = (int(x) for x in c[3].split())
            self.assertEqual(bad + clash, 0, c)
            self.assertLessEqual(good + notready, ticks, c)
        self.assertTrue(any(int(c[3].split()[1]) > 0 for c in counters), counters)
        self.assertIsNone(d.poll(), scenario.read(log))


if __name__ == "__main__":
    clockdev.enter_private_devns()
    unittest.main()
