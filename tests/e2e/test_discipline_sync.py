"""The daemon disciplines its clock: tempod -w 120 on the preload model
clock (offset +0.5 s, +20 PPM, kernel interface refusing writes) against a
small model server on 127.0.0.2:123 in a private network namespace. The
parent returns once the child has synchronised; the clock is stepped once
and then slewed by the daemon itself."""
import os
import signal
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402

TEMPOD = nsrun.program("tempod/tempod")
LIMITED = ["sh", "-c",
           'ulimit -l 0; exec setpriv --inh-caps=-ipc_lock,-sys_nice '
           '--bounding-set=-ipc_lock,-sys_nice -- "$@"', "sh"]
NTP_EPOCH = 2208988800


def ntp_stamp(t):
    sec = int(t)
    return struct.pack("!II", (sec + NTP_EPOCH) & 0xffffffff, int((t - sec) * 4294967296.0) & 0xffffffff)


# The model server runs in a namespace of its own (the daemon's wildcard
# socket holds port 123 alone), reached over a veth pair. It answers mode 3
# requests as stratum 1 on the real clock, origin = the request's transmit,
# and writes the leap and stratum of each request to a file.
SERVER = r"""
import socket, struct, sys, time
addr, out = sys.argv[1], sys.argv[2]
E = 2208988800
def stamp(t):
    s = int(t)
    return struct.pack("!II", (s + E) & 0xffffffff, int((t - s) * 4294967296.0) & 0xffffffff)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(200):
    try:
        sock.bind((addr, 123))
        break
    except OSError:
        time.sleep(0.05)
else:
    sys.exit(2)
open(out + ".ready", "w").close()
with open(out, "a", buffering=1) as log:
    while True:
        data, src = sock.recvfrom(2048)
        rec = time.time()
        if len(data) < 48 or data[0] & 7 != 3:
            continue
        log.write("%d %d\n" % (data[0] >> 6, data[1]))
        reply = bytes([0x24, 1, data[2], 0xec]) + struct.pack("!II", 0, 0x10) + b"GPS\0"
        reply += stamp(rec - 10) + data[40:48] + stamp(rec) + stamp(time.time())
        sock.sendto(reply, src)
"""
SERVER_ADDR, CLIENT_ADDR = "10.199.0.2", "10.199.0.1"


def ip(*args, netns_pid=None):
    cmd = ["ip"] + list(args)
    if netns_pid is not None:
        cmd = ["nsenter", "-t", str(netns_pid), "-n"] + cmd
    subprocess.run(cmd, check=True, timeout=10)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class DisciplineSync(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tempod-sync-")
        self.procs = nsrun.Procs()
        ip("link", "set", "lo", "up")
        self.requests = os.path.join(self.dir, "requests")
        self.server = self.procs.start(["unshare", "-n", "/usr/bin/python3", "-c", SERVER,
                                        SERVER_ADDR, self.requests],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)
        ip("link", "add", "tdsync0", "type", "veth", "peer", "name", "tdsync1",
           "netns", str(self.server.pid))
        ip("addr", "add", CLIENT_ADDR + "/24", "dev", "tdsync0")
        ip("link", "set", "tdsync0", "up")
        ip("addr", "add", SERVER_ADDR + "/24", "dev", "tdsync1", netns_pid=self.server.pid)
        ip("link", "set", "tdsync1", "up", netns_pid=self.server.pid)
        end = time.monotonic() + 10
        while not os.path.exists(self.requests + ".ready") and time.monotonic() < end:
            time.sleep(0.05)

    def tearDown(self):
        self.procs.stop_all()
        # The daemon detaches from the -w parent: stop it by its pid file,
        # whatever the test's outcome.
        try:
            pid = int(read(os.path.join(self.dir, "pid")).split()[0])
        except (OSError, ValueError, IndexError):
            pid = None
        if pid is not None:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    break
                end = time.monotonic() + 5
                while time.monotonic() < end and os.path.exists("/proc/%d" % pid):
                    time.sleep(0.1)
        shutil.rmtree(self.dir, ignore_errors=True)

    def seen(self):
        return [tuple(int(x) for x in line.split()) for line in read(self.requests).splitlines()]

    def test_first_synchronisation_steps_once_then_slews(self):
        d = self.dir
        with open(os.path.join(d, "tempod.conf"), "w") as f:
            f.write("server %s iburst\n" % SERVER_ADDR)
        with open(os.path.join(d, "drift"), "w") as f:
            f.write("-20.000\n")
        log, pidfile = os.path.join(d, "log"), os.path.join(d, "pid")
        model = nsrun.ModelClock(d, offset=0.5, freq=20, kernel="eperm",
                                 epoch=time.time())
        parent = self.procs.start(LIMITED + [TEMPOD, "-w", "120", "-c", d + "/tempod.conf",
                                             "-f", d + "/drift", "-l", log, "-p", pidfile,
                                             "-s", d + "/"],
                                  model=model, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            status = parent.wait(125)
        except subprocess.TimeoutExpired:
            status = None
        self.assertEqual(status, 0, read(log))
        pid = int(read(pidfile).split()[0])
        try:
            steps = [r for r in model.log() if r["call"] in ("clock_settime", "settimeofday")
                     and r["result"] == 0]
            self.assertEqual(len(steps), 1, model.log())
            self.assertLess(abs(float(steps[0]["theta"])), 0.010, steps)  # -0.5 s taken out
            kernel_ok = [r for r in model.log() if r["call"] == "ntp_adjtime"
                         and r["result"] != -1]
            self.assertEqual(kernel_ok, [])
            text = read(log)
            self.assertEqual(text.count("ntp_adjtime() refused"), 1, text)
            self.assertNotIn("kernel time sync enabled", text)
            time.sleep(30)
            leaps = self.seen()  # unsynchronised first, then stratum 2
            self.assertEqual(leaps[0], (3, 0), leaps)
            self.assertIn((0, 2), leaps, leaps)
            # the truth: within 1 ms (a loaded machine delays the model
            # server's time stamps, so give the filter a little longer)
            end = time.monotonic() + 30
            theta = float(model.inspect()["theta"])
            while abs(theta) >= 1e-3 and time.monotonic() < end:
                time.sleep(1)
                theta = float(model.inspect()["theta"])
            self.assertLess(abs(theta), 1e-3)
        finally:
            os.kill(pid, 15)
            end = time.monotonic() + 10
            while time.monotonic() < end and "exiting on signal" not in read(log):
                time.sleep(0.1)
        self.assertIn("tempod exiting on signal 15 (Terminated)", read(log))


if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
