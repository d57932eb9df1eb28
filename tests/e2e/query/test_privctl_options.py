"""privctl's command line: usage, refused combinations and garbage in the
environment (non-zero status, nothing sent to the fake server), the command
list and its limits, the host operands and their limit, and the option
presets from .ntprc and PRIVCTL_*."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode7_wire as wire  # noqa: E402
import nsrun  # noqa: E402
from fake_mode7 import FakeServer, by_request  # noqa: E402

HOST = "127.0.0.1"
USAGE = "Usage:  privctl [ -<flag> [<val>] | --<name>[{=| }<val>] ]... [ host ...]"


@unittest.skipUnless(os.path.exists(kit.PRIVCTL), "privctl not built")
class Options(unittest.TestCase):
    def test_help_shows_the_title_and_usage_line(self):
        r = kit.privctl("--help", numeric=False)
        self.assertEqual(r.status, 0, r.stderr)
        title, usage = r.stdout.splitlines()[:2]
        self.assertTrue(title.startswith("privctl (tempod) - "), title)
        self.assertIn("Ver. " + nsrun.project_version(), title)
        self.assertEqual(usage, USAGE)
        self.assertRegex(r.stdout, r"-! +no +more-help")
        r = kit.privctl("--version", numeric=False)
        self.assertEqual((r.status, r.stdout.split()[:2]), (0, ["privctl", nsrun.project_version()]))

    def test_refused_options_exit_non_zero_and_send_nothing(self):
        cases = [
            (["-c", "sysinfo", "-i"], {}),
            (["-p", "-i"], {}),
            (["-l", "-c", "sysinfo"], {}),
            (["-s", "-c", "sysinfo"], {}),
            (["-4", "-6", "-c", "sysinfo"], {}),
            (["-v", "-c", "sysinfo"], {}),
            (["--bogus", "-c", "sysinfo"], {}),
            (["-D", "abc", "-c", "sysinfo"], {}),
            (["-c", "sysinfo"], {"PRIVCTL": "--bogus"}),
            (["-c", "sysinfo"], {"PRIVCTL": "'unbalanced"}),
        ]
        with FakeServer(HOST, script=by_request({})) as server:
            for args, env in cases:
                with self.subTest(args=args, env=env):
                    r = kit.privctl(*args, HOST, env=env)
                    self.assertFalse(r.timed_out)
                    self.assertNotEqual(r.status, 0, r.stdout + r.stderr)
                    self.assertNotEqual(r.stderr, "")
            self.assertEqual(server.requests, [])

    def test_command_list_order_and_limit(self):
        args = [x for _ in range(101) for x in ("-c", "keyid")]
        r = kit.privctl(*args, "-c", "version", HOST)
        self.assertEqual((r.status, r.stdout), (0, "no keyid defined\n" * 100), r.stderr)

        # -l, -p and -s add their commands in that order, whatever theirs
        with FakeServer(HOST, script=by_request({})) as server:
            r = kit.privctl("-s", "-p", "-l", HOST)
            self.assertEqual([q.reqcode for q in server.requests],
                             [wire.REQ_PEER_LIST, wire.REQ_PEER_LIST_SUM, wire.REQ_PEER_LIST_SUM])
        self.assertEqual(r.stderr, "***Server doesn't implement this request\n" * 3)

        # -D sets the level, each -d after it raises it; commands from the
        # environment run once
        r = kit.privctl("-c", "debug", "-d", "-D", "1", "-d", HOST,
                        env={"PRIVCTL": "-c 'timeout 700' -c timeout"})
        self.assertEqual(r.stdout, "primary timeout 700 ms\ndebug level is 2\n", r.stderr)

    def test_hosts_each_get_the_commands_at_most_200(self):
        r = kit.privctl("-c", "keyid", *([HOST] * 201))
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, "--- 127.0.0.1 ---\nno keyid defined\n" * 200)

        # an address argument that no lookup finds: nothing is sent
        with FakeServer(HOST, script=by_request({})) as server:
            r = kit.privctl("-c", "showpeer nosuch.test", HOST)
            self.assertEqual((r.stdout, r.stderr), ("", "***Can't find host nosuch.test\n"))
            self.assertEqual(server.requests, [])

        # a host that cannot be opened is skipped; the others run
        r = kit.privctl("-c", "keyid", "-c", "host", "[::1", HOST)
        self.assertEqual(r.stdout, "--- 127.0.0.1 ---\nno keyid defined\n"
                                   "--- 127.0.0.1 ---\ncurrent host is 127.0.0.1\n")
        self.assertEqual(r.stderr, "")

    def test_numeric_from_ntprc_or_environment(self):
        with tempfile.TemporaryDirectory(prefix="query-home-") as home:
            with open(os.path.join(home, ".ntprc"), "w") as f:
                f.write("[PRIVCTL]\nnumeric\n")
            r = kit.privctl("-c", "hostnames", HOST, numeric=False, home=home)
            self.assertEqual(r.stdout, "hostnames not being shown\n", r.stderr)
            r = kit.privctl("--no-load-opts", "-c", "hostnames", HOST, numeric=False, home=home)
            self.assertEqual(r.stdout, "hostnames being shown\n", r.stderr)
        for env in ({"PRIVCTL_NUMERIC": "1"}, {"PRIVCTL": "-n"}):
            r = kit.privctl("-c", "hostnames", HOST, numeric=False, env=env)
            self.assertEqual(r.stdout, "hostnames not being shown\n", r.stderr)
        r = kit.privctl("-c", "hostnames", HOST, numeric=False)
        self.assertEqual(r.stdout, "hostnames being shown\n", r.stderr)

    def test_localhost_without_operands(self):
        r = kit.run([kit.PRIVCTL, "-n", "-D", "3", "-c", "host"])
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (0, "Opening host localhost\ncurrent host is localhost\n", ""))
        # loopback only: a one-family lookup with configured families fails,
        # the host is skipped with the resolver's text
        r = kit.run([kit.PRIVCTL, "-4", "-c", "sysinfo"])
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "", "Name or service not known\n"))


if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
