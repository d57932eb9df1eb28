"""privctl on a pseudo-terminal (its controlling terminal), against fake mode
7 servers in the script's private network namespace: the prompt, an
interrupt at the prompt, during a query and at the password prompt, and the
decision on local refusals: an empty password ends the command after one
message, with no second prompt, and the host stays at implementation 3 (the
fake server's log, and tshark's decode of the capture)."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode7_wire as wire  # noqa: E402
from fake_mode7 import FakeServer, by_request, silence  # noqa: E402

PROMPT = "privctl> "
TABLE = {wire.REQ_SYS_INFO: [wire.sys_info()], wire.REQ_IF_STATS: []}


def typed(text):
    """What the program wrote, without the terminal's own echo of ^C and CRs."""
    return text.replace("^C", "").replace("\r", "")


@unittest.skipUnless(os.path.exists(kit.PRIVCTL), "privctl not built")
class Interactive(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="query-pty-")
        self.addCleanup(self.tmp.cleanup)
        self.server = FakeServer("127.0.0.1", keys={1: ("md5", kit.TEST_SECRET.encode())},
                                 script=by_request(TABLE))
        self.addCleanup(self.server.close)
        self.silent = FakeServer("127.0.0.2", script=silence())
        self.addCleanup(self.silent.close)
        self.procs = kit.nsrun.Procs()
        self.addCleanup(self.procs.stop_all)
        self.term = kit.Terminal(["127.0.0.1"], self.tmp.name, program=kit.PRIVCTL)
        self.addCleanup(self.term.close)

    def test_interrupts_and_an_empty_password(self):
        t = self.term
        t.expect(PROMPT)
        # an interrupt at the prompt: a newline only
        t.send(b"\x03")
        self.assertEqual(typed(t.expect(PROMPT)), "\n" + PROMPT)

        cap, pcap = kit.capture_lo(self.procs, self.tmp.name)
        # an empty password: one message, no second prompt, nothing sent
        t.send("keyid 1\n")
        t.expect(PROMPT)
        t.send("ifstats\n")
        t.expect("MD5 Password: ")
        t.send("\n")
        self.assertEqual(typed(t.expect(PROMPT)), "\nInvalid password\n" + PROMPT)
        self.assertEqual(self.server.requests, [])
        # the next request still carries implementation 3
        t.send("sysinfo\n")
        self.assertIn("system peer:", t.expect(PROMPT))
        (req,) = self.server.wait(1)
        self.assertEqual((req.impl, req.reqcode), (wire.IMPL_XNTPD, wire.REQ_SYS_INFO))
        rows = kit.captured_rows(pcap, "ntp.priv.flags.r == 0",
                                 ["ntp.priv.impl", "ntp.priv.reqcode"], 1)
        self.procs.stop(cap)
        self.assertEqual(rows, [["3", "4"]])

        # an interrupt at the password prompt, then a newline: nothing sent,
        # no refusal message, the echo back on
        t.send("ifstats\n")
        t.expect("MD5 Password: ")
        self.assertFalse(t.echoing())
        t.send(b"\x03")
        t.send("\n")
        after = typed(t.expect(PROMPT))
        self.assertNotIn("Invalid password", after)
        self.assertNotIn("Password", after)
        self.assertTrue(t.echoing())
        self.assertEqual(len(self.server.requests), 1)

        # an interrupt during a query to a silent server: back at the prompt
        t.send("timeout 20000\n")
        t.expect(PROMPT)
        t.send("host 127.0.0.2\n")
        t.expect(PROMPT)
        t.send("sysinfo\n")
        self.assertIsNotNone(self.silent.wait(1))
        start = time.monotonic()
        t.send(b"\x03")
        after = typed(t.expect(PROMPT, timeout=5))
        self.assertLess(time.monotonic() - start, 5)
        self.assertNotIn("timed out", after)
        self.assertNotIn("select", after)

        t.send("quit\n")
        self.assertEqual(t.proc.wait(timeout=10), 0)


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
