"""A trap receiver for the tests: a UDP socket on 127.0.0.1:port keeping
every datagram from the server in arrival order, and the mode 6
asynchronous messages among them (mode6.py decodes them)."""
import select
import socket
import time

import mode6


class Listener:
    def __init__(self, port, server=("127.0.0.1", 123)):
        self.port = port
        self.server = server
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.datagrams = []

    def pump(self, timeout=0.0):
        """Reads what arrives, waiting at most timeout seconds for the first."""
        while True:
            ready, _, _ = select.select([self.sock], [], [], timeout)
            if not ready:
                return
            data, peer = self.sock.recvfrom(4096)
            if peer == self.server:
                self.datagrams.append(data)
            timeout = 0.0

    def fragments(self, opcode):
        return [f for f in map(mode6.decode, self.datagrams) if f.opcode == opcode]

    def messages(self):
        """The asynchronous messages: runs of fragments of one sequence,
        each run ended by a fragment without the more bit."""
        out = []
        for f in self.fragments(mode6.OP_ASYNCMSG):
            if out and out[-1][-1].more and out[-1][0].sequence == f.sequence:
                out[-1].append(f)
            else:
                out.append([f])
        return out

    def wait_message(self, pred, deadline):
        """The first complete message satisfying pred, waiting until the
        time.monotonic() deadline; None when none came."""
        while True:
            for m in self.messages():
                if not m[-1].more and pred(m):
                    return m
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.pump(min(left, 0.1))

    def close(self):
        self.sock.close()
