"""privctl's configuration requests against a real tempod (the kit's mode 7
fixture in its own netns.Net), signed with the daemon's request key, each
change read back by the matching display. Servers added are addresses that
cannot route out of the daemon's namespace; system flags are not changed
here (only the fake server gets those). A test whose requests the daemon
answers "not implemented" skips with the request codes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode7_wire as w  # noqa: E402
from tempod_fixture import Mode7Case  # noqa: E402

# commands and their requests, refused when unsigned ("addserver" is not
# among them: an unsigned 192-octet request has no room behind its
# 168-octet item for a MAC, which the daemon answers with a format error)
UNSIGNED = [
    ("unconfig 192.0.2.1", w.REQ_UNCONFIG),
    ("preset 192.0.2.1", w.REQ_RESET_PEER),
    ("reset io", w.REQ_RESET_STATS),
    ("restrict 10.0.0.0 255.255.0.0 noquery", w.REQ_RESADDFLAGS),
    ("unrestrict 10.0.0.0 255.255.0.0 noquery", w.REQ_RESSUBFLAGS),
    ("delrestrict 10.0.0.0 255.255.0.0", w.REQ_UNRESTRICT),
    ("readkeys", w.REQ_REREAD_KEYS),
    ("trustedkey 5", w.REQ_TRUSTKEY),
    ("untrustedkey 5", w.REQ_UNTRUSTKEY),
    ("addtrap 127.0.0.1 2000", w.REQ_ADD_TRAP),
    ("clrtrap 127.0.0.1 2000", w.REQ_CLR_TRAP),
    ("requestkey 3", w.REQ_REQUEST_KEY),
    ("controlkey 3", w.REQ_CONTROL_KEY),
    ("fudge 127.127.20.0 flags 1", w.REQ_SET_CLKFUDGE),
    ("ifreload", w.REQ_IF_RELOAD),
]


@unittest.skipUnless(os.path.exists(kit.PRIVCTL), "privctl not built")
class ConfigurationAgainstTempod(Mode7Case):
    REQUESTS = [code for _, code in UNSIGNED] + [w.REQ_CONFIG, w.REQ_PEER_LIST,
                                                 w.REQ_GET_RESTRICT, w.REQ_TRAPS]

    def done(self, *commands):
        r = self.privctl(*commands)
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "done!\n" * len(commands), ""))

    def test_an_association_comes_and_goes(self):
        self.needs(w.REQ_CONFIG, w.REQ_UNCONFIG, w.REQ_PEER_LIST)
        self.done("addserver 192.0.2.10")
        self.assertIn("client    192.0.2.10", self.privctl("listpeers").stdout.splitlines())
        self.done("unconfig 192.0.2.10")
        self.assertNotIn("192.0.2.10", self.privctl("listpeers").stdout)

    def test_a_restriction_is_listed_and_deleted(self):
        self.needs(w.REQ_RESADDFLAGS, w.REQ_UNRESTRICT, w.REQ_GET_RESTRICT)
        self.done("restrict 10.0.0.0 255.255.0.0 noquery nomodify")
        lines = self.privctl("reslist").stdout.splitlines()
        self.assertIn("10.0.0.0        255.255.0.0             0  noquery, nomodify", lines)
        self.done("delrestrict 10.0.0.0 255.255.0.0")
        r = self.privctl("delrestrict 10.0.0.0 255.255.0.0")
        self.assertEqual((r.stdout, r.stderr), ("", "***Server reports data not found\n"))
        self.assertNotIn("10.0.0.0 ", self.privctl("reslist").stdout)

    def test_a_trap_is_set_and_cleared(self):
        self.needs(w.REQ_ADD_TRAP, w.REQ_CLR_TRAP, w.REQ_TRAPS)
        self.done("addtrap 127.0.0.1 2000")
        lines = self.privctl("traps").stdout.splitlines()
        at = lines.index("address 127.0.0.1, port 2000")
        self.assertTrue(lines[at + 1].endswith("configured"), lines[at + 1])
        self.done("clrtrap 127.0.0.1 2000")
        self.assertNotIn("port 2000", self.privctl("traps").stdout)

    def test_counters_and_the_control_key(self):
        self.needs(w.REQ_RESET_STATS, w.REQ_CONTROL_KEY)
        self.done("reset io sys", "controlkey 1")

    def test_key_file_and_trusted_keys(self):
        self.needs(w.REQ_REREAD_KEYS, w.REQ_TRUSTKEY, w.REQ_UNTRUSTKEY)
        self.done("readkeys", "trustedkey 5", "untrustedkey 5")

    def test_interface_rescan_prints_the_interface_list(self):
        self.needs(w.REQ_IF_RELOAD)
        r = self.privctl("ifreload")
        self.assertEqual((r.status, r.stderr), (0, ""))
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["#", "A", "Address/Mask/Broadcast", "T", "E",
                                            "IF", "name", "Flg", "TL", "#M", "recv", "sent",
                                            "drop", "S", "PC", "uptime"])
        self.assertEqual(lines[1], "=" * 114)
        self.assertTrue(any(line.split()[2:3] == ["127.0.0.1"] for line in lines[2:]), lines)

    def test_fudge_of_a_clock_that_is_not_there(self):
        self.needs(w.REQ_SET_CLKFUDGE)
        r = self.privctl("fudge 127.127.20.0 flags 1")
        self.assertEqual((r.stdout, r.stderr), ("", "***Server reports data not found\n"))

    def test_unsigned_changes_are_refused(self):
        answered = [cmd for cmd, code in UNSIGNED if code not in self.unimplemented]
        if not answered:
            self.skipTest("tempod implements none of these requests yet")
        r = self.privctl("keyid 0", *answered)
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (0, "", "***Permission denied\n" * len(answered)))


if __name__ == "__main__":
    unittest.main()
