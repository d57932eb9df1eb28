// Asynchronous name resolver on the worker child (worker.h).
//
// getaddrinfo_sometime() queues a lookup and returns at once; the
// completion runs later on the main loop. Temporary failures are retried
// after 2, 4, 8, ... up to 64 s; lookups sharing a resolver context are
// spaced by its next DNS time slot. The worker re-reads the resolver
// configuration at most once a minute (never for the first lookup), and a
// SIGHUP (interrupt_worker_sleep) cuts a time-slot wait short.
//
// Bodies (host byte order, after the 40-octet worker header):
//   blocking_gai_req  120 octets + node + service (texts with their zeros)
//     0 octets 8 | 8 dns_ctx 4 | 16 scheduled 8 | 24 earliest 8 |
//     32 hints 48 (struct addrinfo) | 80 retry 4 | 88 callback 8 |
//     96 context 8 | 104 nodesize 8 | 112 servsize 8 | 120 texts
//   blocking_gai_resp 24 octets + count x (48 + 32) + names
//     0 octets 8 | 8 error 4 | 12 retry 4 | 16 gai_errno 4 | 20 ai_count 4 |
//     24 records (ai_canonname = position in the name area, -1 for none),
//     then one 32-octet address slot per record, then the names
//   blocking_gni_req  112 octets
//     0 octets 8 | 8 dns_ctx 4 | 16 scheduled 8 | 24 earliest 8 | 32 retry 4 |
//     40 hostoctets 8 | 48 servoctets 8 | 56 flags 4 | 64 callback 8 |
//     72 context 8 | 80 socket address 32
//   blocking_gni_resp 40 octets + host + service
//     0 octets 8 | 8 error 4 | 12 gni_errno 4 | 16 retry 4 |
//     24 hostoctets 8 | 32 servoctets 8 | 40 texts
#pragma once

#include <cstddef>
#include <netdb.h>
#include <sys/types.h>

#include "ntp_types.h"
#include "sockaddr.h"
#include "worker.h"

constexpr size_t BLOCKING_GAI_REQ_SIZE = 120;
constexpr size_t BLOCKING_GAI_RESP_SIZE = 24;
constexpr size_t BLOCKING_GNI_REQ_SIZE = 112;
constexpr size_t BLOCKING_GNI_RESP_SIZE = 40;
constexpr int INITIAL_DNS_RETRY = 2;
constexpr int MAX_DNS_RETRY = 64;

// Completion of a name lookup: (result code, errno for EAI_SYSTEM, context,
// node, service, hints, address list or null). The list lives only until
// the callback returns; keep a copy_addrinfo_list_impl() copy.
typedef void (*gai_sometime_callback)(int rescode, int gai_errno, void *context,
                                      const char *name, const char *service,
                                      const struct addrinfo *hints,
                                      const struct addrinfo *res);
// Completion of an address lookup: (result code, errno, address, flags,
// host or null, service or null, context).
typedef void (*gni_sometime_callback)(int rescode, int gni_errno, sockaddr_u *psau,
                                      int flags, const char *host,
                                      const char *service, void *context);

// Queues a lookup of node (required) and service with hints (length,
// address, name and next empty) and a first retry interval (0: never
// retry). 0, or -1 with errno EFAULT ("unable to queue getaddrinfo
// request"), also for texts too long for one request.
int getaddrinfo_sometime(const char *node, const char *service,
                         const struct addrinfo *hints, int retry,
                         gai_sometime_callback callback, void *context);
// The same for an address; retries start at 2 s.
int getnameinfo_sometime(sockaddr_u *psau, size_t hostoctets, size_t servoctets,
                         int flags, gni_sometime_callback callback, void *context);

// One zero-filled block with copies of the records, their addresses and
// names, linked within the block; release with free().
struct addrinfo *copy_addrinfo_list_impl(const struct addrinfo *src);

// Worker side (the child's request loop): do the lookup and answer; 0, or
// -1 when the answer could not be sent.
int blocking_getaddrinfo(blocking_child *c, const blocking_pipe_header *req,
                         const u_char *body);
int blocking_getnameinfo(blocking_child *c, const blocking_pipe_header *req,
                         const u_char *body);

// Parent side completion of every getaddrinfo_sometime request.
void getaddrinfo_sometime_complete(blocking_work_req rtype, void *context,
                                   size_t respsize, void *resp);
// Whether a resolver result is worth another try.
int should_retry_dns(int rescode, int res_errno);

// Parent-side resolver contexts.
struct dnschild_ctx {
    time_t next_dns_timeslot; // earliest time of the next lookup
};
extern dnschild_ctx **dnschild_contexts;
extern size_t dnschild_contexts_alloc; // grows by 20

// Worker-side resolver contexts.
struct dnsworker_ctx {
    blocking_child *c;
    time_t ignore_scheduled_before; // lookups scheduled before it do not wait
    time_t next_res_init;           // next time res_init() may run
};
extern dnsworker_ctx **dnsworker_contexts;
extern size_t dnsworker_contexts_alloc; // multiple of 4

extern int resolver_again_seen; // EAI_AGAIN was seen once in this process

// Test seams: the worker's resolver calls.
struct resolver_seams {
    int (*getaddrinfo)(const char *node, const char *service,
                       const struct addrinfo *hints, struct addrinfo **res);
    void (*freeaddrinfo)(struct addrinfo *res);
    int (*getnameinfo)(const struct sockaddr *sa, socklen_t salen, char *host,
                       socklen_t hostlen, char *serv, socklen_t servlen, int flags);
    int (*resinit)(void);
};
extern resolver_seams resolver_seam;
void reset_resolver_seams(void);

// Tests: frees the contexts and clears the module's state.
void reset_resolver(void);
