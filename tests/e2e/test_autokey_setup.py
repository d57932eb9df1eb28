"""Autokey set-up in a real daemon: tempod on a model clock at 2027-01-01
01:00 UTC in a namespace of its own, keymint's fixture files (host alpha,
password pw) in its keysdir. The crypto statement comes before keysdir in
the file and still finds the files; the set-up line reaches cryptostats.
Without the host key the daemon ends with 255, naming the file."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402
from autokey_daemons import Case  # noqa: E402

FIXTURES = os.path.join(nsrun.source_dir(), "tests", "tempod", "data", "autokey", "plain")


def copy_keys(src, dst, names=None):
    """The fixture files (links as links) into dst."""
    os.makedirs(dst, exist_ok=True)
    for name in sorted(os.listdir(src)):
        if names is not None and name not in names:
            continue
        path = os.path.join(src, name)
        if os.path.islink(path):
            os.symlink(os.readlink(path), os.path.join(dst, name))
        else:
            shutil.copyfile(path, os.path.join(dst, name))


def lines_of(host):
    return [" ".join(r) for r in scenario.records(host.dir, "cryptostats")]


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class AutokeySetup(Case):
    def setUp(self):
        super().setUp()
        self.host = self.net.host("alpha", clock=True)

    def test_daemon_sets_up_from_the_files(self):
        keys = self.host.path("keys")
        copy_keys(FIXTURES, keys)
        _, log = scenario.start_tempod(self.host, [
            "crypto host alpha pw pw",
            f'keysdir "{keys}"',
            "statistics cryptostats",
        ])
        setup = "0.0.0.0 setup 0x80001 host alpha md5WithRSAEncryption"
        ok = netns.wait_for(lambda: any(line.endswith(setup) for line in lines_of(self.host)), 30)
        self.assertTrue(ok, "\n".join(lines_of(self.host)) + scenario.read(log))
        self.assertTrue(any(line.endswith("0.0.0.0 ntpkey_RSAhost_alpha.4007750400 mod 512")
                            for line in lines_of(self.host)))
        text = scenario.read(log)
        self.assertNotIn("crypto_setup:", text)
        self.assertNotIn(" pw ", text)  # the password is nowhere in the log

    def test_without_the_host_key_the_daemon_ends(self):
        keys = self.host.path("keys")
        copy_keys(FIXTURES, keys, names={"ntpkey_cert_alpha", "ntpkey_RSA-MD5cert_alpha.4007750400"})
        conf = self.host.path("tempod.conf")
        scenario.write_lines(conf, scenario.VERBOSE + [
            "crypto host alpha pw pw", f'keysdir "{keys}"'])
        log = self.host.path("tempod.log")
        r = self.host.run([scenario.TEMPOD, "-n", "-c", conf, "-f", self.host.path("drift"),
                           "-l", log, "-p", self.host.path("tempod.pid"),
                           "-s", self.host.dir + "/"], timeout=30)
        self.assertFalse(r.timed_out)
        self.assertEqual(r.status, 255, r.stdout + r.stderr + scenario.read(log))
        self.assertIn("crypto_setup: host key file ntpkey_host_alpha not found or corrupt",
                      scenario.read(log))


if __name__ == "__main__":
    unittest.main()
