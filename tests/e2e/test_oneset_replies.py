"""oneset's reply checks against the scripted responder: one address of the
server host per kind of reply, all of them asked in one run (-q -d -p 1,
whose report shows each server's samples and trust register). Replies that
fail a check give no sample; with -a, replies that are not authentic mark
the trust register, also those that give no sample; replies from port
1234 alone end with status 1; a "RATE" kiss after two samples ends the
server at once, and its samples are used."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntp_responder import Responder  # noqa: E402
from oneset_e2e import ADJUST, NO_SERVER, ONESET, RESPONDER_KEYS, set_up_class  # noqa: E402

# (address, what, reply, has data)
PLAIN = [
    ("198.18.0.10", "a good reply", {}, True),
    ("198.18.0.11", "47 octets", {"cut": 47}, False),
    ("198.18.0.12", "version 0", {"version": 0}, False),
    ("198.18.0.13", "version 5", {"version": 5}, False),
    ("198.18.0.14", "mode 1", {"mode": 1}, False),
    ("198.18.0.15", "mode 3", {"mode": 3}, False),
    ("198.18.0.16", "mode 5", {"mode": 5}, False),
    ("198.18.0.17", "stratum 16", {"stratum": 16}, False),
    ("198.18.0.18", "from port 1234", {"src_port": 1234}, False),
    ("198.18.0.19", "a wrong origin", {"origin": "wrong"}, False),
    ("198.18.0.20", "a RATE kiss with a wrong origin", {"kiss": "RATE", "origin": "wrong"}, False),
    ("198.18.0.21", "a receive time of 0", {"rec": "zero"}, False),
    ("198.18.0.22", "received after it was sent", {"hold": -0.001}, False),
    ("198.18.0.23", "3000 octets", {"pad_to": 3000}, True),
    ("198.18.0.24", "mode 2, version 1", {"mode": 2, "version": 1}, True),
]
# (address, what, reply, trust register), asked with -a 1
SIGNED = [
    ("198.18.0.30", "key 1's MAC", {"mac": {"key": 1}}, "000"),
    ("198.18.0.31", "no MAC", {}, "001"),
    ("198.18.0.32", "key 2's MAC", {"mac": {"key": 2}}, "001"),
    ("198.18.0.33", "a bad MAC", {"mac": {"key": 1, "bad": True}}, "001"),
    ("198.18.0.34", "received after it was sent", {"hold": -0.001}, "001"),
    ("198.18.0.35", "a receive time of 0", {"rec": "zero"}, "001"),
    ("198.18.0.36", "a wrong origin", {"origin": "wrong"}, "000"),
]
RATE_AFTER_TWO = "198.18.0.40"
BLOCK = re.compile(r"^server (?P<addr>\S+), port 123\nstratum \d+, precision -?\d+, leap \d\d, "
                   r"trust (?P<trust>\d{3})\n.*?\ntransmitted (?P<sent>\d+), in filter (?P<kept>\d+)\n",
                   re.M | re.S)


def rules():
    out = [{"match": {"to": a}, "reply": reply} for a, _, reply, _ in PLAIN + SIGNED]
    out.append({"match": {"to": RATE_AFTER_TWO, "nth": [3, None]}, "reply": {"kiss": "RATE"}})
    return out


@unittest.skipUnless(os.path.exists(ONESET), "oneset not built")
class ReplyChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        addresses = [a for a, _, _, _ in PLAIN + SIGNED] + [RATE_AFTER_TWO]
        set_up_class(cls, "replies", extra4=addresses)
        cls.responder = Responder(cls.srv, addresses, {"keys": RESPONDER_KEYS, "rules": rules()})

    def blocks(self, out):
        """{address: match} of the -d report's blocks."""
        return {m["addr"]: m for m in BLOCK.finditer(out)}

    def test_replies_that_fail_a_check_give_no_sample(self):
        r = self.os.run(["-q", "-d", "-p", "1"] + [a for a, _, _, _ in PLAIN], timeout=60)
        self.assertEqual(r.status, 0, r.text())
        blocks = self.blocks(r.stdout)
        for address, what, _, has_data in PLAIN:
            with self.subTest(what=what):
                self.assertIn(address, blocks, r.text())
                dropped = f"{address}: Server dropped: no data" in r.stdout
                self.assertEqual(dropped, not has_data, what)
                # one request each: a reply that is no sample leaves the
                # server to its time-out (the kiss with a wrong origin too)
                self.assertEqual((blocks[address]["sent"], blocks[address]["kept"]), ("1", "1"))
        self.assertNotIn("rate limit response", r.stdout + r.stderr)

    def test_replies_that_are_not_authentic_mark_the_trust_register(self):
        r = self.os.run(["-q", "-d", "-p", "1", "-a", "1", "-k", self.os.keys] +
                        [a for a, _, _, _ in SIGNED], timeout=60)
        self.assertEqual(r.status, 0, r.text())
        blocks = self.blocks(r.stdout)
        for address, what, _, trust in SIGNED:
            with self.subTest(what=what):
                self.assertEqual(blocks[address]["trust"], trust, r.text())
        for address in ("198.18.0.31", "198.18.0.32", "198.18.0.33"):
            self.assertIn(f"{address}: Server dropped: Server is untrusted", r.stdout)
        self.assertEqual(r.line(ADJUST)["addr"], "198.18.0.30", r.text())

    def test_replies_from_another_port_alone_give_status_one(self):
        r = self.os.run(["-q", "-p", "1", "198.18.0.18"])
        self.assertEqual(r.status, 1, r.text())
        self.assertIn(NO_SERVER, r.stderr)
        self.assertEqual(r.servers()["198.18.0.18"]["delay"], "0.00000", r.text())

    def test_a_rate_kiss_after_two_samples_ends_the_server(self):
        r = self.os.run(["-q", RATE_AFTER_TWO])
        self.assertEqual(r.status, 0, r.text())
        self.assertIn(f"{RATE_AFTER_TWO} rate limit response from server.", r.stderr)
        self.assertNotEqual(r.servers()[RATE_AFTER_TWO]["delay"], "0.00000", r.text())
        self.assertEqual(r.line(ADJUST)["addr"], RATE_AFTER_TWO)
        asked = [q for q in self.responder.requests() if q["to"] == RATE_AFTER_TWO]
        self.assertEqual(len(asked), 3, asked)
        # three requests 2 s apart, the end at the third's answer
        self.assertLess(r.ended - r.started, 4.1 + 1.0)


if __name__ == "__main__":
    unittest.main()
