"""A scripted mode 7 server for the query program tests: a thread of the
test script on ADDRESS:123 (any 127.0.0.N is local on lo) in the script's
own network namespace, bound before the constructor returns.

Every request is recorded (mode7_wire.Request: its fields, its
time.monotonic() arrival, its MAC in either tail form checked with
hashlib), so tests wait on recorded requests, not on sleeps. What the
server sends back is chosen per request by the script: a function
(request, index) -> list of datagrams (bytes), possibly empty for silence.
The helpers below make the usual scripts: records by request code, an
error code, raw datagrams, or nothing."""
import socket
import threading
import time

import mode7_wire as wire


class FakeServer:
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
        self.thread = threading.Thread(target=self._run, name=f"fake-mode7-{address}",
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
                req = wire.parse_request(raw, self.keys, arrival)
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


def by_request(table, default_error=wire.INFO_ERR_REQ):
    """A script answering each request code from table: code -> list of
    records (octets), a server error code (int), or a function (request)
    -> datagrams. Other codes get default_error."""
    def script(req, index):
        entry = table.get(req.reqcode, default_error)
        if callable(entry):
            return entry(req)
        if isinstance(entry, int):
            return [wire.error(req, entry)]
        return wire.packets(req, list(entry))
    return script


def errors(code):
    """A script answering every request with the error code."""
    return lambda req, index: [wire.error(req, code)]
