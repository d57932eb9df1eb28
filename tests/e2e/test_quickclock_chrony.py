"""quickclock against chrony (198.18.0.2, fd00::2; "local stratum 3", keys
1 MD5 and 2 SHA1): result lines on both families, signed requests on the
wire (tshark, MACs checked with hashlib) and chrony's signed replies, a key
chrony lacks, the request's fields with the version from an option file,
the environment and the command line, and the reserved port."""
import hashlib
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import scenario  # noqa: E402
from quickclock_e2e import KEYS, QUICKCLOCK, set_up_class, write_lines  # noqa: E402

LINE4 = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \(\+0000\) [+-]\d+\.\d{6} "
                   r"\+/- \d+\.\d{6} 198\.18\.0\.2 s3$")
LINE6 = re.compile(LINE4.pattern.replace(r"198\.18\.0\.2", "fd00::2"))
FIELDS = ["frame.time_epoch", "ip.dst", "ipv6.dst", "udp.srcport", "udp.payload",
          "ntp.flags.li", "ntp.flags.vn", "ntp.flags.mode", "ntp.stratum", "ntp.ppoll",
          "ntp.keyid", "ntp.mac"]
SECRETS = {1: ("md5", b"abcdefgh"),
           2: ("sha1", bytes.fromhex("0102030405060708090a0b0c0d0e0f1011121314"))}
# holds 198.18.0.3:123 without SO_REUSEADDR until killed
HOLDER = ("import socket, sys, time; "
          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('198.18.0.3', 123)); "
          "open(sys.argv[1], 'w').close(); time.sleep(60)")


@unittest.skipUnless(os.path.exists(QUICKCLOCK), "quickclock not built")
class AgainstChrony(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        set_up_class(cls, "chrony")
        scenario.chrony_server(cls.cli, cls.srv)
        cls.keys = cls.cli.path("keys")
        write_lines(cls.keys, KEYS)

    def capture(self, name):
        pcap = self.cli.path(name + ".pcap")
        return scenario.capture_probed(self.cli, pcap, self.dev, scenario.SERVER4), pcap

    def requests(self, cap, pcap, count):
        """The captured requests but the probes, once count are there
        (bounded), then the capture ends."""
        return scenario.client_requests(cap, pcap, FIELDS, count)

    def test_result_lines_on_both_families(self):
        for args, pattern in ((["-t", "2", "198.18.0.2"], LINE4), (["-6", "fd00::2"], LINE6)):
            with self.subTest(args=args):
                r = self.qc.run(args)
                self.assertEqual(r.status, 0, r.text())
                self.assertEqual(len(r.results()), 1, r.text())
                self.assertRegex(r.results()[0], pattern)
                self.assertIn(r.results()[0], r.log)

    def test_signed_requests_and_chronys_signed_replies(self):
        cap, pcap = self.capture("macs")
        for key in (1, 2):
            r = self.qc.run(["-a", str(key), "-k", self.keys, "198.18.0.2"])
            self.assertEqual(r.status, 0, r.text())
            self.assertEqual(len(r.results()), 1, r.text())
        rows = self.requests(cap, pcap, 2)
        self.assertEqual(len(rows), 2, rows)
        for row, key, size in zip(rows, (1, 2), (68, 72)):
            payload = bytes.fromhex(row["udp.payload"])
            self.assertEqual(len(payload), size)
            self.assertEqual(row["ntp.keyid"], f"{key:08x}")
            digest, secret = SECRETS[key]
            self.assertEqual(row["ntp.mac"], hashlib.new(digest, secret + payload[:48]).hexdigest())

    def test_a_key_chrony_lacks_gets_no_answer(self):
        # a request leaving in a later second than the start may miss its
        # time-out line (whole-second ages): one more run then
        for attempt in range(3):
            r = self.qc.run(["-a", "7", "-k", self.keys, "-t", "2", "198.18.0.2"])
            self.assertEqual(r.status, 0, r.text())
            self.assertEqual(r.results(), [], r.text())
            if "198.18.0.2 no UCST response after 2 seconds" in r.stdout:
                break
        else:
            self.fail(r.text())

    def test_request_fields_and_the_version_from_files_environment_and_command_line(self):
        cap, pcap = self.capture("versions")
        d = self.qc.directory("versions")
        write_lines(os.path.join(d, ".ntprc"), ["[QUICKCLOCK]", "ntpversion 3"])
        runs = [({}, []), ({"QUICKCLOCK_NTPVERSION": "2"}, []),
                ({"QUICKCLOCK_NTPVERSION": "2"}, ["-o", "4"])]
        for env, args in runs:
            r = self.qc.run(args + ["198.18.0.2"], directory=d, env=env)
            self.assertEqual(r.status, 0, r.text())
        rows = self.requests(cap, pcap, 3)
        self.assertEqual([row["ntp.flags.vn"] for row in rows], ["3", "2", "4"], rows)
        for row in rows:
            payload = bytes.fromhex(row["udp.payload"])
            self.assertEqual(len(payload), 48)
            self.assertEqual((row["ntp.flags.li"], row["ntp.flags.mode"], row["ntp.stratum"],
                              row["ntp.ppoll"]), ("3", "3", "0", "8"), row)
            self.assertEqual(payload[3:40], bytes(37), row)
            frac = int.from_bytes(payload[44:48], "big")
            u = round(frac * 10**6 / 2**32)
            self.assertTrue(any((v * 2**32 + 500000) // 10**6 == frac
                                for v in (u - 1, u, u + 1) if 0 <= v < 10**6), row)

    def test_the_reserved_port(self):
        cap, pcap = self.capture("port")
        r = self.qc.run(["-r", "198.18.0.2"])
        self.assertEqual(r.status, 0, r.text())
        rows = self.requests(cap, pcap, 1)
        self.assertEqual([row["udp.srcport"] for row in rows], ["123"], rows)

        ready = self.cli.path("holder.ready")
        holder = self.cli.start(["/usr/bin/python3", "-c", HOLDER, ready], model=False)
        self.assertTrue(netns.wait_for(lambda: os.path.exists(ready), 10), holder.output())
        r = self.qc.run(["-r", "198.18.0.2"])
        holder.stop()
        self.assertEqual(r.status, 1, r.text())
        self.assertIn("open_sockets: bind(sock4) failed: Address already in use", r.stderr)


if __name__ == "__main__":
    unittest.main()
