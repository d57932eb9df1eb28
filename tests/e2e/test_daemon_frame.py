"""The daemon as a process: its command line, the root check and
--saveconfigquit, signals, and --wait-sync. Everything runs inside one
private network namespace; every daemon is stopped by its pid."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402
from daemon import LIMITED, read, wait_for  # noqa: E402

TEMPOD = nsrun.program("tempod/tempod")

# The option rows as the help shows them: long name and description.
HELP_ROWS = [
    ("ipv4", "Force IPv4 DNS name resolution"),
    ("ipv6", "Force IPv6 DNS name resolution"),
    ("authreq", "Require crypto authentication"),
    ("authnoreq", "Do not require crypto authentication"),
    ("bcastsync", "Allow us to sync to broadcast servers"),
    ("configfile", "configuration file name"),
    ("debug-level", "Increase debug verbosity level"),
    ("set-debug-level", "Set the debug verbosity level"),
    ("driftfile", "frequency drift file name"),
    ("panicgate", "Allow the first adjustment to be Big"),
    ("jaildir", "built without --enable-clockctl or --enable-linuxcaps or --enable-solarisprivs"),
    ("interface", "Listen on an interface name or address"),
    ("keyfile", "path to symmetric keys"),
    ("logfile", "path to the log file"),
    ("novirtualips", "Do not listen to virtual interfaces"),
    ("nofork", "Do not fork"),
    ("nice", "Run at high priority"),
    ("pidfile", "path to the PID file"),
    ("priority", "Process priority"),
    ("quit", "Set the time and quit"),
    ("propagationdelay", "Broadcast/propagation delay"),
    ("saveconfigquit", "Save parsed configuration and quit"),
    ("statsdir", "Statistics file location"),
    ("trustedkey", "Trusted key number"),
    ("user", "built without --enable-clockctl or --enable-linuxcaps or --enable-solarisprivs"),
    ("updateinterval", "interval in seconds between scans for new or dropped interfaces"),
    ("var", "make ARG an ntp variable (RW)"),
    ("dvar", "make ARG an ntp variable (RW|DEF)"),
    ("wait-sync", "Seconds to wait for first clock sync"),
    ("slew", "Slew up to 600 seconds"),
    ("version", "output version information and exit"),
    ("help", "display extended usage information and exit"),
    ("more-help", "extended usage information passed thru pager"),
]



def run(args, **kw):
    return nsrun.run([TEMPOD] + args, netns=False, timeout=kw.pop("timeout", 20), **kw)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


class CommandLine(unittest.TestCase):
    def test_help_lists_the_rows_in_order(self):
        r = run(["--help"])
        self.assertEqual(r.status, 0, r.stderr)
        at = 0
        for name, text in HELP_ROWS:
            m = re.compile(r"--- %s\s|--%s\b" % (re.escape(name), re.escape(name))).search(r.stdout, at)
            self.assertIsNotNone(m, name)
            line_end = r.stdout.find("\n", m.start())
            self.assertIn(text, r.stdout[m.start():line_end], name)
            at = line_end
        self.assertIn("[ <server1> ... <serverN> ]", r.stdout)

    def test_version_and_paged_help(self):
        r = run(["--version"])
        self.assertEqual(r.status, 0)
        self.assertRegex(r.stdout, r"^tempod %s \S+ .*\n$" % re.escape(nsrun.project_version()))
        env = dict(os.environ, PAGER="cat")
        r = run(["-!"], env=env)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("--set-debug-level", r.stdout)

    def test_refused_command_lines(self):
        disabled = "built without --enable-clockctl or --enable-linuxcaps or --enable-solarisprivs"
        for args, text in [(["-i", "x"], disabled), (["-u", "x"], disabled),
                           (["-4", "-6"], "conflict"), (["-n", "-w", "5"], "conflict"),
                           (["-q", "--saveconfigquit", "x"], "conflict"),
                           (["-M"], "illegal option -- M"), (["-m"], "illegal option -- m"),
                           (["-n", "-U", "x"], "not a recognizable number"),
                           (["-n", "-t"], "requires an argument")]:
            with self.subTest(args=args):
                r = run(args)
                self.assertNotEqual(r.status, 0)
                self.assertIn(text, r.stderr)
                self.assertIn("Usage:", r.stderr + r.stdout)

    def test_garbage_in_the_environment_is_refused(self):
        for var, value, text in [("TEMPOD_UPDATEINTERVAL", "abc", "not a recognizable number"),
                                 ("TEMPOD", "--no-such-option", "illegal option"),
                                 ("TEMPOD", "-D abc", "not a recognizable number"),
                                 ("TEMPOD", "-4 -6", "conflict"),
                                 ("TEMPOD", "-n server", "holds an operand: server"),
                                 ("TEMPOD", '"-n', "unbalanced quotes")]:
            with self.subTest(var=var, value=value):
                env = dict(os.environ, **{var: value})
                r = run(["-n", "--saveconfigquit", "/nonexistent/x"], env=env)
                self.assertNotEqual(r.status, 0)
                self.assertIn(text, r.stderr)
                self.assertIn("Usage:", r.stderr + r.stdout)
                self.assertNotIn("Starting", r.stderr + r.stdout)


class RootCheckAndSaveconfigquit(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tempod-frame-")
        os.chmod(self.dir, 0o777)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def nobody(self, args):
        return nsrun.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "strace", "-f", "-e", "trace=bind", "-o", os.path.join(self.dir, "trace"),
                          TEMPOD] + args, netns=False, timeout=20)

    def test_not_root_is_refused(self):
        r = self.nobody(["-n", "-c", os.path.join(self.dir, "t.conf")])
        self.assertEqual(r.status, 1)
        self.assertIn("must be run as root, not uid 65534", r.stdout + r.stderr)

    def test_saveconfigquit_as_nobody_saves_and_binds_nothing(self):
        out = os.path.join(self.dir, "out.conf")
        r = self.nobody(["-n", "-c", os.path.join(self.dir, "t.conf"), "--saveconfigquit", out])
        self.assertEqual(r.status, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.exists(out))
        both = r.stdout + r.stderr
        self.assertIn("configuration saved to %s" % out, both)
        self.assertNotIn("Listen normally", both)
        self.assertNotIn("Listen and drop", both)
        self.assertNotIn("bind(", read(os.path.join(self.dir, "trace")))


class RunningDaemon(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tempod-frame-")
        self.log = os.path.join(self.dir, "log")
        self.pidfile = os.path.join(self.dir, "pid")
        self.procs = nsrun.Procs()

    def tearDown(self):
        self.procs.stop_all()
        pid = read(self.pidfile).strip()
        if pid.isdigit() and pid_alive(int(pid)):
            os.kill(int(pid), signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def args(self, *extra, conf="none.conf"):
        d = self.dir
        return [TEMPOD, "-c", os.path.join(d, conf), "-f", d + "/drift", "-s", d + "/",
                "-p", self.pidfile, "-l", self.log] + list(extra)

    def start(self, *extra, conf="none.conf"):
        self.out = os.path.join(self.dir, "stdout")
        with open(self.out, "w") as f:
            p = self.procs.start(LIMITED + self.args("-n", *extra, conf=conf), stdout=f,
                                 stderr=subprocess.STDOUT)
        # mlockall, refused here, comes after the configuration
        self.assertTrue(wait_for(lambda: "mlockall(): " in read(self.log), 10), read(self.log))
        time.sleep(0.3)   # into the main loop
        return p

    def test_signals_caught_debug_steps_and_termination(self):
        p = self.start()
        status = read("/proc/%d/status" % p.pid)
        cgt = int(re.search(r"SigCgt:\s*([0-9a-f]+)", status).group(1), 16)
        ign = int(re.search(r"SigIgn:\s*([0-9a-f]+)", status).group(1), 16)
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGBUS, signal.SIGUSR1,
                    signal.SIGUSR2, signal.SIGTERM, signal.SIGALRM, signal.SIGIO):
            self.assertTrue(cgt & (1 << (sig - 1)), sig)
        self.assertTrue(ign & (1 << (signal.SIGPIPE - 1)))
        self.assertIn("mlockall(): ", read(self.log))

        # A step acts at once (the wait admits the signal); the bound
        # only allows for a loaded machine.
        os.kill(p.pid, signal.SIGUSR2)          # at level 0: nothing
        os.kill(p.pid, signal.SIGUSR1)
        self.assertTrue(wait_for(lambda: "debug raised to 1" in read(self.log), 10))
        os.kill(p.pid, signal.SIGUSR1)
        self.assertTrue(wait_for(lambda: "debug raised to 2" in read(self.log), 10))
        self.assertNotIn("debug lowered", read(self.log))

        t0 = time.monotonic()
        os.kill(p.pid, signal.SIGTERM)
        os.kill(p.pid, signal.SIGTERM)
        status = self.procs.stop(p, sig=0, timeout=5)
        self.assertEqual(status, 0)
        self.assertLess(time.monotonic() - t0, 1.0)
        self.assertEqual(read(self.log).count("tempod exiting on signal 15 (Terminated)"), 1)

    def test_sigbus_from_a_process_terminates(self):
        p = self.start()
        os.kill(p.pid, signal.SIGBUS)
        self.assertEqual(self.procs.stop(p, sig=0, timeout=5), 0)
        self.assertIn("tempod exiting on signal 7 (Bus error)", read(self.log))

    def test_runs_under_its_stack_limit(self):
        # Start-up, the worker's lookup of the configured server name,
        # rescans every second, a burst of datagrams answered and the exit,
        # all under the 204800-octet stack limit the daemon sets itself
        # (CI runs this on the Release build). Debug level 1 shows the
        # lookup's completion on standard output.
        import socket
        with open(os.path.join(self.dir, "t.conf"), "w") as f:
            f.write("server localhost iburst\n")
        p = self.start("-D", "1", "-U", "1", conf="t.conf")
        limits = read("/proc/%d/limits" % p.pid)
        self.assertRegex(limits, r"Max stack size\s+204800\s")
        self.assertTrue(wait_for(lambda: "peer_name_resolved(localhost) rescode 0" in read(self.out),
                                 10), read(self.out))
        pkt = bytes([0x23]) + bytes(47)   # client request, version 4
        replies = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.setblocking(False)
            for _ in range(1000):
                s.sendto(pkt, ("127.0.0.1", 123))
            end = time.monotonic() + 2.5
            while time.monotonic() < end:
                try:
                    s.recv(512)
                    replies += 1
                except BlockingIOError:
                    time.sleep(0.01)
        self.assertGreater(replies, 0)
        self.assertIsNone(p.poll(), read(self.log))
        self.assertEqual(self.procs.stop(p), 0, read(self.log))

    def test_alarms_about_once_a_second_at_debug_four(self):
        p = self.start("-D", "4")
        time.sleep(3)
        self.procs.stop(p)
        n = read(self.out).count("alarming: normal")
        self.assertGreaterEqual(n, 2)
        self.assertLessEqual(n, 5)


class WaitSync(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tempod-frame-")
        self.pidfile = os.path.join(self.dir, "pid")

    def tearDown(self):
        pid = wait_for(lambda: read(self.pidfile).strip(), 2)
        if pid.isdigit() and pid_alive(int(pid)):
            os.kill(int(pid), signal.SIGTERM)
            if not wait_for(lambda: not pid_alive(int(pid)), 3):
                os.kill(int(pid), signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def cmd(self, *extra):
        d = self.dir
        return [TEMPOD, "-c", d + "/none.conf", "-f", d + "/drift", "-s", d + "/",
                "-p", self.pidfile, "-l", d + "/log"] + list(extra)

    def test_parent_times_out_with_145(self):
        t0 = time.monotonic()
        r = nsrun.run(LIMITED + self.cmd("-w", "2"), netns=False, timeout=20)
        took = time.monotonic() - t0
        self.assertEqual(r.status, 145, r.stderr)
        self.assertIn("tempod: -w/--wait-sync 2 timed out.", r.stderr)
        self.assertGreater(took, 1.5)
        self.assertLess(took, 4.5)

    def test_zero_or_negative_wait_is_as_absent(self):
        for w in ("0", "-3"):
            with self.subTest(w=w):
                t0 = time.monotonic()
                r = nsrun.run(LIMITED + self.cmd("-w", w), netns=False, timeout=20)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertLess(time.monotonic() - t0, 1.5)
                pid = wait_for(lambda: read(self.pidfile).strip(), 5)
                self.assertTrue(pid.isdigit())
                os.kill(int(pid), signal.SIGTERM)
                wait_for(lambda: not pid_alive(int(pid)), 3)
                os.unlink(self.pidfile)

    def test_closed_standard_descriptors_still_time_out(self):
        closed = ["sh", "-c", 'ulimit -l 0; exec setpriv --inh-caps=-ipc_lock,-sys_nice '
                  '--bounding-set=-ipc_lock,-sys_nice -- "$@" 0<&- 1>&- 2>&-', "sh"]
        r = nsrun.run(closed + self.cmd("-w", "2"), netns=False, timeout=20)
        self.assertEqual(r.status, 145)

if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
