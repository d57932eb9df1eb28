"""The interface iterator against `ip -j addr show`, field by field, in a
private network namespace this test builds: a veth pair with IPv4 (one
address with, one without a broadcast address), a secondary IPv4 address
labelled "veth0:1", an IPv6 global address, link-local addresses, and a
second pair left down."""
import ipaddress
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402

SETUP = [
    "ip link add veth0 type veth peer name veth1",
    "ip link add veth2 type veth peer name veth3",
    "ip addr add 10.99.0.1/24 brd + dev veth0",
    "ip addr add 10.99.0.7/24 brd + dev veth0 label veth0:1",
    "ip addr add 10.98.0.1/24 dev veth0",
    "ip -6 addr add 2001:db8:99::1/64 dev veth0 nodad",
    "ip -6 addr add fe80::99:1/64 dev veth0 nodad",
    "ip addr add 192.0.2.5/24 brd + dev veth2",
    "ip link set veth0 up",
    "ip link set veth1 up",
]

FLAG_BITS = {"UP": 0x1, "POINTOPOINT": 0x2, "LOOPBACK": 0x4, "BROADCAST": 0x8, "MULTICAST": 0x10}


def mask(family, prefixlen):
    return str(ipaddress.ip_network(f"{'0.0.0.0' if family == 4 else '::'}/{prefixlen}").netmask)


def expected_entries(links):
    """The iterator's entries as the oracle describes them."""
    out = []
    for link in links:
        flags = sum(bit for name, bit in FLAG_BITS.items() if name in link["flags"])
        for a in link.get("addr_info", []):
            if a["family"] == "inet6":
                linklocal = ipaddress.IPv6Address(a["local"]).is_link_local
                out.append({"name": link["ifname"], "family": 10, "address": a["local"],
                            "zone": link["ifindex"] if linklocal else 0,
                            "netmask": mask(6, a["prefixlen"]), "broadcast": "",
                            "destination": a.get("address", "") if "POINTOPOINT" in link["flags"] else "",
                            "flags": flags, "ifindex": link["ifindex"]})
            elif a["family"] == "inet":
                out.append({"name": a.get("label", link["ifname"]), "family": 2,
                            "address": a["local"], "zone": 0,
                            "netmask": mask(4, a["prefixlen"]),
                            "broadcast": a.get("broadcast", "") if "BROADCAST" in link["flags"] else "",
                            "destination": "", "flags": flags, "ifindex": 0})
    return out


class IfIterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for cmd in SETUP:
            subprocess.run(cmd.split(), check=True, timeout=30)
        dump = nsrun.program("tests/tools/ifiter_dump")
        out = subprocess.run(nsrun.safe_command([dump]), check=True, capture_output=True,
                             text=True, timeout=30).stdout
        cls.got = [json.loads(line) for line in out.splitlines() if line.strip()]
        oracle = subprocess.run(["ip", "-j", "addr", "show"], check=True, capture_output=True,
                                text=True, timeout=30).stdout
        cls.links = json.loads(oracle)
        cls.want = expected_entries(cls.links)

    def test_every_field_matches_the_oracle(self):
        key = lambda e: (e["family"], e["address"], e["name"])  # noqa: E731
        self.assertEqual(sorted(self.want, key=key), sorted(self.got, key=key))
        # the namespace really has what the cases need
        addrs = {e["address"]: e for e in self.got}
        self.assertEqual(addrs["10.99.0.7"]["name"], "veth0:1")
        self.assertEqual(addrs["10.99.0.1"]["broadcast"], "10.99.0.255")
        self.assertEqual(addrs["10.98.0.1"]["broadcast"], "")
        self.assertEqual(addrs["192.0.2.5"]["flags"] & 0x1, 0)   # down, still yielded
        self.assertEqual(addrs["fe80::99:1"]["zone"], addrs["fe80::99:1"]["ifindex"])
        self.assertNotEqual(addrs["fe80::99:1"]["zone"], 0)
        self.assertEqual(addrs["2001:db8:99::1"]["zone"], 0)

    def test_ipv6_first_and_no_unspecified_address(self):
        families = [e["family"] for e in self.got]
        self.assertIn(10, families)
        self.assertEqual(families, sorted(families, reverse=True))
        self.assertFalse({"0.0.0.0", "::"} & {e["address"] for e in self.got})


if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
