"""When quickclock sends and when it ends, from the responder's arrival
times (names through a hosts file): the addresses of one name 2 s apart,
requests due together the gap apart, one request per address however it is
reached, and the ends: no host, only broadcast names, silence, and the
first time unless the wait option is given and enabled."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
from ntp_responder import Responder  # noqa: E402
from quickclock_e2e import QUICKCLOCK, set_up_class, write_lines  # noqa: E402

HOSTS = ("198.18.0.2 tri.test\n198.18.0.4 tri.test\n198.18.0.5 tri.test\n"
         "198.18.0.2 two.test\nfd00::2 two.test\n"
         "198.18.0.2 dup.test\n")


@unittest.skipUnless(os.path.exists(QUICKCLOCK), "quickclock not built")
class Schedule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "schedule", extra4=("198.18.0.4", "198.18.0.5", "198.18.0.6"))
        # .4 answers half a second late, .6 never
        cls.responder = Responder(cls.srv, ["198.18.0.2", "198.18.0.4", "198.18.0.5",
                                            "198.18.0.6", "fd00::2"],
                                  {"rules": [{"match": {"to": "198.18.0.4"},
                                              "reply": {"delay": 0.5}},
                                             {"match": {"to": "198.18.0.6"},
                                              "reply": {"silent": True}}]})

    @classmethod
    def tearDownClass(cls):
        # every run and its worker children are gone
        assert netns.wait_for(lambda: cls.cli.pids() == [], 5), cls.cli.pids()

    def run_qc(self, args, **kw):
        """A run, and the requests the responder logged meanwhile."""
        before = len(self.responder.requests())
        r = self.qc.run(args, hosts=HOSTS, **kw)
        time.sleep(0.2)
        r.requests = self.responder.requests()[before:]
        return r

    def spacing(self, r):
        t = sorted(q["mono"] for q in r.requests)
        return [round(x - t[0], 3) for x in t]

    def test_addresses_of_a_name_are_two_seconds_apart(self):
        r = self.run_qc(["--wait", "-t", "6", "tri.test"])
        self.assertEqual(r.status, 0, r.text())
        self.assertEqual(sorted(q["to"] for q in r.requests),
                         ["198.18.0.2", "198.18.0.4", "198.18.0.5"])
        for got, want in zip(self.spacing(r), (0, 2, 4)):
            self.assertAlmostEqual(got, want, delta=0.3)
        self.assertEqual(len(r.results()), 3, r.text())

    def test_requests_due_together_leave_the_gap_apart(self):
        r = self.run_qc(["--wait", "-g", "200", "two.test"])
        self.assertEqual(r.status, 0, r.text())
        self.assertEqual(sorted(q["to"] for q in r.requests), ["198.18.0.2", "fd00::2"])
        self.assertAlmostEqual(self.spacing(r)[1], 0.2, delta=0.1)

    def test_an_address_is_asked_once(self):
        # --wait: without it the first reply may end the run before the
        # second name is resolved
        r = self.run_qc(["--wait", "198.18.0.2", "198.18.0.2"])
        self.assertIn("198.18.0.2:123 198.18.0.2, duplicate address ignored.", r.stdout)
        self.assertEqual(len(r.requests), 1, r.requests)
        r = self.run_qc(["--wait", "198.18.0.2", "dup.test"])
        lines = [x for x in r.stdout.splitlines() if "duplicate address from" in x]
        self.assertEqual(len(lines), 1, r.text())
        self.assertIn(lines[0], ("198.18.0.2:123 198.18.0.2 duplicate address from dup.test ignored.",
                                 "198.18.0.2:123 dup.test duplicate address from 198.18.0.2 ignored."))
        self.assertEqual(len(r.requests), 1, r.requests)

    def test_no_host(self):
        r = self.run_qc([])
        self.assertEqual(r.status, 64, r.text())
        self.assertIn("quickclock: Must supply at least one of -b hostname, -c hostname, "
                      "or hostname.\n", r.stdout)

    def test_broadcast_names_send_nothing_and_end_with_the_time_out(self):
        r = self.run_qc(["-b", "198.18.0.2", "-t", "1"])
        self.assertEqual(r.status, 0, r.text())
        self.assertEqual(r.requests, [])
        self.assertGreaterEqual(r.ended - r.started, 1.0)
        self.assertLessEqual(r.ended - r.started, 3.5)

    def test_silence_times_out(self):
        # whole-second ages: a request sent in a later second than the
        # start may miss its time-out line; then it must have been so
        for attempt in range(3):
            r = self.run_qc(["-t", "1", "198.18.0.6"])
            self.assertEqual(r.status, 0, r.text())
            self.assertEqual(len(r.requests), 1)
            if "198.18.0.6 no UCST response after 1 seconds" in r.stdout:
                break
        else:
            self.fail(r.text())

    def test_the_first_time_ends_the_run_unless_waiting(self):
        d = self.qc.directory("ntprc")
        write_lines(os.path.join(d, ".ntprc"), ["[QUICKCLOCK]", "no-wait"])
        cases = [("none", [], {}, None, 1),
                 ("--no-wait", ["--no-wait"], {}, None, 1),
                 (".ntprc", [], {}, d, 1),
                 ("QUICKCLOCK_WAIT", [], {"QUICKCLOCK_WAIT": "no"}, None, 1),
                 ("QUICKCLOCK", [], {"QUICKCLOCK": "--no-wait"}, None, 1),
                 ("--wait", ["--wait"], {}, None, 2)]
        for what, args, env, directory, lines in cases:
            with self.subTest(what):
                r = self.run_qc(args + ["198.18.0.2", "198.18.0.4"], env=env, directory=directory)
                self.assertEqual(r.status, 0, r.text())
                self.assertEqual(len(r.results()), lines, r.text())


if __name__ == "__main__":
    unittest.main()
