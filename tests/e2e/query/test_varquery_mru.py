"""varquery's mrulist against the fake mode 6 server: the page-size state
machine (fragments halved on silence, rows after a bad-value error), the
nonce's four uses, restarts when no prior entry is held any longer, the
command words, the table in its orders, updates of held addresses, an
interrupt while rows trickle in, and a first-seen time that goes back.
Every wait is bounded: the fake server's recorded requests, -c "timeout 300"."""
import os
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit  # noqa: E402
import mode6_wire as wire  # noqa: E402
from fake_mode6 import (FakeServer, MruEntry, MruList, answer, by_opcode,  # noqa: E402
                        mru_request_items, nonce_script, ntp_hex, ntp_seconds, trickle)

NOW = ntp_seconds(kit.EPOCH)
HEAD = ("lstint avgint rstr r m v  count rport remote address\n" + "=" * 78 + "\n")


def entries(n, rs=0):
    """n sources, the k-th seen k seconds before NOW - n, count k + 1."""
    return [MruEntry("198.51.100.%d:%d" % (k + 1, 1000 + k), NOW - 100 + k, NOW - 200,
                     count=k + 1, rs=rs) for k in range(n)]


def mru_server(mru, nonces=None, before=None):
    """The fake server: nonces, and MRU requests to before(req, k) first (a
    list of datagrams, or None to hand the request on to mru)."""
    def mru_script(req, k):
        out = before(req, k) if before else None
        return mru.script(req, k) if out is None else out
    return FakeServer("127.0.0.1", script=by_opcode({
        wire.OP_REQ_NONCE: nonce_script(nonces), wire.OP_READ_MRU: mru_script}))


def resuming(first, again):
    """The fake server: the rows of first, then, resuming after the last of
    them, the row again and the end of the list."""
    last = first[-1]
    replies = ["nonce=x, " + ", ".join(x for i, e in enumerate(first) for x in e.items(i)),
               "last.older=%s, addr.older=%s, nonce=y, %s, now=%s, last.newest=%s"
               % (ntp_hex(last.last), last.addr, ", ".join(again.items(0)), ntp_hex(NOW),
                  ntp_hex(again.last))]
    script = lambda req, k: answer(replies[min(k, 1)])(req, k)  # noqa: E731
    return FakeServer("127.0.0.1", script=by_opcode({
        wire.OP_REQ_NONCE: nonce_script(), wire.OP_READ_MRU: script}))


def mru_requests(server):
    return [mru_request_items(q) for q in server.requests if q.opcode == wire.OP_READ_MRU]


def mrulist(*words, more=()):
    return kit.varquery("-c", "timeout 300", "-c", " ".join(("mrulist",) + words), *more,
                        "127.0.0.1")


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class PageSize(unittest.TestCase):
    def test_silence_halves_the_fragment_limit_down_to_2(self):
        quiet = lambda req, k: [] if k < 12 else None  # noqa: E731
        with mru_server(MruList(entries(3), NOW), before=quiet) as server:
            r = mrulist()
        self.assertEqual(r.status, 0)
        self.assertEqual([q["frags"] for q in mru_requests(server)],
                         ["32", "32", "16", "16", "8", "8", "4", "4", "2", "2", "2", "2", "2"])
        self.assertEqual(r.stdout.count("198.51.100."), 3, r.stderr)

    def test_nonce_serves_four_requests(self):
        with mru_server(MruList(entries(10), NOW, nonce=False, page=2)) as server:
            r = mrulist()
        self.assertEqual(r.stdout.count("198.51.100."), 10, r.stderr)
        self.assertEqual([q["nonce"] for q in mru_requests(server)], ["n0"] * 4 + ["n1"])

    def test_bad_value_switches_to_rows(self):
        bad = lambda req, k: (  # noqa: E731
            [wire.response(req.sequence, opcode=req.opcode, error=6)] if k < 2 else None)
        with mru_server(MruList(entries(3), NOW), before=bad) as server:
            mrulist()
        limits = [(q.get("frags"), q.get("limit")) for q in mru_requests(server)]
        # the ceiling (256, one less each time) stays above the limit
        self.assertEqual(limits, [("32", None), (None, "96"), (None, "96")])

    def test_giving_up_after_8_restarts(self):
        # one row without priors, error 5 for every request with priors
        def script(req, k):
            if "addr.0" in mru_request_items(req):
                return [wire.response(req.sequence, opcode=req.opcode, error=5)]
            text = "nonce=x, " + ", ".join(entries(1)[0].items(0))
            return answer(text)(req, k)
        with FakeServer("127.0.0.1", script=by_opcode({
                wire.OP_REQ_NONCE: nonce_script(), wire.OP_READ_MRU: script})) as server:
            r = mrulist(more=("-c", "version"))
        self.assertEqual(len(mru_requests(server)), 18)
        self.assertIn("Giving up after 8 restarts from the beginning.\n"
                      "With high-traffic NTP servers, this can occur if the\n"
                      "MRU list is limited to less than about 16 seconds' of\n"
                      "entries.  See the 'mru' tempod.conf directive to adjust.\n", r.stderr)
        self.assertNotIn("lstint", r.stdout)
        self.assertTrue(r.stdout.startswith("varquery "), r.stdout)


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Table(unittest.TestCase):
    def test_words_sort_and_restriction_column(self):
        mru = MruList([MruEntry("198.51.100.%d:%d" % (k, 2000 + k), NOW - 10 * k, NOW - 1000,
                                count=c, rs=0x400) for k, c in ((1, 3), (2, 7), (3, 5))], NOW)
        with mru_server(mru) as server:
            r = mrulist("sort=-count", "kod", "maxlstix=5", "mincount=2")
        (req,) = mru_requests(server)
        self.assertEqual(req["resany"], "0x400")
        self.assertEqual(req["mincount"], "2")
        self.assertTrue(server.requests[-1].text.endswith("frags=32, resany=0x400, mincount=2"),
                        server.requests[-1].text)
        self.assertIn("ignoring unrecognized mrulist parameter: maxlstix=5\n", r.stderr)
        self.assertEqual(r.stdout, HEAD + "".join(
            "%6d %6d %4x K 3 4 %6d %5d 198.51.100.%d\n" % (10 * k, (1000 - 10 * k) // c, 0x400,
                                                          c, 2000 + k, k)
            for k, c in ((2, 7), (3, 5), (1, 3))))

    def test_orders(self):
        es = [MruEntry("198.51.100.9:9", NOW - 30, NOW - 30, count=1),      # avgint 0
              MruEntry("[2001:db8::1]:7", NOW - 20, NOW - 220, count=4),    # avgint 50
              MruEntry("198.51.100.2:8", NOW - 10, NOW - 110, count=5)]     # avgint 20
        cases = {"lstint": [2, 1, 0], "-lstint": [0, 1, 2], "avgint": [0, 2, 1],
                 "-avgint": [1, 2, 0], "addr": [2, 0, 1], "-addr": [1, 0, 2],
                 "count": [0, 1, 2], "-count": [2, 1, 0]}
        for order, want in cases.items():
            with self.subTest(order=order), mru_server(MruList(es, NOW)):
                r = mrulist("sort=" + order)
            rows = r.stdout.splitlines()[2:]
            self.assertEqual([row.split()[-1] for row in rows],
                             [es[i].addr.rsplit(":", 1)[0].strip("[]") for i in want], r.stderr)
        # seen once, first and last equal: avgint 0
        self.assertEqual(rows[-1].split()[:2], ["30", "0"])

    def test_update_of_a_held_address_moves_it_to_the_head(self):
        a, b = entries(2)
        a2 = MruEntry(a.addr, NOW - 5, a.first, count=a.count + 1)
        with resuming([a, b], a2) as server:
            r = mrulist()
        second = mru_requests(server)[1]
        self.assertEqual((second["addr.0"], second["last.0"], second["addr.1"]),
                         (b.addr, ntp_hex(b.last), a.addr))
        self.assertIn("Retrieved 2 unique MRU entries and 1 updates.\n", r.stderr)
        self.assertEqual([row.split()[-1] for row in r.stdout.splitlines()[2:]],
                         ["198.51.100.1", "198.51.100.2"])
        self.assertEqual(r.stdout.splitlines()[2].split()[:2], ["5", "98"])

    def test_first_seen_going_back_ends_the_retrieval(self):
        a, b = entries(2)
        older = MruEntry(a.addr, NOW - 5, a.first - 50, count=9)
        with resuming([a, b], older):
            r = mrulist(more=("-c", "version"))
        self.assertIn("add_mru duplicate 198.51.100.1:1000 new first ts %s precedes prior %s\n"
                      % (ntp_hex(older.first)[2:], ntp_hex(a.first)[2:]), r.stderr)
        self.assertNotIn("lstint", r.stdout)
        self.assertTrue(r.stdout.startswith("varquery "), r.stdout)


@unittest.skipUnless(os.path.exists(kit.VARQUERY), "varquery not built")
class Interrupt(unittest.TestCase):
    def test_interrupt_shows_the_rows_received(self):
        mru = MruList(entries(50), NOW, page=1)
        with tempfile.TemporaryDirectory(prefix="query-mru-") as home, \
                FakeServer("127.0.0.1", script=by_opcode({
                    wire.OP_REQ_NONCE: nonce_script(),
                    wire.OP_READ_MRU: trickle(mru.script, 0.4)})) as server, \
                kit.started(["-c", "mrulist", "-c", "version", "127.0.0.1"], home) as p:
            self.assertIsNotNone(server.wait(3, 10))   # the nonce and two MRU requests
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 0, err)
        head, _, rest = out.partition(HEAD)
        self.assertEqual(head, "mrulist retrieval interrupted by operator.\n"
                               "Displaying partial client list.\n")
        rows = rest.splitlines()
        self.assertTrue(rows[-1].startswith("varquery "), rows)
        self.assertEqual([row.split()[-1] for row in rows[:-1]],
                         ["198.51.100.2", "198.51.100.1"])
        self.assertIn("Retrieved 2 unique MRU entries and 0 updates.\n", err)
        self.assertNotIn("select", err)


if __name__ == "__main__":
    kit.nsrun.enter_private_netns()
    unittest.main()
