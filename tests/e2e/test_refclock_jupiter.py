"""The Jupiter clock on a serial line: tempod -n with server 127.127.31.0 on
the preload model clock, inside devns --net, its /dev/gps0 a pty slave
that carries no PPS (the kernel has no PPS source for it). The driver says
so and runs on; the master end reads the five configuration messages, as
tests/tempod/data/jupiter/gen_jupiter.py writes them, and the generated
identification answer written back becomes the driver's note in
clockstats. No samples come without a pulse: this checks the wiring."""
import os
import select
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clockdev  # noqa: E402
import daemon  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402

CLOCK = "127.127.31.0"


def generated():
    """messages.txt: the generator's messages by name, and its notes."""
    msgs, texts = {}, {}
    path = os.path.join(nsrun.source_dir(), "tests", "tempod", "data", "jupiter", "messages.txt")
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, rest = line.rstrip("\n").split(" ", 1)
            if name == "text":
                name, rest = rest.split(" ", 1)
                texts[name] = rest
            else:
                msgs[name] = bytes.fromhex(rest)
    return msgs, texts


def read_exactly(fd, n, timeout):
    """n octets from fd, or fewer when none come for timeout seconds."""
    out = b""
    while len(out) < n:
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            break
        out += os.read(fd, n - len(out))
    return out


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class JupiterClock(unittest.TestCase):
    def setUp(self):
        self.assertTrue(clockdev.in_private_devns())
        self.dir = tempfile.mkdtemp(prefix="tempod-jupiter-")
        self.procs = nsrun.Procs()
        self.pty = clockdev.Pty("/dev/gps0")

    def tearDown(self):
        self.procs.stop_all()
        self.pty.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_configuration_and_identification(self):
        msgs, texts = generated()
        d, log, stats = clockdev.start_tempod(self.procs, self.dir, [
            "server %s minpoll 4" % CLOCK,
        ])
        want = b"".join(msgs["config_%d" % k] for k in range(1, 6))
        got = read_exactly(self.pty.master, len(want), 30)
        text = scenario.read(log)
        self.assertEqual(got.hex(), want.hex(), text)
        self.assertIn("refclock_jupiter: time_pps_create failed: Inappropriate ioctl for device", text)

        self.pty.write(msgs["id"])
        note = texts["id"]

        def noted():
            return [r for r in scenario.records(stats, "clockstats")
                    if r[2] == CLOCK and " ".join(r[3:]) == note]

        self.assertTrue(daemon.wait_for(noted, 30, 0.2), scenario.records(stats, "clockstats"))
        self.assertIsNone(d.poll(), scenario.read(log))
        self.assertEqual(self.procs.stop(d), 0, scenario.read(log))


if __name__ == "__main__":
    clockdev.enter_private_devns()
    unittest.main()
