"""A link with a fixed delay and a jitter, for kernels without netem:
delay_line.py DEV_A DEV_B DELAY_S JITTER_S SEED, run in a namespace that
holds both devices (up, no addresses). Every frame that arrives on one
device leaves by the other DELAY_S +- JITTER_S (uniform) later, as
`tc qdisc add dev D root netem delay D J` delays each way; frames may
overtake each other, as they do under netem's jitter.

The checksums of IPv4 UDP datagrams are set to 0 ("none") on the way:
a veth device hands over datagrams whose checksum the sender left to the
device, which a raw socket sends on unfinished."""
import heapq
import random
import select
import socket
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def clear_udp_checksum(frame):
    """The frame with its IPv4 UDP checksum set to 0 (untouched otherwise)."""
    if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00" or frame[14 + 9] != 17:
        return frame
    ihl = (frame[14] & 0x0f) * 4
    at = 14 + ihl + 6
    if len(frame) < at + 2:
        return frame
    return frame[:at] + b"\x00\x00" + frame[at + 2:]


def main():
    dev_a, dev_b = sys.argv[1], sys.argv[2]
    delay, jitter = float(sys.argv[3]), float(sys.argv[4])
    rng = random.Random(int(sys.argv[5]))
    socks = []
    for dev in (dev_a, dev_b):
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        s.bind((dev, 0))
        socks.append(s)
    other = {socks[0]: socks[1], socks[1]: socks[0]}
    queue, seq = [], 0
    print("delay line ready", flush=True)
    while True:
        wait = max(0.0, queue[0][0] - time.monotonic()) if queue else None
        ready, _, _ = select.select(socks, [], [], wait)
        for s in ready:
            frame, addr = s.recvfrom(65535)
            if addr[2] == PACKET_OUTGOING:
                continue
            due = time.monotonic() + max(0.0, delay + rng.uniform(-jitter, jitter))
            heapq.heappush(queue, (due, seq, other[s], clear_udp_checksum(frame)))
            seq += 1
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, out, frame = heapq.heappop(queue)
            try:
                out.send(frame)
            except OSError:
                pass  # a device going away at the end


if __name__ == "__main__":
    main()
