"""varquery's remote configuration against a real tempod (the kit's
fixture; its only server, 198.18.0.9, never answers): the leap indicator
of an unsynchronised daemon, configuration lines accepted, refused and
failing to parse, and saveconfig into the fixture's saveconfigdir. What
needs the daemon's configure and saveconfig requests skips while it
answers them "unknown opcode"."""
import os
import re
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6  # noqa: E402
import scenario  # noqa: E402
from tempod_fixture import SILENT, TempodCase  # noqa: E402


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class AgainstTempodConfig(TempodCase):
    LINES = ["server %s" % SILENT]

    def test_leap_indicator_of_an_unsynchronised_daemon(self):
        r = self.varquery("sysinfo")
        self.assertEqual(r.stderr, "")
        self.assertIn("leap indicator:     11", r.stdout.splitlines())

    def test_configuration_lines(self):
        self.skip_unless_answered(mode6.OP_CONFIGURE, "configure", b"tinker panic 0", True)
        r = self.varquery(":config server 192.0.2.5")
        self.assertEqual((r.stdout, r.stderr), ("Config Succeeded\n", ""))
        # a numeric address is configured at once
        assoc = self.t.net.wait_for(lambda: re.search(r"192\.0\.2\.5 \w+ \w+ mobilize assoc (\d+)",
                                                      scenario.read(self.t.log)), 10)
        self.assertTrue(assoc, scenario.read(self.t.log)[-2000:])
        r = self.varquery("lassociations")
        self.assertIn(int(assoc.group(1)), [int(line.split()[1])
                                            for line in r.stdout.splitlines()[3:]])

        r = self.varquery(":config pidfile p")
        self.assertIn("pidfile remote config ignored", r.stdout)
        self.assertNotIn("Config Succeeded", r.stdout)

        r = self.varquery(":config serve 10.1.1.1")
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "serve 10.1.1.1")
        m = re.match(r"column (\d+) syntax error, unexpected ", lines[2])
        self.assertTrue(m, r.stdout)
        self.assertEqual(lines[1], "_" * (int(m.group(1)) - 1) + "^")

    def test_saveconfig(self):
        self.skip_unless_answered(mode6.OP_SAVECONFIG, "saveconfig", b"probe.conf", True)
        r = self.varquery("saveconfig q.conf")
        # the reply as the daemon sent it: its text replies end in "\r\n"
        # (read here in text mode as "\n"); varquery adds no line end
        self.assertEqual((r.stdout, r.stderr), ("Configuration saved to q.conf\n", ""))
        path = self.t.host.path("q.conf")
        self.assertTrue(os.path.exists(path))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        r = self.varquery("rv 0 savedconfig")
        self.assertEqual(r.stdout, 'savedconfig="q.conf"\n')


if __name__ == "__main__":
    unittest.main()
