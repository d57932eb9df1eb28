"""Fail when any object but the clock seam's real-call object names a clock-changing call.

Usage: check_seam_symbols.py BUILD_DIR

Runs `nm -A --undefined-only` over the common library archive and every
object file of the programs (the program directories of BUILD_DIR) and lists
each object, other than clock_seam_real, that refers to settimeofday,
clock_settime, adjtime, adjtimex, ntp_adjtime, clock_adjtime, ntp_gettime,
ntp_gettimex or stime.
"""
import os
import re
import subprocess
import sys

FORBIDDEN = {"settimeofday", "clock_settime", "adjtime", "adjtimex", "ntp_adjtime",
             "clock_adjtime", "ntp_gettime", "ntp_gettimex", "stime"}
PROGRAM_DIRS = ["tempod", "varquery", "privctl", "quickclock", "oneset", "util"]
SEAM_OBJECT = re.compile(r"(^|[/:])clock_seam_real\.cpp\.o$")
LINE = re.compile(r"^(?P<obj>.*?):\s+U\s+(?P<sym>\S+)$")


def inputs(build):
    archive = os.path.join(build, "libntp", "libntp.a")
    if not os.path.exists(archive):
        sys.exit(f"check_seam_symbols: {archive} not built")
    files = [archive]
    for d in PROGRAM_DIRS:
        top = os.path.join(build, d)
        if not os.path.isdir(top):
            continue  # no such program yet
        objs = []
        for root, _dirs, names in os.walk(top):
            objs += [os.path.join(root, n) for n in sorted(names) if n.endswith(".o")]
        if not objs:
            sys.exit(f"check_seam_symbols: {top} holds no object files; build the programs first")
        files += objs
    return files


def offenders(files):
    out = subprocess.run(["nm", "-A", "--undefined-only"] + files, check=True,
                         capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        m = LINE.match(line.strip())
        if not m:
            continue
        sym = m.group("sym").split("@")[0]
        if sym in FORBIDDEN and not SEAM_OBJECT.search(m.group("obj")):
            found.append((m.group("obj"), sym))
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_seam_symbols.py BUILD_DIR")
    files = inputs(sys.argv[1])
    found = offenders(files)
    for obj, sym in found:
        print(f"{obj}: calls {sym} outside the clock seam")
    if found:
        return 1
    print(f"clock seam: {len(files)} inputs checked, no clock-changing call outside clock_seam_real")
    return 0


if __name__ == "__main__":
    sys.exit(main())
