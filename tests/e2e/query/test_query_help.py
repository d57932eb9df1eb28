"""The help of both query programs from their real tables (the two tables
are separate data; only the interpreter is shared), as goldens: the column
overview (trailing blanks kept) and every command's help text and usage
line, taken from each program's own "help <keyword>" output."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402


class Help:
    """What both programs' help tests do; the subclasses name the program,
    its keywords in table order and the overview's first and last rows."""
    PROGRAM = NAME = None
    KEYWORDS = []
    ROWS = FIRST = LAST = None

    def run_program(self, *args):
        r = kit.run([self.PROGRAM, "-n"] + list(args) + ["127.0.0.1"])
        self.assertFalse(r.timed_out)
        self.assertEqual((r.status, r.stderr), (0, ""))
        return r

    def test_overview_lists_every_keyword_but_the_mark_in_sorted_columns(self):
        r = self.run_program("-c", "help")
        kit.assert_golden(self, r.stdout, self.NAME, "help.txt")
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], self.NAME + " commands:")
        rows = lines[1:-1]
        self.assertEqual((len(rows), rows[0], rows[-1]), (self.ROWS, self.FIRST, self.LAST))
        self.assertEqual(sorted(x for row in rows for x in row.split()),
                         sorted(k for k in self.KEYWORDS if k != "?"))

    def test_every_command_has_its_help_text_and_usage_line(self):
        r = self.run_program(*[x for kw in self.KEYWORDS for x in ("-c", f"help {kw}")])
        kit.assert_golden(self, r.stdout, self.NAME, "usage.txt")
        self.assertEqual(r.stdout.count("function: "), len(self.KEYWORDS))


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class VarqueryHelp(Help, unittest.TestCase):
    """Four 17-character columns, 57 keywords."""
    PROGRAM, NAME = kit.VARQUERY, "varquery"
    KEYWORDS = """? help timeout delay host poll passwd hostnames debug quit exit keyid version
    raw cooked authenticate ntpversion keytype saveconfig associations passociations
    lassociations lpassociations addvars rmvars clearvars showvars readlist rl writelist readvar
    rv writevar mreadlist mrl mreadvar mrv clocklist cl clockvar cv pstats peers lpeers opeers
    lopeers :config config-from-file mrulist ifstats reslist sysinfo kerninfo sysstats monstats
    authinfo iostats timerstats""".split()
    ROWS = 15
    FIRST = ":config          help             mrl              rl               "
    LAST = "exit             mreadvar         reslist          "

    def test_aliases_and_optional_arguments(self):
        r = self.run_program("-c", "help rv", "-c", "help clockvar")
        self.assertEqual(r.stdout,
                         "function: read system or peer variables\n"
                         "usage: rv [ assocID ] [ varname1 ] [ varname2 ] [ varname3 ]\n"
                         "function: read clock variables\n"
                         "usage: clockvar [ assocID ] [ name=value[,...] ]\n")


@unittest.skipUnless(os.path.exists(kit.PRIVCTL), "privctl not built")
class PrivctlHelp(Help, unittest.TestCase):
    """Six 13-character columns, 53 keywords."""
    PROGRAM, NAME = kit.PRIVCTL, "privctl"
    KEYWORDS = """? help timeout delay host passwd hostnames debug quit exit keyid keytype version
    listpeers peers dmpeers showpeer pstats loopinfo sysinfo sysstats memstats iostats
    timerstats addpeer addserver addrefclock broadcast unconfig enable disable reslist restrict
    unrestrict delrestrict monlist reset preset readkeys trustedkey untrustedkey authinfo traps
    addtrap clrtrap requestkey controlkey ctlstats clockstat fudge clkbug kerninfo ifstats
    ifreload""".split()
    ROWS = 9
    FIRST = "addpeer      controlkey   fudge        keytype      quit         timeout      "
    LAST = "clrtrap      exit         keyid        pstats       sysstats     "

    def test_the_family_switch_and_the_kept_typo(self):
        r = self.run_program("-c", "help showpeer", "-c", "help unconfig", "-c", "help addtrap")
        self.assertEqual(r.stdout,
                         "function: display detailed information for one or more peers\n"
                         "usage: showpeer [ -4|-6 ] peer_address [ peer2_addr ] [ peer3_addr ] "
                         "[ peer4_addr ]\n"
                         "function: unconfigure existing peer assocations\n"
                         "usage: unconfig [ -4|-6 ] peer_address [ peer2_addr ] [ peer3_addr ] "
                         "[ peer4_addr ]\n"
                         "function: configure a trap in the server\n"
                         "usage: addtrap [ -4|-6 ] address [ port ] [ interface ]\n")


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
