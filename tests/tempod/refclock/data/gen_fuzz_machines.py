"""Writes the committed corpus of fuzz_refclock_machines (fuzz_machines/):
three octets of set-up (driver, flags and state, read size), then what the
receiver sends. Run: /usr/bin/python3 gen_fuzz_machines.py"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TSIP, NEO, ARC, LEITCH, ACTS = range(5)


def setup(driver, flags=0, high=0, chunk=64):
    return bytes([driver, (high << 4) | flags, (chunk - 1) % 64])


def tsip(pid, data):
    body = data.replace(b"\x10", b"\x10\x10")
    return b"\x10" + bytes([pid]) + body + b"\x10\x03"


def ad(frac, flags=0x04, tracking=0, month=12):
    d = bytearray(22)
    d[0] = 0xAD
    struct.pack_into(">H", d, 1, 1)
    struct.pack_into(">d", d, 3, frac)
    d[11:16] = bytes([12, 0, 0, 21, month])
    struct.pack_into(">H", d, 16, 2026)
    d[18] = tracking
    d[19] = flags
    return tsip(0x8F, bytes(d))


def ob(secs):
    d = bytearray(74)
    d[0] = 0x0B
    struct.pack_into(">H", d, 1, 1)
    struct.pack_into(">d", d, 3, secs)
    d[11:13] = bytes([21, 12])
    struct.pack_into(">H", d, 13, 2026)
    struct.pack_into(">H", d, 16, 18)
    return tsip(0x8F, bytes(d))


def telegram(src="A", dst="S", quartz="I"):
    body = "NEO123456045010710120000" + "50" + "00" + src + dst + quartz + "1FA0"
    return (body + "%02X" % (sum(body.encode()) & 0xFF)).encode()


def nist(second, mark="*"):
    return ("61395 26-12-21 12:00:%02d 00 0 +.1 045.0 UTC(NIST) %s" % (second, mark)).encode()


PTB = b"2026-12-21 13:00:01 MEZ  xxxxxxxxxxxx2026122112006139500+07000yyyyyyyyyyyyyyy*"
BANNER = (b"\x55\xaa\xa9 2002-2010 Example GmbH\r\nNeoClock4X DCF77/R2 NDF:A:* 1.0\r\n"
          b"S/N 004711\r\n")

CORPUS = {
    "tsip_ad": setup(TSIP) + ad(0.25),
    "tsip_ad_parts": setup(TSIP, chunk=3) + ad(0.5, 0x03) + ad(0.5, 0x00),
    "tsip_0b_after_ad": setup(TSIP, flags=2) + ad(0.1) + ob(2 * 86400 + 43200.5) + ob(1e300),
    "tsip_truncated": setup(TSIP) + b"\x10\x42\x01\x02" + ad(0.5) + b"\x10\x00\x10\x03",
    "tsip_long": setup(TSIP) + tsip(0x8F, b"\xad" * 200),
    "tsip_praecis": setup(TSIP, high=5, chunk=7) + b"SPSTAT 1 OK\r\n" + b"x" * 150,
    "tsip_acutime": setup(TSIP, high=3) + tsip(0x41, bytes(10)) + tsip(0x46, b"\x00\x1f"),
    "neo_telegram": setup(NEO) + telegram() + b"\n",
    "neo_quartz": setup(NEO, flags=1, chunk=38) + telegram("C", "W", "X") + b"\n" + b"1" * 37,
    "neo_banner": setup(NEO, high=8) + BANNER,
    "neo_banner_garbage": setup(NEO, high=8) + b"\x00" * 300 + b"\xa9" + b"y" * 260,
    "arc_answer": setup(ARC, high=1, chunk=1) + b"o120000121122603\r",
    "arc_summer": setup(ARC, high=0, chunk=1) + b"o003000501032423\r",
    "arc_quality": setup(ARC, high=4, chunk=4) + b"g34\rg32\rg3\x7fxxxxxxxxxxxxxxg02\r",
    "arc_long": setup(ARC, high=1, chunk=5) + b"o" * 40,
    "leitch_exchange": setup(LEITCH, high=1, chunk=7) + b"100301\n120000\n120001\n120002\n",
    "leitch_bad": setup(LEITCH, high=1, chunk=7) + b"101301\n" + b"12x000\n" + b"9999999",
    "acts_call": setup(ACTS, high=1, chunk=16) + b"ATB1\r\nOK\r\nCONNECT 9600\r\n" +
                 b"\r\n".join(nist(k, "#" if k == 3 else "*") for k in range(1, 23)) + b"\r\n",
    "acts_formats": setup(ACTS, high=3, chunk=33) + b"61395 355 120001 UTC\r\n*\r\n\n" +
                    b"  355 12:00:01  STZ=00\r\n  26 355 12:00:01.000 L \r\n" + PTB + b"\r\n",
    "acts_long_line": setup(ACTS, high=3) + b"z" * 400 + b"\n" + b"\x00\x01\x02*#\n",
}

if __name__ == "__main__":
    out = os.path.join(HERE, "fuzz_machines")
    os.makedirs(out, exist_ok=True)
    for name, data in CORPUS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
