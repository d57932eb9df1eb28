"""slewtune as a process with the real memory device path, in a private
mount namespace whose /dev is an empty tmpfs: no /dev/kmem exists there,
whatever the host has, and the host's /dev is untouched. slewtune runs on
the preload model clock, whose log shows it makes no clock call."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402

SLEWTUNE = nsrun.program("util/slewtune")
EMPTY_DEV = ["unshare", "-m", "--", "sh", "-c", 'mount -t tmpfs tmpfs /dev && exec "$@"', "sh"]

REPORT = ("PRESET tick = 10000 usec\n"
          "PRESET tickadj = 5 usec\n"
          "KERNEL hz = 100\n"
          "calculated hz = 100.00 Hz\n")
NO_DEVICE = "slewtune: open /dev/kmem: No such file or directory\n"
USAGE = "usage: slewtune [-Adkpqs] [-a newadj] [-t newtick]\n"

CASES = [
    # switches, standard output, standard error, status
    ([], REPORT, "", 0),
    (["-q"], "", "", 0),
    (["-t", "5"], REPORT, "No tick kernel variable\n" + NO_DEVICE, 1),
    (["-s"], "", "No dosynctodr kernel variable\nslewtune: can't find dosynctodr in namelist\n", 1),
    (["-a", "5"], REPORT, "No tickadj kernel variable\n" + NO_DEVICE, 1),
    (["-A"], REPORT, "No tickadj kernel variable\n" + NO_DEVICE, 1),
    (["-p"], REPORT, "No noprintf kernel variable\n" + NO_DEVICE, 1),
    (["-a", "0"], "", "slewtune: unlikely value for tickadj: 0\n" + USAGE, 2),
    (["-t", "-5"], "", "slewtune: unlikely value for tick: -5\n" + USAGE, 2),
    (["-x"], "", "slewtune: unknown option -x\n" + USAGE, 2),
]


class SlewtuneProcessTest(unittest.TestCase):
    def test_without_a_memory_device(self):
        with tempfile.TemporaryDirectory() as tmp:
            mc = nsrun.ModelClock(tmp)
            for args, out, err, status in CASES:
                r = nsrun.run(EMPTY_DEV + mc.wrap([SLEWTUNE] + args), timeout=30)
                self.assertFalse(r.timed_out, args)
                self.assertEqual((r.status, r.stdout, r.stderr), (status, out, err), args)
            self.assertEqual(mc.log(), [])
        self.assertTrue(os.path.exists("/dev/null"))   # the host's /dev is as it was


if __name__ == "__main__":
    unittest.main()
