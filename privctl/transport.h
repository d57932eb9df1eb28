// privctl's mode 7 transport: the open host, one request with an optional
// MAC, the reassembly of the response packets into one array of items of
// one size, the fallbacks for older servers, the texts of the result codes,
// and addresses as display texts.
//
// Result codes of a query: 0 success; 1-15 the server's error code (1
// implementation incompatible, 2 request not implemented, 3 format error, 4
// no data, 7 permission denied); 16 incomplete; 17 nothing received; -1 a
// local failure (no host, socket error, an interrupted wait); REQ_REFUSED
// when sendrequest sent nothing (no key, no password, MAC mismatch), which
// is never taken for a server's error.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/time.h>

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

// Request codes: the displays' and the configuration requests'.
enum : int {
    REQ_PEER_LIST = 0,
    REQ_PEER_LIST_SUM = 1,
    REQ_PEER_INFO = 2,
    REQ_PEER_STATS = 3,
    REQ_SYS_INFO = 4,
    REQ_SYS_STATS = 5,
    REQ_IO_STATS = 6,
    REQ_MEM_STATS = 7,
    REQ_LOOP_INFO = 8,
    REQ_TIMER_STATS = 9,
    REQ_CONFIG = 10,
    REQ_UNCONFIG = 11,
    REQ_SET_SYS_FLAG = 12,
    REQ_CLR_SYS_FLAG = 13,
    REQ_GET_RESTRICT = 16,
    REQ_RESADDFLAGS = 17,   // restrict
    REQ_RESSUBFLAGS = 18,   // unrestrict
    REQ_UNRESTRICT = 19,    // delrestrict: the entry goes
    REQ_MON_GETLIST = 20,
    REQ_RESET_STATS = 21,
    REQ_RESET_PEER = 22,
    REQ_REREAD_KEYS = 23,
    REQ_TRUSTKEY = 26,
    REQ_UNTRUSTKEY = 27,
    REQ_AUTHINFO = 28,
    REQ_GET_TRAPS = 29,
    REQ_ADD_TRAP = 30,
    REQ_CLR_TRAP = 31,
    REQ_REQUEST_KEY = 32,
    REQ_CONTROL_KEY = 33,
    REQ_GET_CTLSTATS = 34,
    REQ_GET_CLOCKINFO = 36,
    REQ_SET_CLKFUDGE = 37,
    REQ_GET_KERNEL = 38,
    REQ_GET_CLKBUGINFO = 39,
    REQ_MON_GETLIST_1 = 42,
    REQ_IF_STATS = 44,
    REQ_IF_RELOAD = 45,
};

// Implementations: the current one with IPv6 layouts, and older servers'.
enum : int {
    IMPL_XNTPD_OLD = 2,
    IMPL_XNTPD = 3,
};

// Result codes beyond the server's own.
enum : int {
    INFO_OKAY = 0,
    INFO_ERR_IMPL = 1,
    INFO_ERR_REQ = 2,
    INFO_ERR_FMT = 3,
    INFO_ERR_NODATA = 4,
    INFO_ERR_AUTH = 7,
    ERR_INCOMPLETE = 16,
    ERR_TIMEOUT = 17,
    REQ_REFUSED = -2,
};

constexpr size_t REQ_LEN_NOMAC = 192;   // an unauthenticated request
constexpr size_t REQ_LEN_OLD = 160;     // and for older servers
constexpr size_t REQ_LEN_OLDEST = 48;
constexpr size_t REQ_LEN_MAX = 216;     // the longest request, MAC included
constexpr size_t REQ_ITEMS_MAX = 176;   // items end before a 192-octet request's time stamp
constexpr size_t RESP_HEADER_SIZE = 8;
constexpr size_t RESP_READ_LEN = 508;   // octets read of one response datagram
constexpr size_t INITDATASIZE = 8128;   // pktdata at start
constexpr size_t INCDATASIZE = 4064;    // and each time it grows
constexpr int MAXSEQ = 127;             // sequence numbers 0..127

// The open host.
extern int havehost;
extern int sockfd;
extern char currenthost[256];
extern u_short s_port;       // its port, network order
extern size_t req_pkt_size;  // 192, 160 or 48
extern int impl_ver;         // 3, or 2 for an older server
extern int ai_fam_default;   // AF_UNSPEC, AF_INET when IPv6 cannot be used
extern int ai_fam_templ;     // family of the next host opened
extern int numhosts;         // hosts named on the command line

// Settings.
extern struct timeval tvout;   // first response packet
extern struct timeval tvsout;  // each further packet
extern l_fp delay_time;
extern keyid_t info_auth_keyid;
extern int keyid_entered;      // a key id was given by command (0 then means unsigned)
extern int info_auth_keytype;
extern size_t info_auth_hashlen;
extern int showhostnames;

// The reassembly buffer; it only grows.
extern char *pktdata;
extern size_t pktdatasize;

int openhost(const char *hname, int fam);  // 1 open; 0 after a message; exits on socket errors
void closehost(void);
const char *current_host(void);            // nullptr when no host is open
int sendpkt(const void *xdata, size_t xdatalen);  // 0, or -1 after a warning
void growpktdata(void);                    // INCDATASIZE more, zeroed
// 0 sent, REQ_REFUSED nothing sent (after its message), -1 send failed.
int sendrequest(int implcode, int reqcode, int auth, size_t qitems, size_t qsize,
                const char *qdata);
int getresponse(int implcode, int reqcode, size_t *ritems, size_t *rsize, const char **rdata,
                size_t esize);
// One query: stale datagrams drained, the request, its response, the size
// fallbacks after a format error, and the message of a result whose bit is
// not set in quiet_mask. On success *rdata points into pktdata.
int doquery(int implcode, int reqcode, int auth, size_t qitems, size_t qsize, const char *qdata,
            size_t *ritems, size_t *rsize, const char **rdata, int quiet_mask, size_t esize);

// The message of a positive result code, on standard error.
void query_message(int res);

// The request items of one command in one implementation's layout.
struct request_items {
    size_t count = 0;
    size_t size = 0;
    u_char data[REQ_ITEMS_MAX] = {};
};
// Fills the items for the implementation; false after saying why nothing
// can be sent.
typedef bool (*item_builder)(int impl, const void *ctx, request_items *items);
// What every handler calls: doquery at impl_ver; after server error 1 at
// implementation 3 the host drops to implementation 2 and the items are
// built again for it. No builder: the request has no items.
int query_with_fallback(int reqcode, int auth, item_builder build, const void *ctx,
                        size_t *ritems, size_t *rsize, const char **rdata, int quiet_mask,
                        size_t esize);

// Address lookup for arguments: numeric, else by name ("***Can't find host").
int getnetnum(const char *hname, sockaddr_u *num, char *fullhost, int af);
// An address of a display: host or clock name unless names are off.
const char *nntohost(const sockaddr_u *netnum);

// Tests: back to the start (no host, the initial settings, a fresh pktdata).
void reset_transport(void);
