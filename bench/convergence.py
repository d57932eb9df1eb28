"""Convergence benchmark: tempod's own loop, tempod's kernel loop and chronyd
disciplining identical model clocks, side by side. Run on demand; it prints
figures and fails only when a client does not synchronise at all.

    setpriv --inh-caps=-sys_time --bounding-set=-sys_time -- \\
        /usr/bin/python3 bench/convergence.py [--quick] [--duration S] ...

One orphan tempod server on true time sits behind one link with a fixed
delay and a jitter (netem's "delay D J" on both ends of a veth pair when the
kernel has netem, else bench/delay_line.py in a namespace between); every
client sits on a bridge at the far end, each on a model clock of its own
(theta0 +0.5 s, f0 +20 or -50 PPM), with a drift file of 0 or none. The
server and the clients know each other's link addresses from the start, as
if a router stood between them and the slow path (see neighbours()):

    tempod own     tempod, "disable kernel": the daemon slews the clock itself
    tempod kernel  tempod as a root daemon runs by default: the kernel loop
    chronyd        chronyd disciplined (server ... iburst, makestep 0.128 3,
                   its drift file in its directory; "0" is "0.000 1.000")

Each second it reads every clock's truth (theta); at the end it prints, per
client: the time from the start until |truth| stays below 1 ms, the truth's
RMS and maximum over the last five minutes (or the last half of a shorter
run), and the frequency error at the end: the clock's own rate error for the
kernel users, f0 plus the daemon's correction (its last loopstats line) for
tempod's own loop. --quick runs one client of each kind (+20 PPM, drift 0)
for 150 s and fails when a client's |truth| is not below 50 ms at the end.

Nothing here can change the machine's clock: every program runs under the
setpriv line with CAP_SYS_TIME dropped, the clients on the preload's model
clocks, all in namespaces of their own (tests/e2e/netns.py)."""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import netns  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402

SERVER = "198.18.0.1"
KINDS = ("tempod own", "tempod kernel", "chronyd")
WINDOW = 300.0        # s, the last five minutes
SETTLED = 1e-3        # s
QUICK_LIMIT = 0.05    # s


class Client:
    def __init__(self, kind, f0, drift, host):
        self.kind, self.f0, self.drift, self.host = kind, f0, drift, host
        self.daemon = None
        self.samples = []   # (t, theta, rate ppm)

    def label(self):
        return f"{self.kind:14s} {self.f0:+4.0f}  {self.drift or 'none':5s}"


def tc(host, *args):
    nsrun.refuse_if_clock_capable()
    return subprocess.run(["tc", "-n", host.ns] + list(args), capture_output=True, text=True,
                          timeout=20)


def netem_here(host):
    """Whether the kernel has netem (tried on the host's loopback)."""
    if tc(host, "qdisc", "add", "dev", "lo", "root", "netem", "delay", "0ms").returncode != 0:
        return False
    tc(host, "qdisc", "del", "dev", "lo", "root")
    return True


def delayed_link(net, srv, bridge, delay, jitter, seed):
    """srv joined to the bridge by a link delaying each way by delay +- jitter (s);
    returns how ("netem" or "delay line") and srv's device."""
    if netem_here(srv):
        ours, theirs = net.veth(srv, SERVER + "/24", bridge.host, None)
        spec = ["delay", f"{delay * 1e3:.3f}ms", f"{jitter * 1e3:.3f}ms"]
        for host, dev in ((srv, ours), (bridge.host, theirs)):
            r = tc(host, "qdisc", "add", "dev", dev, "root", "netem", *spec)
            if r.returncode != 0:
                raise RuntimeError("convergence: netem: " + r.stderr)
        bridge.host.ip("link", "set", theirs, "master", bridge.dev)
        return "netem", ours
    # no netem in this kernel: the frames pass through a namespace that delays them
    wan = net.host("wan")
    ours, a = net.veth(srv, SERVER + "/24", wan, None)
    b, port = net.veth(wan, None, bridge.host, None)
    bridge.host.ip("link", "set", port, "master", bridge.dev)
    line = wan.start([sys.executable, os.path.join(HERE, "delay_line.py"), a, b, str(delay),
                      str(jitter), str(seed)], model=False)
    if not netns.wait_for(lambda: "ready" in line.output()[0], 20):
        raise RuntimeError("convergence: the delay line did not start: " + line.output()[1])
    return "delay line", ours


def mac(host, dev):
    return json.loads(host.ip("-j", "link", "show", "dev", dev))[0]["address"]


def neighbours(a, dev_a, b, dev_b):
    """Each of a and b knows the other's link address for good: the address
    resolution never crosses the delayed link, as a client's resolution of
    its router never crosses a slow path beyond it. (Resolved across it, the
    first request would wait a round trip that its reply does not, and the
    first sample, on which the clients step, would be off by half of it.)"""
    a.ip("neigh", "replace", b.addresses[0], "lladdr", mac(b, dev_b), "dev", dev_a, "nud", "permanent")
    b.ip("neigh", "replace", a.addresses[0], "lladdr", mac(a, dev_a), "dev", dev_b, "nud", "permanent")


def start_client(c):
    lines = [f"server {SERVER} iburst"]
    if c.kind == "chronyd":
        chrony = netns.Chrony(c.host, lines + ["makestep 0.128 3"], disciplined=True)
        if c.drift is not None:
            scenario.write(chrony.driftfile, f"{float(c.drift):.6f} 1.000000\n")
        c.daemon = chrony.start()
    else:
        if c.kind == "tempod own":
            lines.append("disable kernel")
        drift = None if c.drift is None else f"{float(c.drift):.3f}"
        c.daemon, _ = scenario.start_tempod(c.host, lines, drift=drift)


def inspect_all(clients):
    nsrun.refuse_if_clock_capable()
    out = subprocess.run(nsrun.SAFE_RUN + [nsrun.inspector()] +
                         [c.host.clock.state for c in clients],
                         capture_output=True, text=True, timeout=30)
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def figures(c, duration):
    """(settled s or None, rms s, max s, frequency error ppm) of a client's samples."""
    settled = None
    for t, theta, _ in reversed(c.samples):
        if abs(theta) >= SETTLED:
            break
        settled = t
    if c.samples and abs(c.samples[-1][1]) >= SETTLED:
        settled = None
    window = min(WINDOW, duration / 2)
    last = [theta for t, theta, _ in c.samples if t >= duration - window]
    rms = math.sqrt(sum(x * x for x in last) / len(last)) if last else float("nan")
    peak = max((abs(x) for x in last), default=float("nan"))
    freq = c.samples[-1][2] if c.samples else float("nan")
    if c.kind == "tempod own":
        loops = scenario.records(c.host.dir, "loopstats")
        freq = c.f0 + float(loops[-1][3]) if loops else float("nan")
    return settled, rms, peak, freq


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="the short form CI runs")
    ap.add_argument("--duration", type=float, help="seconds (default 1200, quick 150)")
    ap.add_argument("--delay", type=float, default=2.0, help="one-way delay, ms (default 2)")
    ap.add_argument("--jitter", type=float, default=0.2, help="jitter, ms (default 0.2)")
    ap.add_argument("--freqs", default="20,-50", help="f0 values, PPM (default 20,-50)")
    ap.add_argument("--drifts", default="0,none", help="drift files: a number or none")
    ap.add_argument("--kinds", default=",".join(KINDS), help="clients, of " + ", ".join(KINDS))
    ap.add_argument("--seed", type=int, default=1, help="the delay line's jitter seed")
    args = ap.parse_args()
    if args.quick:
        freqs, drifts, duration = [20.0], ["0"], args.duration or 150
    else:
        freqs = [float(x) for x in args.freqs.split(",")]
        drifts = [None if x == "none" else x for x in args.drifts.split(",")]
        duration = args.duration or 1200
    kinds = [k.strip() for k in args.kinds.split(",")]
    if any(k not in KINDS for k in kinds) or args.jitter > args.delay:
        ap.error("unknown client kind, or a jitter above the delay")
    if "chronyd" in kinds and not os.access(netns.CHRONYD, os.X_OK):
        print("convergence: chrony is not installed (scripts/test installs it): "
              "chronyd left out", file=sys.stderr)
        kinds.remove("chronyd")
    nsrun.refuse_if_clock_capable()

    failed = []
    with tempfile.TemporaryDirectory(prefix="tempod-convergence-") as tmp:
        with netns.Net(tmp) as net:
            srv = net.host("srv", offset=0, kernel="eperm")
            bridge = net.bridge()
            how, srv_dev = delayed_link(net, srv, bridge, args.delay / 1e3, args.jitter / 1e3,
                                        args.seed)
            _, srv_log = scenario.start_tempod(srv, ["tos orphan 5 orphanwait 0"])
            if not netns.wait_for(lambda: SERVER in scenario.read(srv_log), 20):
                raise RuntimeError("convergence: the server did not start: " +
                                   scenario.read(srv_log))
            clients = []
            for f0 in freqs:
                for drift in drifts:
                    for kind in kinds:
                        n = len(clients)
                        host = net.host(f"c{n}", offset=0.5, freq=f0)
                        neighbours(srv, srv_dev, host, bridge.attach(host, f"198.18.0.{10 + n}/24"))
                        clients.append(Client(kind, f0, drift, host))
            print(f"convergence: {len(clients)} clients, {duration:.0f} s, delay "
                  f"{args.delay} ms, jitter {args.jitter} ms ({how}), theta0 +0.5 s", flush=True)
            start = time.monotonic()
            for c in clients:
                start_client(c)
            while True:
                t = time.monotonic() - start
                if t >= duration:
                    break
                for c, st in zip(clients, inspect_all(clients)):
                    c.samples.append((t, float(st["theta"]), float(st["freq_ppm"])))
                time.sleep(max(0.0, start + len(clients[0].samples) - time.monotonic()))
            for c in clients:
                if c.daemon.popen.poll() is not None:
                    failed.append(f"{c.label()}: exited {c.daemon.popen.returncode}: "
                                  f"{c.daemon.output()[1][-500:]}")

            print(f"{'client':14s} {'f0':>4s}  {'drift':5s} {'settled s':>10s} "
                  f"{'rms 5m us':>10s} {'max 5m us':>10s} {'freq err PPM':>13s}")
            for c in clients:
                settled, rms, peak, freq = figures(c, duration)
                shown = "never" if settled is None else f"{settled:.0f}"
                print(f"{c.label()} {shown:>10s} "
                      f"{rms * 1e6:10.1f} {peak * 1e6:10.1f} {freq:+13.3f}")
                final = abs(c.samples[-1][1]) if c.samples else float("inf")
                if not final < QUICK_LIMIT:
                    failed.append(f"{c.label()}: not synchronised, truth {final:.6f} s")
    for f in failed:
        print("convergence: " + f, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
