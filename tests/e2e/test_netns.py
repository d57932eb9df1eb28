"""The namespace harness: private links, no way out, model clocks, and nothing left behind."""
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402

PY = "/usr/bin/python3"
PORT = 5123

# Receive at most one datagram on PORT (bounded), print "<text> from <addr>".
RECEIVER = textwrap.dedent(f"""
    import socket, sys
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", {PORT}))
    open(sys.argv[1], "w").close()          # ready
    s.settimeout(float(sys.argv[2]))
    data, src = s.recvfrom(100)
    print(data.decode(), "from", src[0])
""")

# Send one datagram to argv[1]:PORT (broadcast allowed).
SENDER = textwrap.dedent(f"""
    import socket, sys
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.sendto(sys.argv[2].encode(), (sys.argv[1], {PORT}))
""")


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=20).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


class NetnsTest(unittest.TestCase):
    def setUp(self):
        nsrun.refuse_if_clock_capable()
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def exchange(self, sender, receivers, dest, text):
        """Start one receiver in each host, send one datagram from sender; return their lines."""
        procs = []
        for h in receivers:
            ready = h.path(f"ready-{text}")
            d = h.start([PY, "-c", RECEIVER, ready, "10"], model=False)
            procs.append((h, d))
            self.assertTrue(netns.wait_for(lambda: os.path.exists(ready), 10), h.name)
        r = sender.run([PY, "-c", SENDER, dest, text], timeout=10, model=False)
        self.assertEqual(r.status, 0, r.stderr)
        lines = []
        for h, d in procs:
            self.assertEqual(d.wait(15), 0, d.output())
            lines.append(d.output()[0].strip())
        return lines

    def test_veth_pair_exchanges_a_datagram_and_nothing_routes_out(self):
        before = namespaces()
        mine = os.readlink("/proc/self/ns/net")
        with netns.Net(self.tmp.name) as net:
            a, b = net.host("a"), net.host("b")
            net.veth(a, "198.18.0.1/24", b, "198.18.0.2/24")
            self.assertEqual(namespaces() - before, {a.ns, b.ns})
            self.assertTrue(a.ns.startswith(net.prefix) and b.ns.startswith(net.prefix))

            self.assertEqual(self.exchange(a, [b], "198.18.0.2", "hello"), ["hello from 198.18.0.1"])
            self.assertEqual(self.exchange(b, [a], "198.18.0.1", "back"), ["back from 198.18.0.2"])

            for h in (a, b):
                r = h.run(["sh", "-c", "readlink /proc/self/ns/net; ip route show default; "
                           "ip -o -4 addr show"], model=False)
                lines = r.stdout.splitlines()
                self.assertNotEqual(lines[0], mine)
                self.assertFalse(any(line.startswith("default") for line in lines), lines)
                self.assertTrue(any(" lo " in line and "127.0.0.1/8" in line for line in lines))
                r = h.run([PY, "-c", SENDER, "192.0.2.1", "out"], model=False)
                self.assertIn("unreachable", r.stderr)
        self.assertEqual(namespaces() & {a.ns, b.ns}, set())

    def test_bridge_joins_three_hosts_with_broadcast(self):
        with netns.Net(self.tmp.name) as net:
            br = net.bridge()
            hosts = [net.host(n) for n in ("x", "y", "z")]
            for i, h in enumerate(hosts):
                br.attach(h, f"198.18.0.{i + 1}/24")
            x, y, z = hosts
            self.assertEqual(self.exchange(x, [y], "198.18.0.2", "xy"), ["xy from 198.18.0.1"])
            self.assertEqual(self.exchange(z, [x], "198.18.0.1", "zx"), ["zx from 198.18.0.3"])
            self.assertEqual(self.exchange(y, [x, z], "198.18.0.255", "all"),
                             ["all from 198.18.0.2"] * 2)
            names = {h.ns for h in net.hosts}
        self.assertEqual(namespaces() & names, set())

    def test_loopback_alias(self):
        with netns.Net(self.tmp.name) as net:
            a = net.host("a")
            a.lo_alias("127.1.0.5")
            r = a.run(["ip", "-o", "-4", "addr", "show", "dev", "lo"], model=False)
            self.assertIn("127.1.0.5/8", r.stdout)

    def test_programs_run_on_the_hosts_model_clock_without_the_clock_right(self):
        with netns.Net(self.tmp.name) as net:
            fast, plain = net.host("fast", offset=1000), net.host("plain")
            t0 = time.time()
            r = fast.run(["sh", "-c", "date -u +%s; grep ^CapBnd /proc/self/status"])
            self.assertEqual(r.status, 0, r.stderr)
            seconds, capbnd = r.stdout.split("\n")[:2]
            self.assertLess(abs(int(seconds) - (t0 + 1000)), 5)
            self.assertFalse(int(capbnd.split()[1], 16) & (1 << nsrun.CAP_SYS_TIME))
            self.assertAlmostEqual(fast.theta(), 1000, delta=0.01)
            r = plain.run(["date", "-u", "+%s"])
            self.assertLess(abs(int(r.stdout) - time.time()), 5)

    def test_every_process_is_stopped_and_the_namespaces_go_even_on_failure(self):
        pids = []
        with self.assertRaises(ZeroDivisionError):
            with netns.Net(self.tmp.name) as net:
                a = net.host("a")
                # a forking daemon: its parent exits, the child is found by its pid file
                pidfile = a.path("d.pid")
                d = a.start_daemon(["sh", "-c", f"sleep 300 & echo $! > {pidfile}"], pidfile,
                                   model=False)
                pids.append(d.pid)
                # a stray the test never stopped, found in the namespace
                a.start(["sh", "-c", "sleep 300 & wait"], model=False)
                self.assertTrue(netns.wait_for(lambda: len(a.pids()) >= 3, 10), a.pids())
                pids += a.pids()
                names = {h.ns for h in net.hosts}
                1 / 0
        self.assertTrue(pids[0])
        self.assertEqual([p for p in pids if netns.alive(p)], [])
        self.assertEqual(namespaces() & names, set())

    def test_a_terminated_test_cleans_up_and_a_killed_ones_namespaces_are_swept(self):
        # a test process that makes a namespace, starts a daemon in it and waits
        child = textwrap.dedent(f"""
            import sys, time
            sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
            import netns
            with netns.Net(sys.argv[1]) as net:
                h = net.host("victim")
                h.start(["sleep", "300"], model=False)
                print(h.ns, flush=True)
                time.sleep(60)
        """)
        for sig, left in ((15, False), (9, True)):
            d = tempfile.mkdtemp(dir=self.tmp.name)
            p = subprocess.Popen([PY, "-c", child, d], stdout=subprocess.PIPE, text=True)
            name = p.stdout.readline().strip()
            self.assertTrue(name, "the child made no namespace")
            # the sleeper enters the namespace through setpriv and nsenter:
            # wait (bounded) until it is there
            def ns_pids():
                return [int(x) for x in subprocess.run(["ip", "netns", "pids", name],
                                                       capture_output=True, text=True,
                                                       timeout=20).stdout.split()]
            netns.wait_for(lambda: len(ns_pids()) >= 1, 10)
            sleeper = ns_pids()
            self.assertEqual(len(sleeper), 1)
            os.kill(p.pid, sig)
            p.wait(timeout=30)
            p.stdout.close()
            self.assertEqual(name in namespaces(), left, sig)
            if left:
                with netns.Net(self.tmp.name):   # a new run sweeps what the killed one left
                    pass
            self.assertNotIn(name, namespaces())
            self.assertFalse(netns.alive(sleeper[0]))

    def test_env_cwd_and_a_hosts_file_reach_the_program(self):
        script = 'echo "$NETNS_TEST_VALUE"; pwd; getent ahosts two.test'
        env = {"PATH": os.environ["PATH"], "NETNS_TEST_VALUE": "seen"}
        hosts = "198.18.0.2 two.test\nfd00::2 two.test\n"
        with netns.Net(self.tmp.name) as net:
            a = net.host("a")
            r = a.run(["sh", "-c", script], model=False, env=env, cwd=self.tmp.name, hosts=hosts)
            d = a.start(["sh", "-c", script + "; echo HOME=$HOME"], model=False, env=env,
                        cwd=a.dir, hosts=hosts)
            self.assertEqual(d.wait(15), 0, d.output())
            started = d.output()[0].splitlines()
            plain = a.run(["getent", "hosts", "two.test"], model=False)
        lines = r.stdout.splitlines()
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(lines[:2], ["seen", self.tmp.name])
        self.assertTrue(any(x.startswith("198.18.0.2 ") for x in lines), lines)
        self.assertTrue(any(x.startswith("fd00::2 ") for x in lines), lines)
        self.assertEqual(started[:2], ["seen", a.dir])
        self.assertIn("HOME=", started)          # only the environment given
        self.assertNotEqual(plain.status, 0, plain.stdout)   # the mount stays with the program
        with open("/etc/hosts") as f:
            self.assertNotIn("two.test", f.read())

    def test_ipv6_addresses_are_usable_at_once(self):
        with netns.Net(self.tmp.name) as net:
            a, b = net.host("a"), net.host("b")
            ea, eb = net.veth(a, "198.18.0.1/24", b, "198.18.0.2/24")
            a.add_address("fd00::1/64", ea)
            b.add_address("fd00::2/64", eb)
            r = a.run(["ip", "-6", "-o", "addr", "show", "dev", ea], model=False)
            line = [x for x in r.stdout.splitlines() if "fd00::1/64" in x]
            self.assertEqual(len(line), 1, r.stdout)
            self.assertNotIn("tentative", line[0])
            # binding a tentative address fails (EADDRNOTAVAIL)
            bind = ("import socket; s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); "
                    "s.bind(('fd00::2', 5123)); print('bound')")
            r = b.run([PY, "-c", bind], model=False, timeout=10)
            self.assertEqual(r.stdout.strip(), "bound", r.stderr)

    def test_a_run_is_bounded_in_time(self):
        with netns.Net(self.tmp.name) as net:
            r = net.host("a").run(["sleep", "60"], timeout=1, model=False)
            self.assertTrue(r.timed_out)


if __name__ == "__main__":
    unittest.main()
