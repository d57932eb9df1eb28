"""What the quickclock scenarios share: the program's runs from the client
host "cli" of the one-shot topology (scenario.one_shot_pair), each in a
directory of its own that is its HOME and working directory, with TZ=UTC,
no QUICKCLOCK variables but those the run gives, and always its own KoD
file (-K) and log file (-l), so that nothing reaches the machine's KoD
file or syslog."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402
import scenario  # noqa: E402

QUICKCLOCK = nsrun.program("quickclock/quickclock")
# quickclock's key file of the scenarios (chrony holds keys 1 and 2 only)
KEYS = ["1 MD5 abcdefgh", "2 SHA1 0102030405060708090a0b0c0d0e0f1011121314", "7 MD5 seventh"]
# the key secrets as the responder takes them
RESPONDER_KEYS = {"1": ["md5", "abcdefgh"],
                  "2": ["sha1", "hex:0102030405060708090a0b0c0d0e0f1011121314"],
                  "7": ["md5", "seventh"], "9": ["md5", "ninth"]}
RESULT = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \([+-]\d{4}\) [+-]\d+(\.\d+)? "
                    r"(\+/- \d+\.\d+ )?(?P<who>.+) s(?P<stratum>\d+)(?P<excess> \[excess\])?$")


def environment(home, extra=None):
    """The run's whole environment: PATH, HOME, TZ=UTC and extra."""
    env = {k: v for k, v in os.environ.items()
           if k in ("PATH", "TEMPOD_SOURCE_DIR", "TEMPOD_BINARY_DIR")}
    env.update({"HOME": home, "TZ": "UTC"})
    env.update(extra or {})
    return env


class Run:
    """One quickclock run's result: status, output, its log file, KoD file
    and directory, and the monotonic time it started."""

    def __init__(self, result, directory, kod, started):
        self.status = result.status
        self.stdout, self.stderr = result.stdout, result.stderr
        self.timed_out = result.timed_out
        self.model_log = result.log
        self.dir = directory
        self.kod = kod
        self.started = started
        self.ended = time.monotonic()
        try:
            with open(os.path.join(directory, "log"), errors="replace") as f:
                self.log = f.read()
        except FileNotFoundError:
            self.log = ""

    def results(self):
        """The result lines on standard output."""
        return [line for line in self.stdout.splitlines() if RESULT.match(line)]

    def text(self):
        return f"status {self.status}\n--- stdout\n{self.stdout}--- stderr\n{self.stderr}"


class Client:
    """quickclock runs from host, each in a fresh directory under it."""

    def __init__(self, host):
        self.host = host
        self.n = 0

    def directory(self, name=None):
        self.n += 1
        d = self.host.path(name or f"run{self.n}")
        os.makedirs(d, exist_ok=True)
        return d

    def run(self, args, directory=None, env=None, hosts=None, model=False, timeout=30,
            kod=None):
        """quickclock -K <dir>/kod -l <dir>/log ARGS; returns a Run."""
        d = directory or self.directory()
        kod = kod or os.path.join(d, "kod")
        cmd = [QUICKCLOCK, "-K", kod, "-l", os.path.join(d, "log")] + list(args)
        started = time.monotonic()
        r = self.host.run(cmd, timeout=timeout, model=model, env=environment(d, env), cwd=d,
                          hosts=hosts)
        return Run(r, d, kod, started)


def write_lines(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def set_up_class(cls, name, **pair):
    """A test class's topology: cls.net, the client cls.cli, the server host
    cls.srv joined by cls.dev (scenario.one_shot_class with pair's items) and
    the quickclock runner cls.qc; all of it goes when the class ends."""
    scenario.one_shot_class(cls, f"tempod-qc-{name}-", **pair)
    cls.qc = Client(cls.cli)
