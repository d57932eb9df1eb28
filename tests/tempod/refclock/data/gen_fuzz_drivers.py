"""Writes the committed corpora of the drivers' fuzz targets:
fuzz_nmea/ (fuzz_refclock_nmea: three octets of set-up, then sentences)
and fuzz_boards/ (fuzz_refclock_boards: an 18-octet Conrad record, nine
32-bit hopf words, one octet of fudge flags). Run:
/usr/bin/python3 gen_fuzz_drivers.py"""
import os
import struct
from functools import reduce

HERE = os.path.dirname(os.path.abspath(__file__))


def nmea(body, sum=True):
    if not sum:
        return "$" + body
    x = reduce(lambda a, c: a ^ ord(c), body, 0)
    return "$%s*%02X" % (body, x)


def setup(stream=False, chunk=7, mode=0, flag4=False):
    return bytes([1 if stream else 0, chunk, (mode & 0x7f) | (0x80 if flag4 else 0)])


RMC = nmea("GPRMC,123519.78,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")
GGA = nmea("GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")
NMEA = {
    "rmc_line": setup() + RMC.encode(),
    "rmc_flag4": setup(flag4=True) + RMC.encode(),
    "rmc_nosum": setup() + nmea("GPRMC,123519,A,1,N,2,E,3,4,230394,5,W", False).encode(),
    "gga_zda_stream": setup(True, 5) + (GGA + "\r\n" +
                                        nmea("GPZDA,123521.5,23,03,1994,00,00") + "\r\n").encode(),
    "zdg_gll": setup(True, 63) + (nmea("GPZDG,123522,23,03,1994,00,1") + "\n" +
                                   nmea("GPGLL,4807.038,N,01131.000,E,123523,A") + "\n").encode(),
    "pgrmf": setup(mode=0) + nmea("PGRMF,741,302400,230394,123519,10,4807.038,N,01131.000,E,A,2,0,0,2,1").encode(),
    "bad_times": setup() + nmea("GPRMC,246000,A,,,,,,,321394,,").encode(),
    "overlong_stream": setup(True, 40) + b"$GPRMC," + b"9" * 300 + b"\n" + RMC.encode() + b"\n",
    "delay_mode": setup(mode=0x80) + RMC.encode(),
    "empty_fields": setup() + b"$GPZDA,,,,,,*00",
    "star_middle": setup() + b"$GPRMC,1*2,3",
    "high_bits": setup(True, 3) + bytes(range(128, 256)) + b"\n" + RMC.encode() + b"\r",
}


def conrad(year, month, day, hour, minute, second, dst=2, steps=0, half=0, unsynced=0):
    d = lambda v: [v % 10, v // 10 % 10]
    return bytes([9, unsynced] + d(second) + d(minute) + d(hour) + [dst, 0] + d(day) + d(month) +
                 d(year % 100) + [steps, half])


def hopf(year, month, day, hour, minute, second, ms, status):
    return struct.pack("=9I", year, month, 1, day, hour, minute, second, ms, status)


BOARDS = {
    "good": conrad(2026, 12, 21, 13, 0, 0) + hopf(2026, 12, 21, 12, 0, 0, 500, 0xc0) + b"\x00",
    "summer_flags": conrad(2010, 7, 1, 12, 0, 0, 1, 8, 1, 1) + hopf(2010, 7, 1, 10, 0, 0, 0, 0x60) + b"\x12",
    "31_february": conrad(2026, 2, 31, 13, 0, 0) + hopf(2026, 2, 31, 12, 0, 0, 999, 0x80) + b"\x00",
    "bad_digits": bytes([9, 0] + [10] * 16) + hopf(0, 0, 0, 99, 99, 99, 99999, 0xff) + b"\x00",
    "huge_words": conrad(1999, 12, 31, 23, 59, 60) + struct.pack("=9I", *([0xffffffff] * 9)) + b"\xff",
    "short": bytes([9, 0, 1, 2]),
    "empty": b"",
}


def main():
    for name, cases in (("fuzz_nmea", NMEA), ("fuzz_boards", BOARDS)):
        d = os.path.join(HERE, name)
        os.makedirs(d, exist_ok=True)
        for f, data in cases.items():
            with open(os.path.join(d, f), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
