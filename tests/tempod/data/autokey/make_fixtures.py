"""Makes the Autokey fixtures of the daemon's tests: keymint's files at
2027-01-01 00:00:00 UTC (NTP 4007750400) for the host "alpha" with the
password "pw", one directory per kind of run:

  plain/    keymint -p pw
  group/    keymint -p pw -s alpha@beta
  private/  keymint -p pw -P
  dsa/      keymint -p pw -S DSA -c DSA-SHA1
  long/     keymint -p pw -l 3650
  ident/    keymint -p pw -I -G -V 4 -e -q pw, its exports (standard
            output) split into files named as their headers say, each
            with its link: ntpkey_iffpar_alpha, ntpkey_gqpar_alpha and
            ntpkey_mvpar_alpha (the client parameters) and
            ntpkey_mvkey_alpha (MV's server key); the IFF and GQ key
            exports are left out (ntpkey_iffkey_alpha and
            ntpkey_gqkey_alpha link keymint's own files of those keys)
  gq1024/   keymint -p pw -G -b 1024
  gq2048/   keymint -p pw -G -b 2048
  exchange/ three hosts of the group "grp" in one directory, for the
            message exchange: keymint -p pw -s srv@grp -T -I -G -V 4
            -e -q pw (its exports split as for ident/, linked by the
            group name), then keymint -p pw -s cli@grp (a certificate
            that is not trusted) and keymint -p pw -s peer@grp -T (which
            finds the GQ key by the group name, so that its certificate
            carries the group key too)

Every file stamp is exactly 4007750400: a run that the model clock placed a
second later is made again. Run it from a built tree under the test
environment, e.g.

  TEMPOD_BINARY_DIR=build/release setpriv --inh-caps=-sys_time \
      --bounding-set=-sys_time -- /usr/bin/python3 tests/tempod/data/autokey/make_fixtures.py

Sets named on the command line are made again, the others left as they
are (all without names). The results are committed; the tests never run
keymint for them.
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
    "ident": ["-p", "pw", "-I", "-G", "-V", "4", "-e", "-q", "pw"],
    "gq1024": ["-p", "pw", "-G", "-b", "1024"],
    "gq2048": ["-p", "pw", "-G", "-b", "2048"],
    "exchange": [["-p", "pw", "-s", "srv@grp", "-T", "-I", "-G", "-V", "4", "-e", "-q", "pw"],
                 ["-p", "pw", "-s", "cli@grp"],
                 ["-p", "pw", "-s", "peer@grp", "-T"]],
}


def split_exports(text):
    """The exports of one run's standard output: {file name: text}, each
    from its header line ("# ntpkey_<kind>_<group>.<stamp>") to the next."""
    out = {}
    name = None
    for line in text.splitlines(keepends=True):
        m = re.fullmatch(r"# (ntpkey_\S+)\n", line)
        if m and name_is_export(m.group(1)):
            name = m.group(1)
            out[name] = ""
        if name is not None:
            out[name] += line
    return out


def name_is_export(name):
    return re.fullmatch(r"ntpkey_(iff|gq|mv)(par|key)_.+\.\d+", name) is not None


def stamps(workdir):
    return {int(m.group(1)) for name in os.listdir(workdir)
            for m in [re.fullmatch(r"ntpkey_.+\.(\d+)", name)] if m}


def save_exports(out, stdout):
    """The exports of a run as files of their own with their links, but
    for keys that keymint's own files already hold (IFF, GQ)."""
    for f, text in split_exports(stdout).items():
        link = os.path.join(out, f.rsplit(".", 1)[0])
        if os.path.lexists(link):
            continue
        with open(os.path.join(out, f), "w") as fp:
            fp.write(text)
        os.chmod(os.path.join(out, f), 0o644)
        os.symlink(f, link)


def make(name, args):
    """One set: keymint's runs (a list of argument lists, or one) one after
    the other in one working directory, each run's exports saved before
    the next, every file at exactly the fixtures' stamp."""
    runs = args if isinstance(args[0], list) else [args]
    dirs = km.Dirs()
    try:
        for _ in range(5):
            wd = dirs.new()
            for run_args in runs:
                r = km.run(dirs, wd, run_args)
                if r.status != 0:
                    raise SystemExit(f"{name}: keymint {' '.join(run_args)}: {r.stderr}")
                save_exports(wd, r.stdout)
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
    names = sys.argv[1:] or list(SETS)
    for name in names:
        make(name, SETS[name])


if __name__ == "__main__":
    main()
