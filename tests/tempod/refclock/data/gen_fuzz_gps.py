"""Writes the committed corpus of fuzz_refclock_gps (fuzz_gps/): two
octets of set-up (see the target), then a receiver's output, built with
the message writers of the drivers' fixture generators
(tests/tempod/data/oncore/gen_oncore.py, .../jupiter/gen_jupiter.py). Run:
/usr/bin/python3 gen_fuzz_gps.py"""
import datetime
import importlib.util
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "data")


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(DATA, path))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


on = load("gen_oncore", "oncore/gen_oncore.py")
ju = load("gen_jupiter", "jupiter/gen_jupiter.py")


def oncore(channels=8, state=8, mirror=False, chunk=40):
    c = {0: 0, 6: 1, 8: 2, 12: 3}[channels]
    return bytes([c << 1 | state << 3 | (0x80 if mirror else 0), chunk - 1])


def jupiter(flags=0, early=False, chunk=40):
    return bytes([1 | flags << 1 | (0x20 if early else 0), chunk - 1])


t = datetime.datetime(2026, 12, 21, 12, 0, 0)
sec = lambda n: t + datetime.timedelta(seconds=n)
every = b"".join(on.message(i, [(k * 37) % 256 for k in range(n - 7)]) for i, n in on.ROWS)
cb = b"".join(on.frame(b"Cb" + bytes([sf, pg]) + bytes(26)) for sf, pg in ((4, 10), (4, 25), (5, 1), (9, 99)))
bl = (on.frame(b"Bl" + bytes([1, 2, 0xa4, 18]) + bytes(24) + bytes([18, 0xff, 5, 19, 0, 0])) +
      on.frame(b"Bl" + bytes([1, 2, 0xa1, 0, 0, 0, 0, 0x1c, 0x20, 0, 0x7f, 0x80]) + bytes(22)))
CORPUS = {
    "oncore_run_seconds": oncore() + b"".join(on.ea(sec(n)) for n in range(8)),
    "oncore_every_row": oncore(8, 8, True, 97) + every,
    "oncore_every_row_12": oncore(12, 7, True, 13) + every,
    "oncore_startup": oncore(0, 1, True) + on.cj(b"P273T12T12") + b"".join(on.ea(sec(n)) for n in range(5)),
    "oncore_noise": oncore(6, 8, False, 3) + b"@@@Ea@@Qq\r\n@" + on.ea(sec(1))[:50] + b"@@Sz" + bytes(300),
    "oncore_almanac_pages": oncore(8, 8, True) + cb + bl,
    "oncore_self_test": oncore(12, 5) + on.message("Ia", [0, 0, 1]) + on.cj(b"R5122U1112"),
    "oncore_config": oncore(8, 0) + (b"LAT -38 34 27.6\nLON 1\nHT 100 F\nDELAY 2 M\nOFFSET 9 U\nMODE x\n"
                                     b"PPSCONTROL what\nSHMEM /nonexistent/x\nCHAN 12\nMASK 99\n" + b"x" * 150),
    "oncore_old_mirror": oncore(0, 0) + bytes([0, 0, 79, 0]) + b"@@Ea" + bytes(3000),
    "jupiter_first_sample": jupiter(early=True) + ju.gpos(2450, 129600) + ju.mark(129601, 100) + ju.mark(129602, 200) + ju.mark(129603, 300),
    "jupiter_sync": jupiter(chunk=5) + b"\xff\x00\xff\x81\xff" + ju.ident([b"12", b"2.1", b"x" * 20, b"y" * 20]),
    "jupiter_lengths": jupiter(flags=2) + ju.message(1000, [1] * 10) + ju.message(1108, [2] * 3) +
        ju.message(1011, [3] * 60) + ju.message(4000, []) + bytes.fromhex("ff81e8035802000000"),
    "jupiter_weeks": jupiter(flags=4) + ju.gpos(1400, 604805) + ju.mark(604799, 1) + ju.mark(0, 500) +
        ju.mark(0, 600) + ju.mark(7, 700, 1) + ju.gpos(0, 0xffffffff) + ju.mark(0xffffffff, 0xffffffff),
    "empty": b"",
}


def main():
    out = os.path.join(HERE, "fuzz_gps")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for name, data in CORPUS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
