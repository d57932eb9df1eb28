// The daemon's process frame: the main loop over a fake signal layer, the
// start-up order, the priority raise, --wait-sync, the signal notes and the
// error callbacks. Whatever would end the process runs in a child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn_assert.h"
#include "crypto.h"
#include "daemon_child.h"
#include "keys.h"
#include "logging.h"
#include "ntp_io.h"
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"
#include "tempodmain.h"
#include "timer.h"

namespace {

using daemontest::run_in_child;

// The search moves on by one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count_of(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

// --- the main loop over a fake signal layer

std::string *trace;
int marked;                       // a worker response waiting for the loop
int held;                         // the input handler holds its input
void (*on_timer)(void);           // what the fake timer does besides noting
void (*on_deferred)(void);        // what the first deferred run does
// Counts the runs of the fake deferred step, so that on_deferred fires in the first one only.
int deferred_runs;

// Moves a buffer from the free list to the full list, as if a packet had arrived on fd. run_loop()
// provides ten buffers, which bounds what a scenario can queue.
void queue_buffer(void (*receiver)(recvbuf *), int fd = 0) {
    recvbuf *rb = get_free_recv_buffer();
    ASSERT_NE(rb, nullptr);
    rb->receiver = receiver;
    rb->fd = fd;
    add_full_recv_buffer(rb);
}

void cb1(recvbuf *) { *trace += "cb1;"; }
void cb_last(recvbuf *) {
    *trace += "cb_last;";
    // finish() only notes the signal. The loop acts on it after the callback has returned, so this
    // ends a scenario in an orderly way.
    finish(SIGTERM);
}

// Starts the loop in a child with the fakes; scenario() sets it up.
daemontest::ChildResult run_loop(void (*scenario)(void)) {
    return run_in_child([scenario](std::string &report) {
        // The fakes are plain function pointers and cannot capture anything, so they reach the
        // report through this global.
        trace = &report;
        marked = 0;
        held = 0;
        on_timer = nullptr;
        on_deferred = nullptr;
        deferred_runs = 0;
        progname = "tempod";
        debug = 0;
        tempodmain_reset();
        timer_reset();
        // Has to come before scenario(), which takes its buffers from this pool.
        init_recvbuff(10);
        // The first two slots do nothing. The third stands for the wait and notes the debug level
        // it was entered with, and the fourth notes that held signals are let in.
        loop_signals = {[] {}, [] {},
                        [] {
                            *trace += "suspend debug=" + std::to_string(debug) + ";";
                            finish(SIGTERM);  // nothing else would wake the fake
                        },
                        [] { *trace += "admit-held;"; }};
        // In order: whether a worker response is waiting, the deferred run, the timer, and whether
        // the input handler holds its input. The scenarios steer them through the globals above.
        main_loop_calls = {[] { return marked; },
                           [] {
                               // The last row uses this hook to note a SIGUSR1 just before the
                               // loop would wait. Its trace "suspend debug=1" shows that the note
                               // was taken up before the wait.
                               if (deferred_runs++ == 0 && on_deferred)
                                   on_deferred();
                               if (marked) {
                                   *trace += "deferred;";
                                   // The mark is cleared and 1 returned, so one response is
                                   // completed once and the loop learns that work was done.
                                   marked = 0;
                                   return 1;
                               }
                               return 0;
                           },
                           [] {
                               *trace += "timer;";
                               if (on_timer)
                                   on_timer();
                           },
                           [] { return held; }};
        // The loop ends by leaving the process and not by returning, so its last state can be seen
        // only from an exit handler, registered before the loop starts.
        std::atexit([] {
            sigset_t cur;
            // With a null set the call changes nothing and only reads the current mask.
            sigprocmask(SIG_BLOCK, nullptr, &cur);
            *trace += sigismember(&cur, SIGIO) ? "exit sigio-blocked;" : "exit;";
        });
        scenario();
        tempod_main_loop();
    });
}

TEST(MainLoop, ScenarioTable) {
    struct Row {
        const char *what;
        void (*scenario)(void);
        std::string trace;
    };
    const std::vector<Row> rows = {
        {"an alarm during a callback runs timer before the next callback",
         [] {
             queue_buffer([](recvbuf *) {
                 *trace += "cb1;";
                 // The alarm arrives while a second buffer is waiting. The trace must show
                 // "timer;" between "cb1;" and "cb_last;", so a long batch cannot put off the
                 // timer.
                 alarming(SIGALRM);
             });
             queue_buffer(cb_last);
         },
         "admit-held;cb1;admit-held;timer;cb_last;exit sigio-blocked;"},
        {"buffers queued during timer drain without a new wait",
         [] {
             // Setting the flag directly stands for an alarm noted before the loop starts.
             alarm_flag = 1;
             on_timer = [] {
                 // Buffers that appear during the timer must be handled in the same pass. A
                 // "suspend" in the trace would mean that the loop went to wait with input in
                 // hand.
                 queue_buffer(cb1);
                 queue_buffer(cb_last);
             };
         },
         "timer;admit-held;cb1;cb_last;exit sigio-blocked;"},
        {"two alarms between passes: one timer, one overrun",
         [] {
             alarming(SIGALRM);
             // The first alarm sets the flag. The second finds it still set and is counted in
             // alarm_overflow, so the timer runs once and sees 1.
             alarming(SIGALRM);
             on_timer = [] {
                 *trace += "overruns=" + std::to_string(alarm_overflow) + ";";
                 finish(SIGTERM);
             };
         },
         "timer;overruns=1;exit sigio-blocked;"},
        {"a worker response marked in a callback completes before the next buffer",
         [] {
             queue_buffer([](recvbuf *) {
                 *trace += "cb1;";
                 // "deferred;" must come before "cb_last;", so a finished worker response does not
                 // wait for the rest of the batch.
                 marked = 1;
             });
             queue_buffer(cb_last);
         },
         "admit-held;cb1;deferred;cb_last;exit sigio-blocked;"},
        {"a termination noted during timer exits after timer returns",
         [] {
             alarm_flag = 1;
             on_timer = [] {
                 // "timer-end;" follows in the trace, which shows that finish() returns and the
                 // timer completes its work.
                 finish(SIGTERM);
                 *trace += "timer-end;";
             };
             // This buffer is never handled: "cb1;" is absent from the trace because the noted
             // termination comes first.
             queue_buffer(cb1);
         },
         "admit-held;timer;timer-end;exit sigio-blocked;"},
        {"held input: the batch runs with SIGIO kept out, the alarm re-admitted the same way",
         [] {
             // The expected trace is the same as in the first row, so held input must not change
             // the order of callbacks and timer.
             held = 1;
             queue_buffer([](recvbuf *) {
                 *trace += "cb1;";
                 alarming(SIGALRM);
             });
             queue_buffer(cb_last);
         },
         "admit-held;cb1;admit-held;timer;cb_last;exit sigio-blocked;"},
        {"held input with no buffer in hand keeps SIGIO out of the timer as well",
         [] {
             held = 1;
             // No buffer is queued here, yet "admit-held;" comes before "timer;". In the second
             // row, where nothing is held, the timer runs without it.
             alarm_flag = 1;
             on_timer = [] { finish(SIGTERM); };
         },
         "admit-held;timer;exit sigio-blocked;"},
        {"a descriptor closed by a callback takes back its buffers of the same batch",
         [] {
             queue_buffer([](recvbuf *) {
                 *trace += "cb1;";
                 // The second buffer belongs to descriptor 7 and was already in the batch. "of-7;"
                 // must not appear, as its callback would work on a closed descriptor.
                 purge_recv_buffers_for_fd(7); // what closing descriptor 7 does
             });
             queue_buffer([](recvbuf *) { *trace += "of-7;"; }, 7);
             queue_buffer([](recvbuf *) {
                 *trace += "free=" + std::to_string(free_recvbuffs()) + ";";
                 finish(SIGTERM);
             });
         },
         "admit-held;cb1;free=8;exit sigio-blocked;"},
        {"a signal noted just before the wait does not wait",
         [] { on_deferred = [] { moredebug(SIGUSR1); }; },
         "suspend debug=1;exit sigio-blocked;"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = run_loop(row.scenario);
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(r.report, row.trace) << r.log;
        // Exactly one message: the exit must be neither silent nor logged twice.
        EXPECT_EQ(count_of(r.log, "tempod exiting on signal 15 (Terminated)"), 1) << r.log;
    }
}

TEST(MainLoop, BufferWithoutCallbackAborts) {
    auto r = run_loop([] { queue_buffer(nullptr); });
    // WTERMSIG() has a meaning only when WIFSIGNALED() holds, so that is tested first.
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT);
    EXPECT_NE(r.log.find("fatal: receive buffer callback NULL"), std::string::npos) << r.log;
}

TEST(MainLoop, DebugStepsKeepOrderAndBounds) {
    auto r = run_in_child([](std::string &report) {
        tempodmain_reset();
        loop_signals = {[] {}, [] {}, [] {}, [] {}};
        main_loop_calls.io_run_deferred = [] { return 0; };
        debug = 0;
        // The order matters. Lowering at 0 has no effect and the raise then gives 1, whereas the
        // opposite order would end at 0 and log "debug lowered".
        lessdebug(SIGUSR2);  // at 0: nothing
        moredebug(SIGUSR1);
        latch_notes();
        report += std::to_string(debug) + ";";
        // Two raises from 254 stop at 255. The second changes nothing and logs nothing, so the
        // message for 255 appears once.
        debug = 254;
        moredebug(SIGUSR1);
        moredebug(SIGUSR1);
        latch_notes();
        report += std::to_string(debug) + ";";
    });
    EXPECT_EQ(r.report, "1;255;");
    EXPECT_EQ(count_of(r.log, "debug lowered"), 0) << r.log;
    EXPECT_EQ(count_of(r.log, "debug raised to 1"), 1);
    EXPECT_EQ(count_of(r.log, "debug raised to 255"), 1);
}

// --- SIGBUS

TEST(SignalHandlers, RealBusFaultKillsInsteadOfLooping) {
    pid_t pid = fork();
    if (pid == 0) {
        install_signal_handlers();
        char path[] = "/tmp/daemon-bus-XXXXXX";
        int fd = mkstemp(path);
        // The file lives on through its descriptor and disappears with the child, however that
        // ends.
        unlink(path);
        long page = sysconf(_SC_PAGESIZE);
        // The file is one page long and the mapping below covers two, so the second page has
        // nothing behind it.
        if (fd < 0 || ftruncate(fd, page) != 0)
            _exit(90);
        auto *p = static_cast<volatile char *>(
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (p == MAP_FAILED)
            _exit(91);
        // Touching a mapped page that lies wholly past the end of the file raises SIGBUS. The
        // volatile pointer keeps the compiler from dropping the store.
        p[page + 1] = 1;  // past the end of the file
        _exit(92);
    }
    int status;
    // If the handler merely returned, the faulting store would be repeated forever and this wait
    // would not end.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit codes 90 to 92 fail here: 90 and 91 for a failed set-up, 92 for a store that raised
    // no fault.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

// --- set_process_priority with fakes

std::string prio_calls;
int fifo_result, nice_result;

TEST(SetProcessPriority, Table) {
    struct Row {
        const char *what;
        // done is priority_done before the call: 2 when no priority was asked for, 0 when it is
        // still to be raised. The two rc values are what the fake system calls return.
        int done, override_, prio, fifo_rc, nice_rc;
        std::string calls, log;
        // 1 once either call has succeeded. It stays 0 when both were refused.
        int done_after;
    };
    // The fakes give 99 as the highest and 1 as the lowest priority, so 200 becomes 99 and 0
    // becomes 1. Without an override the highest is used. The nice call is made only after FIFO
    // was refused.
    const std::vector<Row> rows = {
        {"never asked", 2, 0, 0, 0, 0, "", "", 2},
        {"-N: FIFO at the maximum", 0, 0, 0, 0, 0, "fifo 99;", "", 1},
        {"-N, FIFO refused: nice -12", 0, 0, 0, -1, 0, "fifo 99;nice -12;",
         "sched_setscheduler(): ", 1},
        {"-P 200 is clamped", 0, 1, 200, 0, 0, "fifo 99;", "", 1},
        {"-P 0 is raised to the minimum", 0, 1, 0, 0, 0, "fifo 1;", "", 1},
        {"both refused", 0, 0, 0, -1, -1, "fifo 99;nice -12;",
         "set_process_priority: No way found to improve our priority", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = run_in_child([&row](std::string &report) {
            prio_calls.clear();
            fifo_result = row.fifo_rc;
            nice_result = row.nice_rc;
            priority_calls = {[](int) { return 99; }, [](int) { return 1; },
                              [](pid_t, int policy, int prio) {
                                  EXPECT_EQ(policy, SCHED_FIFO);
                                  prio_calls += "fifo " + std::to_string(prio) + ";";
                                  // errno is set even when the call succeeds, so the code under
                                  // test has to go by the return value.
                                  errno = EPERM;
                                  return fifo_result;
                              },
                              [](int which, id_t, int prio) {
                                  EXPECT_EQ(which, PRIO_PROCESS);
                                  prio_calls += "nice " + std::to_string(prio) + ";";
                                  errno = EPERM;
                                  return nice_result;
                              }};
            priority_done = row.done;
            config_priority_override = row.override_;
            config_priority = row.prio;
            set_process_priority();
            report = prio_calls + "done=" + std::to_string(priority_done);
        });
        EXPECT_EQ(r.report, row.calls + "done=" + std::to_string(row.done_after));
        // An empty text means that the row makes no demand on the log, not that the log must be
        // empty.
        if (!row.log.empty()) {
            EXPECT_NE(r.log.find(row.log), std::string::npos) << r.log;
        }
    }
}

// --- --wait-sync with forked fake children

// The child's behaviour: what it does with the write end of the pipe.
daemontest::ChildResult wait_sync(void (*child)(int wfd), long seconds) {
    // Two processes are involved: the outer child plays the waiting caller, and the one it forks
    // plays the daemon. The test program itself never waits on the pipe.
    return run_in_child([child, seconds](std::string &report) {
        progname = "tempod";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            child(fds[1]);
            _exit(0);
        }
        // The caller has to give up its own copy of the write end. A pipe reports end of file only
        // when no write end is open, so the death of the child would otherwise go unnoticed.
        waitsync_fd_to_close = fds[1];
        char errpath[] = "/tmp/daemon-err-XXXXXX";
        int efd = mkstemp(errpath);
        // Keeps the real stderr so that it can be put back. Only what wait_child_sync_if() prints
        // goes to the file, so the text can be compared exactly.
        int saved = dup(2);
        dup2(efd, 2);
        int rc = wait_child_sync_if(fds[0], seconds);
        dup2(saved, 2);
        // Some of the fake children are still asleep at this point and must not outlive the test.
        kill(pid, SIGKILL);
        std::string err(256, '\0');
        // Descriptors made by dup2() share one file offset, so after the message was written it
        // stands at the end and has to be moved back before reading.
        lseek(efd, 0, SEEK_SET);
        ssize_t n = read(efd, err.data(), err.size());
        err.resize(n > 0 ? n : 0);
        unlink(errpath);
        // The last field shows whether the write end was given up: it is -1 once closed.
        report = std::to_string(rc) + "|" + err + "|" +
                 std::to_string(waitsync_fd_to_close);
    });
}

TEST(WaitChildSync, Table) {
    struct Row {
        const char *what;
        void (*child)(int);
        long seconds;
        std::string report;
    };
    // The child's exit code is passed on if it is not 0, so 3 stays 3. Exit code 0 without the
    // octet still counts as failure and gives 1, as does death by a signal. Silence gives 145
    // after the time limit.
    const std::vector<Row> rows = {
        {"the sync octet", [](int w) {
             // The parent sets this variable only after the fork, so the child has to fill in its
             // own copy before it can notify.
             waitsync_fd_to_close = w;
             waitsync_notify_parent();
             // The child stays alive, so the result 0 can come only from the octet and not from
             // its exit.
             sleep(5);
         }, 5, "0||-1"},
        {"a child that exits 3 first", [](int) { _exit(3); }, 5, "3||-1"},
        {"a child that exits 0 first", [](int) { _exit(0); }, 5, "1||-1"},
        {"a child that is killed first", [](int) { raise(SIGKILL); }, 5, "1||-1"},
        {"nothing for 2 s", [](int) { sleep(10); }, 2,
         "145|tempod: -w/--wait-sync 2 timed out.\n|-1"},
        {"no wait", [](int) {}, 0, "0||"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = wait_sync(row.child, row.seconds);
        std::string want = row.report;
        // With no wait the descriptor is left open and its number is not fixed, so only the part
        // before it is compared.
        if (row.seconds == 0)  // the write end stays with the caller
            EXPECT_EQ(r.report.substr(0, 3), "0||");
        else
            EXPECT_EQ(r.report, want);
    }
}

// --- error callbacks

void unexpected(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The callback takes a va_list, as a library would pass it, so this variadic wrapper is needed
    // to build one.
    library_unexpected_error("lib.c", 7, fmt, ap);
    va_end(ap);
}

TEST(ErrorCallbacks, UnexpectedErrorsStopAfterAHundred) {
    auto r = run_in_child([](std::string &) {
        // One call more than the limit: the hundredth is still printed, followed by the closing
        // notice, and the hundred and first leaves no trace.
        for (int i = 1; i <= 101; i++)
            unexpected("error %d", i);
    });
    EXPECT_EQ(count_of(r.log, "lib.c:7: unexpected error:"), 100);
    EXPECT_NE(r.log.find("error 100\nToo many errors.  Shutting up.\n"), std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("error 101"), std::string::npos);
}

void fatal(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    library_fatal_error("lib.c", 9, fmt, ap);
    va_end(ap);
}

TEST(ErrorCallbacks, FatalErrorLogsAndAborts) {
    // Runs in a child because the callback aborts the process.
    auto r = run_in_child([](std::string &) { fatal("broken %s", "pipe"); });
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT);
    EXPECT_NE(r.log.find("lib.c:9: fatal error:\nbroken pipe\nexiting (due to fatal error in library)"),
              std::string::npos)
        << r.log;
}

TEST(ErrorCallbacks, AssertionFailureLogsAndAborts) {
    auto r = run_in_child([](std::string &) {
        // The failed INSIST below reaches assertion_failed() only through this registration.
        cmn_assertion_setcallback(assertion_failed);
        int x = 1;
        INSIST(x == 2);
    });
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT);
    EXPECT_NE(r.log.find(": INSIST(x == 2) failed"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("exiting (due to assertion failure)"), std::string::npos);
}

}  // namespace

// --- the Autokey configuration

TEST(StandIns, CryptoConfigDebugLineNeverShowsThePassword) {
    testing::internal::CaptureStdout();
    // This test runs in the test program itself and not in a child, so the debug level has to be
    // put back for the tests that follow.
    int saved_debug = debug;
    debug = 2;
    // For item 8 the debug line may show the number but not the text. Item 1 in the next call is
    // the counterpart, whose text has to appear, so an absent debug line cannot pass for a hidden
    // password.
    crypto_config(8, "s3cret-pw");
    crypto_config(1, "host-name-x");
    fflush(stdout);
    debug = saved_debug;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;
    EXPECT_NE(out.find("crypto_config: item 8"), std::string::npos) << out;
    EXPECT_NE(out.find("host-name-x"), std::string::npos) << out;
}
