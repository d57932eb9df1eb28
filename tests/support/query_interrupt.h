// The query programs' interrupt check, the same for both: a command that
// waits for a reply when SIGINT comes ends quietly.
#pragma once

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "interp.h"
#include "iosignal.h"
#include "query_recorder.h"
#include "query_transport.h"

namespace querytest {

// Runs "wait", whose handler writes "partial" and then waits for a reply,
// under the program's profile in interactive mode, with SIGINT 200 ms into
// the wait: the command ends well before its 30 s time-out, what it wrote
// stays, the error stream gets only the newline (no "select fails", no
// time-out report), and the next command runs. out and err are the
// interpreter's streams; the caller checks what was sent. The profile is
// back in use after.
inline void expect_interrupt_ends_waiting_command(const interp_profile &program,
                                                  command_handler waiting, MemStream &out,
                                                  MemStream &err)
{
    const command_entry rows[] = {
        {"wait", waiting, {0, 0, 0, 0}, {"", "", "", ""}, ""},
        {nullptr, nullptr, {0, 0, 0, 0}, {"", "", "", ""}, ""},
    };
    interp_profile profile = program;
    profile.opcmds = rows;
    interp_use(&profile);
    interactive = 1;
    tvout = {30, 0};
    struct sigaction old {};
    sigaction(SIGINT, nullptr, &old);
    signal_no_reset(SIGINT, abortcmd);

    pthread_t waiter = pthread_self();
    std::thread poke([waiter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(waiter, SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    docmd("wait");
    poke.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(0, jump);
    EXPECT_EQ(0, interrupted);
    EXPECT_EQ("partial\n", out.text());
    EXPECT_EQ("\n", err.text());

    docmd("version");
    EXPECT_EQ("partial\n" + std::string(*profile.version) + "\n", out.text());
    sigaction(SIGINT, &old, nullptr);
    interp_use(&program);
}

}  // namespace querytest
