"""What the oneset scenarios share: the program's runs from the client host
"cli" of the one-shot topology (scenario.one_shot_pair), each in a
directory of its own (its working directory and HOME), with TZ=UTC and
without the right to change priorities (so its nice(-12) fails and is
ignored). Every run is on a model clock of its own (the preload library),
so that a run without -q or -d steps or slews nothing but that model; with
-a the key file is always the client's own (-k), never /etc/tempod.keys."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402
import scenario  # noqa: E402

ONESET = nsrun.program("oneset/oneset")
# the client's key file (chrony holds keys 1 and 2 alike, scenario.CHRONY_KEYS)
KEYS = ["1 MD5 abcdefgh", "2 SHA1 0102030405060708090a0b0c0d0e0f1011121314"]
# the same secrets as the responder takes them
RESPONDER_KEYS = {"1": ["md5", "abcdefgh"],
                  "2": ["sha1", "hex:0102030405060708090a0b0c0d0e0f1011121314"]}
NO_NICE = ["setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", "--"]
SERVER_LINE = re.compile(r"^server (?P<addr>\S+), stratum (?P<stratum>\d+), "
                         r"offset (?P<offset>-?\d+\.\d{6}), delay (?P<delay>-?\d+\.\d{5})$")
ADJUST = re.compile(r"adjust time server (?P<addr>\S+) offset (?P<offset>-?\d+\.\d{6}) sec")
STEP = re.compile(r"step time server (?P<addr>\S+) offset (?P<offset>-?\d+\.\d{6}) sec")
NO_SERVER = "no server suitable for synchronization found"
CHANGES = scenario.STEPS + ("adjtime",)


def changes(log):
    """The clock changes a run asked of its model clock."""
    return [x for x in log if x["call"] in CHANGES]


class Run:
    """One oneset run: status, output, the model clock's log and the
    monotonic times it started and ended."""

    def __init__(self, result, directory, clock, started):
        self.status = result.status
        self.stdout, self.stderr = result.stdout, result.stderr
        self.timed_out = result.timed_out
        self.model_log = result.log
        self.clock = clock
        self.dir = directory
        self.started = started
        self.ended = time.monotonic()

    def servers(self):
        """The report lines of -q: {address: match}."""
        return {m["addr"]: m for m in map(SERVER_LINE.match, self.stdout.splitlines()) if m}

    def line(self, pattern):
        """The first log line matching pattern (ADJUST, STEP), or None."""
        return pattern.search(self.stdout + self.stderr)

    def text(self):
        return f"status {self.status}\n--- stdout\n{self.stdout}--- stderr\n{self.stderr}"


class Client:
    """oneset runs from host, each in a fresh directory under it."""

    def __init__(self, host, net):
        self.host = host
        self.net = net
        self.keys = host.path("keys")
        scenario.write_lines(self.keys, KEYS)
        self.n = 0

    def directory(self):
        self.n += 1
        d = self.host.path(f"run{self.n}")
        os.makedirs(d, exist_ok=True)
        return d

    def environment(self, home):
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "TEMPOD_SOURCE_DIR", "TEMPOD_BINARY_DIR")}
        env.update({"HOME": home, "TZ": "UTC"})
        return env

    def command(self, args, wrap=()):
        return list(wrap) + NO_NICE + [ONESET] + list(args)

    def clock(self, d, offset=0, refuse=()):
        """A model clock of the run's own, theta0 = offset seconds."""
        return nsrun.ModelClock(d, offset=offset, refuse=refuse, epoch=self.net.epoch,
                                origin=self.net.origin)

    def run(self, args, offset=0, refuse=(), hosts=None, timeout=40, wrap=()):
        """oneset ARGS on a fresh model clock theta0 = offset; returns a Run."""
        d = self.directory()
        mc = self.clock(d, offset, refuse)
        started = time.monotonic()
        r = self.host.run(self.command(args, wrap), timeout=timeout, model=mc,
                          env=self.environment(d), cwd=d, hosts=hosts)
        return Run(r, d, mc, started)

    def start(self, args, hosts=None):
        """oneset ARGS in the background on a fresh model clock; returns
        (daemon, started, directory)."""
        d = self.directory()
        mc = self.clock(d)
        started = time.monotonic()
        p = self.host.start(self.command(args), model=mc, env=self.environment(d), cwd=d,
                            hosts=hosts)
        return p, started, d


def set_up_class(cls, name, **pair):
    """A test class's topology: cls.net, the client cls.cli, the server host
    cls.srv joined by cls.dev (scenario.one_shot_class with pair's items) and
    the oneset runner cls.os; all of it goes when the class ends."""
    scenario.one_shot_class(cls, f"tempod-os-{name}-", **pair)
    cls.os = Client(cls.cli, cls.net)
