"""The Spectracom clock on a serial line: tempod -n with server 127.127.4.0
minpoll 4 on the preload model clock, inside devns --net, its /dev/wwvb0 a
pty slave. A thread here plays the receiver: it answers each poll
character "T" with the on-time CR and then a format 2 timecode of that
moment (ended by CR LF), so the clock's offset is the daemon's reading
delay, near 0. The daemon sends "T" once a second, writes a timecode to
clockstats once a poll, and takes the clock as its system peer."""
import os
import select
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clockdev  # noqa: E402
import daemon  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402

CLOCK = "127.127.4.0"


def format2(t):
    """A format 2 timecode (24 characters) of Unix time t: synchronised, best
    quality, no leap second due."""
    g = time.gmtime(t)
    ms = int((t - int(t)) * 1000)
    line = "   %02d %03d %02d:%02d:%02d.%03d  " % (g.tm_year % 100, g.tm_yday, g.tm_hour, g.tm_min,
                                                 g.tm_sec, ms)
    assert len(line) == 24, line
    return line


class Receiver(threading.Thread):
    """Answers each "T" read on the pty's master; notes when each came."""

    def __init__(self, pty):
        super().__init__(daemon=True)
        self.pty = pty
        self.stopped = threading.Event()
        self.polls = []  # (monotonic time, character)
        self.sent = []

    def run(self):
        while not self.stopped.is_set():
            ready, _, _ = select.select([self.pty.master], [], [], 0.2)
            if not ready:
                continue
            try:
                data = os.read(self.pty.master, 64).decode("latin-1")
            except OSError:
                return
            for c in data:
                self.polls.append((time.monotonic(), c))
                if c == "T":
                    line = format2(time.time())
                    self.sent.append(line)
                    self.pty.write("\r" + line + "\r\n")

    def stop(self):
        self.stopped.set()
        self.join(5)


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class SpectracomClock(unittest.TestCase):
    def setUp(self):
        self.assertTrue(clockdev.in_private_devns())
        self.dir = tempfile.mkdtemp(prefix="tempod-wwvb-")
        self.procs = nsrun.Procs()
        self.pty = clockdev.Pty("/dev/wwvb0")
        self.receiver = Receiver(self.pty)

    def tearDown(self):
        self.procs.stop_all()
        self.receiver.stop()
        self.pty.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_timecodes_make_the_system_peer(self):
        self.receiver.start()
        d, log, stats = clockdev.start_tempod(self.procs, self.dir, [
            "server %s minpoll 4" % CLOCK,
        ])

        def system_peer_line():
            for r in scenario.records(stats, "peerstats"):
                if r[2] == CLOCK and int(r[3], 16) >> 8 == 0x96:
                    return r
            return None

        def codes():
            path = os.path.join(stats, "clockstats")
            return [c for c in clockdev.clockstats(path) if c[2] == CLOCK]

        line = daemon.wait_for(system_peer_line, 120, 0.5)
        daemon.wait_for(lambda: len(codes()) >= 2, 40, 0.5)
        text = scenario.read(log)
        self.assertIsNotNone(line, text)
        self.assertLess(abs(float(line[4])), 0.020, line)

        # one "T" a second, and nothing else
        polls = list(self.receiver.polls)
        self.assertTrue(polls, text)
        self.assertEqual({c for _, c in polls}, {"T"})
        span = polls[-1][0] - polls[0][0]
        self.assertGreater(span, 15, polls[:3])
        self.assertLessEqual(abs((len(polls) - 1) - span), 2.0, (len(polls), span))
        gaps = [b[0] - a[0] for a, b in zip(polls, polls[1:])]
        self.assertGreater(min(gaps), 0.5, gaps)
        self.assertLess(max(gaps), 1.5, gaps)

        # one timecode a poll (every 16 s or more), each one the receiver sent
        timecodes = codes()
        self.assertGreaterEqual(len(timecodes), 2, text)
        sent = set(self.receiver.sent)
        for c in timecodes:
            self.assertIn(c[3], sent, c)
        times = [c[0] * 86400 + c[1] for c in timecodes]
        for a, b in zip(times, times[1:]):
            self.assertGreaterEqual(b - a, 15.5, timecodes)
        self.assertIsNone(d.poll(), text)


if __name__ == "__main__":
    clockdev.enter_private_devns()
    unittest.main()
