"""quickclock against bad and unauthentic replies, through the responder at
198.18.0.2 (one scripted answer per run): each is dropped with its message
and none gives a result line or ends the program abnormally; with -a only
a MAC of that key and of its full length authenticates."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntp_responder import Responder  # noqa: E402
from quickclock_e2e import KEYS, QUICKCLOCK, RESPONDER_KEYS, set_up_class, write_lines  # noqa: E402

BAD_LEN = "sock_cb: Incredible packet length: %d.  Discarding."
ORIGIN = "198.18.0.2 response org expected to match sent xmt"
ZERO12 = "00" * 12

# (what, quickclock's arguments, the reply, a result line expected, message)
CASES = [
    ("length 1", [], {"cut": 1}, False, BAD_LEN % 1),
    ("length 47", [], {"cut": 47}, False, BAD_LEN % 47),
    ("length 50", [], {"pad_to": 50}, False, BAD_LEN % 50),
    ("two trailing words", [], {"ext_hex": "00" * 8}, False, BAD_LEN % 56),
    ("a field of 4 words", [], {"ext_hex": "00020010" + ZERO12}, False, BAD_LEN % 64),
    ("a field longer than the rest", [], {"ext_hex": "00020064" + "00" * 24}, False,
     BAD_LEN % 76),
    ("version 0", [], {"version": 0}, False, "sock_cb: Packet shows wrong version (0)"),
    ("version 5", [], {"version": 5}, False, "sock_cb: Packet shows wrong version (5)"),
    ("mode 1", [], {"mode": 1}, False, "sock_cb: mode 1 stratum 2"),
    ("mode 5", [], {"mode": 5}, False, "sock_cb: mode 5 stratum 2"),
    ("mode 2", [], {"mode": 2}, True, None),
    ("leap 3", [], {"leap": 3}, False, "sock_cb: 198.18.0.2 not in sync, skipping this server"),
    ("wrong origin", [], {"origin": "wrong"}, False, ORIGIN),
    ("zero origin", [], {"origin": "zero"}, False, ORIGIN),
    ("another address", ["-t", "1"], {"src_addr": "198.18.0.4"}, False,
     "Packet from unexpected source 198.18.0.4:123 dropped"),
    ("another port", [], {"src_port": 1234}, True, None),
    ("2000 octets", [], {"pad_to": 2000}, False, BAD_LEN % 1500),
    # authentication; the key file holds keys 1 (MD5), 2 (SHA1) and 7
    ("-a 1, signed with key 1", ["-a", "1"], {"mac": {"key": 1}}, True, None),
    ("-a 1, no MAC", ["-a", "1"], {}, False, None),
    ("-a 1, signed with key 2", ["-a", "1"], {"mac": {"key": 2}}, False, None),
    ("-a 1, crypto-NAK", ["-a", "1"], {"mac": {"nak": True}}, False, "Crypto NAK = 0x00000000"),
    ("-a 2, 16 octets of key 2's digest", ["-a", "2"], {"mac": {"key": 2, "words": 5}}, False,
     None),
    ("-a 2, signed with key 2", ["-a", "2"], {"mac": {"key": 2}}, True, None),
    ("no -a, bad MAC of key 1", [], {"mac": {"key": 1, "bad": True}}, False, None),
    ("no -a, unknown key 9", [], {"mac": {"key": 9}}, True, "unrecognized key ID = 0x00000009"),
    # -a with a key the file lacks, or without a key file: unsigned requests
    ("-a 8, a key the file lacks", ["-a", "8"], {"mac": {"key": 1}}, False, None),
    ("-a 1 without -k", ["-a", "1"], {"mac": {"key": 1}}, False, None),
]


@unittest.skipUnless(os.path.exists(QUICKCLOCK), "quickclock not built")
class Replies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "replies", extra4=("198.18.0.4",))
        rules = [{"match": {"to": "198.18.0.2", "nth": i + 1}, "reply": reply}
                 for i, (_, _, reply, _, _) in enumerate(CASES)]
        cls.responder = Responder(cls.srv, ["198.18.0.2", "198.18.0.4"],
                                  {"keys": RESPONDER_KEYS, "rules": rules})
        cls.keys = cls.cli.path("keys")
        write_lines(cls.keys, KEYS)

    def test_each_reply_is_judged_as_it_should(self):
        for n, (what, args, _, good, message) in enumerate(CASES, 1):
            with self.subTest(what):
                keys = [] if "without -k" in what else ["-k", self.keys]
                r = self.qc.run(keys + args + ["198.18.0.2"])
                self.assertEqual(r.status, 0, r.text())
                self.assertEqual(len(r.results()), 1 if good else 0, r.text())
                if message:
                    self.assertIn(message, r.stdout + r.stderr)
                self.assertNotIn("failed", r.stderr)      # no assertion
                asked = [q for q in self.responder.requests() if q["to"] == "198.18.0.2"]
                self.assertEqual(len(asked), n)            # one request a run
                key = args[args.index("-a") + 1] if "-a" in args and keys else None
                self.assertEqual(asked[-1]["len"], {"1": 68, "2": 72}.get(key, 48))


if __name__ == "__main__":
    unittest.main()
