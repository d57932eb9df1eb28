"""What the end-to-end scenarios share: the daemon's command line and
configuration, its statistics files, and tshark on a host's link (decoding
a capture file afterwards, or NTP fields as they arrive)."""
import glob
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402

# tshark's field for the origin timestamp
ORIGIN = "ntp." + "org"

TEMPOD = nsrun.program("tempod/tempod")
# no locked memory and no real-time priority for a daemon under test
LIMITED = ["sh", "-c",
           'ulimit -l 0; exec setpriv --inh-caps=-ipc_lock,-sys_nice '
           '--bounding-set=-ipc_lock,-sys_nice -- "$@"', "sh"]
STEPS = ("clock_settime", "settimeofday", "stime")


def read(path):
    """A file's text, or "" while it is not there."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def write_lines(path, lines):
    """A configuration file of the given lines."""
    write(path, "\n".join(lines) + "\n")


def command(directory, stats, *args):
    """The daemon's command line under LIMITED: configuration, drift file, log
    and pid file in directory (tempod.conf, drift, log, pid), statistics in stats."""
    os.makedirs(stats, exist_ok=True)
    return LIMITED + [TEMPOD, "-c", os.path.join(directory, "tempod.conf"),
                      "-f", os.path.join(directory, "drift"),
                      "-l", os.path.join(directory, "log"), "-p", os.path.join(directory, "pid"),
                      "-s", stats + "/"] + list(args)


def records(directory, name):
    """The records of a statistics file in directory (its dated generations, in order)."""
    files = sorted(glob.glob(os.path.join(directory, name + ".*")))
    return [line.split() for f in files for line in read(f).splitlines() if line.strip()]


def stats(host, name):
    """The records of a statistics file in the host's stats directory."""
    return records(host.path("stats"), name)


# Verbose daemons, their statistics on: tempod -n in a host's own directory.
VERBOSE = ["rlimit memlock 0", "logconfig =allall", "statistics loopstats peerstats rawstats"]


def start_tempod(host, lines, drift=None):
    """tempod -n on the host's model clock, configured with VERBOSE and lines, its
    files in the host's directory (the log tempod.log); returns (daemon, log)."""
    conf = host.path("tempod.conf")
    write_lines(conf, VERBOSE + lines)
    if drift is not None:
        write(host.path("drift"), drift + "\n")
    log = host.path("tempod.log")
    d = host.start([TEMPOD, "-n", "-c", conf, "-f", host.path("drift"), "-l", log,
                    "-p", host.path("tempod.pid"), "-s", host.dir + "/"])
    return d, log


def start_capture(host, dev):
    """tshark on dev in host's namespace; returns (daemon, pcap) once it captures."""
    pcap = host.path(f"{dev}.pcap")
    cap = host.start(["tshark", "-i", dev, "-f", "udp port 123", "-w", pcap, "-q"], model=False)
    netns.wait_for(lambda: "Capturing on" in cap.output()[1], 30, 0.1)
    return cap, pcap


def decode(pcap, fields):
    """Every captured frame as tshark decodes it: a dict of fields each."""
    r = nsrun.run(["tshark", "-r", pcap, "-T", "fields", "-E", "separator=/t"] +
                  [x for f in fields for x in ("-e", f)], timeout=120, netns=False)
    return [dict(zip(fields, line.split("\t"))) for line in r.stdout.splitlines() if line.strip()]


class Capture:
    """tshark in a host's namespace, decoding NTP as it arrives into a file of fields
    (frame.time_epoch among them: each row's "t")."""

    def __init__(self, host, dev, name, fields):
        self.fields = fields
        self.path = host.path(name + ".fields")
        cmd = ["tshark", "-i", dev, "-l", "-n", "-f", "udp port 123", "-T", "fields",
               "-E", "separator=/t", "-E", "occurrence=f"]
        for f in fields:
            cmd += ["-e", f]
        with open(self.path, "w") as out:
            self.proc = host.start(cmd, model=False, stdout=out)
        if not netns.wait_for(lambda: "Capturing on" in self.proc.output()[1], 30, 0.1):
            raise RuntimeError("tshark did not start: " + self.proc.output()[1])

    def rows(self):
        """Every packet decoded so far, as a dict of fields (complete lines only)."""
        try:
            with open(self.path) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        out = []
        for line in text.split("\n")[:-1]:
            values = line.split("\t")
            if len(values) == len(self.fields):
                row = dict(zip(self.fields, values))
                row["t"] = float(row["frame.time_epoch"])
                out.append(row)
        return out


def capture_to(host, pcap, *devs):
    """tshark on devs inside host, writing pcap; returns once it captures."""
    cmd = ["tshark", "-f", "udp port 123", "-w", pcap]
    for dev in devs:
        cmd += ["-i", dev]
    d = host.start(cmd, model=False)
    if not netns.wait_for(lambda: "Capturing on" in d.output()[1], 30):
        raise RuntimeError("tshark did not start: " + d.output()[1])
    # "Capturing on" comes before the capture has started: packets sent
    # between the two are missed
    netns.wait_for(lambda: "Capture started" in d.output()[1], 10)
    return d


def ntp_rows(pcap, display_filter, fields):
    """The fields of each packet matching display_filter, as tshark decodes them."""
    cmd = ["tshark", "-r", pcap, "-Y", display_filter, "-T", "fields"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(nsrun.safe_command(cmd), capture_output=True, text=True,
                         timeout=60).stdout
    return [line.split("\t") for line in out.splitlines() if line.strip()]


# ---- the one-shot clients' topology ------------------------------------------
# The client "cli" at 198.18.0.3/24 and fd00::3/64; a server (chrony, the
# responder, tempod) in a namespace of its own at 198.18.0.2/24 and
# fd00::2/64 (the responder may take .4, .5 and .6 as well), joined to the
# client by a veth pair. No default route: nothing leaves the two.
CLIENT4, CLIENT6 = "198.18.0.3", "fd00::3"
SERVER4, SERVER6 = "198.18.0.2", "fd00::2"
# The symmetric keys both sides hold: chrony's key file form.
CHRONY_KEYS = ["1 MD5 abcdefgh", "2 SHA1 HEX:0102030405060708090a0b0c0d0e0f1011121314"]

# The transmit time stamp of the probe's requests (NTP seconds 1, fraction 2).
PROBE_XMT = "0000000100000002"
PROBE = """
import socket, struct, sys, time
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(0.5)
deadline = time.monotonic() + float(sys.argv[2])
synchronised, interval = sys.argv[3] == "1", float(sys.argv[4])
while time.monotonic() < deadline:
    s.sendto(b"\\xe3" + b"\\0" * 39 + struct.pack("!II", 1, 2), (sys.argv[1], 123))
    try:
        data, _ = s.recvfrom(1024)
        if len(data) >= 48 and data[24:32] == struct.pack("!II", 1, 2):
            if not synchronised or data[0] >> 6 != 3:
                sys.exit(0)
    except socket.timeout:
        pass
    time.sleep(interval)
sys.exit(1)
"""


def one_shot_pair(net, server_name="srv", extra4=(), **clock_items):
    """The client and one server host, joined by a veth pair with both
    families; returns (cli, srv, the client's link name)."""
    cli = net.host("cli")
    srv = net.host(server_name, **clock_items)
    ec, es = net.veth(cli, CLIENT4 + "/24", srv, SERVER4 + "/24")
    cli.add_address(CLIENT6 + "/64", ec)
    srv.add_address(SERVER6 + "/64", es)
    for address in extra4:
        srv.add_address(address + "/24", es)
    return cli, srv, ec


def ntp_probe(host, address, timeout=20, synchronised=False, interval=0.2):
    """True once address answers an NTP request sent from host (bounded; a
    request every 0.5 s + interval at most); with synchronised, once it
    answers with a leap indicator other than 3."""
    r = host.run(["/usr/bin/python3", "-c", PROBE, address, str(timeout),
                  "1" if synchronised else "0", str(interval)], model=False,
                 timeout=timeout + 10)
    return r.status == 0


def chrony_server(cli, srv, stratum=3):
    """chronyd at 198.18.0.2 and fd00::2 ("local stratum N", the keys of
    CHRONY_KEYS), started and used once it answers a probe on both."""
    keyfile = srv.path("chrony.keys")
    write_lines(keyfile, CHRONY_KEYS)
    chrony = netns.Chrony(srv, [f"local stratum {stratum}", "allow 198.18.0.0/24",
                                "allow fd00::/64", f"bindaddress {SERVER4}",
                                f"bindaddress {SERVER6}", f"keyfile {keyfile}"])
    chrony.start()
    for address in (SERVER4, SERVER6):
        if not ntp_probe(cli, address):
            raise RuntimeError(f"chronyd does not answer at {address}: "
                               + "".join(chrony.daemon.output()))
    return chrony


def capture_probed(host, pcap, dev, address, timeout=30):
    """tshark on dev inside host, writing pcap, returned once a probe to
    address shows in the file (tshark says it captures a little before it
    does). The probe's requests carry PROBE_XMT as transmit time stamp."""
    cap = capture_to(host, pcap, dev)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ntp_probe(host, address, 2)
        if ntp_rows(pcap, "ntp", ["ntp.flags.mode"]):
            return cap
    cap.stop()
    raise RuntimeError(f"tshark on {dev} saw no probe to {address}")


def one_shot_class(cls, prefix, **pair):
    """A test class's one-shot topology: cls.net, the client cls.cli and the
    server host cls.srv joined by cls.dev (one_shot_pair with pair's items),
    in a temporary directory named with prefix; all of it goes when the
    class ends."""
    nsrun.refuse_if_clock_capable()
    tmp = tempfile.TemporaryDirectory(prefix=prefix)
    cls.addClassCleanup(tmp.cleanup)
    cls.net = netns.Net(tmp.name)
    cls.addClassCleanup(cls.net.close)
    cls.cli, cls.srv, cls.dev = one_shot_pair(cls.net, **pair)


def client_requests(cap, pcap, fields, count, timeout=10):
    """The client requests (mode 3) in pcap but the probes' (PROBE_XMT), as
    dicts of fields (udp.payload among them), once count are there (bounded
    by timeout); then the capture cap ends."""
    def rows():
        all_rows = [dict(zip(fields, r + [""] * (len(fields) - len(r))))
                    for r in ntp_rows(pcap, "ntp.flags.mode == 3", fields)]
        return [r for r in all_rows if r["udp.payload"][80:96] != PROBE_XMT]
    netns.wait_for(lambda: len(rows()) >= count, timeout, 0.2)
    cap.stop()
    return rows()


# An orphan server of stratum 5, at once.
ORPHAN = ["tos orphan 5 orphanwait 0"]


def orphan_tempod(cli, srv, lines, interval=0.2):
    """tempod in srv as an orphan server (ORPHAN and lines), used once it
    answers cli synchronised (a probe every 0.5 s + interval, 30 s at most);
    returns the daemon (stopped by its pid when the Net closes)."""
    daemon, log = start_tempod(srv, ORPHAN + lines)
    if not ntp_probe(cli, SERVER4, 30, synchronised=True, interval=interval):
        raise RuntimeError("tempod does not answer synchronised: " + read(log))
    return daemon


# The kernel-discipline scenarios: an orphan server and one client.
KSERVER, KCLIENT = "198.18.0.2", "198.18.0.3"


def orphan_and_client(net, lines, drift=None, server_options="", **clock):
    """An orphan tempod server (stratum 5, true time, its kernel refusing
    writes) at KSERVER and a tempod client at KCLIENT on a model clock of
    theta0 +0.5 s and f0 +20 PPM (clock items add to or replace these),
    configured with "server KSERVER iburst server_options" and lines; both by start_tempod,
    the client's statistics in its directory. Returns (srv, cli, client, log)."""
    srv = net.host("srv", offset=0, kernel="eperm")
    cli = net.host("cli", **{"offset": 0.5, "freq": 20, **clock})
    devs = net.veth(srv, KSERVER + "/24", cli, KCLIENT + "/24")
    # No IPv6 link-local addresses: they would come a second or two later and
    # make both daemons rescan their interfaces just as the client takes its
    # first sample, which it steps on (and, without a drift file, measures
    # the frequency from, over 300 s).
    for host, dev in zip((srv, cli), devs):
        host.ip("link", "set", "dev", dev, "addrgenmode", "none")
        host.ip("-6", "addr", "flush", "dev", dev, "scope", "link")
    _, srv_log = start_tempod(srv, ["tos orphan 5 orphanwait 0"])
    if not netns.wait_for(lambda: re.search(r"Listen normally on \d+ \S+ " + re.escape(KSERVER),
                                            read(srv_log)), 20):
        raise RuntimeError("the orphan server did not start: " + read(srv_log))
    time.sleep(1)  # the server past its start
    client, log = start_tempod(cli, [f"server {KSERVER} iburst {server_options}".strip()] +
                               list(lines), drift=drift)
    return srv, cli, client, log


def kernel_writes(clock):
    """The kernel calls with modes of a model clock's log that succeeded."""
    return [r for r in clock.log() if r["call"] == "ntp_adjtime" and r["result"] != -1]


def kernel_ppm(state):
    """The kernel frequency of an inspected model clock, in PPM."""
    return state["kernel"]["freq"] / 65536.0
