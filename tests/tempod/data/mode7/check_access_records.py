#!/usr/bin/python3
# Decodes the pcap written by the mode 7 access oracle test with tshark and
# checks every record of the implementation 3 replies to requests 16, 28,
# 29, 36 and 39 against the JSON file of the values the test gave the
# engine: each field tshark shows must sit at the record offset the record
# layout gives it and show the value the test expects, the records come in
# the expected order, and nothing is malformed. Exit status 0 when
# everything agrees.
import json
import subprocess
import sys
import xml.etree.ElementTree as ET

pcap, seed_path = sys.argv[1], sys.argv[2]
want = json.load(open(seed_path))
bad = []

# Raw IPv4 frames: 20 octets of IP, 8 of UDP, the 8-octet mode 7 header.
DATA = 36

# Where each field sits in its record (the record layouts), by request
# code; the key is the tshark field name after "ntp.priv.mode7." (trap
# flags are "ntp.priv.traps.flags"), the JSON key where it differs.
OFFSETS = {
    "16": {"address": 0, "mask": 4, "count": 8, "rflags": 12, "mflags": 14, "ipv6_flag": 16,
           "address6": 24, "mask6": 40},
    "28": {"timereset": 0, "numkeys": 4, "numfreekeys": 8, "keylookups": 12, "keynotfound": 16,
           "encryptions": 20, "decryptions": 24, "expired": 28, "keyuncached": 32},
    "29": {"local_address": 0, "trap_address": 4, "trap_port": 8, "sequence": 10, "settime": 12,
           "origtime": 16, "resets": 20, "flags": 24, "ipv6_flag": 28, "local_address6": 32,
           "trap_address6": 48},
    "36": {"address": 0, "type": 4, "clock_flags": 5, "lastevent": 6, "currentstatus": 7,
           "polls": 8, "noresponse": 12, "badformat": 16, "baddata": 20, "timestarted": 24,
           "fudgetime1": 28, "fudgetime2": 36, "fudgeval1": 44, "fudgeval2": 48},
    "39": {"address": 0, "nvalues": 4, "ntimes": 5, "svalues": 6, "stimes": 8, "values": 12,
           "times": 76},
}
SIZES = {"16": 56, "28": 36, "29": 64, "36": 52, "39": 332}
JSON_KEY = {("36", "address"): "clock_addr", ("36", "clock_flags"): "flags",
            ("39", "address"): "clock_addr"}

out = subprocess.run(["tshark", "-r", pcap, "-T", "pdml"], capture_output=True, text=True,
                     check=True).stdout
if "_ws.malformed" in out:
    bad.append("tshark finds a malformed frame")
root = ET.fromstring(out)


def field_value(f):
    """A field's value as the JSON writes it: numbers as int, addresses as
    text, byte fields as hex."""
    show, raw = f.get("show"), f.get("value")
    name = f.get("name")
    if name.endswith((".values", ".times")):
        return raw
    if name.endswith((".fudgetime1", ".fudgetime2")) or name == "ntp.priv.traps.flags":
        return int(show, 16)
    try:
        return int(show)
    except ValueError:
        return show


seen = set()
for packet in root.iter("packet"):
    proto = {p.get("name"): p for p in packet.iter("proto")}
    ntp = proto.get("ntp")
    if ntp is None:
        bad.append("a frame without NTP")
        continue
    if not any(f.get("name") == "ntp.priv.flags.r" and f.get("show") == "1" for f in ntp.iter("field")):
        continue  # a request
    code = next(f.get("show") for f in ntp.iter("field") if f.get("name") == "ntp.priv.reqcode")
    if code not in OFFSETS:
        bad.append("reply to request %s" % code)
        continue
    seen.add(code)
    items = [f for f in ntp.iter("field") if f.get("name") == "ntp.priv.mode7.item"]
    if len(items) != len(want[code]):
        bad.append("%s: %d records, %d expected" % (code, len(items), len(want[code])))
        continue
    for i, (item, exp) in enumerate(zip(items, want[code])):
        start = int(item.get("pos"))
        if start != DATA + i * SIZES[code] or int(item.get("size")) != SIZES[code]:
            bad.append("%s record %d at %s, %s octets" % (code, i, item.get("pos"), item.get("size")))
        shown = {}
        for f in item.findall("field"):
            name = f.get("name").split(".")[-1]
            if name == "unused":
                continue
            shown[name] = f
        if set(shown) != set(OFFSETS[code]):
            bad.append("%s record %d: fields %s" % (code, i, sorted(shown)))
        for name, f in shown.items():
            if name not in OFFSETS[code]:
                continue
            off = int(f.get("pos")) - start
            if off != OFFSETS[code][name]:
                bad.append("%s record %d: %s at %d, not %d" % (code, i, name, off, OFFSETS[code][name]))
            key = JSON_KEY.get((code, name), name)
            got = field_value(f)
            if got != exp[key]:
                bad.append("%s record %d: %s is %r, not %r" % (code, i, name, got, exp[key]))
if seen != set(OFFSETS):
    bad.append("replies to %s only" % sorted(seen))

for line in bad:
    print(line)
sys.exit(1 if bad else 0)
