"""A scripted mode 6 server for the query program tests: a thread of the
test script on ADDRESS:123 (any 127.0.0.N is local on lo) in the script's
own network namespace.

Every request is recorded (mode6_wire.Request: its fields, its
time.monotonic() arrival, its MAC checked with the keys given, a dict of
key id to mode6.Key), so tests wait on
recorded requests, not on sleeps. What the server sends back is chosen per
request by the script: a function (request, index) -> list of datagrams
(bytes), possibly empty for silence. The helpers below make the usual
scripts: a whole text in fragments (any order, duplicates, status, error
code, association), raw datagrams, or nothing."""
import socket
import struct
import threading
import time

import mode6_wire as wire


class FakeServer:
    """parse: how a request datagram is read (a subclass reads another mode's)."""
    parse = staticmethod(wire.parse_request)
    mode = 6

    def __init__(self, address="127.0.0.1", keys=None, script=None, port=123):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.address = address
        self.keys = keys or {}
        self.script = script or silence()
        self.requests = []
        self.errors = []
        self._cond = threading.Condition()
        self._stop = False
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.settimeout(0.1)
        self.thread = threading.Thread(target=self._run, name=f"fake-mode{self.mode}-{address}",
                                       daemon=True)
        self.thread.start()

    def _run(self):
        while not self._stop:
            try:
                raw, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                break
            arrival = time.monotonic()
            try:
                req = self.parse(raw, self.keys, arrival)
            except ValueError as e:
                self.errors.append(str(e))
                continue
            with self._cond:
                index = len(self.requests)
                self.requests.append(req)
                self._cond.notify_all()
            try:
                for datagram in self.script(req, index):
                    self.sock.sendto(datagram, peer)
            except Exception as e:  # a script fault fails the test, not the thread
                self.errors.append(repr(e))

    def wait(self, count, timeout=10):
        """The first count requests, once they have come (None after timeout)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)
            return list(self.requests[:count])

    def close(self):
        self._stop = True
        self.thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def silence():
    return lambda req, index: []


def answer(text, status=0x0615, size=None, order=None, associd=None, error=None, only=None,
           every=True):
    """A script that answers each request with text (str or bytes) in
    fragments of size octets (468 when None), sent in order (a list of
    fragment indexes; repeats send duplicates), with the status word of the
    final fragment, the request's association unless associd is given, or
    an error reply with that code. only: the fragment indexes that are sent
    at all. every=False answers the first request only."""
    data = text.encode("latin-1") if isinstance(text, str) else text

    def script(req, index):
        if not every and index > 0:
            return []
        assoc = req.associd if associd is None else associd
        if error is not None:
            return [wire.response(req.sequence, opcode=req.opcode, associd=assoc, error=error)]
        frags = wire.fragments(data, size or wire.MAX_DATA)
        sequence = order if order is not None else list(range(len(frags)))
        out = []
        for i in sequence:
            if only is not None and i not in only:
                continue
            off, piece, more = frags[i]
            out.append(wire.response(req.sequence, piece, status if not more else 0,
                                     req.opcode, assoc, off, more))
        return out
    return script


def datagrams(*builders):
    """A script that sends, for each request, builder(request) for each builder."""
    return lambda req, index: [b(req) for b in builders]


def by_opcode(scripts, default=None):
    """A script that hands each request to scripts[opcode] (a dict), or to
    default (silence when None); each of them sees its own count of requests
    as the index."""
    counts = {}
    default = default or silence()

    def script(req, index):
        k = counts.get(req.opcode, 0)
        counts[req.opcode] = k + 1
        return scripts.get(req.opcode, default)(req, k)
    return script


def trickle(script, pause):
    """script, each reply sent pause seconds after its request came."""
    def slow(req, index):
        time.sleep(pause)
        return script(req, index)
    return slow


def assoc_list(*pairs):
    """The data of an association list reply: (association ID, status) pairs."""
    return b"".join(struct.pack("!HH", assid, status) for assid, status in pairs)


def variables(table, size=None):
    """A script answering each request with table[associd]: (status, text);
    an association not in the table gets error 4."""
    def script(req, index):
        if req.associd not in table:
            return [wire.response(req.sequence, opcode=req.opcode, associd=req.associd, error=4)]
        status, text = table[req.associd]
        return answer(text, status=status, size=size)(req, index)
    return script


# --- times and the MRU list

NTP_UNIX = 2208988800


def ntp_hex(seconds):
    """A time stamp as mode 6 writes it: "0x%08x.%08x" of NTP seconds."""
    whole = int(seconds)
    return "0x%08x.%08x" % (whole & 0xffffffff, int((seconds - whole) * 2 ** 32) & 0xffffffff)


def ntp_seconds(unix_seconds):
    return unix_seconds + NTP_UNIX


class MruEntry:
    """One source of the fake MRU list (times in NTP seconds)."""

    def __init__(self, addr, last, first=None, count=1, mode=3, version=4, rs=0):
        self.addr, self.last, self.first = addr, last, last if first is None else first
        self.count, self.mode, self.version, self.rs = count, mode, version, rs

    def items(self, i):
        """The six row items with index i."""
        all_items = {"addr": self.addr, "last": ntp_hex(self.last), "first": ntp_hex(self.first),
                     "ct": str(self.count), "mv": str(self.mode | self.version << 3),
                     "rs": "0x%x" % self.rs}
        return ["%s.%d=%s" % (n, i, v) for n, v in all_items.items()]


def mru_request_items(req):
    """The items of a read-MRU request as a dict (the last of a name wins)."""
    return dict(wire.items(req.text))


class MruList:
    """The server's side of the read-MRU exchange over a list of MruEntry,
    oldest first: a page of at most `limit` rows (or rows_per_frag rows per
    fragment asked for; never more than page), resumption after the newest prior that is still
    held with the same last time (error 5 when none is), "now" and
    "last.newest" once the page reaches the newest entry, and a fresh
    nonce in every reply. Each reply's text goes out in fragments of 468
    octets. now: the server's time (NTP seconds)."""

    def __init__(self, entries, now, rows_per_frag=2, nonce=True, page=None):
        self.entries, self.now = list(entries), now
        self.rows_per_frag, self.nonce = rows_per_frag, nonce
        self.page = page    # at most this many rows a reply, whatever was asked
        self.replies = 0

    def text(self, req):
        """The reply text for one request, or an error code (int)."""
        p = mru_request_items(req)
        limit = int(p["limit"]) if "limit" in p else self.rows_per_frag * int(p.get("frags", 1))
        limit = min(limit, self.page or limit)
        start, out = 0, []
        priors = [(p["addr.%d" % i], p["last.%d" % i]) for i in range(16)
                  if "addr.%d" % i in p and "last.%d" % i in p]
        if priors:
            held = {(e.addr, ntp_hex(e.last)): i for i, e in enumerate(self.entries)}
            match = next((held[x] for x in priors if x in held), None)
            if match is None:
                return 5
            e = self.entries[match]
            out += ["last.older=%s" % ntp_hex(e.last), "addr.older=%s" % e.addr]
            start = match + 1
        self.replies += 1
        if self.nonce:
            out.append("nonce=fake%08x" % self.replies)
        page = self.entries[start:start + limit]
        for i, e in enumerate(page):
            out += e.items(i)
            if i == 0:
                out.append("xyz.0=%d" % self.replies)
        if start + len(page) == len(self.entries):
            out.append("now=%s" % ntp_hex(self.now))
            if page:
                out.append("last.newest=%s" % ntp_hex(page[-1].last))
        return ", ".join(out)

    def script(self, req, index):
        text = self.text(req)
        if isinstance(text, int):
            return [wire.response(req.sequence, opcode=req.opcode, error=text)]
        return answer(text, size=wire.MAX_DATA)(req, index)


def nonce_script(nonces=None):
    """Answers nonce requests with "nonce=<text>": nonces[k] for the k-th
    (the last one again after them), "n<k>" when none are given."""
    def script(req, index):
        text = nonces[min(index, len(nonces) - 1)] if nonces else "n%d" % index
        return answer("nonce=" + text + "\r\n")(req, index)
    return script
