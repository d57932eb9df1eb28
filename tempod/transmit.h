// What the daemon sends on its own behalf: the per-association poll
// (transmit, from the one-second timer), an association's packets
// (peer_xmit), pool solicitations (pool_xmit, pool_name_resolved), the
// replies to requests without an association (fast_xmit), the poll
// schedule (poll_update) and dropping an Autokey key list (key_expire).
// Every datagram leaves through xmit_sendpkt, a seam in front of the
// socket layer's sendpkt that tests (and the simulation) replace.
#pragma once

#include <netdb.h>

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

struct peer;
struct recvbuf;
struct local_interface;

// Time taken to authenticate and send the last server reply with a MAC.
extern l_fp sys_authdelay;

// The send seam: the socket layer's sendpkt by default.
typedef void (*sendpkt_fn)(sockaddr_u *dest, local_interface *src, int ttl, const void *pkt,
                           int len);
extern sendpkt_fn xmit_sendpkt;
// Installs fn (null: back to sendpkt); returns the previous one.
sendpkt_fn set_xmit_sendpkt(sendpkt_fn fn);

// Poll of one association (the timer calls it when next_poll has come).
void transmit(struct peer *p);
// Sets hpoll from the requested exponent and schedules next_poll.
void poll_update(struct peer *p, u_char mpoll);
// Builds and sends one packet of the association.
void peer_xmit(struct peer *p);
// Reply to a packet without an association: mode 1, 2 or 4; xkeyid 0 with
// a MAC gives a crypto-NAK; the kod bit (0x400) of flags a "RATE" kiss.
void fast_xmit(struct recvbuf *rbufp, int xmode, keyid_t xkeyid, int flags);
// Solicits the next pool server, or starts the pool name lookup.
void pool_xmit(struct peer *pool);
// Completion of the pool lookup (context: the association id).
void pool_name_resolved(int rescode, int gai_errno, void *context, const char *name,
                        const char *service, const struct addrinfo *hints,
                        const struct addrinfo *res);
// Drops the association's Autokey key list.
void key_expire(struct peer *p);

// Tests: sys_authdelay and the seam back to the start.
void transmit_reset(void);
