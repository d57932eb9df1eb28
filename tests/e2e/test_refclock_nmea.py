"""The NMEA clock on a serial line: tempod -n with server 127.127.20.0 mode 16
(9600 bd) on the preload model clock, inside devns --net, its /dev/gps0 a
pty slave. A writer here plays the receiver: one RMC sentence (with its
checksum) each second, 0.100 s after the second it names, so with fudge
time2 0.1 the clock's offset is the daemon's reading delay, near 0. The
clock becomes the system peer; its timecodes go to clockstats once a poll."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clockdev  # noqa: E402
import daemon  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402

import pynmea2  # noqa: E402  (python3-nmea2: the receiver's sentences, read independently)

CLOCK = "127.127.20.0"


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class NmeaClock(unittest.TestCase):
    def setUp(self):
        self.assertTrue(clockdev.in_private_devns())
        self.dir = tempfile.mkdtemp(prefix="tempod-nmea-")
        self.procs = nsrun.Procs()
        self.pty = clockdev.Pty("/dev/gps0")
        self.writer = clockdev.SecondWriter(self.pty.write, clockdev.rmc, after=0.100)

    def tearDown(self):
        self.procs.stop_all()
        self.writer.stop()
        self.pty.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_sentences_make_the_system_peer(self):
        self.writer.start()
        d, log, stats = clockdev.start_tempod(self.procs, self.dir, [
            "server %s mode 16 minpoll 4" % CLOCK,
            "fudge %s time2 0.1" % CLOCK,
            "logconfig +clockinfo",
        ])

        def system_peer_line():
            for r in scenario.records(stats, "peerstats"):
                if r[2] == CLOCK and int(r[3], 16) >> 8 == 0x96:
                    return r
            return None

        line = daemon.wait_for(system_peer_line, 120, 0.5)
        text = scenario.read(log)
        self.assertIsNotNone(line, text)
        self.assertLess(abs(float(line[4])), 0.020, line)
        self.assertIn("GPS_NMEA(0) serial /dev/gps0 open at 9600 bps", text)

        # one timecode a poll (every 16 s or more), each a sentence the
        # receiver sent, read back by pynmea2; a poll that came before the
        # first sentence (a loaded machine) records an empty timecode
        codes = [c for c in clockdev.clockstats(os.path.join(stats, "clockstats"))
                 if c[2] == CLOCK and c[3]]
        self.assertTrue(codes, text)
        for c in codes:
            msg = pynmea2.parse(c[3], check=True)
            self.assertEqual(msg.status, "A", c)
        times = [c[0] * 86400 + c[1] for c in codes]
        for a, b in zip(times, times[1:]):
            self.assertGreaterEqual(b - a, 15.5, codes)
        self.assertIsNone(d.poll(), text)


if __name__ == "__main__":
    clockdev.enter_private_devns()
    unittest.main()
