// Worker children and their request and response channels.
#include "worker.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "alloc.h"
#include "clock_seam.h"
#include "cmn_assert.h"
#include "host_layout.h"
#include "iosignal.h"
#include "logging.h"
#include "resolver.h"

// Hands name lookups to forked child processes, so that the caller does not wait for them. A
// request is copied, kept on its slot's pending list and written to the child, which handles one
// request at a time and writes its answer back. The input handler just marks a response
// descriptor; the main loop then reads the answer and runs the callback. End of file or EPIPE is
// how the parent learns that a child has gone, after which pending requests are sent once more or
// completed with an error. The slot table is shared by both sides of the fork, but a child uses
// the opposite pipe ends.
blocking_child **blocking_children;
size_t blocking_children_alloc;
// Requests queued and not yet completed. A request that is sent again after a lost child is still
// counted once.
int intres_req_pending;
// Nonzero gives each request a slot of its own, whose child is asked to exit after its answer;
// zero sends requests through shared_worker_slot.
int worker_per_query;
// UINT_MAX means that no shared slot has been chosen yet, so it must be tested before this is used
// as an index.
u_int shared_worker_slot = UINT_MAX;
// In order: child reads requests, parent writes requests, parent reads responses, child writes
// responses. Filled just before the fork and set back to -1 on both sides after it.
int worker_pipe_ends[4] = {-1, -1, -1, -1};
int worker_process;
volatile int worker_sighup_received;
// Called with FALSE as last argument when a response descriptor comes into use and TRUE before it
// is closed; may be null.
void (*addremove_io_fd)(int, int, int);

// A request the parent keeps until it is completed.
struct blocking_request {
    blocking_request *link;
    blocking_work_req rtype;
    // The parent's own copy of the request data, needed to send it again after the first child is
    // lost.
    std::vector<u_char> body;
    blocking_work_callback done_func;
    void *context;
    bool resent; // already sent again once after a lost child
};

static bool atexit_registered;
// Indexed by request type; a null entry makes a lost request complete with no data.
static blocking_lost_answer_fn lost_answer[2];

// Response descriptors marked readable by the input handler: lock-free
// atomics, the handler sets them, the main loop takes them.
static constexpr int MARK_FDS = 1024;
static std::atomic<unsigned long> resp_marks[MARK_FDS / (8 * sizeof(unsigned long))];
static std::atomic<bool> resp_mark_any;
static std::atomic<bool> resp_mark_all; // a descriptor beyond MARK_FDS
static_assert(std::atomic<unsigned long>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// ---- header layout

void blocking_pipe_header_put(const blocking_pipe_header *hdr, u_char *out)
{
    // The fields leave a gap after offset 20, so clearing first keeps stray stack octets out of
    // the pipe.
    std::memset(out, 0, BLOCKING_PIPE_HEADER_SIZE);
    put_at<u_int64>(out, 0, hdr->octets);
    put_at<u_int32>(out, 8, hdr->magic_sig);
    put_at<u_int32>(out, 12, static_cast<u_int32>(hdr->rtype));
    put_at<u_int32>(out, 16, hdr->child_idx);
    // Raw pointers can travel this way because both ends are the same program image, joined by
    // fork().
    put_at<blocking_work_callback>(out, 24, hdr->done_func);
    put_at<void *>(out, 32, hdr->context);
}

void blocking_pipe_header_get(const u_char *in, blocking_pipe_header *hdr)
{
    hdr->octets = get_at<u_int64>(in, 0);
    hdr->magic_sig = get_at<u_int32>(in, 8);
    hdr->rtype = static_cast<blocking_work_req>(get_at<u_int32>(in, 12));
    hdr->child_idx = get_at<u_int32>(in, 16);
    hdr->done_func = get_at<blocking_work_callback>(in, 24);
    hdr->context = get_at<void *>(in, 32);
}

// ---- seams

static time_t real_now(void)
{
    struct timespec ts;
    seam_clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

static unsigned real_sleep(unsigned seconds)
{
    return sleep(seconds);
}

static constexpr worker_seams default_worker_seams = {real_now, real_sleep, socketpair};
worker_seams worker_seam = default_worker_seams;

time_t worker_now(void)
{
    return worker_seam.now();
}

void reset_worker_seams(void)
{
    worker_seam = default_worker_seams;
}

void set_blocking_lost_answer(blocking_work_req rtype, blocking_lost_answer_fn fn)
{
    // The type is used as an array index, so types other than these two are ignored.
    if (rtype == BLOCKING_GETNAMEINFO || rtype == BLOCKING_GETADDRINFO)
        lost_answer[rtype] = fn;
}

// ---- descriptors

// Reads exactly n octets, retrying interruptions and waiting out a
// non-blocking descriptor; returns n, the octets read before end of file,
// or -1.
static ssize_t read_full(int fd, u_char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t rc = read(fd, buf + got, n - got);
        if (rc > 0) {
            got += static_cast<size_t>(rc);
        } else if (rc == 0) {
            // End of file is no error here: the caller sees 0 for a clean end between messages and
            // a short count for one cut off in the middle.
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            struct pollfd pfd = {fd, POLLIN, 0};
            // Waits without a time limit, so once a message has begun the caller is held until the
            // rest arrives or the other end closes.
            poll(&pfd, 1, -1);
        } else {
            return -1;
        }
    }
    return static_cast<ssize_t>(got);
}

// Writes all n octets, retrying interruptions; SIGPIPE is held back so that
// a vanished reader shows as EPIPE. Returns n or -1.
static ssize_t write_full(int fd, const u_char *buf, size_t n)
{
    sigset_t pipeset, oldset;
    sigemptyset(&pipeset);
    sigaddset(&pipeset, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembers whether a SIGPIPE was already waiting, so that the clean-up below takes away just
    // the one raised by this write.
    bool was_pending = sigismember(&pending, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipeset, &oldset);

    size_t done = 0;
    int err = 0;
    while (done < n) {
        ssize_t rc = write(fd, buf + done, n - done);
        if (rc >= 0) {
            done += static_cast<size_t>(rc);
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    if (err == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        // Consumes the SIGPIPE while it is still blocked; otherwise restoring the mask would
        // deliver it and could end the program. The zero timeout keeps this from waiting.
        sigtimedwait(&pipeset, nullptr, &zero);
    }
    sigprocmask(SIG_SETMASK, &oldset, nullptr);
    if (err != 0) {
        // Set again because the signal calls above may have changed errno, and callers test it for
        // EPIPE.
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

// Tries a socket pair first and falls back to a pipe. Callers must read from fds[0] and write to
// fds[1], the one direction that works for both.
int pipe_socketpair(int fds[2], int *is_pipe)
{
    if (worker_seam.socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
        *is_pipe = FALSE;
        return 0;
    }
    if (pipe(fds) == 0) {
        *is_pipe = TRUE;
        return 0;
    }
    return -1;
}

static long open_max(void)
{
    long m = sysconf(_SC_OPEN_MAX);
    // sysconf() gives -1 when there is no fixed limit, hence the fallback.
    return m > 0 ? m : 1024;
}

// Closes the descriptors from lo to hi (both included).
static void close_span(unsigned lo, unsigned hi)
{
    if (lo > hi)
        return;
    if (close_range(lo, hi, 0) == 0)
        return;
    // Without close_range() the descriptors are closed one by one. The limit caps the loop, as hi
    // may be UINT_MAX.
    long top = open_max() - 1;
    for (long fd = lo; fd <= top && fd <= static_cast<long>(hi); fd++)
        close(static_cast<int>(fd));
}

// Closes every descriptor from lo up, except a and b.
static void close_from_except(int lo, int a, int b)
{
    // The gaps are walked upwards, so the lower descriptor must come first. With lo 3 and kept 7
    // and 5, this closes 3 to 4, then 6, then 8 and up.
    if (a > b)
        std::swap(a, b);
    unsigned next = static_cast<unsigned>(lo);
    for (int keep : {a, b}) {
        if (keep < lo)
            continue;
        // When the kept descriptor is the next one there is no gap to close; this also covers a
        // equal to b.
        if (static_cast<unsigned>(keep) > next)
            close_span(next, static_cast<unsigned>(keep) - 1);
        next = static_cast<unsigned>(keep) + 1;
    }
    close_span(next, UINT_MAX);
}

void close_all_beyond(int fd)
{
    close_span(static_cast<unsigned>(fd) + 1, UINT_MAX);
}

void close_all_except(int keep)
{
    // For keep 0 there is nothing below, and 0 - 1 would wrap to UINT_MAX and close everything.
    if (keep > 0)
        close_span(0, static_cast<unsigned>(keep) - 1);
    close_all_beyond(keep);
}

static void flush_all_output(void)
{
    if (syslog_file != nullptr)
        fflush(syslog_file);
    fflush(stdout);
    fflush(stderr);
}

void exit_worker(int status)
{
    flush_all_output();
    exit(status);
}

// ---- slots

static void send_worker_home_atexit(void)
{
    // A child inherits this exit handler through fork(). Its copy of the table still holds
    // descriptor numbers of other slots, already closed or used for something else there, so it
    // must leave them alone.
    if (worker_process)
        return;
    for (size_t i = 0; i < blocking_children_alloc; i++)
        if (blocking_children[i] != nullptr)
            req_child_exit(blocking_children[i]);
}

// The first slot that is empty or reusable; the table grows by 4 when
// there is none. A reusable slot is taken (reusable cleared).
static u_int available_blocking_child_slot(void)
{
    for (size_t i = 0; i < blocking_children_alloc; i++) {
        if (blocking_children[i] == nullptr)
            return static_cast<u_int>(i);
        if (blocking_children[i]->reusable) {
            blocking_children[i]->reusable = FALSE;
            return static_cast<u_int>(i);
        }
    }
    size_t prev = blocking_children_alloc;
    size_t want = prev + 4;
    // The new entries must be null, since slot_record() creates a record on finding null. Only the
    // pointer table may move: the records stay put, so a blocking_child pointer held across this
    // call remains valid. A full table of 4 becomes 8 and slot 4 is returned.
    blocking_children = static_cast<blocking_child **>(
        ereallocz(blocking_children, want * sizeof(*blocking_children),
                  prev * sizeof(*blocking_children), TRUE));
    blocking_children_alloc = want;
    return static_cast<u_int>(prev);
}

static blocking_child *slot_record(u_int idx)
{
    blocking_child *c = blocking_children[idx];
    if (c == nullptr) {
        c = new blocking_child{};
        // Value-initialization leaves 0, which is a valid descriptor; -1 is the mark for closed
        // throughout.
        c->req_write_pipe = -1;
        c->resp_read_pipe = -1;
        c->req_read_pipe = -1;
        c->resp_write_pipe = -1;
        blocking_children[idx] = c;
    }
    return c;
}

static u_int slot_index(const blocking_child *c)
{
    for (size_t i = 0; i < blocking_children_alloc; i++)
        if (blocking_children[i] == c)
            return static_cast<u_int>(i);
    return UINT_MAX;
}

// Asks a child to finish by closing its request channel: its next read finds end of file and its
// loop ends. The response channel stays open until end of file arrives there, so the slot is not
// yet reusable. Returns -1 if the channel was already closed.
int req_child_exit(blocking_child *c)
{
    if (c->req_write_pipe != -1) {
        close(c->req_write_pipe);
        c->req_write_pipe = -1;
        return 0;
    }
    return -1;
}

// Releases a slot whose child has gone (cleanup_after_child).
static void cleanup_after_child(blocking_child *c)
{
    // These two ends belong to the child and are set only in its copy of the record, so here they
    // must be -1.
    INSIST(c->req_read_pipe == -1);
    INSIST(c->resp_write_pipe == -1);
    if (c->req_write_pipe != -1) {
        close(c->req_write_pipe);
        c->req_write_pipe = -1;
    }
    if (c->resp_read_pipe != -1) {
        // The descriptor is withdrawn before it is closed, while its number still refers to this
        // channel.
        if (addremove_io_fd != nullptr)
            (*addremove_io_fd)(c->resp_read_pipe, c->ispipe, TRUE);
        close(c->resp_read_pipe);
        c->resp_read_pipe = -1;
    }
    c->pid = 0;
    c->resp_read_ctx = nullptr;
    // The record is kept for the next child. Its pending list is not touched here, so callers must
    // deal with it themselves.
    c->reusable = TRUE;
}

static void worker_sighup(int sig)
{
    (void)sig;
    // A handler can run between a failing call and the test of its errno, so the value is kept.
    int saved_errno = errno;
    worker_sighup_received = 1;
    errno = saved_errno;
}

// Creates the channels and the child for a slot. The parent returns with its two ends stored in
// the record; the child serves requests and exits from here without returning to the caller.
static void fork_blocking_child(blocking_child *c)
{
    int is_pipe = FALSE;
    if (c->req_write_pipe == -1) {
        int req[2], resp[2];
        if (pipe_socketpair(req, &is_pipe) != 0) {
            msyslog(LOG_ERR, "unable to create worker pipes: %m");
            lib_exit(1);
        }
        int resp_pipe = FALSE;
        if (pipe_socketpair(resp, &resp_pipe) != 0) {
            // close() may change errno, which %m in the message below still needs.
            int saved = errno;
            close(req[0]);
            close(req[1]);
            errno = saved;
            msyslog(LOG_ERR, "unable to create worker pipes: %m");
            lib_exit(1);
        }
        is_pipe = is_pipe || resp_pipe;
        worker_pipe_ends[0] = req[0];
        worker_pipe_ends[1] = move_fd(req[1]);
        worker_pipe_ends[2] = move_fd(resp[0]);
        worker_pipe_ends[3] = resp[1];
        c->req_write_pipe = worker_pipe_ends[1];
        c->resp_read_pipe = worker_pipe_ends[2];
        if (!atexit_registered) {
            atexit(send_worker_home_atexit);
            atexit_registered = true;
        }
    }

    // Buffered output would be copied by fork() and written twice, once by each process.
    flush_all_output();
    // With SIGCHLD ignored, ended children are reaped by the system and leave no zombies; nothing
    // here waits for them.
    signal_no_reset(SIGCHLD, SIG_IGN);
    pid_t pid = fork();
    if (pid == -1) {
        msyslog(LOG_ERR, "unable to fork worker: %m");
        lib_exit(1);
    }

    if (pid != 0) {
        if (debug > 0)
            mprintf("forked worker child (pid %d)\n", static_cast<int>(pid));
        c->pid = pid;
        c->ispipe = is_pipe;
        // The parent must not keep the child's ends: with a copy open here, the death of the child
        // would give neither end of file on the responses nor EPIPE on the requests.
        close(worker_pipe_ends[0]);
        close(worker_pipe_ends[3]);
        for (int &e : worker_pipe_ends)
            e = -1;
        if (addremove_io_fd != nullptr)
            (*addremove_io_fd)(c->resp_read_pipe, c->ispipe, FALSE);
        return;
    }

    // The child.
    c->pid = getpid();
    // Set before anything can call exit(), since the inherited exit handler tests it.
    worker_process = TRUE;
    c->req_read_pipe = worker_pipe_ends[0];
    c->resp_write_pipe = worker_pipe_ends[3];
    c->req_write_pipe = -1;
    c->resp_read_pipe = -1;
    for (int &e : worker_pipe_ends)
        e = -1;
    kill_asyncio(0);
    // Syslog and the log file are closed; the child reopens them below.
    closelog();
    if (syslog_file != nullptr && syslog_file != stdout && syslog_file != stderr) {
        fclose(syslog_file);
        syslog_file = nullptr;
        syslogit = TRUE;
    }
    // Among these are the parent's ends of other children's channels. A copy held here would keep
    // those children from seeing end of file when the parent closes its own. It comes before
    // logging is set up again, so that no newly opened descriptor is lost.
    close_from_except(3, c->req_read_pipe, c->resp_write_pipe);
    signal_no_reset(SIGIO, SIG_DFL);
    signal_no_reset(SIGHUP, worker_sighup);
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    // The signal mask is inherited, and a blocked SIGHUP could not cut worker_sleep() short.
    sigprocmask(SIG_UNBLOCK, &hup, nullptr);
    init_logging("ntp_intres", 0, FALSE);
    setup_logfile(nullptr);
    exit_worker(blocking_child_common(c));
}

// Sends one request to a slot, forking its child when it has none; false
// when the child has gone (EPIPE). Any other failure ends the program.
static bool send_blocking_req_internal(blocking_child *c, blocking_request *r)
{
    // A child already asked to exit is released before a new one is made,
    // so that its response channel is not left behind.
    if (c->req_write_pipe == -1 && c->resp_read_pipe != -1)
        cleanup_after_child(c);
    // Must follow the release above, which marks the slot reusable; otherwise another request
    // could take it while this one is under way.
    c->reusable = FALSE;
    if (c->req_write_pipe == -1)
        fork_blocking_child(c);

    blocking_pipe_header hdr{};
    // The length counts header and body together; the child subtracts the header size again.
    hdr.octets = r->body.size() + BLOCKING_PIPE_HEADER_SIZE;
    hdr.magic_sig = BLOCKING_REQ_MAGIC;
    hdr.rtype = r->rtype;
    hdr.child_idx = slot_index(c);
    hdr.done_func = r->done_func;
    hdr.context = r->context;
    u_char raw[BLOCKING_PIPE_HEADER_SIZE];
    blocking_pipe_header_put(&hdr, raw);

    const struct {
        const u_char *p;
        size_t n;
    } parts[2] = {{raw, sizeof(raw)}, {r->body.data(), r->body.size()}};
    for (const auto &part : parts) {
        ssize_t rc = write_full(c->req_write_pipe, part.p, part.n);
        if (rc == -1 && errno == EPIPE)
            return false;
        if (rc == -1) {
            msyslog(LOG_ERR, "send_blocking_req_internal: pipe write: %m");
            lib_exit(1);
        }
        if (static_cast<size_t>(rc) != part.n) {
            msyslog(LOG_ERR, "send_blocking_req_internal: short write %d of %d",
                    static_cast<int>(rc), static_cast<int>(part.n));
            lib_exit(1);
        }
    }
    return true;
}

static void child_lost(blocking_child *c);

// Chooses the slot for a request, keeps the request there and sends it.
static void dispatch_request(blocking_request *r)
{
    u_int idx;
    // A new slot is also taken when the shared one was released after its child ended. The order
    // of the tests matters, as UINT_MAX must not reach the index.
    if (worker_per_query || shared_worker_slot == UINT_MAX ||
        blocking_children[shared_worker_slot]->reusable) {
        idx = available_blocking_child_slot();
        if (!worker_per_query)
            shared_worker_slot = idx;
    } else {
        idx = shared_worker_slot;
    }
    blocking_child *c = slot_record(idx);
    c->reusable = FALSE;
    // Queued before sending, so that child_lost() finds this request on the list if the write
    // fails.
    gen_fifo_append(&c->pending, r);
    if (!send_blocking_req_internal(c, r))
        child_lost(c);
}

// Completes a request whose child was lost twice with its type's error
// answer.
static void complete_lost_request(blocking_request *r)
{
    std::vector<u_char> resp(256);
    size_t len = 0;
    if ((r->rtype == BLOCKING_GETNAMEINFO || r->rtype == BLOCKING_GETADDRINFO) &&
        lost_answer[r->rtype] != nullptr)
        len = lost_answer[r->rtype](r->body.data(), r->body.size(), resp.data(),
                                    resp.size());
    // Lowered before the callback, so that a request queued from inside it sees the right count.
    // The test for zero comes after, and thus takes such a request into account.
    intres_req_pending--;
    (*r->done_func)(r->rtype, r->context, len, len ? resp.data() : nullptr);
    delete r;
    if (!worker_per_query && intres_req_pending == 0)
        intres_timeout_req(WORKER_IDLE_SECONDS);
}

// A child has gone: release its slot, send its pending requests once more
// to a new child, and complete those already sent twice with an error.
static void child_lost(blocking_child *c)
{
    std::vector<blocking_request *> lost;
    blocking_request *r;
    // The whole list is emptied before anything is sent again, because the released slot can be
    // picked at once and its list filled with the same requests.
    while ((r = gen_fifo_take_head(&c->pending)) != nullptr)
        lost.push_back(r);
    cleanup_after_child(c);
    for (blocking_request *q : lost) {
        if (q->resent) {
            complete_lost_request(q);
        } else {
            // Set before dispatching, since dispatch_request() can come back here when the new
            // child is gone too. As each request is resent once at most, this recursion ends.
            q->resent = true;
            dispatch_request(q);
        }
    }
}

// Copies the request, so the caller keeps its own buffer. The callback normally runs later from
// process_blocking_resp(), but can run before this returns if two children in a row are lost while
// sending.
int queue_blocking_request(blocking_work_req rtype, void *req, size_t reqsize,
                           blocking_work_callback done_func, void *context)
{
    // Matches the limit on the total length that the child checks on receipt.
    REQUIRE(reqsize + BLOCKING_PIPE_HEADER_SIZE < 4 * 1024);
    auto *r = new blocking_request{};
    r->rtype = rtype;
    r->body.assign(static_cast<u_char *>(req), static_cast<u_char *>(req) + reqsize);
    r->done_func = done_func;
    r->context = context;

    if (!worker_per_query && intres_req_pending == 0)
        intres_timeout_req(0);
    intres_req_pending++;
    dispatch_request(r);
    return 0;
}

// Reads one whole response and completes the oldest pending request. A channel that ends, fails or
// carries a wrong signature is treated as a lost child. For a child that was asked to exit, the
// list is empty and child_lost() merely releases the slot.
void process_blocking_resp(blocking_child *c)
{
    if (c->resp_read_pipe == -1)
        return;
    u_char raw[BLOCKING_PIPE_HEADER_SIZE];
    ssize_t rc = read_full(c->resp_read_pipe, raw, sizeof(raw));
    if (rc != static_cast<ssize_t>(sizeof(raw))) {
        if (rc == -1) {
            if (debug > 0)
                mprintf("receive_blocking_resp_internal: pipe read %m\n");
        } else if (rc > 0) {
            if (debug > 0)
                mprintf("receive_blocking_resp_internal: short header read %d of %lu\n",
                        static_cast<int>(rc), static_cast<unsigned long>(sizeof(raw)));
        }
        child_lost(c);
        return;
    }
    blocking_pipe_header hdr;
    blocking_pipe_header_get(raw, &hdr);
    if (hdr.magic_sig != BLOCKING_RESP_MAGIC) {
        if (debug > 0)
            mprintf("receive_blocking_resp_internal: header mismatch (0x%x)\n",
                    hdr.magic_sig);
        child_lost(c);
        return;
    }
    INSIST(sizeof(hdr) < hdr.octets && hdr.octets < 16 * 1024);
    size_t bodylen = hdr.octets - BLOCKING_PIPE_HEADER_SIZE;
    std::vector<u_char> body(bodylen);
    rc = read_full(c->resp_read_pipe, body.data(), bodylen);
    if (rc != static_cast<ssize_t>(bodylen)) {
        if (debug > 0) {
            if (rc == -1)
                mprintf("receive_blocking_resp_internal: pipe data read %m\n");
            else
                mprintf("receive_blocking_resp_internal: short read %d of %ld\n",
                        static_cast<int>(rc), static_cast<long>(bodylen));
        }
        child_lost(c);
        return;
    }

    // The child answers in the order it was asked, so the head of the list is the matching
    // request. Callback and context come from this record, not from the header received.
    blocking_request *r = gen_fifo_take_head(&c->pending);
    INSIST(r != nullptr);
    intres_req_pending--;
    (*r->done_func)(r->rtype, r->context, bodylen, body.data());
    delete r;

    // The slot becomes reusable later, when end of file is read from this child.
    if (worker_per_query)
        req_child_exit(c);
    else if (intres_req_pending == 0)
        intres_timeout_req(WORKER_IDLE_SECONDS);
}

// ---- marks from the input handler

void mark_blocking_resp_readable(int fd)
{
    constexpr int bits = 8 * sizeof(unsigned long);
    if (fd >= 0 && fd < MARK_FDS)
        resp_marks[fd / bits].fetch_or(1UL << (fd % bits), std::memory_order_relaxed);
    else
        resp_mark_all.store(true, std::memory_order_relaxed);
    // Stored last with release order, so that a main loop that sees this flag also sees the mark
    // made before it.
    resp_mark_any.store(true, std::memory_order_release);
}

int have_marked_blocking_resps(void)
{
    return resp_mark_any.load(std::memory_order_acquire) ? TRUE : FALSE;
}

static bool take_mark(int fd, bool all)
{
    constexpr int bits = 8 * sizeof(unsigned long);
    if (fd < 0 || fd >= MARK_FDS)
        return all;
    unsigned long bit = 1UL << (fd % bits);
    // Clearing and testing in one atomic step keeps marks that the handler sets in the same word
    // meanwhile.
    bool was = (resp_marks[fd / bits].fetch_and(~bit) & bit) != 0;
    return was || all;
}

static bool readable_now(int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc;
    do
        rc = poll(&pfd, 1, 0);
    while (rc == -1 && errno == EINTR);
    // A hang-up counts as readable, so that the end of a child is read and its slot released.
    return rc > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int process_marked_blocking_resps(void)
{
    int handled = 0;
    // The flag is taken before the scan: a mark made during the scan sets it again and causes
    // another round.
    while (resp_mark_any.exchange(false, std::memory_order_acq_rel)) {
        bool all = resp_mark_all.exchange(false);
        for (size_t i = 0; i < blocking_children_alloc; i++) {
            // Fetched afresh by index, as a callback may queue a request and so move the table.
            blocking_child *c = blocking_children[i];
            if (c == nullptr || c->resp_read_pipe == -1)
                continue;
            if (!take_mark(c->resp_read_pipe, all))
                continue;
            // One mark can stand for several responses, so the channel is drained. Polling first
            // avoids blocking on a mark whose data was already read. Handling may close the
            // channel or put a new child in the slot, hence the test of the field on each pass.
            while (c->resp_read_pipe != -1 && readable_now(c->resp_read_pipe)) {
                process_blocking_resp(c);
                handled++;
            }
        }
    }
    return handled;
}

// ---- child side

int queue_blocking_response(blocking_child *c, u_char *resp, size_t resp_octets,
                            const blocking_pipe_header *req)
{
    blocking_pipe_header hdr{};
    // The response buffer must begin with room for the header, which is written over its first
    // octets, and resp_octets includes that room.
    hdr.octets = resp_octets;
    hdr.magic_sig = BLOCKING_RESP_MAGIC;
    hdr.rtype = req->rtype;
    hdr.done_func = req->done_func;
    hdr.context = req->context;
    blocking_pipe_header_put(&hdr, resp);

    ssize_t rc = write_full(c->resp_write_pipe, resp, resp_octets);
    int result = 0;
    if (rc == -1) {
        if (debug > 0)
            mprintf("send_blocking_resp_internal: pipe write %m\n");
        result = -1;
    } else if (static_cast<size_t>(rc) != resp_octets) {
        if (debug > 0)
            mprintf("send_blocking_resp_internal: short write %d of %ld\n",
                    static_cast<int>(rc), static_cast<long>(resp_octets));
        result = -1;
    }
    // The buffer must come from malloc() and is released here on success and failure alike.
    free(resp);
    return result;
}

// Sleeps for the given seconds; returns 0 when they have passed and -1 when SIGHUP cut them short.
// A SIGHUP received before the call counts as well.
int worker_sleep(blocking_child *c, time_t seconds)
{
    (void)c;
    unsigned left = seconds > 0 ? static_cast<unsigned>(seconds) : 0;
    while (left > 0 && !worker_sighup_received)
        left = worker_seam.sleep(left);
    // sleep() returns the seconds left after any handled signal. If another signal interrupts 60
    // after 20, the loop sleeps the remaining 40; SIGHUP leaves the loop, and clearing the flag
    // makes it end one sleep only.
    if (worker_sighup_received) {
        worker_sighup_received = 0;
        if (debug > 0)
            mprintf("worker SIGHUP with %us left to sleep", left);
        return -1;
    }
    return 0;
}

void interrupt_worker_sleep(void)
{
    for (size_t i = 0; i < blocking_children_alloc; i++) {
        blocking_child *c = blocking_children[i];
        // A pid of 0 must not reach kill(), which would signal the whole process group.
        if (c == nullptr || c->reusable || c->pid <= 0)
            continue;
        if (kill(c->pid, SIGHUP) == -1)
            msyslog(LOG_ERR, "Unable to signal HUP to wake child pid %d: %m",
                    static_cast<int>(c->pid));
    }
}

void worker_idle_timer_fired(void)
{
    // With no request outstanding, asking the children to exit cannot lose an answer.
    INSIST(0 == intres_req_pending);
    intres_timeout_req(0);
    for (size_t i = 0; i < blocking_children_alloc; i++)
        if (blocking_children[i] != nullptr)
            req_child_exit(blocking_children[i]);
}

// Reads one request; false at end of file or on any failure (logged).
static bool receive_blocking_req_internal(blocking_child *c, blocking_pipe_header *hdr,
                                          std::vector<u_char> *body)
{
    u_char raw[BLOCKING_PIPE_HEADER_SIZE];
    ssize_t rc = read_full(c->req_read_pipe, raw, sizeof(raw));
    // End of file before a header is the normal way for a child to be told to finish, so it is not
    // logged as an error.
    if (rc == 0) {
        if (debug > 3)
            mprintf("parent closed request pipe, child %d terminating\n",
                    static_cast<int>(c->pid));
        return false;
    }
    if (rc == -1) {
        msyslog(LOG_ERR, "receive_blocking_req_internal: pipe read %m");
        return false;
    }
    if (rc != static_cast<ssize_t>(sizeof(raw))) {
        msyslog(LOG_ERR, "receive_blocking_req_internal: short header read %d of %lu",
                static_cast<int>(rc), static_cast<unsigned long>(sizeof(raw)));
        return false;
    }
    blocking_pipe_header_get(raw, hdr);
    if (hdr->magic_sig != BLOCKING_REQ_MAGIC) {
        msyslog(LOG_ERR, "receive_blocking_req_internal: packet header mismatch (0x%x)",
                hdr->magic_sig);
        return false;
    }
    INSIST(sizeof(*hdr) < hdr->octets && hdr->octets < 4 * 1024);
    size_t len = hdr->octets - BLOCKING_PIPE_HEADER_SIZE;
    body->assign(len, 0);
    rc = read_full(c->req_read_pipe, body->data(), len);
    if (rc == -1) {
        msyslog(LOG_ERR, "receive_blocking_req_internal: pipe data read %m");
        return false;
    }
    if (rc != static_cast<ssize_t>(len)) {
        msyslog(LOG_ERR, "receive_blocking_req_internal: short read %d of %ld",
                static_cast<int>(rc), static_cast<long>(len));
        return false;
    }
    return true;
}

// The child's main loop. Requests are handled strictly one after another, which keeps the answers
// in the order process_blocking_resp() relies on. A failed or unknown request ends the loop; the
// parent then finds the channel closed and treats the child as lost.
int blocking_child_common(blocking_child *c)
{
    blocking_pipe_header hdr;
    std::vector<u_char> body;
    while (receive_blocking_req_internal(c, &hdr, &body)) {
        int rc;
        switch (hdr.rtype) {
        case BLOCKING_GETNAMEINFO:
            rc = blocking_getnameinfo(c, &hdr, body.data());
            break;
        case BLOCKING_GETADDRINFO:
            rc = blocking_getaddrinfo(c, &hdr, body.data());
            break;
        default:
            msyslog(LOG_ERR, "unknown req %d to blocking worker", hdr.rtype);
            rc = -1;
            break;
        }
        if (rc != 0)
            break;
    }
    return 0;
}

// Puts the parent's state back to its starting values. Pending requests are dropped without
// running their callbacks, and children notice the closed channels. The seams, the lost-answer
// functions and atexit_registered are kept; the exit handler stays registered and finds an empty
// table.
void reset_worker(void)
{
    for (size_t i = 0; i < blocking_children_alloc; i++) {
        blocking_child *c = blocking_children[i];
        if (c == nullptr)
            continue;
        for (int fd : {c->req_write_pipe, c->resp_read_pipe, c->req_read_pipe,
                       c->resp_write_pipe})
            if (fd != -1)
                close(fd);
        blocking_request *r;
        while ((r = gen_fifo_take_head(&c->pending)) != nullptr)
            delete r;
        delete c;
    }
    free(blocking_children);
    blocking_children = nullptr;
    blocking_children_alloc = 0;
    intres_req_pending = 0;
    worker_per_query = 0;
    shared_worker_slot = UINT_MAX;
    for (int &e : worker_pipe_ends)
        e = -1;
    worker_process = 0;
    worker_sighup_received = 0;
    for (auto &m : resp_marks)
        m.store(0);
    resp_mark_any.store(false);
    resp_mark_all.store(false);
}
