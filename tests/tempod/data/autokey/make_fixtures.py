"""Makes the Autokey fixtures of the daemon's tests: keymint's files at
2027-01-01 00:00:00 UTC (NTP 4007750400) for the host "alpha" with the
password "pw", one directory per kind of run:

  plain/    keymint -p pw
  group/    keymint -p pw -s alpha@beta
  private/  keymint -p pw -P
  dsa/      keymint -p pw -S DSA -c DSA-SHA1
  long/     keymint -p pw -l 3650

Every file stamp is exactly 4007750400: a run that the model clock placed a
second later is made again. Run it from a built tree under the test
environment, e.g.

  TEMPOD_BINARY_DIR=build/release setpriv --inh-caps=-sys_time \
      --bounding-set=-sys_time -- /usr/bin/python3 tests/tempod/data/autokey/make_fixtures.py

The results are committed; the tests never run keymint for them.
"""
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "e2e"))
import keymint_run as km  # noqa: E402

SETS = {
    "plain": ["-p", "pw"],
    "group": ["-p", "pw", "-s", "alpha@beta"],
    "private": ["-p", "pw", "-P"],
    "dsa": ["-p", "pw", "-S", "DSA", "-c", "DSA-SHA1"],
    "long": ["-p", "pw", "-l", "3650"],
}


def stamps(workdir):
    return {int(m.group(1)) for name in os.listdir(workdir)
            for m in [re.fullmatch(r"ntpkey_.+\.(\d+)", name)] if m}


def make(name, args):
    dirs = km.Dirs()
    try:
        for _ in range(5):
            wd = dirs.new()
            r = km.run(dirs, wd, args)
            if r.status != 0:
                raise SystemExit(f"{name}: keymint {' '.join(args)}: {r.stderr}")
            if stamps(wd) == {km.STAMP_2027}:
                break
        else:
            raise SystemExit(f"{name}: no run at exactly {km.STAMP_2027}")
        out = os.path.join(HERE, name)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        for f in sorted(os.listdir(wd)):
            src = os.path.join(wd, f)
            if os.path.islink(src):
                os.symlink(os.readlink(src), os.path.join(out, f))
            elif f.startswith("ntpkey_"):
                shutil.copyfile(src, os.path.join(out, f))
                os.chmod(os.path.join(out, f), 0o644)
        print(name, sorted(os.listdir(out)))
    finally:
        dirs.cleanup()


def main():
    for name, args in SETS.items():
        make(name, args)


if __name__ == "__main__":
    main()
