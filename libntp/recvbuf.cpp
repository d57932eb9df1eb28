// Receive buffer pool: a last-in first-out free list and a queue of full
// buffers. See recvbuf.h for who may call what from the SIGIO handler.
#include "recvbuf.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <vector>

#include "alloc.h"
#include "cmn_assert.h"
#include "exit_hook.h"
#include "iosignal.h"
#include "logging.h"

// Lends zeroed receive buffers and collects the filled ones in order of arrival. A buffer moves
// from get_free_recv_buffer() through add_full_recv_buffer() and get_full_recv_buffer() back to
// freerecvbuf(), and the counters follow each move. The link field serves both lists, so a buffer
// can be on one of them at a time. all_buffers also remembers the lent-out ones, which neither
// list can reach.
recvbuf *free_recv_list;
gen_fifo<recvbuf> full_recv_fifo;
unsigned long free_recvbufs;
unsigned long full_recvbufs;
unsigned long total_recvbufs;
unsigned long lowater_adds;
unsigned long buffer_shortfall;

// Stays set through reset_recvbuff(), so repeated initialisation registers the exit handler once.
static bool uninit_registered;
// The main loop's registered batch (set_recv_batch).
static recvbuf **batch_slots;
static int batch_count;
// Every buffer ever allocated, for reset_recvbuff() (main line only).
static std::vector<recvbuf *> all_buffers;

void gen_fifo_require_failed(int line, const char *cond)
{
    cmn_assertion_failed("recvbuff", line, CMN_ASSERTIONTYPE_REQUIRE, cond);
}

static void push_free(recvbuf *rb)
{
    rb->link = free_recv_list;
    free_recv_list = rb;
    free_recvbufs++;
}

// Allocates n buffers plus the shortfall; main line only.
static void create_buffers(int n)
{
    // With n = 5 and a shortfall of 3, eight buffers are made; a negative n counts as zero.
    unsigned long count = (n > 0 ? static_cast<unsigned long>(n) : 0) + buffer_shortfall;
    buffer_shortfall = 0;
    for (unsigned long i = 0; i < count; i++) {
        auto *rb = static_cast<recvbuf *>(emalloc_zero(sizeof(recvbuf)));
        all_buffers.push_back(rb);
        push_free(rb);
        total_recvbufs++;
    }
    lowater_adds++;
}

void init_recvbuff(int n)
{
    // The counters are cleared first because create_buffers() adds to them. The shortfall is left
    // for it to consume.
    total_recvbufs = 0;
    free_recvbufs = 0;
    lowater_adds = 0;
    full_recvbufs = 0;
    create_buffers(n);
    if (!uninit_registered) {
        atexit(uninit_recvbuff);
        uninit_registered = true;
    }
}

static void forget_buffer(recvbuf *rb)
{
    for (auto &p : all_buffers)
        if (p == rb) {
            // Fills the hole with the last entry; the order of all_buffers carries no meaning.
            p = all_buffers.back();
            all_buffers.pop_back();
            break;
        }
    free(rb);
}

void uninit_recvbuff(void)
{
    block_loop_signals_for_exit();
    recvbuf *rb;
    while ((rb = gen_fifo_take_head(&full_recv_fifo)) != nullptr) {
        full_recvbufs--;
        forget_buffer(rb);
    }
    while ((rb = free_recv_list) != nullptr) {
        // The link must be read before forget_buffer() releases the memory.
        free_recv_list = rb->link;
        free_recvbufs--;
        forget_buffer(rb);
    }
}

recvbuf *get_free_recv_buffer(void)
{
    recvbuf *rb = free_recv_list;
    if (rb == nullptr) {
        buffer_shortfall++;
        return nullptr;
    }
    // Unlink before the memset, which wipes the link.
    free_recv_list = rb->link;
    free_recvbufs--;
    std::memset(static_cast<void *>(rb), 0, sizeof(*rb));
    rb->used = 1;
    return rb;
}

void freerecvbuf(recvbuf *rb)
{
    if (rb == nullptr) {
        sigio_report(SIGIO_MSG_FREE_NULL);
        return;
    }
    // A buffer that is not lent out is a broken contract: pushing it again
    // would let two owners share it later.
    if (rb->used != 1) {
        // The message shows used - 1, so a buffer already in the pool is reported as -1.
        if (!sigio_handler_active)
            msyslog(LOG_ERR, "******** freerecvbuff non-zero usage: %d *******",
                    rb->used - 1);
        INSIST(rb->used == 1);
    }
    rb->used = 0;
    push_free(rb);
}

void add_full_recv_buffer(recvbuf *rb)
{
    if (rb == nullptr) {
        sigio_report(SIGIO_MSG_ADD_FULL_NULL);
        return;
    }
    gen_fifo_append(&full_recv_fifo, rb);
    full_recvbufs++;
}

recvbuf *get_full_recv_buffer(void)
{
    // Growing comes before the take, so the handler finds free buffers again while the main loop
    // works on this one.
    if (free_recv_list == nullptr || buffer_shortfall > 0)
        create_buffers(5);
    recvbuf *rb = gen_fifo_take_head(&full_recv_fifo);
    if (rb != nullptr)
        full_recvbufs--;
    return rb;
}

int has_full_recv_buffer(void)
{
    return full_recv_fifo.phead != nullptr ? TRUE : FALSE;
}

void purge_recv_buffers_for_fd(int fd)
{
    recvbuf *next;
    for (recvbuf *rbufp = full_recv_fifo.phead; rbufp != nullptr; rbufp = next) {
        // Saved first, because freerecvbuf() reuses the link for the free list.
        next = rbufp->link;
        if (rbufp->fd != fd)
            continue;
        recvbuf *punlinked = gen_fifo_unlink(&full_recv_fifo, rbufp);
        INSIST(punlinked == rbufp);
        full_recvbufs--;
        freerecvbuf(rbufp);
    }
    for (int i = 0; i < batch_count; i++) {
        recvbuf *rb = batch_slots[i];
        if (rb != nullptr && rb->fd == fd) {
            // The slot is cleared so that the main loop does not run a buffer that is back in the
            // pool.
            batch_slots[i] = nullptr;
            freerecvbuf(rb);
        }
    }
}

void set_recv_batch(recvbuf **slots, int count)
{
    batch_slots = slots;
    // A null array forces a count of zero, which keeps the purge loop from reading it.
    batch_count = slots != nullptr ? count : 0;
}

unsigned long free_recvbuffs(void)
{
    sigio_guard masked;
    return free_recvbufs;
}
unsigned long full_recvbuffs(void)
{
    sigio_guard masked;
    return full_recvbufs;
}
// Needs no guard: the input handler does not change this counter.
unsigned long total_recvbuffs(void) { return total_recvbufs; }
unsigned long lowater_additions(void) { return lowater_adds; }

void reset_recvbuff(void)
{
    // Frees lent-out buffers too, so no pointer to a buffer may be used afterwards.
    for (recvbuf *rb : all_buffers)
        free(rb);
    all_buffers.clear();
    free_recv_list = nullptr;
    full_recv_fifo = gen_fifo<recvbuf>{};
    batch_slots = nullptr;
    batch_count = 0;
    free_recvbufs = 0;
    full_recvbufs = 0;
    total_recvbufs = 0;
    lowater_adds = 0;
    buffer_shortfall = 0;
}
