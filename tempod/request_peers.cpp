// Mode 7 association requests: the association list and its summary, the
// information and statistics records of named associations, and
// configuring, removing and resetting associations (see request.h).
#include <cmath>
#include <cstring>

#include "interface.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "refclock.h"
#include "request_handlers.h"
#include "select.h"
#include "socktoa.h"
#include "timer.h"

namespace {

// Sizes of the records and items, IPv4-only and IPv6-capable layouts.
constexpr size_t PEER_LIST_V4 = 8, PEER_LIST_V6 = 32;
constexpr size_t PEER_SUMMARY_V4 = 32, PEER_SUMMARY_V6 = 72;
constexpr size_t PEER_INFO_V4 = 240, PEER_INFO_V6 = 280;
constexpr size_t PEER_STATS_V4 = 80, PEER_STATS_V6 = 120;
constexpr size_t PEER_CONFIG_ITEM = 168;
constexpr size_t PEER_ADDRESS_ITEM = 24;
constexpr size_t PEER_LIST_ITEM = 32;

// summary flags
constexpr u_int INFO_FLAG_CONFIG = 0x01;
constexpr u_int INFO_FLAG_SYSPEER = 0x02;
constexpr u_int INFO_FLAG_BURST = 0x04;
constexpr u_int INFO_FLAG_REFCLOCK = 0x08;
constexpr u_int INFO_FLAG_PREFER = 0x10;
constexpr u_int INFO_FLAG_SEL_CANDIDATE = 0x40;
constexpr u_int INFO_FLAG_SHORTLIST = 0x80;
constexpr u_int INFO_FLAG_IBURST = 0x100;

// item flags of request 10
constexpr u_int CONF_FLAG_PREFER = 0x02;
constexpr u_int CONF_FLAG_BURST = 0x04;
constexpr u_int CONF_FLAG_IBURST = 0x08;
constexpr u_int CONF_FLAG_SKEY = 0x20;

u_int summary_flags(const peer *pp) {
    u_int f = 0;
    if (pp->flags & FLAG_CONFIG) f |= INFO_FLAG_CONFIG;
    if (pp == sys_peer) f |= INFO_FLAG_SYSPEER;
    if (pp->flags & FLAG_BURST) f |= INFO_FLAG_BURST;
    if (pp->flags & FLAG_REFCLOCK) f |= INFO_FLAG_REFCLOCK;
    if (pp->flags & FLAG_PREFER) f |= INFO_FLAG_PREFER;
    if (pp->status == CTL_PST_SEL_SYNCCAND) f |= INFO_FLAG_SEL_CANDIDATE;
    if (pp->status >= CTL_PST_SEL_SYSPEER) f |= INFO_FLAG_SHORTLIST;
    if (pp->flags & FLAG_IBURST) f |= INFO_FLAG_IBURST;
    return f;
}

// Local IPv4 address of an association (network order).
u_int32 local_addr4(const peer *pp) {
    const local_interface *ep = pp->dstadr;
    if (ep == nullptr || ep->family != AF_INET) return 0;
    if (pp->processed == 0) return NSRCADR(&ep->sin);
    if (pp->cast_flags & MDF_BCAST) return NSRCADR(&ep->bcast);
    return NSRCADR(&ep->sin) != 0 ? NSRCADR(&ep->sin) : NSRCADR(&ep->bcast);
}

// Local IPv6 address of an association, or none; the summary always
// shows the interface's own address.
const sockaddr_u *local_addr6(const peer *pp, bool summary) {
    const local_interface *ep = pp->dstadr;
    if (ep == nullptr || ep->family != AF_INET6) return nullptr;
    if (!summary && (pp->cast_flags & MDF_BCAST)) return &ep->bcast;
    return &ep->sin;
}

// Where a record keeps its addresses; -1: the record has no such field.
struct addr_layout {
    int local4, remote4, v6flag, local6, remote6;
};

// The addresses of pp by the layout: the IPv6 fields for an IPv6
// association (only ever in the IPv6-capable layout), else the IPv4 ones.
void put_addresses(u_char *rec, const peer *pp, const addr_layout &l, bool summary) {
    if (IS_IPV6(&pp->srcadr)) {
        if (!client_v6_capable) return;
        put32(rec + l.v6flag, 1);
        if (l.local6 >= 0) {
            const sockaddr_u *la = local_addr6(pp, summary);
            if (la != nullptr) put_addr6(rec + l.local6, la);
        }
        put_addr6(rec + l.remote6, &pp->srcadr);
        return;
    }
    if (l.local4 >= 0) put_raw32(rec + l.local4, local_addr4(pp));
    put_raw32(rec + l.remote4, NSRCADR(&pp->srcadr));
}

// The address an item names: IPv6 when the client is IPv6-capable and the
// item's IPv6 flag is set, else IPv4.
sockaddr_u item_addr(const u_char *item, int v6flag, int addr6, u_short port) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    if (client_v6_capable && get32(item + v6flag) != 0) {
        SET_AF(&a, AF_INET6);
        std::memcpy(&a.sa6.sin6_addr, item + addr6, 16);
    } else {
        SET_AF(&a, AF_INET);
        std::memcpy(&a.sa4.sin_addr.s_addr, item, 4);
    }
    SET_PORT(&a, port);
    return a;
}

sockaddr_u address_item(const private_request *inpkt, int i) {
    u_char item[PEER_ADDRESS_ITEM];
    req_item(inpkt, i, item, sizeof(item));
    return item_addr(item, 4, 8, NTP_PORT);
}

peer *find_any(sockaddr_u *a, peer *start = nullptr) {
    return findexistingpeer(a, nullptr, start, -1, 0);
}

// The first configured association with the address.
peer *find_configured(sockaddr_u *a) {
    peer *p = find_any(a);
    while (p != nullptr && !(p->flags & FLAG_CONFIG)) p = find_any(a, p);
    return p;
}

// Requests 11 and 22 before they change anything: error 3 for items above
// the address item's size, error 4 when an item's address gives nothing
// from find. False once the error is sent.
bool every_item_names(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
                      peer *(*find)(sockaddr_u *)) {
    if (inpkt->itemsize > PEER_ADDRESS_ITEM) {
        req_ack(srcadr, inter, inpkt, INFO_ERR_FMT);
        return false;
    }
    for (int i = 0; i < inpkt->nitems; i++) {
        sockaddr_u a = address_item(inpkt, i);
        if (find(&a) == nullptr) {
            req_ack(srcadr, inter, inpkt, INFO_ERR_NODATA);
            return false;
        }
    }
    return true;
}

void fill_peer_list(u_char *rec, const peer *pp) {
    put_addresses(rec, pp, {-1, 0, 8, -1, 16}, false);
    put16(rec + 4, SRCPORT(&pp->srcadr));
    put8(rec + 6, pp->hmode);
    put8(rec + 7, summary_flags(pp) &
                      (INFO_FLAG_CONFIG | INFO_FLAG_SYSPEER | INFO_FLAG_SEL_CANDIDATE |
                       INFO_FLAG_SHORTLIST));
}

void fill_peer_summary(u_char *rec, const peer *pp) {
    put_addresses(rec, pp, {0, 4, 32, 40, 56}, true);
    put16(rec + 8, SRCPORT(&pp->srcadr));
    put8(rec + 10, pp->stratum);
    put8(rec + 11, pp->hpoll);
    put8(rec + 12, pp->ppoll);
    put8(rec + 13, pp->reach);
    put8(rec + 14, summary_flags(pp) & 0xff);
    put8(rec + 15, pp->hmode);
    put32(rec + 16, static_cast<u_int32>(DTOFP(pp->delay)));
    put_lfp(rec + 20, dtolfp(pp->offset));
    put32(rec + 28, DTOUFP(std::sqrt(pp->dispersion)));
}

void fill_peer_info(u_char *rec, const peer *pp) {
    put_addresses(rec, pp, {0, 4, 240, 248, 264}, false);
    put16(rec + 8, SRCPORT(&pp->srcadr));
    put8(rec + 10, summary_flags(pp) & 0xff);
    put8(rec + 11, pp->leap);
    put8(rec + 12, pp->hmode);
    put8(rec + 14, pp->stratum);
    put8(rec + 15, pp->ppoll);
    put8(rec + 16, pp->hpoll);
    put8(rec + 17, static_cast<u_char>(pp->precision));
    put8(rec + 18, pp->version);
    put8(rec + 20, pp->reach);
    put8(rec + 21, static_cast<u_int>(pp->unreach));
    put8(rec + 22, pp->flash);
    put8(rec + 23, pp->ttl);
    put16(rec + 24, pp->flash & 0xffff);
    put16(rec + 26, pp->associd);
    put32(rec + 28, pp->keyid);
    put_raw32(rec + 36, pp->refid);
    put32(rec + 44, DTOUFP(pp->rootdelay));
    put32(rec + 48, DTOUFP(pp->rootdisp));
    put_lfp(rec + 52, pp->reftime);
    put_lfp(rec + 60, pp->org_a);
    put_lfp(rec + 68, pp->echo_rec);
    put_lfp(rec + 76, pp->last_xmt);
    // the filter, newest stage first
    int j = pp->filter_next - 1;
    for (int i = 0; i < NTP_SHIFT; i++, j--) {
        if (j < 0) j = NTP_SHIFT - 1;
        put32(rec + 84 + 4 * i, static_cast<u_int32>(DTOFP(pp->filtdelay[j])));
        put_lfp(rec + 116 + 8 * i, dtolfp(pp->filtoffset[j]));
        int order = pp->filter_next + NTP_SHIFT - 1 - pp->filtorder[i];
        if (order >= NTP_SHIFT) order -= NTP_SHIFT;
        put8(rec + 180 + i, static_cast<u_int>(order));
    }
    put32(rec + 188, static_cast<u_int32>(DTOFP(pp->delay)));
    put32(rec + 192, DTOUFP(std::sqrt(pp->dispersion)));
    put_lfp(rec + 196, dtolfp(pp->offset));
    put32(rec + 204, DTOUFP(std::sqrt(pp->jitter)));
    put32(rec + 236, static_cast<u_int32>(DTOFP(pp->delay)));
}

void fill_peer_stats(u_char *rec, const peer *pp) {
    put_addresses(rec, pp, {0, 4, 80, 88, 104}, false);
    put16(rec + 8, SRCPORT(&pp->srcadr));
    put16(rec + 10, summary_flags(pp));
    put32l(rec + 16, current_time - pp->timerec);
    put32l(rec + 20, pp->next_poll - current_time);
    put32l(rec + 24, current_time - pp->timereach);
    put32l(rec + 28, pp->sent);
    put32l(rec + 36, pp->processed);
    put32l(rec + 44, pp->badauth);
    put32l(rec + 48, pp->bogusorg);
    put32l(rec + 52, pp->oldpkt);
    put32l(rec + 64, pp->seldisp);
    put32l(rec + 68, pp->selbroken);
    put8(rec + 76, pp->status);
}

// Requests 0 and 1: one record per association, IPv6 ones only for
// IPv6-capable clients.
void list_all(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
              size_t size, void (*fill)(u_char *, const peer *)) {
    u_char *rec = prepare_pkt(srcadr, inter, inpkt, size);
    for (peer *pp = peer_list; pp != nullptr && rec != nullptr; pp = pp->list_link) {
        if (IS_IPV6(&pp->srcadr) && !client_v6_capable) continue;
        fill(rec, pp);
        rec = more_pkt();
    }
    flush_pkt();
}

// Requests 2 and 3: one record per item that names an association.
void report_named(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
                  size_t size, void (*fill)(u_char *, const peer *), bool debug_lines) {
    u_char *rec = prepare_pkt(srcadr, inter, inpkt, size);
    for (int i = 0; i < inpkt->nitems && rec != nullptr; i++) {
        u_char item[PEER_LIST_ITEM];
        req_item(inpkt, i, item, sizeof(item));
        sockaddr_u a = item_addr(item, 8, 16, static_cast<u_short>(get16(item + 4)));
        if (debug_lines)
            DPRINTF(1, "peer_stats: looking for %s, %d, %d\n", socktoa(&a), AF(&a),
                    SRCPORT(&a));
        peer *pp = find_any(&a);
        if (pp == nullptr) continue;
        if (debug_lines) DPRINTF(1, "peer_stats: found %s\n", socktoa(&pp->srcadr));
        fill(rec, pp);
        rec = more_pkt();
    }
    flush_pkt();
}

}  // namespace

void list_peers(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    list_all(srcadr, inter, inpkt, client_v6_capable ? PEER_LIST_V6 : PEER_LIST_V4,
             fill_peer_list);
}

void list_peers_sum(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    DPRINTF(3, "wants peer list summary\n");
    list_all(srcadr, inter, inpkt, client_v6_capable ? PEER_SUMMARY_V6 : PEER_SUMMARY_V4,
             [](u_char *rec, const peer *pp) {
                 DPRINTF(4, "sum: got one\n");
                 fill_peer_summary(rec, pp);
             });
}

void peer_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    if (inpkt->itemsize != PEER_LIST_ITEM) {
        req_ack(srcadr, inter, inpkt, INFO_ERR_FMT);
        return;
    }
    report_named(srcadr, inter, inpkt, client_v6_capable ? PEER_INFO_V6 : PEER_INFO_V4,
                 fill_peer_info, false);
}

void peer_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    DPRINTF(1, "peer_stats: called\n");
    if (inpkt->itemsize > PEER_LIST_ITEM) {
        req_ack(srcadr, inter, inpkt, INFO_ERR_FMT);
        return;
    }
    report_named(srcadr, inter, inpkt, client_v6_capable ? PEER_STATS_V6 : PEER_STATS_V4,
                 fill_peer_stats, true);
}

void do_conf(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    if (inpkt->itemsize > PEER_CONFIG_ITEM) {
        req_ack(srcadr, inter, inpkt, INFO_ERR_FMT);
        return;
    }
    for (int i = 0; i < inpkt->nitems; i++) {
        u_char item[PEER_CONFIG_ITEM];
        req_item(inpkt, i, item, sizeof(item));
        // 1.
        const u_int cf = item[8];
        int fl = 0;
        if (cf & CONF_FLAG_PREFER) fl |= FLAG_PREFER;
        if (cf & CONF_FLAG_BURST) fl |= FLAG_BURST;
        if (cf & CONF_FLAG_IBURST) fl |= FLAG_IBURST;
        if (cf & CONF_FLAG_SKEY) fl |= FLAG_SKEY;
        // 2. loopback addresses other than 127.0.0.1 are no time sources;
        // no configuration gives a mode above 6 or a TTL index beyond the
        // table (a reference clock's octet is its mode)
        sockaddr_u a = item_addr(item, 144, 152, NTP_PORT);
        const bool refclock = ISREFCLOCKADR(&a);
        if ((IS_IPV4(&a) && (SRCADR(&a) >> 24) == 127 && SRCADR(&a) != 0x7f000001u &&
             !refclock) ||
            item[4] > MODE_BCLIENT || (!refclock && item[9] >= MAX_TTL)) {
            req_ack(srcadr, inter, inpkt, INFO_ERR_FMT);
            return;
        }
        // 3.
        if (request_calls.peer_config(&a, nullptr, nullptr, item[4], item[5], item[6], item[7],
                                      fl, item[9], get32(item + 12), nullptr) == nullptr) {
            req_ack(srcadr, inter, inpkt, INFO_ERR_NODATA);
            return;
        }
    }
    req_ack(srcadr, inter, inpkt, INFO_OKAY);
}

void do_unconf(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    // 1. every item names a configured association, or nothing changes
    if (!every_item_names(srcadr, inter, inpkt, [](sockaddr_u *a) {
            DPRINTF(1, "searching for %s\n", socktoa(a));
            return find_configured(a);
        }))
        return;
    // 2. an address named twice is gone the second time
    for (int i = 0; i < inpkt->nitems; i++) {
        sockaddr_u a = address_item(inpkt, i);
        peer *p = find_configured(&a);
        if (p == nullptr) continue;
        peer_clear(p, "GONE");
        unpeer(p);
    }
    req_ack(srcadr, inter, inpkt, INFO_OKAY);
}

void reset_peer(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    if (!every_item_names(srcadr, inter, inpkt, [](sockaddr_u *a) { return find_any(a); })) return;
    for (int i = 0; i < inpkt->nitems; i++) {
        sockaddr_u a = address_item(inpkt, i);
        for (peer *p = find_any(&a); p != nullptr; p = find_any(&a, p)) peer_reset(p);
    }
    req_ack(srcadr, inter, inpkt, INFO_OKAY);
}
