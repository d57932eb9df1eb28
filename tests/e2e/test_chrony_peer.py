"""The independent peer works in the harness: chronyd -x in a namespace of its own
answers a scapy mode 3 request with mode 4, and its one-shot query mode measures
a server and exits without setting anything. Disciplined, chronyd controls only
a host's model clock: it steps it (makestep) to the server and slews it from
there; a host without a model clock gets no disciplined chronyd."""
import json
import os
import re
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402

PY = "/usr/bin/python3"

# Send up to 10 mode 3 requests (1 s apart) until one is answered; print the
# reply as scapy decodes it, with the transmit timestamp we sent.
CLIENT = textwrap.dedent("""
    import json, socket, sys, time
    from scapy.layers.ntp import NTP
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("198.18.0.3", 0))
    s.settimeout(1.0)
    for i in range(10):
        xmt = time.time() + 2208988800
        req = NTP(version=4, mode=3, sent=xmt)
        s.sendto(bytes(req), (sys.argv[1], 123))
        try:
            data, src = s.recvfrom(2048)
        except socket.timeout:
            continue
        rep = NTP(data)
        print(json.dumps({"len": len(data), "src": src[0], "version": rep.version,
                          "mode": rep.mode, "stratum": rep.stratum, "leap": rep.leap,
                          "orig": bytes(rep)[24:32].hex(), "sent": bytes(req)[40:48].hex(),
                          "recv": float(rep.recv), "xmt": float(rep.sent)}))
        break
""")


class ChronyPeerTest(unittest.TestCase):
    def setUp(self):
        nsrun.refuse_if_clock_capable()
        if not os.access(netns.CHRONYD, os.X_OK):
            self.skipTest("chrony is not installed (scripts/test installs it)")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_chrony_serves_a_scapy_client_and_a_one_shot_query(self):
        with netns.Net(self.tmp.name) as net:
            srv, cli = net.host("chrony"), net.host("client")
            net.veth(srv, "198.18.0.2/24", cli, "198.18.0.3/24")
            chrony = netns.Chrony(srv, ["local stratum 3", "allow 198.18.0.0/24",
                                        "bindaddress 198.18.0.2"])
            d = chrony.start()
            self.assertTrue(d.pid and netns.alive(d.pid), d.output())

            r = cli.run([PY, "-c", CLIENT, "198.18.0.2"], timeout=30, model=False)
            self.assertEqual(r.status, 0, r.stderr)
            self.assertTrue(r.stdout.strip(), "no reply from chronyd: " + str(d.output()))
            rep = json.loads(r.stdout)
            self.assertEqual((rep["len"], rep["src"], rep["version"], rep["mode"]),
                             (48, "198.18.0.2", 4, 4))
            self.assertEqual((rep["stratum"], rep["leap"]), (3, 0))
            self.assertEqual(rep["orig"], rep["sent"])
            self.assertLessEqual(rep["recv"], rep["xmt"])

            q = netns.Chrony(cli).query(["server 198.18.0.2 iburst"], timeout=40)
            self.assertEqual(q.status, 0, q.stderr)
            m = re.search(r"System clock wrong by (-?[0-9.]+) seconds \(ignored\)", q.stderr)
            self.assertTrue(m, q.stderr)
            self.assertLess(abs(float(m.group(1))), 0.01)

            self.assertEqual(chrony.stop(), 0)
            self.assertFalse(os.path.exists(chrony.pidfile))

    def test_disciplined_chrony_sets_only_its_model_clock(self):
        with netns.Net(self.tmp.name) as net:
            srv = net.host("chrony")
            cli = net.host("client", offset=0.5, freq=20)
            bare = net.host("bare")
            net.veth(srv, "198.18.0.2/24", cli, "198.18.0.3/24")
            with self.assertRaisesRegex(RuntimeError, "needs a model clock"):
                netns.Chrony(bare, disciplined=True)

            netns.Chrony(srv, ["local stratum 3", "allow 198.18.0.0/24",
                               "bindaddress 198.18.0.2"]).start()
            chrony = netns.Chrony(cli, ["server 198.18.0.2 iburst", "makestep 0.128 3"],
                                  disciplined=True)
            d = chrony.start()
            self.assertTrue(d.pid and netns.alive(d.pid), d.output())
            self.assertTrue(net.wait_for(lambda: abs(cli.theta()) < 0.01, 60, 0.5),
                            f"theta {cli.theta()}: {d.output()}")
            self.assertIn(f"driftfile {chrony.driftfile}", chrony.lines)
            # one step, by the kernel's ADJ_SETOFFSET (0x100; chronyd first
            # probes it with a step of 0), then the frequency
            log = cli.clock.log()
            steps = [r for r in log if r["call"] in ("clock_settime", "settimeofday")
                     or (r["args"].get("modes", 0) & 0x100 and
                         (r["args"]["time_sec"], r["args"]["time_usec"]) != (0, 0))]
            self.assertEqual(len(steps), 1, log)
            self.assertEqual(steps[0]["result"], 0, steps)
            self.assertLess(abs(float(steps[0]["theta"])), 0.01, steps)
            self.assertNotIn("doesn't support ADJ_SETOFFSET", "".join(d.output()))
            self.assertTrue(net.wait_for(lambda: abs(cli.clock.inspect()["freq_ppm"]) < 10, 60, 1),
                            cli.clock.inspect())
            self.assertEqual(chrony.stop(), 0)


if __name__ == "__main__":
    unittest.main()
