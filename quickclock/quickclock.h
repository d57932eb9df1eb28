// quickclock, the one-shot client: resolves the names it is given, sends one
// NTP request to every usable address, prints one line per valid reply, may
// step or slew the clock once, and ends when nothing is pending, when the
// first time was derived (unless told to wait) or when the time-out has
// passed since the start.
//
// Single-threaded: all work runs in callbacks of one libevent loop (socket
// readiness and time-outs, the transmit timer, worker responses). Each name
// is looked up in a worker child of its own (worker.h, resolver.h).
#pragma once

#include <event2/event.h>
#include <netdb.h>
#include <sys/time.h>

#include "ntp_types.h"
#include "qc_crypto.h"
#include "sockaddr.h"

#define QC_PKT_BUF 76        // the request buffer: header, key id, digest
#define QC_RBUF 1500         // receive buffer
#define QC_MODE_CLIENT 3
#define QC_MODE_SERVER 4
#define QC_MODE_BROADCAST 5
#define QC_EXIT_SOFTWARE 70  // wrong event library, or neither -S nor -s
#define QC_EXIT_USAGE 64     // no host given

// lookup_ctx flags
#define CTX_BCST 0x0001      // a -b name
#define CTX_UCST 0x0002      // a unicast name
#define CTX_CONC 0x0004      // a -c name (carried, not consulted)

// One host name being looked up; the name is kept behind the record.
struct lookup_ctx {
    char *name;
    int flags;
    int key_id;              // -1: no key
    struct timeval timeout;
    key_entry *key;
};

// One resolved address that gets a request.
struct sent_pkt {
    sent_pkt *link;
    lookup_ctx *dctx;
    sockaddr_u addr;         // port 123
    time_t stime;            // Unix seconds of the send; 0 until sent
    int done;                // answered or timed out
    u_char x_pkt[QC_PKT_BUF];  // what was sent (its first 76 octets)
};

// One queued transmission.
struct xmt_ctx {
    xmt_ctx *link;
    int sock;
    time_t sched;            // whole seconds of the loop's cached clock
    sent_pkt *spkt;
};

// Program state.
extern int sock4, sock6;
extern struct event_base *base;
extern struct event *ev_sock4, *ev_sock6;
extern struct event *ev_xmt_timer;
extern struct event *ev_worker_timeout;
extern int n_pending_dns;
extern int n_pending_ntp;
extern int time_derived;
extern int time_adjusted;
extern int shutting_down;
extern int response_timeout;
extern struct timeval response_tv;
extern struct timeval wakeup_tv;
extern struct timeval gap;
extern struct timeval start_tv;
extern int ntpver;
extern double steplimit;
extern int ai_fam_pref;
extern sent_pkt *fam_listheads[2];   // IPv4, IPv6; newest first
extern xmt_ctx *xmt_q;               // ascending by scheduled time

// Start-up and the loop; the exit status.
int quickclock_main(int argc, char **argv, const char *sntpVersion);
// The -g value (milliseconds) as the gap's microseconds, 0 to 999999.
long gap_usec(long milliseconds);

// Sockets, lookups, the transmit queue.
void open_sockets(void);
void handle_lookup(const char *name, int flags);
void quickclock_name_resolved(int rescode, int gai_errno, void *context, const char *name,
                              const char *service, const struct addrinfo *hints,
                              const struct addrinfo *addr);
void queue_xmt(int sock, lookup_ctx *dctx, sent_pkt *spkt, u_int spkt_idx);
void xmt_timer_cb(evutil_socket_t fd, short what, void *ctx);
void xmt(xmt_ctx *xctx);
void sock_cb(evutil_socket_t fd, short what, void *ptr);
int recvdata(int rsock, sockaddr_u *sender, void *rdata, int rdata_len);
int sendpkt(int rsock, const sockaddr_u *dest, const void *pkt, int len);
void timeout_queries(void);
void timeout_query(sent_pkt *spkt);
void dec_pending_ntp(const char *name, const sockaddr_u *server);
int check_kod(const struct addrinfo *ai);
void check_exit_conditions(void);

// Packets.
int generate_pkt(u_char *x_pkt, const struct timeval *tv_xmt, int key_id, const key_entry *pkey);
void set_li_vn_mode(u_char *spkt, int leap, int version, int mode);
// Validation of a reply: its length, or -1 (server unusable), -2 (packet
// unusable), -3 (not authentic), -4 (kiss "DENY" or "RSTR"), -5 ("RATE").
int process_pkt(const u_char *rpkt, const sockaddr_u *sender, int pkt_len, int mode,
                const u_char *spkt, const char *func_name);
int handle_pkt(int rpktl, const u_char *rpkt, const sockaddr_u *host, const char *hostname);
void offset_calculation(const u_char *rpkt, int rpktl, const struct timeval *tv_dst,
                        double *offset, double *precision, double *synch_distance);
int set_time(double offset);

// The cached time of the loop (the system time outside it).
void gettimeofday_cached(struct event_base *b, struct timeval *tv);
int libevent_version_ok(void);
void quickclock_libevent_log_cb(int severity, const char *msg);

// Worker hooks.
void quickclock_addremove_fd(int fd, int is_pipe, int remove_it);
void worker_resp_cb(evutil_socket_t fd, short what, void *ctx);
void worker_timeout(evutil_socket_t fd, short what, void *ctx);

// The -a key id, or -1 when authentication is not asked for.
long qc_auth_keyid(void);

// Tests: every record freed, every global back to its start (the event
// base is left to its owner).
void quickclock_reset(void);
