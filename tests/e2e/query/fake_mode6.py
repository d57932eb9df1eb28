"""A scripted mode 6 server for the query program tests: a thread of the
test script on ADDRESS:123 (any 127.0.0.N is local on lo) in the script's
own network namespace.

Every request is recorded (mode6_wire.Request: its fields, its
time.monotonic() arrival, its MAC checked with hashlib), so tests wait on
recorded requests, not on sleeps. What the server sends back is chosen per
request by the script: a function (request, index) -> list of datagrams
(bytes), possibly empty for silence. The helpers below make the usual
scripts: a whole text in fragments (any order, duplicates, status, error
code, association), raw datagrams, or nothing."""
import socket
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
    fragments of size octets (one when None), sent in order (a list of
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
        frags = wire.fragments(data, size or max(len(data), 1))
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
