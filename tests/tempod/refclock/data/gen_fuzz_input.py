"""Writes the committed corpus of fuzz_refclock_input (fuzz_input/): shared
-memory records (96 octets, native layout of a 64-bit host) and timecode
lines. Run: /usr/bin/python3 gen_fuzz_input.py"""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_input")
T0 = 1704164645  # 2024-01-02T03:04:05Z


def record(mode=0, count=0, csec=T0, cusec=123456, rsec=T0, rusec=0, leap=0, precision=-20,
           cnsec=123456789, rnsec=0, size_byte=None):
    b = bytearray(96)
    struct.pack_into("=iiqi", b, 0, mode, count, csec, cusec)
    struct.pack_into("=qiiiii", b, 24, rsec, rusec, leap, precision, 3, 1)
    struct.pack_into("=II", b, 52, cnsec, rnsec)
    if size_byte is not None:
        b[0] = size_byte  # also the line size of the line tests
    return bytes(b)


CASES = {
    "shm_mode0": record(),
    "shm_mode1": record(mode=1, count=5),
    "shm_bad_mode": record(mode=2),
    "shm_2e62": record(csec=1 << 62),
    "shm_negative": record(csec=-(1 << 62), rsec=-5),
    "shm_leap7": record(leap=7),
    "shm_precision5": record(precision=5),
    "shm_day_off": record(csec=T0 + 86400),
    "shm_extremes": record(rsec=(1 << 63) - 1, rusec=(1 << 31) - 1, cusec=-(1 << 31),
                           cnsec=0xffffffff, rnsec=0xffffffff),
    "line_short_size": b"\x05ABCDEFGH\n",
    "line_crlf": b"\x00\r\n",
    "line_high_bit": b"\xff\xc1\xe2\x01\x7f" + b"x" * 300,
    "line_empty": b"",
}

os.makedirs(HERE, exist_ok=True)
for name, data in CASES.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
