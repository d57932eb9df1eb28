"""varquery against a real tempod (the kit's fixture with its orphan):
the association tables, the billboards and the summaries, lo captured,
each printout compared with an independent decode of the same capture
(tshark's fields of the association list; the reply items as
tests/e2e/mode6.py splits them from tshark's udp.payload).

The queried daemon has two servers: the orphan 198.18.0.2 (iburst), which
becomes its system peer, and 198.18.0.9 on the link, which never answers.
What needs the daemon's peer variables skips while it sends none."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6  # noqa: E402
import scenario  # noqa: E402
from tempod_fixture import ORPHAN, SILENT, TempodCase  # noqa: E402

NO_PEER_VARIABLES = "tempod sends no peer variables yet"
STATUS_FORMAT = "%3d %5u  %04x   %3.3s  %4s  %4.4s %9.9s %11s %2lu"
CONDITIONS = ["reject", "falsetick", "excess", "outlyer", "candidate", "backup", "sys.peer",
              "pps.peer"]
EVENTS = ["", "mobilize", "demobilize", "unreachable", "reachable", "restart", "no_reply",
          "rate_exceeded", "access_denied", "leap_armed", "sys_peer", "clock_alarm"]
PEER_FIELDS = ["ntp.ctrl.flags2.r", "ntp.ctrl.flags2.opcode", "ntp.ctrl.associd",
               "ntp.ctrl.peer_status.config", "ntp.ctrl.peer_status.authenable",
               "ntp.ctrl.peer_status.authentic", "ntp.ctrl.peer_status.reach",
               "ntp.ctrl.peer_status.bcast", "ntp.ctrl.peer_status.selection",
               "ntp.ctrl.peer_status.count", "ntp.ctrl.peer_status.code"]
MODES = ["unspec", "sym_active", "sym_passive", "client", "server", "broadcast", "control",
         "private", "bclient"]
# the label width of each summary, the first value column less two
LABEL_WIDTH = {"sysinfo": 18, "kerninfo": 21, "sysstats": 22, "monstats": 20, "iostats": 22,
               "timerstats": 19, "authinfo": 17, "pstats": 21}


def number(text):
    return int(text, 0) if text not in ("True", "False") else int(text == "True")


def tshark_status_words(pcap):
    """(association ID, status word) pairs of each association list reply,
    the word put together from tshark's peer status fields."""
    out = []
    for row in scenario.ntp_rows(pcap, "ntp.flags.mode == 6 && ntp.ctrl.flags2.opcode == 1",
                                 PEER_FIELDS):
        row = dict(zip(PEER_FIELDS, row + [""] * (len(PEER_FIELDS) - len(row))))
        if row["ntp.ctrl.flags2.r"] not in ("1", "True"):
            continue
        cols = {k: [number(v) for v in row[k].split(",") if v] for k in PEER_FIELDS[3:]}
        ids = [number(v) for v in row["ntp.ctrl.associd"].split(",")][1:]  # the header's first
        words = []
        for i, assid in enumerate(ids):
            c = {k.rsplit(".", 1)[1]: v[i] for k, v in cols.items()}
            words.append((assid, c["config"] << 15 | c["authenable"] << 14 |
                          c["authentic"] << 13 | c["reach"] << 12 | c["bcast"] << 11 |
                          c["selection"] << 8 | c["count"] << 4 | c["code"]))
        out.append(words)
    return out


def status_row(index, assid, status):
    """A status table row from the word, by the table's rules."""
    statval = status >> 8
    if statval & 0x08:
        reach, auth = "none", "yes" if statval & 0x40 else "none"
    else:
        reach = "yes" if statval & 0x10 else "no"
        auth = ("ok " if statval & 0x20 else "bad") if statval & 0x40 else "none"
    event = status & 0xf
    return (STATUS_FORMAT % (index, assid, status, "yes" if statval & 0x80 else "no", reach, auth,
                             CONDITIONS[statval & 7], EVENTS[event] if event < 12 else "",
                             (status >> 4) & 0xf)).rstrip()


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class AgainstTempodPeers(TempodCase):
    LINES = ["server %s iburst" % ORPHAN, "server %s" % SILENT]
    ORPHAN = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        log = lambda: scenario.read(cls.t.log)  # noqa: E731
        # association IDs by address, from the daemon's mobilize events
        ids = lambda: dict(re.findall(r"(\S+) 8011 81 mobilize assoc (\d+)", log()))  # noqa: E731
        cls.t.net.wait_for(lambda: len(ids()) == 2, 30)
        cls.ids = {a: int(i) for a, i in ids().items()}
        # the orphan becomes the system peer (its sys_peer event)
        cls.synced = cls.t.net.wait_for(
            lambda: re.search(r"%s 9\w\w\w 8a sys_peer" % re.escape(ORPHAN), log()), 120, 0.5)

    def test_association_tables_agree_with_the_capture(self):
        t = self.t
        self.assertTrue(self.synced, scenario.read(t.log)[-2000:])
        cap, pcap = t.capture()
        r = self.varquery("associations", "lassociations")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertIsNotNone(t.captured(cap, pcap, 2))
        lists = tshark_status_words(pcap)
        self.assertEqual(len(lists), 2)
        head = ["", "ind assid status  conf reach auth condition  last_event cnt", "=" * 59]
        expected = []
        for words, showall in zip(lists, (False, True)):
            expected += head + [status_row(i + 1, assid, st) for i, (assid, st)
                                in enumerate(sorted(words))
                                if showall or st & 0x9000]
        self.assertEqual(r.stdout.splitlines(), expected)
        byid = {assid: st for assid, st in lists[1]}
        orphan, silent = byid[self.ids[ORPHAN]], byid[self.ids[SILENT]]
        self.assertEqual((orphan & 0x8000, orphan & 0x1000, (orphan >> 8) & 7), (0x8000, 0x1000, 6))
        self.assertEqual(silent & 0x1000, 0)
        rows = {int(line.split()[1]): line for line in r.stdout.splitlines()[-2:]}
        self.assertIn("   yes   yes  none  sys.peer", rows[self.ids[ORPHAN]])
        self.assertIn("   yes    no  none", rows[self.ids[SILENT]])

    def test_billboards_agree_with_the_capture(self):
        t = self.t
        if t.sends_no_peer_variables(self.ids[ORPHAN]):
            self.skipTest(NO_PEER_VARIABLES)
        cap, pcap = t.capture()
        r = self.varquery("peers", "opeers")
        self.assertEqual((r.status, r.stderr), (0, ""))
        replies = t.captured(cap, pcap, 6)
        self.assertIsNotNone(replies)
        peers, opeers = r.stdout.split("     remote           local")
        kit.assert_golden(self, peers, "varquery", "tempod_peers.txt")
        kit.assert_golden(self, "     remote           local" + opeers, "varquery",
                          "tempod_opeers.txt")
        # each line's columns are the captured items of its association
        reads = [dict(mode6.items(x["data"].decode("latin-1"))) for x in replies
                 if x["opcode"] == mode6.OP_READVAR]
        # both billboards: remote, refid or local, st, t, when, poll, reach, ...
        lines = peers.splitlines()[2:] + opeers.splitlines()[2:]
        self.assertEqual(len(lines), len(reads))
        for line, items in zip(lines, reads):
            with self.subTest(line=line):
                fields = line[1:].split()
                self.assertEqual(line[1:16].rstrip(), items["srcadr"].split(":")[0][:15])
                self.assertEqual(int(fields[2]), int(items["stratum"]))
                self.assertEqual(fields[6], "%o" % int(items["reach"], 0))

    def test_summaries_agree_with_the_capture(self):
        t = self.t
        commands = ["sysinfo", "kerninfo", "sysstats", "monstats", "iostats", "timerstats",
                    "authinfo"]
        if not t.sends_no_peer_variables(self.ids[ORPHAN]):
            commands.append("pstats %d" % self.ids[ORPHAN])
        cap, pcap = t.capture()
        r = self.varquery(*commands)
        self.assertEqual((r.status, r.stderr), (0, ""))
        replies = t.captured(cap, pcap, len(commands))
        self.assertIsNotNone(replies)
        blocks = self.blocks(r.stdout, commands)
        for cmd, block, reply in zip(commands, blocks, replies):
            with self.subTest(cmd=cmd):
                self.check_summary(cmd.split()[0], block, reply)

    @staticmethod
    def blocks(text, commands):
        """The printout split by command (each ends where the next begins)."""
        lines, at = text.splitlines(), 0
        firsts = {"sysinfo": "associd=0 ", "kerninfo": "associd=0 ", "sysstats": "uptime:",
                  "monstats": "enabled:", "iostats": "time since reset:     ",
                  "timerstats": "time since reset:  ", "authinfo": "time since reset:",
                  "pstats": "associd="}
        starts = []
        for cmd in commands:
            while not lines[at].startswith(firsts[cmd.split()[0]]):
                at += 1
            starts.append(at)
            at += 1
        return [lines[a:b] for a, b in zip(starts, starts[1:] + [len(lines)])]

    def check_summary(self, cmd, block, reply):
        """Each printed value is the captured item of its row as the row's
        type prints it; the rows are the names the request asked for, in
        its order (an address in two variables, NAMEadr and NAMEport, is one
        row; a text the reply lacks prints no row)."""
        items = {k: v for k, v in mode6.items(reply["data"].decode("latin-1")) if v is not None}
        if block[0].startswith("associd="):
            self.assertEqual(int(block[0].split()[1][7:], 16), reply["status"])
            block = block[1:]
        width = LABEL_WIDTH[cmd] + 2
        for line in block:
            self.assertEqual(line[width - 2:width], "  ", line)
        expected = []
        for name in reply["request"].decode().split(","):
            value = items.get(name)
            if name.endswith("port") and name[:-4] + "adr" in items:
                continue
            if name.endswith("adr") and name != "peeradr":
                port = items.get(name[:-3] + "port", "0")
                addr = items.get(name, "0.0.0.0")
                expected.append(("[%s]:%s" if ":" in addr else "%s:%s") % (addr, port))
            elif name == "peeradr":
                expected.append(value or "0.0.0.0:0")
            elif name == "reftime":
                expected.append((value or "0x00000000.00000000")[2:] + "  ")
            elif value is None:
                continue
            elif name == "peermode":
                expected.append(MODES[int(value)])
            elif name == "leap":
                expected.append(format(int(value) & 3, "02b"))
            else:
                expected.append(mode6.unquote(value))
        values = [line[width:] for line in block]
        self.assertEqual(len(values), len(expected), (values, expected))
        for got, want in zip(values, expected):
            if want.endswith("  "):
                self.assertTrue(got.startswith(want), (got, want))
            else:
                self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
