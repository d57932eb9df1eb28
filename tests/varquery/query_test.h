// What varquery's unit tests share: the program's state back to its start,
// and the interpreter's two streams in memory (query_recorder.h has the
// stream and the recording tables).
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
#include "query_recorder.h"
#include "keys.h"
#include "logging.h"
#include "transport.h"
#include "values.h"
#include "varquery.h"

namespace querytest {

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

}  // namespace querytest
