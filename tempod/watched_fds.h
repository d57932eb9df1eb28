// The descriptors the input handler watches: the set activefds (one bit per
// descriptor, 0..65535) with its highest member, the list of descriptors
// the daemon opened itself for input (fd_list), and the asynchronous
// readers (descriptors served by a function of their own, such as the
// routing socket).
//
// The input handler polls a pollfd array made from the set. The main loop
// rebuilds it, with SIGIO masked, whenever the set changes; the handler
// never allocates: it only polls, tests readiness and, for a descriptor
// that went bad, clears its bit and its array entry (watched_drop).
#pragma once

#include <csignal>

#include "iosignal.h"

#include "ntp_types.h"

constexpr int ACTIVEFDS_SIZE = 65536; // descriptors the set can hold

struct fd_bitmap {
    unsigned long long words[ACTIVEFDS_SIZE / 64];
};
inline bool fd_isset(const fd_bitmap *s, int fd)
{
    return (s->words[fd >> 6] >> (fd & 63)) & 1u;
}

// Types of fd_list entries.
#define FD_TYPE_SOCKET 0
#define FD_TYPE_FILE 1

struct fd_entry {
    fd_entry *link;
    int fd;
    int type; // FD_TYPE_SOCKET or FD_TYPE_FILE
};

struct asyncio_reader {
    asyncio_reader *link;
    int fd;                                // -1 when none
    void (*receiver)(asyncio_reader *);    // run (on the main loop) when fd is readable
};

// The set and its highest member: the input handler clears the bit of a
// descriptor that went bad (watched_drop); the main line reads and writes
// both only with SIGIO blocked.
extern fd_bitmap activefds;                 // the watched set
extern int maxactivefd;                     // highest member; 0 when emptied
// Main line only.
extern fd_entry *fd_list;                   // opened for input, newest first
// Walked by the handler; the main line links and unlinks readers only
// with SIGIO blocked, and sets a reader's fd before it is listed.
extern asyncio_reader *asyncio_reader_list; // newest first

// Add (remove_it 0) or remove a descriptor and keep maxactivefd. A
// descriptor outside 0..65535 ends the daemon (status 1).
void maintain_activefds(int fd, int remove_it);
// Empty the set (maxactivefd 0); fd_list is left alone.
void clear_activefds(void);
// A new fd_list entry at the head, and the descriptor watched.
void add_fd_to_list(int fd, int type);
// Closes and forgets a descriptor of fd_list; one not on it is left open.
void close_and_delete_fd_from_list(int fd);

asyncio_reader *new_asyncio_reader(void);           // zeroed, fd -1
void delete_asyncio_reader(asyncio_reader *reader); // frees it
// At the head of the reader list; its fd goes on fd_list with the type.
void add_asyncio_reader(asyncio_reader *reader, int type);
// Off the list; its descriptor closed (when not -1) and fd set to -1.
// The caller frees it.
void remove_asyncio_reader(asyncio_reader *reader);

// The worker code's hook (addremove_io_fd): arms SIGIO on the response
// descriptor and watches it (remove_it 0) or stops watching it.
void tempod_addremove_io_fd(int fd, int is_pipe, int remove_it);
// The descriptor was announced by the worker code.
bool is_worker_fd(int fd);

// "#" for every member, "-" otherwise, from min(highest, 255) down to 0.
char *fdbits(int count, const fd_bitmap *set);

// --- signal context (input handler)
// Polls the watched descriptors without waiting. Returns what poll()
// returns (-1 with errno on failure). A descriptor that poll reports as
// invalid is dropped (watched_drop) and handed to bad().
int watched_poll(void (*bad)(int fd));
// After watched_poll: the descriptor was reported ready.
bool watched_ready(int fd);
// After watched_poll: the descriptor was reported hung up (a terminal
// whose other side has gone).
bool watched_hungup(int fd);
// After watched_poll: calls fn for every ready worker descriptor, in
// descriptor order.
void watched_ready_workers(void (*fn)(int fd));
// Forgets the readiness noted by watched_poll.
void watched_poll_done(void);
// Stops watching fd (bit and array entry cleared; maxactivefd moved down,
// 0 when nothing is left). Safe in the handler; allocates nothing.
void watched_drop(int fd);

// sigio_guard (iosignal.h): SIGIO masked for main-loop changes of what the
// input handler reads.

// Tests: forgets every entry and reader (nothing is closed or freed) and
// empties the set.
void watched_fds_reset(void);
