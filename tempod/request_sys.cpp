// Mode 7 system requests: the system variables, the protocol, I/O,
// memory, timer and mode 6 counters, the clock discipline and kernel
// values, the local interfaces, switching system options, clearing
// statistics groups and setting the request and control keys (see
// request.h).
#include <sys/timex.h>
#include <syslog.h>

#include <cstring>

#include "clock_seam.h"
#include "control.h"
#include "interface.h"
#include "loopfilter.h"
#include "monitor.h"
#include "ntp_io.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "request_handlers.h"
#include "timer.h"
#include "transmit.h"

// Answers management requests by laying out the daemon's counters and variables as fixed binary
// records, or by changing settings and acknowledging. A read handler gets a record buffer from
// prepare_pkt, writes fields at fixed octet offsets, closes the record with more_pkt and sends
// with flush_pkt; one_record runs that sequence for the single-record replies, calling fill before
// the record is closed. A write handler first reads its one optional item, rejects malformed
// requests with a format error before changing anything, and otherwise ends with an INFO_OKAY
// acknowledgement. Interface replies hold several records, so a callback advances the write
// position between them.
void one_record(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
                size_t size, void (*fill)(u_char *)) {
    fill(prepare_pkt(srcadr, inter, inpkt, size));
    more_pkt();
    flush_pkt();
}

// On false the error reply has already been sent, so the caller must return without answering
// again. Zero items pass, which lets a handler treat its argument as optional.
bool at_most_one_item(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
                      const char *name) {
    if (inpkt->nitems <= 1) return true;
    msyslog(LOG_ERR, "%s: err_nitems > 1", name);
    req_ack(srcadr, inter, inpkt, INFO_ERR_FMT);
    return false;
}

namespace {

// The record size is given to prepare_pkt before any field is written, so it must cover the
// highest offset the filler uses. Here the short form ends with the field at 52 (52 + 4 = 56) and
// the long form with the 16 octet address at 64 (64 + 16 = 80).
constexpr size_t SYS_INFO_V4 = 56, SYS_INFO_V6 = 80;
constexpr size_t SYS_STATS = 44;
// Four octets of time, four 16 bit buffer counts and seven 32 bit counters: 4 + 8 + 28 = 40.
constexpr size_t IO_STATS = 40;
// The bucket counts start at octet 20, which leaves 148 - 20 = 128 octets, one for each bucket.
// NTP_HASH_SIZE must not exceed that.
constexpr size_t MEM_STATS = 148;
constexpr size_t LOOP_INFO = 24;
constexpr size_t TIMER_STATS = 16;
constexpr size_t CTL_STATS = 60;
constexpr size_t KERNEL_INFO = 60;
// The short form is just the three 16 octet address slots. The long form adds the fields from
// octet 48 on; the last one written is the action at 131.
constexpr size_t IF_STATS_V4 = 48, IF_STATS_V6 = 136;

// system flags of sys_info_record
constexpr u_int INFO_FLAG_BCLIENT = 0x01;
constexpr u_int INFO_FLAG_AUTHENTICATE = 0x02;
constexpr u_int INFO_FLAG_NTP = 0x04;
constexpr u_int INFO_FLAG_KERNEL = 0x08;
constexpr u_int INFO_FLAG_CAL = 0x10;
constexpr u_int INFO_FLAG_PPS_SYNC = 0x20;
constexpr u_int INFO_FLAG_MONITOR = 0x40;
constexpr u_int INFO_FLAG_FILEGEN = 0x80;

// The options of requests 12 and 13 in table order.
struct sys_flag_row {
    // The bit is the one used in the request; code is what proto_config takes for the same option.
    u_int32 bit;
    int code;
};
constexpr sys_flag_row sys_flag_rows[] = {
    {0x01, PROTO_BROADCLIENT}, {0x02, PROTO_PPS},     {0x04, PROTO_NTP},
    {0x08, PROTO_KERNEL},      {0x10, PROTO_MONITOR}, {0x20, PROTO_STATS},
    {0x40, PROTO_AUTHENTICATE}, {0x80, PROTO_CAL},
};
// Must stay the union of the bits in sys_flag_rows. A bit allowed here without a row would be
// acknowledged but have no effect.
constexpr u_int32 SYS_FLAG_ALL = 0xff;

// The u32 of the request's single item: 0 without one. More than one
// item is a format error, logged with the handler's name.
bool single_u32(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
                const char *name, u_int32 *value) {
    // When this fails, *value is left unset and the error reply is already out, so callers return
    // at once.
    if (!at_most_one_item(srcadr, inter, inpkt, name)) return false;
    u_char item[4];
    req_item(inpkt, 0, item, sizeof(item));
    *value = get32(item);
    return true;
}

// Turns the options named in the request on (set 1) or off (set 0); options whose bit is clear
// keep their state. A request with flags 0 changes nothing and is still acknowledged with
// INFO_OKAY.
void setclr_flags(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
                  u_long set) {
    u_int32 flags;
    if (!single_u32(srcadr, inter, inpkt, "setclr_flags", &flags)) return;
    // Checked before the loop so that a request is applied whole or not at all. With flags 0x104,
    // the part outside the mask is 0x100, so the request is refused and the valid bit 0x04 is not
    // applied either.
    if (flags & ~SYS_FLAG_ALL) {
        msyslog(LOG_ERR, "setclr_flags: extra flags: %#x", flags & ~SYS_FLAG_ALL);
        req_ack(srcadr, inter, inpkt, INFO_ERR_FMT);
        return;
    }
    // Flags 0x05 match the rows 0x01 and 0x04, giving two calls: PROTO_BROADCLIENT first, then
    // PROTO_NTP.
    for (const sys_flag_row &r : sys_flag_rows)
        if (flags & r.bit) request_calls.proto_config(r.code, set, 0.0, nullptr);
    req_ack(srcadr, inter, inpkt, INFO_OKAY);
}

// The key number is stored through the pointer only after the item count has been accepted, so a
// malformed request leaves the current key in place. The name serves only for the log message.
void set_keyid(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
               const char *name, u_int32 *keyid) {
    u_int32 id;
    if (!single_u32(srcadr, inter, inpkt, name, &id)) return;
    *keyid = id;
    req_ack(srcadr, inter, inpkt, INFO_OKAY);
}

// An interface address: IPv6 in 16 octets, IPv4 in the first 4.
void put_if_addr(u_char *p, const sockaddr_u *a) {
    if (IS_IPV6(a))
        put_addr6(p, a);
    else
        put_raw32(p, NSRCADR(a));
}

// The filler of requests 44 and 45; data is the room for the next record
// (none once the reply is full).
void fill_info_if_stats(void *data, interface_info *ifi) {
    // The callers pass the address of their own local pointer. Writing through it carries the
    // position from one interface to the next.
    u_char **room = static_cast<u_char **>(data);
    local_interface *ep = ifi->ep;
    // a record reported deleted is freed after this call
    if (ifi->action == IFS_DELETED && ep == req_reply_interface()) req_reply_interface_gone();
    // Tested after the deletion check above, because a full reply must not hide the loss of the
    // interface the reply goes out on.
    if (*room == nullptr) return;
    // The short form has no field for the address family, so IPv6 interfaces are left out for such
    // clients. No room is used up for them.
    if (ep->family == AF_INET6 && !client_v6_capable) return;
    u_char *rec = *room;
    put_if_addr(rec, &ep->sin);
    // Each address slot is 16 octets wide in both forms; an IPv4 address fills only the first 4 of
    // its slot.
    put_if_addr(rec + 16, &ep->bcast);
    put_if_addr(rec + 32, &ep->mask);
    // The short record ends at octet 48, so writing any of these fields for such a client would
    // run into the next record or past the buffer.
    if (client_v6_capable) {
        put32(rec + 48, ep->family == AF_INET6 ? 1 : 0);
        // The name field spans octets 52 to 83. At most 31 octets are copied, so a longer name is
        // cut and octet 83 is not touched by the copy.
        const size_t n = strnlen(ep->name, 31);
        std::memcpy(rec + 52, ep->name, n);
        put32(rec + 84, ep->flags);
        put32(rec + 88, static_cast<u_int32>(ep->last_ttl));
        put32(rec + 92, static_cast<u_int32>(ep->num_mcast));
        put32l(rec + 96, static_cast<u_long>(ep->received));
        put32l(rec + 100, static_cast<u_long>(ep->sent));
        put32l(rec + 104, static_cast<u_long>(ep->notsent));
        // Age of the interface in seconds, not its start time.
        put32l(rec + 108, current_time - ep->start_time);
        put32(rec + 112, ep->ifindex);
        put32(rec + 116, ep->ifindex);
        put32(rec + 120, ep->ifnum);
        put32(rec + 124, ep->peercnt);
        put16(rec + 128, ep->family);
        put8(rec + 130, ep->ignore_packets ? 1 : 0);
        put8(rec + 131, ifi->action);
    }
    *room = more_pkt();
}

}  // namespace

void sys_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    one_record(srcadr, inter, inpkt, client_v6_capable ? SYS_INFO_V6 : SYS_INFO_V4, [](u_char *is) {
        // Without a system peer neither an address nor a mode is written; the remaining fields are
        // filled in either case.
        if (sys_peer != nullptr) {
            if (IS_IPV6(&sys_peer->srcadr)) {
                // A client without IPv6 support gets no address for an IPv6 peer, but still gets
                // the peer's mode below. The short record has no octets from 56 on, so this test
                // also keeps the writes inside the buffer.
                if (client_v6_capable) {
                    // Marks the peer address as the IPv6 one at octet 64 instead of the IPv4 one
                    // at octet 0.
                    put32(is + 56, 1);
                    put_addr6(is + 64, &sys_peer->srcadr);
                }
            } else {
                put_raw32(is, NSRCADR(&sys_peer->srcadr));
            }
            put8(is + 4, sys_peer->hmode);
        }
        put8(is + 5, sys_leap);
        put8(is + 6, sys_stratum);
        put8(is + 7, static_cast<u_char>(sys_precision));
        // Root delay is converted as a signed value and root dispersion, next, as an unsigned one,
        // so the two macros are not interchangeable.
        put32(is + 8, static_cast<u_int32>(DTOFP(sys_rootdelay)));
        put32(is + 12, DTOUFP(sys_rootdisp));
        put_raw32(is + 16, sys_refid);
        put_lfp(is + 20, sys_reftime);
        put32(is + 28, sys_poll);
        // Collects separate switches into one octet. With only ntp_enable set and the monitor
        // running, f is 0x04 | 0x40 = 0x44.
        u_int f = 0;
        if (sys_bclient) f |= INFO_FLAG_BCLIENT;
        if (sys_authenticate) f |= INFO_FLAG_AUTHENTICATE;
        if (ntp_enable) f |= INFO_FLAG_NTP;
        if (kern_enable) f |= INFO_FLAG_KERNEL;
        if (cal_enable) f |= INFO_FLAG_CAL;
        if (pps_enable) f |= INFO_FLAG_PPS_SYNC;
        if (mon_enabled != MON_OFF) f |= INFO_FLAG_MONITOR;
        if (stats_control) f |= INFO_FLAG_FILEGEN;
        put8(is + 32, f);
        put32(is + 36, static_cast<u_int32>(DTOFP(sys_bdelay)));
        put32(is + 40, static_cast<u_int32>(DTOFP(sys_jitter)));
        // Only the fraction of the delay is sent; the whole seconds are not part of the record.
        put32(is + 48, sys_authdelay.l_uf);
        // The factor 1e6 turns the fraction into parts per million before the conversion to fixed
        // point.
        put32(is + 52, DTOUFP(clock_stability * 1e6));
    });
}

void sys_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    one_record(srcadr, inter, inpkt, SYS_STATS, [](u_char *ss) {
        // The order of this array is the order on the wire: element i goes to octet 4 * i. Its 11
        // elements fill exactly SYS_STATS (44), so adding one means changing that size, and
        // reordering changes the format.
        const u_long v[] = {current_time,   current_time - sys_stattime, sys_restricted,
                            sys_oldversion, sys_newversion,              sys_declined,
                            sys_badlength,  sys_processed,               sys_badauth,
                            sys_received,   sys_limitrejected};
        for (size_t i = 0; i < sizeof(v) / sizeof(v[0]); i++) put32l(ss + 4 * i, v[i]);
    });
}

void io_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    one_record(srcadr, inter, inpkt, IO_STATS, [](u_char *io) {
        put32l(io, current_time - io_timereset);
        put16(io + 4, static_cast<u_int>(total_recvbuffs()));
        put16(io + 6, static_cast<u_int>(free_recvbuffs()));
        put16(io + 8, static_cast<u_int>(full_recvbuffs()));
        put16(io + 10, static_cast<u_int>(lowater_additions()));
        // These follow the 12 octets of time and buffer counts, so the last of the seven starts at
        // 12 + 4 * 6 = 36 and ends at IO_STATS.
        const u_long v[] = {packets_dropped, packets_ignored, packets_received, packets_sent,
                            packets_notsent, handler_calls,   handler_pkts};
        for (size_t i = 0; i < sizeof(v) / sizeof(v[0]); i++) put32l(io + 12 + 4 * i, v[i]);
    });
}

void mem_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    one_record(srcadr, inter, inpkt, MEM_STATS, [](u_char *ms) {
        put32l(ms, current_time - peer_timereset);
        put16(ms + 4, static_cast<u_int>(total_peer_structs));
        put16(ms + 6, static_cast<u_int>(peer_free_count));
        put32l(ms + 8, findpeer_calls);
        put32l(ms + 12, peer_allocations);
        put32l(ms + 16, peer_demobilizations);
        for (int i = 0; i < NTP_HASH_SIZE; i++) {
            const int c = peer_hash_count[i];
            // Each bucket count has one octet, so it is clamped instead of wrapping: 300 is sent
            // as 255 and a negative count as 0.
            put8(ms + 20 + i, c >= 255 ? 255u : (c < 0 ? 0u : static_cast<u_int>(c)));
        }
    });
}

void loop_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    one_record(srcadr, inter, inpkt, LOOP_INFO, [](u_char *li) {
        put_lfp(li, dtolfp(last_offset));
        // The frequency correction is sent in parts per million, so 0.000012 goes out as 12. Each
        // of the two fixed point values takes 8 octets.
        put_lfp(li + 8, dtolfp(drift_comp * 1e6));
        put32(li + 16, static_cast<u_int32>(tc_counter));
        put32l(li + 20, current_time - sys_epoch);
    });
}

void timer_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    one_record(srcadr, inter, inpkt, TIMER_STATS, [](u_char *ts) {
        // Computed once so that both fields below carry the same number.
        const u_long since = current_time - timer_timereset;
        put32l(ts, since);
        put32l(ts + 4, since);  // one alarm a second
        put32l(ts + 8, alarm_overflow);
        put32l(ts + 12, timer_xmtcalls);
    });
}

void set_sys_flag(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    setclr_flags(srcadr, inter, inpkt, 1);
}

void clr_sys_flag(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    setclr_flags(srcadr, inter, inpkt, 0);
}

void reset_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    u_int32 flags;
    if (!single_u32(srcadr, inter, inpkt, "reset_stats", &flags)) return;
    // As with the system flags, one unknown bit refuses the whole request before any group is
    // cleared.
    if (flags & ~static_cast<u_int32>(RESET_ALLFLAGS)) {
        msyslog(LOG_ERR, "reset_stats: reset leaves %#lx",
                static_cast<u_long>(flags & ~static_cast<u_int32>(RESET_ALLFLAGS)));
        req_ack(srcadr, inter, inpkt, INFO_ERR_FMT);
        return;
    }
    // The table ends at the entry with flag 0. Handlers run in table order, and the
    // acknowledgement follows once they have all returned.
    for (const reset_action *r = reset_entries; r->flag != 0; r++)
        if (flags & r->flag) r->handler();
    req_ack(srcadr, inter, inpkt, INFO_OKAY);
}

void set_request_keyid(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    set_keyid(srcadr, inter, inpkt, "set_request_keyid", &info_auth_keyid);
}

void set_control_keyid(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    set_keyid(srcadr, inter, inpkt, "set_control_keyid", &ctl_auth_keyid);
}

void get_ctl_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    one_record(srcadr, inter, inpkt, CTL_STATS, [](u_char *cs) {
        // Fifteen 64 bit values are sent as their low 32 bits, so a counter of 4294967301 (2^32 +
        // 5) arrives as 5. The array order is the wire order, and 15 * 4 matches CTL_STATS.
        const u_int64 v[] = {current_time - ctltimereset, numctlreq,        numctlbadpkts,
                             numctlresponses,            numctlfrags,      numctlerrors,
                             numctltooshort,             numctlinputresp,  numctlinputfrag,
                             numctlinputerr,             numctlbadoffset,  numctlbadversion,
                             numctldatatooshort,         numctlbadop,      numasyncmsgs};
        for (size_t i = 0; i < sizeof(v) / sizeof(v[0]); i++)
            put32(cs + 4 * i, static_cast<u_int32>(v[i]));
    });
}

// Runs the reply steps itself: the values sit in a local struct, which the plain function pointer
// taken by one_record could not capture. The check for kernel support comes before prepare_pkt, so
// the refusal is a bare acknowledgement with INFO_ERR_NODATA.
void get_kernel_info(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    if (!pll_control) {
        req_ack(srcadr, inter, inpkt, INFO_ERR_NODATA);
        return;
    }
    struct timex ntx;
    std::memset(&ntx, 0, sizeof(ntx));  // modes 0: read only
    // A failure is logged and the reply is still sent from ntx, which is why the struct is zeroed
    // first.
    if (seam_ntp_adjtime(&ntx) == -1)
        msyslog(LOG_ERR, "get_kernel_info: ntp_adjtime() failed: %m");
    u_char *ik = prepare_pkt(srcadr, inter, inpkt, KERNEL_INFO);
    // the system's values unconverted, long fields as their low 32 bits
    auto s32 = [](long v) { return static_cast<u_int32>(static_cast<unsigned long>(v)); };
    put32(ik, s32(ntx.offset));
    put32(ik + 4, s32(ntx.freq));
    put32(ik + 8, s32(ntx.maxerror));
    put32(ik + 12, s32(ntx.esterror));
    // Status and shift share one 32 bit word, 16 bits each; the mask keeps just the low half of
    // each value.
    put16(ik + 16, static_cast<u_int>(ntx.status) & 0xffff);
    put16(ik + 18, static_cast<u_int>(ntx.shift) & 0xffff);
    put32(ik + 20, s32(ntx.constant));
    put32(ik + 24, s32(ntx.precision));
    put32(ik + 28, s32(ntx.tolerance));
    put32(ik + 32, s32(ntx.ppsfreq));
    put32(ik + 36, s32(ntx.jitter));
    put32(ik + 40, s32(ntx.stabil));
    put32(ik + 44, s32(ntx.jitcnt));
    put32(ik + 48, s32(ntx.calcnt));
    put32(ik + 52, s32(ntx.errcnt));
    put32(ik + 56, s32(ntx.stbcnt));
    more_pkt();
    flush_pkt();
}

void get_if_stats(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    DPRINTF(3, "wants interface statistics\n");
    // The record size chosen here and the layout chosen in fill_info_if_stats both depend on
    // client_v6_capable and must agree.
    u_char *room = prepare_pkt(srcadr, inter, inpkt, client_v6_capable ? IF_STATS_V6 : IF_STATS_V4);
    // The filler moves room on after each record and skips the rest once it is null, so interfaces
    // that no longer fit are dropped without an error.
    interface_enumerate(fill_info_if_stats, &room);
    flush_pkt();
}

void do_if_reload(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt) {
    DPRINTF(3, "wants interface reload\n");
    u_char *room = prepare_pkt(srcadr, inter, inpkt, client_v6_capable ? IF_STATS_V6 : IF_STATS_V4);
    // Records are written from inside the update, while interfaces may be disappearing. The filler
    // notes when the reply's own interface is being deleted, which has to happen before flush_pkt
    // sends on it.
    request_calls.interface_update(fill_info_if_stats, &room);
    flush_pkt();
}
