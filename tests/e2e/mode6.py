"""A mode 6 (control message) client for the tests, written from the message
format alone with struct, socket and hashlib, independent of the daemon's
code: requests with or without an MD5 or SHA1 trailer, replies decoded
field by field, fragments collected by sequence and offset, reply MACs
checked, and reply text split into items. The query programs' fake
server (query/mode6_wire.py) reads requests and checks their MACs with
the same code.

    c = Client("127.0.0.1")
    r = c.query(OP_READVAR, b"stratum, leap")
    r.error, r.status, r.text, items(r.text)
"""
import collections
import hashlib
import struct
import time

import udpclient

HEADER = 12
FIELDS = struct.Struct("!BBHHHHH")   # li/vn/mode, r/e/m/op, sequence, status, assoc, offset, count
MAX_DATA = 468

OP_UNSPEC, OP_READSTAT, OP_READVAR, OP_WRITEVAR, OP_READCLOCK = 0, 1, 2, 3, 4
OP_WRITECLOCK, OP_SETTRAP, OP_ASYNCMSG, OP_CONFIGURE, OP_SAVECONFIG = 5, 6, 7, 8, 9
OP_READ_MRU, OP_READ_ORDLIST, OP_REQ_NONCE, OP_UNSETTRAP = 10, 11, 12, 31

ERRORS = {0: "unspecified", 1: "permission denied", 2: "bad format", 3: "unknown opcode",
          4: "unknown association", 5: "unknown variable", 6: "bad value"}


class Key:
    """A symmetric key: its id, digest name ("md5" or "sha1") and secret."""

    def __init__(self, keyid, digest, secret):
        self.keyid = keyid
        self.digest = digest.lower()
        self.secret = secret if isinstance(secret, bytes) else secret.encode()

    def mac(self, octets):
        """Key id and digest(secret || octets)."""
        h = hashlib.new(self.digest)
        h.update(self.secret + octets)
        return struct.pack("!I", self.keyid) + h.digest()


def pad(octets, to):
    return octets + b"\0" * (-len(octets) % to)


def request(opcode, sequence, associd=0, data=b"", version=2, key=None):
    """A request datagram: padded to 4 octets, or with a key padded to 8
    and followed by the key id and the digest."""
    if isinstance(data, str):
        data = data.encode()
    msg = FIELDS.pack((version << 3) | 6, opcode & 0x1f, sequence & 0xffff, 0, associd, 0,
                      len(data)) + data
    if key is None:
        return pad(msg, 4)
    msg = pad(msg, 8)
    return msg + key.mac(msg)


Fragment = collections.namedtuple(
    "Fragment", "li version mode response error more opcode sequence status associd offset "
                "count data trailer raw")


def decode(datagram):
    """The fields of one datagram; ValueError when it is shorter than a header."""
    if len(datagram) < HEADER:
        raise ValueError("%d octets: no mode 6 header" % len(datagram))
    b0, b1, seq, status, associd, offset, count = FIELDS.unpack_from(datagram)
    data = datagram[HEADER:HEADER + count]
    if b1 & 0x40:
        trailer = datagram[HEADER:]          # an error reply's MAC sits behind the header
    else:
        trailer = datagram[HEADER + count + (-(HEADER + count) % 4):]
    return Fragment(b0 >> 6, (b0 >> 3) & 7, b0 & 7, bool(b1 & 0x80), bool(b1 & 0x40),
                    bool(b1 & 0x20), b1 & 0x1f, seq, status, associd, offset, count, data,
                    trailer, datagram)


def mac_offset(fragment):
    """Where a reply's key id starts: behind the header of an error reply,
    else behind the data padded to 8 octets."""
    if fragment.error:
        return HEADER
    return HEADER + fragment.count + (-(HEADER + fragment.count) % 8)


def mac_ok(fragment, key):
    """The datagram ends in key's MAC over everything before it."""
    at = mac_offset(fragment)
    raw = fragment.raw
    return raw[at:] == key.mac(raw[:at])


class Reply:
    """A whole reply: its fragments in offset order and the joined data."""

    def __init__(self, fragments):
        self.fragments = fragments
        first = fragments[0]
        self.status = first.status
        self.error = first.status >> 8 if first.error else None
        self.data = b"".join(f.data for f in fragments)

    @property
    def text(self):
        return self.data.decode("latin-1")


class Client(udpclient.Client):
    """Requests to one server over UDP, from an ephemeral port of source."""

    def __init__(self, host="127.0.0.1", port=123, timeout=2.0, version=2, source="127.0.0.1"):
        super().__init__(host, port, timeout, source)
        self.version = version
        self.sequence = 0

    def query(self, opcode, data=b"", associd=0, key=None, sequence=None, max_fragments=64):
        """One request and its whole reply (fragments of its sequence joined
        by offset); None when no complete reply came within the timeout."""
        if sequence is None:
            self.sequence = (self.sequence + 1) & 0xffff or 1
            sequence = self.sequence
        self.send(request(opcode, sequence, associd, data, self.version, key))
        frags = {}
        end = time.monotonic() + self.timeout
        while time.monotonic() < end and len(frags) <= max_fragments:
            d = self.receive(end - time.monotonic())
            if d is None:
                break
            try:
                f = decode(d)
            except ValueError:
                continue
            if not f.response or f.sequence != sequence or f.opcode != (opcode & 0x1f):
                continue
            if f.error:
                return Reply([f])
            frags.setdefault(f.offset, f)
            done = _complete(frags)
            if done is not None:
                return Reply(done)
        return None


def _complete(frags):
    """The fragments from offset 0 to one without the more bit, each at the
    end of the one before; None while one is missing."""
    out, at = [], 0
    while at in frags:
        f = frags[at]
        out.append(f)
        if not f.more:
            return out
        if f.count == 0:
            return None
        at += f.count
    return None


def items(text):
    """(name, value) pairs of a reply text in order: items separated by
    commas outside double quotes, blanks and line ends around them dropped;
    a bare name has the value None; quotes stay in the value."""
    out, cur, quoted = [], [], False
    for ch in text + ",":
        if ch == '"':
            quoted = not quoted
        if ch == "," and not quoted:
            item = "".join(cur).strip(" \t\r\n")
            cur = []
            if item:
                name, eq, value = item.partition("=")
                out.append((name.strip(), value.strip() if eq else None))
        else:
            cur.append(ch)
    return out


def unquote(value):
    """A value without its surrounding double quotes."""
    if value is not None and len(value) >= 2 and value[0] == value[-1] == '"':
        return value[1:-1]
    return value


def assoc_pairs(data):
    """(association id, status word) pairs of an association list reply."""
    return [struct.unpack("!HH", data[i:i + 4]) for i in range(0, len(data) - 3, 4)]
