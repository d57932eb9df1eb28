"""The MRU list, the ordered lists, remote configuration and saveconfig of a
real daemon: tempod -n on the model clock in a private network namespace,
TZ=UTC, key 1 (MD5 "abc") trusted and the control key, "restrict default kod
nomodify" with 127.0.0.1 unrestricted, a saveconfig directory and a
configured trap on 127.0.0.1 port 18447. 200 sources on 127.1.0.1 ...
127.1.0.200 send one mode 3 request each; the MRU list is read back 50
entries at a time the way the query program does; then "ifstats",
"addr_restrictions", an authenticated "server 192.0.2.5" and a save."""
import datetime
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mode6  # noqa: E402
import nsrun  # noqa: E402
import scenario  # noqa: E402
import trap_listener  # noqa: E402
from daemon import read, wait_for  # noqa: E402

KEY = mode6.Key(1, "md5", "abc")
SERVER = ("127.0.0.1", 123)
OFFSET = 0.25  # the model clock's offset from true time
SOURCES = ["127.1.0.%d" % i for i in range(1, 201)]


def mode3():
    """A version 4 client request (48 octets)."""
    return struct.pack("!BBbb", (4 << 3) | 3, 0, 6, -20) + b"\0" * 44


def numbered(text, names):
    """{N: {name: value}} of the items name.N of a list reply."""
    out = {}
    for name, value in mode6.items(text):
        base, _, n = name.rpartition(".")
        if base in names and n.isdigit():
            out.setdefault(int(n), {})[base] = value
    return out


@unittest.skipUnless(os.path.exists(scenario.TEMPOD), "tempod not built")
class Mode6MruConfig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = d = tempfile.mkdtemp(prefix="tempod-mru-config-")
        os.makedirs(os.path.join(d, "save"))
        scenario.write(os.path.join(d, "keys"), "1 MD5 abc\n")
        scenario.write_lines(os.path.join(d, "tempod.conf"), [
            "keys %s/keys" % d, "trustedkey 1", "controlkey 1",
            "restrict default kod nomodify", "restrict 127.0.0.1",
            "saveconfigdir %s/save/" % d, "trap 127.0.0.1 port 18447"])
        cls.traps = trap_listener.Listener(18447, SERVER)
        cls.procs = nsrun.Procs()
        cls.model = nsrun.ModelClock(d, offset=OFFSET)
        cls.daemon = cls.procs.start(scenario.command(d, d + "/stats", "-n"), model=cls.model,
                                     env=dict(os.environ, TZ="UTC"),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.client = mode6.Client("127.0.0.1", timeout=1.0)
        cls.ready = wait_for(lambda: cls.daemon.poll() is None and
                             cls.client.query(mode6.OP_UNSPEC) is not None, 20, step=0.2)
        if not cls.ready:
            return
        cls.fill_mru()
        cls.batches = cls.read_mru(limit=50)
        r = cls.client.query(mode6.OP_READVAR, b"mru_depth")
        cls.mru_depth = dict(mode6.items(r.text)).get("mru_depth") if r else None
        cls.ifstats = cls.client.query(mode6.OP_READ_ORDLIST, b"ifstats", key=KEY)
        cls.reslist = cls.client.query(mode6.OP_READ_ORDLIST, b"addr_restrictions", key=KEY)
        cls.unsigned_ifstats = cls.client.query(mode6.OP_READ_ORDLIST, b"ifstats")
        cls.assocs_before = cls.associations()
        cls.configured = cls.client.query(mode6.OP_CONFIGURE, b"server 192.0.2.5", key=KEY)
        cls.assocs_after = cls.associations()
        new = set(cls.assocs_after) - set(cls.assocs_before)
        cls.mobilize = None
        if len(new) == 1:
            assoc = new.pop()
            cls.mobilize = cls.traps.wait_message(
                lambda m: m[0].associd == assoc and m[0].status & 0xf == 1, time.monotonic() + 5)
        cls.dates = {cls.model_date()}
        cls.saved = cls.client.query(mode6.OP_SAVECONFIG, b"%Y%m%d.conf", key=KEY)
        cls.dates.add(cls.model_date())

    @classmethod
    def model_date(cls):
        return datetime.datetime.fromtimestamp(time.time() + OFFSET, datetime.timezone.utc).strftime("%Y%m%d")

    @classmethod
    def fill_mru(cls):
        """One request from each source, five at a time: the daemon starts
        with 10 receive buffers and adds more only after it ran short, so a
        burst can lose datagrams (counted as dropped) on a loaded machine."""
        socks = []
        try:
            for first in range(0, len(SOURCES), 5):
                for a in SOURCES[first:first + 5]:
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    socks.append(s)
                    s.bind((a, 0))
                    s.sendto(mode3(), SERVER)
                # in the list once "mru_depth" says so
                wait_for(lambda: cls.depth() >= len(socks), 5, step=0.05)
        finally:
            for s in socks:
                s.close()

    @classmethod
    def depth(cls):
        r = cls.client.query(mode6.OP_READVAR, b"mru_depth")
        return int(dict(mode6.items(r.text)).get("mru_depth", 0)) if r else 0

    @classmethod
    def read_mru(cls, limit):
        """The batches of a whole read: a nonce from opcode 12, then requests
        with the newest entries held as priors, newest first."""
        r = cls.client.query(mode6.OP_REQ_NONCE)
        nonce = dict(mode6.items(r.text))["nonce"] if r else ""
        batches, newest = [], []
        for _ in range(10):
            text = "nonce=%s, limit=%d" % (nonce, limit)
            for i, (addr, last) in enumerate(newest[:4]):
                text += ", addr.%d=%s, last.%d=%s" % (i, addr, i, last)
            r = cls.client.query(mode6.OP_READ_MRU, text.encode())
            if r is None or r.error is not None:
                batches.append(r)
                break
            items = dict(mode6.items(r.text))
            entries = numbered(r.text, {"addr", "last", "first", "ct", "mv", "rs"})
            batches.append((items, [entries[n] for n in sorted(entries)]))
            nonce = items.get("nonce", "")
            if "now" in items:
                break
            newest = [(e["addr"], e["last"]) for e in reversed(batches[-1][1])]
        return batches

    @classmethod
    def associations(cls):
        r = cls.client.query(mode6.OP_READSTAT)
        return [a for a, _ in mode6.assoc_pairs(r.data)] if r else []

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.traps.close()
        cls.procs.stop(cls.daemon, timeout=5)
        cls.procs.stop_all()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.assertTrue(self.ready, "no answer to opcode 0:\n" + read(self.dir + "/log"))

    def test_mru_list_read_in_batches(self):
        for b in self.batches:
            if not isinstance(b, tuple):
                self.fail("a batch got %s" % ("no reply" if b is None else "error %s" % b.error))
        self.assertEqual(len(self.batches), 4)
        seen = [e for _, entries in self.batches for e in entries]
        addrs = [e["addr"].rsplit(":", 1)[0] for e in seen]
        self.assertEqual(sorted(addrs), sorted(SOURCES))
        self.assertEqual({e["ct"] for e in seen}, {"1"})
        self.assertEqual({e["mv"] for e in seen}, {"35"})
        self.assertEqual(self.mru_depth, "200")
        last_items, last_entries = self.batches[-1]
        self.assertEqual(last_items["last.newest"], last_entries[-1]["last"])
        self.assertIn("now", last_items)
        for items, _ in self.batches[:-1]:
            self.assertNotIn("now", items)
        for items, _ in self.batches[1:]:
            self.assertIn("last.older", items)

    def test_ifstats_names_the_listening_addresses(self):
        r = self.ifstats
        self.assertIsNotNone(r)
        self.assertIsNone(r.error)
        self.assertTrue(mode6.mac_ok(r.fragments[0], KEY))
        listed = numbered(r.text, {"addr", "name", "en", "flags", "bcast", "tl", "mc", "rx", "tx",
                                   "txerr", "pc", "up"})
        logged = {}
        for m in re.finditer(r"(Listen normally|Listen and drop) on (\d+) (\S+) (\S+)",
                             read(self.dir + "/log")):
            logged[int(m.group(2))] = (m.group(3), m.group(4), "1" if "normally" in m.group(1) else "0")
        self.assertTrue(logged)
        self.assertEqual(sorted(listed), sorted(logged))
        local = {"0.0.0.0", "::"}
        for link in json.loads(subprocess.run(["ip", "-j", "addr", "show"], capture_output=True,
                                              text=True, timeout=30).stdout):
            for a in link.get("addr_info", []):
                local.add(a["local"])
        for n, it in listed.items():
            self.assertEqual(len(it), 12, it)
            name, addr, en = logged[n]
            self.assertEqual((mode6.unquote(it["name"]), it["addr"], it["en"]), (name, addr, en))
            host = it["addr"].rsplit(":", 1)[0].strip("[]")
            self.assertIn(host, local)
        self.assertEqual({it["en"] for it in listed.values()}, {"0", "1"})  # drop and listen
        self.assertEqual(self.unsigned_ifstats.error, 1)

    def test_addr_restrictions(self):
        r = self.reslist
        self.assertIsNotNone(r)
        self.assertIsNone(r.error)
        entries = numbered(r.text, {"addr", "mask", "hits", "flags"})
        rows = {(e["addr"], e["mask"]): e["flags"] for e in entries.values()}
        self.assertEqual(rows.get(("0.0.0.0", "0.0.0.0")), "nomodify kod")
        self.assertEqual(rows.get(("::", "::")), "nomodify kod")
        self.assertIn(("127.0.0.1", "255.255.255.255"), rows)
        # IPv4 entries are numbered first
        families = [":" in entries[n]["addr"] for n in sorted(entries)]
        self.assertEqual(families, sorted(families))

    def test_remote_configuration(self):
        r = self.configured
        self.assertIsNotNone(r)
        self.assertIsNone(r.error)
        self.assertEqual(r.text, "Config Succeeded\r\n")
        self.assertTrue(mode6.mac_ok(r.fragments[0], KEY))
        self.assertEqual(len(self.assocs_after), len(self.assocs_before) + 1)
        self.assertIsNotNone(self.mobilize, "no mobilize message on the trap port")
        self.assertIn("srcadr=192.0.2.5", b"".join(f.data for f in self.mobilize).decode("latin-1"))

    def test_saveconfig(self):
        r = self.saved
        self.assertIsNotNone(r)
        self.assertIsNone(r.error)
        files = os.listdir(os.path.join(self.dir, "save"))
        self.assertEqual(len(files), 1, files)
        name = files[0]
        self.assertIn(name, {d + ".conf" for d in self.dates})
        self.assertEqual(r.text, "Configuration saved to %s\r\n" % name)
        path = os.path.join(self.dir, "save", name)
        self.assertEqual(oct(os.stat(path).st_mode & 0o7777), "0o600")
        text = read(path)
        for line in ("restrict default kod nomodify", "controlkey 1", "server 192.0.2.5"):
            self.assertIn(line, text)
        self.assertIn("Configuration saved to %s (requested by 127.0.0.1)" % path,
                      read(self.dir + "/log"))


if __name__ == "__main__":
    nsrun.enter_private_netns()
    unittest.main()
