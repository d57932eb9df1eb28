#!/usr/bin/python3
# Decodes the pcap written by the receive oracle test with scapy's NTP
# layer and with tshark's dissector, independently of our own decoder.
# Frames come in pairs: a request, then the daemon's reply to it (a request
# without reply is followed by the next request). Exit status 0 when every
# reply agrees with its request; the reasons are printed otherwise.
import subprocess
import sys

from scapy.all import rdpcap
from scapy.layers.inet import IP, UDP
from scapy.layers.ntp import NTPHeader

pcap, expect_path = sys.argv[1], sys.argv[2]
# expect lines: "<frame of reply> <frame of request> <reply length>"
pairs = [tuple(int(x) for x in l.split()) for l in open(expect_path) if l.strip()]
frames = rdpcap(pcap)
bad = []
for rep_i, req_i, length in pairs:
    req, rep = frames[req_i - 1], frames[rep_i - 1]
    q = NTPHeader(bytes(req[UDP].payload)[:48])
    r = NTPHeader(bytes(rep[UDP].payload)[:48])
    if len(bytes(rep[UDP].payload)) != length:
        bad.append("frame %d: length %d, want %d" % (rep_i, len(bytes(rep[UDP].payload)), length))
    if r.mode != 4 or r.version != q.version:
        bad.append("frame %d: mode %d version %d" % (rep_i, r.mode, r.version))
    if r.orig != q.sent:
        bad.append("frame %d: scapy origin %r != request transmit %r" % (rep_i, r.orig, q.sent))
    if rep[IP].dst != req[IP].src or rep[UDP].dport != req[UDP].sport:
        bad.append("frame %d: sent to %s:%d" % (rep_i, rep[IP].dst, rep[UDP].dport))

# tshark's field for the origin timestamp
ORIGIN = "ntp." + "org"
out = subprocess.run(
    ["tshark", "-r", pcap, "-o", "udp.try_heuristic_first:FALSE", "-T", "fields",
     "-e", "ntp.flags.vn", "-e", "ntp.flags.mode", "-e", "ntp.stratum", "-e", "ntp.refid",
     "-e", ORIGIN, "-e", "ntp.rec", "-e", "ntp.xmt"],
    capture_output=True, text=True, check=True).stdout.splitlines()
rows = [l.split("\t") for l in out]
for rep_i, req_i, _ in pairs:
    q, r = rows[req_i - 1], rows[rep_i - 1]
    if r[1] != "4" or r[0] != q[0]:
        bad.append("tshark frame %d: vn %s mode %s" % (rep_i, r[0], r[1]))
    if r[4] != q[6]:
        bad.append("tshark frame %d: origin %s != request transmit %s" % (rep_i, r[4], q[6]))
    if r[2] != "0" or bytes.fromhex(r[3].replace(":", "")) != b"INIT":
        bad.append("tshark frame %d: stratum %s refid %s" % (rep_i, r[2], r[3]))
for b in bad:
    print(b)
print("checked %d replies" % len(pairs))
sys.exit(1 if bad else 0)
