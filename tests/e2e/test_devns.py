"""tests/tools/devns gives a command its own /dev (ptys, the usual nodes),
/etc, /var/spool/lock, /tmp, /mnt, System V IPC, processes and, with --net,
network; checked from outside, a run leaves no file, segment or process
behind and passes the command's exit status on."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clockdev  # noqa: E402
import nsrun  # noqa: E402

# Inside: make a file in every private place, a pty, a shared-memory
# segment and a process that would outlive the command, then exit 7.
INSIDE = r"""
set -e
tag=$1 unit=$2
test -c /dev/null && test -c /dev/urandom && test -L /dev/ptmx
echo probe > /dev/devns-$tag
mkdir -p /etc/tempod && echo probe > /etc/tempod/devns-$tag
echo probe > /var/spool/lock/LCK..devns-$tag
echo probe > /tmp/devns-$tag
echo probe > /mnt/devns-$tag
/usr/bin/python3 - "$unit" <<'PY'
import os, sys
sys.path.insert(0, os.environ["CLOCKDEV_DIR"])
import clockdev
m, s = os.openpty()
assert os.ttyname(s).startswith("/dev/pts/"), os.ttyname(s)
seg = clockdev.ShmSegment(int(sys.argv[1]), create=True, mode=0o600)
seg.put(precision=-5)
assert clockdev.shm_read(int(sys.argv[1]))["precision"] == -5
PY
ip -o link show | grep -q "lo:.*UP"
test "$(ip -o link show | wc -l)" = 1
(exec -a devns-sleeper-$tag sleep 300) &
sleep 0.2
exit 7
"""


def sleepers(tag):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if ("devns-sleeper-" + tag).encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def host_keys():
    with open("/proc/sysvipc/shm") as f:
        return {int(line.split()[0]) for line in list(f)[1:] if line.strip()}


class Devns(unittest.TestCase):
    def test_a_run_leaves_nothing_behind(self):
        tag = uuid.uuid4().hex[:12]
        unit = 1000 + (os.getpid() % 20000)
        key = clockdev.SHM_KEY_BASE + unit
        self.assertNotIn(key, host_keys())
        paths = ["/dev/devns-" + tag, "/etc/tempod/devns-" + tag,
                 "/var/spool/lock/LCK..devns-" + tag, "/tmp/devns-" + tag, "/mnt/devns-" + tag]
        env = dict(os.environ, CLOCKDEV_DIR=os.path.dirname(os.path.abspath(__file__)))
        r = subprocess.run(nsrun.SAFE_RUN + [clockdev.devns(), "--net", "--", "bash", "-c", INSIDE,
                                             "inside", tag, str(unit)],
                           env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 7, r.stderr)
        for p in paths:
            self.assertFalse(os.path.lexists(p), p)
        self.assertNotIn(key, host_keys())
        end = time.monotonic() + 10
        while sleepers(tag) and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual(sleepers(tag), [])

    def test_trees_under_private_places_are_bound_back(self):
        # a build tree in /tmp stays reachable, and what is written there stays
        d = tempfile.mkdtemp(prefix="devns-tree-")
        try:
            script = os.path.join(d, "run.sh")
            with open(script, "w") as f:
                f.write("#!/bin/sh\ntouch \"$(dirname \"$0\")/made\"\n")
            os.chmod(script, 0o755)
            r = subprocess.run(nsrun.SAFE_RUN + [clockdev.devns(), "--", script], cwd=d,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(os.path.exists(os.path.join(d, "made")))
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_usage(self):
        r = subprocess.run(nsrun.SAFE_RUN + [clockdev.devns(), "--bogus"], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage: devns [--net] -- CMD...", r.stderr)


if __name__ == "__main__":
    nsrun.refuse_if_clock_capable()
    unittest.main()
