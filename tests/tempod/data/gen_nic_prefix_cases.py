#!/usr/bin/python3
"""Writes nic_prefix_cases.txt: prefix rules and addresses with the answer of
Python's ipaddress module ("rule prefixlen address 1|0"), for
test_nic_rules.cpp. Fixed seed: the output only changes with this script."""
import ipaddress
import random

rng = random.Random(20261221)
lines = []
for family, bits in ((4, 32), (6, 128)):
    for _ in range(120):
        if family == 4:
            rule = ipaddress.IPv4Address(rng.getrandbits(32))
        else:
            rule = ipaddress.IPv6Address((0x2001_0db8 << 96) | rng.getrandbits(96))
        plen = rng.choice([0, 1, bits // 2, bits - 1, bits, rng.randint(0, bits)])
        # an address that differs first at bit plen-1, plen, or at random
        flip = rng.choice([plen - 1, plen, rng.randint(0, bits - 1)])
        flip = min(max(flip, 0), bits - 1)
        value = int(rule) ^ (1 << (bits - 1 - flip))
        if rng.random() < 0.3:
            value ^= rng.getrandbits(max(bits - plen, 0)) if plen < bits else 0
        addr = ipaddress.ip_address(value) if family == 4 else ipaddress.IPv6Address(value)
        net = ipaddress.ip_network(f"{rule}/{plen}", strict=False)
        lines.append(f"{rule} {plen} {addr} {1 if addr in net else 0}")
with open(__file__.replace("gen_nic_prefix_cases.py", "nic_prefix_cases.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
