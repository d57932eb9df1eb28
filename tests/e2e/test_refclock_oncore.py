"""The Oncore clock without its PPS device: tempod -n with server
127.127.30.0 on the preload model clock, inside devns --net, where
/dev/oncore.serial.0 is a pty slave and /dev/oncore.pps.0 does not exist.
The start fails with the driver's reason, the association is removed (the
mode 6 association list holds only the local clock configured beside it)
and the daemon runs on and exits 0 on SIGTERM."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clockdev  # noqa: E402
import daemon  # noqa: E402
import mode6  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class OncoreClock(unittest.TestCase):
    def setUp(self):
        self.assertTrue(clockdev.in_private_devns())
        self.dir = tempfile.mkdtemp(prefix="tempod-oncore-")
        self.procs = nsrun.Procs()
        self.pty = clockdev.Pty("/dev/oncore.serial.0")
        self.assertFalse(os.path.lexists("/dev/oncore.pps.0"))

    def tearDown(self):
        self.procs.stop_all()
        self.pty.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_start_without_pps_device(self):
        d, log, stats = clockdev.start_tempod(self.procs, self.dir, [
            "server 127.127.30.0 minpoll 4",
            "server 127.127.1.0 minpoll 4",
        ])
        line = "ONCORE[0]: Can't open fd2 (/dev/oncore.pps.0)"
        self.assertTrue(daemon.wait_for(lambda: line in scenario.read(log), 30, 0.2), scenario.read(log))
        client = mode6.Client("127.0.0.1")
        reply = daemon.wait_for(lambda: client.query(mode6.OP_READSTAT), 20, 0.5)
        self.assertIsNotNone(reply, scenario.read(log))
        self.assertEqual(len(mode6.assoc_pairs(reply.data)), 1, reply.data.hex())
        reply = client.query(mode6.OP_READVAR, b"srcadr", associd=mode6.assoc_pairs(reply.data)[0][0])
        self.assertIn("127.127.1.0", reply.text)
        client.close()
        text = scenario.read(log)
        self.assertIn("ONCORE[0]: ONCORE DRIVER -- CONFIGURING", text)
        self.assertIsNone(d.poll(), text)
        self.assertEqual(self.procs.stop(d), 0, text)


if __name__ == "__main__":
    clockdev.enter_private_devns()
    unittest.main()
