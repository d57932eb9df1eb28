"""varquery on a pseudo-terminal (its controlling terminal): the prompt,
settings kept between lines, an interrupt at the prompt, the key id and
password prompts (the password without echo), and quit."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import tempfile  # noqa: E402


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Interactive(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="query-pty-")
        self.addCleanup(self.tmp.cleanup)
        self.term = kit.Terminal(kit.VARQUERY, ["-n", "127.0.0.1"], self.tmp.name)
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


if __name__ == "__main__":
    unittest.main()
