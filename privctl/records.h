// The mode 7 response records as privctl reads them, and the long peer
// address item it sends. Every field is read at its offset with explicit
// big-endian reads into a plain record in host order (IPv4 addresses too);
// a reader is handed at least the record's implementation 3 size, which
// the transport guarantees by padding shorter items with zeros.
//
// Sizes: *_LEN is the implementation 3 layout, *_LEN_V2 the older one
// without the IPv6 fields.
#pragma once

#include <cstddef>

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

constexpr size_t PEER_LIST_LEN = 32, PEER_LIST_LEN_V2 = 8;
constexpr size_t PEER_SUMMARY_LEN = 72, PEER_SUMMARY_LEN_V2 = 32;
constexpr size_t PEER_INFO_LEN = 280, PEER_INFO_LEN_V2 = 240;
constexpr size_t PEER_STATS_LEN = 120, PEER_STATS_LEN_V2 = 80;
constexpr size_t SYS_INFO_LEN = 80, SYS_INFO_LEN_V2 = 56;
constexpr size_t SYS_STATS_LEN = 44;
constexpr size_t IO_STATS_LEN = 40;
constexpr size_t MEM_STATS_LEN = 148;
constexpr size_t LOOP_INFO_LEN = 24;
constexpr size_t TIMER_STATS_LEN = 16;
constexpr size_t RESTRICT_LEN = 56, RESTRICT_LEN_V2 = 16;
constexpr size_t AUTH_INFO_LEN = 36;
constexpr size_t TRAP_LEN = 64, TRAP_LEN_V2 = 28;
constexpr size_t CTL_STATS_LEN = 60;
constexpr size_t CLOCK_INFO_LEN = 52;
constexpr size_t KERNEL_INFO_LEN = 60;
constexpr size_t CLOCK_BUG_LEN = 332;
constexpr size_t IF_STATS_LEN = 136;
constexpr size_t MONITOR_1_LEN = 72, MONITOR_1_LEN_V2 = 32;
constexpr size_t MONITOR_0_LEN = 48, MONITOR_0_LEN_V2 = 24;
constexpr size_t PEER_ADDRESS_LEN = 32, PEER_ADDRESS_LEN_V2 = 8;

constexpr int NUMFILTERS = 8;
constexpr int HASH_COUNTS = 128;
constexpr int CLKBUG_VALUES = 16;
constexpr int CLKBUG_TIMES = 32;

// Big-endian fields.
u_int32 get_be32(const u_char *p);
u_short get_be16(const u_char *p);
l_fp get_lfp(const u_char *p);
void put_be16(u_char *p, u_short v);
void put_be32(u_char *p, u_int32 v);

// The address of a record: the IPv6 address when its IPv6 flag is set,
// else the IPv4 one (host order); port 0.
sockaddr_u record_addr(u_int32 v6_flag, u_int32 addr4, const u_char *addr6);

struct peer_list_record {  // request 0
    u_int32 addr;
    u_short port;
    u_char hmode, flags;
    u_int32 v6_flag;
    u_char addr6[16];
};

struct peer_summary_record {  // request 1
    u_int32 dstadr, srcadr;
    u_short srcport;
    u_char stratum;
    signed char hpoll, ppoll;
    u_char reach, flags, hmode;
    s_fp delay;
    l_fp offset;
    u_fp dispersion;
    u_int32 v6_flag;
    u_char dstadr6[16], srcadr6[16];
};

struct peer_info_record {  // request 2
    u_int32 dstadr, srcadr;
    u_short srcport;
    u_char flags, leap, hmode, pmode, stratum, ppoll, hpoll;
    signed char precision;
    u_char version, reach, unreach, flash, ttl;
    u_short flash2, associd;
    u_int32 keyid, pkeyid, refid, timer;
    s_fp rootdelay;
    u_fp rootdispersion;
    l_fp reftime, org, rec, xmt;
    s_fp filtdelay[NUMFILTERS];
    l_fp filtoffset[NUMFILTERS];
    u_char order[NUMFILTERS];
    s_fp delay;
    u_fp dispersion;
    l_fp offset;
    u_fp selectdisp;
    s_fp estbdelay;
    u_int32 v6_flag;
    u_char dstadr6[16], srcadr6[16];
};

struct peer_stats_record {  // request 3
    u_int32 dstadr, srcadr;
    u_short srcport, flags;
    u_int32 timereset, timereceived, timetosend, timereachable, sent, processed, badauth,
        bogusorg, oldpkt, seldisp, selbroken;
    u_char candidate;
    u_int32 v6_flag;
    u_char dstadr6[16], srcadr6[16];
};

struct sys_info_record {  // request 4
    u_int32 peer;
    u_char peer_mode, leap, stratum;
    signed char precision;
    s_fp rootdelay;
    u_fp rootdispersion;
    u_int32 refid;
    l_fp reftime;
    u_int32 poll;
    u_char flags;
    s_fp bdelay, frequency;  // frequency: the system jitter
    l_fp authdelay;
    u_fp stability;
    u_int32 v6_flag;
    u_char peer6[16];
};

struct sys_stats_record {  // request 5
    u_int32 timeup, timereset, denied, oldversionpkt, newversionpkt, unknownversion, badlength,
        processed, badauth, received, limitrejected;
};

struct io_stats_record {  // request 6
    u_int32 timereset;
    u_short totalrecvbufs, freerecvbufs, fullrecvbufs, lowwater;
    u_int32 dropped, ignored, received, sent, notsent, interrupts, int_received;
};

struct mem_stats_record {  // request 7
    u_int32 timereset;
    u_short totalpeermem, freepeermem;
    u_int32 findpeer_calls, allocations, demobilizations;
    u_char hashcount[HASH_COUNTS];
};

struct loop_info_record {  // request 8
    l_fp last_offset, drift_comp;
    int32 compliance;
    u_int32 watchdog_timer;
};

struct timer_stats_record {  // request 9
    u_int32 timereset, alarms, overflows, xmtcalls;
};

struct restrict_record {  // request 16
    u_int32 addr, mask, count;
    u_short flags, mflags;  // access flags, match flags
    u_int32 v6_flag;
    u_char addr6[16], mask6[16];
};

struct auth_info_record {  // request 28
    u_int32 timereset, numkeys, numfreekeys, keylookups, keynotfound, encryptions, decryptions,
        expired, keyuncached;
};

struct trap_record {  // request 29
    u_int32 local_address, trap_address;
    u_short trap_port, sequence;
    u_int32 settime, origtime, resets, flags, v6_flag;
    u_char local_address6[16], trap_address6[16];
};

struct ctl_stats_record {  // request 34
    u_int32 ctltimereset, numctlreq, numctlbadpkts, numctlresponses, numctlfrags,
        numctlerrors, numctltooshort, numctlinputresp, numctlinputfrag, numctlinputerr,
        numctlbadoffset, numctlbadversion, numctldatatooshort, numctlbadop, numasyncmsgs;
};

struct clock_info_record {  // request 36
    u_int32 clockadr;
    u_char type, flags, lastevent, currentstatus;
    u_int32 polls, noresponse, badformat, baddata, timestarted;
    l_fp fudgetime1, fudgetime2;
    int32 fudgeval1;
    u_int32 fudgeval2;
};

struct kernel_info_record {  // request 38
    int32 offset, freq;
    u_int32 maxerror, esterror;  // printed unsigned
    u_short status, shift;
    int32 constant;
    u_int32 precision;
    int32 tolerance, ppsfreq;
    u_int32 jitter;
    int32 stabil, jitcnt, calcnt, errcnt, stbcnt;
};

struct clock_bug_record {  // request 39
    u_int32 clockadr;
    u_char nvalues, ntimes;
    u_short svalues;
    u_int32 stimes;
    u_int32 values[CLKBUG_VALUES];
    l_fp times[CLKBUG_TIMES];
};

struct interface_stats_record {  // requests 44, 45
    u_char addr[16], bcast[16], mask[16];
    u_int32 v6_flag;
    char name[33];  // the 32 octets, always ended
    int32 flags, last_ttl, num_mcast, received, sent, notsent, uptime;
    u_int32 scopeid, ifindex, ifnum, peercnt;
    u_short family;
    u_char ignore_packets, action;
};

struct monitor_record {  // requests 42 (list 1) and 20 (list 0)
    u_int32 avgint, lsint, restr, count, addr, daddr, flags;
    u_short port;
    u_char mode, version;
    u_int32 v6_flag;
    u_char addr6[16], daddr6[16];
};

peer_list_record read_peer_list(const u_char *p);
peer_summary_record read_peer_summary(const u_char *p);
peer_info_record read_peer_info(const u_char *p);
peer_stats_record read_peer_stats(const u_char *p);
sys_info_record read_sys_info(const u_char *p);
sys_stats_record read_sys_stats(const u_char *p);
io_stats_record read_io_stats(const u_char *p);
mem_stats_record read_mem_stats(const u_char *p);
loop_info_record read_loop_info(const u_char *p);
timer_stats_record read_timer_stats(const u_char *p);
restrict_record read_restrict(const u_char *p);
auth_info_record read_auth_info(const u_char *p);
trap_record read_trap(const u_char *p);
ctl_stats_record read_ctl_stats(const u_char *p);
clock_info_record read_clock_info(const u_char *p);
kernel_info_record read_kernel_info(const u_char *p);
clock_bug_record read_clock_bug(const u_char *p);
interface_stats_record read_interface_stats(const u_char *p);
// list 1 (72 octets; no local address or flags in list 0) or list 0 (48).
monitor_record read_monitor_1(const u_char *p);
monitor_record read_monitor_0(const u_char *p);

// The long peer address item of showpeer and pstats: 32 octets with
// implementation 3 (IPv4 or IPv6 address and its flag), 8 with 2 (IPv4
// only); the port in network order, mode and flags 0. Returns its size, 0
// for an IPv6 address under implementation 2.
size_t put_peer_address_item(u_char *p, const sockaddr_u *addr, u_short port_net, int impl);
