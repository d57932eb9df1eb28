"""varquery's transport and printers against a real tempod (the kit's
fixture), loopback captured: mode6probe reads the system variables
(opcode 2, association 0) raw and cooked. Raw output is the final
fragment's status and the fragments' data by offset as tshark decodes the
capture; cooked output matches golden/varquery/sysvars.txt and each value
agrees with the captured item of that name.

Skipped while tempod does not answer mode 6 requests."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6_wire as wire  # noqa: E402
import scenario  # noqa: E402
from tempod_fixture import NOT_ANSWERING, Tempod  # noqa: E402

FIELDS = ["ntp.ctrl.flags2.r", "ntp.ctrl.sequence", "ntp.ctrl.status", "ntp.ctrl.offset",
          "ntp.ctrl.count", "ntp.ctrl.flags2.more", "udp.payload"]
STATUS_LINE = re.compile(r"status=([0-9a-f]{4}) leap_\w+, sync_[\w.]+, "
                         r"(?:no events|1 event|\d+ events), \w+,\Z")


def truth(value):
    return value in ("1", "True", "true")


def exchanges(pcap):
    """The captured mode 6 exchanges in order: (status of the final fragment,
    the reassembled data) per request, from tshark's fields."""
    out = []
    for row in scenario.ntp_rows(pcap, "ntp.flags.mode == 6", FIELDS):
        row = dict(zip(FIELDS, row + [""] * (len(FIELDS) - len(row))))
        if not truth(row["ntp.ctrl.flags2.r"]):
            out.append({"status": None, "frags": {}})
            continue
        payload = bytes.fromhex(row["udp.payload"].replace(":", ""))
        offset, count = int(row["ntp.ctrl.offset"]), int(row["ntp.ctrl.count"])
        ex = out[-1]
        ex["frags"][offset] = payload[12:12 + count]
        if not truth(row["ntp.ctrl.flags2.more"]):
            ex["status"] = int(row["ntp.ctrl.status"], 0)
    return [(ex["status"], b"".join(ex["frags"][o] for o in sorted(ex["frags"])).decode("latin-1"))
            for ex in out]


def cooked_items(text, names):
    """The value printed for each name: the text after "name=" up to the next
    item (", word=" or the line end)."""
    flat = text.replace(",\n", ", ")
    found = {}
    for name in names:
        m = re.search(r"(?:^|, )" + re.escape(name) + r"=(.*?)(?=, [\w.]+=|\n|$)", flat, re.M)
        if m:
            found[name] = m.group(1)
    return found


@unittest.skipUnless(os.path.exists(kit.MODE6PROBE), "mode6probe not built")
class AgainstTempod(unittest.TestCase):
    def setUp(self):
        kit.nsrun.refuse_if_clock_capable()
        self.tmp = tempfile.TemporaryDirectory(prefix="query-tempod-")
        self.addCleanup(self.tmp.cleanup)
        self.tempod = Tempod(self.tmp.name)
        self.addCleanup(self.tempod.close)
        if not self.tempod.answers_mode6():
            self.skipTest(NOT_ANSWERING)

    def test_system_variables_raw_and_cooked_agree_with_the_capture(self):
        t = self.tempod
        pcap = t.host.path("lo.pcap")
        cap = scenario.capture_to(t.host, pcap, "lo")
        # "Capturing on" comes before the capture has started
        self.assertTrue(t.net.wait_for(lambda: "Capture started" in cap.output()[1], 30))
        raw = t.probe("-c", "raw", "2", "0", "127.0.0.1")
        cooked = t.probe("2", "0", "127.0.0.1")
        # the capture file holds the replies once tshark has flushed them
        t.net.wait_for(lambda: len([e for e in exchanges(pcap) if e[0] is not None]) >= 2, 15,
                       0.2)
        cap.stop()
        for r in (raw, cooked):
            self.assertFalse(r.timed_out)
            self.assertEqual((r.status, r.stderr), (0, ""))
        (raw_status, raw_data), (cooked_status, cooked_data) = exchanges(pcap)[-2:]

        self.assertEqual(raw.stdout, "Output set to raw\nstatus=0x%04x,\n" % raw_status +
                         raw_data.replace("\r\n", "\n"))

        first, _, rest = cooked.stdout.partition("\n")
        m = STATUS_LINE.match(first)
        self.assertTrue(m, first)
        self.assertEqual(int(m.group(1), 16), cooked_status)
        kit.assert_golden(self, rest, "varquery", "sysvars.txt")
        items = dict(wire.split_items(cooked_data))
        printed = cooked_items(rest, items)
        self.assertEqual(set(printed), set(items))
        for name, value in items.items():
            with self.subTest(name=name):
                if name == "leap":
                    self.assertEqual(printed[name], format(int(value), "02b"))
                elif name in ("reftime", "clock"):
                    self.assertTrue(value.startswith("0x"), value)
                    self.assertTrue(printed[name].startswith(value[2:] + "  "), printed[name])
                else:
                    self.assertEqual(printed[name], value)


if __name__ == "__main__":
    unittest.main()
