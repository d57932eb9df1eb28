"""oneset's start-up as a process (the scripted responder answers at
198.18.0.2): usage errors with status 2; no usable server, a missing key
file, a held port 123 and a timer that cannot be made with status 1; -v
logs the version; with -s the messages go to syslog (a socket of the test's
own over /dev/log in a mount namespace of the run's own), not the terminal."""
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
from ntp_responder import Responder  # noqa: E402
from oneset_e2e import ADJUST, ONESET, changes, set_up_class  # noqa: E402

USAGE = ("usage: {} [-46bBdqsuv] [-a key#] [-e delay] [-k file] [-p samples] [-o version#] "
         "[-t timeo] server ...\n")
# holds 198.18.0.3:123 without SO_REUSEADDR until killed
HOLDER = ("import socket, sys, time; "
          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('198.18.0.3', 123)); "
          "open(sys.argv[1], 'w').close(); time.sleep(60)")
# a tmpfs over /dev in the run's own mount namespace, /dev/log a link to $1
DEVLOG = ['unshare', '-m', '--', 'sh', '-c',
          'mount -t tmpfs tmpfs /dev && ln -s "$1" /dev/log && shift && exec "$@"', 'sh']


@unittest.skipUnless(os.path.exists(ONESET), "oneset not built")
class StartUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "startup")
        cls.responder = Responder(cls.srv, ["198.18.0.2"], {"rules": []})

    def test_usage_errors(self):
        asked = len(self.responder.requests())
        for args, message in ((["-z", "198.18.0.2"], f"{ONESET}: unknown option -z\n"),
                              (["-p", "9", "198.18.0.2"],
                               f"{ONESET}: number of samples (9) is invalid\n"),
                              (["-e", "1.5", "198.18.0.2"],
                               f"{ONESET}: encryption delay 1.5 is unlikely\n"),
                              (["-t", "x", "198.18.0.2"], f"{ONESET}: timeout x is undecodeable\n"),
                              (["-a", "x", "198.18.0.2"], "")):
            with self.subTest(args=args):
                r = self.os.run(args)
                self.assertEqual(r.status, 2, r.text())
                self.assertEqual(r.stderr, message + USAGE.format(ONESET))
        self.assertEqual(len(self.responder.requests()), asked)

    def test_no_usable_server(self):
        asked = len(self.responder.requests())
        hosts = "198.18.0.2 known.test\n"
        for args, extra in (([], ""), (["198.19.0.1"], ""),
                            (["nohost.test"], "Error resolving nohost.test: ")):
            with self.subTest(args=args):
                r = self.os.run(["-q"] + args, hosts=hosts)
                self.assertEqual(r.status, 1, r.text())
                self.assertIn("no servers can be used, exiting", r.stderr)
                self.assertIn(extra, r.stderr)
        r = self.os.run(["-a", "1", "-k", self.os.host.path("absent"), "198.18.0.2"])
        self.assertEqual(r.status, 1, r.text())
        self.assertIn(f"no key file <{self.os.host.path('absent')}>, exiting", r.stderr)
        self.assertEqual(len(self.responder.requests()), asked)

    def test_a_held_port_stops_all_but_a_query(self):
        ready = self.cli.path("holder.ready")
        holder = self.cli.start(["/usr/bin/python3", "-c", HOLDER, ready], model=False)
        self.addCleanup(holder.stop)
        self.assertTrue(netns.wait_for(lambda: os.path.exists(ready), 10), holder.output())
        r = self.os.run(["-p", "1", "198.18.0.2"])
        self.assertEqual(r.status, 1, r.text())
        self.assertIn("the NTP socket is in use, exiting", r.stderr)
        self.assertEqual(changes(r.model_log), [])
        r = self.os.run(["-q", "-p", "1", "198.18.0.2"])
        self.assertEqual(r.status, 0, r.text())
        self.assertIsNotNone(r.line(ADJUST), r.text())

    def test_without_the_timer_the_program_ends(self):
        # no pending signal may be queued: timer_create fails
        asked = len(self.responder.requests())
        r = self.os.run(["-q", "198.18.0.2"], wrap=["prlimit", "--sigpending=0"])
        self.assertEqual(r.status, 1, r.text())
        self.assertEqual(r.stderr, "init_alarm(): timer_create (...) FAILED\n")
        self.assertEqual(len(self.responder.requests()), asked)

    def test_the_version_and_syslog(self):
        r = self.os.run(["-q", "-p", "1", "-v", "198.18.0.2"])
        self.assertEqual(r.status, 0, r.text())
        self.assertRegex(r.stdout, r"oneset\[\d+\]: oneset \d+\.\d+\.\d+ ")

        path = self.cli.path("devlog.sock")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(path)
        sock.settimeout(10)
        r = self.os.run(["-q", "-p", "1", "-s", "-v", "198.18.0.2"], wrap=DEVLOG + [path])
        self.assertEqual(r.status, 0, r.text())
        messages = []
        try:
            while len(messages) < 2:
                messages.append(sock.recv(4096).decode(errors="replace"))
        except socket.timeout:
            pass
        # facility daemon (3), priority notice (5): <29>; the name and the pid
        self.assertEqual(len(messages), 2, messages)
        self.assertRegex(messages[0], r"^<29>.* oneset\[\d+\]: oneset \d+\.\d+\.\d+ ")
        self.assertRegex(messages[1], r"^<29>.* oneset\[\d+\]: adjust time server 198\.18\.0\.2 "
                                      r"offset -?\d+\.\d{6} sec$")
        # the report stays on standard output, the log lines leave the terminal
        self.assertIn("server 198.18.0.2, stratum 2", r.stdout)
        self.assertNotIn("adjust time server", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
