"""Named network namespaces for tests that run several daemons at once.

Builds on nsrun (SAFE_RUN, ModelClock, the refusal to run with the clock
right). A ``Net`` owns every namespace, link and process of one test:

    with netns.Net(tmpdir) as net:
        a, b = net.host("a"), net.host("b", offset=0.5, freq=20)
        net.veth(a, "198.18.0.1/24", b, "198.18.0.2/24")
        p = b.start(["prog", ...])                      # stopped by pid at the end
        d = b.start_daemon(["prog", "-p", b.path("pid")], b.path("pid"))
        r = a.run(["prog", ...], timeout=30)            # bounded in time

* Namespace names carry a per-run prefix (with the creating pid), so
  parallel tests never meet; a new Net deletes the namespaces of runs whose
  process is gone (a test killed before its finally).
* Each namespace has loopback up, the addresses the test gives it, and no
  default route: nothing can leave the test's own links.
* ``Net.bridge()`` puts a bridge in a namespace of its own; ``attach`` joins a
  host to it by a veth pair.
* Every program runs under SAFE_RUN, on the host's model clock when it has
  one; every run has a time bound; every process is stopped by its pid
  (forking daemons by their pid file); ``close`` (called from ``__exit__``,
  i.e. a ``finally``) kills what is left in the namespaces and deletes them.
* ``run`` and ``start`` take ``env`` (the whole environment, as subprocess
  takes it), ``cwd`` and ``hosts`` (the text of a hosts file: the program
  then runs in a mount namespace of its own, ``unshare -m`` after
  ``nsenter``, with that file bind-mounted over /etc/hosts and an
  nsswitch.conf of "hosts: files", so that names resolve without DNS).
* IPv6 addresses are added with ``nodad`` (usable at once, no duplicate
  address detection) and without a broadcast address.

``Chrony`` runs the independent peer: ``chronyd -x -u root`` (it never
controls a clock), with ``cmdport 0``, ``bindcmdaddress /`` and its pid file
in the host's directory; or, with ``disciplined=True``, ``chronyd -u root``
controlling the host's model clock (the preload answers its clock calls;
CAP_SYS_TIME is dropped as for every program here), with its drift file in
the host's directory too.
"""
import os
import re
import secrets
import signal
import subprocess
import threading
import time

import nsrun

CHRONYD = "/usr/sbin/chronyd"
IP = "ip"
NSSWITCH = "hosts: files\n"
# After nsenter: bind the hosts file ($1) and nsswitch.conf ($2), then run the rest.
HOSTS_SETUP = ('mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && '
               'shift 2 && exec "$@"')


def _ip(*args, timeout=20):
    """Run one ip(8) command (it needs the namespace rights, not the clock's)."""
    nsrun.refuse_if_clock_capable()
    r = subprocess.run([IP] + list(args), capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"netns: ip {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def wait_for(predicate, timeout, interval=0.1):
    """Poll predicate until it returns a true value or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def read_pid(pidfile):
    try:
        with open(pidfile) as f:
            text = f.read().strip()
        return int(text) if text.isdigit() else None
    except (FileNotFoundError, PermissionError):
        return None


def alive(pid):
    """True while pid runs (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def stop_pid(pid, sig=signal.SIGTERM, timeout=10):
    """Signal pid, wait at most timeout seconds for it to go, then SIGKILL it."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return
    if not wait_for(lambda: not alive(pid), timeout, 0.05):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        wait_for(lambda: not alive(pid), 5, 0.05)


class Daemon:
    """A process started in a host: its Popen and, for a forking daemon, its pid file."""

    def __init__(self, popen, pidfile=None, out_path=None, err_path=None):
        self.popen = popen
        self.pidfile = pidfile
        self.out_path, self.err_path = out_path, err_path

    @property
    def pid(self):
        """The daemon's pid: from its pid file when it forks, else the child we started."""
        if self.pidfile:
            return read_pid(self.pidfile)
        return self.popen.pid

    def wait_pid(self, timeout=10):
        """Wait for the pid file to name a running process; return the pid or None."""
        return wait_for(lambda: (lambda p: p if p and alive(p) else None)(self.pid), timeout)

    def wait(self, timeout):
        """Wait for the process we started to exit; return its status or None on time-out."""
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def output(self):
        """What the process we started has written so far to stdout and stderr."""
        texts = []
        for path in (self.out_path, self.err_path):
            try:
                with open(path, errors="replace") as f:
                    texts.append(f.read())
            except (TypeError, FileNotFoundError):
                texts.append("")
        return texts[0], texts[1]

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Stop the daemon by its pid, and the process we started; return that one's status."""
        pid = read_pid(self.pidfile) if self.pidfile else None
        if pid and pid != self.popen.pid and alive(pid):
            stop_pid(pid, sig, timeout)
        if self.popen.poll() is None:
            stop_pid(self.popen.pid, sig, timeout)
        try:
            self.popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        return self.popen.returncode


class Host:
    """One named namespace, with a directory of its own and optionally a model clock."""

    def __init__(self, net, name, clock=None):
        self.net = net
        self.name = name                      # the short name the test gave
        self.ns = net.prefix + name           # the namespace's real name
        self.dir = os.path.join(net.directory, name)
        os.makedirs(self.dir, exist_ok=True)
        self.clock = clock
        self.addresses = []
        self._links = 0

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def ifname(self, stem):
        self._links += 1
        return f"{stem}{self._links - 1}"

    def ip(self, *args):
        return _ip("-n", self.ns, *args)

    def add_address(self, cidr, dev, broadcast=True):
        if ":" in cidr:     # IPv6: no broadcast, no duplicate address detection
            args = ["-6", "addr", "add", cidr, "dev", dev, "nodad"]
        else:
            args = ["addr", "add", cidr] + (["brd", "+"] if broadcast else []) + ["dev", dev]
        self.ip(*args)
        self.addresses.append(cidr.split("/")[0])

    def lo_alias(self, address, prefixlen=8):
        """Add address (e.g. 127.1.0.5) to this namespace's loopback."""
        self.ip("addr", "add", f"{address}/{prefixlen}", "dev", "lo")

    def hosts_files(self, hosts):
        """A hosts file of the given text (or lines) and the nsswitch.conf beside it."""
        text = hosts if isinstance(hosts, str) else "\n".join(hosts) + "\n"
        self._hosts_files = getattr(self, "_hosts_files", 0) + 1
        path = self.path(f"hosts-{self._hosts_files}")
        with open(path, "w") as f:
            f.write(text)
        nss = self.path("nsswitch.conf")
        with open(nss, "w") as f:
            f.write(NSSWITCH)
        return path, nss

    def command(self, cmd, model=True, hosts=None):
        """The full command line: SAFE_RUN, the namespace, the hosts file's
        mount namespace (with hosts), then the model clock's wrapper."""
        clock = self.clock if model is True else (model or None)
        inner = clock.wrap(cmd) if clock else list(cmd)
        if hosts is not None:
            path, nss = self.hosts_files(hosts)
            inner = ["unshare", "-m", "--", "sh", "-c", HOSTS_SETUP, "sh", path, nss] + inner
        return nsrun.safe_command(["nsenter", f"--net=/run/netns/{self.ns}", "--"] + inner)

    def run(self, cmd, timeout=30, model=True, input_text=None, env=None, cwd=None, hosts=None):
        """Run cmd here, bounded by timeout; return an nsrun.Result (log: the clock's records)."""
        p = subprocess.Popen(self.command(cmd, model, hosts), text=True, start_new_session=True,
                             stdin=subprocess.PIPE if input_text is not None else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd)
        try:
            out, err = p.communicate(input=input_text, timeout=timeout)
            result = nsrun.Result(p.returncode, out, err, False)
        except subprocess.TimeoutExpired:
            nsrun._kill_group(p)
            out, err = p.communicate()
            result = nsrun.Result(p.returncode, out, err, True)
        clock = self.clock if model is True else (model or None)
        if clock is not None:
            result.log = clock.log()
        return result

    def start(self, cmd, model=True, pidfile=None, stdout=None, stderr=None, env=None, cwd=None,
              hosts=None):
        """Start cmd here in the background; it is stopped by its pid when the Net closes.

        With pidfile (a forking daemon) it is stopped by the pid that file names.
        stdout/stderr default to new files in this host's directory, named
        after the program (tempod.stdout, then tempod-2.stdout, ...). env and cwd
        as for subprocess.
        """
        name, n = os.path.basename(cmd[0]), 1
        while os.path.exists(self.path(f"{name}.stdout")):   # one pair of files a process
            n += 1
            name = f"{os.path.basename(cmd[0])}-{n}"
        out_path, err_path = self.path(f"{name}.stdout"), self.path(f"{name}.stderr")
        out = stdout or open(out_path, "w")
        err = stderr or open(err_path, "w")
        try:
            p = subprocess.Popen(self.command(cmd, model, hosts), text=True,
                                 start_new_session=True, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err, env=env, cwd=cwd)
        finally:
            if stdout is None:
                out.close()
            if stderr is None:
                err.close()
        d = Daemon(p, pidfile, None if stdout else out_path, None if stderr else err_path)
        self.net.daemons.append(d)
        return d

    def start_daemon(self, cmd, pidfile, model=True, timeout=10, **kw):
        """Start a forking daemon that writes pidfile; wait at most timeout for its pid."""
        d = self.start(cmd, model=model, pidfile=pidfile, **kw)
        d.wait_pid(timeout)
        return d

    def theta(self):
        """The model clock's offset from true time now, in seconds."""
        return float(self.clock.inspect()["theta"])

    def pids(self):
        """The pids of every process in this namespace."""
        try:
            return [int(x) for x in _ip("netns", "pids", self.ns).split()]
        except RuntimeError:
            return []


_STALE = re.compile(r"^tpd(\d+)x[0-9a-f]{4}-")


def _terminate(signum, frame):
    raise SystemExit(128 + signum)


def sweep_stale():
    """Delete the namespaces a killed test left behind (their creator's pid is gone)."""
    try:
        names = [line.split()[0] for line in _ip("netns", "list").splitlines() if line.strip()]
    except RuntimeError:
        return
    for name in names:
        m = _STALE.match(name)
        if not m or os.path.exists(f"/proc/{m.group(1)}"):
            continue
        try:
            for pid in [int(x) for x in _ip("netns", "pids", name).split()]:
                stop_pid(pid, signal.SIGKILL, 5)
            _ip("netns", "delete", name)
        except RuntimeError:
            pass


class Net:
    """The namespaces, links and processes of one test; everything goes in close()."""

    def __init__(self, directory, epoch=None):
        self.directory = directory
        # one short prefix per run; ip netns names may be long, link names are per namespace
        self.prefix = f"tpd{os.getpid()}x{secrets.token_hex(2)}-"
        sweep_stale()
        # a test stopped by SIGTERM still runs its finally (and so close())
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            signal.signal(signal.SIGTERM, _terminate)
        self.hosts = []
        self.daemons = []
        # every model clock of a test shares one true time base
        self.epoch = epoch if epoch is not None else time.time()
        self.origin = time.clock_gettime(time.CLOCK_MONOTONIC)
        self._bridges = 0

    def host(self, name, clock=None, **clock_items):
        """A new namespace with loopback up; a model clock when clock=True or clock items are given."""
        nsrun.refuse_if_clock_capable()
        h = Host(self, name)
        _ip("netns", "add", h.ns)
        self.hosts.append(h)
        h.ip("link", "set", "lo", "up")
        if clock or clock_items:
            h.clock = nsrun.ModelClock(h.dir, epoch=self.epoch, origin=self.origin, **clock_items)
        return h

    def veth(self, a, cidr_a, b, cidr_b):
        """Join hosts a and b by a veth pair with the given addresses; return the link names."""
        ea, eb = a.ifname("ve"), b.ifname("ve")
        a.ip("link", "add", ea, "type", "veth", "peer", "name", eb, "netns", b.ns)
        for h, dev, cidr in ((a, ea, cidr_a), (b, eb, cidr_b)):
            if cidr:
                h.add_address(cidr, dev)
            h.ip("link", "set", dev, "up")
        return ea, eb

    def bridge(self, name=None):
        """A bridge in a namespace of its own."""
        self._bridges += 1
        return Bridge(self, name or f"br{self._bridges - 1}")

    def wait_for(self, predicate, timeout, interval=0.1):
        return wait_for(predicate, timeout, interval)

    def close(self):
        """Stop every process by its pid, then delete the namespaces."""
        for d in reversed(self.daemons):
            try:
                d.stop(timeout=5)
            except Exception:  # keep cleaning up
                pass
        self.daemons = []
        for h in self.hosts:
            for pid in h.pids():            # whatever is left: children, stray forks
                stop_pid(pid, signal.SIGKILL, 5)
        errors = []
        for h in reversed(self.hosts):
            try:
                _ip("netns", "delete", h.ns)
            except RuntimeError as e:
                errors.append(str(e))
        self.hosts = []
        if errors:
            raise RuntimeError("; ".join(errors))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Bridge:
    """A bridge device in a namespace of its own; hosts join it by veth pairs."""

    def __init__(self, net, name):
        self.host = net.host(name)
        self.net = net
        self.dev = "br0"
        self.host.ip("link", "add", self.dev, "type", "bridge")
        self.host.ip("link", "set", self.dev, "up")

    def attach(self, h, cidr):
        """Join host h to the bridge with address cidr (broadcast set); return h's link name."""
        port, dev = self.host.ifname("p"), h.ifname("eth")
        self.host.ip("link", "add", port, "type", "veth", "peer", "name", dev, "netns", h.ns)
        self.host.ip("link", "set", port, "master", self.dev, "up")
        h.add_address(cidr, dev)
        h.ip("link", "set", dev, "up")
        return dev


class Chrony:
    """The independent peer, in a host of its own: chronyd -x -u root.

    conf: the lines of its configuration (the runner adds cmdport 0,
    bindcmdaddress / and the pid file in the host's directory).

    disciplined: chronyd -u root controls the clock: only the host's model
    clock, so the host must have one (the driftfile is chronyd.drift in the
    host's directory); the one-shot query stays chronyd -x.
    """

    def __init__(self, host, conf=(), disciplined=False):
        self.host = host
        self.disciplined = disciplined
        if disciplined and host.clock is None:
            raise RuntimeError(f"netns: a disciplined chronyd needs a model clock on {host.name}")
        self.pidfile = host.path("chronyd.pid")
        self.conf = host.path("chronyd.conf")
        self.driftfile = host.path("chronyd.drift")
        self.lines = list(conf) + self.fixed_lines()
        if disciplined:
            self.lines.append(f"driftfile {self.driftfile}")
        with open(self.conf, "w") as f:
            f.write("\n".join(self.lines) + "\n")
        self.daemon = None

    def fixed_lines(self):
        return ["cmdport 0", "bindcmdaddress /", f"pidfile {self.pidfile}"]

    def start(self, timeout=10, model=False):
        """chronyd -x -d -u root -f CONF, in the background; wait for its pid file.

        Disciplined: chronyd -d -u root -f CONF on the host's model clock."""
        if self.disciplined:
            cmd, model = [CHRONYD, "-d", "-u", "root", "-f", self.conf], True
        else:
            cmd = [CHRONYD, "-x", "-d", "-u", "root", "-f", self.conf]
        self.daemon = self.host.start(cmd, model=model, pidfile=self.pidfile)
        self.daemon.wait_pid(timeout)
        return self.daemon

    def query(self, directives, timeout=30, model=False):
        """chronyd -x -Q -u root -t N DIRECTIVE...: measure once, never set; return the Result."""
        limit = max(1, int(timeout) - 5)
        cmd = [CHRONYD, "-x", "-Q", "-u", "root", "-t", str(limit)] + list(directives) + \
            self.fixed_lines()
        return self.host.run(cmd, timeout=timeout, model=model)

    def stop(self):
        return self.daemon.stop() if self.daemon else None
