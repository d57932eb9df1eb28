"""varquery's remote configuration against the fake mode 6 server: the
pointer under the column of a syntax error (command list and terminal),
config-from-file line by line (a missing last newline added, an overlong
line stopping the file), save replies, the MACs of every request as the
server checks them with hashlib, and the local refusals."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6_wire as wire  # noqa: E402
from fake_mode6 import FakeServer, answer, by_opcode  # noqa: E402

KEYS = {1: wire.Key(1, "md5", kit.TEST_SECRET)}


def server(configure="Config Succeeded", save=""):
    return FakeServer("127.0.0.1", keys=KEYS, script=by_opcode({
        wire.OP_CONFIGURE: answer(configure), wire.OP_SAVECONFIG: answer(save)}))


def config_requests(srv):
    return [q for q in srv.requests if q.opcode == wire.OP_CONFIGURE]


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Configure(unittest.TestCase):
    def test_pointer_under_the_syntax_error(self):
        cases = [
            ("column 5 syntax error\n", "serve 10.1.1.1\n____^\ncolumn 5 syntax error\n"),
            ("column 5 syntax error, unexpected T_String\n",
             "serve 10.1.1.1\n____^\ncolumn 5 syntax error, unexpected T_String\n"),
            ("column 0 syntax error", "serve 10.1.1.1\n^\ncolumn 0 syntax error\n"),
            ("column 15 syntax error", "serve 10.1.1.1\n" + "_" * 14 + "^\ncolumn 15 syntax error\n"),
            # outside 0 to the text's length plus 1: no pointer
            ("column 16 syntax error", "column 16 syntax error\n"),
            ("column 5 pidfile remote config ignored", "column 5 pidfile remote config ignored\n"),
            ("Config Succeeded", "Config Succeeded\n"),
        ]
        for reply, out in cases:
            with self.subTest(reply=reply), server(reply) as srv:
                r = kit.varquery(*kit.key_commands(), "-c", ":config serve 10.1.1.1", "127.0.0.1")
                self.assertEqual((r.stdout, r.stderr), (out, ""))
                (req,) = config_requests(srv)
                self.assertEqual((req.data, req.keyid, req.mac_ok), (b"serve 10.1.1.1", 1, True))

    def test_pointer_on_a_terminal(self):
        with tempfile.TemporaryDirectory(prefix="query-pty-") as home, \
                server("column 5 syntax error"):
            term = kit.Terminal(["127.0.0.1"], home)
            try:
                term.expect("varquery> ")
                term.send("keyid 1\npasswd %s\n" % kit.TEST_SECRET)
                term.expect("varquery> ")
                term.expect("varquery> ")
                term.send(":config serve 10.1.1.1\n")
                shown = term.expect("varquery> ")
                term.send("quit\n")
                self.assertEqual(term.proc.wait(timeout=10), 0)
            finally:
                term.close()
        # the prompt's 10, the keyword's 8, then 4 up to column 5
        self.assertIn("\r\n" + "_" * 22 + "^\r\ncolumn 5 syntax error\r\n", shown)

    def test_configuration_file_line_by_line(self):
        with tempfile.TemporaryDirectory(prefix="query-conf-") as d:
            path = os.path.join(d, "lines.conf")
            with open(path, "w") as f:
                f.write("server 192.0.2.1\n\ntinker panic 0")
            with server("Config Succeeded\r\n") as srv:
                r = kit.varquery(*kit.key_commands(), "-c", "config-from-file " + path,
                                 "127.0.0.1")
            self.assertEqual(r.stdout, "Sending configuration file, one line at a time.\n"
                                       "Line No: 1 Config Succeeded: server 192.0.2.1\n"
                                       "Line No: 2 Config Succeeded: \n"
                                       "Line No: 3 Config Succeeded: tinker panic 0\n"
                                       "Done sending file\n")
            self.assertEqual([(q.data, q.mac_ok) for q in config_requests(srv)],
                             [(b"server 192.0.2.1\n", True), (b"\n", True),
                              (b"tinker panic 0\n", True)])

            # a line over 510 characters is not sent, and nothing after it
            with open(path, "w") as f:
                f.write("server 192.0.2.1\nserver 192.0.2.2\n" + "#" * 600 + "\nserver 192.0.2.4\n")
            with server() as srv:
                r = kit.varquery(*kit.key_commands(), "-c", "config-from-file " + path,
                                 "127.0.0.1")
            self.assertEqual(r.stdout.splitlines()[3:], [
                "Line No: 3 longer than 510 characters, not sent", "Subsequent lines not sent."])
            self.assertEqual([q.data for q in config_requests(srv)],
                             [b"server 192.0.2.1\n", b"server 192.0.2.2\n"])

            # the newline added to a last line that fills a request with it
            with open(path, "w") as f:
                f.write("#" * 467)
            with server() as srv:
                kit.varquery(*kit.key_commands(), "-c", "config-from-file " + path, "127.0.0.1")
            self.assertEqual([q.data for q in config_requests(srv)], [b"#" * 467 + b"\n"])

    def test_failures(self):
        with server() as srv:
            r = kit.varquery(*kit.key_commands(), "-c", "config-from-file /nonexistent/x.conf",
                             "-c", ":config " + "x" * 480, "127.0.0.1")
            self.assertEqual(srv.requests, [])
        self.assertEqual(r.stdout, "ERROR!! Couldn't open file: /nonexistent/x.conf\n")
        self.assertEqual(r.stderr, "***Internal error!  qsize (480) too large\n")

        # a line whose three queries all fail ends the file
        with tempfile.TemporaryDirectory(prefix="query-conf-") as d:
            path = os.path.join(d, "x.conf")
            with open(path, "w") as f:
                f.write("server 192.0.2.1\nserver 192.0.2.2\n")
            with FakeServer("127.0.0.1", keys=KEYS, script=answer("", error=1)) as srv:
                r = kit.varquery(*kit.key_commands(), "-c", "config-from-file " + path,
                                 "127.0.0.1")
            self.assertEqual(len(srv.requests), 3)
        self.assertEqual(r.stdout, "Sending configuration file, one line at a time.\n"
                                   "Line No: 1 query failed: server 192.0.2.1\n"
                                   "Subsequent lines not sent.\n")

    def test_saveconfig(self):
        for reply, out in (("Configuration saved to q.conf", "Configuration saved to q.conf"),
                           ("", "(no response message, curiously)")):
            with self.subTest(reply=reply), server(save=reply) as srv:
                r = kit.varquery(*kit.key_commands(), "-c", "saveconfig q.conf", "127.0.0.1")
                self.assertEqual((r.stdout, r.stderr), (out, ""))
                (req,) = srv.requests
                self.assertEqual((req.opcode, req.data, req.mac_ok),
                                 (wire.OP_SAVECONFIG, b"q.conf", True))


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
