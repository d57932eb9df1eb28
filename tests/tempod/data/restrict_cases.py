#!/usr/bin/python3
"""Writes restrict_cases.txt: restriction entries and source lookups with
the flags each lookup must give, computed here with the ipaddress module as
a longest-prefix search (ties: match flags descending; "ntpport" entries,
match flag 0x2000, hold only for source port 123). Entries with the same
network and match flags merge their flags; the two default entries
(0.0.0.0/0 and ::/0, no match flags, no flags until configured) hold for
every address of their family.

Run: /usr/bin/python3 tests/tempod/data/restrict_cases.py > tests/tempod/data/restrict_cases.txt
"""
import ipaddress
import random

NTPPORT = 0x2000
MFLAGS = [0, 0, 0, NTPPORT, 0x1000, 0x4000]

rng = random.Random(9108)

# (network text, match flags, access flags): a few nested by hand ...
entries = [
    ("10.0.0.0/8", 0, 0x0010),
    ("10.1.0.0/16", 0, 0x0040),
    ("10.1.2.0/24", NTPPORT, 0x0080),
    ("10.1.2.3/32", 0, 0x0004),
    ("0.0.0.0/0", NTPPORT, 0x0100),
    ("0.0.0.0/0", 0, 0x0400),
    ("2001:db8::/32", 0, 0x0002),
    ("2001:db8:1::/48", 0x4000, 0x0200),
    ("2001:db8:1::/48", 0, 0x0008),
    ("2001:db8:1:2::/64", NTPPORT, 0x1000),
    ("::/0", 0, 0x0001),
]
# ... and random ones near them, so that many nest and some repeat
for _ in range(80):
    v6 = rng.random() < 0.4
    if v6:
        base = int(ipaddress.IPv6Address("2001:db8::")) | rng.getrandbits(80)
        bits = rng.choice([16, 32, 40, 48, 56, 64, 96, 127, 128, rng.randint(1, 128)])
        net = ipaddress.IPv6Network((base, bits), strict=False)
    else:
        base = (10 << 24) | rng.getrandbits(18) << 6 | rng.getrandbits(6)
        bits = rng.choice([8, 12, 16, 20, 24, 28, 30, 32, rng.randint(1, 32)])
        net = ipaddress.IPv4Network((base, bits), strict=False)
    entries.append((str(net), rng.choice(MFLAGS), 1 << rng.randrange(16)))

# merged rules: (network, mflags) -> flags; the defaults are always there
rules = {(ipaddress.ip_network("0.0.0.0/0"), 0): 0, (ipaddress.ip_network("::/0"), 0): 0}
for text, mflags, flags in entries:
    key = (ipaddress.ip_network(text), mflags)
    rules[key] = rules.get(key, 0) | flags


def expected(address, port):
    best = None
    for (net, mflags), flags in rules.items():
        if net.version != address.version or address not in net:
            continue
        if mflags & NTPPORT and port != 123:
            continue
        rank = (net.prefixlen, mflags)
        if best is None or rank > best[0]:
            best = (rank, flags)
    return best[1]


def query_address():
    text, _, _ = rng.choice(entries)
    net = ipaddress.ip_network(text)
    if rng.random() < 0.2:
        net = ipaddress.ip_network("10.0.0.0/8" if net.version == 4 else "2001:db8::/32")
    host_bits = net.max_prefixlen - net.prefixlen
    offset = rng.getrandbits(host_bits) if host_bits and rng.random() < 0.8 else 0
    return net.network_address + offset


print("# restriction entries and lookups; written by restrict_cases.py")
print("# entry <address> <prefix length> <match flags> <flags>   (hex flags)")
print("# query <address> <source port> <expected flags>")
for text, mflags, flags in entries:
    net = ipaddress.ip_network(text)
    # the host part is left in some addresses: the entry stores it masked
    host = net.network_address
    if net.max_prefixlen > net.prefixlen and rng.random() < 0.3:
        host += 1
    print(f"entry {host} {net.prefixlen} {mflags:x} {flags:x}")
queries = set()
while len(queries) < 300:
    queries.add((query_address(), rng.choice([123, 123, 1234, 40000])))
for address, port in sorted(queries, key=lambda q: (q[0].version, int(q[0]), q[1])):
    print(f"query {address} {port} {expected(address, port):x}")
