"""A hostile sender on the bridge of an Autokey server and its client:
from a third namespace scapy sends the server client requests whose only
field claims a value of 0xfffffff0 octets in 24 (COOK, SIGN, IFF, GQ, MV,
CERT) and fields of version 3, each MACed with the cookie-0 session key
as anyone can compute it. Each gets the 8-octet error response, the
server writes the failures to cryptostats, and it goes on serving its
client through the exchange to system peer."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402
from autokey_daemons import (CLI, SRV, Case, client_keys, client_lines,  # noqa: E402
                             crypto_lines, has_line, server_keys, start_server, status_highs)

EVIL = "198.18.0.3"
# The sender: for each field, a request MACed with the session key of key
# id 0x7a000001 and cookie 0 (MD5 of source, destination, key id, 0); the
# server's answer (to a socket on the sender's port) must be one 8-octet
# field with the error bit. Prints one line per answer: the word 0 sent and the word 0 received.
SENDER = r"""
import hashlib, socket, struct, sys
from scapy.all import IP, UDP, Raw, conf, send
conf.verb = 0
# the answers come to this socket (the sender's port)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((sys.argv[1], 40123))
sock.settimeout(2)
src, dst, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
keyid = 0x7a000001
secret = hashlib.md5(socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack(">II", keyid, 0)).digest()
def request(field):
    body = bytes([0x23]) + bytes(47) + field
    return body + struct.pack(">I", keyid) + hashlib.md5(secret + body).digest()
fields = []
for op in (0x0203, 0x0206, 0x0207, 0x0208, 0x0209, 0x0202):
    fields.append(struct.pack(">IIIIII", (op << 16) | 24, 9, 0, 0, 0xfffffff0, 0))
fields.append(struct.pack(">IIIII", 0x03010000 | 32, 9, 0, 0, 8) + b"evil\0\0\0\0" + bytes(4))
bad = 0
for n in range(rounds):
    for f in fields:
        send(IP(src=src, dst=dst) / UDP(sport=40123, dport=123) / Raw(request(f)))
        try:
            data = sock.recv(2048)
        except socket.timeout:
            data = b""
        got = struct.unpack(">I", data[48:52])[0] if len(data) >= 52 else 0
        print("%08x %08x %d" % (struct.unpack(">I", f[:4])[0], got, len(data)))
        if len(data) != 48 + 8 + 20 or got != (struct.unpack(">I", f[:4])[0] & 0xffff0000) | 0xc0000008:
            bad += 1
sys.exit(1 if bad else 0)
"""


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class HostileSender(Case):
    def test_server_answers_errors_and_keeps_serving(self):
        net = self.net
        bridge = net.bridge()
        srv = net.host("srv", clock=True)
        cli = net.host("cli", clock=True)
        evil = net.host("evil")
        bridge.attach(srv, SRV + "/24")
        bridge.attach(cli, CLI + "/24")
        bridge.attach(evil, EVIL + "/24")
        skeys, iffpar = server_keys(srv)
        ckeys = client_keys(cli, iffpar)
        server, slog = start_server(net, srv, skeys)
        self.assertTrue(net.wait_for(lambda: scenario.ntp_probe(evil, SRV, 2), 30))
        _, clog = scenario.start_tempod(cli, client_lines(ckeys))

        r = evil.run(["/usr/bin/python3", "-c", SENDER, EVIL, SRV, "3"], model=False,
                     timeout=120)
        self.assertEqual(r.status, 0, r.stdout + r.stderr + "\n".join(crypto_lines(srv)))
        self.assertEqual(len(r.stdout.splitlines()), 21, r.stdout)

        lines = crypto_lines(srv)
        for op in ("c2030008", "c2060008", "c2070008", "c2080008", "c2090008", "c2020008"):
            self.assertIn(f"{EVIL} {op} 9 101 bad_field_format_or_length", lines)
        self.assertIn(f"{EVIL} c3010008 9 10f protocol_error", lines)

        def served():
            return (has_line(crypto_lines(cli), SRV, "leap TAI offset 37")
                    and 0xf6 in status_highs(cli, SRV))
        self.assertTrue(net.wait_for(served, 180, 1),
                        "\n".join(crypto_lines(cli)) + scenario.read(clog)[-2000:])
        self.assertIsNone(server.popen.poll(), scenario.read(slog)[-2000:])


if __name__ == "__main__":
    unittest.main()
