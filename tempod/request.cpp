// The mode 7 server core: intake, the request table, authentication and
// the assembly of replies (see request.h).
#include "request.h"

#include <syslog.h>

#include <cstring>

#include "control.h"
#include "ifchoice.h"
#include "keys.h"
#include "logging.h"
#include "ntp_io.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "refclock.h"
#include "request_handlers.h"
#include "socktoa.h"
#include "stubs.h"
#include "timer.h"
#include "transmit.h"

// Written only after a request has passed the table lookup and the size checks, just before its
// handler can run. A request refused earlier leaves the value of the one before it.
int client_v6_capable;
// While this is 0, check_auth refuses every request of an AUTH row. The row that sets it,
// REQ_REQUEST_KEY, is itself an AUTH row, so the first key cannot arrive through this table.
u_int32 info_auth_keyid;
u_long auth_timereset;

// Each row calls the group's clearing function through request_calls.
const reset_action reset_entries[] = {
    {RESET_FLAG_ALLPEERS, [] { request_calls.peer_all_reset(); }},
    {RESET_FLAG_IO, [] { request_calls.io_clr_stats(); }},
    {RESET_FLAG_SYS, [] { request_calls.proto_clr_stats(); }},
    {RESET_FLAG_MEM, [] { request_calls.peer_clr_stats(); }},
    {RESET_FLAG_TIMER, [] { request_calls.timer_clr_stats(); }},
    {RESET_FLAG_AUTH, [] { request_calls.reset_auth_stats(); }},
    {RESET_FLAG_CTL, [] { request_calls.ctl_clr_stats(); }},
    {0, nullptr},
};

// process_private scans this table from the top and stops at the -1 row, so that row must stay
// last. The two sizes are alternatives: either is accepted whichever implementation number the
// client sent. REQ_RESET_STATS therefore takes items of 4 octets or of 0, and with 0 the handler's
// req_item buffer is all zero.
const private_request_entry ntp_codes[] = {
    {REQ_PEER_LIST, NOAUTH, 0, 0, list_peers},
    {REQ_PEER_LIST_SUM, NOAUTH, 0, 0, list_peers_sum},
    {REQ_PEER_INFO, NOAUTH, 8, 32, peer_info},
    {REQ_PEER_STATS, NOAUTH, 8, 32, peer_stats},
    {REQ_SYS_INFO, NOAUTH, 0, 0, sys_info},
    {REQ_SYS_STATS, NOAUTH, 0, 0, sys_stats},
    {REQ_IO_STATS, NOAUTH, 0, 0, io_stats},
    {REQ_MEM_STATS, NOAUTH, 0, 0, mem_stats},
    {REQ_LOOP_INFO, NOAUTH, 0, 0, loop_info},
    {REQ_TIMER_STATS, NOAUTH, 0, 0, timer_stats},
    {REQ_CONFIG, AUTH, 144, 168, do_conf},
    {REQ_UNCONFIG, AUTH, 4, 24, do_unconf},
    {REQ_SET_SYS_FLAG, AUTH, 4, 4, set_sys_flag},
    {REQ_CLR_SYS_FLAG, AUTH, 4, 4, clr_sys_flag},
    {REQ_GET_RESTRICT, NOAUTH, 0, 0, list_restrict},
    {REQ_RESADDFLAGS, AUTH, 12, 48, do_resaddflags},
    {REQ_RESSUBFLAGS, AUTH, 12, 48, do_ressubflags},
    {REQ_UNRESTRICT, AUTH, 12, 48, do_unrestrict},
    {REQ_MON_GETLIST, NOAUTH, 0, 0, mon_getlist},
    {REQ_MON_GETLIST_1, NOAUTH, 0, 0, mon_getlist},
    {REQ_RESET_STATS, AUTH, 4, 0, reset_stats},
    {REQ_RESET_PEER, AUTH, 4, 24, reset_peer},
    {REQ_REREAD_KEYS, AUTH, 0, 0, do_key_reread},
    {REQ_TRUSTKEY, AUTH, 8, 8, trust_key},
    {REQ_UNTRUSTKEY, AUTH, 8, 8, untrust_key},
    {REQ_AUTHINFO, NOAUTH, 0, 0, get_auth_info},
    {REQ_TRAPS, NOAUTH, 0, 0, req_get_traps},
    {REQ_ADD_TRAP, AUTH, 12, 48, req_set_trap},
    {REQ_CLR_TRAP, AUTH, 12, 48, req_clr_trap},
    {REQ_REQUEST_KEY, AUTH, 4, 4, set_request_keyid},
    {REQ_CONTROL_KEY, AUTH, 4, 4, set_control_keyid},
    {REQ_GET_CTLSTATS, NOAUTH, 0, 0, get_ctl_stats},
    {REQ_GET_KERNEL, NOAUTH, 0, 0, get_kernel_info},
    {REQ_GET_CLOCKINFO, NOAUTH, 4, 4, get_clock_info},
    {REQ_SET_CLKFUDGE, AUTH, 20, 20, set_clock_fudge},
    {REQ_GET_CLKBUGINFO, NOAUTH, 4, 4, get_clkbug_info},
    {REQ_IF_STATS, AUTH, 0, 0, get_if_stats},
    {REQ_IF_RELOAD, AUTH, 0, 0, do_if_reload},
    {-1, 0, 0, 0, nullptr},
};

// Holds nothing but the end row, so a request with implementation IMPL_UNIV is answered
// INFO_ERR_REQ whatever its code.
const private_request_entry univ_codes[] = {
    {-1, 0, 0, 0, nullptr},
};

// Initialised by position: the entries must keep the order of the members of request_calls_t.
// Several members share one function type, so swapping two of those would still compile.
const request_calls_t request_calls_default = {
    peer_config,      proto_config,     interface_update, peer_all_reset,
    io_clr_stats,     proto_clr_stats,  peer_clr_stats,   timer_clr_stats,
    reset_auth_stats, ctl_clr_stats,    findinterface,    findexistingpeer,
    refclock_control, refclock_buginfo,
};
// The writable copy that calls go through; request_reset restores it from the defaults.
request_calls_t request_calls = request_calls_default;

namespace {

// --- the reply being built
u_char rpkt[RESP_HEADER_SIZE + RESP_DATA_SIZE];  // header, then the records
// Needed because a full packet is held back until it is known whether another record follows: only
// then can its MORE bit be set correctly.
u_char exbuf[RESP_DATA_SIZE];                    // the record that did not fit
int reqver;                                      // version of the request answered
// Kept as a pointer into the receive buffer, not as a copy, so a reply has to be finished before
// process_private returns.
sockaddr_u *toaddr;
local_interface *frominter;
// databytes and nitems count finished records only. The room handed out last is in neither until
// more_pkt is called again.
int seqno, nitems, databytes, usingexbuf;
size_t itemsize;

// Drop-test log lines: at most one per 60 s, for all sources together.
u_long quiet_until;

// prepare_pkt parks the two request codes at their final header offsets in rpkt; send_rpkt and
// flush_pkt read them back from there.
constexpr int OFF_IMPL = 2, OFF_REQ = 3;

// A served request always has version 1 to 4, since drop_test refuses the rest. The 2 applies only
// before any request has been taken.
int reply_version() { return reqver != 0 ? reqver : 2; }

// Sends the counted records in rpkt; a record waiting in exbuf is not included. The two codes are
// read out of rpkt before private_response_put overwrites the header in place.
void send_rpkt(int more) {
    private_response h{};
    h.response = 1;
    h.more = static_cast<u_char>(more);
    h.version = static_cast<u_char>(reply_version());
    h.sequence = static_cast<u_char>(seqno);
    h.implementation = rpkt[OFF_IMPL];
    h.request = rpkt[OFF_REQ];
    h.nitems = static_cast<u_short>(nitems);
    h.itemsize = static_cast<u_short>(itemsize);
    private_response_put(h, rpkt);
    xmit_sendpkt(toaddr, frominter, -1, rpkt, RESP_HEADER_SIZE + databytes);
}

void drop_test_failed(int test, sockaddr_u *src) {
    // quiet_until moves only when a line is really written, so failures masked out by
    // ntp_syslogmask do not start the 60 s pause.
    if ((ntp_syslogmask & NLOG_SYSEVENT) && current_time >= quiet_until) {
        msyslog(LOG_ERR, "process_private: drop test %d failed, pkt from %s", test,
                socktoa(src));
        quiet_until = current_time + 60;
    }
}

// The drop tests of step 1, lengths first: 0 when the header passes.
int drop_test(const recvbuf *rbufp, const private_request &r) {
    // Must come first: for a short datagram r is still all zero, and its version 0 would otherwise
    // be reported as test 4.
    if (rbufp->recv_length < REQ_LEN_HDR) return 8;
    if (r.response) return 1;
    if (r.more) return 2;
    if (r.version > 4) return 3;
    if (r.version < 1) return 4;
    if (r.sequence != 0) return 5;
    if (r.err != 0) return 6;
    if (r.mbz != 0) return 7;
    return 0;
}

// |ts - arrival| <= INFO_TS_MAXSKEW, exactly, in 2^-32 s.
bool time_stamp_fresh(const l_fp &ts, const l_fp &arrival) {
    // The unsigned subtraction wraps, and the top bit then serves as the sign. A time stamp 3 s
    // before arrival gives 2^64 - 3 * 2^32, which the next line turns into 3 * 2^32, below the
    // limit of 10 * 2^32. A difference of exactly 10 s still passes.
    const u_int64 diff = lfp_to_u64(ts) - lfp_to_u64(arrival);
    const u_int64 mag = (diff >> 63) ? 0 - diff : diff;
    return mag <= (static_cast<u_int64>(INFO_TS_MAXSKEW) << 32);
}

// Step 9 for a row that needs authentication: INFO_OKAY or the error to
// answer.
int check_auth(recvbuf *rbufp, private_request *r, int mod_okay) {
    const size_t length = static_cast<size_t>(rbufp->recv_length);
    const size_t items = static_cast<size_t>(r->nitems) * r->itemsize;
    const u_char *pkt = rbufp->recv_buffer;
    // 1. room for a time stamp, a key id and a 16-octet digest
    if (length < REQ_LEN_HDR + items + 8 + REQ_MAC_LEN) return INFO_ERR_FMT;
    // 2. the tail rule: both the fixed and the short form
    const size_t t = (REQ_LEN_HDR + items + 8 + 3) & ~static_cast<size_t>(3);
    // t is where the MAC field starts in the short form, rounded up to 4 octets. With one 4-octet
    // item t is 20, so a 40-octet request has a 20-octet MAC field at 20 and its time stamp at 12.
    // A 212-octet request with the same item exceeds t + 24 and is taken as the fixed form: MAC
    // field at 192, time stamp at 184. Either way the field is located from the end of the
    // datagram.
    r->maclen = length > t + 24 ? REQ_MAC_LEN : length - t;
    const u_char *mac = pkt + length - r->maclen;
    r->keyid = get32(mac);
    r->tstamp.l_ui = get32(mac - 8);
    r->tstamp.l_uf = get32(mac - 4);
    // 3.
    if (!r->auth || info_auth_keyid == 0 || r->keyid != info_auth_keyid) {
        msyslog(LOG_DEBUG,
                "process_private: failed auth %d info_auth_keyid %u pkt keyid %u maclen %lu\n",
                r->auth ? 1 : 0, info_auth_keyid, r->keyid, static_cast<u_long>(r->maclen));
        return INFO_ERR_AUTH;
    }
    // 4.
    if (length > REQ_LEN_MAX) {
        msyslog(LOG_ERR, "process_private: bad pkt length %lu", static_cast<u_long>(length));
        return INFO_ERR_FMT;
    }
    // 5.
    if (!mod_okay || !authhavekey(info_auth_keyid)) {
        msyslog(LOG_DEBUG, "process_private: failed auth mod_okay %d\n", mod_okay);
        // Counted here only when sys_authenticate is on; when it is off, process_private has
        // already counted and refused the nomodify source. A request with the wrong key id
        // returned earlier and is not counted.
        if (!mod_okay) sys_restricted++;
        return INFO_ERR_AUTH;
    }
    // 6.
    if (!time_stamp_fresh(r->tstamp, rbufp->recv_time)) return INFO_ERR_AUTH;
    // 7.
    if (!authdecrypt(info_auth_keyid, pkt, length - r->maclen, r->maclen)) return INFO_ERR_AUTH;
    return INFO_OKAY;
}

}  // namespace

// Reads 8 octets unconditionally, so the caller checks the length first. The 16-bit fields hold a
// 4-bit value above a 12-bit one: 0x3005 at offset 4 gives err 3 and nitems 5. items points into
// the datagram and is valid only as long as that buffer. The time stamp and MAC members stay zero
// until check_auth fills them.
void private_request_get(const u_char *pkt, private_request *r) {
    r->response = (pkt[0] & RESP_BIT) ? 1 : 0;
    r->more = (pkt[0] & MORE_BIT) ? 1 : 0;
    r->version = static_cast<u_char>((pkt[0] >> 3) & 7);
    r->mode = static_cast<u_char>(pkt[0] & 7);
    r->auth = (pkt[1] & AUTH_BIT) ? 1 : 0;
    r->sequence = static_cast<u_char>(pkt[1] & 0x7f);
    r->implementation = pkt[2];
    r->request = pkt[3];
    r->err = static_cast<u_char>(pkt[4] >> 4);
    r->nitems = static_cast<u_short>(get16(pkt + 4) & 0xfff);
    r->mbz = static_cast<u_char>(pkt[6] >> 4);
    r->itemsize = static_cast<u_short>(get16(pkt + 6) & 0xfff);
    r->items = pkt + REQ_LEN_HDR;
    L_CLR(&r->tstamp);
    r->keyid = 0;
    r->maclen = 0;
}

// A version 2 response with more to follow starts with octet 0xd7: 0x80, 0x40, 2 shifted left by
// 3, and mode 7. itemsize is written unmasked, so it must stay below 4096 to keep the top four
// bits zero.
void private_response_put(const private_response &h, u_char out[RESP_HEADER_SIZE]) {
    out[0] = static_cast<u_char>((h.response ? RESP_BIT : 0) | (h.more ? MORE_BIT : 0) |
                                 ((h.version & 7) << 3) | MODE_PRIVATE);
    out[1] = static_cast<u_char>(h.sequence & 0x7f);
    out[2] = h.implementation;
    out[3] = h.request;
    put16(out + 4, (static_cast<u_int>(h.err & 0xf) << 12) | (h.nitems & 0xfff));
    put16(out + 6, h.itemsize);
}

void req_item(const private_request *inpkt, int i, u_char *buf, size_t size) {
    std::memset(buf, 0, size);
    if (i < 0 || i >= inpkt->nitems) return;
    // Only the copy is cut to the buffer; the step from item to item stays the request's own
    // itemsize. A 16-octet REQ_CONFIG item read into a 168-octet buffer fills the first 16 octets
    // and leaves the rest zero.
    const size_t n = inpkt->itemsize < size ? inpkt->itemsize : size;
    std::memcpy(buf, inpkt->items + static_cast<size_t>(i) * inpkt->itemsize, n);
}

void init_request(void) {
    info_auth_keyid = 0;
    auth_timereset = 0;
}

// Builds the header in a buffer of its own, so rpkt and the counters of a reply under construction
// are not disturbed. The version comes from reqver, which process_private sets before its first
// call here.
void req_ack(sockaddr_u *srcadr, local_interface *inter, const private_request *inpkt,
             int errcode) {
    private_response h{};
    h.response = 1;
    h.version = static_cast<u_char>(reply_version());
    h.implementation = inpkt->implementation;
    h.request = inpkt->request;
    h.err = static_cast<u_char>(errcode);
    u_char ack[RESP_HEADER_SIZE];
    private_response_put(h, ack);
    xmit_sendpkt(srcadr, inter, -1, ack, RESP_HEADER_SIZE);
}

// Resets all reply state, so a reply begun earlier and not flushed is lost. structsize must not
// exceed RESP_DATA_SIZE, because rpkt and exbuf each have to hold a whole record.
u_char *prepare_pkt(sockaddr_u *srcadr, local_interface *inter, const private_request *pkt,
                    size_t structsize) {
    rpkt[OFF_IMPL] = pkt->implementation;
    rpkt[OFF_REQ] = pkt->request;
    put16(rpkt + 6, static_cast<u_int>(structsize));
    toaddr = srcadr;
    frominter = inter;
    seqno = nitems = databytes = usingexbuf = 0;
    itemsize = structsize;
    std::memset(rpkt + RESP_HEADER_SIZE, 0, structsize);
    return rpkt + RESP_HEADER_SIZE;
}

// Works one record behind. With 72-octet records six fill 432 octets and a seventh would need 504,
// so the seventh is filled in exbuf. Only the call that counts it sends the six with MORE set,
// moves it to the front of rpkt and goes on with sequence 1. If it is never counted, flush_pkt
// sends the six as the last packet.
u_char *more_pkt(void) {
    u_char *const data = rpkt + RESP_HEADER_SIZE;
    // 1. the packet is complete: send it, the spare record starts the next
    if (usingexbuf) {
        send_rpkt(1);
        std::memcpy(data, exbuf, itemsize);
        seqno++;
        databytes = nitems = usingexbuf = 0;
    }
    // 2.
    databytes += static_cast<int>(itemsize);
    nitems++;
    // 3.
    if (static_cast<size_t>(databytes) + itemsize <= RESP_DATA_SIZE) {
        std::memset(data + databytes, 0, itemsize);
        return data + databytes;
    }
    // 4.
    if (seqno == RESP_MAX_SEQ) return nullptr;
    usingexbuf = 1;
    std::memset(exbuf, 0, itemsize);
    return exbuf;
}

// Room handed out but not counted is dropped, so a handler may ask for room and then find it has
// no further record.
void flush_pkt(void) {
    if (seqno != 0 || nitems != 0) {
        send_rpkt(0);
        return;
    }
    private_request r{};
    r.implementation = rpkt[OFF_IMPL];
    r.request = rpkt[OFF_REQ];
    req_ack(toaddr, frominter, &r, INFO_ERR_NODATA);
}

local_interface *req_reply_interface(void) { return frominter; }

// Later packets of the reply read frominter afresh, so replacing the pointer here is enough to
// stop them using the old interface. The replacement is the wildcard interface of the same address
// family.
void req_reply_interface_gone(void) {
    if (frominter == nullptr) return;
    frominter = frominter->family == AF_INET6 ? any6_interface : any_interface;
}

// Checks run from cheap to costly: header tests, table choice, row lookup, item size, item count,
// then authentication. A failed drop test gets no answer, while each later failure gets a
// header-only error reply. The handler runs only when all have passed, and it sends its reply
// through the shared state above, which the next request overwrites.
void process_private(recvbuf *rbufp, int mod_okay) {
    sockaddr_u *srcadr = &rbufp->recv_srcadr;
    local_interface *inter = rbufp->dstadr;
    private_request r{};
    // 1. lengths first: nothing is read from a datagram shorter than a header
    if (rbufp->recv_length >= REQ_LEN_HDR) private_request_get(rbufp->recv_buffer, &r);
    if (int test = drop_test(rbufp, r); test != 0) {
        drop_test_failed(test, srcadr);
        return;
    }
    // 2.
    reqver = r.version;
    // 3.
    const private_request_entry *proc;
    if (r.implementation == IMPL_UNIV) {
        proc = univ_codes;
    } else if (r.implementation == IMPL_XNTPD_OLD || r.implementation == IMPL_XNTPD) {
        proc = ntp_codes;
    } else {
        req_ack(srcadr, inter, &r, INFO_ERR_IMPL);
        return;
    }
    // 4.
    while (proc->request_code >= 0 && proc->request_code != r.request) proc++;
    if (proc->request_code < 0) {
        req_ack(srcadr, inter, &r, INFO_ERR_REQ);
        return;
    }
    DPRINTF(3, "found request in tables\n");
    // 5.
    if (r.itemsize != proc->sizeofitem && r.itemsize != proc->v6_sizeofitem &&
        !(r.implementation == IMPL_XNTPD && r.request == REQ_CONFIG && r.itemsize == 16)) {
        DPRINTF(3, "process_private: wrong item size, received %d, should be %d or %d\n",
                r.itemsize, proc->sizeofitem, proc->v6_sizeofitem);
        req_ack(srcadr, inter, &r, INFO_ERR_FMT);
        return;
    }
    // 6.
    if (proc->sizeofitem != 0 &&
        static_cast<long>(r.itemsize) * r.nitems > rbufp->recv_length - REQ_LEN_HDR) {
        // Rows whose sizeofitem is 0 skip this test, because step 5 has already forced their
        // itemsize to 0. For the others, one 168-octet item needs a datagram of at least 176
        // octets.
        DPRINTF(3, "process_private: not enough data\n");
        req_ack(srcadr, inter, &r, INFO_ERR_FMT);
        return;
    }
    // 7.
    client_v6_capable = r.implementation == IMPL_XNTPD ? 1 : 0;
    // For a NOAUTH row the AUTH bit and anything after the items are ignored, and mod_okay has no
    // effect.
    if (proc->needs_auth) {
        // 8. a nomodify source is refused also while authentication is off
        if (!sys_authenticate && !mod_okay) {
            msyslog(LOG_DEBUG, "process_private: failed auth mod_okay %d\n", mod_okay);
            sys_restricted++;
            req_ack(srcadr, inter, &r, INFO_ERR_AUTH);
            return;
        }
        // 9. requests that change the daemon need a valid MAC under the
        // request key whatever sys_authenticate says
        if (int err = check_auth(rbufp, &r, mod_okay); err != INFO_OKAY) {
            req_ack(srcadr, inter, &r, err);
            return;
        }
    }
    // 10.
    DPRINTF(3, "process_private: calling handler for request %d\n", r.request);
    proc->handler(srcadr, inter, &r);
}

void request_reset(void) {
    std::memset(rpkt, 0, sizeof(rpkt));
    std::memset(exbuf, 0, sizeof(exbuf));
    reqver = 0;
    toaddr = nullptr;
    frominter = nullptr;
    seqno = nitems = databytes = usingexbuf = 0;
    itemsize = 0;
    // At 0 the next failed drop test can be logged at once instead of waiting out an earlier
    // pause.
    quiet_until = 0;
    client_v6_capable = 0;
    info_auth_keyid = 0;
    auth_timereset = 0;
    request_calls = request_calls_default;
}
