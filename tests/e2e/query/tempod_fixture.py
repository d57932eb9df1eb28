"""A real tempod for the query programs: one namespace "q" (model clock,
kernel interface refusing writes) of a netns.Net, the daemon configured by
the VERBOSE lines of scenario.py and fixtures/tempod.conf (key 1 MD5 from
fixtures/keys as trusted and control key, restrictions, saveconfigdir in
the host's directory), waited for by bounded waits on "Listen normally on"
in its log and then on one mode 6 read. Net.close() stops everything."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import kit  # noqa: E402
import netns  # noqa: E402
import scenario  # noqa: E402

NOT_ANSWERING = "tempod does not answer mode 6 requests yet (it comes with the mode 6 server)"


def fixture_lines(directory):
    with open(os.path.join(kit.FIXTURES, "tempod.conf")) as f:
        return [line.rstrip("\n").replace("{dir}", directory) for line in f if line.strip()]


class Tempod:
    def __init__(self, directory):
        self.net = netns.Net(directory, epoch=kit.EPOCH)
        try:
            self.host = self.net.host("q", offset=0, kernel="eperm")
            self.home = self.host.path("home")
            os.makedirs(self.home, exist_ok=True)
            with open(os.path.join(kit.FIXTURES, "keys")) as src, \
                    open(self.host.path("keys"), "w") as dst:
                dst.write(src.read())
            os.chmod(self.host.path("keys"), 0o600)
            self.daemon, self.log = scenario.start_tempod(self.host,
                                                          fixture_lines(self.host.dir))
            if not self.net.wait_for(lambda: "Listen normally on" in scenario.read(self.log), 30):
                raise RuntimeError("tempod did not listen: " + scenario.read(self.log)[-2000:])
        except BaseException:
            self.net.close()
            raise

    def answers_mode6(self, timeout=5):
        """True once a read of the system variables gets a whole reply."""
        code = ("import sys; sys.path.insert(0, %r); import mode6_wire as w; "
                "sys.exit(0 if w.read_variables('127.0.0.1', timeout=1) else 1)" % HERE)
        return bool(self.net.wait_for(
            lambda: self.host.run([sys.executable, "-c", code], timeout=10,
                                  model=False).status == 0, timeout, 0.2))

    def run(self, cmd, timeout=30, stdin=None):
        """cmd in the daemon's namespace, in a fresh environment (kit.environment)."""
        r = self.host.run(cmd, timeout=timeout, input_text=stdin,
                          env=kit.environment(self.home), cwd=self.home)
        return kit.Run(r.status, r.stdout, r.stderr, r.timed_out)

    def varquery(self, *args, numeric=True, **kw):
        return self.run([kit.VARQUERY] + (["-n"] if numeric else []) + list(args), **kw)

    def probe(self, *args, **kw):
        return self.run([kit.MODE6PROBE] + list(args), **kw)

    def close(self):
        self.net.close()


NOT_ANSWERING_MODE7 = ("tempod does not answer mode 7 requests yet (it comes with the mode 7 "
                       "server)")
REQUEST_KEY = (2, "tempod-request-key")   # fixtures/keys: the daemon's request key
QUERIED, ORPHAN = "198.18.0.1", "198.18.0.2"


class Mode7Tempod:
    """A tempod answering mode 7: namespace "a" (model clock, kernel interface
    refusing writes) runs the daemon of fixtures/tempod.conf and
    fixtures/tempod_mode7.conf (mode 7 on, kernel discipline off, key 2 as
    request key, a trap on 127.0.0.1 port 18447, the server 198.18.0.2 and
    the server 192.0.2.1 that no route reaches); namespace "b", joined by a
    veth pair, runs an orphan tempod at stratum 5 on 198.18.0.2. The query
    programs run in "a" and ask 127.0.0.1. Net.close() stops everything."""

    def __init__(self, directory):
        self.net = netns.Net(directory, epoch=kit.EPOCH)
        try:
            self.host = self.net.host("a", offset=0, kernel="eperm")
            self.orphan_host = self.net.host("b", offset=0, kernel="eperm")
            self.net.veth(self.host, QUERIED + "/24", self.orphan_host, ORPHAN + "/24")
            self.orphan, self.orphan_log = scenario.start_tempod(
                self.orphan_host, ["tos orphan 5 orphanwait 0"])
            self.home = self.host.path("home")
            os.makedirs(self.home, exist_ok=True)
            with open(os.path.join(kit.FIXTURES, "keys")) as src, \
                    open(self.host.path("keys"), "w") as dst:
                dst.write(src.read())
            os.chmod(self.host.path("keys"), 0o600)
            with open(os.path.join(kit.FIXTURES, "tempod_mode7.conf")) as f:
                mode7 = [line.rstrip("\n") for line in f if line.strip()]
            self.daemon, self.log = scenario.start_tempod(self.host,
                                                          fixture_lines(self.host.dir) + mode7)
            for log in (self.log, self.orphan_log):
                if not self.net.wait_for(lambda: "Listen normally on" in scenario.read(log), 30):
                    raise RuntimeError("tempod did not listen: " + scenario.read(log)[-2000:])
        except BaseException:
            self.net.close()
            raise

    def answers_mode7(self, timeout=5):
        """True once a system information request gets a response."""
        return bool(self.net.wait_for(lambda: self.mode7_errors([4]) == {4: 0}, timeout, 0.2))

    def mode7_errors(self, codes):
        """The error code of each request's response (unsigned, implementation
        3), None where none came within a second."""
        code = ("import socket, sys; sys.path.insert(0, %r); import mode7_wire as w; "
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(1)\n"
                "for c in %r:\n"
                "    s.sendto(w.request(c), ('127.0.0.1', 123))\n"
                "    try:\n"
                "        r = s.recv(1024)\n"
                "        print(c, r[4] >> 4 if r[0] & 0x80 and r[3] == c else None)\n"
                "    except socket.timeout:\n"
                "        print(c, None)\n" % (HERE, list(codes)))
        r = self.host.run([sys.executable, "-c", code], timeout=10 + len(codes), model=False)
        out = {}
        for line in r.stdout.splitlines():
            c, err = line.split()
            out[int(c)] = None if err == "None" else int(err)
        return out

    def synchronised(self, timeout=120):
        """True once sysinfo names the orphan as system peer (bounded)."""
        return bool(self.net.wait_for(
            lambda: f"system peer:          {ORPHAN}\n" in self.privctl("-c", "sysinfo").stdout,
            timeout, 1))

    def run(self, cmd, timeout=30, stdin=None):
        """cmd in the daemon's namespace, in a fresh environment (kit.environment)."""
        r = self.host.run(cmd, timeout=timeout, input_text=stdin,
                          env=kit.environment(self.home), cwd=self.home)
        return kit.Run(r.status, r.stdout, r.stderr, r.timed_out)

    def privctl(self, *args, **kw):
        return self.run([kit.PRIVCTL, "-n"] + list(args) + ["127.0.0.1"], **kw)

    def close(self):
        self.net.close()
