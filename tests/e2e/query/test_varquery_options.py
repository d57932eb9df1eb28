"""varquery's command line: usage, refused combinations and garbage in the
environment (non-zero status, nothing sent to the fake server), the command
list, the debug options, and the option presets from .ntprc and VARQUERY_*."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import nsrun  # noqa: E402
from fake_mode6 import FakeServer, answer  # noqa: E402

HOST = "127.0.0.1"


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Options(unittest.TestCase):
    def test_help_shows_the_operands_and_more_help(self):
        r = kit.varquery("--help", numeric=False)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertIn("[ host ...]", r.stdout)
        self.assertIn("-!, --more-help", r.stdout)
        self.assertIn("standard NTP query program", r.stdout)

    def test_refused_options_exit_non_zero_and_send_nothing(self):
        cases = [
            (["-c", "rv", "-i"], {}),
            (["-p", "-i"], {}),
            (["-4", "-6", "-c", "rv"], {}),
            (["-v", "-c", "rv"], {}),
            (["--bogus", "-c", "rv"], {}),
            (["-D", "abc", "-c", "rv"], {}),
            (["-c", "rv"], {"VARQUERY": "-x"}),
            (["-c", "rv"], {"VARQUERY": "-D abc"}),
            (["-c", "rv"], {"VARQUERY": "'unbalanced"}),
        ]
        with FakeServer(HOST, script=answer("a=1")) as server:
            kit.assert_refused(self, kit.varquery, HOST, server, cases)

    def test_commands_run_in_order_at_most_100(self):
        args = [x for _ in range(101) for x in ("-c", "version")]
        r = kit.varquery(*args, HOST)
        self.assertEqual(r.status, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 100)
        self.assertEqual(set(lines), {f"varquery {nsrun.project_version()} " + lines[0].split(" ", 2)[2]})
        self.assertTrue(lines[0].startswith("varquery " + nsrun.project_version() + " "))

        # -D sets the level, each -d after it raises it; -p runs peers in its place
        with FakeServer(HOST, script=answer("", error=1)) as server:
            r = kit.varquery("-c", "keyid 7", "-p", "-c", "keyid", "-c", "debug", "-d", "-D", "1",
                             "-d", HOST)
        self.assertEqual(r.stdout, "keyid is 7\ndebug level is 2\n")
        self.assertEqual(r.stderr, "***Server disallowed request (authentication?)\n")
        self.assertEqual([q.opcode for q in server.requests], [1])

    def test_environment_commands_run_once(self):
        r = kit.varquery("-c", "timeout", HOST, env={"VARQUERY": "-c 'timeout 700'"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, "primary timeout 700 ms\n")

    def test_overlong_command_is_refused_unrun(self):
        long = "timeout 1" + " " * 503   # 512 characters
        r = kit.varquery("-c", long, "-c", "timeout", HOST)
        self.assertEqual(r.stdout, "primary timeout 5000 ms\n")
        self.assertEqual(r.stderr, f"***Command ignored, more than 511 characters:\n{long}\n")

    def test_numeric_from_ntprc_or_environment(self):
        kit.assert_numeric_presets(self, kit.varquery, "VARQUERY", HOST,
                                   [{"VARQUERY_NUMERIC": "1"}])

    def test_localhost_without_operands(self):
        r = kit.run([kit.VARQUERY, "-n", "-D", "3", "-c", "host"])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertRegex(r.stdout, r"\AOpening host localhost \(AF_INET6?\)\ncurrent host is localhost\n\Z")
        # loopback only: a one-family lookup with configured families fails,
        # the host is skipped with the resolver's text
        r = kit.run([kit.VARQUERY, "-n", "-4", "-c", "version"])
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "Name or service not known\n")


if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
