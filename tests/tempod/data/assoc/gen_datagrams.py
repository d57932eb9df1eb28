#!/usr/bin/python3
# Builds the datagrams of the receive oracle test with scapy's NTP layers
# (an encoder independent of ours) and writes datagrams.txt: one line per
# datagram, "<name> <expected reply length> <hex octets>". Run once; the
# output is committed with this generator.
from scapy.layers.ntp import NTPHeader, NTPExtension, NTPAuthenticator
from scapy.packet import Raw

XMT = 3942000000.25  # a fixed transmit time, NTP seconds


def req(**kw):
    fields = dict(leap=0, version=4, mode=3, stratum=0, poll=6, precision=-20,
                  id='0.0.0.0', orig=0, recv=0, sent=XMT)
    fields.update(kw)
    return NTPHeader(**fields)


rows = [
    ("client48", 48, req()),
    ("client48_v3", 48, req(version=3)),
    ("client48_mode0_v1", 48, req(version=1, mode=0)),
    ("nak52", 0, req() / Raw(b"\0\0\0\0")),
    ("mac56", 52, req() / Raw(b"\0\0\0\1" + b"\0" * 4)),  # 8-octet MAC, key 1
    ("ext28_nomac76", 52, req() / NTPExtension(type=0x0002, len=28, value=b"\0" * 24)),
    ("ext8_mac76", 52, req() / NTPExtension(type=0x0002, len=8, value=b"\0" * 4)
     / NTPAuthenticator(key_id=99, dgst=b"\x11" * 16)),
]

with open("datagrams.txt", "w") as out:
    for name, reply, p in rows:
        b = bytes(p)
        out.write("%s %d %s\n" % (name, reply, b.hex()))
