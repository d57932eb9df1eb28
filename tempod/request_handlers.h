// The mode 7 handlers, internal to the server: they are reached only
// through ntp_codes (request.cpp). Each takes the source address, the
// receiving interface and the request, and answers with records
// (prepare_pkt, more_pkt, flush_pkt) or with one req_ack. Also the octet
// writers every record uses.
#pragma once

#include <cstring>

#include "logging.h"
#include "request.h"

// Debug output to standard output above the given level.
#define DPRINTF(lvl, ...)                         \
    do {                                          \
        if (debug >= (lvl)) mprintf(__VA_ARGS__); \
    } while (0)

// --- associations (request_peers.cpp)
void list_peers(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void list_peers_sum(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void peer_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void peer_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void do_conf(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void do_unconf(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void reset_peer(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);

// --- system values, statistics, request keys (request_sys.cpp)
void sys_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void sys_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void io_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void mem_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void loop_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void timer_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void set_sys_flag(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void clr_sys_flag(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void reset_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void set_request_keyid(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void set_control_keyid(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void get_ctl_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void get_kernel_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void get_if_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void do_if_reload(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);

// --- restrictions, monitor lists, keys and traps (request_access.cpp)
void list_restrict(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void do_resaddflags(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void do_ressubflags(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void do_unrestrict(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void mon_getlist(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void do_key_reread(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void trust_key(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void untrust_key(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void get_auth_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void req_get_traps(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void req_set_trap(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void req_clr_trap(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);

// --- reference clocks (request_clock.cpp)
void get_clock_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void set_clock_fudge(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);
void get_clkbug_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt);

// --- shared by the handlers (request_sys.cpp)
// One record from fill, for the single-record requests.
void one_record(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
                size_t size, void (*fill)(u_char *));
// False, with "<name>: err_nitems > 1" logged and error 3 sent, when the
// request carries more than one item.
bool at_most_one_item(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
                      const char *name);

// The interface replies leave from. When a rescan reports it deleted
// (it is freed once the report returns), the reply goes on from the
// wildcard of its family.
local_interface *req_reply_interface(void);
void req_reply_interface_gone(void);

// --- octet writers (network byte order)
inline void put8(u_char *p, u_int v) { p[0] = static_cast<u_char>(v); }
inline void put16(u_char *p, u_int v) {
    p[0] = static_cast<u_char>(v >> 8);
    p[1] = static_cast<u_char>(v);
}
inline void put32(u_char *p, u_int32 v) {
    p[0] = static_cast<u_char>(v >> 24);
    p[1] = static_cast<u_char>(v >> 16);
    p[2] = static_cast<u_char>(v >> 8);
    p[3] = static_cast<u_char>(v);
}
// Counters and times: their low 32 bits.
inline void put32l(u_char *p, u_long v) { put32(p, static_cast<u_int32>(v)); }
inline void put_lfp(u_char *p, const l_fp &v) {
    put32(p, v.l_ui);
    put32(p + 4, v.l_uf);
}
// Octets already in network order (IPv4 addresses, reference ids).
inline void put_raw32(u_char *p, u_int32 net) { std::memcpy(p, &net, 4); }
inline void put_addr6(u_char *p, const sockaddr_u *a) { std::memcpy(p, &a->sa6.sin6_addr, 16); }

inline u_int get16(const u_char *p) { return (static_cast<u_int>(p[0]) << 8) | p[1]; }
inline u_int32 get32(const u_char *p) {
    return (static_cast<u_int32>(p[0]) << 24) | (static_cast<u_int32>(p[1]) << 16) |
           (static_cast<u_int32>(p[2]) << 8) | p[3];
}
