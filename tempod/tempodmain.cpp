// The daemon's process frame: start-up, signal notes, error callbacks and
// the main loop.
#include "tempodmain.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tempod-opts.h"

#include "clock_seam.h"
#include "cmdline.h"
#include "cmn_assert.h"
#include "cmn_error.h"
#include "cmn_netaddr.h"
#include "config_apply.h"
#include "control.h"
#include "events.h"
#include "exit_hook.h"
#include "init_lib.h"
#include "io_handler.h"
#include "iosignal.h"
#include "keys.h"
#include "loopfilter.h"
#include "logging.h"
#include "monitor.h"
#include "nic_rules.h"
#include "ntp_random.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "refclock.h"
#include "request.h"
#include "restrict.h"
#include "stats.h"
#include "stubs.h"
#include "systime.h"
#include "timer.h"
#include "worker.h"

// The signals the main loop holds while it looks at its notes and queue.
static const int loop_sigs[] = {SIGIO,  SIGALRM, SIGHUP,  SIGINT, SIGQUIT,
                                SIGTERM, SIGBUS, SIGUSR1, SIGUSR2};

// The block, unblock and suspend functions below all build their masks here, so they act on one
// and the same set. A signal added to loop_sigs is then held and admitted by all of them together.
static sigset_t loop_sigset(void) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : loop_sigs)
        sigaddset(&set, s);
    return set;
}

static void real_block(void) {
    sigset_t set = loop_sigset();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}
static void real_unblock(void) {
    sigset_t set = loop_sigset();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
// Leaves SIGIO as it is rather than blocking it, so it stays held because the caller had the
// loop's signals blocked before. A SIGIO raised meanwhile stays pending until a later full unblock
// or suspend.
static void real_unblock_held(void) {
    sigset_t set = loop_sigset();
    sigdelset(&set, SIGIO);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
// The first call changes nothing: with a null set, sigprocmask just reads the current mask.
// sigsuspend then swaps masks and sleeps in one atomic step, so a signal that came after the
// loop's checks is still pending and wakes it at once. An unblock followed by a separate wait
// could sleep through it. The old mask, with the loop's signals blocked, is back on return.
static void real_suspend(void) {
    sigset_t cur;
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    for (int s : loop_sigs)
        sigdelset(&cur, s);
    sigsuspend(&cur);
}

const loop_signals_t loop_signals_default = {real_block, real_unblock, real_suspend,
                                              real_unblock_held};
loop_signals_t loop_signals = loop_signals_default;

const priority_calls_t priority_calls_default = {
    sched_get_priority_max,
    sched_get_priority_min,
    [](pid_t pid, int policy, int prio) {
        // sched_setscheduler wants its priority in a struct; wrapping it here lets the table pass
        // a plain int, which a fake can record easily.
        struct sched_param sp;
        std::memset(&sp, 0, sizeof(sp));
        sp.sched_priority = prio;
        return sched_setscheduler(pid, policy, &sp);
    },
    [](int which, id_t who, int prio) { return setpriority(static_cast<__priority_which_t>(which), who, prio); },
};
priority_calls_t priority_calls = priority_calls_default;

const main_loop_calls_t main_loop_calls_default = {io_work_pending, io_run_deferred, timer,
                                                  io_input_held};
main_loop_calls_t main_loop_calls = main_loop_calls_default;

// --- signal handlers: notes only

void finish(int sig) {
    // The handler may run between a failed call and the code that reads its errno, so errno is put
    // back on the way out.
    int saved_errno = errno;
    // The first signal wins: a SIGTERM that follows a SIGINT does not change the number that
    // act_on_notes reports.
    if (finish_signal == 0)
        finish_signal = sig;
    errno = saved_errno;
}

// A debug step in arrival order; the handlers may nest, so the slot is
// claimed atomically.
static void note_debug_step(int step) {
    // The tail is read before the slot is claimed. The main loop just moves it forward, so an old
    // value can make the ring look fuller than it is, but not emptier.
    unsigned tail = debug_steps_tail;
    unsigned slot = __atomic_fetch_add(&debug_steps_head, 1u, __ATOMIC_SEQ_CST);
    // Unsigned subtraction gives the right distance even after the head wraps. With tail 44 and
    // head 300 the distance is 256, the ring is full, and the claim is given back; at head 299 the
    // step goes into slot 299 % 256 = 43. DEBUG_STEPS has to stay a power of two for the slot
    // sequence to run on unbroken across the wrap.
    if (slot - tail >= DEBUG_STEPS) {
        __atomic_fetch_sub(&debug_steps_head, 1u, __ATOMIC_SEQ_CST);
        return;
    }
    debug_steps[slot % DEBUG_STEPS] = step;
}

void moredebug(int sig) {
    (void)sig;
    int saved_errno = errno;
    note_debug_step(1);
    errno = saved_errno;
}

void lessdebug(int sig) {
    (void)sig;
    int saved_errno = errno;
    note_debug_step(-1);
    errno = saved_errno;
}

// SIGBUS: sent by a process, a termination; raised by a fault, the
// default action (the process dies of the fault when it recurs).
static void bus_handler(int sig, siginfo_t *info, void *) {
    int saved_errno = errno;
    // A positive si_code marks a signal the kernel raised for a fault; kill gives SI_USER, which
    // is 0, and sigqueue a negative code. After a fault, returning runs the faulting instruction
    // again, now with the default action in place, whereas just noting it would fault in an
    // endless loop.
    if (info != nullptr && info->si_code > 0)
        signal(SIGBUS, SIG_DFL);
    else
        finish(sig);
    errno = saved_errno;
}

static void install_bus_handler(void) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = bus_handler;
    // SA_SIGINFO makes the kernel pass the siginfo_t that bus_handler needs to tell a fault from a
    // sent signal.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
}

// tempodmain calls this after the fork, so a parent waiting in wait_child_sync_if keeps the signal
// actions it started with. A termination that arrives during the rest of start-up is merely noted
// and takes effect at the main loop's first latch_notes.
void install_signal_handlers(void) {
    signal_no_reset(SIGHUP, finish);
    signal_no_reset(SIGINT, finish);
    signal_no_reset(SIGQUIT, finish);
    signal_no_reset(SIGTERM, finish);
    install_bus_handler();
    signal_no_reset(SIGUSR1, moredebug);
    signal_no_reset(SIGUSR2, lessdebug);
    // Writing to a pipe or socket whose reader is gone then fails with EPIPE instead of killing
    // the daemon; waitsync_notify_parent can meet this when the parent has already timed out.
    signal(SIGPIPE, SIG_IGN);
}

// --- latch points

static int notes_pending(void) {
    return finish_signal != 0 || debug_steps_head != debug_steps_tail;
}

// Acts on the notes with the signals admitted: a termination logs and
// exits, debug steps change the level in arrival order; then the counted
// messages, marked readers and worker responses.
static void act_on_notes(void) {
    // Both notes are copied once, because handlers can run during this function. Steps noted after
    // the copy lie beyond head and wait for the next call.
    int term = finish_signal;
    unsigned head = debug_steps_head;

    if (term != 0) {
        block_loop_signals_for_exit();
        const char *text = strsignal(term);
        msyslog(LOG_NOTICE, "%s exiting on signal %d (%s)", progname, term,
                text != nullptr ? text : "");
        lib_exit(0);
    }
    // Order matters because the level is held within 0 to 255. From level 0, a lower then a raise
    // ends at 1, while a raise then a lower ends at 0; adding up the steps would give 0 for both.
    for (unsigned i = debug_steps_tail; i != head; i++) {
        if (debug_steps[i % DEBUG_STEPS] > 0) {
            if (debug < 255) {
                debug++;
                msyslog(LOG_DEBUG, "debug raised to %d", debug);
            }
        } else if (debug > 0) {
            debug--;
            msyslog(LOG_DEBUG, "debug lowered to %d", debug);
        }
    }
    // The tail moves to the copied head, not to the current one, which may already cover steps
    // that this pass did not apply. Until this store the slots count as used, so handlers cannot
    // overwrite them.
    debug_steps_tail = head;
    main_loop_calls.io_run_deferred();
}

// Expects the loop's signals blocked and leaves them blocked. The unblock lets pending signals run
// their handlers, so what they note can be acted on in the same call.
void latch_notes(void) {
    loop_signals.unblock();
    act_on_notes();
    loop_signals.block();
}

// Called with the loop's signals blocked. Several alarms before one latch merge into a single
// was_alarmed, and so into a single timer call.
static void latch_alarm(void) {
    if (alarm_flag) {
        was_alarmed = 1;
        alarm_flag = 0;
    }
}

// Buffers taken from the full queue under one block. Taking them one at
// a time cost two mask changes and a signal window per datagram, most of
// the daemon's overhead above the socket calls under load; the callbacks
// still run with the signals admitted, one after another, with the alarm
// and the notes looked at before each. While the input handler holds its
// input (a flood), SIGIO stays blocked over the batch: each datagram would
// otherwise raise a signal whose handler returns at once. The hold ends in
// io_run_deferred with a raised SIGIO, taken at the next admission.
static constexpr int RECV_BATCH = 64;

// Called right after the loop's signals were blocked, since unblock_held relies on SIGIO being
// blocked already. The hold is asked about anew at each call, as it may begin or end during a
// batch.
static void admit_for_callbacks(void) {
    if (main_loop_calls.io_input_held())
        loop_signals.unblock_held();
    else
        loop_signals.unblock();
}

// The loop's signals are blocked on entry and again at the top of each pass, so nothing can slip
// in between the test for due work and the suspend. A pass latches the notes, sleeps if idle,
// takes up to RECV_BATCH buffers, runs them with signals admitted, then blocks again and returns
// the buffers to the pool.
void tempod_main_loop(void) {
    // taken and not yet run (a descriptor closed meanwhile takes its own
    // back: recvbuf.h), and run, to go back to the pool
    recvbuf *batch[RECV_BATCH];
    recvbuf *done[RECV_BATCH];
    for (;;) {
        // 1.
        latch_alarm();
        latch_notes();
        // 2. wait only when nothing at all is due
        if (!was_alarmed && !has_full_recv_buffer() && !main_loop_calls.io_work_pending() &&
            !have_marked_blocking_resps() && !notes_pending() && !alarm_flag)
            loop_signals.suspend();
        // 3.
        latch_alarm();
        int n = 0, ran = 0;
        recvbuf *rbuf;
        while (n < RECV_BATCH && (rbuf = get_full_recv_buffer()) != nullptr)
            batch[n++] = rbuf;
        // Registered before signals are admitted and before any callback runs, so a callback that
        // closes a descriptor can already take that descriptor's waiting buffers out of the batch.
        // The loop below therefore looks at batch[i] again just before using it.
        set_recv_batch(batch, n);
        admit_for_callbacks();
        act_on_notes();
        // 4.-5.
        for (int i = 0;; i++) {
            if (alarm_flag) { // cleared only with the signals blocked
                loop_signals.block();
                latch_alarm();
                admit_for_callbacks();
            }
            if (was_alarmed) {
                // An alarm that comes while timer runs sets alarm_flag, not was_alarmed, so
                // clearing was_alarmed afterwards does not lose it; the next latch_alarm picks it
                // up.
                main_loop_calls.timer();
                was_alarmed = 0;
            }
            if (notes_pending() || main_loop_calls.io_work_pending())
                act_on_notes();
            // The test sits after the alarm and note checks, so there are n + 1 rounds for n
            // buffers. With an empty queue the single round still runs a due timer, and after the
            // last buffer the notes get one more look.
            if (i == n)
                break;
            rbuf = batch[i];
            if (rbuf == nullptr)
                continue; // its descriptor was closed
            // The entry moves from batch to done before the receiver runs. If that receiver closes
            // its own descriptor, the buffer in use is no longer in the batch to be taken back,
            // and it is freed just once below.
            batch[i] = nullptr;
            done[ran++] = rbuf;
            if (rbuf->receiver != nullptr) {
                rbuf->receiver(rbuf);
            } else {
                msyslog(LOG_ERR, "fatal: receive buffer callback NULL");
                abort();
            }
        }
        // Buffers go back to the pool with the signals blocked, and after the batch is
        // unregistered. Entries that a close took out are not in done, so they are not freed here.
        loop_signals.block();
        set_recv_batch(nullptr, 0);
        for (int i = 0; i < ran; i++)
            freerecvbuf(done[i]);
    }
}

// --- platform-layer callbacks

void assertion_failed(const char *file, int line, int type, const char *cond) {
    // Unset first, so that a second assertion failing inside the logging does not come back into
    // this function.
    cmn_assertion_setcallback(nullptr);
    msyslog(LOG_ERR, "%s:%d: %s(%s) failed", file, line, cmn_assertion_typetotext(type), cond);
    msyslog(LOG_ERR, "exiting (due to assertion failure)");
    abort();
}

void library_fatal_error(const char *file, int line, const char *format, va_list args) {
    char errbuf[256];
    // Unset before logging for the same reason as in assertion_failed: a fatal error raised on the
    // way out must not re-enter here.
    cmn_error_setfatal(nullptr);
    msyslog(LOG_ERR, "%s:%d: fatal error:", file, line);
    // Text beyond 255 characters is cut. The result is logged through "%s", so a percent sign in
    // it is not taken as a format.
    vsnprintf(errbuf, sizeof(errbuf), format, args);
    msyslog(LOG_ERR, "%s", errbuf);
    msyslog(LOG_ERR, "exiting (due to fatal error in library)");
    abort();
}

void library_unexpected_error(const char *file, int line, const char *format, va_list args) {
    char errbuf[256];
    // Limits a repeating error to 100 reports. The report that finds the count at 99 is logged,
    // raises it to 100 and adds the closing line; later ones return here.
    if (unexpected_error_cnt >= 100)
        return;
    msyslog(LOG_ERR, "%s:%d: unexpected error:", file, line);
    vsnprintf(errbuf, sizeof(errbuf), format, args);
    msyslog(LOG_ERR, "%s", errbuf);
    if (++unexpected_error_cnt == 100)
        msyslog(LOG_ERR, "Too many errors.  Shutting up.");
}

// --- priority

void set_process_priority(void) {
    if (debug > 1)
        msyslog(LOG_DEBUG, "set_process_priority: %s: priority_done is <%d>",
                priority_done != 0 ? "Leave priority alone" : "Attempt to set priority",
                priority_done);

    // Each attempt runs just while priority_done is still 0, so nice is tried after SCHED_FIFO
    // fails, and the last message appears if both failed. A success raises the count and makes
    // later calls skip the attempts.
    if (priority_done == 0) {
        int pmax = priority_calls.sched_get_priority_max(SCHED_FIFO);
        int prio = pmax;
        if (config_priority_override) {
            int pmin = priority_calls.sched_get_priority_min(SCHED_FIFO);
            // The configured value is pulled into the range the system reports: where that is 1 to
            // 99, 150 becomes 99 and 0 becomes 1. Without -P the maximum is used.
            prio = config_priority;
            if (prio < pmin)
                prio = pmin;
            if (prio > pmax)
                prio = pmax;
        }
        if (priority_calls.sched_setscheduler(0, SCHED_FIFO, prio) == -1)
            msyslog(LOG_ERR, "sched_setscheduler(): %m");
        else
            ++priority_done;
    }
    if (priority_done == 0) {
        if (priority_calls.setpriority(PRIO_PROCESS, 0, -12) == -1)
            msyslog(LOG_ERR, "setpriority() error: %m");
        else
            ++priority_done;
    }
    if (priority_done == 0)
        msyslog(LOG_ERR, "set_process_priority: No way found to improve our priority");
}

// --- --wait-sync

static time_t now_seconds(void) {
    struct timespec ts;
    seam_clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// The child's status for the parent: its exit code when not 0, else 1.
static int child_status(int status) {
    // An exit code of 0 also becomes 1, because the parent reached this without the sync octet and
    // a 0 would tell its caller that the clock is synchronised.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return WEXITSTATUS(status);
    return 1;
}

static int wait_sync_timed_out(long wait_sync) {
    fprintf(stderr, "%s: -w/--wait-sync %ld timed out.\n", progname, wait_sync);
    return 145;
}

int wait_child_sync_if(int pipe_read_fd, long wait_sync) {
    // Without --wait-sync the parent leaves at once with success; no pipe was made, and
    // pipe_read_fd is -1.
    if (wait_sync == 0)
        return 0;

    // The parent must drop its own copy of the write end. While it stayed open, the child's death
    // would not end the pipe, and the parent would sit out the full time instead of reading end of
    // file.
    if (waitsync_fd_to_close != -1) {
        close(waitsync_fd_to_close);
        waitsync_fd_to_close = -1;
    }
    time_t wait_end = now_seconds() + wait_sync;
    for (;;) {
        time_t cur = now_seconds();
        // Worked out afresh after each interruption, so signals do not extend the wait. It stops
        // at 0 when the wall clock is past the end, as select rejects a negative timeout.
        long left = wait_end > cur ? static_cast<long>(wait_end - cur) : 0;
        fd_set readset;
        FD_ZERO(&readset);
        FD_SET(pipe_read_fd, &readset);
        struct timeval tv = {left, 0};
        int rc = select(pipe_read_fd + 1, &readset, nullptr, nullptr, &tv);
        if (rc == -1 && errno == EINTR) {
            if (left > 0)
                continue;
            return wait_sync_timed_out(wait_sync);
        }
        if (rc == -1) {
            msyslog(LOG_ERR, "--wait-sync select failed: %m");
            return errno != 0 ? errno : -1;
        }
        if (rc == 0) {
            // The first wait may have been cut short by a clock step.
            FD_ZERO(&readset);
            FD_SET(pipe_read_fd, &readset);
            struct timeval zero = {0, 0};
            if (select(pipe_read_fd + 1, &readset, nullptr, nullptr, &zero) == 0)
                return wait_sync_timed_out(wait_sync);
        }
        // Readable: the sync octet, or the end of the pipe.
        char octet;
        ssize_t n;
        do {
            n = read(pipe_read_fd, &octet, 1);
        } while (n == -1 && errno == EINTR);
        if (n == 1)
            return 0;
        // The child closed the pipe without synchronising: take its status
        // within the time left.
        for (;;) {
            int status;
            // WNOHANG returns 0 while the child still runs, so the loop polls about 50 times a
            // second and can also watch the deadline. ECHILD means there is no child left to ask,
            // which counts as a plain failure.
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid > 0)
                return child_status(status);
            if (pid == -1 && errno == ECHILD)
                return 1;
            if (now_seconds() >= wait_end)
                return wait_sync_timed_out(wait_sync);
            usleep(20000);
        }
    }
}

// Closing the pipe and setting the descriptor to -1 makes later calls return at once, so the
// parent gets a single octet.
void waitsync_notify_parent(void) {
    if (waitsync_fd_to_close == -1)
        return;
    const char octet = 1;
    ssize_t rc = write(waitsync_fd_to_close, &octet, 1);
    (void)rc;
    close(waitsync_fd_to_close);
    waitsync_fd_to_close = -1;
    if (debug >= 1)
        mprintf("notified parent --wait-sync is done\n");
}

// --- start-up

const startup_calls_t startup_calls_default = {
    init_lib,      ssl_init,        init_auth,       init_util,    init_restrict,
    init_mon,      init_timer,      init_request,    init_control, init_peer,
    init_refclock, set_process_priority, init_proto, init_io,      init_loopfilter,
    mon_start,     getconfig,       ntp_rlimit,      [] { return mlockall(MCL_CURRENT | MCL_FUTURE); },
    loop_config,   report_event,    fork,            tempod_main_loop,
};
startup_calls_t startup_calls = startup_calls_default;

// Descriptors 0-2 that are closed get "/dev/null", so that nothing opened
// later lands on them.
static void fill_std_descriptors(void) {
    // Going upwards matters: open returns the lowest free descriptor, so with 0 closed it gives 0,
    // and with just 2 closed it gives 2. The dup2 branch covers any other number.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int nfd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (nfd != -1 && nfd != fd) {
            dup2(nfd, fd);
            close(nfd);
        }
    }
}

// Step 14: each -I argument, a listen rule for an address or a name.
static void add_interface_rules(void) {
    if (!HAVE_OPT(INTERFACE))
        return;
    int ifacect = STACKCT_OPT(INTERFACE);
    const char **ifaces = STACKLST_OPT(INTERFACE);
    for (int i = 0; i < ifacect; i++) {
        sockaddr_u addr;
        // The parsed address serves just to tell an address from a name; the rule gets the
        // argument's text in both cases.
        nic_rule_class match = is_ip_address(ifaces[i], AF_UNSPEC, &addr) ? MATCH_IFADDR
                                                                            : MATCH_IFNAME;
        add_nic_rule(match, ifaces[i], -1, ACTION_LISTEN);
    }
}

int tempodmain(int argc, char **argv) {
    // 1.
    mode_t uv = umask(0);
    if (uv)
        umask(uv);
    else
        umask(022);

    // 2.
    saved_argc = argc;
    // Kept before the parser gets the addresses of argc and argv, so the command line logged below
    // is the full original one.
    saved_argv = argv;
    progname = argv[0];
    initializing = 1;

    // 3.-6.
    parse_cmdline_opts(&argc, &argv);
    debug = OPT_VALUE_SET_DEBUG_LEVEL;
    setlinebuf(stdout);
    // This is not final: a positive --wait-sync sets nofork back to 0 further down, since waiting
    // needs a parent and a child.
    if (HAVE_OPT(NOFORK) || HAVE_OPT(QUIT) || HAVE_OPT(SAVECONFIGQUIT) || debug)
        nofork = 1;

    // 7.-8.
    init_logging(progname, NLOG_SYNCMASK, 1);
    const char *logfilename = nullptr;
    if (HAVE_OPT(LOGFILE)) {
        logfilename = OPT_ARG(LOGFILE);
        syslogit = 0;
        change_logfile(logfilename, 0);
    } else {
        if (nofork)
            msyslog_term = 1;
        if (HAVE_OPT(SAVECONFIGQUIT))
            syslogit = 0;
    }

    // 9.-10.
    msyslog(LOG_NOTICE, "%s: Starting", Version);
    {
        char buf[1024];
        size_t used = 0;
        int n = snprintf(buf, sizeof(buf), "Command line:");
        used = n > 0 ? static_cast<size_t>(n) : 0;
        for (int i = 0; i < saved_argc && used < sizeof(buf) - 1; i++) {
            n = snprintf(buf + used, sizeof(buf) - used, " %s", saved_argv[i]);
            if (n < 0)
                break;
            // snprintf returns the length it wanted, not what fitted. With used at 1000 and a
            // 50-character argument it returns 51, used would be 1051, and it is set to 1023,
            // which ends the loop. Without that, buf + used would point past the buffer.
            used += static_cast<size_t>(n);
            if (used >= sizeof(buf))
                used = sizeof(buf) - 1;
        }
        msyslog(LOG_INFO, "%s", buf);
    }

    // 11.
    cmn_assertion_setcallback(assertion_failed);
    cmn_error_setfatal(library_fatal_error);
    cmn_error_setunexpected(library_unexpected_error);

    // 12.
    uid_t uid = getuid();
    if (uid != 0 && !HAVE_OPT(SAVECONFIGQUIT)) {
        msyslog_term = 1;
        msyslog(LOG_ERR, "must be run as root, not uid %ld", static_cast<long>(uid));
        exit(1);
    }

    // 13.-15.
    if (HAVE_OPT(NOVIRTUALIPS))
        listen_to_virtual_ips = 0;
    add_interface_rules();
    if (HAVE_OPT(NICE))
        priority_done = 0;
    if (HAVE_OPT(PRIORITY)) {
        config_priority = OPT_VALUE_PRIORITY;
        config_priority_override = 1;
        priority_done = 0;
    }

    // 16.
    long wait_sync = 0;
    int pipe_fds[2] = {-1, -1};
    if (HAVE_OPT(WAIT_SYNC)) {
        wait_sync = OPT_VALUE_WAIT_SYNC;
        if (wait_sync <= 0) {
            wait_sync = 0;
        } else {
            nofork = 0;
            // Must come before pipe(). If descriptor 1 were closed, the pipe's write end could
            // land there, and the child's dup2(0, 1) below would replace it with "/dev/null",
            // cutting the link to the parent.
            fill_std_descriptors();
            if (pipe(pipe_fds) == -1) {
                int err = errno;
                msyslog(LOG_ERR, "Pipe creation failed for --wait-sync: %m");
                exit(err != 0 ? err : -1);
            }
            waitsync_fd_to_close = pipe_fds[1];
        }
    }

    // 17.-18.
    startup_calls.init_lib();
    {
        l_fp now;
        get_systime(&now);
        ntp_srandom(static_cast<u_int32>(now.l_ui) * static_cast<u_int32>(now.l_uf));
    }

    // 19.
    if (!nofork) {
        pid_t pid = startup_calls.fork();
        if (pid == -1) {
            int err = errno;
            msyslog(LOG_ERR, "fork: %m");
            exit(err != 0 ? err : -1);
        }
        // The parent goes no further than this: its exit status is the wait's result, 0 at once
        // when no wait was asked for.
        if (pid > 0)
            exit(wait_child_sync_if(pipe_fds[0], wait_sync));

        // Once the child gives up its read end, the parent holds the last one, so a write after
        // the parent has gone fails rather than vanishing into the pipe.
        if (pipe_fds[0] != -1)
            close(pipe_fds[0]);
        // The syslog connection and the log file are closed through their own libraries before the
        // descriptors are swept away. Otherwise they would keep using numbers that get reused.
        // With syslogit set, messages have somewhere to go until setup_logfile opens the file
        // again.
        closelog();
        if (syslog_file != nullptr && syslog_file != stderr && syslog_file != stdout) {
            fclose(syslog_file);
            syslog_file = nullptr;
            syslogit = 1;
        }
        close_all_except(waitsync_fd_to_close);
        // Relies on 0 to 2 having just been closed, so that open returns 0. The calls do real work
        // inside INSIST, so the macro has to evaluate its argument in every build.
        INSIST(0 == open("/dev/null", O_RDONLY));
        INSIST(1 == dup2(0, 1));
        INSIST(2 == dup2(0, 2));
        init_logging(progname, 0, 1);
        setup_logfile(logfilename);
        if (setsid() == -1)
            msyslog(LOG_ERR, "setsid(): %m");
    }

    // 20.
    startup_calls.ntp_rlimit(RLIMIT_STACK, 204800, 4096, "4k");

    // 21.
    install_signal_handlers();

    // 22.-24.
    if (!ssl_init_done)
        startup_calls.ssl_init();
    startup_calls.init_auth();
    startup_calls.init_util();
    startup_calls.init_restrict();
    startup_calls.init_mon();
    startup_calls.init_timer();
    startup_calls.init_request();
    startup_calls.init_control();
    startup_calls.init_peer();
    startup_calls.init_refclock();
    startup_calls.set_process_priority();
    startup_calls.init_proto();
    startup_calls.init_io();
    startup_calls.init_loopfilter();
    startup_calls.mon_start(MON_ON);

    // 25.
    startup_calls.getconfig(argc, argv);

    // 26.
    if (do_memlock && !HAVE_OPT(SAVECONFIGQUIT)) {
        // Done in the process that stays, because memory locks do not pass to a forked child. A
        // failure is logged and the daemon runs on unlocked.
        if (startup_calls.mlockall() == -1)
            msyslog(LOG_ERR, "mlockall(): %m");
    }

    // 27.-28.
    startup_calls.loop_config(LOOP_DRIFTINIT, 0.0);
    startup_calls.report_event(EVNT_SYSRESTART, nullptr, nullptr);

    // 29.
    initializing = 0;
    // The main loop expects its signals blocked on entry. Signals that arrive from here on stay
    // pending until its first latch_notes admits them.
    loop_signals.block();
    was_alarmed = 0;
    startup_calls.main_loop();
    // Reached only when a substitute main_loop returns; tempod_main_loop does not.
    return 0;
}
