"""privctl's help from its real tables, as goldens: the column overview (six
13-character columns, trailing blanks kept) and every command's help text
and usage line (" [ -4|-6 ]" in front of the first address)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402

KEYWORDS = """? help timeout delay host passwd hostnames debug quit exit keyid keytype version
listpeers peers dmpeers showpeer pstats loopinfo sysinfo sysstats memstats iostats timerstats
addpeer addserver addrefclock broadcast unconfig enable disable reslist restrict unrestrict
delrestrict monlist reset preset readkeys trustedkey untrustedkey authinfo traps addtrap clrtrap
requestkey controlkey ctlstats clockstat fudge clkbug kerninfo ifstats ifreload""".split()


@unittest.skipUnless(os.path.exists(kit.PRIVCTL), "privctl not built")
class Help(unittest.TestCase):
    def check(self, run, golden):
        self.assertFalse(run.timed_out)
        self.assertEqual((run.status, run.stderr), (0, ""))
        kit.assert_golden(self, run.stdout, "privctl", golden)

    def test_overview_lists_53_keywords_in_sorted_columns(self):
        r = kit.privctl("-c", "help", "127.0.0.1")
        self.check(r, "help.txt")
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], "privctl commands:")
        rows = lines[1:-1]
        self.assertEqual(len(rows), 9)
        self.assertEqual(rows[0], "addpeer      controlkey   fudge        keytype      quit         "
                                  "timeout      ")
        self.assertEqual(rows[-1], "clrtrap      exit         keyid        pstats       sysstats     ")
        self.assertEqual(sum(len(row.split()) for row in rows), 53)

    def test_every_command_has_its_help_text_and_usage_line(self):
        self.assertEqual(len(KEYWORDS), 13 + 41)
        args = [x for kw in KEYWORDS for x in ("-c", f"help {kw}")]
        r = kit.privctl(*args, "127.0.0.1")
        self.check(r, "usage.txt")
        self.assertIn("function: unconfigure existing peer assocations\n", r.stdout)
        self.assertIn("usage: showpeer [ -4|-6 ] peer_address [ peer2_addr ] [ peer3_addr ] "
                      "[ peer4_addr ]\n", r.stdout)
        self.assertIn("usage: addtrap [ -4|-6 ] address [ port ] [ interface ]\n", r.stdout)


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
