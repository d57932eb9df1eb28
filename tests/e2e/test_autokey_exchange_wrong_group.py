"""A client with the IFF parameters of another keymint -I run than its
server's: the identity check fails (the parameters' file stamp, or the
group key itself when both runs share a second), the client writes the
failure to cryptostats at every try and never takes the server as its
system peer; the server and the client keep running."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402
from autokey_daemons import (SRV, Case, client_keys, client_lines,  # noqa: E402
                             crypto_lines, keymint, server_keys, start_server, status_highs)

FAILURES = (" 103 bad_filestamp", " 10e bad_or_missing_group key")


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class WrongGroupParameters(Case):
    def test_identity_fails_and_the_server_is_never_selected(self):
        net = self.net
        srv, cli, _ = self.server_and_client()
        skeys, _ = server_keys(srv)
        other = keymint(srv, srv.path("other"), ["-s", "srv@grp", "-T", "-I", "-e", "-p", "pw"])
        ckeys = client_keys(cli, other.stdout)
        server, _ = start_server(net, srv, skeys)
        client, clog = scenario.start_tempod(cli, client_lines(ckeys))

        def failures():
            return [line for line in crypto_lines(cli)
                    if line.startswith(SRV) and line.endswith(FAILURES)]
        ok = net.wait_for(lambda: len(failures()) >= 3, 120, 1)
        self.assertTrue(ok, "\n".join(crypto_lines(cli)) + scenario.read(clog)[-2000:])
        lines = crypto_lines(cli)
        self.assertFalse(any(line.startswith(f"{SRV} iff ") for line in lines), lines)
        self.assertFalse(any(line.startswith(f"{SRV} cook ") for line in lines), lines)
        highs = status_highs(cli, SRV)
        self.assertFalse(any(h & 0x07 == 6 for h in highs), highs)  # never the system peer
        self.assertIsNone(server.popen.poll())
        self.assertIsNone(client.popen.poll())


if __name__ == "__main__":
    unittest.main()
