// Watched descriptors, the descriptor list and the asynchronous readers.
#include "watched_fds.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "alloc.h"
#include "exit_hook.h"
#include "iosignal.h"
#include "logging.h"
#include "recvbuf.h"

fd_bitmap activefds;
int maxactivefd;
fd_entry *fd_list;
asyncio_reader *asyncio_reader_list;

// Read by the handler; written by the main line with SIGIO blocked.
static fd_bitmap worker_fds; // announced through addremove_io_fd
// Handler only (the main line clears them with SIGIO blocked in the reset).
static fd_bitmap ready_fds;  // set by watched_poll, cleared by watched_poll_done
static fd_bitmap hup_fds;    // the same, for POLLHUP
// The array the handler polls (and whose entries it clears); only the main
// loop rebuilds it, with SIGIO masked. It is destroyed at exit, after
// lib_exit has blocked SIGIO for good.
static std::vector<struct pollfd> pollset;

static void bit_set(fd_bitmap *s, int fd) { s->words[fd >> 6] |= 1ULL << (fd & 63); }
static void bit_clr(fd_bitmap *s, int fd) { s->words[fd >> 6] &= ~(1ULL << (fd & 63)); }

// Highest member of activefds below `below`, or 0 when there is none.
static int highest_below(int below)
{
    if (below <= 0)
        return 0;
    int fd = below - 1;
    int w = fd >> 6;
    unsigned long long word = activefds.words[w];
    int shift = fd & 63;
    if (shift != 63)
        word &= (1ULL << (shift + 1)) - 1;
    for (;;) {
        if (word != 0)
            return w * 64 + 63 - __builtin_clzll(word);
        if (w == 0)
            return 0;
        word = activefds.words[--w];
    }
}


static void rebuild_pollset(void)
{
    pollset.clear();
    int words = maxactivefd / 64 + 1;
    for (int w = 0; w < words; w++) {
        unsigned long long word = activefds.words[w];
        while (word != 0) {
            int b = __builtin_ctzll(word);
            word &= word - 1;
            pollset.push_back(pollfd{w * 64 + b, POLLIN, 0});
        }
    }
}

void maintain_activefds(int fd, int remove_it)
{
    if (fd < 0 || fd >= ACTIVEFDS_SIZE) {
        msyslog(LOG_ERR, "Too many sockets in use, FD_SETSIZE %d exceeded by fd %d",
                ACTIVEFDS_SIZE, fd);
        lib_exit(1);
    }
    if (sigio_handler_active) {
        // Not done by the daemon itself; kept allocation-free all the same:
        // an addition reaches the poll array at the next change on the
        // main loop.
        if (remove_it)
            watched_drop(fd);
        else {
            bit_set(&activefds, fd);
            if (fd > maxactivefd)
                maxactivefd = fd;
        }
        return;
    }
    sigio_guard masked;
    if (!remove_it) {
        bit_set(&activefds, fd);
        if (fd > maxactivefd)
            maxactivefd = fd;
    } else {
        bit_clr(&activefds, fd);
        if (maxactivefd != 0 && fd == maxactivefd)
            maxactivefd = highest_below(fd);
    }
    rebuild_pollset();
}

void clear_activefds(void)
{
    sigio_guard masked;
    std::memset(&activefds, 0, sizeof(activefds));
    maxactivefd = 0;
    rebuild_pollset();
}

void add_fd_to_list(int fd, int type)
{
    fd_entry *e = static_cast<fd_entry *>(emalloc(sizeof(*e)));
    e->fd = fd;
    e->type = type;
    {
        sigio_guard masked;
        e->link = fd_list;
        fd_list = e;
    }
    maintain_activefds(fd, 0);
}

void close_and_delete_fd_from_list(int fd)
{
    fd_entry *e;
    {
        sigio_guard masked;
        fd_entry **pp = &fd_list;
        while (*pp != nullptr && (*pp)->fd != fd)
            pp = &(*pp)->link;
        e = *pp;
        if (e == nullptr)
            return;
        *pp = e->link;
    }
    switch (e->type) {
    case FD_TYPE_SOCKET:
    case FD_TYPE_FILE:
        break;
    default:
        msyslog(LOG_ERR, "internal error - illegal descriptor type %d - EXITING", e->type);
        lib_exit(1);
    }
    free(e);
    // Closed, unwatched and its waiting buffers returned in one step: the
    // handler never polls a closed (or reused) number, and no buffer read
    // from it reaches a receiver after its owner (an interface record, a
    // clock) may have been freed.
    sigio_guard masked;
    purge_recv_buffers_for_fd(fd);
    close(fd);
    maintain_activefds(fd, 1);
}

asyncio_reader *new_asyncio_reader(void)
{
    asyncio_reader *r =
        static_cast<asyncio_reader *>(ereallocz(nullptr, sizeof(asyncio_reader), 0, 1));
    r->fd = -1;
    return r;
}

void delete_asyncio_reader(asyncio_reader *reader)
{
    free(reader);
}

void add_asyncio_reader(asyncio_reader *reader, int type)
{
    {
        sigio_guard masked;
        reader->link = asyncio_reader_list;
        asyncio_reader_list = reader;
    }
    add_fd_to_list(reader->fd, type);
}

void remove_asyncio_reader(asyncio_reader *reader)
{
    {
        sigio_guard masked;
        asyncio_reader **pp = &asyncio_reader_list;
        while (*pp != nullptr && *pp != reader)
            pp = &(*pp)->link;
        if (*pp != nullptr)
            *pp = reader->link;
        reader->link = nullptr;
    }
    if (reader->fd != -1)
        close_and_delete_fd_from_list(reader->fd);
    reader->fd = -1;
}

void tempod_addremove_io_fd(int fd, int is_pipe, int remove_it)
{
    (void)is_pipe;
    init_socket_sig(fd);
    if (fd >= 0 && fd < ACTIVEFDS_SIZE) {
        sigio_guard masked;
        if (remove_it)
            bit_clr(&worker_fds, fd);
        else
            bit_set(&worker_fds, fd);
    }
    maintain_activefds(fd, remove_it);
}

bool is_worker_fd(int fd)
{
    return fd >= 0 && fd < ACTIVEFDS_SIZE && fd_isset(&worker_fds, fd);
}

char *fdbits(int count, const fd_bitmap *set)
{
    static char buffer[256 + 1];
    char *p = buffer;
    if (count > 255)
        count = 255;
    for (int fd = count; fd >= 0; fd--)
        *p++ = fd_isset(set, fd) ? '#' : '-';
    *p = '\0';
    return buffer;
}

// --- signal context

int watched_poll(void (*bad)(int fd))
{
    int n = static_cast<int>(pollset.size());
    int rc = poll(pollset.data(), static_cast<nfds_t>(n), 0);
    if (rc <= 0)
        return rc;
    for (int i = 0; i < n; i++) {
        struct pollfd *p = &pollset[i];
        if (p->fd < 0 || p->revents == 0)
            continue;
        if (p->revents & POLLNVAL) {
            int fd = p->fd;
            watched_drop(fd);
            if (bad != nullptr)
                bad(fd);
            continue;
        }
        bit_set(&ready_fds, p->fd);
        if (p->revents & POLLHUP)
            bit_set(&hup_fds, p->fd);
    }
    return rc;
}

bool watched_ready(int fd)
{
    return fd >= 0 && fd < ACTIVEFDS_SIZE && fd_isset(&ready_fds, fd);
}

bool watched_hungup(int fd)
{
    return fd >= 0 && fd < ACTIVEFDS_SIZE && fd_isset(&hup_fds, fd);
}

void watched_ready_workers(void (*fn)(int fd))
{
    for (const struct pollfd &p : pollset)
        if (p.fd >= 0 && fd_isset(&ready_fds, p.fd) && fd_isset(&worker_fds, p.fd))
            fn(p.fd);
}

void watched_poll_done(void)
{
    for (struct pollfd &p : pollset) {
        if (p.fd >= 0) {
            bit_clr(&ready_fds, p.fd);
            bit_clr(&hup_fds, p.fd);
        }
        p.revents = 0;
    }
}

void watched_drop(int fd)
{
    if (fd < 0 || fd >= ACTIVEFDS_SIZE)
        return;
    bit_clr(&activefds, fd);
    bit_clr(&ready_fds, fd);
    bit_clr(&hup_fds, fd);
    for (struct pollfd &p : pollset)
        if (p.fd == fd)
            p.fd = -1;
    if (fd == maxactivefd)
        maxactivefd = highest_below(fd);
}

void watched_fds_reset(void)
{
    sigio_guard masked;
    std::memset(&activefds, 0, sizeof(activefds));
    std::memset(&worker_fds, 0, sizeof(worker_fds));
    std::memset(&ready_fds, 0, sizeof(ready_fds));
    std::memset(&hup_fds, 0, sizeof(hup_fds));
    maxactivefd = 0;
    fd_list = nullptr;
    asyncio_reader_list = nullptr;
    pollset.clear();
    pollset.shrink_to_fit();
}
