"""The namespace helper runs programs privately, reports their status and bounds them in time."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402


class NsRunTest(unittest.TestCase):
    def test_reports_exit_status_and_output(self):
        r = nsrun.run(["sh", "-c", "echo hello; echo oops >&2; exit 7"], timeout=20)
        self.assertEqual(r.status, 7)
        self.assertEqual(r.stdout, "hello\n")
        self.assertEqual(r.stderr, "oops\n")
        self.assertFalse(r.timed_out)

    def test_namespace_is_private_with_loopback_up(self):
        mine = os.readlink("/proc/self/ns/net")
        r = nsrun.run(["sh", "-c", "readlink /proc/self/ns/net; ip -o link show"], timeout=20)
        self.assertEqual(r.status, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertNotEqual(lines[0], mine)
        links = lines[1:]
        self.assertEqual(len(links), 1, links)
        self.assertIn("lo:", links[0])
        self.assertIn("UP", links[0])

    def test_time_bound_kills_the_process_group(self):
        r = nsrun.run(["sh", "-c", "sleep 60 & sleep 60"], timeout=1)
        self.assertTrue(r.timed_out)
        self.assertEqual(r.status, -9)

    def test_runs_without_the_right_to_set_the_clock(self):
        r = nsrun.run(["grep", "^CapEff", "/proc/self/status"], timeout=20)
        eff = int(r.stdout.split()[1], 16)
        self.assertFalse(eff & (1 << 25), r.stdout)


if __name__ == "__main__":
    unittest.main()
