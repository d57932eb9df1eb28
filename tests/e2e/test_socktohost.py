"""socktohost names an address only when the name's forward lookup gives the
address back; the unit cases run in private mount and network namespaces
with this test's own hosts file, so no lookup leaves the machine."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402

HOSTS = "127.0.0.1 tempod-test-v4\n::1 tempod-test-v6\n"
NSSWITCH = "hosts: files\n"
SETUP = ('ip link set lo up && mount --bind "$1" /etc/hosts && '
         'mount --bind "$2" /etc/nsswitch.conf && shift 2 && exec "$@"')


class SocktohostTest(unittest.TestCase):
    def test_reverse_and_forward_lookups_in_private_namespaces(self):
        binary = nsrun.program("tests/libntp_test_socktohost")
        self.assertTrue(os.access(binary, os.X_OK), binary)
        with tempfile.TemporaryDirectory() as d:
            hosts = os.path.join(d, "hosts")
            nss = os.path.join(d, "nsswitch.conf")
            with open(hosts, "w") as f:
                f.write(HOSTS)
            with open(nss, "w") as f:
                f.write(NSSWITCH)
            cmd = ["unshare", "-mn", "--", "sh", "-c", SETUP, "sh", hosts, nss,
                   binary, "--gtest_filter=Socktohost.*"]
            env = dict(os.environ, TEMPOD_SOCKTOHOST_NS="1")
            r = nsrun.run(cmd, timeout=60, env=env, netns=False)
        self.assertFalse(r.timed_out, r.stdout + r.stderr)
        self.assertEqual(r.status, 0, r.stdout + r.stderr)
        self.assertIn("[  PASSED  ] 1 test", r.stdout)
        self.assertNotIn("SKIPPED", r.stdout)


if __name__ == "__main__":
    unittest.main()
