"""Hostile packets: a tempod orphan server (198.18.0.2) and a tempod client
(198.18.0.3, +0.5 s, +20 PPM, drift "-20.000", "server 198.18.0.2 iburst
minpoll 4 maxpoll 4") over a veth pair. Once the client is synchronised, a
scapy sender in the client's namespace spoofs the server's address, once a
second for 50 s: forged replies (origin 0, a wrong origin, no transmit
time), "RATE" kisses with poll 255, 52-octet crypto-NAKs and junk
datagrams. The forged replies claim the client is 60 ms behind, so any that
were taken would show in its offsets.

The client keeps the server as system peer and its poll, steps nothing
after the first step, and neither daemon logs an assertion; the server keeps
answering. A daemon killed mid-run leaves no namespace or process behind."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import LIMITED, ORIGIN, STEPS, TEMPOD, capture_to, ntp_rows, read  # noqa: E402

PY = "/usr/bin/python3"
SERVER, CLIENT = "198.18.0.2", "198.18.0.3"
POLL = 4
ROUNDS, GAP = 50, 1.0         # a volley a second: never a quiet poll interval
# peer and system events of a client that lost or changed its server
LOSS = ("unreachable", "no_sys_peer", "sys_peer", "clock_step", "spike_detect", "popcorn",
        "restart", "interleave", "clock_sync")
# what an assertion or a fatal library error leaves in the log
TROUBLE = re.compile(r"(REQUIRE|ENSURE|INSIST|INVARIANT)\(.*\) failed|assertion failure|"
                     r"fatal error")

# Sends ROUNDS volleys of hostile datagrams from SERVER:123 to CLIENT:123
# through a raw socket (the kernel delivers them over lo), GAP seconds apart.
# Forged timestamps are on this process's clock (true time) plus 60 ms.
SENDER = textwrap.dedent(r"""
    import random, struct, sys, time
    from scapy.all import IP, UDP, Raw
    from scapy.supersocket import L3RawSocket
    src, dst, rounds, gap = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    E = 2208988800
    rng = random.Random(14)

    def stamp(t):
        s = int(t)
        return struct.pack("!II", (s + E) & 0xffffffff, int((t - s) * 4294967296.0) & 0xffffffff)

    def header(li, vn, mode, stratum, poll, refid, org, xmt=True):
        now = time.time() + 0.060
        return (bytes([li << 6 | vn << 3 | mode, stratum, poll, 0xe9]) +
                struct.pack("!II", 0, 0x40) + refid + stamp(now - 8) + org +
                stamp(now) + (stamp(now + 1e-5) if xmt else bytes(8)))

    def wrong():
        return struct.pack("!II", rng.getrandbits(32), rng.getrandbits(32))

    def volley():
        zero = bytes(8)
        reply = lambda org: header(0, 4, 4, 1, 4, b"GPS\0", org)
        kiss = lambda org: header(3, 4, 4, 0, 255, b"RATE", org)
        ext = struct.pack("!I", 0x02010000 | 2048) + rng.randbytes(2044)
        return [
            reply(zero), reply(wrong()),                       # forged replies
            header(0, 4, 4, 1, 4, b"GPS\0", zero, xmt=False),  # no transmit time
            kiss(wrong()), kiss(zero),                         # RATE kisses, poll 255
            header(3, 4, 4, 0, 255, b"RATE", wrong(), xmt=False),
            reply(wrong()) + bytes(4), reply(zero) + bytes(4),  # 52-octet crypto-NAKs
            b"\x24",                                           # junk: 1 octet
            reply(wrong())[:47],                               # 47
            reply(wrong()) + b"\x01",                          # 49
            rng.randbytes(2120),                               # 2120: noise
            reply(wrong()) + ext + struct.pack("!I", 1) + rng.randbytes(20),  # 2120: ext + MAC
            reply(wrong()) + struct.pack("!I", 0x0201ffff) + rng.randbytes(2068),  # 2120: long ext
            header(0, 0, 0, 1, 4, b"GPS\0", wrong()),          # mode 0 of version 0
        ]

    sock, sent = L3RawSocket(), 0
    start = time.monotonic()
    for r in range(rounds):
        for data in volley():
            sock.send(IP(src=src, dst=dst) / UDP(sport=123, dport=123) / Raw(data))
            sent += 1
        time.sleep(max(0.0, start + (r + 1) * gap - time.monotonic()))
    sock.close()
    print(sent)
""")


def peerstats(statsdir, address):
    """(unix time, status, offset) of each peerstats line for address."""
    rows = []
    names = sorted(n for n in os.listdir(statsdir) if n.startswith("peerstats."))
    for name in names:
        for line in read(os.path.join(statsdir, name)).splitlines():
            f = line.split()
            if len(f) >= 8 and f[2] == address:
                t = (int(f[0]) - 40587) * 86400 + float(f[1])
                rows.append((t, int(f[3], 16), float(f[4])))
    return rows


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                         timeout=20).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class HostilePackets(unittest.TestCase):
    def setUp(self):
        nsrun.refuse_if_clock_capable()
        self.tmp = tempfile.TemporaryDirectory(prefix="tempod-hostile-")
        self.addCleanup(self.tmp.cleanup)

    def tempod(self, host, conf_text, extra):
        conf, log = host.path("tempod.conf"), host.path("tempod.log")
        with open(conf, "w") as f:
            f.write(conf_text + f"statsdir {host.dir}/\n"
                    "statistics loopstats peerstats rawstats\nlogconfig =allall\n")
        return host.start(LIMITED + [TEMPOD, "-c", conf, "-f", host.path("drift"), "-l", log,
                                     "-s", host.dir + "/"] + extra,
                          pidfile=host.path("pid")), log

    def test_client_and_server_shrug_off_spoofed_packets(self):
        with netns.Net(self.tmp.name) as net:
            srv = net.host("srv", kernel="eperm")
            cli = net.host("cli", offset=0.5, freq=20, kernel="eperm")
            _, dev = net.veth(srv, SERVER + "/24", cli, CLIENT + "/24")
            pcap = cli.path("client.pcap")
            cap = capture_to(cli, pcap, dev, "lo")

            server, slog = self.tempod(srv, "tos orphan 5 orphanwait 0\n",
                                       ["-n", "-p", srv.path("pid")])
            self.assertTrue(server.wait_pid(10), read(slog))
            with open(cli.path("drift"), "w") as f:
                f.write("-20.000\n")
            client, clog = self.tempod(cli, f"server {SERVER} iburst minpoll {POLL} "
                                       f"maxpoll {POLL}\n",
                                       ["-w", "120", "-p", cli.path("pid")])
            self.assertEqual(client.wait(130), 0, read(clog))        # synchronised
            synced = time.monotonic()
            self.assertTrue(client.wait_pid(5), read(clog))
            pids = [server.pid, client.pid, cap.popen.pid]

            # the server is system peer before the attack starts
            sys_peer = lambda: [r for r in peerstats(cli.dir, SERVER) if r[1] >> 8 == 0x96]
            self.assertTrue(net.wait_for(sys_peer, 60, 1), peerstats(cli.dir, SERVER))
            time.sleep(max(0.0, synced + 24 - time.monotonic()))   # the burst is over
            attack_start = time.time()
            log_mark = len(read(clog))
            r = cli.run([PY, "-c", SENDER, SERVER, CLIENT, str(ROUNDS), str(GAP)],
                        timeout=ROUNDS * GAP + 60, model=False)
            self.assertEqual(r.status, 0, r.stderr)
            sent = int(r.stdout.split()[-1])
            time.sleep(2.5 * 2 ** POLL)                     # two more polls at least

            for d, log in ((server, slog), (client, clog)):
                self.assertTrue(netns.alive(d.pid), read(log))
            text = read(clog) + read(slog)
            self.assertEqual([ln for ln in text.splitlines() if TROUBLE.search(ln)], [], text)

            # still synchronised to the server: no event of a lost or changed
            # server since the attack began; the server's status word in each
            # of its events and in every sample since synchronisation is that
            # of the system peer (0x96: configured, reachable, sys.peer); no
            # sample carries the forged 60 ms
            since = read(clog)[log_mark:].splitlines()
            self.assertEqual([ln for ln in since if any(f" {e}" in ln for e in LOSS)], [],
                             "\n".join(since))
            words = [ln.split(SERVER + " ", 1)[1].split()[0] for ln in since
                     if SERVER + " " in ln]
            self.assertEqual([w for w in words if int(w, 16) >> 8 != 0x96], [], since)
            rows = peerstats(cli.dir, SERVER)
            first = next(i for i, r in enumerate(rows) if r[1] >> 8 == 0x96)
            self.assertEqual([r for r in rows[first:] if r[1] >> 8 != 0x96], [], rows)
            self.assertEqual([r for r in rows[first:] if abs(r[2]) > 0.010], [], rows)
            self.assertLess(abs(cli.theta()), 0.002)

            # nothing stepped after the first step, before synchronisation
            steps = [s for s in cli.clock.log() if s["call"] in STEPS and s["result"] == 0]
            self.assertEqual(len(steps), 1, steps)
            self.assertLess(float(steps[0]["true"]), attack_start, steps)
            self.assertEqual([s for s in srv.clock.log() if s["call"] in STEPS], [])

            time.sleep(1)
            cap.stop()
            # every hostile datagram reached the client's namespace
            spoofed = ntp_rows(pcap, f'frame.interface_name == "lo" && ip.src == {SERVER}',
                               ["udp.length"])
            self.assertEqual(len(spoofed), sent, spoofed)

            # the client kept its poll: poll 4 in every request, 2^4 s apart
            # and 2 s of throttle (18 s), give or take a timer tick
            requests = ntp_rows(pcap, f"ntp.flags.mode == 3 && ip.src == {CLIENT}",
                                ["frame.time_epoch", "ntp.ppoll", "ntp.xmt"])
            during = [q for q in requests if float(q[0]) >= attack_start]
            self.assertGreaterEqual(len(during), 5, requests)
            self.assertEqual({q[1] for q in during}, {str(POLL)}, during)
            times = [attack_start] + [float(q[0]) for q in during]
            gaps = [b - a for a, b in zip(times[1:], times[2:])]
            self.assertLessEqual(times[1] - times[0], 2 ** POLL + 4.5, during)
            self.assertTrue(all(2 ** POLL - 1 <= g <= 2 ** POLL + 4.5 for g in gaps), gaps)

            # the server kept answering every request, its origin the request's transmit
            answers = {a[0] for a in ntp_rows(
                pcap, f'ntp.flags.mode == 4 && ip.src == {SERVER} && '
                f'frame.interface_name == "{dev}"', [ORIGIN])}
            self.assertEqual([q for q in during if q[2] not in answers], [], answers)

            # killed mid-run: the harness still stops everything by pid and
            # deletes the namespaces
            os.kill(server.pid, signal.SIGKILL)
            names = {h.ns for h in net.hosts}
        self.assertEqual([p for p in pids if netns.alive(p)], [])
        self.assertEqual(namespaces() & names, set())


if __name__ == "__main__":
    unittest.main()
