"""The UDP side of the test clients (mode6.py, mode7.py): a socket bound to
an ephemeral port of a source address, datagrams to one server, and
replies from that server only, each wait bounded in time."""
import select
import socket
import time


class Client:
    """Datagrams to one server (host, port) from an ephemeral port of
    source (the loopback address of the server's family by default)."""

    def __init__(self, host="127.0.0.1", port=123, timeout=2.0, source=None):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        if source is None:
            source = "::1" if family == socket.AF_INET6 else "127.0.0.1"
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))
        self.server = (host, port)
        self.timeout = timeout

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def address(self):
        """The (address, port) the client sends from."""
        return self.sock.getsockname()

    def send(self, datagram):
        self.sock.sendto(datagram, self.server)

    def receive(self, timeout):
        """The next datagram from the server within timeout seconds, or None."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            data, peer = self.sock.recvfrom(2048)
            if peer[:2] == self.server:
                return data

    def exchange(self, datagram, timeout=None, max_datagrams=64):
        """Sends datagram; every datagram that comes back until timeout
        seconds pass without one (at most max_datagrams)."""
        timeout = self.timeout if timeout is None else timeout
        self.send(datagram)
        got = []
        while len(got) < max_datagrams:
            d = self.receive(timeout)
            if d is None:
                break
            got.append(d)
        return got
