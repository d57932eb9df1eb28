"""Runs keymint the way its process tests need it.

Each run gets the model clock at a fixed instant (2027-01-01 00:00:00 UTC by
default; the preload's time runs on from there, so a stamp may be one second
later), the host name "alpha" in a private UTS namespace, TZ=UTC, umask 022,
no KEYMINT* variables, and a working directory that is also its HOME.
Nothing touches the network, so no network namespace is made.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import nsrun

EPOCH_2027 = 1798761600        # 2027-01-01 00:00:00 UTC
STAMP_2027 = 4007750400        # its NTP seconds
STAMPS_2027 = (STAMP_2027, STAMP_2027 + 1)
DAY = 86400


def keymint():
    return nsrun.program("util/keymint/keymint")


class Dirs:
    """Temporary directories of one test, removed at the end."""

    def __init__(self):
        self.made = []

    def new(self, prefix="keymint_"):
        d = tempfile.mkdtemp(prefix=prefix)
        self.made.append(d)
        return d

    def cleanup(self):
        for d in self.made:
            subprocess.run(["chmod", "-R", "u+rwx", d], check=False)
            shutil.rmtree(d, ignore_errors=True)


class Case(unittest.TestCase):
    """A test with its temporary directories (self.dirs, removed at the end)
    and one working directory among them (self.wd)."""

    def setUp(self):
        self.dirs = Dirs()
        self.wd = self.dirs.new()

    def tearDown(self):
        self.dirs.cleanup()

    def path(self, name):
        return os.path.join(self.wd, name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()


def run(dirs, workdir, args, epoch=EPOCH_2027, env=None, timeout=60, prefix=()):
    """keymint args in workdir; a nsrun.Result. prefix goes before the UTS
    namespace (e.g. a setpriv that drops more capabilities)."""
    clock = nsrun.ModelClock(dirs.new("keymint_clock_"), epoch=epoch, shared_state=False)
    environ = {k: v for k, v in os.environ.items() if not k.startswith("KEYMINT")}
    environ.update({"HOME": workdir, "TZ": "UTC"})
    environ.update(env or {})
    cmd = list(prefix) + ["unshare", "-u", "--", "sh", "-c",
                          'hostname alpha && umask 022 && cd "$1" && shift && exec "$@"',
                          "sh", workdir, keymint()] + list(args)
    return nsrun.run(cmd, timeout=timeout, env=environ, netns=False, model=clock)


def stamp_of(workdir, link):
    """The file stamp of the file a link names."""
    target = os.readlink(os.path.join(workdir, link))
    m = re.fullmatch(r"ntpkey_.+\.(\d+)", target)
    if not m:
        raise AssertionError(f"{link} -> {target}: no stamp")
    return int(m.group(1))


def listing(workdir):
    return sorted(os.listdir(workdir))


def openssl(args, timeout=30, input_bytes=None):
    """The openssl command (the tests' oracle); a CompletedProcess of text."""
    run = subprocess.run(["openssl"] + list(args), capture_output=True, timeout=timeout,
                         input=input_bytes)
    return subprocess.CompletedProcess(run.args, run.returncode,
                                       run.stdout.decode(errors="replace"),
                                       run.stderr.decode(errors="replace"))


def mode_of(path):
    return subprocess.run(["stat", "-c", "%a", path], capture_output=True, text=True,
                          check=True).stdout.strip()


def pkey_members(dump):
    """The numbers of `openssl pkey -noout -text`: {label: int}, from both of
    its forms ("label:" and hex octets over the following lines, or
    "label: 1 (0x1)" on one line)."""
    out = {}
    for m in re.finditer(r"^(\w+):[ \t]*\n((?:[ \t]+[0-9a-f:]+\n)+)", dump, re.M):
        out[m.group(1)] = int(re.sub(r"[\s:]", "", m.group(2)), 16)
    for m in re.finditer(r"^(\w+):[ \t]+(\d+) \(0x[0-9a-f]+\)$", dump, re.M):
        out[m.group(1)] = int(m.group(2))
    return out


def pem_blocks(text):
    """The PEM objects of a text, each from its BEGIN line to its END line."""
    return re.findall(r"-----BEGIN [A-Z ]+-----\n.*?-----END [A-Z ]+-----\n", text, re.S)


def key_members(pem, password=None):
    """pkey_members of one PEM key, read by openssl (a CompletedProcess
    that failed raises)."""
    args = ["pkey", "-noout", "-text"]
    args += ["-passin", f"pass:{password}"] if password is not None else ["-passin", "pass:"]
    r = openssl(args, input_bytes=pem.encode())
    if r.returncode != 0:
        raise AssertionError(f"openssl pkey: {r.stderr}")
    return pkey_members(r.stdout)


def exports(stdout):
    """keymint's exports on standard output: {name in the header: text}."""
    out, name = {}, None
    for line in stdout.splitlines(keepends=True):
        m = re.fullmatch(r"# (ntpkey_(?:iff|gq|mv)(?:par|key)_\S+)\n", line)
        if m:
            name = m.group(1)
            out[name] = ""
        if name is not None:
            out[name] += line
    return out
