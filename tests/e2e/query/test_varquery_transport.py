"""varquery's mode 6 transport against the scripted fake server (through
tests/tools/mode6probe, which sends one request by doquery and prints the
reply by printvars): time-outs and the one resend, the server prefix with
several hosts, MACs as the server checks them with hashlib, key prompts
without a terminal, and replies printed raw and cooked byte for byte."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6_wire as wire  # noqa: E402
from fake_mode6 import FakeServer, answer, datagrams, silence  # noqa: E402

SECRET = kit.TEST_SECRET.encode()
KEYS = {1: wire.Key(1, "md5", SECRET), 2: wire.Key(2, "sha1", SECRET)}
READVAR = str(wire.OP_READVAR)

# System variables as a server might send them, with octets no daemon sends.
SYSVARS = ('version="tempod 0.1.0 (fake)", processor="x86_64", leap=3, stratum=16,\r\n'
           'precision=-20, rootdelay=0.000, rootdisp=1.500, refid=INIT,\r\n'
           'reftime=0x00000000.00000000, clock=0xe9a5f2d0.80000000, peer=0, tc=3,\r\n'
           'mintc=3, offset=+0.000000, frequency=-12.500, sys_jitter=0.000000,\r\n'
           'clk_jitter=0.001, clk_wander=0.000, reach=0xff, flash=0x14,\r\n'
           'filtdelay= 0.50 1.25 0.75, srcadr=198.51.100.7, dstadr=2001:db8::5,\r\n'
           'hostile="\x1b[2J\x00\x81", bare, leap2=7')


@unittest.skipUnless(os.path.exists(kit.MODE6PROBE), "mode6probe not built")
class Transport(unittest.TestCase):
    def probe(self, *args, hosts=("127.0.0.1",), **kw):
        r = kit.probe(*args, READVAR, "0", *hosts, **kw)
        self.assertFalse(r.timed_out, r.stdout + r.stderr)
        return r

    def test_silence_is_asked_once_more_with_the_same_sequence(self):
        with FakeServer("127.0.0.1", script=silence()) as server:
            r = self.probe("-c", "timeout 300")
            reqs = server.wait(2, 5)
        self.assertIsNotNone(reqs)
        self.assertEqual(len(server.requests), 2)
        self.assertEqual(reqs[0].sequence, reqs[1].sequence)
        self.assertAlmostEqual(reqs[1].arrival - reqs[0].arrival, 0.3, delta=0.2)
        self.assertEqual(r.stderr, "127.0.0.1: timed out, nothing received\n***Request timed out\n")
        self.assertEqual(r.status, 1)

    def test_incomplete_reply_is_asked_once_more_with_the_next_sequence(self):
        text = "a=1, b=2, " * 20
        with FakeServer("127.0.0.1", script=answer(text, size=100, only=[0])) as server:
            r = self.probe("-c", "timeout 300")
            reqs = server.wait(2, 10)
        self.assertEqual(len(server.requests), 2)
        self.assertEqual(reqs[1].sequence, reqs[0].sequence + 1)
        self.assertAlmostEqual(reqs[1].arrival - reqs[0].arrival, 3.0, delta=0.5)
        self.assertEqual(r.stderr, "127.0.0.1: timed out with incomplete data\n"
                                   "***Response from server was incomplete\n")

    def test_several_hosts_name_the_server_in_each_error(self):
        with FakeServer("127.0.0.2", script=answer("", error=1)), \
                FakeServer("127.0.0.3", script=silence()), \
                FakeServer("127.0.0.4", script=answer("x=1", status=0x0615)):
            r = self.probe("-c", "timeout 200", hosts=("127.0.0.2", "127.0.0.3", "127.0.0.4"))
        self.assertEqual(r.stderr.splitlines(), [
            "server=127.0.0.2 ***Server disallowed request (authentication?)",
            "127.0.0.3: timed out, nothing received",
            "server=127.0.0.3 ***Request timed out",
        ])
        # a failed query ends no program: the third host still answers
        self.assertEqual(r.stdout, "status=0615 leap_none, sync_ntp, 1 event, clock_sync,\nx=1\n")

    def test_authenticated_requests_pass_the_servers_mac_check(self):
        for keyid, keytype, size in ((1, None, 44), (2, "sha1", 48)):
            with self.subTest(keytype=keytype), \
                    FakeServer("127.0.0.1", keys=KEYS, script=answer("a=1")) as server:
                r = self.probe("-a", "-d", "version", *kit.key_commands(keyid, keytype=keytype))
                self.assertEqual(r.status, 0, r.stderr)
                (req,) = server.requests
                self.assertEqual(len(req.raw), size)
                self.assertEqual((req.keyid, req.mac_ok, req.data), (keyid, True, b"version"))
                self.assertEqual(req.raw[19:24], b"\0" * 5)

        # a request of a wrong key fails the server's check
        with FakeServer("127.0.0.1", keys=KEYS, script=answer("a=1")) as server:
            self.probe("-a", *kit.key_commands(1, secret="not-the-secret"))
            self.assertFalse(server.requests[0].mac_ok)

    def test_key_prompts_read_standard_input_without_a_terminal(self):
        cases = [
            ("0\n", "Keyid: Invalid key identifier\n"),
            ("70000\n", "Keyid: Invalid key identifier\n"),
            ("", "Keyid: Invalid key identifier\n"),
            # no terminal for the password: an empty one
            ("1\n", "Keyid: Invalid password\n"),
        ]
        with FakeServer("127.0.0.1", keys=KEYS, script=answer("a=1")) as server:
            for stdin, err in cases:
                with self.subTest(stdin=stdin):
                    r = self.probe("-a", stdin=stdin)
                    self.assertEqual(r.stderr, err)
            self.assertEqual(server.requests, [])

    def test_replies_print_cooked_and_raw(self):
        # six fragments, one twice, the final one before the one ahead of it
        script = answer(SYSVARS, status=0xc016, size=len(SYSVARS) // 6 + 1,
                        order=[3, 1, 1, 0, 2, 5, 4])
        with FakeServer("127.0.0.1", script=script):
            cooked = self.probe()
            raw = self.probe("-c", "raw")
        for run, golden in ((cooked, "fake_sysvars_cooked.txt"), (raw, "fake_sysvars_raw.txt")):
            self.assertEqual(run.status, 0, run.stderr)
            kit.assert_golden(self, run.stdout, "varquery", golden)
        # raw: exactly the data with each CRLF as LF, octets in visible form
        self.assertEqual(raw.stdout, "Output set to raw\nstatus=0xc016,\n" + SYSVARS.replace("\r\n", "\n")
                         .replace("\x1b", "^[").replace("\x00", "^@").replace("\x81", "M-^A"))

    def test_malformed_replies_are_reported_not_fatal(self):
        claims = datagrams(lambda req: wire.raw_response(req.sequence, b"a=1", count=300))
        with FakeServer("127.0.0.2", script=claims), \
                FakeServer("127.0.0.3", script=answer("y=2", status=0x0615)):
            r = self.probe("-c", "timeout 300", hosts=("127.0.0.2", "127.0.0.3"))
        self.assertEqual(r.stdout, "Response packet claims 300 octets payload, above 4 received\n"
                                   "Response packet claims 300 octets payload, above 4 received\n"
                                   "status=0615 leap_none, sync_ntp, 1 event, clock_sync,\ny=2\n")
        self.assertEqual(r.stderr, "server=127.0.0.2 ***Response from server was incomplete\n")


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
