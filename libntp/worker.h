// Worker children: blocking work (name lookups) done by forked copies of
// the program, over a request channel and a response channel per child.
//
// Every message starts with the 40-octet blocking_pipe_header, in host
// byte order (both ends are one program):
//   0  octets      8  total length, header included
//   8  magic_sig   4  BLOCKING_REQ_MAGIC / BLOCKING_RESP_MAGIC
//   12 rtype       4  BLOCKING_GETNAMEINFO 0, BLOCKING_GETADDRINFO 1
//   16 child_idx   4  slot of the child (requests only)
//   20 (padding)   4
//   24 done_func   8  parent's completion callback, handed back untouched
//   32 context     8  parent's context, handed back untouched
//
// The parent keeps every request it sent in a queue per slot until its
// answer comes; the child answers in order. When a child is lost (end of
// file or a bad response) its pending requests are sent once more, in
// order, to a new child; a request lost a second time is completed with an
// error answer made by its type's owner (see set_blocking_lost_answer).
//
// Completions never run in signal context. The input handler calls
// mark_blocking_resp_readable() for a ready response descriptor; the main
// loop calls process_marked_blocking_resps(), which runs
// process_blocking_resp() for each marked slot while its descriptor stays
// readable. A program with its own event loop calls process_blocking_resp()
// directly.
//
// Hooks every program that uses workers defines by name:
//   intres_timeout_req(seconds): arm the idle timer (0 cancels it);
//   kill_asyncio(fd): in a new child, close the program's own descriptors.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "gen_fifo.h"
#include "ntp_types.h"

constexpr u_int32 BLOCKING_REQ_MAGIC = 0x510c7ecf;
constexpr u_int32 BLOCKING_RESP_MAGIC = 0x510c7e54;
constexpr size_t BLOCKING_PIPE_HEADER_SIZE = 40;
constexpr unsigned WORKER_IDLE_SECONDS = 180;

enum blocking_work_req {
    BLOCKING_GETNAMEINFO = 0,
    BLOCKING_GETADDRINFO = 1,
};

// Completion: (type, context, body length, body). The body lives until the
// callback returns.
typedef void (*blocking_work_callback)(blocking_work_req rtype, void *context,
                                       size_t respsize, void *presp);

// The header in host form; blocking_pipe_header_put/_get write and read it
// at the offsets above.
struct blocking_pipe_header {
    size_t octets;
    u_int32 magic_sig;
    blocking_work_req rtype;
    u_int32 child_idx;
    blocking_work_callback done_func;
    void *context;
};
void blocking_pipe_header_put(const blocking_pipe_header *hdr, u_char *out40);
void blocking_pipe_header_get(const u_char *in40, blocking_pipe_header *hdr);

struct blocking_request; // a request the parent keeps until its answer

// One child slot, zero-filled when first used and kept for the process.
struct blocking_child {
    int reusable;        // the child has gone; the slot may be reused
    pid_t pid;           // parent: the child's pid (0 after clean-up); child: own pid
    int req_write_pipe;  // parent's end of the request channel (-1 closed)
    int resp_read_pipe;  // parent's end of the response channel (-1 closed)
    void *resp_read_ctx; // the program's event handle for resp_read_pipe
    int req_read_pipe;   // child's ends (-1 in the parent)
    int resp_write_pipe;
    int ispipe;          // channels are pipes, not socket pairs
    gen_fifo<blocking_request> pending; // parent: sent, not answered, oldest first
};

extern blocking_child **blocking_children; // slots; empty ones are null
extern size_t blocking_children_alloc;     // slots in the table (grows by 4)
extern int intres_req_pending;             // requests not yet completed
extern int worker_per_query;               // one child per request
extern u_int shared_worker_slot;           // slot of the shared child (~0: none)
extern int worker_pipe_ends[4];            // channels while a child is forked
extern int worker_process;                 // set in a child
extern volatile int worker_sighup_received; // set by the child's SIGHUP handler

// Program hook: watch (remove 0) or stop watching (remove 1) a response
// descriptor. Called while the slot's resp_read_pipe holds the descriptor.
extern void (*addremove_io_fd)(int fd, int is_pipe, int remove_it);

// Defined by every program that uses workers (tests supply fakes).
void intres_timeout_req(u_int seconds);
void kill_asyncio(int fd);

// Sends a request (body copied), forking a child when needed; 0. A failure
// to create channels, fork or write ends the program with status 1.
int queue_blocking_request(blocking_work_req rtype, void *req, size_t reqsize,
                           blocking_work_callback done_func, void *context);
// Reads one response of a readable slot and runs its completion.
void process_blocking_resp(blocking_child *c);

// Input handler (signal context, async-signal-safe): the response
// descriptor fd is readable; fd -1 marks every slot.
void mark_blocking_resp_readable(int fd);
// Main loop: TRUE when a mark is waiting (do not sleep in sigsuspend then).
int have_marked_blocking_resps(void);
// Main loop: runs process_blocking_resp() for every marked slot while its
// descriptor is readable (poll without waiting); returns the number of
// responses handled.
int process_marked_blocking_resps(void);

// The owner of a request type tells how to complete a request whose child
// was lost twice: it fills an error answer body into resp (room cap) from
// the request body and returns its length.
typedef size_t (*blocking_lost_answer_fn)(const void *req, size_t reqsize,
                                          void *resp, size_t cap);
void set_blocking_lost_answer(blocking_work_req rtype, blocking_lost_answer_fn fn);

// Child side: fills the response header from the request header and sends
// header and body (buffer with room for the header, total length resp_octets)
// in one write; 0, or -1 when it could not be written.
int queue_blocking_response(blocking_child *c, u_char *resp, size_t resp_octets,
                            const blocking_pipe_header *req);
// Child side: sleeps; 0, or -1 at once when SIGHUP arrived.
int worker_sleep(blocking_child *c, time_t seconds);
// Sends SIGHUP to every live child.
void interrupt_worker_sleep(void);
// The idle timer ran out (no request pending): cancel it and ask every
// child to exit.
void worker_idle_timer_fired(void);
// Closes the parent's request end (the child then exits); 0, or -1 when it
// was already closed.
int req_child_exit(blocking_child *c);
// A Unix-domain stream socket pair, or a pipe (*is_pipe set); 0 or -1.
int pipe_socketpair(int fds[2], int *is_pipe);
// Closes every descriptor but keep (up to the open-file limit).
void close_all_except(int keep);
// Closes every descriptor above fd.
void close_all_beyond(int fd);
// Flushes the log file and standard streams, then exits.
[[noreturn]] void exit_worker(int status);
// The child's request loop; returns 0.
int blocking_child_common(blocking_child *c);

// Test seams. now() is the time the worker code and the resolver read
// (seconds since 1970); sleep() sleeps and returns the seconds left when a
// signal cut it short; socketpair() makes the channels.
struct worker_seams {
    time_t (*now)(void);
    unsigned (*sleep)(unsigned seconds);
    int (*socketpair)(int domain, int type, int protocol, int sv[2]);
};
extern worker_seams worker_seam;
time_t worker_now(void);
void reset_worker_seams(void);

// Tests: forgets every slot (closing the parent's descriptors) and clears
// the module's state; children are not signalled.
void reset_worker(void);
