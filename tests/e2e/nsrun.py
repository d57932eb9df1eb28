"""Run the project's programs in private network namespaces, bounded in time.

Two ways to use it:

* ``run(cmd, timeout)`` runs one command inside a fresh private network
  namespace (``unshare -n``, loopback up) and returns its exit status and
  output; on time-out the whole process group is killed by pid.
* ``enter_private_netns()`` at the top of a test script re-executes the
  script itself inside a private network namespace with loopback up, so that
  several processes the script starts (``Procs``) share one namespace.

Nothing here touches the machine's own network namespace.
"""
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass

_FLAG = "TEMPOD_IN_PRIVATE_NETNS"


@dataclass
class Result:
    status: int          # exit status; -N when killed by signal N
    stdout: str
    stderr: str
    timed_out: bool


def build_dir():
    return os.environ.get("TEMPOD_BINARY_DIR", os.path.join(source_dir(), "build"))


def source_dir():
    return os.environ.get("TEMPOD_SOURCE_DIR",
                          os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def program(name):
    """Path of a built program, e.g. program('tempod/tempod')."""
    return os.path.join(build_dir(), name)


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(cmd, timeout=30, input_text=None, env=None, netns=True):
    """Run cmd (a list) in a new private network namespace; return a Result."""
    if netns:
        full = ["unshare", "-n", "--", "sh", "-c",
                'ip link set lo up && exec "$@"', "sh"] + list(cmd)
    else:
        full = list(cmd)
    proc = subprocess.Popen(full, stdin=subprocess.PIPE if input_text is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, env=env)
    try:
        out, err = proc.communicate(input=input_text, timeout=timeout)
        return Result(proc.returncode, out, err, False)
    except subprocess.TimeoutExpired:
        _kill_group(proc)
        out, err = proc.communicate()
        return Result(proc.returncode, out, err, True)


def enter_private_netns():
    """Re-execute the running script inside a private network namespace."""
    if os.environ.get(_FLAG) == "1":
        return
    env = dict(os.environ)
    env[_FLAG] = "1"
    args = ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
            sys.executable] + sys.argv
    os.execvpe("unshare", args, env)


def in_private_netns():
    return os.environ.get(_FLAG) == "1"


class Procs:
    """Processes started by a test; every one is stopped by its pid at the end."""

    def __init__(self):
        self.procs = []

    def start(self, cmd, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(cmd, start_new_session=True, text=True, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, timeout=10):
        """Signal p, wait at most timeout seconds, then kill it; return its status."""
        if p.poll() is None:
            try:
                os.kill(p.pid, sig)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + timeout
            while p.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if p.poll() is None:
                _kill_group(p)
                p.wait()
        return p.returncode

    def stop_all(self):
        for p in self.procs:
            self.stop(p, timeout=5)
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop_all()
        return False
