// The mode 7 private request server: the request and response formats,
// the request table, the intake of one request (process_private) with its
// drop tests, error replies and authentication, and the assembly of a
// reply from fixed-size records (prepare_pkt, more_pkt, flush_pkt,
// req_ack). The handlers live in request_peers.cpp (associations),
// request_sys.cpp (system values, statistics and the request keys),
// request_access.cpp (restrictions, keys and traps) and request_clock.cpp
// (reference clocks); every handler reads its items through req_item and
// answers before process_private returns.
//
// Everything is in network byte order on the wire and is serialised octet
// by octet. Main loop only; one request at a time.
#pragma once

#include <sys/types.h>

#include "interface.h"
#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

struct recvbuf;
struct peer;
struct clock_control_record;
struct clock_debug_record;

// --- sizes
#define REQ_LEN_HDR 8            // header of a request or a response
#define REQ_DATA_LEN 176         // data area of a request (offsets 8..183)
#define REQ_LEN_NOMAC 192        // header, data and the time stamp field
#define REQ_LEN_MAX 216          // largest authenticated request
#define REQ_MAC_LEN 20           // key id and a 16-octet digest
#define RESP_HEADER_SIZE 8
#define RESP_DATA_SIZE 500       // records of one response datagram
#define RESP_MAX_SEQ 127         // last sequence number of a reply
#define INFO_TS_MAXSKEW 10.0     // time stamp of an authenticated request, s

// --- implementation numbers
#define IMPL_UNIV 0
#define IMPL_XNTPD_OLD 2  // IPv4-only record layouts
#define IMPL_XNTPD 3      // IPv6-capable record layouts

// --- error codes (bits 15-12 of the u16 at offset 4)
#define INFO_OKAY 0
#define INFO_ERR_IMPL 1    // implementation number not served
#define INFO_ERR_REQ 2     // request code not implemented
#define INFO_ERR_FMT 3     // format error
#define INFO_ERR_NODATA 4  // nothing to report
#define INFO_ERR_AUTH 7    // permission denied

// --- request codes
#define REQ_PEER_LIST 0
#define REQ_PEER_LIST_SUM 1
#define REQ_PEER_INFO 2
#define REQ_PEER_STATS 3
#define REQ_SYS_INFO 4
#define REQ_SYS_STATS 5
#define REQ_IO_STATS 6
#define REQ_MEM_STATS 7
#define REQ_LOOP_INFO 8
#define REQ_TIMER_STATS 9
#define REQ_CONFIG 10
#define REQ_UNCONFIG 11
#define REQ_SET_SYS_FLAG 12
#define REQ_CLR_SYS_FLAG 13
#define REQ_GET_RESTRICT 16
#define REQ_RESADDFLAGS 17
#define REQ_RESSUBFLAGS 18
#define REQ_UNRESTRICT 19
#define REQ_MON_GETLIST 20
#define REQ_RESET_STATS 21
#define REQ_RESET_PEER 22
#define REQ_REREAD_KEYS 23
#define REQ_TRUSTKEY 26
#define REQ_UNTRUSTKEY 27
#define REQ_AUTHINFO 28
#define REQ_TRAPS 29
#define REQ_ADD_TRAP 30
#define REQ_CLR_TRAP 31
#define REQ_REQUEST_KEY 32
#define REQ_CONTROL_KEY 33
#define REQ_GET_CTLSTATS 34
#define REQ_GET_CLOCKINFO 36
#define REQ_SET_CLKFUDGE 37
#define REQ_GET_KERNEL 38
#define REQ_GET_CLKBUGINFO 39
#define REQ_MON_GETLIST_1 42
#define REQ_IF_STATS 44
#define REQ_IF_RELOAD 45

// --- header bits
#define RESP_BIT 0x80   // octet 0: response
#define MORE_BIT 0x40   // octet 0: more packets follow
#define AUTH_BIT 0x80   // octet 1: authenticated request

// A request as received: the header fields in host order, where its items
// are, and (for an authenticated request, filled by process_private) the
// time stamp and key id found by the tail rule.
struct private_request {
    u_char response;        // octet 0 bit 7
    u_char more;            // octet 0 bit 6
    u_char version;         // octet 0 bits 5-3
    u_char mode;            // octet 0 bits 2-0
    u_char auth;            // octet 1 bit 7
    u_char sequence;        // octet 1 bits 6-0
    u_char implementation;  // octet 2
    u_char request;         // octet 3
    u_char err;             // u16 at 4, bits 15-12
    u_short nitems;         // u16 at 4, bits 11-0
    u_char mbz;             // u16 at 6, bits 15-12
    u_short itemsize;       // u16 at 6, bits 11-0
    const u_char *items;    // nitems x itemsize octets at offset 8 of the datagram
    l_fp tstamp;            // authenticated forms: the 8 octets before the MAC field
    keyid_t keyid;          // ... the first u32 of the MAC field
    size_t maclen;          // ... the MAC field's length
};
// The header of a datagram of at least REQ_LEN_HDR octets.
void private_request_get(const u_char *pkt, private_request *r);

// The header of a response in host order.
struct private_response {
    u_char response;
    u_char more;
    u_char version;
    u_char sequence;        // 0..127
    u_char implementation;
    u_char request;
    u_char err;
    u_short nitems;         // records in this packet
    u_short itemsize;       // record size; 0 in an error or acknowledgement reply
};
// The 8 header octets.
void private_response_put(const private_response &h, u_char out[RESP_HEADER_SIZE]);

// Item i of the request copied into a zeroed buffer of size octets: at most
// the request's item size, and nothing (all zero) when the request declares
// fewer than i + 1 items. So a short item reads with its later fields zero,
// and no handler ever reads octets the request does not declare.
void req_item(const private_request *inpkt, int i, u_char *buf, size_t size);

// --- the request table
typedef void (*request_handler)(sockaddr_u *srcadr, local_interface *inter,
                                const private_request *inpkt);
struct private_request_entry {
    short request_code;    // -1 ends the table
    short needs_auth;      // 1: a valid MAC under the request key
    short sizeofitem;      // item size from implementation 2 clients
    short v6_sizeofitem;   // item size from implementation 3 clients
    request_handler handler;
};
#define NOAUTH 0
#define AUTH 1
extern const private_request_entry ntp_codes[];
extern const private_request_entry univ_codes[];

// The statistics groups that request 21 clears, in table order; the
// table ends with the row of bit 0.
struct reset_action {
    u_int32 flag;
    void (*handler)(void);
};
#define RESET_FLAG_ALLPEERS 0x01
#define RESET_FLAG_IO 0x02
#define RESET_FLAG_SYS 0x04
#define RESET_FLAG_MEM 0x08
#define RESET_FLAG_TIMER 0x10
#define RESET_FLAG_AUTH 0x20
#define RESET_FLAG_CTL 0x40
#define RESET_ALLFLAGS 0x7f
extern const reset_action reset_entries[];

// --- server state kept between requests
extern int client_v6_capable;     // the request came from implementation 3
extern u_int32 info_auth_keyid;   // key of authenticated requests; 0 none
extern u_long auth_timereset;     // current_time of the last key counter reset

// --- entry points
// Start-up, once, before the configuration: no request key, key counters
// never reset.
void init_request(void);
// Serves one mode 7 datagram; mod_okay is 0 for a source restricted
// nomodify. Every reply leaves (xmit_sendpkt) before it returns.
void process_private(struct recvbuf *rbufp, int mod_okay);
// Clears the key table's lookup, not-found, encryption, decryption and
// uncached counters; auth_timereset becomes current_time. Row 0x20 of
// reset_entries and the configuration's "reset auth" call it.
void reset_auth_stats(void);

// --- replies
// A header-only reply with the error code (0: the acknowledgement).
void req_ack(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
             int errcode);
// Starts a reply of records of structsize octets; returns the (zeroed)
// room for the first.
u_char *prepare_pkt(sockaddr_u *srcadr, local_interface *inter, const private_request *pkt,
                    size_t structsize);
// Counts the record just filled; the (zeroed) room for the next one, or
// none when the reply is full (packet 127 is complete).
u_char *more_pkt(void);
// Sends the last packet of the reply; error 4 when no record was counted.
void flush_pkt(void);

// --- calls into other modules; the defaults are the daemon's (tests
// record or fake them)
struct request_calls_t {
    peer *(*peer_config)(sockaddr_u *srcadr, const char *hostname, local_interface *dstadr,
                         int hmode, int version, int minpoll, int maxpoll, int flags,
                         u_int32 ttl, keyid_t key, const char *ident);
    void (*proto_config)(int item, u_long value, double dvalue, sockaddr_u *addr);
    void (*interface_update)(interface_receiver_t receiver, void *data);
    // the clearing functions of reset_entries
    void (*peer_all_reset)(void);
    void (*io_clr_stats)(void);
    void (*proto_clr_stats)(void);
    void (*peer_clr_stats)(void);
    void (*timer_clr_stats)(void);
    void (*reset_auth_stats)(void);
    void (*ctl_clr_stats)(void);
    // the trap requests' local address
    local_interface *(*findinterface)(sockaddr_u *addr);
    // the clock requests: the clock's association, and the clock itself
    peer *(*findexistingpeer)(sockaddr_u *addr, const char *hostname, peer *start, int mode,
                              u_char cast_flags);
    void (*refclock_control)(sockaddr_u *srcadr, const clock_control_record *in,
                             clock_control_record *out);
    void (*refclock_buginfo)(sockaddr_u *srcadr, clock_debug_record *bug);
};
extern request_calls_t request_calls;
extern const request_calls_t request_calls_default;

// Tests: the server state, the keys and the calls back to program start.
void request_reset(void);
