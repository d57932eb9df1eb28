"""A scripted mode 7 server for the query program tests: a thread of the
test script on ADDRESS:123 (any 127.0.0.N is local on lo) in the script's
own network namespace, bound before the constructor returns.

Every request is recorded (mode7_wire.Request: its fields, its
time.monotonic() arrival, its MAC in either tail form checked with
hashlib), so tests wait on recorded requests, not on sleeps. What the
server sends back is chosen per request by the script: a function
(request, index) -> list of datagrams (bytes), possibly empty for silence.
The helpers below make the usual scripts: records by request code, an
error code, raw datagrams, or nothing."""
import fake_mode6
import mode7_wire as wire
from fake_mode6 import silence  # noqa: F401  (the same script serves both servers)


class FakeServer(fake_mode6.FakeServer):
    """The mode 6 fake server's thread, recording and scripting, reading
    mode 7 requests."""
    parse = staticmethod(wire.parse_request)
    mode = 7


def by_request(table, default_error=wire.ERR_REQ):
    """A script answering each request code from table: code -> list of
    records (octets), a server error code (int), or a function (request)
    -> datagrams. Other codes get default_error."""
    def script(req, index):
        entry = table.get(req.reqcode, default_error)
        if callable(entry):
            return entry(req)
        if isinstance(entry, int):
            return [wire.error(req, entry)]
        return wire.packets(req, list(entry))
    return script


def errors(code):
    """A script answering every request with the error code."""
    return lambda req, index: [wire.error(req, code)]
