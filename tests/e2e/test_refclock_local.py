"""The local clock: tempod -n with server 127.127.1.0 on the preload model
clock, inside devns --net. Once the orphan wait (1 s here) has passed the
local clock is a candidate, and with no other source it becomes the system
peer; a clock type without a driver is refused and the daemon runs on."""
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


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class LocalClock(unittest.TestCase):
    def setUp(self):
        self.assertTrue(clockdev.in_private_devns())
        self.dir = tempfile.mkdtemp(prefix="tempod-local-")
        self.procs = nsrun.Procs()

    def tearDown(self):
        self.procs.stop_all()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_local_clock_becomes_the_system_peer(self):
        d, log, self.stats = clockdev.start_tempod(self.procs, self.dir, [
            "server 127.127.2.0",
            "server 127.127.1.0 minpoll 4",
            "tos orphanwait 1",
        ])

        def system_peer_line():
            for r in scenario.records(self.stats, "peerstats"):
                if r[2] == "127.127.1.0" and int(r[3], 16) >> 8 == 0x96:
                    return r
            return None

        line = daemon.wait_for(system_peer_line, 120, 0.5)
        self.assertIsNotNone(line, scenario.read(log))
        self.assertEqual(float(line[4]), 0.0)  # the local clock's offset is 0
        text = scenario.read(log)
        self.assertIn("refclock_newpeer: clock type 2 invalid", text)
        self.assertIsNone(d.poll(), text)  # it ran on
        self.assertEqual(self.procs.stop(d), 0, text)


if __name__ == "__main__":
    clockdev.enter_private_devns()
    unittest.main()
