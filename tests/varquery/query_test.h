// What varquery's unit tests share: the program's state back to its start,
// the interpreter's two streams in memory, and the real command tables with
// every handler replaced by a recorder.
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

// A stream in memory; text() is what was written so far.
class MemStream {
public:
    MemStream() : fp_(open_memstream(&buf_, &len_)) {}
    ~MemStream()
    {
        std::fclose(fp_);
        std::free(buf_);
    }
    MemStream(const MemStream &) = delete;
    MemStream &operator=(const MemStream &) = delete;
    FILE *fp() const { return fp_; }
    std::string text()
    {
        std::fflush(fp_);
        return std::string(buf_, len_);
    }

private:
    char *buf_ = nullptr;
    size_t len_ = 0;
    FILE *fp_;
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

// One handler call as the recorder saw it; the texts copied, as tokens
// last only until the next line.
struct Call {
    std::string keyword;
    std::vector<command_arg> args;
    std::vector<std::string> strs;  // each argument's text
    FILE *fp;
};
inline std::vector<Call> calls;

// The recorder: keeps the call and writes "ran <keyword>\n" to its stream.
inline void record(parsed_command *pcmd, FILE *fp)
{
    Call call{pcmd->keyword, {}, {}, fp};
    for (size_t i = 0; i < pcmd->nargs; i++) {
        call.args.push_back(pcmd->argval[i]);
        call.strs.push_back(pcmd->argval[i].string != nullptr ? pcmd->argval[i].string : "");
    }
    calls.push_back(call);
    std::fprintf(fp, "ran %s\n", pcmd->keyword);
}

// A copy of a command table with every handler the recorder.
inline std::vector<command_entry> recording(const command_entry *table)
{
    std::vector<command_entry> rows;
    for (const command_entry *row = table;; row++) {
        rows.push_back(*row);
        if (row->keyword == nullptr)
            break;
        rows.back().handler = record;
    }
    return rows;
}

}  // namespace querytest
