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
        code = ("import sys; sys.path.insert(0, %r); import mode6; "
                "c = mode6.Client('127.0.0.1', timeout=1); "
                "sys.exit(0 if c.query(mode6.OP_READVAR) is not None else 1)"
                % os.path.dirname(HERE))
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
