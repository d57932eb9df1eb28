// Fakes for the worker and resolver tests: the program hooks, a virtual
// clock and a scripted resolver that parent and forked worker share (one
// MAP_SHARED page), and helpers that drive responses and clean up children.
// Included by exactly one test file of each test program.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <new>
#include <vector>

#include "resolver.h"
#include "worker.h"

namespace workerfakes {

// ---- program hooks, recording their calls

struct addremove_call {
    int fd, is_pipe, remove;
};
inline std::vector<u_int> timeout_reqs;
inline std::vector<addremove_call> addremove_calls;
inline std::vector<pid_t> seen_pids;

inline void record_addremove(int fd, int is_pipe, int remove_it)
{
    addremove_calls.push_back({fd, is_pipe, remove_it});
    if (!remove_it)
        for (size_t i = 0; i < blocking_children_alloc; i++)
            if (blocking_children[i] && blocking_children[i]->resp_read_pipe == fd)
                seen_pids.push_back(blocking_children[i]->pid);
}

// ---- the shared page

enum script_action {
    ANSWER = 0,  // return the scripted code (and records on success)
    HOLD,        // block (real time) until killed
    DIE,         // end the worker
};

constexpr int MAX_RECORDS = 256;
struct script_record {
    int family;       // AF_INET or AF_INET6
    char addr[48];    // numeric address
    u_short port;
    char canon[64];   // canonical name, "" for none
};

constexpr int MAX_STEPS = 16;
struct script_step {
    int action;
    int code;       // getaddrinfo result
    int err;        // errno for EAI_SYSTEM
    int nrecords;
    int first_record; // index into shared_page::records
};

struct shared_page {
    std::atomic<time_t> now;
    std::atomic<int> hold_sleep;   // sleeps wait (real time) for SIGHUP or release
    std::atomic<int> sleeping;     // a worker is in a held sleep
    std::atomic<int> res_inits;
    std::atomic<int> lookups;      // getaddrinfo calls so far
    time_t lookup_time[64];
    char lookup_node[64][64];
    int nsteps;
    script_step steps[MAX_STEPS]; // step i answers lookup i; the last repeats
    script_record records[MAX_RECORDS];
    int nrecords_total;
};
inline shared_page *page;

constexpr time_t T0 = 1767225600; // 2026-01-01 00:00:00 UTC

inline time_t virtual_now(void) { return page->now.load(); }

inline unsigned virtual_sleep(unsigned seconds)
{
    if (page->hold_sleep.load()) {
        page->sleeping.store(1);
        // Wait for SIGHUP or the release, at most 10 s of real time.
        for (int i = 0; i < 1000 && !worker_sighup_received && page->hold_sleep.load(); i++) {
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        page->sleeping.store(0);
        if (worker_sighup_received)
            return seconds;
    }
    page->now.fetch_add(seconds);
    return 0;
}

inline int failing_socketpair(int, int, int, int *)
{
    errno = EMFILE;
    return -1;
}

inline struct addrinfo *build_records(const script_step &st)
{
    struct addrinfo *head = nullptr, **tail = &head;
    for (int i = 0; i < st.nrecords; i++) {
        const script_record &r = page->records[st.first_record + i];
        auto *ai = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
        auto *sa = static_cast<sockaddr_u *>(calloc(1, sizeof(sockaddr_u)));
        ai->ai_family = r.family;
        ai->ai_socktype = SOCK_DGRAM;
        ai->ai_protocol = IPPROTO_UDP;
        if (r.family == AF_INET) {
            sa->sa4.sin_family = AF_INET;
            sa->sa4.sin_port = htons(r.port);
            inet_pton(AF_INET, r.addr, &sa->sa4.sin_addr);
            ai->ai_addrlen = sizeof(sockaddr_in);
        } else {
            sa->sa6.sin6_family = AF_INET6;
            sa->sa6.sin6_port = htons(r.port);
            inet_pton(AF_INET6, r.addr, &sa->sa6.sin6_addr);
            ai->ai_addrlen = sizeof(sockaddr_in6);
        }
        ai->ai_addr = &sa->sa;
        if (r.canon[0] != '\0')
            ai->ai_canonname = strdup(r.canon);
        *tail = ai;
        tail = &ai->ai_next;
    }
    return head;
}

inline void scripted_freeaddrinfo(struct addrinfo *ai)
{
    while (ai != nullptr) {
        struct addrinfo *next = ai->ai_next;
        free(ai->ai_addr);
        free(ai->ai_canonname);
        free(ai);
        ai = next;
    }
}

inline int scripted_getaddrinfo(const char *node, const char *, const struct addrinfo *,
                                struct addrinfo **res)
{
    int k = page->lookups.load();
    if (k < 64) {
        page->lookup_time[k] = page->now.load();
        strncpy(page->lookup_node[k], node, 63);
    }
    page->lookups.fetch_add(1);
    const script_step &st = page->steps[k < page->nsteps ? k : page->nsteps - 1];
    if (st.action == HOLD)
        for (;;)
            pause();
    if (st.action == DIE)
        _exit(3);
    *res = nullptr;
    if (st.code == EAI_SYSTEM)
        errno = st.err;
    if (st.code != 0)
        return st.code;
    *res = build_records(st);
    return 0;
}

inline int scripted_getnameinfo(const struct sockaddr *sa, socklen_t, char *host,
                                socklen_t hostlen, char *serv, socklen_t servlen, int)
{
    char num[64];
    inet_ntop(sa->sa_family,
              sa->sa_family == AF_INET
                  ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr)
                  : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr),
              num, sizeof(num));
    snprintf(host, hostlen, "host-%s.test", num);
    if (serv != nullptr && servlen > 0)
        snprintf(serv, servlen, "ntp");
    return 0;
}

inline int counting_res_init(void)
{
    page->res_inits.fetch_add(1);
    return 0;
}

// ---- script building

inline void script_clear()
{
    page->nsteps = 0;
    page->nrecords_total = 0;
    page->lookups.store(0);
}

inline void script_answer(int code, int err = 0)
{
    page->steps[page->nsteps++] = {ANSWER, code, err, 0, 0};
}

inline void script_action_step(script_action a)
{
    page->steps[page->nsteps++] = {a, 0, 0, 0, 0};
}

// A success with records "family address port canon" added with add_record.
inline void script_success() { page->steps[page->nsteps++] = {ANSWER, 0, 0, 0, page->nrecords_total}; }

inline void add_record(int family, const char *addr, u_short port, const char *canon = "")
{
    script_record &r = page->records[page->nrecords_total++];
    r.family = family;
    snprintf(r.addr, sizeof(r.addr), "%s", addr);
    r.port = port;
    snprintf(r.canon, sizeof(r.canon), "%s", canon);
    page->steps[page->nsteps - 1].nrecords++;
}

// ---- driving the parent

// Waits up to timeout_ms for a response descriptor to become readable, marks
// it as the input handler would and runs the main loop's routine; returns
// the number of responses handled.
inline int pump(int timeout_ms = 5000)
{
    std::vector<pollfd> fds;
    for (size_t i = 0; i < blocking_children_alloc; i++)
        if (blocking_children[i] && blocking_children[i]->resp_read_pipe != -1)
            fds.push_back({blocking_children[i]->resp_read_pipe, POLLIN, 0});
    if (fds.empty())
        return 0;
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0)
        return 0;
    for (const auto &p : fds)
        if (p.revents)
            mark_blocking_resp_readable(p.fd);
    return process_marked_blocking_resps();
}

// Pumps until cond() holds or time runs out.
template <typename F>
inline bool pump_until(F cond, int rounds = 50)
{
    for (int i = 0; i < rounds && !cond(); i++)
        pump(200);
    return cond();
}

inline bool gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

inline bool wait_gone(pid_t pid)
{
    for (int i = 0; i < 500 && !gone(pid); i++) {
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return gone(pid);
}

// Fixture: fresh module state, the fakes installed, and every child gone at
// the end.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (page == nullptr) {
            void *p = mmap(nullptr, sizeof(shared_page), PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(p, MAP_FAILED);
            page = new (p) shared_page{};
        }
        page->now.store(T0);
        page->hold_sleep.store(0);
        page->sleeping.store(0);
        page->res_inits.store(0);
        script_clear();
        timeout_reqs.clear();
        addremove_calls.clear();
        seen_pids.clear();
        reset_worker();
        reset_resolver();
        reset_worker_seams();
        worker_seam.now = virtual_now;
        worker_seam.sleep = virtual_sleep;
        resolver_seam = {scripted_getaddrinfo, scripted_freeaddrinfo, scripted_getnameinfo,
                         counting_res_init};
        addremove_io_fd = record_addremove;
    }

    void TearDown() override
    {
        // Closing the request channels sends every child home.
        for (size_t i = 0; i < blocking_children_alloc; i++)
            if (blocking_children[i] && blocking_children[i]->pid > 0)
                seen_pids.push_back(blocking_children[i]->pid);
        reset_worker();
        for (pid_t pid : seen_pids) {
            if (!wait_gone(pid)) {
                kill(pid, SIGKILL);
                ADD_FAILURE() << "worker " << pid << " still running";
            }
        }
        reset_resolver();
        reset_worker_seams();
        reset_resolver_seams();
        addremove_io_fd = nullptr;
        signal(SIGCHLD, SIG_DFL);
    }

    static pid_t slot_pid(size_t i)
    {
        return i < blocking_children_alloc && blocking_children[i] ? blocking_children[i]->pid
                                                                   : 0;
    }
};

} // namespace workerfakes

// The hooks every program that uses workers defines.
void intres_timeout_req(u_int seconds)
{
    workerfakes::timeout_reqs.push_back(seconds);
}

void kill_asyncio(int) {}
