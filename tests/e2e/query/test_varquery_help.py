"""varquery's help from its real tables, as goldens: the column overview
(four 17-character columns, trailing blanks kept) and every command's help
text and usage line."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402

KEYWORDS = """? help timeout delay host poll passwd hostnames debug quit exit keyid version raw
cooked authenticate ntpversion keytype saveconfig associations passociations lassociations
lpassociations addvars rmvars clearvars showvars readlist rl writelist readvar rv writevar
mreadlist mrl mreadvar mrv clocklist cl clockvar cv pstats peers lpeers opeers lopeers :config
config-from-file mrulist ifstats reslist sysinfo kerninfo sysstats monstats authinfo iostats
timerstats""".split()


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Help(unittest.TestCase):
    def check(self, run, golden):
        self.assertFalse(run.timed_out)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        kit.assert_golden(self, run.stdout, "varquery", golden)

    def test_overview_lists_57_keywords_in_sorted_columns(self):
        r = kit.varquery("-c", "help", "127.0.0.1")
        self.check(r, "help.txt")
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], "varquery commands:")
        rows = lines[1:-1]
        self.assertEqual(len(rows), 15)
        self.assertEqual(rows[0], ":config          help             mrl              rl               ")
        self.assertEqual(rows[-1], "exit             mreadvar         reslist          ")
        self.assertEqual(sum(len(row.split()) for row in rows), 57)

    def test_every_command_has_its_help_text_and_usage_line(self):
        self.assertEqual(len(KEYWORDS), 58)
        args = [x for kw in KEYWORDS for x in ("-c", f"help {kw}")]
        r = kit.varquery(*args, "127.0.0.1")
        self.check(r, "usage.txt")
        self.assertIn("function: read system or peer variables\n"
                      "usage: rv [ assocID ] [ varname1 ] [ varname2 ] [ varname3 ]\n", r.stdout)
        self.assertIn("usage: clockvar [ assocID ] [ name=value[,...] ]\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
