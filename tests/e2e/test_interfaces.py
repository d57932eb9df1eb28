"""The daemon's local interfaces in a private network namespace: the
wildcards and the loopback records at start-up, a second daemon refused at
the wildcard bind, and rescans after address changes (routing notices)."""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402
from daemon import wait_for  # noqa: E402


class Daemon:
    """One tempod -n with its own configuration, drift, statistics, pid and log."""

    def __init__(self, procs, directory, tag, extra=()):
        self.dir = os.path.join(directory, tag)
        os.makedirs(self.dir)
        self.conf = os.path.join(self.dir, "tempod.conf")
        with open(self.conf, "w") as f:
            f.write("")
        self.logfile = os.path.join(self.dir, "log")
        self.outfile = os.path.join(self.dir, "stdout")
        cmd = [nsrun.program("tempod/tempod"), "-n", "-c", self.conf,
               "-f", os.path.join(self.dir, "drift"), "-s", self.dir + "/",
               "-p", os.path.join(self.dir, "pid"), "-l", self.logfile] + list(extra)
        self.out = open(self.outfile, "w")
        self.proc = procs.start(cmd, stdout=self.out, stderr=subprocess.STDOUT)

    def log(self):
        try:
            with open(self.logfile) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stdout(self):
        self.out.flush()
        with open(self.outfile) as f:
            return f.read()


class InterfacesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.procs = nsrun.Procs()

    def tearDown(self):
        self.procs.stop_all()
        subprocess.run(["ip", "addr", "flush", "dev", "lo", "scope", "global"], timeout=30)
        self.tmp.cleanup()

    def start(self, tag, extra=()):
        d = Daemon(self.procs, self.tmp.name, tag, extra)
        ready = wait_for(lambda: "Listening on routing socket" in d.log() or d.proc.poll() is not None, 20)
        self.assertTrue(ready, d.log())
        return d

    def test_start_up_listens_and_a_second_daemon_exits(self):
        d = self.start("first")
        self.assertIsNone(d.proc.poll(), d.log())
        log = d.log()
        for line in ("Listen and drop on 0 v6wildcard [::]:123",
                     "Listen and drop on 1 v4wildcard 0.0.0.0:123",
                     "Listen normally on 2 lo [::1]:123",
                     "Listen normally on 3 lo 127.0.0.1:123"):
            self.assertIn(line, log)
        ss = subprocess.run(["ss", "-ulpn"], capture_output=True, text=True, timeout=30).stdout
        held = {m.group(1) for m in re.finditer(r"(\S+:123)\s.*pid=%d," % d.proc.pid, ss)}
        self.assertEqual({"[::]:123", "0.0.0.0:123", "[::1]:123", "127.0.0.1:123"}, held, ss)

        second = Daemon(self.procs, self.tmp.name, "second")
        status = second.proc.wait(timeout=20)
        self.assertEqual(1, status, second.log())
        self.assertIn("unable to bind to wildcard address :: - another process may be running"
                      " - EXITING", second.log())
        self.assertIsNone(d.proc.poll())

    def test_address_changes_rescan_once_and_delete(self):
        d = self.start("rescan", ["-D", "3"])
        subprocess.run(["ip", "addr", "add", "10.9.0.1/24", "dev", "lo"], check=True, timeout=30)
        added = time.monotonic()
        self.assertTrue(wait_for(lambda: "Listen normally on 4 lo 10.9.0.1:123" in d.log(), 10),
                        d.log())
        self.assertGreaterEqual(time.monotonic() - added, 1.0)  # about 2 s later

        # A burst of ten changes gives one rescan.
        scans_before = d.stdout().count("update_interfaces(123)")
        for i in range(2, 12):
            subprocess.run(["ip", "addr", "add", f"10.8.0.{i}/32", "dev", "lo"], check=True,
                           timeout=30)
        self.assertTrue(wait_for(lambda: "10.8.0.11:123" in d.log(), 10), d.log())
        time.sleep(3)
        self.assertEqual(1, d.stdout().count("update_interfaces(123)") - scans_before)

        subprocess.run(["ip", "addr", "del", "10.9.0.1/24", "dev", "lo"], check=True, timeout=30)
        pattern = (r"Deleting interface #4 lo, 10\.9\.0\.1#123, interface stats: received=0, "
                   r"sent=0, dropped=0, active_time=\d+ secs")
        self.assertTrue(wait_for(lambda: re.search(pattern, d.log()), 10), d.log())
        self.assertIn("routing message op = 20: scheduling interface update", d.stdout())


if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
