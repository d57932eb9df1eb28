"""tshark's mode 6 dissector as the oracle for the status word names: every
word of tests/libntp/data/status_words.txt (whose texts the unit tests check
against statustoa) is sent as a scapy-built mode 6 response, and the fields
tshark decodes must be the ones the text names."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402

from scapy.all import IP, UDP, wrpcap  # noqa: E402
from scapy.layers.ntp import NTPControl, NTPPeerStatusPacket, NTPSystemStatusPacket  # noqa: E402

LEAP = ["leap_none", "leap_add_sec", "leap_del_sec", "leap_alarm"]
SYNC = ["sync_unspec", "sync_pps", "sync_lf_radio", "sync_hf_radio", "sync_uhf_radio",
        "sync_local", "sync_ntp", "sync_other", "sync_wristwatch", "sync_telephone"]
SYS_EVENT = ["unspecified", "freq_not_set", "freq_set", "spike_detect", "freq_mode",
             "clock_sync", "restart", "panic_stop", "no_sys_peer", "leap_armed",
             "leap_disarmed", "leap_event", "clock_step", "kern", "TAI",
             "stale_leapsecond_values"]
SELECT = ["sel_reject", "sel_falsetick", "sel_excess", "sel_outlyer", "sel_candidate",
          "sel_backup", "sel_sys.peer", "sel_pps.peer"]
PEER_EVENT = [None, "mobilize", "demobilize", "unreachable", "reachable", "restart",
              "no_reply", "rate_exceeded", "access_denied", "leap_armed", "sys_peer",
              "clock_event", "bad_auth", "popcorn", "interleave_mode", "interleave_error"]
PEER_FLAGS = [("config", "conf"), ("authenable", "authenb"), ("authentic", "auth"),
              ("reach", "reach"), ("bcast", "bcast")]

SYS_FIELDS = ["ntp.ctrl.sys_status." + f for f in ("li", "clksrc", "count", "code")]
PEER_FIELDS = (["ntp.ctrl.peer_status." + f for f, _ in PEER_FLAGS] +
               ["ntp.ctrl.peer_status." + f for f in ("selection", "count", "code")])


def events(n):
    return "no events" if n == 0 else "%d event%s" % (n, "" if n == 1 else "s")


def name(table, code, prefix):
    return table[code] if code < len(table) else "%s_%d" % (prefix, code)


def flag(text):
    return text in ("1", "True", "true")


def load_fixture():
    path = os.path.join(nsrun.source_dir(), "tests/libntp/data/status_words.txt")
    rows = []
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            kind, word, text = line.rstrip("\n").split(" ", 2)
            rows.append((int(kind), int(word, 16), text))
    return rows


class StatusWordOracleTest(unittest.TestCase):
    def decode(self, packets, fields):
        with tempfile.TemporaryDirectory() as d:
            pcap = os.path.join(d, "mode6.pcap")
            wrpcap(pcap, packets)
            cmd = ["tshark", "-n", "-r", pcap, "-T", "fields"]
            for f in fields:
                cmd += ["-e", f]
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [line.split("\t") for line in r.stdout.splitlines()]

    def response(self, seq, associd, status):
        return (IP(src="127.0.0.1", dst="127.0.0.1") / UDP(sport=123, dport=40000) /
                NTPControl(response=1, op_code=2, sequence=seq, association_id=associd,
                           status_word=status))

    def test_measured_words(self):
        sys_row = self.decode([self.response(1, 0, NTPSystemStatusPacket(struct.pack("!H", 0x0615)))],
                              SYS_FIELDS)
        self.assertEqual(sys_row, [["0", "6", "1", "5"]])
        peer_row = self.decode([self.response(1, 7, NTPPeerStatusPacket(struct.pack("!H", 0x9614)))],
                               PEER_FIELDS[-3:])
        self.assertEqual(peer_row, [["6", "1", "4"]])

    def test_system_status_words(self):
        rows = [r for r in load_fixture() if r[0] == 1]
        self.assertGreater(len(rows), 3)
        packets = [self.response(i + 1, 0, NTPSystemStatusPacket(struct.pack("!H", w)))
                   for i, (_, w, _) in enumerate(rows)]
        decoded = self.decode(packets, SYS_FIELDS)
        self.assertEqual(len(decoded), len(rows))
        for (_, word, text), fields in zip(rows, decoded):
            li, src, cnt, code = (int(x) for x in fields)
            want = ", ".join([LEAP[li], name(SYNC, src, "sync"), events(cnt), SYS_EVENT[code]])
            self.assertEqual(text, want, "word 0x%04x" % word)

    def test_peer_status_words(self):
        rows = [r for r in load_fixture() if r[0] == 2]
        self.assertGreater(len(rows), 3)
        packets = [self.response(i + 1, 100 + i, NTPPeerStatusPacket(struct.pack("!H", w)))
                   for i, (_, w, _) in enumerate(rows)]
        decoded = self.decode(packets, PEER_FIELDS)
        self.assertEqual(len(decoded), len(rows))
        for (_, word, text), fields in zip(rows, decoded):
            flags = [short for (_, short), v in zip(PEER_FLAGS, fields[:5]) if flag(v)]
            sel, cnt, code = (int(x) for x in fields[5:])
            items = [", ".join(flags), SELECT[sel], events(cnt)]
            if code:
                items.append(PEER_EVENT[code])
            self.assertEqual(text, ", ".join(items), "word 0x%04x" % word)


if __name__ == "__main__":
    unittest.main()
