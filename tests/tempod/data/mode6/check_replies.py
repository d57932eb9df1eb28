#!/usr/bin/python3
# Decodes the pcap written by the mode 6 oracle test with tshark's
# dissector and scapy's NTP layer, and checks every reply's MAC with
# hashlib (key 1 MD5 "abc", key 2 SHA1 "xyz"). Expect lines:
#   frame request-frame key r more opcode sequence offset count li clksrc evcount evcode err
# ("-" where a field does not apply). Exit status 0 when all agree.
import hashlib
import struct
import subprocess
import sys

from scapy.all import rdpcap
from scapy.layers.inet import UDP
from scapy.layers.ntp import NTP, NTPControl

pcap, expect_path = sys.argv[1], sys.argv[2]
rows = [l.split() for l in open(expect_path) if l.strip()]
KEYS = {"md5": (1, hashlib.md5, b"abc"), "sha1": (2, hashlib.sha1, b"xyz")}
bad = []

malformed = subprocess.run(["tshark", "-r", pcap, "-Y", "_ws.malformed"],
                           capture_output=True, text=True, check=True).stdout
if malformed.strip():
    bad.append("tshark finds malformed frames:\n" + malformed)

FIELDS = ["ntp.ctrl.flags2.r", "ntp.ctrl.flags2.more", "ntp.ctrl.flags2.opcode",
          "ntp.ctrl.sequence", "ntp.ctrl.offset", "ntp.ctrl.count",
          "ntp.ctrl.sys_status.li", "ntp.ctrl.sys_status.clksrc", "ntp.ctrl.sys_status.count",
          "ntp.ctrl.sys_status.code", "ntp.ctrl.err_status"]
cmd = ["tshark", "-r", pcap, "-T", "fields", "-e", "frame.number"]
for f in FIELDS:
    cmd += ["-e", f]
table = {}
for line in subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines():
    cols = line.split("\t")
    table[int(cols[0])] = cols[1:]

frames = rdpcap(pcap)
for row in rows:
    frame, req_frame, key = int(row[0]), int(row[1]), row[2]
    want = row[3:]
    got = table.get(frame)
    if got is None:
        bad.append("frame %d: not decoded by tshark" % frame)
        continue
    # flags, opcode, sequence, offset, count always; the status fields
    # where they apply; tshark prints booleans and numbers in decimal
    opcode = int(want[2])
    for name, w, g in zip(FIELDS, want, got):
        if w == "-" or (name == "ntp.ctrl.err_status" and w == "-1"):
            continue
        # tshark decodes the system status word of opcodes 1 and 2 only
        if name.startswith("ntp.ctrl.sys_status") and opcode not in (1, 2):
            continue
        if int(g, 0) != int(w):
            bad.append("frame %d: tshark %s = %s, want %s" % (frame, name, g, w))
    err = int(want[-1]) if want[-1] != "-" else -1
    if err >= 0 and got[-1] == "":
        bad.append("frame %d: tshark shows no error status" % frame)

    payload = bytes(frames[frame - 1][UDP].payload)
    count = struct.unpack("!H", payload[10:12])[0]
    p = NTP(payload)
    if not isinstance(p, NTPControl):
        bad.append("frame %d: scapy decodes %s, not NTPControl" % (frame, type(p).__name__))
        continue
    if p.count != int(want[5]) or p.offset != int(want[4]) or p.count != count:
        bad.append("frame %d: scapy count %d offset %d" % (frame, p.count, p.offset))
    # where the trailer starts: behind the header for an error reply, else
    # behind the data padded to 8
    macat = 12 if err >= 0 else (12 + count + 7) // 8 * 8
    if key in KEYS:
        keyid, digest, secret = KEYS[key]
        mac = digest(secret + payload[:macat]).digest()
        if payload[macat:] != struct.pack("!I", keyid) + mac:
            bad.append("frame %d: MAC %s, want key %d %s" % (frame, payload[macat:].hex(), keyid, mac.hex()))
        # scapy takes the last 20 octets as key id and MD5 digest
        if key == "md5" and (p.authenticator.key_id != keyid or bytes(p.authenticator.dgst) != mac):
            bad.append("frame %d: scapy authenticator %d %s" % (frame, p.authenticator.key_id,
                                                                bytes(p.authenticator.dgst).hex()))
        if key == "sha1" and bytes(p.authenticator.dgst) != mac[-16:]:
            bad.append("frame %d: scapy dgst %s" % (frame, bytes(p.authenticator.dgst).hex()))
    elif key == "id0":
        if payload[macat:] != b"\0\0\0\0":
            bad.append("frame %d: trailer %s, want key id 0 alone" % (frame, payload[macat:].hex()))
    elif len(payload) != (12 + count + 3) // 4 * 4:
        bad.append("frame %d: %d octets for count %d without MAC" % (frame, len(payload), count))
for b in bad:
    print(b)
print("checked %d replies" % len(rows))
sys.exit(1 if bad else 0)
