"""Run the project's programs in private network namespaces, bounded in time.

Two ways to use it:

* ``run(cmd, timeout)`` runs one command inside a fresh private network
  namespace (``unshare -n``, loopback up) and returns its exit status and
  output; on time-out the whole process group is killed by pid.
* ``enter_private_netns()`` at the top of a test script re-executes the
  script itself inside a private network namespace with loopback up, so that
  several processes the script starts (``Procs``) share one namespace.

Every program is started under ``SAFE_RUN`` (CAP_SYS_TIME dropped from its
inheritable and bounding sets), and nothing is started while this process
itself holds CAP_SYS_TIME in its effective or bounding set.

``ModelClock`` runs a program on the model clock: the test-only preload
library answers its clock calls, ``run(..., model=mc)`` returns the parsed
log in ``Result.log``, and ``mc.inspect()`` shows the shared clock state.

Nothing here touches the machine's own network namespace.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field

_FLAG = "TEMPOD_IN_PRIVATE_NETNS"
CAP_SYS_TIME = 25
SAFE_RUN = ["setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time", "--"]
_STATUS_FILE = "/proc/self/status"


@dataclass
class Result:
    status: int          # exit status; -N when killed by signal N
    stdout: str
    stderr: str
    timed_out: bool
    log: list = field(default_factory=list)   # model clock records, with model=


def build_dir():
    return os.environ.get("TEMPOD_BINARY_DIR", os.path.join(source_dir(), "build"))


def source_dir():
    return os.environ.get("TEMPOD_SOURCE_DIR",
                          os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def project_version():
    """The suite's version, as the top CMakeLists.txt sets it."""
    with open(os.path.join(source_dir(), "CMakeLists.txt")) as f:
        return re.search(r"project\(tempod VERSION (\S+)", f.read()).group(1)


def program(name):
    """Path of a built program, e.g. program('tempod/tempod')."""
    return os.path.join(build_dir(), name)


def refuse_if_clock_capable():
    """Raise unless CAP_SYS_TIME is absent from our effective and bounding sets."""
    seen = set()
    with open(_STATUS_FILE) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("CapEff", "CapBnd"):
                seen.add(key)
                if int(value.strip(), 16) & (1 << CAP_SYS_TIME):
                    raise RuntimeError(f"nsrun: refusing to start a program while {key} holds "
                                       f"CAP_SYS_TIME; run the tests through ctest or {' '.join(SAFE_RUN)}")
    if seen != {"CapEff", "CapBnd"}:
        raise RuntimeError(f"nsrun: cannot read CapEff/CapBnd from {_STATUS_FILE}")


def preload_library():
    return os.path.join(build_dir(), "tests", "preload", "libmodelclock_preload.so")


def inspector():
    return os.path.join(build_dir(), "tests", "tools", "modelclock_inspect")


class ModelClock:
    """One model clock (one simulated host): a state file and a log in directory.

    Items: offset (s), freq (ppm), refuse (list of "call" or "call:N"),
    kernel ("eperm", "enosys", "sigsys"), epoch (Unix s of true time at the
    CLOCK_MONOTONIC origin; origin defaults to now), noise (ns), seed.
    Give several hosts of one test the same epoch and origin.
    """

    def __init__(self, directory, offset=None, freq=None, refuse=(), kernel=None,
                 epoch=None, origin=None, noise=None, seed=None, shared_state=True):
        self.state = os.path.join(directory, "modelclock.state") if shared_state else None
        self.logfile = os.path.join(directory, "modelclock.log")
        if epoch is not None and origin is None:
            origin = time.clock_gettime(time.CLOCK_MONOTONIC)
        self.epoch, self.origin = epoch, origin
        items = []
        for key, value in (("offset", offset), ("freq", freq), ("kernel", kernel),
                           ("epoch", _secs(epoch)), ("origin", _secs(origin)),
                           ("noise", noise), ("seed", seed)):
            if value is not None:
                items.append(f"{key}={value}")
        items += [f"refuse={r}" for r in refuse]
        if self.state:
            items.append(f"state={self.state}")
        items.append(f"log={self.logfile}")
        self.variable = ",".join(items)

    def wrap(self, cmd):
        """cmd with the preload and the variable set for it alone."""
        return ["env", f"LD_PRELOAD={preload_library()}", f"MODELCLOCK={self.variable}"] + list(cmd)

    def log(self):
        """The records written so far, parsed."""
        try:
            with open(self.logfile) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def inspect(self):
        """The shared clock now, as the inspector prints it."""
        refuse_if_clock_capable()
        out = subprocess.run(SAFE_RUN + [inspector(), self.state], check=True,
                             capture_output=True, text=True, timeout=30).stdout
        return json.loads(out)


def _secs(v):
    if v is None:
        return None
    return f"{v:.9f}" if isinstance(v, float) else str(v)


def safe_command(cmd, model=None):
    """The command line that starts cmd: SAFE_RUN, then the model clock's wrapper."""
    refuse_if_clock_capable()
    return SAFE_RUN + (model.wrap(cmd) if model else list(cmd))


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(cmd, timeout=30, input_text=None, env=None, netns=True, model=None):
    """Run cmd (a list) in a new private network namespace; return a Result.

    With model (a ModelClock) the program runs on the model clock and the
    Result carries the model clock's log.
    """
    cmd = safe_command(cmd, model)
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
        result = Result(proc.returncode, out, err, False)
    except subprocess.TimeoutExpired:
        _kill_group(proc)
        out, err = proc.communicate()
        result = Result(proc.returncode, out, err, True)
    if model is not None:
        result.log = model.log()
    return result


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

    def start(self, cmd, model=None, **kw):
        """Start cmd (under SAFE_RUN; on the model clock with model=)."""
        cmd = safe_command(cmd, model)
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
