#!/usr/bin/python3
# Decodes the pcap written by the mode 7 oracle test and checks every
# record of every reply against the test's seed (a JSON file of the values
# it gave the engine). Field values are computed here from the seed, on
# their own: s_fp/u_fp as value x 65536 truncated, l_fp as value x 2^32
# truncated (negated for negative values), counters and times as their low
# 32 bits. scapy's NTPPrivate decodes the records, with three known
# differences: NTPInfoPeer's flash2 and keyid little-endian, NTPInfoSys's
# precision unsigned, and the 48-octet interface records of implementation
# 2, read here with struct. tshark must decode the header of every reply
# and find nothing malformed but the implementation 3 reply of request 5
# (it expects a longer record). Exit status 0 when everything agrees.
import json
import math
import socket
import struct
import subprocess
import sys

from scapy.all import rdpcap
from scapy.layers.inet import IP, UDP
from scapy.layers.ntp import NTP, NTPPrivate

pcap, seed_path = sys.argv[1], sys.argv[2]
S = json.load(open(seed_path))
bad = []
M32, M64 = 0xffffffff, 0xffffffffffffffff


def sfp(x):
    return int(x * 65536) & M32


def ufp(x):
    return max(0, int(x * 65536)) & M32


def lfp(x):
    m = int(abs(x) * 2 ** 32)
    return (-m if x < 0 else m) & M64


def swap16(v):
    return struct.unpack("<H", struct.pack(">H", v))[0]


def swap32(v):
    return struct.unpack("<I", struct.pack(">I", v))[0]


def v6_of_v4(text):
    return socket.inet_ntop(socket.AF_INET6, socket.inet_aton(text) + bytes(12))


# association summary flags from the association's own flags
def summary_flags(p):
    f, pf = 0, int(S[p + "peerflags"])
    f |= 0x01 if pf & 0x1 else 0
    f |= 0x02 if S[p + "syspeer"] else 0
    f |= 0x04 if pf & 0x40 else 0
    f |= 0x08 if pf & 0x8 else 0
    f |= 0x10 if pf & 0x20 else 0
    f |= 0x40 if S[p + "status"] == 4 else 0
    f |= 0x80 if S[p + "status"] >= 6 else 0
    f |= 0x100 if pf & 0x100 else 0
    return f


def v6(p):
    return ":" in S[p + "addr"]


def addresses(p, impl, local4, remote4, flag, local6, remote6, summary=False):
    """Expected address fields of association p."""
    e = {}
    if v6(p):
        e[local4], e[remote4] = "0.0.0.0", "0.0.0.0"
        if impl == 3:
            e[flag], e[local6], e[remote6] = 1, S["local6"], S[p + "addr"]
    else:
        if local4:
            e[local4] = S["local4"]   # the association processed nothing yet
        e[remote4] = S[p + "addr"]
        if impl == 3:
            e[flag] = 0
            if local6:
                e[local6] = "::"
            e[remote6] = "::"
    if local4 is None:
        e.pop(None, None)
    return e


def peer_list(p, impl):
    e = addresses(p, impl, None, "addr", "v6_flag", None, "addr6")
    e.update(port=S[p + "port"], hmode=S[p + "hmode"], flags=summary_flags(p) & 0xc3)
    return e


def peer_summary(p, impl):
    e = addresses(p, impl, "dstaddr", "srcaddr", "v6_flag", "dstaddr6", "srcaddr6", True)
    e.update(srcport=S[p + "port"], stratum=S[p + "stratum"], hpoll=S[p + "hpoll"],
             ppoll=S[p + "ppoll"], reach=S[p + "reach"], flags=summary_flags(p) & 0xff,
             hmode=S[p + "hmode"], delay=sfp(S[p + "delay"]), offset=lfp(S[p + "offset"]),
             dispersion=ufp(math.sqrt(S[p + "dispersion"])))
    return e


def newest_first(p):
    j, out = S[p + "filter_next"] - 1, []
    for _ in range(8):
        if j < 0:
            j = 7
        out.append(j)
        j -= 1
    return out


def peer_info(p, impl):
    e = addresses(p, impl, "dstaddr", "srcaddr", "v6_flag", "dstaddr6", "srcaddr6")
    order = [(S[p + "filter_next"] + 7 - S[p + "filtorder%d" % i]) % 8 for i in range(8)]
    e.update(srcport=S[p + "port"], flags=summary_flags(p) & 0xff, leap=S[p + "leap"],
             hmode=S[p + "hmode"], pmode=0, stratum=S[p + "stratum"], ppoll=S[p + "ppoll"],
             hpoll=S[p + "hpoll"], precision=S[p + "precision"], version=S[p + "version"],
             unused8=0, reach=S[p + "reach"], unreach=S[p + "unreach"] & 0xff,
             flash=S[p + "flash"] & 0xff, ttl=S[p + "ttl"] & 0xff,
             flash2=swap16(S[p + "flash"] & 0xffff), associd=S[p + "associd"],
             keyid=swap32(S[p + "keyid"]), pkeyid=0, refid=S[p + "refid"], timer=0,
             rootdelay=ufp(S[p + "rootdelay"]), rootdispersion=ufp(S[p + "rootdisp"]),
             reftime=S[p + "reftime"], org=S[p + "org"], rec=S[p + "rec"], xmt=S[p + "xmt"],
             filtdelay=[sfp(S[p + "filtdelay%d" % j]) for j in newest_first(p)],
             filtoffset=[lfp(S[p + "filtoffset%d" % j]) for j in newest_first(p)],
             order=order, delay=sfp(S[p + "delay"]),
             dispersion=ufp(math.sqrt(S[p + "dispersion"])), offset=lfp(S[p + "offset"]),
             selectdisp=ufp(math.sqrt(S[p + "jitter"])), estbdelay=sfp(S[p + "delay"]))
    for i in range(1, 8):
        e["unused%d" % i] = 0
    return e


def peer_stats(p, impl):
    e = addresses(p, impl, "dstaddr", "srcaddr", "v6_flag", "dstaddr6", "srcaddr6")
    e.update(srcport=S[p + "port"], flags=summary_flags(p), timereset=0, candidate=S[p + "status"])
    for f in ("timereceived", "timetosend", "timereachable", "sent", "processed", "badauth",
              "bogusorg", "oldpkt", "seldisp", "selbroken"):
        e[f] = int(S[p + f]) & M32
    for i in range(1, 9):
        e["unused%d" % i] = 0
    return e


def sys_info(impl):
    e = dict(peer=S["p4.addr"], peer_mode=S["p4.hmode"], leap=S["sys.leap"],
             stratum=S["sys.stratum"], precision=S["sys.precision"] & 0xff,
             rootdelay=sfp(S["sys.rootdelay"]), rootdispersion=ufp(S["sys.rootdisp"]),
             refid=S["sys.refid"], reftime=S["sys.reftime"], poll=S["sys.poll"],
             flags=S["sys.flags"], unused1=0, unused2=0, unused3=0,
             bdelay=sfp(S["sys.bdelay"]), frequency=sfp(S["sys.jitter"]),
             authdelay=S["sys.authdelay_frac"], stability=ufp(S["sys.stability_ppm"]))
    if impl == 3:
        e.update(v6_flag=0, unused4=0, peer6="::")
    return e


def sys_stats(impl):
    e = dict(timeup=S["now"], timereset=S["sys.stattime_age"])
    names = ["denied", "oldversionpkt", "newversionpkt", "unknownversion", "badlength",
             "processed", "badauth", "received", "limitrejected"]
    ours = ["restricted", "oldversion", "newversion", "declined", "badlength", "processed",
            "badauth", "received", "limitrejected"]
    for n, o in zip(names, ours):
        e[n] = S["sys." + o]
    e["received"] += 1  # the request itself
    return e


def io_stats(impl):
    e = dict(timereset=S["io.age"], totalrecvbufs=S["io.total"], freerecvbufs=S["io.free"],
             fullrecvbufs=S["io.full"], lowwater=S["io.lowater"])
    for n, o in zip(["dropped", "ignored", "received", "sent", "notsent", "interrupts",
                     "int_received"],
                    ["dropped", "ignored", "received", "sent", "notsent", "calls", "pkts"]):
        e[n] = S["io." + o]
    return e


def mem_stats(impl):
    counts = [min(255, int(c)) for c in S["mem.hashcount"].split(",")]
    return dict(timereset=S["mem.age"], totalpeermem=S["mem.total"], freepeermem=S["mem.free"],
                findpeer_calls=S["mem.findpeer_calls"], allocations=0,
                demobilizations=S["mem.demobilizations"], hashcount=counts)


def loop_info(impl):
    return dict(last_offset=lfp(S["loop.last_offset"]), drift_comp=lfp(S["loop.drift_ppm"]),
                compliance=S["loop.tc_counter"], watchdog_timer=S["loop.since"])


def timer_stats(impl):
    return dict(timereset=S["timer.age"], alarms=S["timer.age"], overflows=S["timer.overflows"],
                xmtcalls=S["timer.xmtcalls"])


def ctl_stats(impl):
    return {k[4:]: v for k, v in S.items() if k.startswith("ctl.")}


def kernel_info(impl):
    e = {}
    for k, v in S.items():
        if k.startswith("kernel."):
            v = int(v)
            e[k[7:]] = v & 0xffff if k[7:] in ("status", "shift") else v & M32
    return e


def if_fields(i, impl, v4_class):
    p = "if4." if i == 0 else "if6."
    e = dict(v6_flag=i, ifname=S[p + "name"].encode(), flags=S[p + "flags"],
             last_ttl=S[p + "last_ttl"], num_mcast=0, received=S[p + "received"],
             sent=S[p + "sent"], notsent=S[p + "notsent"], uptime=S[p + "uptime"],
             scopeid=S[p + "ifindex"], ifindex=S[p + "ifindex"], ifnum=S[p + "ifnum"],
             peercnt=S[p + "peercnt"], family=S[p + "family"], ignore_packets=0, action=1,
             _filler0=0)
    if i == 0 and v4_class:
        e.update(unaddr="192.0.2.10", unbcast="192.0.2.255", unmask="255.255.255.0")
    elif i == 0:
        e.update(unaddr=v6_of_v4("192.0.2.10"), unbcast=v6_of_v4("192.0.2.255"),
                 unmask=v6_of_v4("255.255.255.0"))
    else:
        e.update(unaddr="2001:db8::10", unbcast="::", unmask="ffff:ffff:ffff:ffff::")
    return e


def same(got, want):
    if isinstance(want, float) and want == int(want):
        want = int(want)
    if isinstance(got, bytes) and isinstance(want, bytes):
        return got.rstrip(b"\0") == want
    if isinstance(want, list):
        return [int(g) for g in got] == want
    if isinstance(want, str):
        return str(got) == want
    return int(got) == want


def check(frame, rec, want, what):
    for name, w in want.items():
        g = rec.getfieldval(name)  # the raw value, not scapy's display form
        if not same(g, w):
            bad.append("frame %d %s: %s = %r, want %r" % (frame, what, name, g, w))


PEERS = {0: peer_list, 1: peer_summary, 2: peer_info, 3: peer_stats}
SINGLE = {4: sys_info, 5: sys_stats, 6: io_stats, 7: mem_stats, 8: loop_info, 9: timer_stats,
          34: ctl_stats, 38: kernel_info}
SIZES = {(0, 2): 8, (0, 3): 32, (1, 2): 32, (1, 3): 72, (2, 2): 240, (2, 3): 280, (3, 2): 80,
         (3, 3): 120, (4, 2): 56, (4, 3): 80, (5, 2): 44, (5, 3): 44, (6, 2): 40, (6, 3): 40,
         (7, 2): 148, (7, 3): 148, (8, 2): 24, (8, 3): 24, (9, 2): 16, (9, 3): 16,
         (34, 2): 60, (34, 3): 60, (38, 2): 60, (38, 3): 60, (44, 2): 48, (44, 3): 136}

frames = rdpcap(pcap)
seen = set()
reply_frames = {}
for n, f in enumerate(frames, 1):
    payload = bytes(f[UDP].payload)
    if not payload[0] & 0x80:
        continue
    b0, b1, impl, code, e_n, size = struct.unpack("!BBBBHH", payload[:8])
    nitems = e_n & 0xfff
    reply_frames[n] = (impl, code, b1 & 0x7f, e_n >> 12, nitems, size)
    if SIZES.get((code, impl)) != size:
        bad.append("frame %d: code %d impl %d record size %d" % (n, code, impl, size))
        continue
    if e_n >> 12 or len(payload) != 8 + nitems * size:
        bad.append("frame %d: error %d, %d octets for %d records" % (n, e_n >> 12, len(payload), nitems))
        continue
    records = [payload[8 + i * size:8 + (i + 1) * size] for i in range(nitems)]
    if code == 44 and impl == 2:
        # scapy has no 48-octet layout: by the offsets, with struct
        for i, r in enumerate(records):
            want = [socket.inet_aton(a) + bytes(12) for a in ("192.0.2.10", "192.0.2.255", "255.255.255.0")]
            if [r[0:16], r[16:32], r[32:48]] != want:
                bad.append("frame %d record %d: addresses %s" % (n, i, r.hex()))
        seen.add((code, impl))
        continue
    p = NTP(payload)
    if not isinstance(p, NTPPrivate) or len(p.data) != nitems:
        bad.append("frame %d: scapy decodes %s with %d records" % (n, type(p).__name__,
                                                                  len(getattr(p, "data", []))))
        continue
    for i, rec in enumerate(p.data):
        if code in PEERS:
            addr = str(rec.addr6 if code == 0 else rec.srcaddr6) if impl == 3 else ""
            peer = "p6." if addr == S["p6.addr"] else "p4."
            check(n, rec, PEERS[code](peer, impl), "code %d impl %d %s" % (code, impl, peer))
        elif code in SINGLE:
            check(n, rec, SINGLE[code](impl), "code %d impl %d" % (code, impl))
        elif code == 44:
            v4_class = type(rec).__name__ == "NTPInfoIfStatsIPv4"
            check(n, rec, if_fields(i, impl, v4_class), "code 44 record %d" % i)
    seen.add((code, impl))

want_seen = {(c, i) for c in list(PEERS) + list(SINGLE) + [44] for i in (2, 3)}
if seen != want_seen:
    bad.append("replies checked: missing %s" % sorted(want_seen - seen))

# the conversion rows of the seed, by the octets
sums = [n for n, r in reply_frames.items() if r[:2] == (3, 1)]
loops = [n for n, r in reply_frames.items() if r[:2] == (3, 8)]
if sums and loops:
    s = bytes(frames[sums[0] - 1][UDP].payload)[8:]
    l = bytes(frames[loops[0] - 1][UDP].payload)[8:]
    rows = [("delay -1.5 s", s[16:20], "fffe8000"), ("offset -0.5 s", s[20:28], "ffffffff80000000"),
            ("frequency 20 ppm", l[8:16], "0000001400000000")]
    # the first summary record is the newest association: the IPv6 one
    p6_first = s[56:72] == socket.inet_pton(socket.AF_INET6, S["p6.addr"])
    if p6_first:
        rows[0:2] = [("delay -1.5 s", s[72 + 16:72 + 20], "fffe8000"),
                     ("offset -0.5 s", s[72 + 20:72 + 28], "ffffffff80000000")]
    for what, got, want in rows:
        if got.hex() != want:
            bad.append("%s: %s, want %s" % (what, got.hex(), want))
else:
    bad.append("no summary or loop reply")

# tshark: every reply's header, nothing malformed but request 5's record
fields = ["ntp.priv.impl", "ntp.priv.reqcode", "ntp.priv.seq", "ntp.priv.err",
          "ntp.priv.numitems", "ntp.priv.itemsize", "_ws.malformed"]
cmd = ["tshark", "-r", pcap, "-T", "fields", "-e", "frame.number"]
for f in fields:
    cmd += ["-e", f]
out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
for line in out.splitlines():
    cols = line.split("\t")
    n = int(cols[0])
    if n not in reply_frames:
        continue
    impl, code, seq, err, nitems, size = reply_frames[n]
    # implementation 2 replies it decodes no further than the request code
    want = [impl, code, seq, err, nitems, size][:6 if impl == 3 else 3]
    got = [int(g.split(",")[0], 0) if g else None for g in cols[1:1 + len(want)]]
    if got != want:
        bad.append("frame %d: tshark %s, want %s" % (n, got, want))
malformed = subprocess.run(["tshark", "-r", pcap, "-Y", "_ws.malformed", "-T", "fields",
                            "-e", "frame.number"], capture_output=True, text=True,
                           check=True).stdout.split()
for m in malformed:
    if reply_frames.get(int(m), (0, 0))[:2] != (3, 5):
        bad.append("frame %s: tshark finds it malformed" % m)

for b in bad:
    print(b)
print("%d reply frames, %d problems" % (len(reply_frames), len(bad)))
sys.exit(1 if bad else 0)
