"""The NMEA clock's TCP source: /dev/gps1 is no device but a symbolic link
to "127.0.0.1:PORT", where a server here plays the receiver, inside devns
--net. The connection is a stream: two sentences in one write and one
sentence split over three writes are three sentences, none malformed (the
clock's mode 0x10000 writes its counters to clockstats at every poll).
When the server closes, the daemon logs the end of the stream once and
runs on."""
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clockdev  # noqa: E402
import daemon  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402

CLOCK = "127.127.20.1"


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class NmeaTcpSource(unittest.TestCase):
    def setUp(self):
        self.assertTrue(clockdev.in_private_devns())
        self.dir = tempfile.mkdtemp(prefix="tempod-nmea-tcp-")
        self.procs = nsrun.Procs()
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.server.settimeout(60)
        if os.path.lexists("/dev/gps1"):
            os.unlink("/dev/gps1")
        os.symlink("127.0.0.1:%d" % self.server.getsockname()[1], "/dev/gps1")

    def tearDown(self):
        self.procs.stop_all()
        self.server.close()
        if os.path.lexists("/dev/gps1"):
            os.unlink("/dev/gps1")
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_stream_of_sentences(self):
        d, log, stats = clockdev.start_tempod(self.procs, self.dir, [
            "server %s mode 65536 minpoll 4" % CLOCK,
        ])
        conn, _ = self.server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        now = int(time.time())
        conn.sendall((clockdev.rmc(now - 2) + clockdev.rmc(now - 1)).encode())
        split = clockdev.rmc(now).encode()
        for part in (split[:12], split[12:40], split[40:]):
            time.sleep(0.3)
            conn.sendall(part)

        def counters():
            # per poll: timecode, then total accepted rejected malformed filtered pps_used
            rows = [c[3].split()[-6:] for c in
                    clockdev.clockstats(os.path.join(stats, "clockstats")) if c[2] == CLOCK]
            return [[int(x) for x in r] for r in rows if len(r) == 6]

        rows = daemon.wait_for(lambda: sum(r[1] for r in counters()) >= 3 and counters(), 60, 0.5)
        text = scenario.read(log)
        self.assertTrue(rows, text)
        self.assertEqual(sum(r[0] for r in rows), 3, rows)  # total
        self.assertEqual(sum(r[1] for r in rows), 3, rows)  # accepted
        self.assertEqual(sum(r[3] for r in rows), 0, rows)  # malformed

        conn.close()
        eof = "GPS_NMEA(1) read EOF"
        self.assertTrue(daemon.wait_for(lambda: eof in scenario.read(log), 20, 0.2), text)
        time.sleep(3)  # no reconnection, no second message
        text = scenario.read(log)
        self.assertEqual(text.count(eof), 1, text)
        self.assertIsNone(d.poll(), text)
        self.assertEqual(self.procs.stop(d), 0, text)


if __name__ == "__main__":
    clockdev.enter_private_devns()
    unittest.main()
