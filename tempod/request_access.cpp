// Mode 7 access requests: listing and changing the restriction lists, the
// monitor list requests (served by mode 6 only), re-reading the key file,
// trusting and untrusting keys, the key table counters, and listing,
// setting and clearing traps (see request.h).
#include <syslog.h>

#include <cstring>

#include "control.h"
#include "interface.h"
#include "keys.h"
#include "ntp_packet.h"
#include "restrict.h"
#include "request_handlers.h"
#include "stats.h"
#include "timer.h"

namespace {

// Sizes of the records and items, IPv4-only and IPv6-capable layouts.
constexpr size_t RESTRICT_V4 = 16, RESTRICT_V6 = 56;
constexpr size_t RESTRICT_ITEM = 48;
constexpr size_t KEY_ITEM = 8;
constexpr size_t AUTH_INFO = 36;
constexpr size_t TRAP_V4 = 28, TRAP_V6 = 64;
constexpr size_t TRAP_ITEM = 48;

constexpr u_short TRAPPORT = 18447;  // the default port of a trap receiver

// The most records a reply can hold: 128 packets of 31 16-octet records.
// Only this many entries from the end of a list can ever be sent, so
// list_restrict keeps the pointers to the last ones in a ring and walks
// it backwards: no recursion over a list of any length, no allocation.
constexpr size_t RESTRICT_RING = 3968;
const restrict_entry *restrict_ring[RESTRICT_RING];

void fill_restrict(u_char *rec, const restrict_entry *res, bool v6) {
    if (v6) {
        put32(rec + 16, 1);
        std::memcpy(rec + 24, &res->u.v6.addr, 16);
        std::memcpy(rec + 40, &res->u.v6.mask, 16);
    } else {
        put32(rec, res->u.v4.addr);  // kept in host order
        put32(rec + 4, res->u.v4.mask);
    }
    put32(rec + 8, res->count);
    put16(rec + 12, res->flags);
    put16(rec + 14, res->mflags);
}

// The records of a list from its last entry to its first, from the room
// rec on; the room for the next record, none once the reply is full.
u_char *list_entries(u_char *rec, const restrict_entry *list, bool v6) {
    size_t n = 0;
    for (const restrict_entry *res = list; res != nullptr; res = res->link)
        restrict_ring[n++ % RESTRICT_RING] = res;
    const size_t kept = n < RESTRICT_RING ? n : RESTRICT_RING;
    for (size_t k = 1; k <= kept && rec != nullptr; k++) {
        fill_restrict(rec, restrict_ring[(n - k) % RESTRICT_RING], v6);
        rec = more_pkt();
    }
    return rec;
}

// One restrict_item as read (octets beyond the item read as 0).
struct restrict_fields {
    u_int32 addr4, mask4;  // host order
    u_short flags, mflags;
    bool v6;               // an IPv6 item: implementation 3 and the IPv6 flag set
    u_char addr6[16], mask6[16];
};

restrict_fields restrict_item(const private_request *inpkt, int i) {
    u_char item[RESTRICT_ITEM];
    req_item(inpkt, i, item, sizeof(item));
    restrict_fields f;
    f.addr4 = get32(item);
    f.mask4 = get32(item + 4);
    f.flags = static_cast<u_short>(get16(item + 8));
    f.mflags = static_cast<u_short>(get16(item + 10));
    f.v6 = client_v6_capable && get32(item + 12) != 0;
    std::memcpy(f.addr6, item + 16, 16);
    std::memcpy(f.mask6, item + 32, 16);
    return f;
}

// The bad bits of an item: 0x1 match flags other than ntpport, 0x2
// restriction flags beyond the known ones, and with a non-zero IPv4 mask
// word 0x4 an IPv6 item without an address, 0x8 an IPv4 one.
u_int restrict_bad_bits(const restrict_fields &f) {
    static const u_char zero6[16] = {};
    u_int bad = 0;
    if (f.mflags & ~RESM_NTPONLY) bad |= 0x1;
    if (f.flags & ~0x3fffu) bad |= 0x2;
    if (f.mask4 != 0) {
        if (f.v6 && std::memcmp(f.addr6, zero6, 16) == 0) bad |= 0x4;
        if (!f.v6 && f.addr4 == 0) bad |= 0x8;
    }
    return bad;
}

// Requests 17, 18 and 19: every item checked before any change, then
// each handed to hack_restrict in order; error 4 when any of them
// changed nothing.
void do_restrict(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
                 int op) {
    if (inpkt->itemsize > RESTRICT_ITEM) {
        req_ack(srcadr, inter, inpkt, INFO_ERR_FMT);
        return;
    }
    u_int bad = 0;
    for (int i = 0; i < inpkt->nitems && bad == 0; i++) bad = restrict_bad_bits(restrict_item(inpkt, i));
    if (bad != 0) {
        msyslog(LOG_ERR, "do_restrict: bad = %#x", bad);
        req_ack(srcadr, inter, inpkt, INFO_ERR_FMT);
        return;
    }
    bool all_changed = true;
    for (int i = 0; i < inpkt->nitems; i++) {
        const restrict_fields f = restrict_item(inpkt, i);
        sockaddr_u a, m;
        ZERO_SOCK(&a);
        ZERO_SOCK(&m);
        if (f.v6) {
            SET_AF(&a, AF_INET6);
            SET_AF(&m, AF_INET6);
            std::memcpy(&SOCK_ADDR6(&a), f.addr6, 16);
            std::memcpy(&SOCK_ADDR6(&m), f.mask6, 16);
        } else {
            SET_AF(&a, AF_INET);
            SET_AF(&m, AF_INET);
            SET_ADDR4(&a, f.addr4);
            SET_ADDR4(&m, f.mask4);
        }
        if (!hack_restrict(op, &a, &m, f.mflags, f.flags, 0)) all_changed = false;
    }
    req_ack(srcadr, inter, inpkt, all_changed ? INFO_OKAY : INFO_ERR_NODATA);
}

// Requests 26 and 27: the low 32 bits of each 8-octet item are a key id.
void set_trust(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
               u_long trust) {
    for (int i = 0; i < inpkt->nitems; i++) {
        u_char item[KEY_ITEM];
        req_item(inpkt, i, item, sizeof(item));
        authtrust(get32(item + 4), trust);
    }
    req_ack(srcadr, inter, inpkt, INFO_OKAY);
}

void fill_trap(u_char *rec, const trap_slot &tp) {
    const local_interface *la = tp.tr_localaddr;
    if (IS_IPV6(&tp.tr_addr)) {
        put32(rec + 28, 1);
        if (la != nullptr && la->family == AF_INET6) put_addr6(rec + 32, &la->sin);
        put_addr6(rec + 48, &tp.tr_addr);
    } else {
        // the IPv4 wildcard's own address is 0
        if (la != nullptr && la->family == AF_INET) put_raw32(rec, NSRCADR(&la->sin));
        put_raw32(rec + 4, NSRCADR(&tp.tr_addr));
    }
    put16(rec + 8, SRCPORT(&tp.tr_addr));
    put16(rec + 10, tp.tr_sequence);
    put32l(rec + 12, static_cast<u_long>(current_time - tp.tr_settime));
    put32l(rec + 16, static_cast<u_long>(current_time - tp.tr_origtime));
    put32l(rec + 20, static_cast<u_long>(tp.tr_resets));
    put32(rec + 24, tp.tr_flags);
}

// An address of the requester's family from a trap item: the IPv4 word at
// at4 or the 16 octets at at6.
sockaddr_u trap_item_addr(const u_char *item, bool v6, size_t at4, size_t at6, u_short port) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    if (v6) {
        SET_AF(&a, AF_INET6);
        std::memcpy(&SOCK_ADDR6(&a), item + at6, 16);
    } else {
        SET_AF(&a, AF_INET);
        std::memcpy(&NSRCADR(&a), item + at4, 4);
    }
    SET_PORT(&a, port);
    return a;
}

// Requests 30 and 31: one configured trap of the requester's family.
void do_setclr_trap(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
                    bool set) {
    if (!at_most_one_item(srcadr, inter, inpkt, "do_setclr_trap")) return;
    u_char item[TRAP_ITEM];
    req_item(inpkt, 0, item, sizeof(item));
    const bool v6 = IS_IPV6(srcadr);
    // a local address word of 0: the wildcard of the requester's family,
    // from which its traps can be sent
    local_interface *linter;
    if (get32(item) == 0) {
        linter = v6 ? any6_interface : any_interface;
    } else {
        sockaddr_u la = trap_item_addr(item, v6, 0, 16, NTP_PORT);
        linter = request_calls.findinterface(&la);
    }
    if (linter == nullptr) {
        req_ack(srcadr, inter, inpkt, INFO_ERR_NODATA);
        return;
    }
    const u_short port = static_cast<u_short>(get16(item + 8));
    sockaddr_u ta = trap_item_addr(item, v6, 4, 32, port != 0 ? port : TRAPPORT);
    const int done = set ? ctlsettrap(&ta, linter, TRAP_TYPE_CONFIG, inpkt->version)
                         : ctlclrtrap(&ta, linter, TRAP_TYPE_CONFIG);
    req_ack(srcadr, inter, inpkt, done ? INFO_OKAY : INFO_ERR_NODATA);
}

}  // namespace

void reset_auth_stats(void) {
    authkeylookups = 0;
    authkeynotfound = 0;
    authencryptions = 0;
    authdecryptions = 0;
    authkeyuncached = 0;
    auth_timereset = current_time;
}

void list_restrict(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    DPRINTF(3, "wants restrict list summary\n");
    u_char *rec = prepare_pkt(srcadr, inter, inpkt, client_v6_capable ? RESTRICT_V6 : RESTRICT_V4);
    rec = list_entries(rec, restrictlist4, false);
    if (client_v6_capable) list_entries(rec, restrictlist6, true);
    flush_pkt();
}

void do_resaddflags(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    do_restrict(srcadr, inter, inpkt, RESTRICT_FLAGS);
}

void do_ressubflags(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    do_restrict(srcadr, inter, inpkt, RESTRICT_UNFLAG);
}

void do_unrestrict(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    do_restrict(srcadr, inter, inpkt, RESTRICT_REMOVE);
}

void mon_getlist(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    req_ack(srcadr, inter, inpkt, INFO_ERR_NODATA);
}

void do_key_reread(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    rereadkeys();
    req_ack(srcadr, inter, inpkt, INFO_OKAY);
}

void trust_key(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    set_trust(srcadr, inter, inpkt, 1);
}

void untrust_key(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    set_trust(srcadr, inter, inpkt, 0);
}

void get_auth_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    one_record(srcadr, inter, inpkt, AUTH_INFO, [](u_char *ia) {
        const u_long v[] = {current_time - auth_timereset,
                            authnumkeys,
                            static_cast<u_long>(authnumfreekeys),
                            authkeylookups,
                            authkeynotfound,
                            authencryptions,
                            authdecryptions,
                            authkeyexpired,
                            authkeyuncached};
        for (size_t i = 0; i < sizeof(v) / sizeof(v[0]); i++) put32l(ia + 4 * i, v[i]);
    });
}

void req_get_traps(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    if (num_ctl_traps == 0) {
        req_ack(srcadr, inter, inpkt, INFO_ERR_NODATA);
        return;
    }
    u_char *rec = prepare_pkt(srcadr, inter, inpkt, client_v6_capable ? TRAP_V6 : TRAP_V4);
    for (const trap_slot &tp : ctl_traps) {
        if (rec == nullptr) break;
        if (!(tp.tr_flags & TRAP_INUSE)) continue;
        if (IS_IPV6(&tp.tr_addr) && !client_v6_capable) continue;
        fill_trap(rec, tp);
        rec = more_pkt();
    }
    flush_pkt();
}

void req_set_trap(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    do_setclr_trap(srcadr, inter, inpkt, true);
}

void req_clr_trap(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    do_setclr_trap(srcadr, inter, inpkt, false);
}
