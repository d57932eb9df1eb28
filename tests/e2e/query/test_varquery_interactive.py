"""varquery on a pseudo-terminal (its controlling terminal): the prompt,
settings kept between lines, an interrupt at the prompt, the key id and
password prompts (the password without echo), and quit."""
import fcntl
import os
import pty
import select
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import tempfile  # noqa: E402


class Terminal:
    """varquery with a pseudo-terminal as its controlling terminal."""

    def __init__(self, args, home):
        self.master, slave = pty.openpty()
        self.procs = kit.nsrun.Procs()
        self.proc = self.procs.start(
            [kit.VARQUERY, "-n"] + list(args), model=kit.nsrun.ModelClock(home, epoch=kit.EPOCH),
            env=kit.environment(home), cwd=home, stdin=slave, stdout=slave, stderr=slave,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.seen = b""

    def expect(self, text, timeout=10):
        """Read until text has appeared after what was expected before; return what came."""
        want = text.encode()
        deadline = time.monotonic() + timeout
        while want not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {text!r} within {timeout} s; got {self.seen!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the child has gone
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"end of output before {text!r}; got {self.seen!r}")
                self.seen += chunk
        head, _, self.seen = self.seen.partition(want)
        return (head + want).decode(errors="replace")

    def send(self, octets):
        os.write(self.master, octets.encode() if isinstance(octets, str) else octets)

    def close(self):
        self.procs.stop_all()
        os.close(self.master)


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


if __name__ == "__main__":
    unittest.main()
