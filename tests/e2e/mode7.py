"""A mode 7 (private request) client for the tests, written from the message
format alone with struct, socket and hashlib, independent of the daemon's
code: requests of implementation 2 or 3 with their items, unauthenticated
(the 192-octet form) or authenticated in the fixed form (time stamp at
184, key id at 192, a digest of up to 16 octets over octets 0..191) or the
short form (time stamp right after the items, then key id and digest),
the time stamp from a given clock, sent from a given source address;
replies collected by sequence number until the packet without the more
bit, bounded in time.

    c = Client("127.0.0.1")
    r = c.query(REQ_PEER_LIST)
    r.error, r.itemsize, r.records
    c.query(REQ_CONFIG, [conf_item("192.0.2.7")], 168, key=Key(15, "md5", "secret"))
"""
import collections
import hashlib
import socket
import struct
import time

import udpclient
from mode6 import Key  # noqa: F401 (the same keys and MACs)

NTP_EPOCH = 2208988800
HEADER = 8
DATA = 176            # data area of a request
NOMAC = 192           # header, data area and time stamp field
MAX_DATA = 500        # records of one response

IMPL_UNIV, IMPL_XNTPD_OLD, IMPL_XNTPD = 0, 2, 3

REQ_PEER_LIST, REQ_PEER_LIST_SUM, REQ_PEER_INFO, REQ_PEER_STATS = 0, 1, 2, 3
REQ_SYS_INFO, REQ_SYS_STATS, REQ_IO_STATS, REQ_MEM_STATS = 4, 5, 6, 7
REQ_LOOP_INFO, REQ_TIMER_STATS, REQ_CONFIG, REQ_UNCONFIG = 8, 9, 10, 11
REQ_SET_SYS_FLAG, REQ_CLR_SYS_FLAG, REQ_GET_RESTRICT = 12, 13, 16
REQ_RESADDFLAGS, REQ_RESSUBFLAGS, REQ_UNRESTRICT, REQ_MON_GETLIST = 17, 18, 19, 20
REQ_RESET_STATS, REQ_RESET_PEER, REQ_REREAD_KEYS = 21, 22, 23
REQ_TRUSTKEY, REQ_UNTRUSTKEY, REQ_AUTHINFO, REQ_TRAPS = 26, 27, 28, 29
REQ_ADD_TRAP, REQ_CLR_TRAP, REQ_REQUEST_KEY, REQ_CONTROL_KEY = 30, 31, 32, 33
REQ_GET_CTLSTATS, REQ_GET_CLOCKINFO, REQ_SET_CLKFUDGE, REQ_GET_KERNEL = 34, 36, 37, 38
REQ_GET_CLKBUGINFO, REQ_MON_GETLIST_1, REQ_IF_STATS, REQ_IF_RELOAD = 39, 42, 44, 45

ERR_OK, ERR_IMPL, ERR_REQ, ERR_FMT, ERR_NODATA, ERR_AUTH = 0, 1, 2, 3, 4, 7


def ntp_stamp(unix_seconds):
    """The 8 octets of an NTP time stamp for a Unix time."""
    t = unix_seconds + NTP_EPOCH
    sec = int(t)
    frac = int((t - sec) * 2 ** 32) & 0xffffffff
    return struct.pack("!II", sec & 0xffffffff, frac)


def request(code, items=(), itemsize=0, impl=IMPL_XNTPD, version=2, key=None, tstamp=None,
            form=None, pad=True):
    """A request datagram.

    items: the item octets (each itemsize long); without a key the data
    area is zero-filled to the 192-octet form (pad=False: header and items
    only). With a key: form "fixed" (the default for digests of up to 16
    octets) or "short" (the default for longer ones); tstamp is the NTP
    time stamp's 8 octets.
    """
    items = b"".join(items)
    if itemsize and len(items) % itemsize:
        raise ValueError("items are not a whole number of %d-octet items" % itemsize)
    nitems = len(items) // itemsize if itemsize else 0
    auth = 0x80 if key is not None else 0
    head = struct.pack("!BBBBHH", (version << 3) | 7, auth, impl, code, nitems & 0xfff,
                       itemsize & 0xfff)
    msg = head + items
    if key is None:
        return msg + b"\0" * (NOMAC - len(msg)) if pad and len(msg) < NOMAC else msg
    if tstamp is None:
        tstamp = ntp_stamp(time.time())
    if form is None:
        form = "fixed" if hashlib.new(key.digest).digest_size <= 16 else "short"
    if form == "fixed":
        if len(msg) > HEADER + DATA:
            raise ValueError("items beyond the data area: use the short form")
        msg = msg + b"\0" * (NOMAC - 8 - len(msg)) + tstamp
    else:
        msg = msg + b"\0" * (-len(msg) % 4) + tstamp
    return msg + key.mac(msg)


Packet = collections.namedtuple(
    "Packet", "response more version mode auth seq impl code err nitems mbz itemsize data raw")


def decode(datagram):
    """The fields of one datagram; ValueError when it is shorter than a header."""
    if len(datagram) < HEADER:
        raise ValueError("%d octets: no mode 7 header" % len(datagram))
    b0, b1, impl, code, en, ms = struct.unpack("!BBBBHH", datagram[:HEADER])
    return Packet(bool(b0 & 0x80), bool(b0 & 0x40), (b0 >> 3) & 7, b0 & 7, b1 >> 7, b1 & 0x7f,
                  impl, code, en >> 12, en & 0xfff, ms >> 12, ms & 0xfff, datagram[HEADER:],
                  datagram)


class Reply:
    """A whole reply: its packets in sequence order and their records."""

    def __init__(self, packets):
        self.packets = packets
        first = packets[0]
        self.error = first.err
        self.itemsize = first.itemsize
        self.records = []
        for p in packets:
            for i in range(p.nitems):
                self.records.append(p.data[i * p.itemsize:(i + 1) * p.itemsize])

    @property
    def complete(self):
        return not self.packets[-1].more


class Client(udpclient.Client):
    """Requests to one server over UDP, from an ephemeral port of source;
    clock() gives the Unix time for the time stamps of authenticated
    requests. Every exchange is kept in sent: (datagram, [replies])."""

    def __init__(self, host="127.0.0.1", port=123, timeout=2.0, source=None, clock=time.time,
                 version=2, impl=IMPL_XNTPD):
        super().__init__(host, port, timeout, source)
        self.clock = clock
        self.version = version
        self.impl = impl
        self.sent = []

    def exchange(self, datagram, timeout=None, max_datagrams=128):
        got = super().exchange(datagram, timeout, max_datagrams)
        self.sent.append((datagram, got))
        return got

    def request(self, code, items=(), itemsize=0, key=None, impl=None, form=None, pad=True):
        """The request datagram this client sends for code."""
        tstamp = ntp_stamp(self.clock()) if key is not None else None
        return request(code, items, itemsize, self.impl if impl is None else impl, self.version,
                       key, tstamp, form, pad)

    def query(self, code, items=(), itemsize=0, key=None, impl=None, form=None, pad=True,
              datagram=None):
        """One request and its reply: the packets of sequence 0 up to the
        first one without the more bit (at most 128), or None when they do
        not all come within the timeout."""
        if datagram is None:
            datagram = self.request(code, items, itemsize, key, impl, form, pad)
        self.send(datagram)
        got, raw = {}, []
        end = time.monotonic() + self.timeout
        last = None
        while time.monotonic() < end and len(raw) < 128:
            d = self.receive(end - time.monotonic())
            if d is None:
                break
            raw.append(d)
            try:
                p = decode(d)
            except ValueError:
                continue
            if not p.response or p.code != datagram[3] or p.mode != 7:
                continue
            got.setdefault(p.seq, p)
            if not p.more:
                last = p.seq
            if last is not None and all(s in got for s in range(last + 1)):
                self.sent.append((datagram, raw))
                return Reply([got[s] for s in range(last + 1)])
        self.sent.append((datagram, raw))
        return None


# --- items

def u32_item(value):
    return struct.pack("!I", value)


def _addr_fields(text):
    """(IPv6 flag, IPv4 octets, IPv6 octets) of an address text."""
    if ":" in text:
        return 1, b"\0" * 4, socket.inet_pton(socket.AF_INET6, text)
    return 0, socket.inet_aton(text), b"\0" * 16


def list_item(text, port=123, impl=IMPL_XNTPD):
    """A peer_list_record naming an association (requests 2 and 3); 8
    octets for implementation 2."""
    v6, a4, a6 = _addr_fields(text)
    item = a4 + struct.pack("!HBBII", port, 0, 0, v6, 0) + a6
    return item if impl == IMPL_XNTPD else item[:8]


def address_item(text, impl=IMPL_XNTPD):
    """A peer_address_item (requests 11 and 22): 24 octets, 4 for
    implementation 2."""
    v6, a4, a6 = _addr_fields(text)
    item = a4 + struct.pack("!I", v6) + a6
    return item if impl == IMPL_XNTPD else item[:4]


CONF_PREFER, CONF_BURST, CONF_IBURST, CONF_SKEY = 0x02, 0x04, 0x08, 0x20


def conf_item(text, mode=3, version=4, minpoll=6, maxpoll=10, flags=0, ttl=0, keyid=0,
              impl=IMPL_XNTPD):
    """A peer_config_item (request 10): 168 octets, 144 for implementation 2."""
    v6, a4, a6 = _addr_fields(text)
    item = (a4 + struct.pack("!BBBBBBHI", mode, version, minpoll, maxpoll, flags, ttl, 0, keyid)
            + b"\0" * 128 + struct.pack("!II", v6, 0) + a6)
    return item if impl == IMPL_XNTPD else item[:144]


# --- records

PeerListRecord = collections.namedtuple("PeerListRecord", "addr port hmode flags v6")


def peer_list_record(rec):
    """A peer_list_record (request 0), of either layout."""
    a4, port, hmode, flags = struct.unpack("!4sHBB", rec[:8])
    v6 = len(rec) >= 32 and struct.unpack("!I", rec[8:12])[0] == 1
    addr = socket.inet_ntop(socket.AF_INET6, rec[16:32]) if v6 else socket.inet_ntoa(a4)
    return PeerListRecord(addr, port, hmode, flags, v6)
