"""A scripted UDP responder for the one-shot clients' tests, and its driver.

As a program (run with /usr/bin/python3 in a host of its own, model=False):

    ntp_responder.py --bind 198.18.0.2 --bind 198.18.0.4:123 --script FILE \\
        --log FILE [--run-time 60] [--max-requests 100]

binds every address (port 123 unless given; IPv6 as "fd00::2" or
"[fd00::2]:123"), prints "ready" once all are bound, and answers each
request by the script. Every request is logged as one JSON line: monotonic
and wall-clock arrival times ("mono", "wall"), the local and remote address
and port, the length, the raw octets ("hex"), the fields scapy's NTPHeader
decodes ("version", "mode", "stratum", "poll"), the key id when a MAC
follows, and what was done ("action": "answered", "silent"). The program
ends after --run-time seconds or --max-requests requests.

The script (JSON) holds rules, the first matching one decides:

    {"keys": {"1": ["md5", "abcdefgh"], "2": ["sha1", "hex:0102..."]},
     "rules": [{"match": {"to": "198.18.0.6"}, "reply": {"silent": true}},
               {"match": {"nth": [3, null]}, "reply": {"kiss": "RATE"}},
               {"reply": {"offset": 0.25}}]}

Matches: "to" (local address), "from" (client address), "nth" (the 1-based
count of requests to that local address: a number or [low, high], null
open). A request no rule matches gets the plain reply {}.

Replies (every field optional):
  silent       true: no answer
  offset       seconds added to the server's time stamps (default 0)
  hold         seconds from receive to transmit time stamp (default 0.0001,
               and never before the answer leaves; negative: the receive
               time stamp is later than the transmit one)
  leap, version, mode, stratum, poll, precision
               header fields (defaults 0, the request's, 4, 2, the
               request's, -20)
  rootdelay, rootdisp
               seconds (16.16 fixed point on the wire); *_raw: the 32 bits
  refid        four characters, or a dotted IPv4 address (default 198.18.0.1)
  kiss         a kiss code: leap 3, stratum 0, refid the code
  origin       "echo" (default), "wrong" (one fraction unit off), "zero"
  rec          "zero": a receive time stamp of 0
  mac          {"key": id, "words": n (key id + digest words; default the
               digest's), "bad": true (one bit flipped), "keyid": id written
               instead}; or {"nak": true}: one word of 0 (a crypto-NAK)
  ext_hex      octets put behind the header (extension fields), before a MAC
  cut          send only this many octets
  pad_to       zero octets appended up to this length
  src_port     answer from this source port (a socket of its own)
  src_addr     answer from this other address of the host
  delay        seconds to wait before answering (other requests are served
               meanwhile; the time stamps stay those of the arrival)

As a module, the tests use ``Responder`` to start it in a host, wait for
its ready line and read its log; ``ntp_time``, ``timestamp`` and ``mac``
are the helpers the script's replies are built with (mode 6 and mode 7
fakes can reuse the loop by giving ``serve`` another handler).
"""
import argparse
import hashlib
import json
import os
import selectors
import socket
import struct
import sys
import time

NTP_EPOCH = 2208988800
HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"


# ---- wire helpers ----------------------------------------------------------

def ntp_time(t):
    """Unix seconds (float) as the two 32-bit words of an NTP time stamp."""
    sec = int(t // 1)
    frac = int((t - sec) * 4294967296.0)
    if frac >= 1 << 32:
        sec, frac = sec + 1, 0
    return (sec + NTP_EPOCH) & 0xffffffff, frac


def timestamp(t):
    """Unix seconds as the 8 octets of an NTP time stamp."""
    return struct.pack("!II", *ntp_time(t))


def fixed16(seconds):
    """Seconds as unsigned 16.16 fixed point."""
    return int(round(seconds * 65536)) & 0xffffffff


def key_secret(text):
    """A key file's secret: "hex:..." for octets in hexadecimal, else the text."""
    if text.lower().startswith("hex:"):
        return bytes.fromhex(text[4:])
    return text.encode()


def mac(digest, secret, data):
    """digest(secret || data), the MAC of NTP symmetric keys."""
    return hashlib.new(digest, secret + data).digest()


def parse_address(text):
    """'a.b.c.d', 'a.b.c.d:port', 'v6' or '[v6]:port' -> (family, address, port)."""
    if text.startswith("["):
        addr, _, port = text[1:].partition("]")
        return socket.AF_INET6, addr, int(port[1:]) if port else 123
    if text.count(":") > 1:
        return socket.AF_INET6, text, 123
    addr, _, port = text.partition(":")
    return socket.AF_INET, addr, int(port) if port else 123


# ---- the scripted NTP server ----------------------------------------------

class NtpScript:
    """Builds the answers of a script (see the module text)."""

    def __init__(self, script):
        self.rules = script.get("rules", [])
        self.keys = {int(k): (v[0].lower(), key_secret(v[1]))
                     for k, v in script.get("keys", {}).items()}

    @staticmethod
    def _in(value, want):
        if isinstance(want, list):
            low, high = want
            return (low is None or value >= low) and (high is None or value <= high)
        return value == want

    def rule(self, local, peer, nth):
        for r in self.rules:
            m = r.get("match", {})
            if "to" in m and m["to"] != local:
                continue
            if "from" in m and m["from"] != peer:
                continue
            if "nth" in m and not self._in(nth, m["nth"]):
                continue
            return r.get("reply", {})
        return {}

    def answer(self, req, local, peer, nth, arrival):
        """(datagram, source port or None, source address or None, delay),
        or None for silence."""
        spec = self.rule(local, peer, nth)
        if spec.get("silent"):
            return None
        vn = spec.get("version", (req[0] >> 3) & 7 if req else 4)
        leap, stratum = spec.get("leap", 0), spec.get("stratum", 2)
        refid = spec.get("refid", "198.18.0.1")
        if "kiss" in spec:
            leap, stratum, refid = spec.get("leap", 3), spec.get("stratum", 0), spec["kiss"]
        if refid.count(".") == 3:
            refid_octets = socket.inet_aton(refid)
        else:
            refid_octets = refid.encode()[:4].ljust(4, b"\0")
        mode = spec.get("mode", 4)
        poll = spec.get("poll", req[2] if len(req) > 2 else 6)
        rootdelay = spec.get("rootdelay_raw", fixed16(spec.get("rootdelay", 0.0)))
        rootdisp = spec.get("rootdisp_raw", fixed16(spec.get("rootdisp", 0.0)))
        head = struct.pack("!BBBbII4s", ((leap & 3) << 6) | ((vn & 7) << 3) | (mode & 7),
                           stratum & 0xff, poll & 0xff, spec.get("precision", -20),
                           rootdelay, rootdisp, refid_octets)
        offset = spec.get("offset", 0.0)
        hold = spec.get("hold", 0.0001)
        rec_t = arrival + offset
        # the transmit time is when the answer leaves (or earlier, on purpose)
        xmt_t = max(rec_t + hold, time.time() + offset) if hold >= 0 else rec_t + hold
        origin = req[40:48] if len(req) >= 48 else b"\0" * 8
        how = spec.get("origin", "echo")
        if how == "zero":
            origin = b"\0" * 8
        elif how == "wrong":
            sec, frac = struct.unpack("!II", origin)
            origin = struct.pack("!II", sec, (frac + 1) & 0xffffffff)
        rec = b"\0" * 8 if spec.get("rec") == "zero" else timestamp(rec_t)
        body = head + timestamp(rec_t - 1) + origin + rec + timestamp(xmt_t)
        body += bytes.fromhex(spec.get("ext_hex", ""))
        m = spec.get("mac")
        if m:
            if m.get("nak"):
                body += b"\0" * 4
            else:
                digest, secret = self.keys[int(m["key"])]
                d = mac(digest, secret, body)
                words = m.get("words", 1 + len(d) // 4)
                d = (d + b"\0" * 32)[:4 * words - 4]
                if m.get("bad"):
                    d = bytes([d[0] ^ 0x01]) + d[1:]
                body += struct.pack("!I", int(m.get("keyid", m["key"])) & 0xffffffff) + d
        if "cut" in spec:
            body = body[:spec["cut"]]
        if "pad_to" in spec:
            body = body.ljust(spec["pad_to"], b"\0")
        return body, spec.get("src_port"), spec.get("src_addr"), spec.get("delay", 0)


def decode_request(data):
    """What scapy's NTP decoder reads of a request, for the log."""
    from scapy.layers.ntp import NTPHeader
    fields = {}
    if len(data) >= 48:
        h = NTPHeader(data[:48])
        fields = {"version": int(h.version), "mode": int(h.mode),
                  "stratum": int(h.stratum), "poll": int(h.poll)}
        if len(data) >= 52:
            fields["keyid"] = struct.unpack("!I", data[48:52])[0]
    return fields


def serve(binds, handler, log_path, run_time, max_requests, decode=decode_request):
    """Bind every (family, address, port), print "ready", then answer with
    handler(request, local, peer, nth, arrival) -> (data, src_port,
    src_addr, delay) or None until run_time seconds pass or max_requests
    requests came (answers still due then are sent first)."""
    decode(b"\xe3" + b"\0" * 47)     # the decoder's imports, before the first request
    sel = selectors.DefaultSelector()
    socks = {}
    for family, addr, port in binds:
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((addr, port))
        sel.register(s, selectors.EVENT_READ, (family, addr, port))
        socks[(addr, port)] = s
    side = {}

    def source(family, addr, port):
        if (addr, port) not in socks and (addr, port) not in side:
            s = socket.socket(family, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((addr, port))
            side[(addr, port)] = s
        return socks.get((addr, port)) or side[(addr, port)]

    print("ready", flush=True)
    counts = {}
    due = []        # (monotonic time, socket, data, peer)
    seen = 0
    deadline = time.monotonic() + run_time
    with open(log_path, "a") as log:
        while seen < max_requests or due:
            now = time.monotonic()
            for item in [d for d in due if d[0] <= now]:
                item[1].sendto(item[2], item[3])
                due.remove(item)
            left = deadline - now
            if left <= 0:
                break
            if seen >= max_requests:
                time.sleep(max(0.0, min(d[0] for d in due) - now))
                continue
            wait = min([left] + [d[0] - now for d in due])
            for key, _ in sel.select(timeout=max(0.0, wait)):
                family, addr, port = key.data
                data, peer = key.fileobj.recvfrom(4096)
                mono, wall = time.monotonic(), time.time()
                seen += 1
                counts[addr] = counts.get(addr, 0) + 1
                entry = {"mono": mono, "wall": wall, "to": addr, "to_port": port,
                         "from": peer[0], "from_port": peer[1], "len": len(data),
                         "hex": data.hex(), "nth": counts[addr]}
                entry.update(decode(data))
                out = handler(data, addr, peer[0], counts[addr], wall)
                entry["action"] = "silent" if out is None else "answered"
                if out is not None:
                    reply, src_port, src_addr, delay = out
                    sock = source(family, src_addr or addr, src_port or port)
                    if delay:
                        due.append((mono + delay, sock, reply, peer))
                    else:
                        sock.sendto(reply, peer)
                    entry["reply_len"] = len(reply)
                log.write(json.dumps(entry) + "\n")
                log.flush()
                if seen >= max_requests:
                    break
    for s in list(socks.values()) + list(side.values()):
        s.close()


def main(argv=None):
    p = argparse.ArgumentParser(description="scripted NTP responder for tests")
    p.add_argument("--bind", action="append", required=True)
    p.add_argument("--script", required=True, help="JSON text, or @FILE")
    p.add_argument("--log", required=True)
    p.add_argument("--run-time", type=float, default=60.0)
    p.add_argument("--max-requests", type=int, default=100)
    a = p.parse_args(argv)
    text = a.script
    if text.startswith("@"):
        with open(text[1:]) as f:
            text = f.read()
    script = NtpScript(json.loads(text))
    serve([parse_address(b) for b in a.bind], script.answer, a.log, a.run_time,
          a.max_requests)
    return 0


# ---- the driver the tests use ----------------------------------------------

class Responder:
    """The responder started in a netns.Host (real clock), bounded in time
    and requests; stopped by its pid when the Net closes."""

    def __init__(self, host, binds, script, name="responder", run_time=120,
                 max_requests=200):
        self.host = host
        self.log_path = host.path(f"{name}.log")
        self.script_path = host.path(f"{name}.json")
        with open(self.script_path, "w") as f:
            json.dump(script, f)
        cmd = [PY, os.path.join(HERE, "ntp_responder.py"), "--script", "@" + self.script_path,
               "--log", self.log_path, "--run-time", str(run_time),
               "--max-requests", str(max_requests)]
        for b in binds:
            cmd += ["--bind", b]
        self.daemon = host.start(cmd, model=False)
        deadline = time.monotonic() + 30
        while "ready" not in self.daemon.output()[0]:
            if self.daemon.popen.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("responder did not start: " + "".join(self.daemon.output()))
            time.sleep(0.05)

    def requests(self):
        """Every request logged so far (complete lines)."""
        try:
            with open(self.log_path) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.split("\n")[:-1] if line.strip()]

    def stop(self):
        return self.daemon.stop()


if __name__ == "__main__":
    sys.exit(main())
