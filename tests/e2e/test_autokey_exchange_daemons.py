"""Two daemons authenticating with Autokey: a server (keymint -s srv@grp
-T -I -e, an orphan with the leap fixture) and its client (keymint -s
cli@grp, the server's IFF parameters as ntpkey_iffpar_grp, "server ...
autokey ident grp iburst minpoll 4") in two namespaces on a veth pair,
both on model clocks at 2027-01-01 01:00 UTC.

Within 4 minutes the client's cryptostats hold the association, the
server's certificate, the IFF identity, the cookie, its own certificate
signed by the server and the leap values (no autokey values: a server's
ASSOC answer stands for them), and its peerstats show the server
configured, keyed, authentic, reachable and system peer (0xf6). tshark on
the link sees the first request carry an ASSOC request of 32 octets (the
7-octet name padded), the reply an ASSOC response, and session key ids
above 65535. varquery on the client reads the Autokey variables."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402
import scenario  # noqa: E402
from autokey_daemons import (CLI, SRV, Case, client_keys, client_lines,  # noqa: E402
                             crypto_lines, has_line, server_keys, start_server, status_highs)

VARQUERY = nsrun.program("varquery/varquery")
FIELDS = ["frame.time_epoch", "ip.src", "ntp.ext.type", "ntp.ext.length", "ntp.keyid"]


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class AutokeyDaemons(Case):
    def test_client_authenticates_and_synchronises(self):
        net = self.net
        srv, cli, dev = self.server_and_client()
        skeys, iffpar = server_keys(srv)
        self.assertIn("# ntpkey_iffpar_grp.", iffpar)
        ckeys = client_keys(cli, iffpar)
        cap = scenario.Capture(cli, dev, "cli", FIELDS)
        _, slog = start_server(net, srv, skeys)
        _, clog = scenario.start_tempod(cli, client_lines(ckeys))

        steps = ("assoc", "cert srv@grp srv@grp", "iff srv@grp", "cook ts", "sign cli@grp srv@grp",
                 "leap TAI offset 37")

        def done():
            lines = crypto_lines(cli)
            return (all(has_line(lines, SRV, s) for s in steps)
                    and 0xf6 in status_highs(cli, SRV))
        ok = net.wait_for(done, 240, 1)
        self.assertTrue(ok, "\n".join(crypto_lines(cli)) + f"\n{status_highs(cli, SRV)}\n"
                        + scenario.read(clog)[-3000:])
        lines = crypto_lines(cli)
        self.assertFalse(any(line.startswith(f"{SRV} auto ") for line in lines), lines)
        self.assertTrue(has_line(lines, SRV, "assoc"), lines)
        assoc = next(line for line in lines if line.startswith(f"{SRV} assoc "))
        self.assertTrue(assoc.endswith(" host srv@grp md5WithRSAEncryption"), assoc)
        self.assertFalse(any(re.search(r" [0-9a-f]{7,8} \d+ 1[0-9a-f]{2} ", line)
                             for line in lines), lines)  # no failure line

        # On the wire: the first request, its reply, session keys
        rows = net.wait_for(lambda: len(cap.rows()) >= 2, 10) and cap.rows()
        self.assertTrue(rows)
        requests = [r for r in rows if r["ip.src"] == CLI]
        replies = [r for r in rows if r["ip.src"] == SRV]
        self.assertEqual((requests[0]["ntp.ext.type"], requests[0]["ntp.ext.length"]),
                         ("0x0201", "32"), requests[0])
        self.assertEqual(replies[0]["ntp.ext.type"], "0x8201", replies[0])
        keyids = [int(r["ntp.keyid"], 16) for r in rows if r["ntp.keyid"]]
        self.assertTrue(keyids and all(k > 65535 for k in keyids), rows)

        # varquery on the client: the host's and the association's values
        env = dict(os.environ, HOME=cli.dir)
        r = cli.run([VARQUERY, "-n", "-c", "rv 0 flags,host,update,cert,signature,digest",
                     "-c", "associations", "-c", "rv &1 flags,host,signature,ident",
                     "127.0.0.1"], env=env, cwd=cli.dir, timeout=30)
        self.assertEqual(r.status, 0, r.stdout + r.stderr)
        out = r.stdout
        flags = [int(v, 16) for v in re.findall(r"flags=(0x[0-9a-f]+)", out)]
        self.assertEqual(len(flags), 2, out)
        self.assertEqual((flags[0] & 1, flags[0] >> 16), (1, 8), out)      # the host's
        self.assertEqual((flags[1] & 0x7f00, flags[1] >> 16), (0x7f00, 8), out)  # the server's
        for text in ('host="cli@grp"', 'host="srv@grp"', 'ident="grp"',
                     'signature="md5WithRSAEncryption"', 'digest="md5"',
                     'cert="srv@grp srv@grp 0x', 'cert="cli@grp srv@grp 0x', "until=", "update="):
            self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
