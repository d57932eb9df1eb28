"""Mode 7 messages as the query tests build and read them: requests parsed
with struct and their MACs checked with hashlib in both tail forms, the
response framing built with scapy's NTPPrivate, and response records built
with scapy's NTPInfo* classes where scapy reads the layout right, with
struct where it does not (peer information: scapy reads flash2 and the key
id little-endian) or has no class.

The server's side of tests/e2e/mode7.py (the client module, whose
request codes, implementations and error codes it uses): nothing here knows
about privctl."""
import hashlib
import os
import socket
import struct
import sys
import time
from dataclasses import dataclass

from scapy.layers.ntp import (NTPInfoAuth, NTPInfoControl, NTPInfoIfStatsIPv4,
                              NTPInfoIfStatsIPv6, NTPInfoIOStats, NTPInfoKernel, NTPInfoLoop,
                              NTPInfoMemStats, NTPInfoMonitor1, NTPInfoPeerList,
                              NTPInfoPeerStats, NTPInfoPeerSummary, NTPInfoSys, NTPInfoSysStats,
                              NTPInfoTimerStats, NTPPrivate)

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import mode7  # noqa: E402

# the client module's request codes, implementations and error codes
globals().update({name: value for name, value in vars(mode7).items()
                  if name.startswith(("REQ_", "IMPL_", "ERR_"))})

HEADER = struct.Struct("!BBBBHH")   # r/m/vn/mode, a/seq, implementation, request, err/items, mbz/size
HEADER_LEN = HEADER.size
REQ_LEN = (192, 160, 48)            # unauthenticated request lengths, longest first
MAX_RESPONSE = 508                  # octets of a response datagram
MAX_ITEMS_OCTETS = MAX_RESPONSE - HEADER_LEN

DIGESTS = {16: "md5", 20: "sha1"}


@dataclass
class Request:
    raw: bytes
    response: bool
    more: bool
    version: int
    mode: int
    auth: bool
    sequence: int
    impl: int
    reqcode: int
    err: int
    nitems: int
    mbz: int
    itemsize: int
    items: bytes
    mac_form: str = None    # "fixed" (time stamp at L-8 of a 192/160/48 request) or "short"
    length: int = None      # L: where the key id sits
    timestamp: tuple = None  # (seconds, fraction) at L-8
    keyid: int = None
    mac: bytes = None
    mac_ok: bool = None     # checked with the key named (None: no MAC)
    arrival: float = 0.0


def digest(name, secret, message):
    """NTP's MAC digest: the hash of the secret followed by the message."""
    return hashlib.new(name, secret + message).digest()


def short_length(nitems, itemsize):
    """L of the short form: the time stamp right behind the items."""
    return (16 + nitems * itemsize + 3) & ~3


def _mac_forms(raw, nitems, itemsize):
    """(form, L) candidates whose key id and digest fill the rest of raw."""
    out = []
    for length in REQ_LEN:
        if len(raw) - length - 4 in DIGESTS:
            out.append(("fixed", length))
    length = short_length(nitems, itemsize)
    if len(raw) - length - 4 in DIGESTS and length not in REQ_LEN:
        out.append(("short", length))
    return out


def parse_request(raw, keys=None, arrival=None):
    """A request datagram; keys maps key id to (hashlib name, secret octets)."""
    if len(raw) < HEADER_LEN:
        raise ValueError(f"short request: {len(raw)} octets")
    b0, b1, impl, reqcode, err_items, mbz_size = HEADER.unpack_from(raw)
    nitems, itemsize = err_items & 0xfff, mbz_size & 0xfff
    req = Request(raw=raw, response=bool(b0 & 0x80), more=bool(b0 & 0x40),
                  version=(b0 >> 3) & 7, mode=b0 & 7, auth=bool(b1 & 0x80), sequence=b1 & 0x7f,
                  impl=impl, reqcode=reqcode, err=err_items >> 12, nitems=nitems,
                  mbz=mbz_size >> 12, itemsize=itemsize,
                  items=raw[HEADER_LEN:HEADER_LEN + nitems * itemsize],
                  arrival=time.monotonic() if arrival is None else arrival)
    if not req.auth:
        return req
    req.mac_ok = False
    for form, length in _mac_forms(raw, nitems, itemsize):
        keyid = struct.unpack_from("!I", raw, length)[0]
        mac = raw[length + 4:]
        ok = keyid in (keys or {}) and digest(keys[keyid][0], keys[keyid][1],
                                               raw[:length]) == mac
        if ok or req.mac_form is None:
            req.mac_form, req.length, req.keyid, req.mac, req.mac_ok = form, length, keyid, mac, ok
            req.timestamp = struct.unpack_from("!II", raw, length - 8)
        if ok:
            break
    return req


# --- responses

def header(req_or_impl, reqcode=None, seq=0, more=False, nitems=0, itemsize=0, err=0, version=2):
    """The 8-octet response header (scapy's NTPPrivate) for a request, or for
    an implementation and request code."""
    if isinstance(req_or_impl, Request):
        impl, reqcode = req_or_impl.impl, req_or_impl.reqcode
    else:
        impl = req_or_impl
    pkt = NTPPrivate(response=1, more=1 if more else 0, version=version, mode=7, auth=0, seq=seq,
                     implementation=impl, request_code=reqcode, err=err, nb_items=nitems,
                     mbz=0, data_item_size=itemsize)
    return bytes(pkt)[:HEADER_LEN]


def raw_header(impl, reqcode, seq=0, more=False, nitems=0, itemsize=0, err=0, version=2,
               mode=7, response=True, auth=False, mbz=0):
    """A response header built field by field, for the malformed ones."""
    b0 = (0x80 if response else 0) | (0x40 if more else 0) | (version << 3) | mode
    return HEADER.pack(b0, (0x80 if auth else 0) | seq, impl, reqcode,
                       (err << 12) | nitems, (mbz << 12) | itemsize)


def packets(req, records, itemsize=None, per_packet=None):
    """The response datagrams carrying records (octets, all of one size) in
    sequence order: as many as fit in 500 octets each, or per_packet."""
    size = itemsize if itemsize is not None else (len(records[0]) if records else 0)
    fit = per_packet or max(1, MAX_ITEMS_OCTETS // size if size else 1)
    chunks = [records[i:i + fit] for i in range(0, len(records), fit)] or [[]]
    out = []
    for seq, chunk in enumerate(chunks):
        more = seq < len(chunks) - 1
        out.append(header(req, seq=seq, more=more, nitems=len(chunk), itemsize=size) +
                   b"".join(chunk))
    return out


def error(req, code):
    return header(req, err=code)


# --- records

def _ip4(text):
    return socket.inet_aton(text)


def _ip6(text):
    return socket.inet_pton(socket.AF_INET6, text)


def _addr(text):
    """(IPv4 octets, IPv6 flag, IPv6 octets) of an address text."""
    if ":" in text:
        return b"\0" * 4, 1, _ip6(text)
    return _ip4(text), 0, b"\0" * 16


def s_fp(seconds):
    return struct.pack("!i", round(seconds * 65536))


def u_fp(seconds):
    return struct.pack("!I", round(seconds * 65536))


def l_fp(value):
    """An l_fp from (seconds, fraction) or a number of seconds (two's complement)."""
    if isinstance(value, tuple):
        return struct.pack("!II", *value)
    return struct.pack("!q", round(value * 2 ** 32))


def peer_list(addr, hmode=3, port=123, flags=0):
    a4, v6, a6 = _addr(addr)
    return bytes(NTPInfoPeerList(addr=socket.inet_ntoa(a4), port=port, hmode=hmode, flags=flags,
                                 v6_flag=v6, addr6=socket.inet_ntop(socket.AF_INET6, a6)))


def peer_summary(src, dst="0.0.0.0", hpoll=6, ppoll=6, stratum=2, reach=0o377, flags=0,
                 hmode=3, delay=0.0, offset=0.0, dispersion=0.0, port=123):
    s4, v6, s6 = _addr(src)
    d4, _, d6 = _addr(dst)
    rec = NTPInfoPeerSummary(dstaddr=socket.inet_ntoa(d4), srcaddr=socket.inet_ntoa(s4),
                             srcport=port, stratum=stratum, hpoll=hpoll & 0xff,
                             ppoll=ppoll & 0xff, reach=reach, flags=flags, hmode=hmode,
                             delay=0, offset=0, dispersion=0, v6_flag=v6,
                             dstaddr6=socket.inet_ntop(socket.AF_INET6, d6),
                             srcaddr6=socket.inet_ntop(socket.AF_INET6, s6))
    octets = bytearray(bytes(rec))
    # the fixed-point fields exactly as given, not through scapy's floats
    octets[16:20], octets[20:28], octets[28:32] = s_fp(delay), l_fp(offset), u_fp(dispersion)
    return bytes(octets)


def peer_info(src, dst="0.0.0.0", flags=0, leap=0, hmode=3, pmode=4, stratum=2, ppoll=6, hpoll=6,
              precision=-20, version=4, reach=0o377, unreach=0, flash=0, ttl=0, flash2=0,
              associd=1, keyid=0, pkeyid=0, refid=b"\x7f\0\0\1", timer=0, rootdelay=0.0,
              rootdispersion=0.0, reftime=(0, 0), org=(0, 0), rec=(0, 0), xmt=(0, 0),
              filtdelay=(0.0,) * 8, filtoffset=(0.0,) * 8, order=tuple(range(8)), delay=0.0,
              dispersion=0.0, offset=0.0, selectdisp=0.0, estbdelay=0.0, port=123):
    """A 280-octet peer information record, field by field (struct)."""
    s4, v6, s6 = _addr(src)
    d4, _, d6 = _addr(dst)
    out = bytearray(280)
    struct.pack_into("!4s4sH" "7B" "b" "6B" "HHII4s", out, 0, d4, s4, port, flags, leap, hmode, pmode,
                     stratum, ppoll, hpoll, precision, version, 0, reach, unreach, flash, ttl,
                     flash2, associd, keyid, pkeyid, refid)
    struct.pack_into("!I", out, 40, timer)
    out[44:48], out[48:52] = s_fp(rootdelay), u_fp(rootdispersion)
    for off, ts in zip((52, 60, 68, 76), (reftime, org, rec, xmt)):
        out[off:off + 8] = l_fp(ts)
    for i in range(8):
        out[84 + 4 * i:88 + 4 * i] = s_fp(filtdelay[i])
        out[116 + 8 * i:124 + 8 * i] = l_fp(filtoffset[i])
        out[180 + i] = order[i]
    out[188:192], out[192:196], out[196:204] = s_fp(delay), u_fp(dispersion), l_fp(offset)
    out[204:208], out[236:240] = u_fp(selectdisp), s_fp(estbdelay)
    struct.pack_into("!I", out, 240, v6)
    out[248:264], out[264:280] = d6, s6
    return bytes(out)


def peer_stats(src, dst="0.0.0.0", flags=0, port=123, candidate=0, **counters):
    s4, v6, s6 = _addr(src)
    d4, _, d6 = _addr(dst)
    return bytes(NTPInfoPeerStats(dstaddr=socket.inet_ntoa(d4), srcaddr=socket.inet_ntoa(s4),
                                  srcport=port, flags=flags, candidate=candidate, v6_flag=v6,
                                  dstaddr6=socket.inet_ntop(socket.AF_INET6, d6),
                                  srcaddr6=socket.inet_ntop(socket.AF_INET6, s6), **counters))


def sys_info(peer="0.0.0.0", peer_mode=0, leap=3, stratum=16, precision=-20, rootdelay=0.0,
             rootdispersion=0.0, refid=b"INIT", reftime=(0, 0), flags=0, bdelay=0.0, jitter=0.0,
             authdelay=0.0, stability=0.0):
    p4, v6, p6 = _addr(peer)
    rec = NTPInfoSys(peer=socket.inet_ntoa(p4), peer_mode=peer_mode, leap=leap, stratum=stratum,
                     precision=precision & 0xff, refid=socket.inet_ntoa(refid), reftime=0,
                     flags=flags, v6_flag=v6, peer6=socket.inet_ntop(socket.AF_INET6, p6))
    octets = bytearray(bytes(rec))
    octets[8:12], octets[12:16], octets[20:28] = s_fp(rootdelay), u_fp(rootdispersion), l_fp(reftime)
    octets[36:40], octets[40:44], octets[44:52] = s_fp(bdelay), s_fp(jitter), l_fp(authdelay)
    octets[52:56] = u_fp(stability)
    return bytes(octets)


def sys_stats(**counters):
    return bytes(NTPInfoSysStats(**counters))


def io_stats(**fields):
    return bytes(NTPInfoIOStats(**fields))


def mem_stats(hashcount=None, **fields):
    return bytes(NTPInfoMemStats(hashcount=list(hashcount or [0] * 128), **fields))


def loop_info(offset=0.0, frequency=0.0, compliance=0, watchdog_timer=0):
    rec = bytearray(bytes(NTPInfoLoop(compliance=compliance & 0xffffffff,
                                      watchdog_timer=watchdog_timer)))
    rec[0:8], rec[8:16] = l_fp(offset), l_fp(frequency)
    return bytes(rec)


def timer_stats(**fields):
    return bytes(NTPInfoTimerStats(**fields))


def restrict(addr, mask, count=0, flags=0, mflags=0):
    """A restriction record (struct: scapy has none)."""
    a4, v6, a6 = _addr(addr)
    m4, _, m6 = _addr(mask)
    return struct.pack("!4s4sIHHI4x16s16s", a4, m4, count, flags, mflags, v6, a6, m6)


def auth_info(**fields):
    return bytes(NTPInfoAuth(**fields))


def trap(addr, local="0.0.0.0", port=18447, sequence=0, settime=0, origtime=0, resets=0,
         flags=0):
    """A trap record (struct: scapy's NTPConfTrap is the request item)."""
    t4, v6, t6 = _addr(addr)
    l4, _, l6 = _addr(local)
    return struct.pack("!4s4sHHIIIII16s16s", l4, t4, port, sequence, settime, origtime, resets,
                       flags, v6, l6, t6)


def ctl_stats(**fields):
    return bytes(NTPInfoControl(**fields))


def clock_info(addr, clock_type=1, flags=0, lastevent=0, currentstatus=0, polls=0, noresponse=0,
               badformat=0, baddata=0, timestarted=0, fudgetime1=0.0, fudgetime2=0.0,
               fudgeval1=0, fudgeval2=b"LOCL"):
    """A clock information record (struct: scapy has none)."""
    return (struct.pack("!4sBBBBIIIII", _ip4(addr), clock_type, flags, lastevent, currentstatus,
                        polls, noresponse, badformat, baddata, timestarted) +
            l_fp(fudgetime1) + l_fp(fudgetime2) + struct.pack("!i4s", fudgeval1, fudgeval2))


def clock_bug(addr, values=(), times=(), svalues=0, stimes=0, nvalues=None, ntimes=None):
    """A clock debugging record: 16 values, 32 l_fp times (struct)."""
    vals = list(values) + [0] * (16 - len(values))
    tms = list(times) + [(0, 0)] * (32 - len(times))
    out = struct.pack("!4sBBHI", _ip4(addr), len(values) if nvalues is None else nvalues,
                      len(times) if ntimes is None else ntimes, svalues, stimes)
    out += b"".join(struct.pack("!I", v & 0xffffffff) for v in vals[:16])
    return out + b"".join(l_fp(t) for t in tms[:32])


def kernel_info(**fields):
    for name in ("offset", "freq", "constant", "tolerance", "ppsfreq", "stabil"):
        if name in fields:
            fields[name] &= 0xffffffff
    return bytes(NTPInfoKernel(**fields))


def if_stats(addr, mask, bcast="0.0.0.0", name="lo", flags=0, ifnum=0, action=1,
             ignore_packets=0, **fields):
    if ":" in addr:
        rec = NTPInfoIfStatsIPv6(unaddr=addr, unmask=mask, unbcast="::", v6_flag=1,
                                 ifname=name.encode(), flags=flags, ifnum=ifnum, action=action,
                                 ignore_packets=ignore_packets, family=socket.AF_INET6, **fields)
    else:
        rec = NTPInfoIfStatsIPv4(unaddr=addr, unmask=mask, unbcast=bcast, v6_flag=0,
                                 ifname=name.encode(), flags=flags, ifnum=ifnum, action=action,
                                 ignore_packets=ignore_packets, family=socket.AF_INET, **fields)
    return bytes(rec)


def monitor_1(addr, daddr="127.0.0.1", port=123, mode=3, version=4, count=1, restr=0, avgint=0,
              lsint=0):
    a4, v6, a6 = _addr(addr)
    d4, _, d6 = _addr(daddr)
    return bytes(NTPInfoMonitor1(lasttime=avgint, firsttime=lsint, lastdrop=restr, count=count,
                                 addr=socket.inet_ntoa(a4), daddr=socket.inet_ntoa(d4), port=port,
                                 mode=mode, version=version, v6_flag=v6,
                                 addr6=socket.inet_ntop(socket.AF_INET6, a6),
                                 daddr6=socket.inet_ntop(socket.AF_INET6, d6)))


def monitor_0(addr, port=123, mode=3, version=4, count=1, restr=0, avgint=0, lsint=0):
    """A list 0 monitor record (struct: scapy has none)."""
    a4, v6, a6 = _addr(addr)
    return struct.pack("!IIII4sHBBI4x16s", avgint, lsint, restr, count, a4, port, mode, version,
                       v6, a6)
