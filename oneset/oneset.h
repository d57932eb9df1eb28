// oneset: sets the local clock once from a few NTP servers. It resolves the
// servers named on the command line, sends each address a series of client
// requests on a 5 Hz tick, turns every valid reply into an offset and delay
// sample, and when every server has its samples (or has given up) filters
// them, selects one server and steps or slews the clock by its offset.
//
// One thread, no event library: a POSIX interval timer raises SIGALRM five
// times a second (its handler only raises alarm_flag) and input is read
// with poll. Every clock reading goes through get_systime, every change
// through step_systime and the clock seam's adjtime.
#pragma once

#include <poll.h>

#include <csignal>
#include <cstdio>

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

struct recvbuf;

extern const char *Version;  // "oneset <version> <build time>"

// --- constants
constexpr int NTP_SHIFT = 8;          // samples a server keeps
constexpr int DEFSAMPLES = 4;         // samples per server by default
constexpr int DEFTIMEOUT = 10;        // reply time-out in ticks (2 s)
constexpr int MINTIMEOUT = 5;         // the shortest time-out (1 s)
constexpr int TIMER_HZ = 5;           // ticks per second
constexpr int NTP_MAXCLOCK = 5;       // candidates of the selection
constexpr int MAX_AF = 2;             // sockets: one per address family
// Servers that the replies to one multicast request may bring in.
constexpr int MAX_MCAST_SERVERS = 8;
constexpr s_fp NTP_MINDIST = 1311;    // the least sample delay: 0.02 s
constexpr s_fp DELAY_FLOOR = 1679;    // added to every delay: 0.02562 s
constexpr u_fp PEER_MAXDISP = 0x400000;  // 64 s, the dispersion of no data
constexpr u_fp NTP_MAXWGT = 0x80000;  // 8 s, the largest delay selected
constexpr u_int32 NTP_MAXAGE = 86400; // seconds a server may go without sync
constexpr int NTP_INFIN = 15;         // the highest stratum selected

// One server address. Allocated zeroed; all of them are in sys_servers, in
// the order they were made.
struct server_record {
    server_record *link;          // next server
    sockaddr_u srcadr;            // the server's address, port 123
    u_char leap;                  // of the last accepted reply
    u_char stratum;               // of the last accepted reply; 0 is kept as 16
    signed char precision;        // log2 s, of the last accepted reply
    u_char trust;                 // one bit a checked reply, 1 = not authentic
    u_fp rootdelay;               // 16.16, from the reply
    u_fp rootdisp;                // 16.16, from the reply
    u_int32 refid;                // wire octets in memory order
    l_fp reftime;                 // from the reply
    u_int64 event_time;           // tick at which the next request is due; 0 finished
    u_short xmtcnt;               // requests sent
    u_short filter_nextpt;        // samples shifted in (at most NTP_SHIFT)
    s_fp filter_delay[NTP_SHIFT];
    l_fp filter_offset[NTP_SHIFT];
    s_fp filter_soffset[NTP_SHIFT];  // the offsets in 16.16, clamped
    u_fp filter_error[NTP_SHIFT];    // always 0
    l_fp org;                     // the server's transmit time of the last accepted reply
    l_fp xmt;                     // our transmit time of the last request
    u_fp delay;                   // filtered values (clock_filter)
    u_fp dispersion;
    l_fp offset;
    s_fp soffset;
    int mcast_servers;            // servers added from replies to this multicast address
};

// --- program state
extern server_record *sys_servers;  // every server, in creation order
extern int sys_numservers;          // servers in the list
extern int complete_servers;        // servers finished
extern volatile sig_atomic_t alarm_flag;  // raised by alarming
extern int sys_samples;             // samples per server (-p), 1..8
extern u_long sys_timeout;          // reply time-out in ticks (-t)
extern int sys_version;             // version sent (-o); its low 3 bits
extern int sys_authenticate;        // -a given
extern keyid_t sys_authkey;         // the key of -a
extern u_int32 sys_authdelay;       // -e: a fraction of a second
extern const char *key_file;        // -k
extern int always_step;             // -b
extern int never_step;              // -B
extern int simple_query;            // -q
extern int verbose;                 // -v
extern int unpriv_port;             // -u
extern int initializing;            // 1 until the main loop starts
extern int ai_fam_templ;            // the family of lookups and sockets
extern int nbsock;                  // sockets open
extern int sock_fd[MAX_AF];         // the sockets
extern int sock_family[MAX_AF];     // and their families
extern struct pollfd fdmask[MAX_AF];  // the poll set

// --- the program
// The whole run: switches, start-up, the exchange, the adjustment; returns
// the exit status (0, 1; 2 for a usage error).
int onesetmain(int argc, char **argv);
// The switches alone ("46a:bBde:k:o:p:qst:uv"), into the state above; any
// error prints the usage line on standard error and gives 2, else 0 with
// ntp_optind at the first operand.
int scan_switches(int argc, char **argv);

// --- exchange (os_exchange.cpp)
// A new record at the end of sys_servers (one more in sys_numservers); its
// first request is due at the tick of its place in the list.
server_record *add_server_record(const sockaddr_u *addr);
// Adds every reachable address of a host name or address text.
void addserver(const char *serv);
// True when a datagram socket of the address's family connects to it.
bool is_reachable(const sockaddr_u *dst);
// The listed server a reply came from (port 123, same family and address,
// IPv6 also the scope id), or null.
server_record *findserver(const sockaddr_u *addr);
// Receive buffers and sockets; a failure ends the program with status 1.
void init_io(void);
// The 5 Hz timer (first tick after 0.1 s); a failure ends with status 1.
void init_alarm(void);
// The SIGALRM handler: raises alarm_flag, nothing else.
void alarming(int sig);
// One tick: current_time + 1, then every due server gets transmit.
void timer(void);
// The next request of a server, or its end once it has its samples.
void transmit(server_record *server);
// Reads every pending datagram into receive buffers (queued as full).
void input_handler(void);
// Checks one reply and shifts in its sample.
void receive(recvbuf *rbufp);
// Shifts in one sample (ignored once NTP_SHIFT are held).
void server_data(server_record *server, s_fp d, const l_fp *c, u_fp e);
// Sends on the first socket of the destination's family.
void sendpkt(sockaddr_u *dest, const void *pkt, int len);

// The send seam: every request leaves through it (sendpkt by default).
typedef void (*sendpkt_fn)(sockaddr_u *dest, const void *pkt, int len);
extern sendpkt_fn xmit_sendpkt;
// Installs fn (null: back to sendpkt); returns the previous one.
sendpkt_fn set_xmit_sendpkt(sendpkt_fn fn);

// --- filter, selection and adjustment (os_adjust.cpp)
// Filters, selects, reports and steps or slews; 0, or 1 when no server is
// usable or the step failed.
int clock_adjust(void);
// The filtered delay, dispersion and offset of one server.
void clock_filter(server_record *server);
// The chosen server, or null.
server_record *clock_select(void);
// Steps the clock by the offset (not with -d); true when stepped.
int l_step_systime(const l_fp *ts);
// Slews the clock by the offset plus an overshoot; a refused adjtime ends
// the program with status 1.
int l_adj_systime(const l_fp *ts);
// The report of one server: one line, or a block with -d.
void printserver(const server_record *pp, FILE *fp);

// --- fixed point
// An l_fp interval as signed 16.16, clamped to the s_fp range.
s_fp lfp_to_sfp(const l_fp *v);
// One unit of a precision (log2 s) in 16.16: 65536 shifted right by the
// negated precision, the count taken modulo 32 (2^(16 + precision) for
// precisions from -31 to 0).
inline int64 precision_fp(int precision) {
    return static_cast<int64>(static_cast<u_int32>(65536) >> ((-precision) & 31));
}

// Tests: every variable above back to its start value, the servers freed,
// sockets closed, the receive buffers and the switch scanner reset.
void oneset_reset(void);
