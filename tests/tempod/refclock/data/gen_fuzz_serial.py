"""Writes the committed corpus of fuzz_refclock_serial (fuzz_serial/): three
octets of set-up (driver, mode, fudge flags), then steps: a length octet
below 0xf0 and that many octets as one read, 0xf0 a poll, 0xf8 the
once-a-second timer. Run: /usr/bin/python3 gen_fuzz_serial.py"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

DRIVERS = ["pst", "wwvb", "true", "as2201", "arbiter", "datum", "heath", "hpgps",
           "chronolog", "dumbclock", "ulink", "fg", "hopfser", "jjy", "zyfer"]
POLL = b"\xf0"
TIMER = b"\xf8"


def setup(driver, mode=0, flags=0):
    return bytes([DRIVERS.index(driver), mode, flags])


def read(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    assert len(data) < 0xf0
    return bytes([len(data)]) + data


def lines(*texts):
    return b"".join(read(t + "\n") for t in texts)


def bcd(v):
    return ((v // 10 % 10) << 4) | v % 10


def datum_reply(day, h, m, s, ms):
    return bytes([day // 100, bcd(day % 100), bcd(h), bcd(m), bcd(s), bcd(ms // 10), (ms % 10) << 4])


def fg_reply(year, day, h, m, s):
    r = b"xx\x10D" + bytes([year, day // 100, bcd(day % 100), bcd(h), bcd(m), bcd(s), 0x25, 0x50])
    return r + b"\0" * (26 - len(r))


def t2(ymdhms, leap="0", validity="0"):
    tc = "T2" + ymdhms + "00" + leap + "0" + validity
    return tc + "%02X" % (sum(tc.encode()) & 0xff)


CORPUS = {
    "wwvb_formats": setup("wwvb") + TIMER + lines("", " A 26 355 12:00:00.250  ", "", "?  355 12:00:01  TZ=00",
                                                 "", "0003   20261221 120002+0000  ") + POLL,
    "wwvb_monitor": setup("wwvb", flags=8) + lines("", " A 26 355 23:59:59.000 L") + POLL +
    lines("", " A 26 355 00:00:01.000  ") + POLL + TIMER + lines("monitor 1", "monitor 2") + TIMER,
    "pst_reply": setup("pst") + POLL + lines("T12:00:00.250C", "WORD12345355", "INFOabcde8xxH 0010") + POLL,
    "pst_overlong": setup("pst") + POLL + lines("T12:00:00.250C", "WORD12345355", "INFOabcde8xxH 0010",
                                                "x" * 120, "y" * 120),
    "true_inquiries": setup("true") + POLL + POLL + POLL + lines("?", "?", "?", " TRUETIME Mk III",
                                                                 " TRUETIME XL", "F50", "F51") + POLL +
    lines("123:04:05:06 ", "123:04:05:07?", "123:04:05:08"),
    "true_goes_debug": setup("true", flags=2) + lines("12000+045-123", "08000+045-123", "F18", "F80",
                                                      "N12345678W12345678+", "VER 01.0.0") + POLL +
    lines("123:04:05:06 "),
    "true_quiet": setup("true", flags=1) + POLL + POLL + POLL + POLL,
    "as2201_status": setup("as2201", flags=0xa) + POLL + lines("26:355:12:00:00.250", "3", "s1", "s2", "s3",
                                                              "26:355:12:00:01.250", "x" * 150) + POLL,
    "arbiter_chain": setup("arbiter", mode=1, flags=8) + POLL + lines("TQ0", "SR4A21", "LAN 40:00.000",
                                                                     "LOW 105:00.000", "LH 1600.0", "DB 0.1",
                                                                     " 26 355 12:00:00  ...........",
                                                                     " 26 355 12:00:01  ...........") + POLL,
    "arbiter_quality": setup("arbiter") + POLL + lines("TQF", "SR1", "x", "?26 355 12:00:00  ..........."),
    "datum_replies": setup("datum") + POLL + read(datum_reply(355, 12, 0, 0, 250)[:3]) +
    read(datum_reply(355, 12, 0, 0, 250)[3:]) + POLL + read(datum_reply(355, 12, 0, 1, 0) + b"\x12\x34"),
    "datum_nibbles": setup("datum") + POLL + read(b"\xff\xff\xff\xff\xff\xff\xff"),
    "heath_answer": setup("heath", mode=3) + POLL + lines("12:00:00.5     12/21/26") + POLL +
    lines("12:00:00.?     02/29/25"),
    "hpgps_session": setup("hpgps", mode=1, flags=8) + lines("HEWLETT-PACKARD,58503A,1,2", "scpi > -5,0",
                                                             "E-113> " + t2("20261221070000", "+")) +
    lines(*["screen %d" % k for k in range(22)]) + POLL + POLL + POLL,
    "hpgps_bad": setup("hpgps") + lines("id", "scpi > +14,0", "scpi > T", "scpi > " + t2("20261321120000"),
                                        "T2" + "9" * 30),
    "chronolog_lines": setup("chronolog") + lines("", "Y 26/12/21", "", "Z 12:00:00", "Y 99/13/01",
                                                  "Z 25:00:00", "Y 2147483648/1/1"),
    "dumbclock_lines": setup("dumbclock") + lines("", "12:00:00", "", "23:59:59", "24:00:00", "ab:cd:ef"),
    "ulink_formats": setup("ulink", flags=1) + lines("", " 5x 2026355 12:00:00.50 ", "",
                                                     "S123 L0 2026/355 UTC 12:00:00 ab", "",
                                                     "R1 xx02 2026/355 UTC 12:00:00Dab") + POLL,
    "fg_replies": setup("fg") + read(fg_reply(0x26, 355, 12, 0, 0)) + read(fg_reply(0x26, 355, 12, 0, 0)) +
    read(fg_reply(0x94, 355, 12, 0, 0)) + read(b"\x10" * 30) + POLL,
    "hopfser_lines": setup("hopfser", flags=1) + POLL + lines("", "84120000211226", "81120000211226") +
    POLL + lines("81120000210026"),
    "jjy01_flag1": setup("jjy", mode=0, flags=1) + POLL + lines("invalid", "unadjusted", "2026/12/21 MON",
                                                                "21:00:00") + POLL + POLL,
    "jjy_cdex": setup("jjy", mode=2) + POLL + read("\x02J2612211210000") + read("5\x03") + POLL +
    read("J261221121000") + read("\x03"),
    "jjy_lt2000": setup("jjy", mode=3) + POLL + lines("2612211210000 OK ", "2612211210000 OK "),
    "jjy_citizen": setup("jjy", mode=4) + lines("'OK 26/12/21 1 21:00:00") + POLL +
    lines("'OK 26/12/21 1 21:00:01", "'NG 26/12/21 1 21:00:02"),
    "jjy_gps": setup("jjy", mode=5, flags=1) + POLL + lines("$GPRMC,120000,A", "*R", "$Cmd>",
                                                            "$Cmd>$PFEC,GPtms", "$Cmd>2026/12/21",
                                                            "21:00:00"),
    "zyfer_pieces": setup("zyfer") + POLL + read("!TIME,2026,35") + read("5,12,00,00,2,9,1") + read("\r\n") +
    read("!TIME,2026,355,12,00,01,2,9,0") + read("!" + "9" * 200),
    "noise": setup("wwvb") + bytes(range(256)) * 2,
}

if __name__ == "__main__":
    out = os.path.join(HERE, "fuzz_serial")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.unlink(os.path.join(out, name))
    for name, data in CORPUS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print("wrote %d inputs to %s" % (len(CORPUS), out))
