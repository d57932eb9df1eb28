"""Mode 6 messages as the query tests build and read them: requests parsed
with struct (scapy 2.5 misreads requests whose padded data is under 12
octets), their MACs checked with hashlib, replies built with scapy's
NTPControl (or with struct for malformed ones), a reply's text split into
items, and a plain client for one read-variables exchange.

Written to be shared with tests/e2e/mode6.py, the mode 6 server's client
module: nothing here knows about varquery."""
import hashlib
import socket
import struct
import time
from dataclasses import dataclass

from scapy.layers.ntp import NTPControl, NTPSystemStatusPacket

HEADER = struct.Struct("!BBHHHHH")   # li/vn/mode, r/e/m/op, sequence, status, assoc, offset, count
HEADER_LEN = HEADER.size
MAX_DATA = 468                       # request data octets

OP_READSTAT, OP_READVAR, OP_WRITEVAR, OP_READCLOCK = 1, 2, 3, 4
OP_CONFIGURE, OP_SAVECONFIG, OP_READ_MRU, OP_READ_ORDLIST, OP_REQ_NONCE = 8, 9, 10, 11, 12


@dataclass
class Request:
    raw: bytes
    version: int
    mode: int
    response: bool
    opcode: int
    sequence: int
    status: int
    associd: int
    offset: int
    count: int
    data: bytes
    keyid: int = None       # with a MAC: its key id
    mac: bytes = None       # and its digest
    mac_ok: bool = None     # the digest checked with the key named (None: no MAC)
    arrival: float = 0.0    # time.monotonic() when it came


def mac_offset(count):
    """Where the key id of an authenticated request with count data octets sits."""
    return (HEADER_LEN + count + 7) & ~7


def parse_request(raw, keys=None, arrival=None):
    """A request datagram; keys maps key id to (hashlib name, secret octets)."""
    if len(raw) < HEADER_LEN:
        raise ValueError(f"short request: {len(raw)} octets")
    b0, b1, seq, status, assoc, offset, count = HEADER.unpack_from(raw)
    req = Request(raw=raw, version=(b0 >> 3) & 7, mode=b0 & 7, response=bool(b1 & 0x80),
                  opcode=b1 & 0x1f, sequence=seq, status=status, associd=assoc, offset=offset,
                  count=count, data=raw[HEADER_LEN:HEADER_LEN + count],
                  arrival=time.monotonic() if arrival is None else arrival)
    padded = (HEADER_LEN + count + 3) & ~3
    if len(raw) > padded:
        at = mac_offset(count)
        if len(raw) >= at + 4:
            req.keyid = struct.unpack_from("!I", raw, at)[0]
            req.mac = raw[at + 4:]
            req.mac_ok = check_mac(raw[:at], req.keyid, req.mac, keys or {})
        else:
            req.mac_ok = False
    return req


def digest(name, secret, message):
    """NTP's MAC digest: the hash of the secret followed by the message."""
    return hashlib.new(name, secret + message).digest()


def check_mac(message, keyid, mac, keys):
    if keyid not in keys:
        return False
    name, secret = keys[keyid]
    return digest(name, secret, message) == mac


def pad4(octets):
    return octets + b"\0" * (-len(octets) % 4)


def response(seq, data=b"", status=0, opcode=OP_READVAR, associd=0, offset=0, more=False,
             error=None, version=2):
    """One well-formed reply fragment (scapy), padded to a multiple of 4.
    error: the error code; the status word then holds it in its high octet."""
    if error is not None:
        status = (error & 0xff) << 8
    pkt = NTPControl(version=version, response=1, err=1 if error is not None else 0,
                     more=1 if more else 0, op_code=opcode, sequence=seq,
                     status_word=NTPSystemStatusPacket(struct.pack("!H", status)),
                     association_id=associd, offset=offset, count=len(data), data=data)
    return pad4(bytes(pkt))


def raw_response(seq, data=b"", status=0, opcode=OP_READVAR, associd=0, offset=0, more=False,
                 error=False, version=2, mode=6, response_bit=True, count=None, pad=True,
                 tail=b""):
    """A reply fragment built field by field, for the malformed ones."""
    b1 = (0x80 if response_bit else 0) | (0x40 if error else 0) | (0x20 if more else 0) | opcode
    octets = HEADER.pack((version << 3) | mode, b1, seq, status, associd, offset,
                         len(data) if count is None else count) + data
    return (pad4(octets) if pad else octets) + tail


def request(seq, opcode=OP_READVAR, associd=0, data=b"", version=2, key=None):
    """A request datagram; key (key id, hashlib name, secret) adds the MAC."""
    octets = pad4(HEADER.pack((version << 3) | 6, opcode & 0x1f, seq, 0, associd, 0, len(data))
                  + data)
    if key is None:
        return octets
    keyid, name, secret = key
    octets += b"\0" * (-len(octets) % 8)
    return octets + struct.pack("!I", keyid) + digest(name, secret, octets)


def fragments(data, size):
    """data in pieces of at most size octets: (offset, piece, more) each."""
    pieces = [(off, data[off:off + size]) for off in range(0, len(data), size)] or [(0, b"")]
    return [(off, piece, i < len(pieces) - 1) for i, (off, piece) in enumerate(pieces)]


def split_items(text):
    """The name=value items of a variable text, in order: (name, value or None).
    Commas inside double quotes belong to the value; quotes are kept."""
    items, cur, quoted = [], [], False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        if ch == "," and not quoted:
            items.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    items.append("".join(cur))
    out = []
    for item in items:
        item = item.strip()
        if not item:
            continue
        name, eq, value = item.partition("=")
        out.append((name.strip(), value.strip() if eq else None))
    return out


def read_variables(addr, associd=0, timeout=2.0, port=123, seq=1):
    """One unauthenticated read-variables exchange: (status, text) of the whole
    reply, or None when nothing complete comes within timeout."""
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        s.sendto(request(seq, OP_READVAR, associd), (addr, port))
        got, status, final = {}, 0, False
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                pkt = s.recv(1024)
            except socket.timeout:
                continue
            if len(pkt) < HEADER_LEN:
                continue
            b0, b1, rseq, st, _, off, count = HEADER.unpack_from(pkt)
            if rseq != seq or not b1 & 0x80 or b0 & 7 != 6:
                continue
            if b1 & 0x40:
                return st, None
            got[off] = pkt[HEADER_LEN:HEADER_LEN + count]
            if not b1 & 0x20:
                status, final = st, True
            if final:
                data, pos = b"", 0
                for o in sorted(got):
                    if o != pos:
                        break
                    data += got[o]
                    pos += len(got[o])
                else:
                    return status, data.decode("latin-1")
        return None
