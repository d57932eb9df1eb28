"""Server and client with the kernel discipline: as the server-and-client
scenario (an orphan tempod server, a tempod client with theta0 +0.5 s,
f0 +20 PPM, drift file "-20.000"), but the client's model kernel takes
every call, as a root daemon's kernel does on Linux.

The client logs "kernel time sync enabled" once and installs the drift
frequency in the kernel, steps once, then hands the offset to the kernel
at each update (after the start-up hold-off, which ends at the first offset
below 0.5 ms) and slews nothing itself. Its truth stays below 1 ms, the
kernel's frequency within 2 PPM of -20 PPM, and the frequency in loopstats
is the kernel's. The client polls every 16 s (minpoll and maxpoll 4, so
the kernel's time constant is 4 + 0): the clock filter keeps the burst's
best sample for up to eight polls, and at 64 s that could outlast the
scenario. It ends at the first update 30 s or more after the step."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
from scenario import (STEPS, TEMPOD, kernel_ppm, kernel_writes, orphan_and_client,  # noqa: E402
                      read, records)

OFFSET_MODES = 0x103d  # offset, errors, status, time constant, in microseconds


@unittest.skipUnless(os.path.exists(TEMPOD), "tempod not built")
class KernelDiscipline(unittest.TestCase):
    def setUp(self):
        nsrun.refuse_if_clock_capable()
        self.tmp = tempfile.TemporaryDirectory(prefix="tempod-scen-kern-")
        self.addCleanup(self.tmp.cleanup)

    def test_the_kernel_takes_the_offsets_and_holds_the_frequency(self):
        with netns.Net(self.tmp.name) as net:
            _, cli, client, log = orphan_and_client(net, [], drift="-20.000",
                                                    server_options="minpoll 4 maxpoll 4")
            # the kernel loop's start, the step, then updates: wait for one
            # past the burst, when the kernel's loop works from a real interval
            def settled():
                recs = cli.clock.log()
                stepped = [float(r["true"]) for r in recs if r["call"] in STEPS]
                return stepped and any(float(r["true"]) > stepped[0] + 30
                                       for r in kernel_writes(cli.clock)
                                       if r["args"]["modes"] == OFFSET_MODES)
            self.assertTrue(net.wait_for(settled, 240, 1), f"{cli.clock.log()[-5:]}\n{read(log)}")
            truth = [cli.theta()]
            time.sleep(2)
            state = cli.clock.inspect()
            loops = records(cli.dir, "loopstats")
            truth.append(float(state["theta"]))
            self.assertIsNone(client.popen.poll(), read(log))
            client.stop()

            text = read(log)
            self.assertEqual(text.count("kernel time sync enabled"), 1, text)
            self.assertNotIn("refused", text)
            self.assertIn("freq_set kernel -20.000 PPM", text)

            recs = cli.clock.log()
            steps = [i for i, r in enumerate(recs) if r["call"] in STEPS]
            self.assertEqual(len(steps), 1, recs)
            self.assertEqual(recs[steps[0]]["result"], 0, recs[steps[0]])
            self.assertLess(abs(float(recs[steps[0]]["theta"])), 0.010, recs[steps[0]])
            # before the step: the kernel loop started, the drift frequency installed
            before = [r["args"] for r in recs[:steps[0]] if r["call"] == "ntp_adjtime"]
            self.assertEqual([a["modes"] for a in before], [OFFSET_MODES, 0x1002], before)
            self.assertEqual(before[1]["freq"], -20 * 65536)
            # after the hold-off, every correction goes to the kernel
            after = recs[steps[0] + 1:]
            first = next(i for i, r in enumerate(after) if r["call"] == "ntp_adjtime")
            self.assertGreaterEqual(len([r for r in after if r["call"] == "ntp_adjtime"]), 2)
            for r in after[first:]:
                self.assertEqual((r["call"], r["args"]["modes"], r["result"]),
                                 ("ntp_adjtime", OFFSET_MODES, 0), r)   # TIME_OK: synchronised
                self.assertLess(abs(float(r["theta"])), 1e-3, r)

            # the truth below 1 ms; the kernel's frequency as the drift file said
            for theta in truth:
                self.assertLess(abs(theta), 1e-3, truth)
            self.assertLess(abs(kernel_ppm(state) + 20), 2, state)
            self.assertEqual(state["kernel"]["status"] & 0x41, 0x01, state)  # PLL, synchronised
            self.assertEqual(state["state"], 0, state)                         # TIME_OK
            # loopstats records the kernel's frequency
            self.assertTrue(loops, text)
            self.assertAlmostEqual(float(loops[-1][3]), kernel_ppm(state), delta=0.01)


if __name__ == "__main__":
    unittest.main()
