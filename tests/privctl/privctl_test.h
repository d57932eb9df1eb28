// What privctl's unit tests share: the program's state back to its start,
// the interpreter's streams in memory, a socket pair as the open host with
// a scripted server at the other end, and mode 7 responses and records
// built octet by octet.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "commands.h"
#include "interp.h"
#include "keys.h"
#include "logging.h"
#include "privctl.h"
#include "query_recorder.h"
#include "systime.h"
#include "transport.h"

namespace privtest {

using querytest::MemStream;
using Bytes = std::string;

// Octets in network order.
inline void put16(Bytes &b, size_t off, unsigned v)
{
    b[off] = static_cast<char>(v >> 8);
    b[off + 1] = static_cast<char>(v);
}
inline void put32(Bytes &b, size_t off, u_int32 v)
{
    put16(b, off, v >> 16);
    put16(b, off + 2, v & 0xffff);
}
inline u_int32 get32(const Bytes &b, size_t off)
{
    return (static_cast<u_int32>(static_cast<u_char>(b[off])) << 24) |
           (static_cast<u_int32>(static_cast<u_char>(b[off + 1])) << 16) |
           (static_cast<u_int32>(static_cast<u_char>(b[off + 2])) << 8) |
           static_cast<u_char>(b[off + 3]);
}
inline std::string hex(const Bytes &b)
{
    std::string s;
    char h[3];
    for (unsigned char c : b) {
        std::snprintf(h, sizeof(h), "%02x", c);
        s += h;
    }
    return s;
}

// One response packet; the fields as a server writes them.
struct Packet {
    int req = REQ_SYS_INFO, impl = IMPL_XNTPD, seq = 0, err = 0, vn = 2, mode = 7, mbz = 0;
    bool more = false, resp = true, auth = false;
    int size = -1;   // item size: that of the first item unless given
    int count = -1;  // item count: the items' number unless given
    std::vector<Bytes> items = {};
    Bytes tail = {};  // octets after the items
    Bytes wire() const
    {
        const unsigned sz = size >= 0 ? size : items.empty() ? 0 : items[0].size();
        const unsigned n = count >= 0 ? count : items.size();
        Bytes p(8, '\0');
        p[0] = static_cast<char>((resp ? 0x80 : 0) | (more ? 0x40 : 0) | (vn << 3) | mode);
        p[1] = static_cast<char>((auth ? 0x80 : 0) | seq);
        p[2] = static_cast<char>(impl);
        p[3] = static_cast<char>(req);
        put16(p, 4, (static_cast<unsigned>(err) << 12) | n);
        put16(p, 6, (static_cast<unsigned>(mbz) << 12) | sz);
        for (const Bytes &i : items)
            p += i;
        return p + tail;
    }
};

// The request fields a test looks at.
struct Request {
    Bytes raw;
    int impl() const { return static_cast<u_char>(raw[2]); }
    int req() const { return static_cast<u_char>(raw[3]); }
    bool auth() const { return (raw[1] & 0x80) != 0; }
};

// The packets of one reply: records of one size, n to a packet, in
// sequence order.
inline std::vector<Packet> reply(int req, const std::vector<Bytes> &records, size_t per = 0,
                                 int impl = IMPL_XNTPD)
{
    std::vector<Packet> out;
    if (per == 0)
        per = records.empty() ? 1 : 500 / records[0].size();
    for (size_t i = 0; i < records.size() || out.empty(); i += per) {
        Packet p;
        p.req = req;
        p.impl = impl;
        p.seq = static_cast<int>(out.size());
        for (size_t k = i; k < records.size() && k < i + per; k++)
            p.items.push_back(records[k]);
        out.push_back(p);
        if (records.empty())
            break;
    }
    for (size_t i = 0; i + 1 < out.size(); i++)
        out[i].more = true;
    return out;
}

// Every module of privctl back to its start, the interpreter's streams in
// memory, and a socket pair as the open host: the test's end plays the
// server, by hand (serve, requests) or by a script answering each request
// as it comes (answer). Undone at the end.
class PrivctlState : public ::testing::Test {
protected:
    using Script = std::function<std::vector<Packet>(const Request &, size_t index)>;
    void SetUp() override
    {
        reset_interp();
        reset_transport();
        reset_privctlmain();
        keys_reset();
        init_auth();
        systime_reset();
        init_systime();
        debug = 0;
        interp_use(&privctl_profile);
        interp_stdout = out.fp();
        interp_stderr = err.fp();
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, fds));
        sockfd = fds[0];
        havehost = 1;
        std::strcpy(currenthost, "127.0.0.1");
        tvout = tvsout = {0, 200000};
        showhostnames = 0;
    }
    void TearDown() override
    {
        stop();
        havehost = 0;
        for (int &fd : fds)
            if (fd >= 0)
                close(fd);
        reset_interp();
        reset_transport();
        keys_reset();
        systime_reset();
        debug = 0;
    }
    void run(std::initializer_list<const char *> lines)
    {
        for (const char *line : lines)
            docmd(line);
    }
    // Packets written now, before the query reads them.
    void serve(const std::vector<Packet> &packets)
    {
        for (const Packet &p : packets) {
            const Bytes w = p.wire();
            ASSERT_EQ(static_cast<ssize_t>(w.size()), send(fds[1], w.data(), w.size(), 0));
        }
    }
    // A server thread answering each request by the script.
    void answer(Script script)
    {
        stop();
        stopping = false;
        seen.clear();
        server = std::thread([this, script] {
            size_t index = 0;
            while (!stopping) {
                struct pollfd pfd = {fds[1], POLLIN, 0};
                if (poll(&pfd, 1, 20) != 1)
                    continue;
                char buf[1024];
                ssize_t n = recv(fds[1], buf, sizeof(buf), 0);
                if (n < 0)
                    continue;
                Request req{Bytes(buf, static_cast<size_t>(n))};
                {
                    std::lock_guard<std::mutex> lock(mu);
                    seen.push_back(req);
                }
                for (const Packet &p : script(req, index++)) {
                    const Bytes w = p.wire();
                    (void)send(fds[1], w.data(), w.size(), 0);
                }
            }
        });
    }
    // The same records for every request.
    void answer_with(const std::vector<Packet> &packets)
    {
        answer([packets](const Request &req, size_t) {
            std::vector<Packet> out = packets;
            for (Packet &p : out)
                p.req = req.req(), p.impl = req.impl();
            return out;
        });
    }
    void stop()
    {
        stopping = true;
        if (server.joinable())
            server.join();
    }
    // The requests the running server thread saw (it stops), or, without
    // one, every request waiting at the test's end.
    std::vector<Request> requests()
    {
        if (server.joinable()) {
            stop();
            return seen;
        }
        std::vector<Request> out;
        char buf[1024];
        ssize_t n;
        while ((n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT)) >= 0)
            out.push_back({Bytes(buf, static_cast<size_t>(n))});
        return out;
    }
    MemStream out;
    MemStream err;
    int fds[2] = {-1, -1};
    std::thread server;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::vector<Request> seen;
};

}  // namespace privtest
