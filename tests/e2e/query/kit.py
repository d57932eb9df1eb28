"""The query programs' test kit: where the programs are, how a test runs
one, and the golden comparer.

A run gets a fresh environment (PATH, TZ=UTC, PAGER=cat, HOME and the
working directory a new temporary folder), runs under the setpriv line on
a model clock pinned at EPOCH (so times sent relative to it print alike),
in a new session without a controlling terminal ("/dev/tty" gives ENXIO,
so key ids are read from standard input), and is bounded in time and
stopped by its pid.

Goldens are literal but for placeholders: {uint}, {int}, {real}, {hex},
{date} (a prettydate text), {any:W} (W characters) and {text} (any text,
to the end of the line if last); a line "{more}" lets the line before it
match any number of further lines. The comparer names
the first line that differs. With QUERY_RECORD_GOLDEN=1 in the environment
assert_golden writes what the program printed instead (to be hand-checked,
placeholders put in, and committed).

Terminal runs a query program on a pseudo-terminal that is its controlling
terminal (prompts, interrupts by 0x03)."""
import contextlib
import fcntl
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import termios
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import nsrun  # noqa: E402
import scenario  # noqa: E402

VARQUERY = nsrun.program("varquery/varquery")
PRIVCTL = nsrun.program("privctl/privctl")
MODE6PROBE = nsrun.program("tests/tools/mode6probe")
FIXTURES = os.path.join(HERE, "fixtures")
GOLDEN = os.path.join(HERE, "golden")
EPOCH = 1700000000            # 2023-11-14 22:13:20 UTC
TEST_SECRET = "tempod-test-secret"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


@dataclass
class Run:
    status: int
    stdout: str
    stderr: str
    timed_out: bool


def environment(home, extra=None):
    env = {"PATH": PATH, "TZ": "UTC", "PAGER": "cat", "HOME": home}
    env.update(extra or {})
    return env


def run(cmd, stdin="", timeout=30, env=None, home=None, epoch=EPOCH):
    """cmd in a fresh session and environment on the model clock; a Run.
    env: variables added to the fresh environment; home: an existing folder
    to use as HOME and working directory (else a new one)."""
    with tempfile.TemporaryDirectory(prefix="query-run-") as tmp:
        home = home or tmp
        clock_dir = os.path.join(tmp, ".clock")
        os.makedirs(clock_dir, exist_ok=True)
        with nsrun.Procs() as procs:
            p = procs.start(cmd, model=nsrun.ModelClock(clock_dir, epoch=epoch),
                            env=environment(home, env), cwd=home, stdin=subprocess.PIPE)
            try:
                out, err = p.communicate(stdin, timeout=timeout)
                return Run(p.returncode, out, err, False)
            except subprocess.TimeoutExpired:
                procs.stop(p, timeout=2)
                out, err = p.communicate()
                return Run(p.returncode, out, err, True)


@contextlib.contextmanager
def started(args, home, epoch=EPOCH, numeric=True):
    """varquery with args running in the background, as run() starts it
    (home: HOME and working directory); stopped by its pid at the end."""
    clock_dir = os.path.join(home, ".clock")
    os.makedirs(clock_dir, exist_ok=True)
    with nsrun.Procs() as procs:
        yield procs.start([VARQUERY] + (["-n"] if numeric else []) + list(args),
                          model=nsrun.ModelClock(clock_dir, epoch=epoch),
                          env=environment(home), cwd=home, stdin=subprocess.PIPE)


def varquery(*args, numeric=True, **kw):
    """varquery with args (-n first unless names are under test); a Run."""
    return run([VARQUERY] + (["-n"] if numeric else []) + list(args), **kw)


def privctl(*args, numeric=True, **kw):
    """privctl with args (-n first unless names are under test); a Run."""
    return run([PRIVCTL] + (["-n"] if numeric else []) + list(args), **kw)


def probe(*args, **kw):
    """mode6probe with args; a Run."""
    return run([MODE6PROBE] + list(args), **kw)


def key_commands(keyid=1, secret=TEST_SECRET, keytype=None):
    """-c options that set the key id and the password (test keys only: the
    secret shows in the process list)."""
    out = []
    if keytype:
        out += ["-c", f"keytype {keytype}"]
    return out + ["-c", f"keyid {keyid}", "-c", f"passwd {secret}"]


def capture_lo(procs, directory, name="lo.pcap"):
    """tshark on this namespace's loopback (UDP port 123), started by procs,
    writing directory/name; (its process, the pcap) once it captures."""
    pcap = os.path.join(directory, name)
    log_path = pcap + ".log"
    with open(log_path, "w") as log:
        cap = procs.start(["tshark", "-i", "lo", "-f", "udp port 123", "-w", pcap],
                          stderr=log, stdout=log)
    deadline = time.monotonic() + 30
    while True:
        with open(log_path) as log:
            if "Capture started" in log.read():
                return cap, pcap
        if time.monotonic() > deadline:
            procs.stop(cap)
            raise AssertionError("tshark did not start capturing")
        time.sleep(0.1)


def captured_rows(pcap, display_filter, fields, count, timeout=15):
    """scenario.ntp_rows of the capture once it holds count rows (tshark
    writes its file late), or what it holds after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        rows = scenario.ntp_rows(pcap, display_filter, fields)
        if len(rows) >= count or time.monotonic() > deadline:
            return rows
        time.sleep(0.2)


class Terminal:
    """A query program (varquery unless named) in the foreground with a
    pseudo-terminal as its controlling terminal, on the model clock at EPOCH;
    its home is also its working directory. expect() reads until a text,
    send() types."""

    def __init__(self, args, home, program=None):
        self.master, slave = pty.openpty()
        self.procs = nsrun.Procs()
        self.proc = self.procs.start(
            [program or VARQUERY, "-n"] + list(args), model=nsrun.ModelClock(home, epoch=EPOCH),
            env=environment(home), cwd=home, stdin=slave, stdout=slave, stderr=slave,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.seen = b""

    def expect(self, text, timeout=10):
        """Read until text has appeared after what was expected before; return what came."""
        want = text.encode()
        deadline = time.monotonic() + timeout
        while want not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {text!r} within {timeout} s; got {self.seen!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the child has gone
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"end of output before {text!r}; got {self.seen!r}")
                self.seen += chunk
        head, _, self.seen = self.seen.partition(want)
        return (head + want).decode(errors="replace")

    def send(self, octets):
        os.write(self.master, octets.encode() if isinstance(octets, str) else octets)

    def echoing(self):
        """The terminal echoes what is typed (the slave's settings)."""
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)

    def close(self):
        self.procs.stop_all()
        os.close(self.master)


# --- goldens

_DATE = (r"[0-9a-f]{8}\.[0-9a-f]{8}  [A-Z][a-z]{2}, [A-Z][a-z]{2} [ \d]\d \d{4} "
         r"[ \d]\d:\d\d:\d\d\.\d{3}")
_PLACEHOLDERS = {
    "uint": r"\d+",
    "int": r"-?\d+",
    "real": r"-?\d+(?:\.\d+)?",
    "hex": r"(?:0x)?[0-9a-fA-F]+",
    "date": _DATE,
    "text": r".*?",
}
_TOKEN = re.compile(r"\{(uint|int|real|hex|date|text|any:(\d+))\}")


def line_pattern(line, loose=False):
    """A golden line as a regular expression; loose: a run of blanks in the
    golden text matches any run of blanks."""
    out, pos = [], 0

    def literal(text):
        escaped = re.escape(text)
        return re.sub(r"(?:\\ )+", " +", escaped) if loose else escaped

    for m in _TOKEN.finditer(line):
        out.append(literal(line[pos:m.start()]))
        out.append(r".{%s}" % m.group(2) if m.group(2) else _PLACEHOLDERS[m.group(1)])
        pos = m.end()
    out.append(literal(line[pos:]))
    return re.compile("".join(out) + r"\Z")


def golden_path(*parts):
    return os.path.join(GOLDEN, *parts)


def compare(golden, actual, loose=False):
    """None when actual matches the golden text, else the first differing line.
    A golden line "{more}" lets the line before it match any number of
    further lines (rows whose count the test does not fix)."""
    want, got = golden.split("\n"), actual.split("\n")
    wi = gi = 0
    while wi < len(want) or gi < len(got):
        if wi < len(want) and want[wi] == "{more}":
            previous = line_pattern(want[wi - 1], loose)
            while gi < len(got) and previous.match(got[gi]):
                gi += 1
            wi += 1
            continue
        w = want[wi] if wi < len(want) else None
        g = got[gi] if gi < len(got) else None
        if w is None or g is None or not line_pattern(w, loose).match(g):
            return f"line {gi + 1}: expected {w!r}, got {g!r}"
        wi += 1
        gi += 1
    return None


def read_golden(*parts):
    with open(golden_path(*parts)) as f:
        return f.read()


def assert_golden(testcase, actual, *parts, loose=False):
    """testcase fails naming the first line of actual that differs from the
    golden (loose: runs of blanks compared as one)."""
    if os.environ.get("QUERY_RECORD_GOLDEN") == "1":
        with open(golden_path(*parts), "w") as f:
            f.write(actual)
        return
    diff = compare(read_golden(*parts), actual, loose)
    testcase.assertIsNone(diff, f"{os.path.join(*parts)}: {diff}")
