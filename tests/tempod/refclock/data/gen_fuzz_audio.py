#!/usr/bin/python3
"""Writes the corpus of fuzz_refclock_audio.cpp into fuzz_audio/: for each
decoder silence, noise and clipping, and a second of a synthesised signal
(tests/tools/audio_synth, so the build tree is needed), each behind the
target's four octets (decoder, read size, repeats, flags).

Run once: /usr/bin/python3 gen_fuzz_audio.py BUILD_DIR
"""
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fuzz_audio")
START = 1797854400  # 2026-12-21 12:00:00 UTC


def synth(build, signal, second, seconds=1):
    tool = os.path.join(build, "tests", "tools", "audio_synth")
    return subprocess.run([tool, signal, str(START + second), "0", str(seconds)],
                          check=True, capture_output=True).stdout


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_fuzz_audio.py BUILD_DIR")
    build = sys.argv[1]
    rng = random.Random(20261221)
    noise = bytes(rng.randrange(256) for _ in range(2400))
    clipping = bytes([0x80, 0x00]) * 1200
    # decoder, read size index (1 + 8 n octets), repeats - 1, flags
    files = {
        "irig_silence": (bytes([0, 39, 3, 0x00]), b"\xff" * 640),
        "irig_noise": (bytes([0, 39, 0, 0x08]), noise),
        "irig_b_second": (bytes([0, 39, 19, 0x08]), synth(build, "irig-b", 17)),
        "irig_b_jumps_back": (bytes([0, 255, 7, 0x18]), synth(build, "irig-b", 17)),
        "irig_e_second": (bytes([0, 39, 11, 0x0e]), synth(build, "irig-e", 20)),
        "wwv_clipping": (bytes([1, 39, 3, 0x00]), clipping),
        "wwv_second0": (bytes([1, 39, 3, 0x28]), synth(build, "wwv", 60)),
        "wwvh_second1": (bytes([1, 39, 1, 0x48]), synth(build, "wwvh", 61)),
        "wwv_one_octet_reads": (bytes([1, 0, 0, 0x40]), noise[:600]),
        "chu_format_a": (bytes([2, 29, 4, 0x08]), synth(build, "chu", 35)),
        "chu_format_b": (bytes([2, 29, 1, 0x0c]), synth(build, "chu", 31)),
        "chu_noise": (bytes([2, 255, 0, 0x10]), noise),
        "chu_modem_bursts": (bytes([3, 0, 1, 0x08]),
                             bytes([0x36, 0x55, 0x21, 0x00, 0x53] * 2)
                             + bytes([0x00, 0x02, 0x62, 0x73, 0x00, 0xff, 0xfd, 0x9d, 0x8c, 0xff])),
        "chu_modem_noise": (bytes([3, 10, 2, 0x00]), noise[:300]),
    }
    os.makedirs(OUT, exist_ok=True)
    for name, (head, body) in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(head + body)


if __name__ == "__main__":
    main()
