"""Quit mode: tempod -q against an orphan tempod server in a namespace of
its own, each run on a model clock of its own (the kernel interface
refusing writes), all joined by a bridge. It steps a large offset and
slews a small one, each time saying so and exiting 0; a refused step is no
success (exit 1). When the only server answers but is unsynchronised (so
never reachable), the burst ends with "no servers found" and exit 0. A -w
parent whose child is killed before synchronising exits non-zero."""
import os
import re
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import STEPS, TEMPOD, command, read, records, write  # noqa: E402

SERVER, CLIENT = "198.18.0.2", "198.18.0.3"
UNSYNCED = "198.18.0.4"        # a tempod without sources: it answers with leap 3
SILENT = "198.18.0.9"          # on the link, but nobody answers there


def tempod(directory, conf_text, *args):
    """The daemon's command line for one run, every file in directory."""
    os.makedirs(directory, exist_ok=True)
    write(os.path.join(directory, "tempod.conf"), conf_text)
    return command(directory, directory, *args)


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class QuitMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        nsrun.refuse_if_clock_capable()
        tmp = tempfile.TemporaryDirectory(prefix="tempod-scen-quit-")
        cls.addClassCleanup(tmp.cleanup)
        cls.dir = tmp.name
        cls.net = netns.Net(cls.dir)
        cls.addClassCleanup(cls.net.close)
        bridge = cls.net.bridge()
        cls.cli = cls.net.host("cli")
        bridge.attach(cls.cli, CLIENT + "/24")
        for name, address, conf in (("srv", SERVER, "tos orphan 5 orphanwait 0\n"),
                                    ("unsynced", UNSYNCED, "")):
            host = cls.net.host(name, offset=0, kernel="eperm")
            bridge.attach(host, address + "/24")
            host.start(tempod(host.path("run"), conf, "-n"))
            log = host.path("run", "log")
            if not netns.wait_for(lambda: f"{address}:123" in read(log), 20):
                raise RuntimeError(f"{name} did not start: " + read(log))
        time.sleep(2)  # the orphan at stratum 5 after its first second

    def clock(self, name, **items):
        """A model clock of its own for one run, on the test's time base."""
        d = self.cli.path(name)
        os.makedirs(d, exist_ok=True)
        return d, nsrun.ModelClock(d, epoch=self.net.epoch, origin=self.net.origin,
                                   kernel="eperm", **items)

    def quit_run(self, name, server, **items):
        d, mc = self.clock(name, **items)
        r = self.cli.run(tempod(d, f"server {server} iburst\nstatistics peerstats\n", "-q"),
                         timeout=90, model=mc)
        self.assertFalse(r.timed_out, r.stdout + read(os.path.join(d, "log")))
        r.dir = d
        return r, mc, read(os.path.join(d, "log"))

    def sample(self, r):
        """The offset and the delay of the last sample (peerstats), and the
        error bound of that offset: 10 ms, plus half the round trip, which
        is all one sample can promise on a loaded machine."""
        lines = records(r.dir, "peerstats")
        self.assertTrue(lines, r.stdout)
        offset, delay = float(lines[-1][4]), float(lines[-1][5])
        return offset, 0.010 + delay / 2

    def test_large_offset_is_set_and_small_one_slewed(self):
        for name, theta0, word in (("set", 0.5, "set"), ("slew", 0.05, "slew")):
            with self.subTest(name):
                r, mc, log = self.quit_run(name, SERVER, offset=theta0)
                self.assertEqual(r.status, 0, r.stdout + log)
                m = re.search(rf"^tempod: time {word} ([-+][0-9]+\.[0-9]{{6}})s$", r.stdout, re.M)
                self.assertTrue(m, r.stdout)
                offset, bound = self.sample(r)
                self.assertAlmostEqual(float(m.group(1)), offset, delta=1e-6)   # that sample
                self.assertAlmostEqual(float(m.group(1)), -theta0, delta=bound)
                self.assertIn(f"tempod: time {word} {m.group(1)} s", log)
                steps = [x for x in r.log if x["call"] in STEPS]
                slews = [x for x in r.log if x["call"] == "adjtime" and x["result"] == 0]
                if word == "set":
                    self.assertEqual(len(steps), 1, r.log)
                    self.assertEqual(steps[0]["result"], 0, steps)
                    self.assertLess(abs(float(steps[0]["theta"])), bound, steps)
                else:
                    self.assertEqual(steps, [])
                    asked = [x["args"]["sec"] + x["args"]["usec"] * 1e-6 for x in slews]
                    self.assertTrue(any(abs(a - offset) < 2e-6 for a in asked), slews)

    def test_refused_step_is_reported_and_fails(self):
        r, mc, log = self.quit_run("refused", SERVER, offset=0.5,
                                   refuse=["clock_settime", "settimeofday", "stime"])
        self.assertEqual(r.status, 1, r.stdout + log)
        self.assertNotIn("time set", r.stdout + log)
        self.assertNotIn("time slew", r.stdout + log)
        m = re.search(r"tempod: clock not adjusted by ([-+][0-9.]+)s: Operation not permitted",
                      r.stdout)
        self.assertTrue(m, r.stdout)
        offset, bound = self.sample(r)
        self.assertAlmostEqual(float(m.group(1)), -0.5, delta=bound)
        tried = [x for x in r.log if x["call"] in STEPS]
        self.assertTrue(tried and all(x["result"] == -1 for x in tried), r.log)
        self.assertAlmostEqual(float(mc.inspect()["theta"]), 0.5, delta=0.005)

    def test_no_reachable_server(self):
        r, mc, log = self.quit_run("none", UNSYNCED)
        self.assertEqual(r.status, 0, r.stdout + log)
        self.assertIn("tempod: no servers found", r.stdout.splitlines())
        self.assertIn("tempod: no servers found", log)
        self.assertEqual([x for x in r.log if x["call"] in STEPS], [])

    def test_wait_sync_parent_fails_when_the_child_dies_first(self):
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(sig.name):
                d, mc = self.clock("wait-" + sig.name)
                parent = self.cli.start(tempod(d, f"server {SILENT} iburst\n", "-w", "30"),
                                        model=mc, pidfile=os.path.join(d, "pid"))
                child = parent.wait_pid(10)
                self.assertTrue(child and child != parent.popen.pid, read(os.path.join(d, "log")))
                time.sleep(2)       # running, not synchronised
                self.assertIsNone(parent.popen.poll())
                os.kill(child, sig)
                killed = time.monotonic()
                status = parent.wait(40)
                self.assertLess(time.monotonic() - killed, 10)   # it saw the death, no time-out
                self.assertNotIn(status, (0, None), parent.output())
                self.assertNotIn("timed out", parent.output()[1])


if __name__ == "__main__":
    unittest.main()
