// What the query programs' unit tests share: streams in memory, and the
// real command tables with every handler replaced by a recorder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interp.h"

namespace querytest {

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

// While it lives, the interpreter's two streams write into fresh memory
// streams of their own; the previous ones come back after.
class Streams {
public:
    Streams() : saved_out_(interp_stdout), saved_err_(interp_stderr)
    {
        interp_stdout = out.fp();
        interp_stderr = err.fp();
    }
    ~Streams()
    {
        interp_stdout = saved_out_;
        interp_stderr = saved_err_;
    }
    Streams(const Streams &) = delete;
    Streams &operator=(const Streams &) = delete;

private:
    FILE *saved_out_;
    FILE *saved_err_;

public:
    MemStream out;
    MemStream err;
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
