// Fuzz target: arbitrary octets as mode 6 replies.
//
// First the input is a sequence of datagrams, each behind a two-octet
// length (network order); they are queued on a socket pair, read back by
// getresponse (opcode 2, association 0, sequence 1), and whatever it
// reassembles is printed raw and cooked; the whole input is also printed
// as item text.
//
// Then the whole input is the reply text of a server: a responder thread
// answers each request of varquery's operational commands (association
// list, billboards, variables, MRU list, ordered lists, summaries,
// configuration) with it, in fragments as a server sends them, and with
// an error once it has answered 40 requests, so that no retrieval goes on
// for ever. Nothing may read or write out of bounds or trip an assertion.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "assoc_cache.h"
#include "commands.h"
#include "fuzz_support.h"
#include "interp.h"
#include "logging.h"
#include "mrulist.h"
#include "query_pair.h"
#include "transport.h"
#include "values.h"
#include "varlist.h"

namespace {

// Answers each request on fd with text until told to stop.
void respond(int fd, const std::string &text, const std::atomic<bool> &stop)
{
    int answered = 0;
    while (!stop) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0)
            continue;
        unsigned char req[1024];
        const ssize_t n = recv(fd, req, sizeof(req), 0);
        if (n < 12)
            continue;
        const unsigned op = req[1] & 0x1f;
        size_t off = 0;
        do {
            const size_t count = answered >= 40 ? 0 : std::min<size_t>(468, text.size() - off);
            const bool more = answered < 40 && off + count < text.size();
            std::string pkt(12, '\0');
            pkt[0] = static_cast<char>((2 << 3) | 6);
            pkt[1] = static_cast<char>(0x80 | (answered >= 40 ? 0x40 : 0) | (more ? 0x20 : 0) | op);
            pkt[2] = static_cast<char>(req[2]);
            pkt[3] = static_cast<char>(req[3]);
            pkt[4] = static_cast<char>(answered >= 40 ? 1 : 0x06);
            pkt[5] = static_cast<char>(0x15);
            pkt[6] = static_cast<char>(req[6]);
            pkt[7] = static_cast<char>(req[7]);
            pkt[8] = static_cast<char>(off >> 8);
            pkt[9] = static_cast<char>(off);
            pkt[10] = static_cast<char>(count >> 8);
            pkt[11] = static_cast<char>(count);
            pkt.append(text, off, count);
            pkt.append((4 - pkt.size() % 4) % 4, '\0');
            (void)send(fd, pkt.data(), pkt.size(), 0);
            off += count;
        } while (off < text.size() && answered < 40 && off < DATASIZE);
        answered++;
    }
}

void replay_datagrams(const uint8_t *data, size_t size, FILE *sink)
{
    int fds[2];
    if (querytest::pair_host(fds, {0, 0}) != 0)  // nothing more arrives: the wait ends at once
        return;
    fuzztest::queue_datagrams(fds[1], data, size, 64);
    sequence = 1;

    u_short rstatus;
    size_t rsize;
    const char *rdata;
    if (getresponse(CTL_OP_READVAR, 0, &rstatus, &rsize, &rdata, 1) == 0) {
        rawprint(TYPE_SYS, rsize, rdata, rstatus, 0, sink);
        cookedprint(TYPE_SYS, rsize, rdata, rstatus, 0, sink);
    }
    cookedprint(TYPE_PEER, size, reinterpret_cast<const char *>(data), 0, 0, sink);
    querytest::unpair_host(fds);
}

void serve_commands(const uint8_t *data, size_t size)
{
    static const char *const commands[] = {
        "lassociations", "lpeers", "lopeers -6", "rv 0", "rv 3 a,b", "cv 3", "mrv 1 9",
        "ifstats", "reslist", "sysinfo", "kerninfo", "sysstats", "pstats 3", "mrulist",
        "mrulist sort=-avgint", "raw", "mrulist", "cooked", ":config server 192.0.2.1",
        "saveconfig q.conf", "writevar 3 a=1",
    };
    int fds[2];
    if (querytest::pair_host(fds, {0, 100000}) != 0)
        return;
    numassoc = 0;
    std::atomic<bool> stop{false};
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::thread server(respond, fds[1], std::cref(text), std::cref(stop));
    for (const char *cmd : commands)
        docmd(cmd);
    stop = true;
    server.join();
    querytest::unpair_host(fds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = std::fopen("/dev/null", "w");
    static bool keyed = false;
    interp_use(&varquery_profile);
    interp_stdout = interp_stderr = sink;
    if (!keyed) {
        docmd("keyid 1");
        docmd("passwd fuzz-secret");
        keyed = true;
    }
    debug = 3;  // every note, the authentication words among them
    replay_datagrams(data, size, sink);
    debug = 2;
    serve_commands(data, size);
    return 0;
}
