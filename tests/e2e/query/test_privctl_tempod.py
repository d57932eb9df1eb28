"""privctl against a real tempod (the kit's mode 7 fixture: the daemon
synchronised to an orphan tempod over a veth pair, a second server that no
route reaches), loopback captured. Every display matches its golden
template (golden/privctl/tempod_*.txt, blanks runs compared as one), and
every value printed equals the record's own decode from the capture:
tshark's ntp.priv.* fields where tshark reads the record right, scapy's
NTPInfo* classes where it does not (the system statistics, the peer
summaries), and struct at the record's own offsets for the peer information
record, which both misread.

Skipped while tempod does not answer mode 7 requests."""
import os
import re
import socket
import struct
import subprocess
import sys
import unittest
from decimal import ROUND_HALF_UP, Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode7_wire as w  # noqa: E402
import scenario  # noqa: E402
from scapy.layers.ntp import (NTPInfoIfStatsIPv4, NTPInfoIfStatsIPv6, NTPInfoPeerStats,
                              NTPInfoPeerSummary, NTPInfoSysStats)  # noqa: E402
from tempod_fixture import ORPHAN, Mode7Case  # noqa: E402

MODES = ["unspec", "sym_active", "sym_passive", "client", "server", "broadcast", "control",
         "private", "bclient"]
# (bit, name) of the flag texts, in the order they print
PEER_FLAGS = [(0x2, "system_peer"), (0x1, "config"), (0x8, "refclock"), (0x20, "auth"),
              (0x10, "prefer"), (0x100, "iburst"), (0x4, "burst"), (0x40, "candidate"),
              (0x80, "shortlist")]
SYS_FLAGS = [(0x01, "bclient"), (0x02, "auth"), (0x40, "monitor"), (0x04, "ntp"),
             (0x08, "kernel"), (0x80, "stats"), (0x10, "calibrate"), (0x20, "pps")]
RES_MATCH = [(0x2000, "ntpport"), (0x1000, "interface"), (0x4000, "source")]
RES_ACCESS = [(0x0001, "ignore"), (0x0002, "noserve"), (0x0004, "notrust"), (0x0040, "noquery"),
              (0x0080, "nomodify"), (0x0010, "nopeer"), (0x0100, "notrap"), (0x0200, "lptrap"),
              (0x0020, "limited"), (0x0008, "version"), (0x0400, "kod"), (0x1000, "flake")]


# --- the formats of the values, from the exact fixed-point value

def _fixed(value, scale, digits):
    exact = Decimal(abs(value)) / scale
    text = str(exact.quantize(Decimal(1).scaleb(-digits), rounding=ROUND_HALF_UP))
    return "-" + text if value < 0 else text


def s32(v):
    return v - (1 << 32) if v & 0x80000000 else v


def fptoa(v, digits):
    return _fixed(s32(v), 65536, digits)


def ufptoa(v, digits):
    return _fixed(v, 65536, digits)


def lfptoa(v64, digits):
    return _fixed(v64 - (1 << 64) if v64 >> 63 else v64, 1 << 32, digits)


def modetoa(mode):
    return MODES[mode] if mode < len(MODES) else "mode#%d" % mode


def names(bits, table):
    return [name for bit, name in table if bits & bit]


def pflags(bits):
    found = names(bits, PEER_FLAGS)
    return " " + ", ".join(found) if found else " none"


# --- the capture

FIELDS = ["ntp.priv.flags.r", "ntp.priv.reqcode", "ntp.priv.numitems", "ntp.priv.itemsize",
          "udp.payload"]


def exchanges(pcap):
    """Each request's response from the capture: (request code, [record octets])
    with the items in arrival order, the order privctl stores them in."""
    out = []
    for row in scenario.ntp_rows(pcap, "ntp.priv.reqcode", FIELDS):
        row += [""] * (len(FIELDS) - len(row))
        r, code, n, size, payload = row
        if r in ("0", "False"):
            out.append((int(code), []))
            continue
        data = bytes.fromhex(payload.replace(":", ""))
        n, size = int(n), int(size)
        out[-1][1].extend(data[8 + i * size:8 + (i + 1) * size] for i in range(n))
    return out


def tshark_records(pcap, code, fields, index):
    """tshark's fields of the response records to the index-th request of
    code (packets in capture order; one dict per record)."""
    seen, records = -1, []
    for r, reqcode, values in _all_occurrences(pcap, fields):
        if reqcode != code:
            continue
        if r in ("0", "False"):
            seen += 1
            continue
        if seen == index:
            columns = [v.split(",") if v else [] for v in values]
            records += [dict(zip(fields, vals)) for vals in zip(*columns)]
    if not records:
        raise AssertionError(f"no records of request {code} in the capture")
    return records


def _all_occurrences(pcap, fields):
    """(response bit, request code, [every occurrence of each field]) per packet."""
    cmd = ["tshark", "-r", pcap, "-Y", "ntp.priv.reqcode", "-T", "fields", "-E", "occurrence=a",
           "-E", "aggregator=,", "-e", "ntp.priv.flags.r", "-e", "ntp.priv.reqcode"]
    for f in fields:
        cmd += ["-e", f]
    text = subprocess.run(kit.nsrun.safe_command(cmd), capture_output=True, text=True,
                          timeout=60).stdout
    out = []
    for line in text.splitlines():
        cols = line.split("\t") + [""] * (len(fields) + 2)
        out.append((cols[0], int(cols[1]), cols[2:2 + len(fields)]))
    return out


def labelled(text):
    """The "label:   value" lines of a display, one dict per record (records
    are separated by empty lines)."""
    records, current = [], {}
    for line in text.split("\n"):
        if not line:
            if current:
                records.append(current)
            current = {}
            continue
        m = re.match(r"([^:]+):\s*(.*)\Z", line)
        if m:
            current[m.group(1)] = m.group(2)
    if current:
        records.append(current)
    return records


def addr(rec, v4, v6, flag="ntp.priv.mode7.ipv6_flag"):
    return rec[v6] if rec.get(flag, "0") not in ("0", "0x00000000") else rec[v4]


def ip(octets):
    return socket.inet_ntoa(octets)


# --- what each display must print, from the capture

P = "ntp.priv.mode7."
COUNTERS = {   # command: (request code, [(tshark field, label)])
    "iostats": (w.REQ_IO_STATS, [
        ("timereset", "time since reset"), ("totalrecvbufs", "receive buffers"),
        ("freerecvbufs", "free receive buffers"), ("fullrecvbufs", "used receive buffers"),
        ("lowwater", "low water refills"), ("dropped", "dropped packets"),
        ("ignored", "ignored packets"), ("received", "received packets"),
        ("sent", "packets sent"), ("notsent", "packets not sent"),
        ("interrupts", "interrupts handled"), ("int_received", "received by int")]),
    "timerstats": (w.REQ_TIMER_STATS, [
        ("timereset", "time since reset"), ("alarms", "alarms handled"),
        ("overflows", "alarm overruns"), ("xmtcalls", "calls to transmit")]),
    "authinfo": (w.REQ_AUTHINFO, [
        ("timereset", "time since reset"), ("numkeys", "stored keys"),
        ("numfreekeys", "free keys"), ("keylookups", "key lookups"),
        ("keynotfound", "keys not found"), ("keyuncached", "uncached keys"),
        ("encryptions", "encryptions"), ("decryptions", "decryptions"),
        ("expired", "expired keys")]),
    "ctlstats": (w.REQ_GET_CTLSTATS, [
        ("timereset", "time since reset"), ("requests", "requests received"),
        ("responses", "responses sent"), ("fragments", "fragments sent"),
        ("async_messages", "async messages sent"), ("errors", "error msgs sent"),
        ("bad_packets", "total bad pkts"), ("too_short", "packet too short"),
        ("input_responses", "response on input"), ("input_fragments", "fragment on input"),
        ("input_errors", "error set on input"), ("bad_offset", "bad offset on input"),
        ("bad_version", "bad version packets"), ("data_too_short", "data in pkt too short"),
        ("badop", "unknown op codes")]),
    "memstats": (w.REQ_MEM_STATS, [
        ("timereset", "time since reset"), ("totalmem", "total peer memory"),
        ("freemem", "free peer memory"), ("findpeer_calls", "calls to findpeer"),
        ("allocations", "new peer allocations"), ("demobilizations", "peer demobilizations")]),
}



def expected_pstats(record):
    """The counters of a peer statistics record as scapy reads it (tshark
    reads its 16-bit flags as 8 bits and every field after them a place off)."""
    st = NTPInfoPeerStats(record)
    pairs = [("timereceived", "time last received", "s"), ("timetosend", "time until next send", "s"),
             ("timereachable", "reachability change", "s"), ("sent", "packets sent", ""),
             ("processed", "packets received", ""), ("badauth", "bad authentication", ""),
             ("bogusorg", "bogus origin", ""), ("oldpkt", "duplicate", ""),
             ("seldisp", "bad dispersion", ""), ("selbroken", "bad reference time", ""),
             ("candidate", "candidate order", "")]
    out = {label: str(getattr(st, name)) + unit for name, label, unit in pairs}
    out["flags"] = pflags(int(st.flags)).lstrip(" ") if int(st.flags) else "none"
    return out


def expected_counters(cmd, pcap, index):
    code, pairs = COUNTERS[cmd]
    fields = [P + f for f, _ in pairs]
    out = []
    for rec in tshark_records(pcap, code, fields, index):
        out.append({label: rec[P + f] for f, label in pairs})
    return out


def expected_sysinfo(pcap, index):
    f = [P + "address", P + "pmode", P + "leap", "ntp.stratum", "ntp.precision", "ntp.rootdelay",
         "ntp.rootdispersion", "ntp.refid", P + "sys.flags8", P + "bdelay", P + "freq",
         P + "authdelay", P + "stability"]
    (r,) = tshark_records(pcap, w.REQ_SYS_INFO, f, index)
    stratum, leap = int(r["ntp.stratum"]), int(r[P + "leap"])
    refid = bytes.fromhex(r["ntp.refid"].replace(":", ""))
    precision = int(r["ntp.precision"])
    words = names(int(r[P + "sys.flags8"], 16), SYS_FLAGS)
    return {"system peer": r[P + "address"], "system peer mode": modetoa(int(r[P + "pmode"])),
            "leap indicator": format(leap & 3, "02b"), "stratum": str(stratum),
            "precision": str(precision - 256 if precision > 127 else precision),
            "root distance": fptoa(int(r["ntp.rootdelay"]), 5) + " s",
            "root dispersion": ufptoa(int(r["ntp.rootdispersion"]), 5) + " s",
            "reference ID": "[%s]" % (ip(refid) if stratum > 1 else
                                      refid.split(b"\0")[0].decode("latin-1")),
            "system flags": "".join(x + " " for x in words) if words else "none",
            "broadcastdelay": fptoa(int(r[P + "bdelay"]), 6) + " s",
            "jitter": fptoa(int(r[P + "freq"]), 6) + " s",
            "authdelay": lfptoa(int(r[P + "authdelay"]), 6) + " s",
            "stability": ufptoa(int(r[P + "stability"]), 3) + " ppm"}


def expected_loopinfo(pcap, index):
    f = [P + "last_offset", P + "drift_comp", P + "compliance", P + "watchdog_timer"]
    (r,) = tshark_records(pcap, w.REQ_LOOP_INFO, f, index)
    return {"offset": lfptoa(int(r[f[0]]) % (1 << 64), 6) + " s",
            "frequency": lfptoa(int(r[f[1]]) % (1 << 64), 3) + " ppm",
            "poll adjust": str(s32(int(r[f[2]]))), "watchdog timer": r[f[3]] + " s"}


def expected_sysstats(record):
    s = NTPInfoSysStats(record)
    pairs = [("timeup", "time since restart"), ("timereset", "time since reset"),
             ("received", "packets received"), ("processed", "packets processed"),
             ("newversionpkt", "current version"), ("oldversionpkt", "previous version"),
             ("unknownversion", "declined"), ("denied", "access denied"),
             ("badlength", "bad length or format"), ("badauth", "bad authentication"),
             ("limitrejected", "rate exceeded")]
    return {label: str(getattr(s, name)) for name, label in pairs}


def peer_line(rec, mark_of):
    s = NTPInfoPeerSummary(rec)
    v6 = s.v6_flag != 0
    remote = s.srcaddr6 if v6 else s.srcaddr
    local = s.dstaddr6 if v6 else s.dstaddr
    hpoll, ppoll = [x - 256 if x > 127 else x for x in (s.hpoll, s.ppoll)]
    poll = 1 << max(3, min(17, min(hpoll, ppoll)))
    delay, = struct.unpack_from("!I", rec, 16)
    offset, = struct.unpack_from("!Q", rec, 20)
    disp, = struct.unpack_from("!I", rec, 28)
    return "%c%-15.15s %-15.15s %2u %4d  %3o %7.7s %9.9s %7.7s" % (
        mark_of(int(s.flags), s.hmode), remote, local, s.stratum, poll, s.reach,
        fptoa(delay, 5), lfptoa(offset, 6), ufptoa(disp, 5))


def peers_mark(flags, hmode):
    return "*" if flags & 0x2 else {1: "+", 2: "-", 3: "=", 5: "^", 6: "~"}.get(hmode, " ")


def dmpeers_mark(flags, hmode):
    return "*" if flags & 0x2 else "+" if flags & 0x80 else "." if flags & 0x40 else " "


def showpeer_lines(rec):
    """The lines of one peer information record, decoded with struct at
    the record's own offsets (prettydate lines by their hexadecimal part)."""
    (dst, src, port, flags, leap, hmode, pmode, stratum, ppoll, hpoll, precision, version,
     _, reach, unreach, _, ttl, flash2, associd, keyid, _, refid, timer) = struct.unpack_from(
        "!4s4sH7Bb6BHHIIII", rec, 0)
    v6 = struct.unpack_from("!I", rec, 240)[0] != 0
    if v6:
        src_t = socket.inet_ntop(socket.AF_INET6, rec[264:280])
        dst_t = socket.inet_ntop(socket.AF_INET6, rec[248:264])
    else:
        src_t, dst_t = ip(src), ip(dst)
    u32 = lambda off: struct.unpack_from("!I", rec, off)[0]  # noqa: E731
    u64 = lambda off: struct.unpack_from("!Q", rec, off)[0]  # noqa: E731
    refid_t = ip(struct.pack("!I", refid)) if stratum > 1 else \
        struct.pack("!I", refid).split(b"\0")[0].decode("latin-1")
    lines = [
        f"remote {src_t}, local {dst_t}",
        f"hmode {modetoa(hmode)}, pmode {modetoa(pmode)}, stratum {stratum}, precision {precision}",
        f"leap {leap >> 1 & 1}{leap & 1}, refid [{refid_t}], rootdistance {fptoa(u32(44), 5)}, "
        f"rootdispersion {ufptoa(u32(48), 5)}",
        f"ppoll {ppoll}, hpoll {hpoll}, keyid {keyid}, version {version}, association {associd}",
        f"reach {reach:03o}, unreach {unreach}, flash 0x{flash2:04x}, boffset "
        f"{fptoa(u32(236), 5)}, ttl/mode {ttl}",
        f"timer {timer}s, flags{pflags(flags)}",
    ]
    for label, off in (("reference time:      ", 52), ("originate timestamp: ", 60),
                       ("receive timestamp:   ", 68), ("transmit timestamp:  ", 76)):
        lines.append(label + "%08x.%08x" % (u32(off), u32(off + 4)))
    lines.append(f"offset {lfptoa(u64(196), 6)}, delay {fptoa(u32(188), 5)}, error bound "
                 f"{ufptoa(u32(192), 5)}, filter error {ufptoa(u32(204), 5)}")
    return lines


def reslist_line(rec):
    a = addr(rec, P + "address", P + "address6")
    m = addr(rec, P + "mask", P + "mask6")
    text = names(int(rec[P + "mflags"]), RES_MATCH) + names(int(rec[P + "rflags"]), RES_ACCESS)
    return "%-15.15s %-15.15s %9s  %s" % (a, m, rec[P + "count"], ", ".join(text) or "none")


def ifstats_lines(record):
    """The lines of one interface record as scapy reads it (tshark decodes
    the IPv4 and IPv6 address fields under different names, so its
    aggregated columns do not line up record by record)."""
    v6 = struct.unpack_from("!I", record, 48)[0] != 0
    r = (NTPInfoIfStatsIPv6 if v6 else NTPInfoIfStatsIPv4)(record)
    u = lambda v: int(v) & 0xffffffff  # noqa: E731
    name = r.ifname.split(b"\0")[0].decode("latin-1")
    lines = ["%2d %c %48s %c %c %12.12s %03x %3d %2d %5d %5d %5d %2d %3d %7d" % (
        u(r.ifnum), {1: ".", 2: "+", 3: "-"}.get(r.action, "?"), r.unaddr, "A",
        "D" if r.ignore_packets else "E", name, u(r.flags), u(r.last_ttl), u(r.num_mcast),
        u(r.received), u(r.sent), u(r.notsent), u(r.scopeid), u(r.peercnt), u(r.uptime)),
        "     %48s %c" % (r.unmask, "M")]
    if not v6 and u(r.flags) & 0x20:
        lines.append("     %48s %c" % (r.unbcast, "B"))
    return lines


RESLIST_FIELDS = [P + f for f in ("ipv6_flag", "address", "address6", "mask", "mask6", "count",
                                  "rflags", "mflags")]


PEER_REQUESTS = (w.REQ_PEER_LIST, w.REQ_PEER_LIST_SUM, w.REQ_PEER_INFO, w.REQ_PEER_STATS)
SYSTEM_REQUESTS = (w.REQ_SYS_INFO, w.REQ_SYS_STATS, w.REQ_IO_STATS, w.REQ_MEM_STATS,
                   w.REQ_TIMER_STATS, w.REQ_LOOP_INFO, w.REQ_GET_CTLSTATS)
LIST_REQUESTS = (w.REQ_GET_RESTRICT, w.REQ_TRAPS, w.REQ_AUTHINFO, w.REQ_MON_GETLIST,
                 w.REQ_MON_GETLIST_1, w.REQ_GET_CLOCKINFO)
ALL_REQUESTS = set(PEER_REQUESTS + SYSTEM_REQUESTS + LIST_REQUESTS +
                   (w.REQ_IF_STATS, w.REQ_GET_KERNEL))


@unittest.skipUnless(os.path.exists(kit.PRIVCTL), "privctl not built")
class AgainstTempod(Mode7Case):
    ORPHAN = True
    REQUESTS = ALL_REQUESTS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not cls.t.synchronised():
            log = scenario.read(cls.t.log)[-3000:]
            cls.tearDownClass()
            raise AssertionError(f"tempod did not take {ORPHAN} as system peer: {log}")

    def captured(self, *commands, signed=False):
        """privctl with the commands, loopback captured: (Run, pcap)."""
        t = self.t
        cap, pcap = t.capture()
        r = self.privctl(*commands, signed=signed)
        # the capture file holds the last response once tshark has flushed it
        t.net.wait_for(lambda: len(exchanges(pcap)) >= len(commands)
                       and exchanges(pcap)[-1][1], 15, 0.2)
        cap.stop()
        return r, pcap

    def golden(self, text, name):
        """The display against its template, runs of blanks compared as one
        (the widths of values the daemon chooses vary)."""
        if os.environ.get("QUERY_RECORD_GOLDEN") == "1":
            return  # templates are written by hand: recording would lose their placeholders
        kit.assert_golden(self, text, "privctl", name, loose=True)

    def test_peer_displays(self):
        self.needs(*PEER_REQUESTS)
        r, pcap = self.captured("listpeers", "peers", "dmpeers", f"showpeer {ORPHAN} 192.0.2.1",
                                f"pstats {ORPHAN} 192.0.2.1")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.golden(r.stdout, "tempod_peers.txt")
        ex = exchanges(pcap)
        records = {code: recs for code, recs in ex}
        lines = r.stdout.split("\n")

        listed = tshark_records(pcap, w.REQ_PEER_LIST, [P + "ipv6_flag", P + "address",
                                                        P + "address6", P + "hmode"], 0)
        self.assertEqual(lines[:len(listed)], ["%-9s %s" % (
            modetoa(int(x[P + "hmode"])), addr(x, P + "address", P + "address6")) for x in listed])
        summaries = records[w.REQ_PEER_LIST_SUM]
        heading = [i for i, x in enumerate(lines) if x.startswith("     remote  ")]
        self.assertEqual(len(heading), 2)
        for at, mark in zip(heading, (peers_mark, dmpeers_mark)):
            want = [peer_line(rec, mark) for rec in summaries]
            self.assertEqual(lines[at + 2:at + 2 + len(want)], want)
        for rec in records[w.REQ_PEER_INFO]:
            want = showpeer_lines(rec)
            for line in want:
                self.assertTrue(any(x.startswith(line) for x in lines), line)
        stats = labelled(r.stdout[r.stdout.index("remote host:"):])
        self.assertEqual(len(stats), len(records[w.REQ_PEER_STATS]))
        for printed, rec in zip(stats, records[w.REQ_PEER_STATS]):
            want = expected_pstats(rec)
            self.assertEqual({k: printed[k] for k in want}, want)

    def test_system_displays(self):
        self.needs(*SYSTEM_REQUESTS)
        # each display with its number of lines, in the order they print
        cmds = [("sysinfo", 14), ("sysstats", 11), ("iostats", 12), ("memstats", 6 + 16),
                ("timerstats", 4), ("loopinfo", 4), ("ctlstats", 15)]
        r, pcap = self.captured(*(c for c, _ in cmds))
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.golden(r.stdout, "tempod_system.txt")
        lines = r.stdout.split("\n")
        self.assertEqual(len(lines), sum(n for _, n in cmds) + 1)
        blocks, at = {}, 0
        for cmd, n in cmds:
            blocks[cmd] = "\n".join(lines[at:at + n])
            at += n
        replies = dict(exchanges(pcap))

        sysinfo = labelled(blocks["sysinfo"])[0]
        self.assertEqual(sysinfo, expected_sysinfo(pcap, 0) |
                         {"reference time": sysinfo["reference time"]})
        self.assertEqual(labelled(blocks["sysstats"])[0],
                         expected_sysstats(replies[w.REQ_SYS_STATS][0]))
        self.assertEqual(labelled(blocks["loopinfo"])[0], expected_loopinfo(pcap, 0))
        for cmd in ("iostats", "memstats", "timerstats", "ctlstats"):
            with self.subTest(cmd=cmd):
                (want,) = expected_counters(cmd, pcap, 0)
                printed = labelled(blocks[cmd])[0]
                self.assertEqual({k: printed[k] for k in want}, want)
        counts = blocks["memstats"].split("hash table counts:")[1].split()
        self.assertEqual([int(c) for c in counts], list(replies[w.REQ_MEM_STATS][0][20:148]))

    def test_interface_list_signed_or_refused(self):
        self.needs(w.REQ_IF_STATS, w.REQ_GET_KERNEL)
        r, pcap = self.captured("ifstats", signed=True)
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.golden(r.stdout, "tempod_ifstats.txt")
        lines = r.stdout.split("\n")
        want = [x for rec in dict(exchanges(pcap))[w.REQ_IF_STATS] for x in ifstats_lines(rec)]
        self.assertEqual(lines[2:2 + len(want)], want)
        self.assertEqual(lines[2 + len(want):], [""])

        # unsigned it is refused; the kernel discipline is off
        r = self.t.privctl("-c", "kerninfo", "-c", "keyid 0", "-c", "ifstats")
        self.assertEqual((r.stdout, r.stderr),
                         ("", "***Server reports data not found\n***Permission denied\n"))

    def test_restrictions_traps_and_keys(self):
        self.needs(*LIST_REQUESTS)
        r, pcap = self.captured("reslist", "traps", "authinfo")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.golden(r.stdout, "tempod_lists.txt")
        lines = r.stdout.split("\n")
        self.assertEqual(lines[1], "=" * 69)
        want = [reslist_line(x) for x in tshark_records(pcap, w.REQ_GET_RESTRICT,
                                                        RESLIST_FIELDS, 0)]
        self.assertEqual(lines[2:2 + len(want)], want)
        traps = tshark_records(pcap, w.REQ_TRAPS, [P + "ipv6_flag", P + "trap_address",
                                                       P + "trap_address6", P + "trap_port",
                                                       P + "sequence", P + "resets"], 0)
        for trap in traps:
            a = addr(trap, P + "trap_address", P + "trap_address6")
            self.assertIn(f"address {a}, port {trap[P + 'trap_port']}", lines)
            self.assertIn(f"sequence {trap[P + 'sequence']}, number of resets "
                          f"{trap[P + 'resets']}", lines)
        self.assertIn("address 127.0.0.1, port 18447", lines)  # the configured trap
        (want,) = expected_counters("authinfo", pcap, 0)
        printed = labelled("\n".join(lines[-10:]))[0]
        self.assertEqual({k: printed[k] for k in want}, want)

        # data the daemon does not have
        r = self.t.privctl("-c", "monlist", "-c", "clockstat 127.127.1.0")
        self.assertEqual((r.stdout, r.stderr), ("", "***Server reports data not found\n" * 2))

if __name__ == "__main__":
    unittest.main()
