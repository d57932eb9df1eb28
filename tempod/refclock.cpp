// Reference clocks without drivers: every request for a clock fails or
// finds nothing.
#include "refclock.h"

#include "logging.h"
#include "ntp_io.h"
#include "recvbuf.h"
#include "peer.h"
#include "socktoa.h"

// No driver is built in.
refclock_driver *const refclock_conf[] = {nullptr};
const u_char num_refclock_conf = 0;

// An IPv4 address in 127.127.0.0/16.
static bool is_refclock_addr(const sockaddr_u *addr) {
    return AF(addr) == AF_INET && (SRCADR(addr) & 0xffff0000) == 0x7f7f0000;
}

void init_refclock(void) {
    for (u_int i = 0; i < num_refclock_conf; i++)
        if (refclock_conf[i] != nullptr && refclock_conf[i]->clock_init != nullptr)
            refclock_conf[i]->clock_init();
}

int refclock_newpeer(struct peer *p) {
    if (!is_refclock_addr(&p->srcadr)) {
        msyslog(LOG_ERR, "refclock_newpeer: clock address %s invalid", socktoa(&p->srcadr));
        return 0;
    }
    u_int clktype = (SRCADR(&p->srcadr) >> 8) & 0xff;
    if (clktype >= num_refclock_conf || refclock_conf[clktype] == nullptr ||
        refclock_conf[clktype]->clock_start == nullptr) {
        msyslog(LOG_ERR, "refclock_newpeer: clock type %d invalid\n", clktype);
        return 0;
    }
    return 0;  // not reached: the table is empty
}

void refclock_unpeer(struct peer *p) { (void)p; }

void refclock_transmit(struct peer *p) { (void)p; }

void refclock_timer(struct peer *p) { (void)p; }

void refclock_control(sockaddr_u *srcadr, const clock_control_record *in,
                      clock_control_record *out) {
    (void)srcadr;
    (void)in;
    (void)out;
}

void refclock_buginfo(sockaddr_u *srcadr, clock_debug_record *out) {
    (void)srcadr;
    (void)out;
}

// Main loop: the filter of the buffer's device, then its receive routine.
static void refclock_filter_then_recv(recvbuf *rb) {
    clock_io *rp = refio;
    while (rp != nullptr && !(rp->fd == rb->fd && rp->srcclock == rb->recv_peer))
        rp = rp->next;
    if (rp == nullptr || rp->io_input == nullptr || rp->clock_recv == nullptr)
        return;  // closed meanwhile
    if ((*rp->io_input)(rb) == 0)
        return;  // consumed
    (*rp->clock_recv)(rb);
}

int indicate_refclock_packet(struct clock_io *rio, struct recvbuf *rb) {
    rb->receiver = rio->io_input != nullptr ? refclock_filter_then_recv : rio->clock_recv;
    add_full_recv_buffer(rb);
    return 0;
}
