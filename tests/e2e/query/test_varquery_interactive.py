"""varquery on a pseudo-terminal (its controlling terminal): the prompt,
settings kept between lines, an interrupt at the prompt, the key id and
password prompts (the password without echo), quit, and interrupts of a
query to a silent fake server and of an MRU retrieval while rows trickle
in."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6_wire as wire  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from fake_mode6 import (FakeServer, MruEntry, MruList, by_opcode, nonce_script,  # noqa: E402
                        ntp_seconds, silence, trickle)
from kit import Terminal  # noqa: E402


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Interactive(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="query-pty-")
        self.addCleanup(self.tmp.cleanup)
        self.term = Terminal(["127.0.0.1"], self.tmp.name)
        self.addCleanup(self.term.close)

    def test_prompt_interrupt_passwords_and_quit(self):
        t = self.term
        t.expect("varquery> ")
        t.send("timeout 300\n")
        t.expect("varquery> ")
        t.send("timeout\n")
        self.assertIn("primary timeout 300 ms", t.expect("varquery> "))

        # an interrupt at the prompt: a newline, and the next command runs
        t.send(b"\x03")
        t.expect("\nvarquery> ")
        t.send("version\n")
        self.assertIn("varquery " + kit.nsrun.project_version(), t.expect("varquery> "))

        t.send("passwd\n")
        t.expect("Keyid: ")
        t.send("1\n")
        t.expect("MD5 Password: ")
        t.send(kit.TEST_SECRET + "\n")
        after = t.expect("varquery> ")
        self.assertNotIn(kit.TEST_SECRET, after)
        t.send("keyid\n")
        self.assertIn("keyid is 1", t.expect("varquery> "))

        t.send("quit\n")
        self.assertEqual(t.proc.wait(timeout=10), 0)

    def test_interrupted_query_returns_to_the_prompt_at_once(self):
        t = self.term
        with FakeServer("127.0.0.1", script=silence()) as server:
            t.expect("varquery> ")
            t.send("rv 0\n")
            self.assertIsNotNone(server.wait(1, 10))
            sent = time.monotonic()
            t.send(b"\x03")
            shown = t.expect("varquery> ")
            self.assertLess(time.monotonic() - sent, 2.0)   # the time-out is 5 s
            self.assertEqual(len(server.requests), 1)
        self.assertNotIn("timed out", shown)
        t.send("timeout\n")
        self.assertIn("primary timeout 5000 ms", t.expect("varquery> "))

    def test_interrupted_mrulist_shows_the_rows_received(self):
        t = self.term
        now = ntp_seconds(kit.EPOCH)
        mru = MruList([MruEntry("198.51.100.%d:123" % k, now - 60 + k) for k in range(1, 40)],
                      now, page=1)
        with FakeServer("127.0.0.1", script=by_opcode({
                wire.OP_REQ_NONCE: nonce_script(),
                wire.OP_READ_MRU: trickle(mru.script, 0.3)})) as server:
            t.expect("varquery> ")
            t.send("mrulist\n")
            self.assertIsNotNone(server.wait(3, 10))
            t.send(b"\x03")
            shown = t.expect("varquery> ", timeout=15)
        self.assertIn("mrulist retrieval interrupted by operator.\r\n"
                      "Displaying partial client list.\r\n", shown)
        rows = shown.split("=" * 78 + "\r\n")[1].splitlines()[:-1]
        self.assertEqual([row.split()[-1] for row in rows],
                         ["198.51.100.%d" % k for k in range(len(rows), 0, -1)])
        self.assertGreaterEqual(len(rows), 2)
        # the interpreter's interrupt is back in force
        t.send(b"\x03")
        t.expect("\nvarquery> ")


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
