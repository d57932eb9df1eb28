#!/usr/bin/python3
"""Writes the Oncore receiver fixtures of the driver tests (run once; the
output is committed), from the receiver's message format alone: "@@", two
id letters, the arguments, the exclusive or of the id and the arguments,
CR LF.

messages.txt  one line per message the receiver may send, in table order:
              "id length hex", the whole message from "@@" to CR LF.
exchange.conf the configuration file of the scripted start-up.
exchange.txt  the scripted start-up of an 8-channel UT receiver, one
              directive a line:
                expect HEX   the driver sends this command
                answer HEX   the receiver writes this message
                state NAME   the driver has logged "state = NAME" by now
                pulse S U N  the pulse the driver finds next: Unix seconds
                             S, microseconds U, sequence number N
                poll         the clock is polled
              From "run" on every position message names the second of
              its pulse; a poll before it asks for one sample.
"""
import datetime
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# id, total length, in the order of the driver's table
ROWS = [
    ("Ea", 76), ("Ba", 68), ("Ha", 154), ("Bn", 59), ("En", 69), ("Hn", 78),
    ("Ab", 10), ("Ac", 11), ("Ad", 11), ("Ae", 11), ("Af", 15), ("Ag", 8),
    ("As", 20), ("At", 8), ("Au", 12), ("Av", 8), ("Aw", 8), ("Ay", 11),
    ("Az", 11), ("AB", 8), ("Bb", 92), ("Bd", 23), ("Bj", 8), ("Bl", 41),
    ("Ca", 9), ("Cb", 33), ("Cf", 7), ("Cg", 8), ("Ch", 9), ("Cj", 294),
    ("Ek", 71), ("Fa", 9), ("Ga", 20), ("Gb", 17), ("Gc", 8), ("Gd", 8),
    ("Ge", 8), ("Gj", 21), ("Ia", 10), ("Sz", 8),
]
LENGTH = dict(ROWS)


def frame(body):
    """"@@" + body + checksum + CR LF; body starts with the two id letters."""
    x = 0
    for b in body:
        x ^= b
    return b"@@" + bytes(body) + bytes([x]) + b"\r\n"


def message(ident, args):
    """The message of a row: its arguments padded with zeros to the row's
    length."""
    n = LENGTH[ident] - 7
    args = bytes(args)
    assert len(args) <= n, ident
    return frame(ident.encode() + args + bytes(n - len(args)))


def s32(v):
    return struct.pack(">i", v)


# --- the position/status/data message of an 8-channel receiver

def ea(when, lat=138867600, lon=-324735250, ht=3048, msl=-2500, status=0x08,
       antenna=0, visible=9, tracked=8, dop=12):
    """Ea for the UTC second `when` (a datetime); status octet 72 (0x08
    position hold, 0x01 no almanac), antenna bits 7-6 of octet 37."""
    a = bytearray(LENGTH["Ea"] - 7)
    put = lambda off, data: a.__setitem__(slice(off - 4, off - 4 + len(data)), data)
    put(4, bytes([when.month, when.day]) + struct.pack(">H", when.year) +
        bytes([when.hour, when.minute, when.second]))
    put(15, s32(lat) + s32(lon) + s32(ht) + s32(msl))
    put(35, struct.pack(">H", dop) + bytes([antenna << 6, visible, tracked]))
    for ch in range(8):  # id, mode, signal, data of each channel
        put(40 + 4 * ch, bytes([ch + 1, 8, 40 + ch, 0xa0]))
    put(72, bytes([status]))
    return frame(b"Ea" + bytes(a))


def cj(model):
    """The identification text: firmware version 10 at octet 83, revision
    2 at octet 111, the model text at octet 160."""
    t = bytearray(b" " * (LENGTH["Cj"] - 7))
    put = lambda off, data: t.__setitem__(slice(off - 4, off - 4 + len(data)), data)
    lines = [(4, b"\r\nCOPYRIGHT 1991-1996 MOTOROLA INC.\r\n"),
             (41, b"SFTW P/N # 98-P36830P\r\n"),
             (68, b"SOFTWARE VER # 10\r\n"),
             (96, b"SOFTWARE REV # 2\r\n"),
             (114, b"HWDR P/N # 2\r\n"),
             (128, b"SERIAL # R0010A\r\n"),
             (152, b"MODEL # " + model + b"\r\n")]
    for off, data in lines:
        put(off, data)
    assert t[83 - 4:85 - 4] == b"10" and t[111 - 4:112 - 4] == b"2", t
    return frame(b"Cj" + bytes(t))


# --- commands

def cmd(ident, *args):
    return frame(ident.encode() + bytes(args))


def cmd_value(ident, v):
    return frame(ident.encode() + s32(v))


TRAIM_ARGS = [0x01, 0x00, 0x0a, 0x02] + [0] * 10  # after the mode octet

LAT, LON, HT = 138867600, -324735250, 3048          # exchange.conf's position
DELAY, OFFSET, MASK = 60, 250, 10
CONF = """# scripted start-up: position hold from the file
MODE 1
LAT 38 34 27.6
LON -90 12 15.25
HT 100 F
DELAY 60 N
OFFSET 250 N
MASK 10
"""


def exchange():
    out = ["# start: power on, identify"]
    ex = lambda d, m: out.append("%s %s" % (d, m.hex()))
    ex("expect", cmd("Cg", 1))
    ex("expect", cmd("Cj"))
    out.append("state ONCORE_CHECK_ID")
    ex("answer", cj(b"R5122U1112"))
    out.append("state ONCORE_CHECK_CHAN")
    for ident in ("Ba", "Ea", "Ha"):
        ex("expect", cmd(ident, 1))
    t0 = datetime.datetime(2026, 12, 21, 11, 59, 0)
    sec = lambda n: t0 + datetime.timedelta(seconds=n)
    out.append("# five position messages: 8 channels")
    for n in range(5):
        ex("answer", ea(sec(n)))
    out.append("state ONCORE_HAVE_CHAN")
    ex("expect", cmd("Cj"))
    ex("answer", cj(b"R5122U1112"))
    out.append("state ONCORE_TEST_SENT")
    ex("expect", cmd("Fa"))
    out.append("# the self-test passes")
    ex("answer", message("Fa", [0, 0]))
    out.append("state ONCORE_INIT")
    ex("expect", cmd("Cj"))
    ex("answer", cj(b"R5122U1112"))
    out.append("state ONCORE_ALMANAC")
    for ident, arg in (("Cg", 1), ("Bb", 1), ("Ek", 0), ("Aw", 1), ("AB", 4), ("Be", 1), ("Bd", 1)):
        ex("expect", cmd(ident, arg))
    out.append("# the position of the file, with position hold")
    ex("expect", cmd("At", 0))
    ex("expect", cmd("Av", 0))
    ex("expect", frame(b"As" + s32(LAT) + s32(LON) + s32(HT) + b"\x00"))
    ex("expect", frame(b"Au" + s32(HT) + b"\x00"))
    ex("expect", cmd_value("Ad", LAT))
    ex("expect", cmd_value("Ae", LON))
    ex("expect", frame(b"Af" + s32(HT) + b"\x00"))
    ex("expect", cmd("At", 1))
    ex("expect", cmd_value("Az", DELAY))
    ex("expect", cmd_value("Ay", OFFSET))
    ex("expect", cmd("Ag", MASK))
    ex("expect", cmd("Ba", 0))
    ex("expect", cmd("Bn", 0, *TRAIM_ARGS))
    ex("expect", cmd("Ha", 0))
    ex("expect", cmd("Hn", 0))
    ex("expect", cmd("Ea", 1))
    out.append("# four messages to settle, one without almanac, then the almanac")
    for n in range(5, 9):
        ex("answer", ea(sec(n)))
    ex("answer", ea(sec(9), status=0x09))
    ex("answer", ea(sec(10)))
    out.append("state ONCORE_RUN")
    ex("expect", cmd("En", 1, *TRAIM_ARGS))
    out.append("# no At answer: no position hold command; survey done (MODE 1)")
    ex("expect", cmd("Av", 1))
    ex("expect", frame(b"Ay\xff\xff\xff\xff"))
    ex("expect", frame(b"Az\xff\xff\xff\xff"))
    ex("expect", cmd("Ag", 0xff))
    out.append("run")
    out.append("# five messages wait for TRAIM; the sixth decides it off and asks for")
    out.append("# the leap second status, and from then on every second has its pulse")
    seq = 1
    for n in range(11, 30):
        if n >= 15:
            # a poll every other second
            if n % 2 == 0:
                out.append("poll")
            when = sec(n)
            unix = int((when - datetime.datetime(1970, 1, 1)).total_seconds())
            out.append("pulse %d %d %d" % (unix, 0, seq))
            seq += 1
        ex("answer", ea(sec(n)))
        if n == 15:
            ex("expect", cmd("Gj"))
        if n == 21:
            out.append("# no Gj answer in six messages: Bj (December) and the subframes")
            ex("expect", cmd("Bj", 0))
            ex("expect", cmd("Bl", 1))
    return "\n".join(out) + "\n"


def main():
    rows = []
    t = datetime.datetime(2026, 12, 21, 12, 0, 0)
    for ident, length in ROWS:
        if ident == "Ea":
            m = ea(t)
        elif ident == "Cj":
            m = cj(b"R5122U1112")
        else:
            # arguments 1, 2, 3, ... (nothing any handler takes as a failure
            # or an index out of its table)
            m = message(ident, [(k % 3) for k in range(length - 7)])
        assert len(m) == length, ident
        rows.append("%s %d %s" % (ident, length, m.hex()))
    with open(os.path.join(HERE, "messages.txt"), "w") as f:
        f.write("# id length message (gen_oncore.py)\n" + "\n".join(rows) + "\n")
    with open(os.path.join(HERE, "exchange.conf"), "w") as f:
        f.write(CONF)
    with open(os.path.join(HERE, "exchange.txt"), "w") as f:
        f.write("# the scripted start-up of an 8-channel Oncore UT (gen_oncore.py)\n" + exchange())


if __name__ == "__main__":
    main()
