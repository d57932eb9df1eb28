"""The IRIG audio clock end to end: tempod -n with server 127.127.6.0
minpoll 4 on the preload model clock, inside devns --net, its /dev/audio a
FIFO of the test's private /dev. A feeder here plays the codec: an IRIG-B
synthesis (tests/tools/audio_synth) of the model clock's own time, 8000
mu-law octets a second in 320-octet writes on monotonic deadlines, with
its end of the FIFO closed and opened again once. The model clock is given
an epoch and an origin, so the frames name the time the daemon reads.
The decoder's time codes reach clockstats once a poll, its samples the
peer statistics; the daemon opened the FIFO read-write, so the feeder's
reopen reads as no end of file."""
import calendar
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clockdev  # noqa: E402
import daemon  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402

CLOCK = "127.127.6.0"
FEED = 44  # seconds of signal
# The decoder's carrier loop pulls a carrier phase in slowly; the feed
# starts three eighths of a cycle in, from where it locks within seconds.
SKIP = 3


def unix_of(mjd, seconds):
    return (int(mjd) - 40587) * 86400 + float(seconds)


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class IrigAudioClock(unittest.TestCase):
    def setUp(self):
        self.assertTrue(clockdev.in_private_devns())
        self.dir = tempfile.mkdtemp(prefix="tempod-irig-")
        self.procs = nsrun.Procs()
        if os.path.lexists("/dev/audio"):
            os.unlink("/dev/audio")
        os.mkfifo("/dev/audio", 0o600)
        self.feeder = None

    def tearDown(self):
        self.procs.stop_all()
        if self.feeder is not None:
            self.feeder.stop()
        os.unlink("/dev/audio")
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_frames_become_time_codes_and_samples(self):
        epoch = int(time.time())
        origin = time.clock_gettime(time.CLOCK_MONOTONIC)
        model = nsrun.ModelClock(self.dir, epoch=epoch, origin=origin)
        octets = clockdev.audio_synth("irig-b", epoch, FEED + 6)
        d, log, stats = clockdev.start_tempod(self.procs, self.dir, [
            "server %s minpoll 4" % CLOCK,
        ], model=model)
        self.feeder = clockdev.AudioFeeder("/dev/audio", octets, origin, skip=SKIP,
                                           reopen_after=18)
        self.feeder.start()

        def sample_line():  # the clock reachable, with its offset
            for r in scenario.records(stats, "peerstats"):
                if r[2] == CLOCK and int(r[3], 16) & 0x1000 and abs(float(r[4])) < 0.1:
                    return r
            return None

        line = daemon.wait_for(sample_line, FEED + 10, 0.5)
        self.feeder.join(FEED + 10)
        text = scenario.read(log)
        self.assertIsNone(self.feeder.error, text)
        self.assertIsNotNone(line, text + str(scenario.records(stats, "peerstats")))
        self.assertGreater(self.feeder.written, 8000 * (FEED - 10))
        self.assertIsNotNone(self.feeder.reopened_at)

        # the time codes: flags 00 and the time of the last whole frame read
        # (a frame ends a second after the time it names, and reaches the
        # daemon with the next 40 ms of octets), a line a poll (at least 16 s
        # apart)
        codes = [r for r in scenario.records(stats, "clockstats") if r[2] == CLOCK]
        clean = [r for r in codes if r[3] == "00"]
        self.assertGreaterEqual(len(clean), 1, codes)
        for r in clean:
            year, day = 2000 + int(r[4]), int(r[5])
            hh, mm, ss = (int(x) for x in r[6].split(":"))
            decoded = calendar.timegm((year, 1, 1, hh, mm, ss)) + (day - 1) * 86400
            self.assertTrue(0.9 < unix_of(r[0], r[1]) - decoded < 2.5, r)
        times = [unix_of(r[0], r[1]) for r in codes]
        for a, b in zip(times, times[1:]):
            self.assertGreaterEqual(b - a, 15.5, codes)
        # input went on after the feeder's reopen, which the daemon did not
        # take as an end of file
        reopen = epoch + (self.feeder.reopened_at - origin)
        self.assertTrue(any(unix_of(r[0], r[1]) > reopen + 2 for r in clean), (reopen, codes))
        self.assertNotIn("read EOF", text)
        self.assertIsNone(d.poll(), text)


if __name__ == "__main__":
    clockdev.enter_private_devns()
    unittest.main()
