#!/usr/bin/python3
"""Writes the Jupiter receiver fixtures of the driver tests (run once; the
output is committed), from the receiver's message format alone: 16-bit
little-endian words; ff 81, id, word count n, flags, header checksum
(words 0-3), then n data words and their checksum, each checksum the
negated 16-bit sum of its words.

messages.txt, one "name hex" line a message:
  config_1 .. config_5  what the driver sends after start, in order:
                        cancel all output, identification once, time mark
                        and position every second, platform class 2
  platform_mobile       platform class 5 (fudge flag 2)
  id                    identification 1011, texts "12", "2.1" (a NUL, then
                        more), "Jan 01 2026 build 77" (20 octets, no NUL,
                        the next field right behind) and "Zodiac"
  gpos_1400             position 1000: week 1400, 604805 s into it
  gpos                  position: week 2450, 129600 s (2026-12-21 12:00:00)
  mark_1, mark_2        time marks 1108 at 129601 and 129602 s, pulse
                        counters 100 and 200, valid and synchronised
and "text name ..." lines: the driver's notes for them, with the calendar
text of Python's datetime.
"""
import datetime
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
GPS_EPOCH = datetime.datetime(1980, 1, 6)


def cksum(words):
    return (-sum(words)) & 0xffff


def message(ident, data_words=(), flags=(0, 0)):
    head = [0x81ff, ident, len(data_words), flags[0] | flags[1] << 8]
    out = struct.pack("<4H", *head) + struct.pack("<H", cksum(head))
    if data_words:
        out += struct.pack("<%dH" % len(data_words), *data_words) + struct.pack("<H", cksum(data_words))
    return out


def words(payload):
    """A payload of octets (even length) as words."""
    return list(struct.unpack("<%dH" % (len(payload) // 2), payload))


def gpos(week, sweek, invalid=0):
    p = bytearray(98)  # 49 words
    struct.pack_into("<H", p, 8, invalid)
    struct.pack_into("<H", p, 16, week)
    struct.pack_into("<I", p, 18, sweek)  # low word first
    return message(1000, words(p))


def mark(sweek, count, flags=3):
    p = bytearray(28)  # 14 words
    struct.pack_into("<I", p, 0, count)
    struct.pack_into("<I", p, 16, sweek)
    struct.pack_into("<H", p, 26, flags)
    return message(1108, words(p))


def ident(texts):
    p = bytearray(106)  # 53 words
    for k, t in enumerate(texts):
        p[6 + 20 * k:6 + 20 * k + len(t)] = t
    return message(1011, words(p))


def calendar(week, sweek):
    return (GPS_EPOCH + datetime.timedelta(weeks=week, seconds=sweek)).strftime("%a %b %e %H:%M:%S %Y")


def main():
    rows = [
        ("config_1", message(0xffff, flags=(0x00, 0x85))),
        ("config_2", message(1011, flags=(0x00, 0x0d))),
        ("config_3", message(1108, [0, 1, 0], flags=(0x00, 0x65))),
        ("config_4", message(1000, [0, 1, 0], flags=(0x00, 0x65))),
        ("config_5", message(1220, [0, 2], flags=(0x00, 0x05))),
        ("platform_mobile", message(1220, [0, 5], flags=(0x00, 0x05))),
        ("id", ident([b"12", b"2.1\0junk", b"Jan 01 2026 build 77", b"Zodiac"])),
        ("gpos_1400", gpos(1400, 604805)),
        ("gpos", gpos(2450, 129600)),
        ("mark_1", mark(129601, 100)),
        ("mark_2", mark(129602, 200)),
    ]
    texts = [
        ("gpos_1400", "GPS %.24s (gweek/sweek 1401/5)" % calendar(1401, 5)),
        ("gpos", "GPS %.24s (gweek/sweek 2450/129600)" % calendar(2450, 129600)),
        ("mark_2", "UTC %.24s (gweek/sweek 2450/129602)" % calendar(2450, 129602)),
        ("id", "12 chan ver 2.1, Jan 01 2026 build 77 (Zodiac)"),
    ]
    with open(os.path.join(HERE, "messages.txt"), "w") as f:
        f.write("# Jupiter messages (gen_jupiter.py)\n")
        for name, m in rows:
            f.write("%s %s\n" % (name, m.hex()))
        for name, t in texts:
            f.write("text %s %s\n" % (name, t))


if __name__ == "__main__":
    main()
