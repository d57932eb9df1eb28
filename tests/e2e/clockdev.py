"""Reference clock devices for the tests that run tempod with clocks.

* ``enter_private_devns()`` at the top of a test script re-executes the
  script inside tests/tools/devns --net: private mount, IPC, PID and network
  namespaces where /dev, /etc, /var/spool, /tmp and /mnt are the test's own,
  so that the drivers' fixed paths and shared-memory keys touch nothing of
  the machine's. (There is no /dev/log inside: daemons get -l FILE.)
* ``Pty``: a pseudo-terminal pair whose slave can be linked to a driver's
  fixed name; ``PacedWriter`` writes lines on its master at a pace.
* ``ShmSegment``: the shared-memory clock segment of a unit, written and
  read through ctypes with the documented offsets packed by struct (not from
  the daemon's own header), and ``ShmWriter``, a writer thread.
* ``nmea(body)`` and ``rmc(second)``: NMEA sentences with their checksums;
  ``SecondWriter`` writes one line a second, a fixed time after the second
  it names.
* ``audio_synth(signal, start, seconds)``: a synthesised time signal as
  mu-law octets (tests/tools/audio_synth); ``AudioFeeder`` paces such
  octets into an audio FIFO at 8000 a second on monotonic deadlines.
* ``start_tempod(procs, directory, lines, model=None)``: tempod -n with
  clocks, on the preload model clock under daemon.LIMITED;
  ``clockstats(path)``: the clockstats file parsed.
"""
import ctypes
import ctypes.util
import errno
import os
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402
import scenario  # noqa: E402  (the daemon's command line, shared with the scenarios)

_FLAG = "TEMPOD_IN_PRIVATE_DEVNS"


def devns():
    return os.path.join(nsrun.source_dir(), "tests", "tools", "devns")


def enter_private_devns():
    """Re-execute the running script inside devns --net (once)."""
    if os.environ.get(_FLAG) == "1":
        return
    env = dict(os.environ)
    env[_FLAG] = "1"
    env["TEMPOD_IN_PRIVATE_NETNS"] = "1"  # nsrun: the namespace is private already
    os.execvpe(devns(), [devns(), "--net", "--", sys.executable] + sys.argv, env)


def in_private_devns():
    return os.environ.get(_FLAG) == "1"


# --- pseudo-terminals

class Pty:
    """A pty pair; with link, the slave is also found under that name."""

    def __init__(self, link=None):
        self.master, self.slave = os.openpty()
        self.slave_path = os.ttyname(self.slave)
        self.link = link
        if link:
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(self.slave_path, link)

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        return os.write(self.master, data)

    def close(self):
        if self.link and os.path.lexists(self.link):
            os.unlink(self.link)
        for fd in (self.slave, self.master):
            try:
                os.close(fd)
            except OSError:
                pass


class PacedWriter(threading.Thread):
    """Writes line(n) (n = 0, 1, ...) to a writer every interval seconds,
    at most count times, until stopped."""

    def __init__(self, write, line, interval=1.0, count=300):
        super().__init__(daemon=True)
        self.write, self.line, self.interval, self.count = write, line, interval, count
        self.stopped = threading.Event()
        self.written = 0

    def run(self):
        next_at = time.monotonic()
        while self.written < self.count and not self.stopped.is_set():
            self.write(self.line(self.written))
            self.written += 1
            next_at += self.interval
            self.stopped.wait(max(0.0, next_at - time.monotonic()))

    def stop(self):
        self.stopped.set()
        self.join(5)


class SecondWriter(threading.Thread):
    """Writes line(s) for each whole second s of time.time() (Unix seconds),
    `after` seconds past s, at most count times, until stopped."""

    def __init__(self, write, line, after=0.1, count=300):
        super().__init__(daemon=True)
        self.write, self.line, self.after, self.count = write, line, after, count
        self.stopped = threading.Event()
        self.written = 0

    def run(self):
        second = int(time.time()) + 1
        while self.written < self.count and not self.stopped.is_set():
            self.stopped.wait(max(0.0, second + self.after - time.time()))
            if self.stopped.is_set():
                break
            self.write(self.line(second))
            self.written += 1
            second = max(second + 1, int(time.time() - self.after) + 1)

    def stop(self):
        self.stopped.set()
        self.join(5)


# --- NMEA sentences

def nmea(body):
    """"$body*hh\r\n" with the XOR of the body's characters as hh."""
    x = 0
    for c in body:
        x ^= ord(c)
    return "$%s*%02X\r\n" % (body, x)


def rmc(second, status="A"):
    """A GPRMC sentence naming the UTC second (Unix seconds)."""
    t = time.gmtime(second)
    return nmea("GPRMC,%s,%s,4807.038,N,01131.000,E,022.4,084.4,%s,003.1,W" % (
        time.strftime("%H%M%S", t), status, time.strftime("%d%m%y", t)))


# --- the shared-memory clock segment

SHM_KEY_BASE = 0x4e545030
SHM_SIZE = 96
IPC_CREAT = 0o1000
# field: (offset, struct format), native byte order
SHM_FIELDS = {
    "mode": (0, "=i"), "count": (4, "=i"),
    "clock_sec": (8, "=q"), "clock_usec": (16, "=i"),
    "receive_sec": (24, "=q"), "receive_usec": (32, "=i"),
    "leap": (36, "=i"), "precision": (40, "=i"), "nsamples": (44, "=i"),
    "valid": (48, "=i"), "clock_nsec": (52, "=I"), "receive_nsec": (56, "=I"),
}

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p
_libc.shmdt.argtypes = [ctypes.c_void_p]


class ShmSegment:
    """The segment of a unit, attached (made with mode when create is set)."""

    def __init__(self, unit, create=False, mode=0o666):
        flags = (IPC_CREAT | mode) if create else 0
        self.id = _libc.shmget(SHM_KEY_BASE + unit, SHM_SIZE, flags)
        if self.id < 0:
            e = ctypes.get_errno()
            raise OSError(e, "shmget unit %d: %s" % (unit, os.strerror(e)))
        addr = _libc.shmat(self.id, None, 0)
        if addr in (None, ctypes.c_void_p(-1).value):
            e = ctypes.get_errno()
            raise OSError(e, "shmat unit %d: %s" % (unit, os.strerror(e)))
        self.addr = addr
        self.mem = (ctypes.c_char * SHM_SIZE).from_address(addr)

    def get(self, name):
        off, fmt = SHM_FIELDS[name]
        return struct.unpack_from(fmt, self.mem, off)[0]

    def put(self, **fields):
        for name, value in fields.items():
            off, fmt = SHM_FIELDS[name]
            struct.pack_into(fmt, self.mem, off, value)

    def read(self):
        return {name: self.get(name) for name in SHM_FIELDS}

    def write_sample(self, receive, ahead, leap=0, precision=-20):
        """One record in mode 0: the receive time (Unix s, float) and a clock
        ahead of it by `ahead` s, with nanosecond fields that agree with the
        microseconds; valid raised last."""
        def split(t):
            ns = int(round(t * 1e9))
            return ns // 1000000000, ns % 1000000000
        rs, rns = split(receive)
        cs, cns = split(receive + ahead)
        self.put(mode=0, valid=0)
        self.put(receive_sec=rs, receive_usec=rns // 1000, receive_nsec=rns,
                 clock_sec=cs, clock_usec=cns // 1000, clock_nsec=cns,
                 leap=leap, precision=precision)
        self.put(valid=1)

    def detach(self):
        if self.addr is not None:
            _libc.shmdt(self.addr)
            self.addr = None


class ShmWriter(threading.Thread):
    """Writes a unit's segment every interval seconds: receive time = now
    (time.time()), clock = receive + ahead."""

    def __init__(self, unit, ahead, interval=1.0, mode=0o666):
        super().__init__(daemon=True)
        self.segment = ShmSegment(unit, create=True, mode=mode)
        self.ahead, self.interval = ahead, interval
        self.stopped = threading.Event()
        self.written = 0

    def run(self):
        while not self.stopped.is_set():
            self.segment.write_sample(time.time(), self.ahead)
            self.written += 1
            self.stopped.wait(self.interval)

    def stop(self):
        self.stopped.set()
        self.join(5)
        self.segment.detach()


def shm_read(unit):
    """The fields of a unit's segment (it must exist)."""
    seg = ShmSegment(unit)
    try:
        return seg.read()
    finally:
        seg.detach()


# --- audio

def audio_synth(signal, start, seconds):
    """seconds of a synthesised signal ("irig-b", "irig-e", "wwv", "wwvh",
    "chu") whose octet n stands for Unix time start + n / 8000."""
    return subprocess.run([nsrun.program("tests/tools/audio_synth"), signal, str(start), "0",
                           str(seconds)], check=True, capture_output=True, timeout=60).stdout


class AudioFeeder(threading.Thread):
    """Writes octets (octet n standing for origin + n / 8000 s on the
    monotonic clock) into the FIFO at path as the codec would: each block
    of 320 octets at the monotonic time its last octet stands for, from the
    first block still ahead on, beginning `skip` octets into it. With
    reopen_after, the writer end is closed and opened again once, that many
    seconds into the feed. The FIFO needs a reader first (the daemon opens it
    read-write); start() waits at most 10 s for one."""

    BLOCK = 320

    def __init__(self, path, octets, origin, skip=0, reopen_after=None):
        super().__init__(daemon=True)
        self.path, self.octets, self.origin = path, octets, origin
        self.skip, self.reopen_after = skip, reopen_after
        self.stopped = threading.Event()
        self.written = 0
        self.reopened_at = None  # monotonic time of the reopen
        self.error = None

    def _open(self):
        end = time.monotonic() + 10
        while True:
            try:
                return os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:  # ENXIO: no reader yet
                if e.errno != errno.ENXIO or time.monotonic() > end:
                    raise
                time.sleep(0.05)

    def run(self):
        try:
            fd = self._open()
            began = time.monotonic()
            k = max(0, int((began - self.origin) * 8000) // self.BLOCK + 1)
            first = k * self.BLOCK + self.skip
            while not self.stopped.is_set() and (k + 1) * self.BLOCK <= len(self.octets):
                self.stopped.wait(max(0.0, self.origin + (k + 1) * self.BLOCK / 8000 -
                                      time.monotonic()))
                data = self.octets[max(first, k * self.BLOCK):(k + 1) * self.BLOCK]
                while data and not self.stopped.is_set():
                    try:
                        n = os.write(fd, data)
                        data = data[n:]
                        self.written += n
                    except BlockingIOError:
                        time.sleep(0.005)
                k += 1
                if (self.reopen_after is not None and self.reopened_at is None and
                        time.monotonic() - began >= self.reopen_after):
                    os.close(fd)
                    fd = self._open()
                    self.reopened_at = time.monotonic()
            os.close(fd)
        except OSError as e:
            self.error = e

    def stop(self):
        self.stopped.set()
        self.join(5)


# --- the daemon

def start_tempod(procs, directory, lines, model=None):
    """tempod -n (nsrun.Procs procs) configured with lines, "logconfig =allall"
    and the clock, peer and loop statistics, its files in directory (tempod.conf,
    drift, log, pid; statistics in stats/), on a model clock of its own there
    (or the nsrun.ModelClock given). Returns (daemon, log path, statistics
    directory)."""
    stats = os.path.join(directory, "stats")
    scenario.write_lines(os.path.join(directory, "tempod.conf"), list(lines) + [
        "logconfig =allall", "statistics clockstats peerstats loopstats"])
    d = procs.start(scenario.command(directory, stats, "-n"),
                    model=model if model is not None else nsrun.ModelClock(directory))
    return d, os.path.join(directory, "log"), stats


# --- clockstats

def clockstats(path):
    """The lines of a clockstats file as (day, seconds, address, text)."""
    out = []
    try:
        with open(path, errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 3)
                if len(parts) == 4:
                    out.append((int(parts[0]), float(parts[1]), parts[2], parts[3]))
    except FileNotFoundError:
        pass
    return out


if __name__ == "__main__":
    # clockdev.py shm-read UNIT: the fields of a segment, one "name value" a line
    if len(sys.argv) == 3 and sys.argv[1] == "shm-read":
        for k, v in shm_read(int(sys.argv[2])).items():
            print(k, v)
    else:
        sys.exit("usage: clockdev.py shm-read UNIT")
