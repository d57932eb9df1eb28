#!/usr/bin/python3
"""Writes the seed corpora of the daemon's fuzz targets (valid inputs of
each kind); inputs that once found a fault are added by hand beside them.

Run from this directory: /usr/bin/python3 gen_fuzz_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(corpus, name, data):
    d = os.path.join(HERE, corpus)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def header(leap=0, version=4, mode=3, stratum=2, poll=6, prec=-20, org=0, rec=0, xmt=0,
           refid=b"GPS\0", rootdelay=0x10, rootdisp=0x10):
    return struct.pack("!BBbbII4sQQQQ", (leap << 6) | (version << 3) | mode, stratum, poll, prec,
                       rootdelay, rootdisp, refid, 0xe0000000 << 32, org, rec, xmt)


T = 0xe0000150 << 32


def receive_seeds():
    # (name, sender, how, settings, datagram); see fuzz_receive.cpp
    fix_org, fix_xmt, mac = 0x10, 0x20, 0x40
    seeds = [
        ("request_stranger", 8, 0, 0, header(mode=3, xmt=T)),
        ("request_v3", 8, 0, 0, header(version=3, mode=3, xmt=T)),
        ("request_v1_mode0", 8, 0, 0, header(version=1, mode=0, xmt=T)),
        ("request_mac", 8, mac, 0, header(mode=3, xmt=T)),
        ("request_ipv6", 9, 0, 0, header(mode=3, xmt=T)),
        ("reply_syspeer", 0, fix_org | fix_xmt, 0, header(mode=4, stratum=1, rec=T, xmt=T)),
        ("reply_syspeer_kernel", 0, fix_org | fix_xmt, 6, header(mode=4, stratum=1, rec=T, xmt=T)),
        ("reply_far_root", 0, fix_org | fix_xmt, 2,
         header(mode=4, stratum=1, rec=T, xmt=T, rootdelay=0xffffffff, rootdisp=0xffffffff)),
        ("reply_keyed", 1, fix_org | fix_xmt | mac, 0, header(mode=4, rec=T, xmt=T)),
        ("reply_keyed_nomac", 1, fix_org | fix_xmt, 0, header(mode=4, rec=T, xmt=T)),
        ("reply_rate_kiss", 0, fix_org | fix_xmt, 0,
         header(leap=3, mode=4, stratum=0, poll=17, refid=b"RATE", rec=T, xmt=T)),
        ("reply_crypto_nak", 1, fix_org | fix_xmt, 0, header(mode=4, rec=T, xmt=T) + b"\0" * 4),
        ("reply_ipv6", 7, fix_org | fix_xmt, 0, header(mode=4, rec=T, xmt=T)),
        ("active_keyed", 2, fix_org | fix_xmt | mac, 0, header(mode=1, rec=T, xmt=T)),
        ("active_unkeyed", 3, fix_org | fix_xmt, 0, header(mode=1, rec=T, xmt=T)),
        ("active_stranger", 8, 0, 1, header(mode=1, xmt=T)),
        ("to_passive", 4, fix_org | fix_xmt, 0, header(mode=1, rec=T, xmt=T)),
        ("broadcast", 5, fix_xmt, 0, header(mode=5, xmt=T)),
        ("broadcast_keyed", 6, fix_xmt | mac, 0, header(mode=5, xmt=T)),
        ("broadcast_nak_spoofed", 5, fix_xmt, 0, header(mode=5, xmt=T) + b"\0" * 4),
        ("broadcast_stranger", 8, fix_xmt, 0, header(mode=5, xmt=T)),
        ("manycast_request", 8, 0x0c, 0, header(mode=3, xmt=T)),
        ("manycast_reply", 8, fix_org | fix_xmt, 0, header(mode=4, rec=T, xmt=T)),
        ("mode6", 8, 0, 0, struct.pack("!BBHHHHH", 0x16, 2, 1, 0, 0, 0, 0)),
        ("mode7", 8, 0, 0, struct.pack("!BBBB", 0x17, 0, 3, 1) + b"\0" * 4),
        ("extension_fields", 8, 0, 0,
         header(mode=3, xmt=T) + struct.pack("!HH", 0x0104, 16) + b"\0" * 12 +
         struct.pack("!HH", 0x0002, 0x0018) + b"\0" * 20),
        ("extension_bad_length", 8, 0, 0, header(mode=3, xmt=T) + struct.pack("!HH", 1, 0xffff)),
        ("mac_24", 8, 0, 0, header(mode=3, xmt=T) + struct.pack("!I", 1) + b"\x55" * 20),
        ("short", 8, 0, 0, header(mode=3)[:20]),
        ("port_zero", 8, 3, 0, header(mode=3, xmt=T)),
        ("empty", 8, 0, 0, b""),
    ]
    for name, who, how, settings, d in seeds:
        write("fuzz_receive", name, bytes([who, how, settings]) + d)


def leap_seeds():
    with open(os.path.join(HERE, "leap-seconds.list"), "rb") as f:
        write("fuzz_leapfile", "tzdata_list", f.read())
    write("fuzz_leapfile", "two_entries", "#$ 3676924800\n#@ 3928521600\n"
          "2272060800 10 # 1 Jan 1972\n3692217600 37 # 1 Jan 2017\n#h 1 2 3 4 5\n")
    write("fuzz_leapfile", "day_overflow", "185482660492800 0\n")
    write("fuzz_leapfile", "far_year", "#@ 18446744073709551615\n2592000000000 0\n")
    write("fuzz_leapfile", "negative_offset", "#@ 4000000000\n3692217600 -32768\n")
    write("fuzz_leapfile", "long_line", "3692217600 37 # " + "x" * 80 + "\n")


def drift_seeds():
    for name, text in (("plain", "12.345\n"), ("negative", "-499.999\n"), ("huge", "1e300\n"),
                       ("beyond_limit", "600\n"), ("nan", "nan\n"), ("hex", "0x1p-3\n"),
                       ("empty", ""), ("words", "drift 1\n")):
        write("fuzz_driftfile", name, text)


def rules_seeds():
    # octet 0: action (mod 3), file set type (>> 2, mod 7), flag (>> 5, mod 4);
    # then lines: rule text, logconfig item, statistics directory, base name
    for name, choice, lines in (
            ("address", 0x00, ["192.0.2.10", "=syncall", "/var/tempod/", "peerstats"]),
            ("prefix", 0x09, ["192.0.2.0/24", "+clockstatus", "/tmp/stats", "peers"]),
            ("prefix6", 0x2a, ["2001:db8::/32", "-peerall", "", "a/b"]),
            ("bracketed_scope", 0x41, ["[fe80::1%2]", "allsys", "s/", "../up"]),
            ("name", 0x12, ["eth0", "=allall", "/" + "d" * 300, "x"]),
            ("bad_prefix", 0x63, ["192.0.2.1/-7", "+", "/", ""])):
        write("fuzz_rules", name, bytes([choice]) + "\n".join(lines).encode())


receive_seeds()
leap_seeds()
drift_seeds()
rules_seeds()
