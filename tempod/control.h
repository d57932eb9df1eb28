// The mode 6 control server: the control_message format, the intake of one
// request (process_control), the reply builder with its fragments, MACs and
// error replies, the item writers and the request item reader, the system
// variables and the extension variable lists, and the server's counters.
//
// A reply is built in a ctl_builder record: the request's own record
// (ctl_request) for the reply to a request; an asynchronous message for the
// traps is built in a record of its own, so that an event reported while a
// request is answered never changes that request's reply. Every writer and
// ctl_flushpkt work on the record they are given. Main loop only.
#pragma once

#include <sys/utsname.h>

#include <cstddef>
#include <string>

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

struct recvbuf;
struct local_interface;
struct peer;

// --- the message: a 12-octet header, then the data (network byte order)
#define CTL_HEADER_LEN 12     // li_vn_mode, r_m_e_op, sequence, status, associd, offset, count
#define CTL_MAX_DATA_LEN 468  // data octets of one reply fragment
#define CTL_RPKT_LEN 516      // header, data, padding, key id and a digest of up to 20

// r_m_e_op bits
#define CTL_RESPONSE 0x80
#define CTL_ERROR 0x40
#define CTL_MORE 0x20
#define CTL_OP_MASK 0x1f

// opcodes
#define CTL_OP_UNSPEC 0
#define CTL_OP_READSTAT 1
#define CTL_OP_READVAR 2
#define CTL_OP_WRITEVAR 3
#define CTL_OP_READCLOCK 4
#define CTL_OP_WRITECLOCK 5
#define CTL_OP_SETTRAP 6
#define CTL_OP_ASYNCMSG 7
#define CTL_OP_CONFIGURE 8
#define CTL_OP_SAVECONFIG 9
#define CTL_OP_READ_MRU 10
#define CTL_OP_READ_ORDLIST_A 11
#define CTL_OP_REQ_NONCE 12
#define CTL_OP_UNSETTRAP 31

// error codes (high octet of the status of an error reply)
#define CERR_UNSPEC 0
#define CERR_PERMISSION 1
#define CERR_BADFMT 2
#define CERR_BADOP 3
#define CERR_BADASSOC 4
#define CERR_UNKNOWNVAR 5
#define CERR_BADVALUE 6

// The reply being built, with what it keeps of its request.
struct ctl_builder {
    u_char rpkt[CTL_RPKT_LEN];  // the message: header, data, trailer
    u_char *datapt;             // write position in the data
    u_char *dataend;            // end of the 468-octet data area
    int datalinelen;            // length of the current text line
    int datanotbinflag;         // a text item was put
    u_char res_opcode;          // the request's opcode octet
    associd_t res_associd;      // its association id
    u_char res_version;         // its version
    u_char res_authenticate;    // it carried a MAC trailer of plausible length
    keyid_t res_keyid;          // its key id (0 after a failed MAC)
    u_char res_authokay;        // the MAC verified under a trusted key
    u_short res_frags;          // fragment being built, from 1
    int res_offset;             // data octets already sent
    u_char res_async;           // an asynchronous message for the traps
    u_char res_errsent;         // an error reply was sent: the request is over
    sockaddr_u *rmt_addr;       // the requester
    local_interface *lcl_inter; // the interface the request came in on
    const char *reqpt;          // unread request data
    const char *reqend;         // its end
};

// The request's record (process_control prepares it for every request).
extern ctl_builder ctl_request;

// --- counters (zeroed by ctl_clr_stats, which sets ctltimereset)
extern u_int64 numctlreq;          // mode 6 packets handed to process_control
extern u_int64 numctltooshort;     // shorter than 12 octets
extern u_int64 numctlinputresp;    // R bit set
extern u_int64 numctlinputfrag;    // M bit set
extern u_int64 numctlinputerr;     // E bit set
extern u_int64 numctlbadoffset;    // non-zero offset
extern u_int64 numctlbadversion;   // version 0 or above 4
extern u_int64 numctldatatooshort; // count beyond the data, or length not a multiple of 4
extern u_int64 numctlbadop;        // unknown opcodes
extern u_int64 numctlbadpkts;      // requests with an over-long value
extern u_int64 numctlerrors;       // error replies sent
extern u_int64 numctlresponses;    // final reply fragments sent
extern u_int64 numctlfrags;        // non-final reply fragments sent
extern u_int64 numasyncmsgs;       // asynchronous messages sent (receivers x fragments)
extern u_long ctltimereset;        // current_time of the last ctl_clr_stats

// The key id that authenticated opcodes must use ("controlkey", mode 7);
// 0 until set. Defined with the configuration's access settings.
extern u_int32 ctl_auth_keyid;

// The operating system's name record, filled by init_control.
extern struct utsname utsnamebuf;

// Calls of the server into the system, the reference clocks and the
// configuration: uname, refclock_control, libcrypto's RAND_bytes (the nonce
// salt) and config_remote_text (configure's text) by default (tests fill
// their own).
struct clock_control_record;
struct control_calls_t {
    int (*uname)(struct utsname *buf);
    void (*refclock_control)(sockaddr_u *srcadr, const clock_control_record *in,
                             clock_control_record *out);
    int (*rand_bytes)(unsigned char *buf, int num);
    std::string (*config_remote_text)(const char *text, size_t len, sockaddr_u *addr);
};
extern control_calls_t control_calls;

// Start-up, once, before the configuration: utsnamebuf, the counters, the
// control key and the system event state.
void init_control(void);
// Serves one mode 6 request: every reply datagram leaves (xmit_sendpkt)
// before it returns.
void process_control(struct recvbuf *rbufp, int restrict_mask);
// Zeroes the counters; ctltimereset becomes current_time.
void ctl_clr_stats(void);

// --- the reply
// Starts a reply in b: empty data, first fragment, offset 0, no MAC, no
// error sent. The header octets are the caller's.
void ctl_builder_init(ctl_builder &b);
// Starts an asynchronous message (opcode 7) for the traps in b: as
// ctl_builder_init, with association id associd, status 0, no requester and
// no MAC.
void ctl_builder_async(ctl_builder &b, associd_t associd);
// Sends the fragment built so far: more is 0 for the last fragment or
// CTL_MORE. Nothing once an error reply ended the request. An asynchronous
// message goes to every trap slot in use instead of a requester.
void ctl_flushpkt(ctl_builder &b, int more);
// Sends the error reply (code in the high octet of the status); it ends the
// request.
void ctl_error(ctl_builder &b, int code);
// The status word of the reply.
void ctl_setstatus(ctl_builder &b, u_short status);

// --- variable lists
struct control_variable {
    u_short code;
    u_short flags;
    const char *text;  // the name (fixed tables) or "name=value" (extension lists)
};
#define CAN_READ 0x01
#define CAN_WRITE 0x02
#define DEF 0x20      // in the default list
#define PADDING 0x40  // row 0 of the fixed tables; skipped by every search
#define EOV 0x80      // end of the list
#define RO CAN_READ
#define RW (CAN_READ | CAN_WRITE)

// The system variables: padding row 0, codes 1 to 96 at their index, end row.
#define CS_LEAP 1
#define CS_STRATUM 2
#define CS_PRECISION 3
#define CS_ROOTDELAY 4
#define CS_ROOTDISPERSION 5
#define CS_REFID 6
#define CS_REFTIME 7
#define CS_POLL 8
#define CS_PEERID 9
#define CS_OFFSET 10
#define CS_DRIFT 11
#define CS_JITTER 12
#define CS_ERROR 13
#define CS_CLOCK 14
#define CS_PROCESSOR 15
#define CS_SYSTEM 16
#define CS_VERSION 17
#define CS_STABIL 18
#define CS_VARLIST 19
#define CS_TAI 20
#define CS_LEAPTAB 21
#define CS_LEAPEND 22
#define CS_RATE 23
#define CS_MRU_ENABLED 24
#define CS_MRU_DEPTH 25
#define CS_MRU_DEEPEST 26
#define CS_MRU_MINDEPTH 27
#define CS_MRU_MAXAGE 28
#define CS_MRU_MAXDEPTH 29
#define CS_MRU_MEM 30
#define CS_MRU_MAXMEM 31
#define CS_SS_UPTIME 32
#define CS_SS_RESET 33
#define CS_SS_RECEIVED 34
#define CS_SS_THISVER 35
#define CS_SS_OLDVER 36
#define CS_SS_BADFORMAT 37
#define CS_SS_BADAUTH 38
#define CS_SS_DECLINED 39
#define CS_SS_RESTRICTED 40
#define CS_SS_LIMITED 41
#define CS_SS_KODSENT 42
#define CS_SS_PROCESSED 43
#define CS_PEERADR 44
#define CS_PEERMODE 45
#define CS_BCASTDELAY 46
#define CS_AUTHDELAY 47
#define CS_AUTHKEYS 48
#define CS_AUTHFREEK 49
#define CS_AUTHKLOOKUPS 50
#define CS_AUTHKNOTFOUND 51
#define CS_AUTHKUNCACHED 52
#define CS_AUTHKEXPIRED 53
#define CS_AUTHENCRYPTS 54
#define CS_AUTHDECRYPTS 55
#define CS_AUTHRESET 56
#define CS_K_OFFSET 57
#define CS_K_FREQ 58
#define CS_K_MAXERR 59
#define CS_K_ESTERR 60
#define CS_K_STFLAGS 61
#define CS_K_TIMECONST 62
#define CS_K_PRECISION 63
#define CS_K_FREQTOL 64
#define CS_K_PPS_FREQ 65
#define CS_K_PPS_STABIL 66
#define CS_K_PPS_JITTER 67
#define CS_K_PPS_CALIBDUR 68
#define CS_K_PPS_CALIBS 69
#define CS_K_PPS_CALIBERRS 70
#define CS_K_PPS_JITEXC 71
#define CS_K_PPS_STBEXC 72
#define CS_IOSTATS_RESET 73
#define CS_TOTAL_RBUF 74
#define CS_FREE_RBUF 75
#define CS_USED_RBUF 76
#define CS_RBUF_LOWATER 77
#define CS_IO_DROPPED 78
#define CS_IO_IGNORED 79
#define CS_IO_RECEIVED 80
#define CS_IO_SENT 81
#define CS_IO_SENDFAILED 82
#define CS_IO_WAKEUPS 83
#define CS_IO_GOODWAKEUPS 84
#define CS_TIMERSTATS_RESET 85
#define CS_TIMER_OVERRUNS 86
#define CS_TIMER_XMTS 87
#define CS_FUZZ 88
#define CS_FLAGS 89
#define CS_HOST 90
#define CS_PUBLIC 91
#define CS_CERTIF 92
#define CS_SIGNATURE 93
#define CS_REVTIME 94
#define CS_IDENT 95
#define CS_DIGEST 96
#define CS_MAXCODE CS_DIGEST
extern const control_variable sys_var[];
// The system extension variables (none while empty).
extern control_variable *ext_sys_var;

// Appends a row with an uninitialised text buffer of size octets and
// returns the buffer.
char *add_var(control_variable **kv, u_long size, u_short def);
// Sets the variable that data ("name=value" or a bare name, size octets
// with its NUL) names, appending a row when none has that name. Nothing for
// absent data or size 0.
void set_var(control_variable **kv, const char *data, u_long size, u_short def);
// set_var on ext_sys_var.
void set_sys_var(const char *data, u_long size, u_short def);
// The value text of the system extension variable tag ("" for a bare
// name), or none.
const char *get_ext_sys_var(const char *tag);
// Rows before the end row (0 for an absent list).
int count_var(const control_variable *k);
// Frees every row's text and the list; an absent list is ignored.
void free_varlist(control_variable *kv);

// --- item writers: each appends one item to the reply in b
void ctl_putdata(ctl_builder &b, const char *dp, unsigned dlen, int bin);
void ctl_putstr(ctl_builder &b, const char *tag, const char *data, size_t len);
void ctl_putunqstr(ctl_builder &b, const char *tag, const char *data, size_t len);
void ctl_putdblf(ctl_builder &b, const char *tag, const char *fmt, double d);
void ctl_putuint(ctl_builder &b, const char *tag, u_int64 uval);
void ctl_putint(ctl_builder &b, const char *tag, int64 ival);
void ctl_puthex(ctl_builder &b, const char *tag, u_int64 uval);
void ctl_putts(ctl_builder &b, const char *tag, const l_fp *ts);
void ctl_putfs(ctl_builder &b, const char *tag, u_int32 uval);
// addr32 (network order) as a dotted quad, or addr's numeric text if given.
void ctl_putadr(ctl_builder &b, const char *tag, u_int32 addr32, const sockaddr_u *addr);
void ctl_putrefid(ctl_builder &b, const char *tag, u_int32 refid);
// The 8 values as " %.2f" of value x 1000, from start - 1 backwards.
void ctl_putarray(ctl_builder &b, const char *tag, const double *arr, int start);
// tag="name,name,..." of the fixed list's names, then of the extension
// list's names, as many as fit 468 octets.
void ctl_putnamelist(ctl_builder &b, const char *tag, const control_variable *fixed,
                     const control_variable *ext);

// --- the request's items
// The next item of the request text: its row of var_list, the end row when
// it names no variable of the list, or none when the text is exhausted or
// the value was too long (then error 2 has been sent: b.res_errsent). The
// value ("" for none) is left in *data, a 128-octet buffer the next call
// overwrites.
const control_variable *ctl_getitem(ctl_builder &b, const control_variable *var_list,
                                    char **data);

// Emits system variable code (1-96); other codes emit nothing.
void ctl_putsys(ctl_builder &b, int code);

// --- peer and clock variables
// The peer variables: padding row 0, codes 1 to 58 at their index, end row.
#define CP_CONFIG 1
#define CP_AUTHENABLE 2
#define CP_AUTHENTIC 3
#define CP_SRCADR 4
#define CP_SRCPORT 5
#define CP_DSTADR 6
#define CP_DSTPORT 7
#define CP_LEAP 8
#define CP_HMODE 9
#define CP_STRATUM 10
#define CP_PPOLL 11
#define CP_HPOLL 12
#define CP_PRECISION 13
#define CP_ROOTDELAY 14
#define CP_ROOTDISPERSION 15
#define CP_REFID 16
#define CP_REFTIME 17
#define CP_ORG 18
#define CP_REC 19
#define CP_XLEAVE 20
#define CP_REACH 21
#define CP_UNREACH 22
#define CP_TIMER 23
#define CP_DELAY 24
#define CP_OFFSET 25
#define CP_JITTER 26
#define CP_DISPERSION 27
#define CP_KEYID 28
#define CP_FILTDELAY 29
#define CP_FILTOFFSET 30
#define CP_PMODE 31
#define CP_RECEIVED 32
#define CP_SENT 33
#define CP_FILTDISP 34
#define CP_FLASH 35
#define CP_TTL 36
#define CP_VARLIST 37
#define CP_IN 38
#define CP_OUT 39
#define CP_HEADWAY 40
#define CP_BIAS 41
#define CP_SRCHOST 42
#define CP_TIMEREC 43
#define CP_TIMEREACH 44
#define CP_BADAUTH 45
#define CP_BOGUSORG 46
#define CP_OLDPKT 47
#define CP_SELDISP 48
#define CP_SELBROKEN 49
#define CP_CANDIDATE 50
#define CP_FLAGS 51
#define CP_HOST 52
#define CP_VALID 53
#define CP_INITSEQ 54
#define CP_INITKEY 55
#define CP_INITTSP 56
#define CP_SIGNATURE 57
#define CP_IDENT 58
#define CP_MAXCODE CP_IDENT
extern const control_variable peer_var[];

// The clock variables: padding row 0, codes 1 to 13 at their index, end row.
#define CC_TYPE 1
#define CC_TIMECODE 2
#define CC_POLL 3
#define CC_NOREPLY 4
#define CC_BADFORMAT 5
#define CC_BADDATA 6
#define CC_FUDGETIME1 7
#define CC_FUDGETIME2 8
#define CC_FUDGEVAL1 9
#define CC_FUDGEVAL2 10
#define CC_FLAGS 11
#define CC_DEVICE 12
#define CC_VARLIST 13
#define CC_MAXCODE CC_VARLIST
extern const control_variable clock_var[];

// Emits peer variable code (1-58) of p; other codes emit nothing.
void ctl_putpeer(ctl_builder &b, int code, struct peer *p);
// Emits clock variable code (1-13) of the clock that cs describes;
// mustput emits the variables that are left out when they hold nothing.
void ctl_putclock(ctl_builder &b, int code, const clock_control_record *cs, int mustput);
// The clock part of a clock event's message about p: "refclockstatus",
// the clock variables 1 to 13 and the driver's default variables.
void ctl_putclockevent(ctl_builder &b, struct peer *p);

// --- traps: the receivers of the asynchronous messages
#define CTL_MAXTRAPS 3
#define CTL_TRAPTIME 3600  // s after which a trap not refreshed may be released
// flags of trap_slot
#define TRAP_INUSE 0x1
#define TRAP_NONPRIO 0x2
#define TRAP_CONFIGURED 0x4
// trap types of ctlsettrap and ctlclrtrap
#define TRAP_TYPE_CONFIG 0  // the configuration's "trap"
#define TRAP_TYPE_PRIO 1
#define TRAP_TYPE_NONPRIO 2
struct trap_slot {
    sockaddr_u tr_addr;            // where the messages go
    local_interface *tr_localaddr; // the local interface they leave from
    u_int64 tr_settime;            // current_time of the last registration or refresh
    u_int64 tr_count;              // 0 when the slot is taken; nothing else changes it
    u_int64 tr_origtime;           // current_time when the slot was taken
    u_int64 tr_resets;             // refreshes of this registration
    u_short tr_sequence;           // sequence of the next message; 1 when taken
    u_char tr_flags;               // TRAP_* bits
    u_char tr_version;             // NTP version of the messages
};
extern trap_slot ctl_traps[CTL_MAXTRAPS];
extern int num_ctl_traps;  // slots in use

// Registers or refreshes the trap of raddr on linter; 1, or 0 when no slot
// could be had.
int ctlsettrap(sockaddr_u *raddr, local_interface *linter, int traptype, int version);
// Removes the trap; 0 when there is none, or when it is configured and
// traptype is not TRAP_TYPE_CONFIG.
int ctlclrtrap(sockaddr_u *raddr, local_interface *linter, int traptype);
// The slot in use of raddr (family, address, port, IPv6 scope id) on
// linter, or none.
trap_slot *ctlfindtrap(sockaddr_u *raddr, local_interface *linter);
// The interface ep is about to be deleted: its traps leave from the
// wildcard of their address family from now on.
void ctl_trap_interface_gone(local_interface *ep);

// Tests: counters, lists, caches and calls back to the program start.
void control_reset(void);
