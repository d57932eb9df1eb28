"""oneset's schedule, from the arrival times the scripted responder logs
(198.18.0.2, .4, .5 answer, .6 is silent; names through a hosts file): a
silent server gets its requests every 2 s and gives up after its samples,
the n-th server starts at tick n (0.1 s + 0.2 s per place), and an
address without a route gets nothing."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntp_responder import Responder  # noqa: E402
from oneset_e2e import NO_SERVER, ONESET, set_up_class  # noqa: E402

ADDRESSES = ["198.18.0.2", "198.18.0.4", "198.18.0.5", "198.18.0.6"]
HOSTS = ("198.18.0.2 tri.test\n198.18.0.4 tri.test\n198.18.0.5 tri.test\n"
         "198.18.0.2 mixed.test\n198.18.0.4 mixed.test\n198.19.0.1 mixed.test\n")


@unittest.skipUnless(os.path.exists(ONESET), "oneset not built")
class Timing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "timing", extra4=ADDRESSES[1:])
        cls.responder = Responder(cls.srv, ADDRESSES, {"rules": [
            {"match": {"to": "198.18.0.6"}, "reply": {"silent": True}}]})

    def arrivals(self, to, started):
        """{client port: [seconds after started]} of the requests to an address."""
        out = {}
        for q in self.responder.requests():
            if q["to"] == to and q["mono"] >= started:
                out.setdefault(q["from_port"], []).append(q["mono"] - started)
        return out

    def test_a_silent_server_is_asked_every_two_seconds_then_given_up(self):
        # both at once (-q binds nothing): the default 4 samples, and 8
        runs = {4: self.os.start(["-q", "198.18.0.6"]),
                8: self.os.start(["-q", "-p", "8", "198.18.0.6"])}
        first = min(started for _, started, _ in runs.values())
        for samples, (p, started, _) in runs.items():   # the shorter run first
            status = p.wait(30)
            end = time.monotonic() - started
            out, err = p.output()
            with self.subTest(samples=samples):
                self.assertEqual(status, 1, out + err)
                self.assertIn(NO_SERVER, err)
                self.assertAlmostEqual(end, 0.1 + 2 * samples, delta=0.5)
        by_count = {len(v): v for v in self.arrivals("198.18.0.6", first).values()}
        self.assertEqual(sorted(by_count), [4, 8], by_count)
        for samples, times in by_count.items():
            for i, t in enumerate(times):
                self.assertAlmostEqual(t, 0.1 + 2 * i, delta=0.5, msg=(samples, times))

    def test_three_addresses_start_at_ticks_one_two_and_three(self):
        p, started, _ = self.os.start(["-q", "-p", "1", "tri.test"], hosts=HOSTS)
        self.assertEqual(p.wait(20), 0, p.output())
        firsts = sorted(min(t) for a in ADDRESSES[:3]
                        for t in self.arrivals(a, started).values())
        self.assertEqual(len(firsts), 3, firsts)
        for t, want in zip(firsts, (0.1, 0.3, 0.5)):
            self.assertAlmostEqual(t, want, delta=0.1, msg=firsts)
        self.assertEqual(len(p.output()[0].splitlines()), 3 + 1, p.output())  # + the adjust line

    def test_an_address_without_a_route_gets_nothing(self):
        r = self.os.run(["-q", "-p", "1", "mixed.test"], hosts=HOSTS)
        self.assertEqual(r.status, 0, r.text())
        self.assertEqual(sorted(r.servers()), ["198.18.0.2", "198.18.0.4"], r.text())
        self.assertNotIn("198.19.0.1", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
