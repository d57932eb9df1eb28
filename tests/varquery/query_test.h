// What varquery's unit tests share: the program's state back to its start,
// the interpreter's two streams in memory, mode 6 reply datagrams and a
// socket pair as the open host (query_recorder.h has the stream and the
// recording tables both query programs use).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "assoc_cache.h"
#include "commands.h"
#include "exit_hook.h"
#include "interp.h"
#include "query_recorder.h"
#include "keys.h"
#include "logging.h"
#include "mrulist.h"
#include "peers.h"
#include "transport.h"
#include "values.h"
#include "varlist.h"
#include "varquery.h"

namespace querytest {

using Bytes = std::string;

// One mode 6 reply datagram (the fields as in a server's reply).
struct Frag {
    unsigned seq = 1, op = 2, status = 0x0615, assoc = 0, offset = 0;
    Bytes data = {};
    bool more = false, err = false, resp = true;
    int vn = 2, mode = 6;
    int count = -1;   // the data's length unless given
    bool pad = true;  // to a multiple of 4
    Bytes tail = {};  // after the padding (a MAC)
    Bytes wire() const
    {
        Bytes p(12, '\0');
        p[0] = static_cast<char>((vn << 3) | mode);
        p[1] = static_cast<char>((resp ? 0x80 : 0) | (err ? 0x40 : 0) | (more ? 0x20 : 0) | op);
        const unsigned c = count < 0 ? static_cast<unsigned>(data.size()) : count;
        const unsigned words[] = {seq, status, assoc, offset, c};
        for (int i = 0; i < 5; i++) {
            p[2 + 2 * i] = static_cast<char>(words[i] >> 8);
            p[3 + 2 * i] = static_cast<char>(words[i]);
        }
        p += data;
        if (pad)
            p.append((4 - p.size() % 4) % 4, '\0');
        return p + tail;
    }
};

// Every module of varquery back to its start, the interpreter's streams in
// memory; undone at the end.
class QueryState : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_interp();
        reset_transport();
        reset_assoc_cache();
        reset_varquerymain();
        reset_varlist();
        reset_mrulist();
        reset_peers();
        keys_reset();
        init_auth();
        debug = 0;
        rawmode = 0;
        interp_use(&varquery_profile);
        interp_stdout = out.fp();
        interp_stderr = err.fp();
    }
    void TearDown() override
    {
        reset_interp();
        reset_transport();
        reset_assoc_cache();
        reset_varlist();
        reset_mrulist();
        keys_reset();
        debug = 0;
        rawmode = 0;
    }
    // Runs each line through docmd.
    void run(std::initializer_list<const char *> lines)
    {
        for (const char *line : lines)
            docmd(line);
    }
    MemStream out;
    MemStream err;
};

// A datagram socket pair as the open host: sockfd is fds[0], the test
// plays the server on fds[1]; the transport's settings at their start,
// 200 ms time-outs, numbers for names.
class PairedHost : public QueryState {
protected:
    void SetUp() override
    {
        QueryState::SetUp();
        open_pair();
    }
    void TearDown() override
    {
        close_pair();
        QueryState::TearDown();
    }
    void open_pair()
    {
        reset_transport();
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, fds));
        sockfd = fds[0];
        havehost = 1;
        std::strcpy(currenthost, "127.0.0.1");
        tvout = tvsout = {0, 200000};
        showhostnames = 0;
        debug = 0;
    }
    void close_pair()
    {
        havehost = 0;
        for (int &fd : fds) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
    // A fresh pair.
    void reopen()
    {
        close_pair();
        open_pair();
    }
    int fds[2] = {-1, -1};
};

}  // namespace querytest
