// The association table: one `peer` record per remote time source or
// partner (server, symmetric peer, pool, manycast or broadcast partner,
// association made from a received packet, reference clock), the pool the
// records come from, the three indexes (peer_list, peer_hash, assoc_hash)
// and the operations that create, find, rebind, score, reset and remove
// associations. Main loop only: resolver completions run there too.
#pragma once

#include <sys/types.h>

#include <openssl/types.h>

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

struct local_interface;
struct recvbuf;
struct addrinfo;
struct cert_info;
struct key_info;

// An Autokey value with its signature (also inside the association).
// tstamp, fstamp and vallen are kept in network byte order in memory (the
// same 12 octets are the signature's digest input and the header of an
// extension field): read them with ntohl, write them with htonl. value
// and signature come from the malloc family (value_free, crypto.h).
struct autokey_value {
    u_int32 tstamp;  // NTP seconds, 0 when unset (network order)
    u_int32 fstamp;  // file stamp (network order)
    u_int32 vallen;  // value length, octets (network order)
    u_char *ptr;     // value
    u_int32 siglen;  // signature length, octets
    u_char *sig;     // signature
};

// peer_flag bits of peer::flags
#define FLAG_CONFIG 0x1       // configured
#define FLAG_PREEMPT 0x2      // preemptible
#define FLAG_AUTHENTIC 0x4    // last packet passed authentication
#define FLAG_REFCLOCK 0x8     // reference clock
#define FLAG_BC_VOL 0x10      // broadcast client in its initial volley
#define FLAG_PREFER 0x20      // prefer
#define FLAG_BURST 0x40       // burst on every poll
#define FLAG_PPS 0x80         // PPS
#define FLAG_IBURST 0x100     // burst while unreachable
#define FLAG_NOSELECT 0x200   // never selected
#define FLAG_TRUE 0x400       // always a truechimer
#define FLAG_SKEY 0x800       // Autokey
#define FLAG_XLEAVE 0x1000    // interleaved mode requested
#define FLAG_XB 0x2000        // interleaved broadcast detected
#define FLAG_XBOGUS 0x4000    // last interleaved packet was bogus
#define FLAG_ASSOC 0x8000     // own autokey values signed

// cast_flags bits of peer::cast_flags
#define MDF_UCAST 0x01  // unicast
#define MDF_MCAST 0x02  // multicast server
#define MDF_BCAST 0x04  // broadcast server
#define MDF_POOL 0x08   // pool
#define MDF_ACAST 0x10  // manycast client
#define MDF_BCLNT 0x20  // broadcast client
#define MDF_UCLNT 0x40  // client made from a manycast or pool reply

// association modes (peer::hmode) and packet modes
#define MODE_UNSPEC 0
#define MODE_ACTIVE 1
#define MODE_PASSIVE 2
#define MODE_CLIENT 3
#define MODE_SERVER 4
#define MODE_BROADCAST 5
#define MODE_BCLIENT 6  // as an association mode
#define MODE_CONTROL 6  // as a packet mode
#define MODE_PRIVATE 7

// flash bits: packet tests (mask 0x1ff) and peer tests
constexpr u_int32 pkt_dup = 0x0001;       // duplicate packet
constexpr u_int32 pkt_bogus = 0x0002;     // origin timestamp does not match
constexpr u_int32 pkt_unsync = 0x0004;    // zero timestamp / bogus interleave before
constexpr u_int32 pkt_denied = 0x0008;    // access denied (never set)
constexpr u_int32 pkt_auth = 0x0010;      // authentication failed or no key
constexpr u_int32 pkt_stratum = 0x0020;   // peer unsynchronised or stratum out of range
constexpr u_int32 pkt_header = 0x0040;    // root distance too large
constexpr u_int32 pkt_autokey = 0x0080;   // Autokey sequence not verified
constexpr u_int32 pkt_crypto = 0x0100;    // Autokey protocol error
constexpr u_int32 peer_stratum = 0x0200;  // stratum too high
constexpr u_int32 peer_dist = 0x0400;     // root distance too large
constexpr u_int32 peer_loop = 0x0800;     // timing loop
constexpr u_int32 peer_unreach = 0x1000;  // unreachable
constexpr u_int32 PKT_TEST_MASK = 0x1ff;

#define NTP_SHIFT 8            // clock filter stages
#define NTP_MINPOLL 3          // lowest poll exponent
#define NTP_MAXPOLL 17         // highest poll exponent
#define NTP_MINDPOLL 6         // default minpoll
#define NTP_MAXDPOLL 10        // default maxpoll
#define NTP_HASH_SIZE 128
#define NTP_HASH_MASK 0x7f
#define INIT_PEER_ALLOC 8      // static records
#define INC_PEER_ALLOC 4       // records per later allocation
#define NTP_MAXKEY 65535       // highest symmetric key id
#define NTP_MAXSESSION 100     // Autokey key list length

struct peer {
    peer *list_link;
    peer *addr_link;
    peer *assoc_link;
    peer *iface_link;
    sockaddr_u srcadr;
    char *hostname;            // pool associations only
    struct addrinfo *pool_addrs;  // owned block (copy_addrinfo_list_impl), free()d
    struct addrinfo *pool_next;
    local_interface *dstadr;
    associd_t associd;
    u_char version;
    u_char hmode;
    u_char hpoll;
    u_char minpoll;
    u_char maxpoll;
    u_int32 flags;
    u_char cast_flags;
    u_char last_event;
    u_char event_count;
    u_int32 ttl;
    char *ident;
    void *procptr;
    u_char clock_type;
    u_char clock_unit;
    u_char clock_source;
    u_char leap;
    u_char pmode;
    u_char stratum;
    u_char ppoll;
    signed char precision;
    double rootdelay;
    double rootdisp;
    u_int32 refid;             // network order
    l_fp reftime;
    keyid_t keyid;
    // --- Autokey block: zeroed by peer_clear from here ...
    u_int32 crypto_request;
    associd_t remote_assoc;
    u_int32 crypto_status;
    EVP_PKEY *server_pkey;        // owned
    const EVP_MD *server_digest;
    char *subject_name;
    char *issuer_name;
    cert_info *trail_cert;        // into cinfo, not owned
    keyid_t last_keyid;
    u_int32 host_cookie;
    u_int32 assoc_cookie;
    key_info *ident_params;       // into pkinfo, not owned
    BIGNUM *ident_challenge;      // owned
    BIGNUM *ident_group;          // owned
    autokey_value cookie_value;
    autokey_value autokey_recv;  // value: autokey_seq (key id, sequence; big-endian)
    void *pending_request;       // owned extension field (u_int32 words)
    u_long refresh_time;
    keyid_t *key_list;
    int key_index;
    autokey_value leap_value;
    autokey_value autokey_sent;
    // --- end of the Autokey block
    u_char status;
    u_char new_status;
    u_char reach;
    u_int32 flash;
    u_long sample_time;
    int burst;
    int retry;
    int interleave;
    int filter_next;
    double filtdelay[NTP_SHIFT];
    double filtoffset[NTP_SHIFT];
    double filtdisp[NTP_SHIFT];
    u_long filtepoch[NTP_SHIFT];
    u_char filtorder[NTP_SHIFT];
    l_fp echo_org;
    l_fp last_xmt;
    l_fp echo_rec;
    l_fp org_a;
    l_fp org_b;
    double offset;
    double delay;
    double jitter;
    double dispersion;
    double xleave;
    double bias;
    double rate_in;
    double rate_out;
    // ... to here (rate_out included)
    u_long update;
    int unreach;
    int headway;
    u_long last_poll;
    u_long next_poll;
    u_long time_reset;
    u_long timerec;
    u_long timereach;
    u_long sent;
    u_long received;
    u_long processed;
    u_long badauth;
    u_long bogusorg;
    u_long oldpkt;
    u_long seldisp;
    u_long selbroken;
};

// Receive action table values (AM[hmode][packet mode], packet.h).
#define AM_ERR -1
#define AM_NOMATCH 0
#define AM_PROCPKT 1
#define AM_FXMIT 3
#define AM_MANYCAST 4
#define AM_NEWPASS 5
#define AM_NEWBCL 6

// --- the table (globals)
extern peer *peer_list;
extern peer *peer_hash[NTP_HASH_SIZE];
extern int peer_hash_count[NTP_HASH_SIZE];
extern peer *assoc_hash[NTP_HASH_SIZE];
extern int assoc_hash_count[NTP_HASH_SIZE];
extern peer *peer_free;
extern int peer_free_count;
extern int total_peer_structs;
extern associd_t current_association_ID;
extern int peer_associations;
extern int peer_preempt;
extern int peer_oneset;
extern u_long peer_demobilizations, peer_allocations, findpeer_calls, assocpeer_calls,
    peer_timereset;

// --- set-up
// Puts the 8 static records on the free list, draws the first id and the
// server's private value (sys_private, packet.h).
void init_peer(void);
// Four more zeroed records on the free list (never freed).
void getmorepeermem(void);

// --- lookups
// By name when hostname is given, else by address; start null = from the
// head, else after start; mode -1 matches any mode.
peer *findexistingpeer(sockaddr_u *addr, const char *hostname, peer *start, int mode,
                       u_char cast_flags);
peer *findexistingpeer_name(const char *hostname, u_short hname_fam, peer *start, int mode);
peer *findexistingpeer_addr(sockaddr_u *addr, peer *start, int mode, u_char cast_flags);
// receive's lookup; *action gets the AM code. May rebind the association to
// the arrival interface.
peer *findpeer(recvbuf *rbufp, int pkt_mode, int *action);
peer *findpeerbyassoc(associd_t assoc);
// The pool or manycast association whose org_a equals the packet's origin
// (a zero origin never matches).
peer *findmanycastpeer(recvbuf *rbufp);

// --- create, remove
peer *newpeer(sockaddr_u *srcadr, const char *hostname, local_interface *dstadr, int hmode,
              int version, int minpoll, int maxpoll, int flags, int cast_flags, u_int32 ttl,
              keyid_t key, const char *ident);
peer *peer_config(sockaddr_u *srcadr, const char *hostname, local_interface *dstadr, int hmode,
                  int version, int minpoll, int maxpoll, int flags, u_int32 ttl, keyid_t key,
                  const char *ident);
// Both clear sys_peer when it is this association.
void unpeer(peer *p);
void free_peer(peer *p, int unlink_peer);

// --- interfaces
void set_peerdstadr(peer *p, local_interface *iface);
void peer_refresh_interface(peer *p);
void refresh_all_peerinterfaces(void);

// --- scoring, resets
int score(peer *p);
int score_all(peer *p);
void clear_all(void);
void peer_clr_stats(void);
void peer_reset(peer *p);
void peer_all_reset(void);

// Association reset with a kiss code that becomes the refid ("INIT", ...);
// sys_peer is cleared when it is this association.
void peer_clear(peer *p, const char *ident);

// Tests: releases every record (static and allocated) and restores the
// start values; init_peer() must be called again.
void peer_table_reset(void);
