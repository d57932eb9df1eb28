"""The server's side of mode 6 for the query tests' fake server: requests
taken apart (tests/e2e/mode6.py's decoder, the MAC checked with its
hashlib keys) and recorded with their arrival, and replies built with
scapy's NTPControl (or field by field for the malformed ones).

Everything a client does (requests, reply decoding, MACs, item splitting,
one whole query) is tests/e2e/mode6.py's; nothing here knows about varquery."""
import os
import struct
import sys
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from mode6 import (FIELDS, HEADER, MAX_DATA, OP_CONFIGURE, OP_READ_MRU, OP_READ_ORDLIST,  # noqa: E402,F401
                   OP_READCLOCK, OP_READSTAT, OP_READVAR, OP_REQ_NONCE, OP_SAVECONFIG,
                   OP_WRITEVAR, Key, decode, items, mac_offset, mac_ok, pad)
from scapy.layers.ntp import NTPControl, NTPSystemStatusPacket  # noqa: E402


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

    @property
    def text(self):
        return self.data.decode("latin-1")


def parse_request(raw, keys=None, arrival=None):
    """A request datagram; keys maps key id to mode6.Key. Octets behind the
    data padded to 4 are a MAC: the key id where mode6.mac_offset puts it."""
    f = decode(raw)   # ValueError when shorter than a header
    req = Request(raw=raw, version=f.version, mode=f.mode, response=f.response, opcode=f.opcode,
                  sequence=f.sequence, status=f.status, associd=f.associd, offset=f.offset,
                  count=f.count, data=f.data,
                  arrival=time.monotonic() if arrival is None else arrival)
    if f.trailer:
        at = mac_offset(f._replace(error=False))
        if len(raw) >= at + 4:
            req.keyid = struct.unpack_from("!I", raw, at)[0]
            req.mac = raw[at + 4:]
            key = (keys or {}).get(req.keyid)
            req.mac_ok = key is not None and mac_ok(f._replace(error=False), key)
        else:
            req.mac_ok = False
    return req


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
    return pad(bytes(pkt), 4)


def raw_response(seq, data=b"", status=0, opcode=OP_READVAR, associd=0, offset=0, more=False,
                 error=False, version=2, mode=6, response_bit=True, count=None, padded=True,
                 tail=b""):
    """A reply fragment built field by field, for the malformed ones."""
    b1 = (0x80 if response_bit else 0) | (0x40 if error else 0) | (0x20 if more else 0) | opcode
    octets = FIELDS.pack((version << 3) | mode, b1, seq, status, associd, offset,
                         len(data) if count is None else count) + data
    return (pad(octets, 4) if padded else octets) + tail


def fragments(data, size):
    """data in pieces of at most size octets: (offset, piece, more) each."""
    pieces = [(off, data[off:off + size]) for off in range(0, len(data), size)] or [(0, b"")]
    return [(off, piece, i < len(pieces) - 1) for i, (off, piece) in enumerate(pieces)]
