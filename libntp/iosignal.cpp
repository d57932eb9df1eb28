// Signal-driven input: arming descriptors, the SIGIO handler, blocking and
// waiting for signals, handler installation and descriptor helpers.
#include "iosignal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "alloc.h"
#include "cmn_assert.h"
#include "logging.h"
#include "systime.h"

input_handler_t input_handler_callback;
int using_sigio;
volatile sig_atomic_t sigio_handler_active;
int sigio_block_count;
ctrl_c_fn ctrl_c_hook;

// Main line only: whether SIGIO was blocked when the outermost
// block_sigio() of a nest ran.
static bool sigio_was_blocked;

// An assertion that fails inside the SIGIO handler is reported without
// the callback (which logs).
static const bool assertion_context_set =
    (cmn_assertion_set_signal_flag(&sigio_handler_active), true);

static int socket_boundary = -1; // move_fd's boundary, -1 until computed

static const char *const deferred_texts[SIGIO_MSG_COUNT] = {
    "sigio_handler: sigio_handler_active != 1",
    "sigio_handler: sigio_handler_active != 0",
    "freerecvbuff received NULL buffer",
    "add_full_recv_buffer received NULL buffer",
};
// Lock-free atomics: the handler adds, the main loop takes.
static std::atomic<unsigned long> deferred_counts[SIGIO_MSG_COUNT];
static_assert(std::atomic<unsigned long>::is_always_lock_free,
              "handler counters must be lock-free");

void sigio_report(enum sigio_deferred_msg msg)
{
    // Relaxed order is enough, since the counter is a mere tally and publishes no other data to
    // the main loop.
    if (sigio_handler_active)
        deferred_counts[msg].fetch_add(1, std::memory_order_relaxed);
    else
        msyslog(LOG_ERR, "%s", deferred_texts[msg]);
}

void drain_sigio_messages(void)
{
    for (int i = 0; i < SIGIO_MSG_COUNT; i++) {
        // Reading and clearing are one atomic step, so a message counted by a SIGIO arriving at
        // this point is either taken now or left for the next pass, never lost.
        unsigned long n = deferred_counts[i].exchange(0);
        if (n != 0)
            msyslog(LOG_ERR, "%s (%lu times)", deferred_texts[i], n);
    }
}

void signal_no_reset(int sig, void (*handler)(int))
{
    struct sigaction vec {};
    vec.sa_handler = handler;
    sigemptyset(&vec.sa_mask);
    vec.sa_flags = 0;
    // With SA_RESTART, restartable system calls interrupted by SIGIO resume by themselves; other
    // signals installed here make such calls fail with EINTR, which their callers must expect.
    if (sig == SIGIO)
        vec.sa_flags |= SA_RESTART;
    int rc;
    do
        rc = sigaction(sig, &vec, nullptr);
    while (rc == -1 && errno == EINTR);
    if (rc == -1) {
        perror("sigaction");
        lib_exit(1);
    }
}

void sigio_handler(int sig)
{
    (void)sig;
    int saved_errno = errno;
    // counted first: the clock reading below is of handler context too
    // (it draws its fuzz from the handler's own generator, systime.h)
    sigio_handler_active = sigio_handler_active + 1;
    l_fp ts;
    get_systime(&ts);

    if (sigio_handler_active != 1)
        sigio_report(SIGIO_MSG_ACTIVE_NOT_1);
    if (input_handler_callback == nullptr)
        cmn_assertion_failed("iosignal", __LINE__, CMN_ASSERTIONTYPE_INSIST,
                             "input_handler_callback != 0L");
    (*input_handler_callback)(&ts);
    sigio_handler_active = sigio_handler_active - 1;
    if (sigio_handler_active != 0)
        sigio_report(SIGIO_MSG_ACTIVE_NOT_0);
    errno = saved_errno;
}

void set_signal(input_handler_t input)
{
    INSIST(input != 0L);
    // Stored before the handler is installed, because sigio_handler() fails an assertion when it
    // finds no callback.
    input_handler_callback = input;
    using_sigio = 1;
    signal_no_reset(SIGIO, sigio_handler);
}

// Arms fd to raise SIGIO in this process: the owner first, so that no
// signal is lost between the two steps. Returns the failing step (0 none).
static int arm_sigio(int fd)
{
    // The present flags are read first and O_ASYNC is added to them, as F_SETFL replaces the whole
    // set and would otherwise drop a flag such as O_NONBLOCK. The return values select the message
    // in init_socket_sig(); they do not number the steps in order.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1)
        return 1;
    if (fcntl(fd, F_SETOWN, getpid()) == -1)
        return 3;
    if (fcntl(fd, F_SETFL, flags | O_ASYNC) == -1)
        return 2;
    return 0;
}

void init_socket_sig(int fd)
{
    switch (arm_sigio(fd)) {
    case 0:
        return;
    case 1:
        msyslog(LOG_ERR, "fcntl(F_GETFL) fails: %m - EXITING");
        break;
    case 2:
        msyslog(LOG_ERR, "fcntl(...|FASYNC) fails: %m - EXITING");
        break;
    default:
        msyslog(LOG_ERR, "ioctl(SIOCSPGRP) fails: %m - EXITING");
        break;
    }
    lib_exit(1);
}

int init_clock_sig(int fd)
{
    if (arm_sigio(fd) != 0) {
        msyslog(LOG_ERR, "init_clock_sig: ioctl(I_SETSIG, S_INPUT) failed: %m");
        return 1;
    }
    return 0;
}

// Changes the mask by SIGIO (and SIGALRM when both); messages are prefixed
// with the caller's name.
static void change_mask(const char *who, int how, bool with_alarm, sigset_t *old = nullptr)
{
    sigset_t set;
    if (sigemptyset(&set))
        msyslog(LOG_ERR, "%s: sigemptyset() failed: %m", who);
    if (sigaddset(&set, SIGIO))
        msyslog(LOG_ERR, "%s: sigaddset(SIGIO) failed: %m", who);
    if (with_alarm && sigaddset(&set, SIGALRM))
        msyslog(LOG_ERR, "%s: sigaddset(SIGALRM) failed: %m", who);
    if (sigprocmask(how, &set, old))
        msyslog(LOG_ERR, "%s: sigprocmask() failed: %m", who);
}

void block_io_and_alarm(void)
{
    change_mask("block_io_and_alarm", SIG_BLOCK, true);
}

void unblock_io_and_alarm(void)
{
    change_mask("unblock_io_and_alarm", SIG_UNBLOCK, true);
}

void block_sigio(void)
{
    // Inside the handler the count belongs to the interrupted main line, so it must stay untouched
    // here and in unblock_sigio().
    if (sigio_handler_active != 0)
        return;
    ++sigio_block_count;
    if (sigio_block_count > 1)
        msyslog(LOG_INFO, "block_sigio: sigio_block_count > 1");
    if (sigio_block_count < 1)
        msyslog(LOG_INFO, "block_sigio: sigio_block_count < 1");
    // Only the step from 0 to 1 saves and changes the mask. In a nest of two the count goes 1, 2,
    // 1, 0: the inner pair only logs, and the last unblock decides whether SIGIO is admitted
    // again.
    if (sigio_block_count != 1)
        return; // SIGIO is blocked already by the outer block
    sigset_t old;
    sigemptyset(&old);
    change_mask("block_sigio", SIG_BLOCK, false, &old);
    // Kept for the matching unblock: if SIGIO was blocked before the nest began, it has to stay
    // blocked after it ends.
    sigio_was_blocked = sigismember(&old, SIGIO) == 1;
}

void unblock_sigio(void)
{
    if (sigio_handler_active != 0)
        return;
    --sigio_block_count;
    if (sigio_block_count > 0)
        msyslog(LOG_INFO, "unblock_sigio: sigio_block_count > 0");
    if (sigio_block_count < 0) {
        msyslog(LOG_INFO, "unblock_sigio: sigio_block_count < 0");
        sigio_block_count = 0; // unpaired: nothing to restore
        return;
    }
    if (sigio_block_count == 0 && !sigio_was_blocked)
        change_mask("unblock_sigio", SIG_UNBLOCK, false);
}

void wait_for_signal(void)
{
    // With a null set, sigprocmask() changes nothing and only reports the current mask, from which
    // the waiting mask is made.
    sigset_t old;
    if (sigprocmask(SIG_BLOCK, nullptr, &old))
        msyslog(LOG_ERR, "wait_for_signal: sigprocmask() failed: %m");
    if (sigdelset(&old, SIGIO))
        msyslog(LOG_ERR, "wait_for_signal: sigdelset(SIGIO) failed: %m");
    if (sigdelset(&old, SIGALRM))
        msyslog(LOG_ERR, "wait_for_signal: sigdelset(SIGALRM) failed: %m");
    // sigsuspend() swaps in the mask and sleeps as one step, then restores the old mask on return.
    // A caller that keeps both signals blocked while it checks for work therefore loses none: one
    // already pending ends the wait at once. It returns only with -1, and EINTR is the normal
    // case.
    if (sigsuspend(&old) && errno != EINTR)
        msyslog(LOG_ERR, "wait_for_signal: sigsuspend() failed: %m");
}

void sigint_handler(int sig)
{
    (void)sig;
    int saved_errno = errno;
    // The hook runs in signal context, so it may only do what is async-signal-safe.
    if (ctrl_c_hook != nullptr)
        (*ctrl_c_hook)();
    errno = saved_errno;
}

void set_ctrl_c_hook(ctrl_c_fn hook)
{
    if (hook != nullptr) {
        // Set before the handler is installed, so that the first SIGINT to reach sigint_handler()
        // already finds the hook.
        ctrl_c_hook = hook;
        signal_no_reset(SIGINT, sigint_handler);
    } else {
        ctrl_c_hook = nullptr;
        signal_no_reset(SIGINT, SIG_DFL);
    }
}

int move_fd(int fd)
{
    if (!((int)fd >= 0))
        cmn_assertion_failed("socket", __LINE__, CMN_ASSERTIONTYPE_INSIST,
                             "(int)fd >= 0");
    // Computed on the first call and kept for later ones. A limit of 1024 gives 1014, cut to 20; a
    // limit of 25 gives 15; a limit of 8, or the -1 of an unknown limit, gives a negative number,
    // raised to 0, which turns moving off.
    if (socket_boundary == -1) {
        long limit = sysconf(_SC_OPEN_MAX);
        long b = limit - 10;
        if (b > 20)
            b = 20;
        if (b < 0)
            b = 0;
        socket_boundary = static_cast<int>(b);
        if (debug > 0)
            mprintf("move_fd: estimated max descriptors: %d, initial socket boundary: %d\n",
                    static_cast<int>(limit), socket_boundary);
    }
    while (fd < socket_boundary) {
        // F_DUPFD picks the lowest free descriptor at or above the boundary. The old number is
        // closed only after the copy exists, so on failure the caller still holds a working fd.
        int newfd = fcntl(fd, F_DUPFD, socket_boundary);
        if (newfd != -1) {
            close(fd);
            return newfd;
        }
        // No copy could be made, so the boundary drops from 20 to 10 and then to 0, also for later
        // calls. The loop ends as soon as fd is not below it: fd 12 is kept once the boundary is
        // 10.
        socket_boundary = socket_boundary > 10 ? socket_boundary - 10 : 0;
        if (debug > 0)
            mprintf("move_fd: selecting new socket boundary: %d\n", socket_boundary);
        if (socket_boundary == 0)
            break;
    }
    return fd;
}

void make_socket_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        msyslog(LOG_ERR, "fcntl(O_NONBLOCK) fails on fd #%d: %m", fd);
        lib_exit(1);
    }
}

void reset_iosignal(void)
{
    input_handler_callback = nullptr;
    using_sigio = 0;
    sigio_handler_active = 0;
    sigio_block_count = 0;
    sigio_was_blocked = false;
    ctrl_c_hook = nullptr;
    socket_boundary = -1;
    // These are atomics and cannot be copied over as a block, so each is stored singly.
    for (auto &c : deferred_counts)
        c.store(0);
}

int move_fd_boundary(void)
{
    return socket_boundary;
}

void not_in_sigio_handler(const char *what) {
    (void)assertion_context_set;
    // "<what> outside the SIGIO handler", composed without formatting; the
    // count stays set, so the report is written with write(2) alone
    static const char tail[] = " outside the SIGIO handler";
    char cond[96];
    size_t n = what != nullptr ? std::strlen(what) : 0;
    // sizeof(tail) counts the terminating null, so 27 of the 96 bytes are reserved and a longer
    // name is cut to 69 characters. The tail is thus kept whole, and copying it also ends the
    // string.
    if (n > sizeof(cond) - sizeof(tail))
        n = sizeof(cond) - sizeof(tail);
    if (n > 0)
        std::memcpy(cond, what, n);
    std::memcpy(cond + n, tail, sizeof(tail));
    cmn_assertion_failed("iosignal", __LINE__, CMN_ASSERTIONTYPE_REQUIRE, cond);
}
