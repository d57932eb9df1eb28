"""The daemon's configuration entry point as a program: --saveconfigquit
with the golden input, a missing file and unwritable save paths, inside a
private network namespace, without the right to set the clock and on the
model clock."""
import os
import shutil
import subprocess
import sys
import signal
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402

TEMPOD = nsrun.program("tempod/tempod")
DATA = os.path.join(nsrun.source_dir(), "tests", "tempod", "data", "config")

# Calls that would set or adjust the clock (adjtimex-style calls count only
# when they ask for a change).
SETTERS = {"clock_settime", "settimeofday", "adjtime", "stime", "clock_adjtime"}


def changes(log):
    out = []
    for rec in log:
        call = rec.get("call", "")
        if call in SETTERS:
            out.append(rec)
        elif call in ("adjtimex", "ntp_adjtime") and rec.get("args", {}).get("modes", 0):
            out.append(rec)
    return out


class SaveConfigQuit(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tempod-apply-")
        self.model = nsrun.ModelClock(self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tempod(self, *args):
        # in the test directory, under umask 022
        cmd = ["sh", "-c", 'umask 022 && cd "$0" && exec "$@"', self.dir, TEMPOD] + list(args)
        r = nsrun.run(cmd, timeout=10, model=self.model)
        self.assertFalse(r.timed_out, r.stdout + r.stderr)
        self.assertEqual(changes(r.log), [])
        return r

    def test_golden_input_is_saved_without_opening_sockets(self):
        shutil.copy(os.path.join(DATA, "golden.conf"), os.path.join(self.dir, "in.conf"))
        r = self.tempod("-n", "-c", "in.conf", "--saveconfigquit", "out.conf")
        both = r.stdout + r.stderr
        self.assertEqual(r.status, 0, both)
        self.assertIn("configuration saved to out.conf", both)
        with open(os.path.join(DATA, "golden.saved")) as f:
            golden = f.read()
        out = os.path.join(self.dir, "out.conf")
        with open(out) as f:
            self.assertEqual(f.read(), golden)
        st = subprocess.run(["stat", "-c", "%a", out], capture_output=True, text=True)
        self.assertEqual(st.stdout.strip(), "600")
        self.assertNotIn("Listen normally", both)
        self.assertNotIn("Listen and drop", both)

    def test_missing_file_saves_an_empty_configuration(self):
        r = self.tempod("-n", "-c", "missing.conf", "--saveconfigquit", "out.conf")
        both = r.stdout + r.stderr
        self.assertEqual(r.status, 0, both)
        self.assertIn("getconfig: Couldn't open <missing.conf>", both)
        self.assertIn("configuration saved to out.conf", both)
        self.assertEqual(os.path.getsize(os.path.join(self.dir, "out.conf")), 0)

    def test_unwritable_save_paths(self):
        with open(os.path.join(self.dir, "in.conf"), "w") as f:
            f.write("server 192.0.2.1\n")
        r = self.tempod("-n", "-c", "in.conf", "--saveconfigquit", "nodir/out.conf")
        both = r.stdout + r.stderr
        self.assertIn("can not create save file nodir/out.conf, error 2 No such file or directory",
                      both)
        self.assertEqual(r.status, 2, both)
        self.assertNotIn("configuration saved", both)

        target = os.path.join(self.dir, "target")
        with open(target, "w") as f:
            f.write("keep\n")
        os.symlink(target, os.path.join(self.dir, "out.conf"))
        r = self.tempod("-n", "-c", "in.conf", "--saveconfigquit", "out.conf")
        both = r.stdout + r.stderr
        self.assertIn("can not create save file out.conf, error 40", both)
        self.assertEqual(r.status, 40, both)
        with open(target) as f:
            self.assertEqual(f.read(), "keep\n")


class WholeDaemon(unittest.TestCase):
    """The daemon applies a start-up file: limits, files, restrictions, an
    association, and a refused fudge statement that no longer ends it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tempod-apply-")
        self.model = nsrun.ModelClock(self.dir)
        self.proc = None

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_start_up_file_is_applied(self):
        d = self.dir
        conf = os.path.join(d, "t.conf")
        with open(conf, "w") as f:
            f.write("rlimit memlock 0\nrlimit filenum 512\n"
                    f"pidfile {d}/tempod.pid\ndriftfile {d}/tempod.drift\n"
                    "restrict default kod nomodify\nserver 127.0.0.1 iburst\n"
                    "fudge 127.127.1.0 abbrev x\n")
        cmd = ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + \
            nsrun.safe_command([TEMPOD, "-n", "-d", "-c", conf], self.model)
        out, err = os.path.join(d, "out"), os.path.join(d, "err")
        with open(out, "w") as fo, open(err, "w") as fe:
            self.proc = subprocess.Popen(cmd, stdout=fo, stderr=fe, start_new_session=True)
        pidfile = os.path.join(d, "tempod.pid")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if os.path.exists(pidfile) and os.path.getsize(pidfile) > 0:
                break
            time.sleep(0.1)
        with open(pidfile) as f:
            self.assertEqual(f.read().strip(), str(self.proc.pid))
        lim = subprocess.run(["prlimit", "--pid", str(self.proc.pid), "--nofile",
                              "--output=SOFT,HARD", "--noheadings", "--raw"],
                             capture_output=True, text=True, timeout=5)
        self.assertEqual(lim.stdout.split(), ["512", "512"])
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            with open(out) as f:
                if "newpeer: " in f.read():
                    break
            time.sleep(0.1)
        os.kill(self.proc.pid, signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=5), 0)
        with open(err) as f:
            stderr = f.read()
        with open(out) as f:
            stdout = f.read()
        self.assertIn("restrict default: KOD does nothing without LIMITED.", stderr)
        self.assertIn("Unexpected fudge flag T_Abbrev (258) for 127.127.1.0", stderr)
        self.assertTrue(any(line.startswith("newpeer: ") and "127.0.0.1" in line
                            for line in stdout.splitlines()), stdout)


if __name__ == "__main__":
    unittest.main()
