"""The kernel discipline without a drift file: the client (theta0 +0.5 s,
f0 +20 PPM, no drift file, its model kernel taking every call) measures the
frequency first. It starts the kernel loop with 0 PPM ("freq_not_set"),
steps once and enters "freq_mode"; for the stepout interval (300 s) it
leaves the clock alone (no kernel or slew call, the truth grows at the full
+20 PPM); then it sets the frequency it measured in the kernel, within
2 PPM of -20 PPM, enters "clock_sync" and slews the truth back below 1 ms.

The client polls every 16 s (minpoll and maxpoll 4), so the measurement
comes within a poll of the 300 s, which cannot be shortened: about six
minutes in all."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import (STEPS, TEMPOD, kernel_ppm, orphan_and_client, read,  # noqa: E402
                      records)

MEASURED = re.compile(r" freq_set kernel ([-+]?[0-9.]+) PPM")


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class KernelFrequencyMeasured(unittest.TestCase):
    def setUp(self):
        nsrun.refuse_if_clock_capable()
        self.tmp = tempfile.TemporaryDirectory(prefix="tempod-scen-kfreq-")
        self.addCleanup(self.tmp.cleanup)

    def test_the_measured_frequency_goes_to_the_kernel(self):
        with netns.Net(self.tmp.name) as net:
            _, cli, client, log = orphan_and_client(net, [], server_options="minpoll 4 maxpoll 4")
            # 0 PPM at the start, then the measured one
            measured = lambda: MEASURED.findall(read(log))[1:]  # noqa: E731
            self.assertTrue(net.wait_for(measured, 420, 1), read(log))
            at_measurement = cli.clock.inspect()
            self.assertTrue(net.wait_for(lambda: abs(cli.theta()) < 1e-3, 120, 1),
                            f"theta {cli.theta()}\n{read(log)}")
            end = cli.clock.inspect()
            self.assertIsNone(client.popen.poll(), read(log))
            client.stop()

            text = read(log)
            self.assertEqual(text.count("kernel time sync enabled"), 1, text)
            self.assertNotIn("refused", text)
            events = re.findall(r" (freq_not_set|clock_step|freq_mode|freq_set kernel|clock_sync)",
                                text)
            self.assertEqual(events, ["freq_set kernel", "freq_not_set", "clock_step", "freq_mode",
                                      "freq_set kernel", "clock_sync"], text)
            self.assertEqual(MEASURED.findall(text)[0], "0.000")
            self.assertLess(abs(float(measured()[0]) + 20), 2, text)

            recs = cli.clock.log()
            steps = [i for i, r in enumerate(recs) if r["call"] in STEPS]
            self.assertEqual(len(steps), 1, recs)
            self.assertLess(abs(float(recs[steps[0]]["theta"])), 0.010, recs[steps[0]])
            # nothing touches the clock over the measurement; then the frequency
            after = recs[steps[0] + 1:]
            self.assertEqual((after[0]["call"], after[0]["args"]["modes"]),
                             ("ntp_adjtime", 0x1002), after[0])
            self.assertGreater(float(after[0]["true"]) - float(recs[steps[0]]["true"]), 300)
            self.assertLess(abs(after[0]["args"]["freq"] / 65536 + 20), 2, after[0])
            self.assertGreater(float(after[0]["theta"]), 20e-6 * 300 * 0.9, after[0])

            # the kernel's frequency within 2 PPM of -20 PPM, then and at the end
            for state in (at_measurement, end):
                self.assertLess(abs(kernel_ppm(state) + 20), 2, state)
            loops = records(cli.dir, "loopstats")
            self.assertAlmostEqual(float(loops[-1][3]), kernel_ppm(end), delta=0.01)


if __name__ == "__main__":
    unittest.main()
