// Receive buffers and their pool.
//
// A receive buffer holds one datagram or one read from a clock device. It
// is lent to one owner at a time: the input handler (inside the SIGIO
// handler) takes it from the free list, fills it and queues it as full; the
// main loop takes it from the full queue, runs its receiver and gives it
// back with freerecvbuf().
//
// Signal context: get_free_recv_buffer(), add_full_recv_buffer() and
// freerecvbuf() may be called from the input handler; they never allocate
// and never log there (messages are counted and logged later by
// drain_sigio_messages(), iosignal.h). Everything else runs on the main
// line with SIGIO blocked. The pool grows only in get_full_recv_buffer(),
// which the main loop calls after every wake-up, also when no full buffer
// is queued, so that a shortfall of the handler is made good.
#pragma once

#include "gen_fifo.h"
#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

struct peer;
struct local_interface;

// Data area: an NTP packet with its largest extension-field and MAC space.
constexpr int RX_BUFF_SIZE = 48 + 2048 + 24; // 2120

struct recvbuf {
    recvbuf *link;                  // free list / full queue; null when lent out
    union {
        sockaddr_u recv_srcadr;     // datagrams: the sender
        struct peer *recv_peer;     // device input: the clock's association
    };
    struct local_interface *dstadr; // arrival interface; null for devices
    int fd;                         // descriptor read from
    l_fp recv_time;                 // arrival time (one reading per SIGIO)
    void (*receiver)(recvbuf *);    // called by the main loop
    int recv_length;                // octets in recv_buffer
    alignas(8) u_char recv_buffer[RX_BUFF_SIZE]; // the received octets
    int used;                       // 1 while lent out, 0 in the pool
};

// Pool state. The free list, the full queue and their three counts are
// changed by the input handler and by the main line; the main line touches
// them only with SIGIO blocked (the counters' readers below block it too).
extern recvbuf *free_recv_list;          // free buffers, last in first out
extern gen_fifo<recvbuf> full_recv_fifo; // filled buffers, oldest first
extern unsigned long free_recvbufs;      // buffers on the free list
extern unsigned long full_recvbufs;      // buffers in the full queue
extern unsigned long buffer_shortfall;   // free-buffer requests that found none
// Main line only.
extern unsigned long total_recvbufs;     // buffers ever allocated
extern unsigned long lowater_adds;       // allocation rounds

// Zeroes the counters, allocates n buffers (plus any shortfall) and
// registers uninit_recvbuff() to run at exit.
void init_recvbuff(int n);
// Frees every queued and free buffer (lent-out ones are not freed), with
// SIGIO blocked for good: it runs at exit, and a handler taking buffers
// from the lists it frees would use freed memory.
void uninit_recvbuff(void);

// Takes a free buffer, zeroed with used = 1; null (and one more shortfall)
// when the list is empty. Never allocates.
recvbuf *get_free_recv_buffer(void);
// Gives a lent-out buffer back. A buffer not lent out (used != 1) is a
// broken contract (INSIST) and never enters the free list twice.
void freerecvbuf(recvbuf *rb);
// Queues a filled buffer at the tail of the full queue.
void add_full_recv_buffer(recvbuf *rb);
// Main line: grows the pool by 5 plus the shortfall when the free list is
// empty or a shortfall is noted, then takes the oldest full buffer (or null).
recvbuf *get_full_recv_buffer(void);
// TRUE when a full buffer is queued. Main line with SIGIO blocked, or
// while the input handler holds its input (it then adds nothing).
int has_full_recv_buffer(void);
// Returns every queued full buffer read from fd to the free list, keeping
// the order of the others, and likewise the buffers of fd in the main
// loop's registered batch (their slots become null). Runs with SIGIO
// blocked.
void purge_recv_buffers_for_fd(int fd);

// The main loop's batch: the buffers it has taken from the full queue and
// not yet handed to their receivers (a slot is null once its buffer runs or
// is purged). Registered while the batch runs, (nullptr, 0) after; main
// line only, with SIGIO blocked.
void set_recv_batch(recvbuf **slots, int count);

// Counters for the management servers (read with SIGIO blocked).
unsigned long free_recvbuffs(void);
unsigned long full_recvbuffs(void);
unsigned long total_recvbuffs(void);
unsigned long lowater_additions(void);

// Tests: frees every buffer the pool knows and clears all pool state.
void reset_recvbuff(void);
