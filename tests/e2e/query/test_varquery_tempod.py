"""varquery's transport and printers against a real tempod (the kit's
fixture), loopback captured: mode6probe reads the system variables
(opcode 2, association 0) raw and cooked. Raw output is the final
fragment's status and the fragments' data by offset as tshark decodes the
capture; cooked output matches golden/varquery/sysvars.txt and each value
agrees with the captured item of that name."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6  # noqa: E402
from tempod_fixture import Tempod, reply_exchanges  # noqa: E402

STATUS_LINE = re.compile(r"status=([0-9a-f]{4}) leap_\w+, sync_[\w.]+, "
                         r"(?:no events|1 event|\d+ events), \w+,\Z")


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
        self.assertTrue(self.tempod.answers_mode6(), "tempod does not answer mode 6 requests")

    def test_system_variables_raw_and_cooked_agree_with_the_capture(self):
        t = self.tempod
        cap, pcap = t.capture()
        raw = t.probe("-c", "raw", "2", "0", "127.0.0.1")
        cooked = t.probe("2", "0", "127.0.0.1")
        for r in (raw, cooked):
            self.assertFalse(r.timed_out)
            self.assertEqual((r.status, r.stderr), (0, ""))
        # the capture reaches its file a while after the packets
        captured = t.captured(cap, pcap, 2)
        self.assertIsNotNone(captured, reply_exchanges(pcap))
        raw_status, raw_data = captured[-2]["status"], captured[-2]["data"].decode("latin-1")
        cooked_status, cooked_data = captured[-1]["status"], captured[-1]["data"].decode("latin-1")

        self.assertEqual(raw.stdout, "Output set to raw\nstatus=0x%04x,\n" % raw_status +
                         raw_data.replace("\r\n", "\n"))

        first, _, rest = cooked.stdout.partition("\n")
        m = STATUS_LINE.match(first)
        self.assertTrue(m, first)
        self.assertEqual(int(m.group(1), 16), cooked_status)
        kit.assert_golden(self, rest, "varquery", "sysvars.txt")
        items = dict(mode6.items(cooked_data))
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
