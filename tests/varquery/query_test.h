// What varquery's unit tests share: the program's state back to its start,
// the interpreter's two streams in memory, and the real command tables with
// every handler replaced by a recorder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assoc_cache.h"
#include "commands.h"
#include "exit_hook.h"
#include "interp.h"
#include "keys.h"
#include "logging.h"
#include "transport.h"
#include "values.h"
#include "varquery.h"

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
