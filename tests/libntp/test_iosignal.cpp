// Signal-driven input: the SIGIO handler with real descriptors in a private
// network namespace, blocking, descriptor helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "exit_hook.h"
#include "model_clock_seam.h"
#include "iosignal.h"
#include "logging.h"
#include "test_recvbuf_logcap.h"
#include "recvbuf.h"
#include "systime.h"

namespace iosignal_tests {

// The model clock counts every reading.
modelclock::ModelClock *model;
// Gives 0 while no model clock is installed, so read_all_input also works without one.
int clock_reads_now() { return model ? static_cast<int>(model->reads()) : 0; }

// ---- a test input handler: reads every datagram of one socket

int input_fd = -1;
// Incremented by the input handlers and read by wait_bounded, which tells SIGIO from the alarm by
// whether it changed.
int handler_calls;
int lines_logged_while_active;
std::vector<int> reads_at_call;
recvtest::LogCapture *capture;

// Empties the socket on one call, because one SIGIO can stand for several datagrams. The loop ends
// when recvfrom fails or the free buffers run out, so the socket must be non-blocking: otherwise
// the last read would hang inside the signal handler. Every buffer gets the one arrival time
// passed in.
void read_all_input(l_fp *ts)
{
    handler_calls++;
    reads_at_call.push_back(clock_reads_now());
    // Compared with the size at the end, to find out whether the complaint about the null buffer
    // was written while the handler was still active.
    long log_size = capture ? capture->size() : 0;
    freerecvbuf(nullptr); // a message of handler context
    for (;;) {
        recvbuf *rb = get_free_recv_buffer();
        if (rb == nullptr)
            break;
        socklen_t len = sizeof(rb->recv_srcadr);
        ssize_t n = recvfrom(input_fd, rb->recv_buffer, sizeof(rb->recv_buffer), 0,
                             &rb->recv_srcadr.sa, &len);
        if (n < 0) {
            // Nothing was received into this buffer, so it goes back to the free ones; otherwise
            // each call would use one up.
            freerecvbuf(rb);
            break;
        }
        rb->fd = input_fd;
        rb->recv_length = static_cast<int>(n);
        rb->recv_time = *ts;
        // Queued last, once descriptor, length and time are filled in, since the main line takes
        // the buffer from the queue as it is.
        add_full_recv_buffer(rb);
    }
    if (capture && capture->size() != log_size && sigio_handler_active != 0)
        lines_logged_while_active++;
}

// Reads and drops whatever a device descriptor holds.
void drain_device(l_fp *)
{
    handler_calls++;
    char buf[64];
    // Stops at end of file or when a read fails, which needs a non-blocking descriptor just as
    // read_all_input does.
    while (read(input_fd, buf, sizeof(buf)) > 0) {
    }
}

// Empty, but needed: without a handler SIGALRM would end the process, while with one it merely
// interrupts the wait.
void on_alarm(int) {}

bool enter_private_netns()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first so that setting IFF_UP keeps the others.
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

// Each test starts with fresh signal, buffer and clock state and with SIGIO and SIGALRM blocked.
// Signals raised during a test thus stay pending until wait_for_signal admits them.
class iosignal_input : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_iosignal();
        reset_recvbuff();
        systime_reset();
        init_systime();
        handler_calls = 0;
        reads_at_call.clear();
        signal(SIGALRM, on_alarm);
        // Without the block, a signal arriving between the check of handler_calls and the wait
        // would be handled too early, and the wait would then last until the alarm.
        block_io_and_alarm();
    }
    void TearDown() override
    {
        alarm(0);
        // Ignoring SIGIO discards a pending one. This has to come before the unblocking, or the
        // input handler would run once more in the middle of the cleanup.
        signal(SIGIO, SIG_IGN);
        unblock_io_and_alarm();
        if (input_fd != -1)
            close(input_fd);
        // Marks the descriptor as closed, so the next TearDown does not close a number that may
        // belong to something else by then.
        input_fd = -1;
        reset_recvbuff();
        reset_iosignal();
        systime_reset();
    }
    // Waits for SIGIO, with a SIGALRM guard so a lost signal cannot hang.
    static void wait_bounded()
    {
        alarm(5);
        while (handler_calls == 0) {
            // If the wait returns and the count is the same, it was not input that woke it. The
            // loop then ends, and the caller's check of handler_calls fails instead of the test
            // hanging.
            int before = handler_calls;
            wait_for_signal();
            if (handler_calls == before)
                break; // the guard fired
        }
        alarm(0);
    }
};

TEST_F(iosignal_input, ThreeDatagramsGetOneArrivalTime)
{
    if (!enter_private_netns())
        GTEST_SKIP() << "no private network namespace";
    modelclock::ModelClock clock;
    model = &clock;
    recvtest::LogCapture log;
    capture = &log;
    lines_logged_while_active = 0;
    // Three buffers hold the datagrams, and read_all_input takes a fourth for the read that finds
    // the socket empty.
    init_recvbuff(10);

    input_fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(input_fd, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // The port is left 0, so the kernel picks a free one. getsockname below puts it into sin,
    // which then serves as the destination: the socket sends to itself.
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(input_fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(getsockname(input_fd, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    // Non-blocking mode and the handler come before init_socket_sig, since from then on input
    // raises SIGIO and the handler reads until the socket is empty.
    make_socket_nonblocking(input_fd);
    set_signal(read_all_input);
    EXPECT_EQ(using_sigio, 1);
    init_socket_sig(input_fd);

    // SIGIO is blocked during the sends, and a pending ordinary signal is not counted. Three
    // arrivals therefore lead to a single delivery, and the handler has to fetch all three
    // datagrams.
    for (const char *msg : {"one", "two", "three"})
        ASSERT_EQ(sendto(input_fd, msg, strlen(msg), 0, reinterpret_cast<sockaddr *>(&sin),
                         sizeof(sin)),
                  static_cast<ssize_t>(strlen(msg)));
    int reads_before = clock_reads_now();
    wait_bounded();

    ASSERT_EQ(handler_calls, 1);
    EXPECT_EQ(reads_at_call[0] - reads_before, 1); // one reading for the call
    // The total is still one after the handler has returned, so no buffer caused a reading of its
    // own.
    EXPECT_EQ(clock_reads_now() - reads_before, 1);
    ASSERT_EQ(full_recvbuffs(), 3u);
    std::vector<recvbuf *> got;
    while (recvbuf *rb = get_full_recv_buffer())
        got.push_back(rb);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0]->recv_time.l_ui, 0u);
    const char *want[] = {"one", "two", "three"};
    for (size_t i = 0; i < got.size(); i++) {
        recvbuf *rb = got[i];
        EXPECT_EQ(std::string(reinterpret_cast<char *>(rb->recv_buffer),
                              static_cast<size_t>(rb->recv_length)),
                  want[i]);
        // Both halves of the time stamp must agree with the first buffer's, down to the last bit
        // of the fraction.
        EXPECT_EQ(rb->recv_time.l_ui, got[0]->recv_time.l_ui);
        EXPECT_EQ(rb->recv_time.l_uf, got[0]->recv_time.l_uf);
        freerecvbuf(rb);
    }
    EXPECT_EQ(sigio_handler_active, 0);
    // The handler's would-be message waited for the main loop.
    EXPECT_EQ(lines_logged_while_active, 0);
    EXPECT_FALSE(log.contains("freerecvbuff received NULL buffer"));
    // Called outside the handler, this writes the held message together with the number of times
    // it occurred.
    drain_sigio_messages();
    EXPECT_TRUE(log.contains("freerecvbuff received NULL buffer (1 times)"));
    // Both pointers refer to locals of this test, and code run by later tests checks them for
    // null.
    capture = nullptr;
    model = nullptr;
}

TEST_F(iosignal_input, PipeAndTerminalRaiseSigioThroughClockArming)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    // In its default line mode a terminal holds input back until a newline, so the single "x"
    // written below would never become readable.
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);

    set_signal(drain_device);
    struct {
        const char *what;
        int readfd, writefd;
    } cases[] = {{"pipe", p[0], p[1]}, {"pty", slave, master}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // wait_bounded returns at once when the count is not zero, so a count left from the pipe
        // would hide a missing signal from the terminal.
        handler_calls = 0;
        input_fd = c.readfd;
        make_socket_nonblocking(c.readfd);
        ASSERT_EQ(init_clock_sig(c.readfd), 0);
        ASSERT_EQ(write(c.writefd, "x", 1), 1);
        wait_bounded();
        EXPECT_EQ(handler_calls, 1);
    }
    // The loop below closes all four descriptors; without this TearDown would close the last one a
    // second time.
    input_fd = -1;
    for (int fd : {p[0], p[1], master, slave})
        close(fd);
}

TEST_F(iosignal_input, ArmingABadDescriptorFailsForClocks)
{
    recvtest::LogCapture log;
    // A clock that cannot be armed is logged and reported by a result of 1. For a socket the same
    // failure ends the process, which is why the second half runs in a child.
    EXPECT_EQ(init_clock_sig(-1), 1);
    EXPECT_TRUE(log.contains("init_clock_sig: ioctl(I_SETSIG, S_INPUT) failed: Bad file descriptor"));
    EXPECT_EXIT(
        {
            msyslog_term = 1;
            init_socket_sig(-1);
        },
        ::testing::ExitedWithCode(1),
                "fcntl\\(F_GETFL\\) fails: Bad file descriptor - EXITING");
}

// ---- blocking

bool sigio_blocked()
{
    sigset_t cur;
    // With a null set the mask is only read, and the first argument has no effect.
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    return sigismember(&cur, SIGIO);
}

TEST(iosignal_block, CountedBlockingLogsNestingAndIsInertInTheHandler)
{
    reset_iosignal();
    // The test starts from a mask with both signals admitted, whatever ran before it.
    unblock_io_and_alarm();
    recvtest::LogCapture log;
    block_sigio();
    EXPECT_TRUE(sigio_blocked());
    EXPECT_TRUE(log.lines().empty());
    // The second block raises the count to 2 and is logged. The first unblock leaves 1, so it is
    // logged too and SIGIO stays blocked; only the second one admits it again.
    block_sigio();
    EXPECT_TRUE(log.contains("block_sigio: sigio_block_count > 1"));
    unblock_sigio();
    EXPECT_TRUE(log.contains("unblock_sigio: sigio_block_count > 0"));
    unblock_sigio();
    EXPECT_FALSE(sigio_blocked());
    EXPECT_EQ(sigio_block_count, 0);

    // Set by hand to act as if the handler were running. block_sigio must then leave both the
    // count and the mask alone.
    sigio_handler_active = 1;
    block_sigio();
    EXPECT_EQ(sigio_block_count, 0);
    EXPECT_FALSE(sigio_blocked());
    sigio_handler_active = 0;

    block_io_and_alarm();
    sigset_t cur;
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    EXPECT_TRUE(sigismember(&cur, SIGIO) && sigismember(&cur, SIGALRM));
    unblock_io_and_alarm();
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    EXPECT_FALSE(sigismember(&cur, SIGIO) || sigismember(&cur, SIGALRM));
    reset_iosignal();
}

// The pairs nest, each restoring what it found: SIGIO blocked by an outer
// block (or by the main loop, outside the count) stays blocked after an
// inner pair, and an unpaired unblock changes nothing.
TEST(iosignal_block, NestedPairsRestoreTheMaskTheyFound)
{
    struct Case {
        const char *what;
        bool blocked_before; // by the main loop, uncounted
        int depth;
    } cases[] = {
        {"one pair, SIGIO admitted", false, 1},
        {"three nested pairs, SIGIO admitted", false, 3},
        {"one pair inside the main loop's block", true, 1},
        {"two nested pairs inside the main loop's block", true, 2},
    };
    recvtest::LogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_iosignal();
        unblock_io_and_alarm();
        if (c.blocked_before)
            block_io_and_alarm();
        // Only the outermost block finds the original mask. The loop below expects SIGIO to be
        // blocked before every unblock, and the original state only after the last.
        for (int i = 0; i < c.depth; i++)
            block_sigio();
        for (int i = c.depth; i > 0; i--) {
            EXPECT_TRUE(sigio_blocked()) << "before unblock " << i;
            unblock_sigio();
        }
        EXPECT_EQ(sigio_blocked(), c.blocked_before);
        EXPECT_EQ(sigio_block_count, 0);
        unblock_io_and_alarm();
    }
    reset_iosignal();
    block_io_and_alarm();
    // The count would fall to -1. It is logged and set back to 0, and the mask stays as it was, so
    // the pair that follows works normally.
    unblock_sigio(); // unpaired
    EXPECT_TRUE(log.contains("unblock_sigio: sigio_block_count < 0"));
    EXPECT_TRUE(sigio_blocked());
    EXPECT_EQ(sigio_block_count, 0);
    block_sigio();
    unblock_sigio();
    EXPECT_TRUE(sigio_blocked());
    unblock_io_and_alarm();
    reset_iosignal();
}

// ---- handlers

int hook_calls;
void count_hook() { hook_calls++; }
void noop_handler(int) {}

TEST(iosignal_handlers, RestartOnlyForSigioAndCtrlCHook)
{
    signal_no_reset(SIGIO, noop_handler);
    signal_no_reset(SIGUSR2, noop_handler);
    struct sigaction io {}, usr {};
    sigaction(SIGIO, nullptr, &io);
    sigaction(SIGUSR2, nullptr, &usr);
    // With SA_RESTART a system call interrupted by SIGIO is resumed, while SIGUSR2 may break one
    // off. Without SA_RESETHAND the handler stays installed after a delivery.
    EXPECT_TRUE(io.sa_flags & SA_RESTART);
    EXPECT_FALSE(usr.sa_flags & SA_RESTART);
    EXPECT_FALSE(usr.sa_flags & SA_RESETHAND);
    signal(SIGIO, SIG_IGN);
    signal(SIGUSR2, SIG_DFL);

    hook_calls = 0;
    set_ctrl_c_hook(count_hook);
    raise(SIGINT);
    raise(SIGINT); // still installed after delivery
    EXPECT_EQ(hook_calls, 2);
    // A null hook also gives SIGINT its default action back, so the process can be interrupted
    // again.
    set_ctrl_c_hook(nullptr);
    struct sigaction in {};
    sigaction(SIGINT, nullptr, &in);
    EXPECT_EQ(in.sa_handler, SIG_DFL);
    EXPECT_EQ(ctrl_c_hook, nullptr);
}

// A handler may interrupt the main line between a failed call and its
// look at errno: whatever the handler's own calls leave there is undone.
void spoil_errno(l_fp *) { errno = EPIPE; }
void spoil_errno_hook() { errno = EPIPE; }

TEST(iosignal_handlers, HandlersKeepTheInterruptedErrno)
{
    reset_iosignal();
    systime_reset();
    // The SIGIO handler reads the clock before it calls the input handler, so the clock code has
    // to be initialized here too.
    init_systime();
    struct {
        const char *what;
        int sig;
    } cases[] = {{"SIGIO", SIGIO}, {"SIGINT", SIGINT}};
    set_signal(spoil_errno);
    set_ctrl_c_hook(spoil_errno_hook);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // raise runs the handler before it returns, so the EPIPE set there would be visible in the
        // comparison if it were not undone.
        errno = EAGAIN;
        raise(c.sig);
        EXPECT_EQ(errno, EAGAIN);
    }
    set_ctrl_c_hook(nullptr);
    signal(SIGIO, SIG_IGN);
    reset_iosignal();
    systime_reset();
}

// ---- exit

// The exit handlers free what the SIGIO handler uses (the receive buffers,
// the watched-descriptor array): by the time the first of them runs, SIGIO
// and SIGALRM are blocked for good. The probe is an exit handler that ends
// the process with 0 only when it finds both blocked.
void probe_mask_at_exit()
{
    sigset_t cur;
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    _exit(sigismember(&cur, SIGIO) && sigismember(&cur, SIGALRM) ? 0 : 9);
}

TEST(iosignal_exit, ExitHandlersRunWithTheLoopSignalsBlocked)
{
    // Exit handlers run in reverse order of registration, so the probe, registered last, runs
    // first and ends the process there. The expected code is therefore the probe's 0, not the 1
    // given to lib_exit. The signals are admitted beforehand so that only lib_exit can have
    // blocked them.
    EXPECT_EXIT(
        {
            atexit(probe_mask_at_exit);
            unblock_io_and_alarm();
            lib_exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- descriptors

// In a child with a descriptor limit: moves descriptor 3 and exits 0 when
// the result, the closing of 3 and the boundary are as expected.
void move_fd_child(rlim_t limit, int busy_from, int busy_to, int want_min, int want_max,
                   int want_boundary)
{
    // Inherited descriptors are closed so that open returns 3, the lowest free number. Exit codes
    // 10 to 14 tell which step failed.
    for (int fd = 3; fd < 1024; fd++)
        close(fd);
    int null = open("/dev/null", O_RDONLY);
    if (null != 3)
        _exit(10);
    // Occupies the numbers from busy_from up to, but not including, busy_to; equal values occupy
    // none.
    for (int fd = busy_from; fd < busy_to; fd++)
        dup2(null, fd);
    // Lowered only for this child, so the test process keeps its own limit.
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        _exit(11);
    reset_iosignal();
    int got = move_fd(3);
    if (got < want_min || got > want_max)
        _exit(12);
    // F_GETFD fails on a closed descriptor, so any other answer means that 3 stayed open after the
    // move. An unchanged result of 3 is exempt.
    if (got != 3 && fcntl(3, F_GETFD) != -1)
        _exit(13);
    if (move_fd_boundary() != want_boundary)
        _exit(14);
    _exit(0);
}

TEST(iosignal_move_fd, BoundaryFollowsTheDescriptorLimit)
{
    // want_min and want_max bound the number that move_fd returns, and want_boundary is what it
    // must report afterwards. In the third row 15 to 24 are taken, which is everything from 15 up
    // to the limit of 25; the boundary drops to 15 - 10 = 5 and the result lies between 5 and 14.
    struct {
        rlim_t limit;
        int busy_from, busy_to; // descriptors held open before the move
        int want_min, want_max, want_boundary;
    } cases[] = {
        {256, 0, 0, 20, 255, 20},
        {25, 0, 0, 15, 24, 15},
        {25, 15, 25, 5, 14, 5}, // no room at 15: lowered by 10 and kept
        {10, 0, 0, 3, 3, 0},    // no room below the limit: unchanged
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EXIT(move_fd_child(c.limit, c.busy_from, c.busy_to, c.want_min, c.want_max,
                                  c.want_boundary),
                    ::testing::ExitedWithCode(0), "");
    }
}

TEST(iosignal_move_fd, NonblockingKeepsOtherFlags)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // O_APPEND serves as a marker: it would be lost if the flags were overwritten with O_NONBLOCK
    // alone.
    fcntl(p[0], F_SETFL, O_APPEND);
    make_socket_nonblocking(p[0]);
    int fl = fcntl(p[0], F_GETFL);
    EXPECT_TRUE(fl & O_NONBLOCK);
    EXPECT_TRUE(fl & O_APPEND);
    close(p[0]);
    close(p[1]);
    // A descriptor that cannot be made non-blocking ends the process, so this runs in a child. The
    // message is matched against the child's standard error.
    EXPECT_EXIT(
        {
            msyslog_term = 1;
            make_socket_nonblocking(-1);
        },
        ::testing::ExitedWithCode(1),
                "fcntl\\(O_NONBLOCK\\) fails on fd #-1: Bad file descriptor");
}

} // namespace iosignal_tests
