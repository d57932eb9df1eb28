// varquery's mode 6 transport: the open host, one request with an optional
// MAC, the reassembly of a fragmented reply, one retry, the texts of the
// result codes, and addresses as display texts.
//
// Result codes of a query: 0 success; 1..255 the server's error code; 256
// error code 0 (unspecified); 257 incomplete; 258 nothing received; 259 too
// big or too many fragments; -1 a local failure (no host, socket error, an
// interrupted wait); sendrequest's 1 when no request could be built.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/time.h>

#include "ntp_types.h"
#include "query_transport.h"
#include "sockaddr.h"
#include "timevals.h"

// Mode 6 opcodes sent.
enum : int {
    CTL_OP_READSTAT = 1,
    CTL_OP_READVAR = 2,
    CTL_OP_WRITEVAR = 3,
    CTL_OP_READCLOCK = 4,
    CTL_OP_CONFIGURE = 8,
    CTL_OP_SAVECONFIG = 9,
    CTL_OP_READ_MRU = 10,
    CTL_OP_READ_ORDLIST_A = 11,
    CTL_OP_REQ_NONCE = 12,
};

// Result codes beyond the server's own.
enum : int {
    CERR_UNSPEC = 256,
    ERR_INCOMPLETE = 257,
    ERR_TIMEOUT = 258,
    ERR_TOOMUCH = 259,
};

constexpr size_t CTL_HEADER_LEN = 12;
constexpr size_t CTL_MAX_DATA_LEN = 468;   // request data
constexpr size_t DATASIZE = 15360;         // reassembled reply
constexpr int MAXFRAGS = 32;
constexpr size_t RESP_READ_LEN = 516;      // octets read of one reply datagram

// The open host and the settings beyond those of query_transport.h.
extern int currenthostisnum;

// Query state and settings.
extern u_short sequence;
extern char pktdata[DATASIZE];
extern int pktversion;
extern int always_auth;

int openhost(const char *hname, int fam);  // 1 open; 0 after a message; exits on socket errors
int sendpkt(const void *xdata, size_t xdatalen);
void dump_hex_printable(const void *data, size_t len);
int sendrequest(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata);
int getresponse(int opcode, associd_t associd, u_short *rstatus, size_t *rsize,
                const char **rdata, int timeo);
int doquery(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata,
            u_short *rstatus, size_t *rsize, const char **rdata);
int doqueryex(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata,
              u_short *rstatus, size_t *rsize, const char **rdata, int quiet);
void show_error_msg(int m6resp, associd_t associd);

// Address lookup for arguments: numeric, else by name ("***Can't find host").
int getnetnum(const char *hname, sockaddr_u *num, char *fullhost, int af);
// Addresses for the displays: host or clock names unless names are off.
const char *nntohost(const sockaddr_u *netnum);
const char *nntohost_col(const sockaddr_u *addr, size_t width, int preserve_lowaddrbits);
const char *nntohostp(const sockaddr_u *netnum);
const char *trunc_right(const char *src, size_t width);
const char *trunc_left(const char *src, size_t width);

// Tests: back to the start (no host, sequence 0, the initial settings).
void reset_transport(void);
