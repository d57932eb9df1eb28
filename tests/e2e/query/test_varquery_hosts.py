"""How varquery opens hosts, in private mount and network namespaces: the
fixture's hosts file (dual.test as 127.0.0.1 and ::1) and nsswitch.conf
bind-mounted over the machine's, and a veth pair with 198.18.0.1/24 and
2001:db8::1/64 so that one-family lookups with configured families find
both families (with loopback alone they fail)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402

_FLAG = "TEMPOD_QUERY_HOSTS_NS"
SETUP = ('ip link set lo up && ip link add qv0 type veth peer name qv1 && '
         'ip addr add 198.18.0.1/24 dev qv0 && ip -6 addr add 2001:db8::1/64 dev qv0 nodad && '
         'ip link set qv0 up && ip link set qv1 up && '
         'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && '
         'shift 2 && exec "$@"')


def enter_namespaces():
    """Re-execute this script inside the namespaces described above."""
    if os.environ.get(_FLAG) == "1":
        return
    kit.nsrun.refuse_if_clock_capable()
    env = dict(os.environ, **{_FLAG: "1"})
    args = ["unshare", "-mn", "--", "sh", "-c", SETUP, "sh",
            os.path.join(kit.FIXTURES, "hosts"), os.path.join(kit.FIXTURES, "nsswitch.conf"),
            sys.executable] + sys.argv
    os.execvpe("unshare", args, env)


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Hosts(unittest.TestCase):
    def setUp(self):
        if os.environ.get(_FLAG) != "1":
            self.skipTest("needs the script's own namespaces (run the script itself)")

    def test_operand_switches_choose_the_family_of_the_hosts_after_them(self):
        r = kit.varquery("-D", "3", "-c", "host", "-6", "dual.test", "-4", "dual.test",
                         numeric=False)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout,
                         "Opening host dual.test (AF_INET6)\ncurrent host is dual.test\n"
                         "Opening host dual.test (AF_INET)\nClosing old host dual.test\n"
                         "current host is dual.test\n")

    def test_brackets(self):
        r = kit.varquery("-D", "3", "-c", "host", "[::1]")
        self.assertEqual(r.stdout, "Opening host ::1 (AF_INET6)\ncurrent host is ::1\n", r.stderr)
        # an opening bracket without its closing one: nothing printed, nothing opened
        r = kit.varquery("-D", "3", "-c", "host", "[::1")
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "", ""))
        # an overlong bracketed name is cut and left to the resolver
        r = kit.varquery("-c", "host", "[" + "a" * 300 + "]")
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "", "Name or service not known\n"))

    def test_host_command_keeps_the_open_host_on_failure(self):
        r = kit.varquery("-c", "host -4 dual.test", "-c", "host", "-c", "host nosuch.test",
                         "-c", "host -x dual.test", "-c", "host [::1]", "127.0.0.1")
        self.assertEqual(r.stdout,
                         "current host set to dual.test\ncurrent host is dual.test\n"
                         "current host remains dual.test\ncurrent host remains dual.test\n"
                         "current host set to ::1\n")
        self.assertEqual(r.stderr, "Name or service not known\n")

    def test_unknown_host_is_skipped_with_the_resolvers_text(self):
        r = kit.varquery("-c", "version", "nosuch.test", numeric=False)
        self.assertEqual((r.status, r.stdout), (0, ""))
        self.assertEqual(r.stderr, "Name or service not known\n")


if __name__ == "__main__":
    enter_namespaces()
    unittest.main()
