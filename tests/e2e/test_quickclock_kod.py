"""quickclock and Kiss-o'-Death codes, through the responder: a "DENY" or
"RSTR" kiss that answers our request makes an entry in the KoD file, which
this run creates, and every later run skips that server without asking;
"RATE", an "X" code and a kiss with the wrong origin make none."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntp_responder import Responder  # noqa: E402
from quickclock_e2e import QUICKCLOCK, set_up_class  # noqa: E402
from scenario import read  # noqa: E402

ENTRY = re.compile(r"^([0-9a-f]{16}) (DENY|RSTR) (\S+)$")


@unittest.skipUnless(os.path.exists(QUICKCLOCK), "quickclock not built")
class KissOfDeath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "kod", extra4=("198.18.0.4", "198.18.0.5", "198.18.0.6"))
        kisses = [("198.18.0.2", {"kiss": "DENY"}), ("198.18.0.4", {"kiss": "RSTR"}),
                  ("198.18.0.5", {"kiss": "RATE"}), ("198.18.0.6", {"kiss": "XDNY"}),
                  ("fd00::2", {"kiss": "DENY", "origin": "wrong"})]
        cls.responder = Responder(cls.srv, [a for a, _ in kisses],
                                  {"rules": [{"match": {"to": a}, "reply": r} for a, r in kisses]})

    def asked(self, address):
        return [q for q in self.responder.requests() if q["to"] == address]

    def entries(self, run):
        return [ENTRY.match(line) for line in read(run.kod).splitlines()]

    def test_a_deny_is_kept_and_the_server_never_asked_again(self):
        r = self.qc.run(["198.18.0.2"])
        now = time.time()
        self.assertEqual(r.status, 0, r.text())
        self.assertIn("KOD code DENY from 198.18.0.2 198.18.0.2", r.stdout)
        self.assertEqual(r.results(), [], r.text())
        entries = self.entries(r)
        self.assertEqual(len(entries), 1, read(r.kod))
        self.assertTrue(entries[0] and entries[0].group(3) == "198.18.0.2", read(r.kod))
        self.assertLess(abs(int(entries[0].group(1), 16) - now), 5)
        self.assertEqual(len(self.asked("198.18.0.2")), 1)

        again = self.qc.run(["198.18.0.2"], kod=r.kod)
        self.assertEqual(again.status, 0, again.text())
        self.assertIn("prior KoD for 198.18.0.2, skipping.", again.stdout)
        self.assertEqual(len(self.asked("198.18.0.2")), 1)     # nothing sent
        self.assertEqual(read(again.kod), read(r.kod))

    def test_which_kisses_make_entries(self):
        cases = [("198.18.0.4", 1, "KOD code RSTR from 198.18.0.4 198.18.0.4"),
                 ("198.18.0.5", 0, None),
                 ("198.18.0.6", 0, "sock_cb: 198.18.0.6 not in sync, skipping this server"),
                 ("fd00::2", 0, "fd00::2 response org expected to match sent xmt")]
        for address, made, message in cases:
            with self.subTest(address=address):
                r = self.qc.run([address])
                self.assertEqual(r.status, 0, r.text())
                self.assertEqual(r.results(), [], r.text())
                self.assertEqual(len(self.entries(r)), made, read(r.kod))
                if message:
                    self.assertIn(message, r.stdout + r.stderr)
                self.assertEqual(len(self.asked(address)), 1)


if __name__ == "__main__":
    unittest.main()
