#!/usr/bin/python3
"""Reads an Oncore status mirror file the way an outside program does,
from the file's documented layout alone: octet 0 unused, then slots of a
16-bit big-endian length L, a reception counter and L octets of message,
until a length of 0.

Prints "size N", then one line per slot, "offset id length counter hex"
(hex: the L message octets), then "end offset".
Usage: read_mirror.py FILE"""
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    print("size %d" % len(data))
    off = 1
    while off + 2 <= len(data):
        length = int.from_bytes(data[off:off + 2], "big")
        if length == 0:
            break
        msg = data[off + 3:off + 3 + length]
        ident = msg[2:4].decode("latin-1") if len(msg) >= 4 else "?"
        print("%d %s %d %d %s" % (off, ident, length, data[off + 2], msg.hex()))
        off += length + 3
    print("end %d" % off)


if __name__ == "__main__":
    main()
