"""varquery's summary displays against the fake mode 6 server: every label
of the eight tables with its trailing blanks (a golden), the variables
each asks for, the status line of sysinfo, kerninfo and pstats, and rows
the server leaves out or sends malformed."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
from fake_mode6 import FakeServer, ntp_hex, ntp_seconds, variables  # noqa: E402

COMMANDS = ["sysinfo", "kerninfo", "sysstats", "monstats", "iostats", "timerstats", "authinfo",
            "pstats 7"]
TEXT_NAMES = {
    "sysinfo": "stratum precision rootdelay rootdisp refid sys_jitter clk_jitter clk_wander "
               "bcastdelay authdelay",
    "kerninfo": "koffset kfreq kmaxerr kesterr kstflags ktimeconst kprecis kfreqtol kppsfreq "
                "kppsstab kppsjitter kppscalibdur kppscalibs kppsjitexc kppsstbexc kppscaliberrs",
    "sysstats": "ss_uptime ss_reset ss_received ss_thisver ss_oldver ss_badformat ss_badauth "
                "ss_declined ss_restricted ss_limited ss_kodsent ss_processed",
    "monstats": "mru_enabled mru_depth mru_deepest mru_maxdepth mru_mindepth mru_maxage mru_mem "
                "mru_maxmem",
    "iostats": "iostats_reset total_rbuf free_rbuf used_rbuf rbuf_lowater io_dropped io_ignored "
               "io_received io_sent io_sendfailed io_wakeups io_goodwakeups",
    "timerstats": "timerstats_reset timer_overruns timer_xmts",
    "authinfo": "authreset authkeys authfreek authklookups authknotfound authkuncached "
                "authkexpired authencrypts authdecrypts",
    "pstats": "timerec timer timereach sent received badauth bogusorg oldpkt seldisp selbroken "
              "candidate",
}
NOW = ntp_seconds(kit.EPOCH)


def system_text(drop=(), extra=()):
    """Every system variable of the tables: text ones numbered (kstflags a
    quoted text), the others typed; names in drop left out."""
    names = " ".join(v for k, v in TEXT_NAMES.items() if k != "pstats").split()
    items = ["%s=%d" % (n, i) for i, n in enumerate(names) if n != "kstflags"]
    items += ['kstflags="pll nano"', "peeradr=198.51.100.7:123", "peermode=4", "leap=3",
              "reftime=%s" % ntp_hex(NOW - 64)] + list(extra)
    return ", ".join(i for i in items if i.split("=")[0] not in drop)


PEER_TEXT = ", ".join(["srcadr=198.51.100.7", "srcport=123", "dstadr=2001:db8::2",
                       "dstport=12345"] +
                      ["%s=%d" % (n, 100 + i) for i, n in enumerate(TEXT_NAMES["pstats"].split())])


def fake(sys_text=None):
    return FakeServer("127.0.0.1", script=variables({
        0: (0x0615, sys_text or system_text()), 7: (0x9614, PEER_TEXT)}))


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Summaries(unittest.TestCase):
    def test_every_label_and_the_variables_asked_for(self):
        with fake() as server:
            r = kit.varquery(*[x for c in COMMANDS for x in ("-c", c)], "127.0.0.1")
        self.assertEqual(r.stderr, "")
        kit.assert_golden(self, r.stdout, "varquery", "summaries.txt")
        asked = [(q.associd, q.data.decode().split(",")) for q in server.requests]
        self.assertEqual(asked[0], (0, ["peeradr", "peermode", "leap"] +
                                    TEXT_NAMES["sysinfo"].split()[:5] + ["reftime"] +
                                    TEXT_NAMES["sysinfo"].split()[5:]))
        for (assoc, names), cmd in zip(asked[1:7], COMMANDS[1:7]):
            self.assertEqual((assoc, names), (0, TEXT_NAMES[cmd].split()))
        self.assertEqual(asked[7], (7, ["srcadr", "srcport", "dstadr", "dstport"] +
                                    TEXT_NAMES["pstats"].split()))

    def test_rows_left_out_or_malformed(self):
        text = system_text(drop=("stratum", "refid", "peeradr", "reftime", "peermode"),
                           extra=("leap=x",))
        with fake(text):
            r = kit.varquery("-c", "sysinfo", "127.0.0.1")
        lines = r.stdout.splitlines()
        labels = [line[:18] for line in lines[1:]]
        self.assertNotIn("stratum:          ", labels)
        self.assertNotIn("reference ID:     ", labels)
        self.assertNotIn("system peer mode: ", labels)
        # address and time stamp rows print all the same
        self.assertIn("system peer:        0.0.0.0:0", lines)
        self.assertIn("reference time:     00000000.00000000  Thu, Feb  7 2036  6:28:16.000",
                      lines)
        self.assertIn("leap indicator:     x?", lines)

        with fake(system_text(extra=("peeradr=nowhere",))):
            r = kit.varquery("-c", "sysinfo", "127.0.0.1")
        self.assertEqual(r.stderr, "malformed peeradr=nowhere\n")
        self.assertIn("system peer:        0.0.0.0:0", r.stdout.splitlines())


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
