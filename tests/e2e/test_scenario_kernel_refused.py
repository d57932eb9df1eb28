"""A kernel that refuses after the start: the client's model kernel takes
the first call (the daemon logs "kernel time sync enabled") and refuses
every later one with EPERM (refuse=ntp_adjtime@1). The daemon logs the
refusal once, installs the drift frequency ("-20.000") in its own loop
instead ("freq_set tempod"), never calls the kernel again and disciplines
the clock itself: one step, then a slew every second, the truth below 1 ms
for the minute after the step, the kernel's frequency left at 0."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import STEPS, TEMPOD, kernel_ppm, orphan_and_client, read  # noqa: E402


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class KernelRefusedAfterStart(unittest.TestCase):
    def setUp(self):
        nsrun.refuse_if_clock_capable()
        self.tmp = tempfile.TemporaryDirectory(prefix="tempod-scen-krefused-")
        self.addCleanup(self.tmp.cleanup)

    def test_the_daemon_goes_on_with_its_own_loop(self):
        with netns.Net(self.tmp.name) as net:
            _, cli, client, log = orphan_and_client(net, [], drift="-20.000",
                                                    refuse=["ntp_adjtime@1"])
            stepped = lambda: any(r["call"] in STEPS for r in cli.clock.log())  # noqa: E731
            self.assertTrue(net.wait_for(stepped, 60, 0.5), read(log))
            # a minute on the daemon's own loop: without its -20 PPM the truth
            # would pass 1 ms in 50 s
            truth = []
            for _ in range(12):
                time.sleep(5)
                truth.append(cli.theta())
            state = cli.clock.inspect()
            self.assertIsNone(client.popen.poll(), read(log))
            client.stop()

            text = read(log)
            self.assertEqual(text.count("kernel time sync enabled"), 1, text)
            self.assertEqual(text.count("ntp_adjtime() refused: Operation not permitted"), 1, text)
            self.assertIn("freq_set tempod -20.000 PPM", text)
            self.assertNotIn("freq_set kernel", text)

            recs = cli.clock.log()
            kernel = [r for r in recs if r["call"] == "ntp_adjtime"]
            self.assertEqual([(r["args"]["modes"], r["result"], r["errno"]) for r in kernel],
                             [(0x103d, 0, 0), (0x1002, -1, 1)], kernel)
            steps = [i for i, r in enumerate(recs) if r["call"] in STEPS]
            self.assertEqual(len(steps), 1, recs)
            self.assertEqual(recs[steps[0]]["result"], 0, recs[steps[0]])
            slews = [r for r in recs[steps[0]:] if r["call"] == "adjtime"]
            self.assertGreater(len(slews), 10, recs[-5:])
            self.assertTrue(all(r["result"] == 0 for r in slews), slews)
            self.assertEqual(kernel_ppm(state), 0, state)
            self.assertLess(max(abs(t) for t in truth), 1e-3, truth)


if __name__ == "__main__":
    unittest.main()
