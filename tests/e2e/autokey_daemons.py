"""What the Autokey daemon scenarios share: keymint run in a host's keys
directory, the configuration of the server (an orphan with the leap
fixture) and of its client (autokey, ident grp), and what the daemons
write: cryptostats lines and the peer status words."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402

EPOCH = 1798765200  # 2027-01-01 01:00:00 UTC
KEYMINT = nsrun.program("util/keymint/keymint")
LEAPFILE = os.path.join(nsrun.source_dir(), "tests", "tempod", "data", "leap-seconds.list")
SRV, CLI = "198.18.0.1", "198.18.0.2"


class Case(unittest.TestCase):
    """A test with its namespaces (self.net, epoch EPOCH) in a temporary
    directory; both go at the end."""

    def setUp(self):
        nsrun.refuse_if_clock_capable()
        tmp = tempfile.TemporaryDirectory(prefix="tempod-autokey-")
        self.addCleanup(tmp.cleanup)
        self.net = netns.Net(tmp.name, epoch=EPOCH)
        self.addCleanup(self.net.close)

    def server_and_client(self):
        """The hosts srv (SRV) and cli (CLI) on model clocks, joined by a
        veth pair; (srv, cli, the client's device)."""
        srv = self.net.host("srv", clock=True)
        cli = self.net.host("cli", clock=True)
        _, dev = self.net.veth(srv, SRV + "/24", cli, CLI + "/24")
        return srv, cli, dev


def keymint(host, keys, args, timeout=120):
    """keymint args in the host's directory keys (made if need be), on its
    model clock, its rc files looked for there only; the nsrun.Result."""
    os.makedirs(keys, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KEYMINT")}
    env.update({"HOME": keys, "TZ": "UTC"})
    r = host.run([KEYMINT] + list(args), cwd=keys, env=env, timeout=timeout)
    if r.timed_out or r.status != 0:
        raise AssertionError(f"keymint {' '.join(args)}: {r.status}\n{r.stderr}")
    return r


def server_keys(host, name="srv"):
    """The server's files (trusted certificate, IFF key) and the IFF
    parameters it exports for its clients (keymint's standard output)."""
    keys = host.path("keys")
    r = keymint(host, keys, ["-s", f"{name}@grp", "-T", "-I", "-e", "-p", "pw"])
    return keys, r.stdout


def client_keys(host, iffpar):
    """The client's files and the group's IFF parameters as
    ntpkey_iffpar_grp."""
    keys = host.path("keys")
    keymint(host, keys, ["-s", "cli@grp", "-p", "pw"])
    scenario.write(os.path.join(keys, "ntpkey_iffpar_grp"), iffpar)
    return keys


def server_lines(keys):
    return ["crypto host srv pw pw", f'keysdir "{keys}"', "tos orphan 5 orphanwait 0",
            f'leapfile "{LEAPFILE}"', "statistics cryptostats"]


def client_lines(keys, server=SRV):
    return ["crypto host cli pw pw", f'keysdir "{keys}"',
            f"server {server} autokey ident grp iburst minpoll 4", "statistics cryptostats"]


def crypto_lines(host):
    """The host's cryptostats lines without day and time."""
    return [" ".join(r[2:]) for r in scenario.records(host.dir, "cryptostats")]


def status_highs(host, address):
    """The high octets of the peer status words of address in peerstats."""
    return [int(r[3], 16) >> 8 for r in scenario.records(host.dir, "peerstats")
            if len(r) > 3 and r[2] == address]


def has_line(lines, address, words):
    """Whether a line from address begins with words (a text)."""
    return any(line.startswith(f"{address} {words}") for line in lines)


def start_server(net, host, keys):
    """The server daemon, returned once it is synchronised (an orphan) and
    has signed its values: before that it would tell a client that it has
    no leap values. Returns (daemon, log)."""
    d, log = scenario.start_tempod(host, server_lines(keys))
    if not net.wait_for(lambda: any(" signature update ts " in line
                                    for line in crypto_lines(host)), 30, 0.2):
        raise AssertionError("the server did not sign its values\n" + scenario.read(log)[-2000:])
    return d, log
