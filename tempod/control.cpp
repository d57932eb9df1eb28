// The mode 6 server core: intake, the opcode table, fragments, MACs, error
// replies, counters and the status and association-list handlers (see
// control.h).
#include "control.h"

#include <openssl/rand.h>

#include <cstring>

#include "config_apply.h"
#include "control_handlers.h"
#include "events.h"
#include "keys.h"
#include "logging.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "refclock.h"
#include "timer.h"
#include "transmit.h"

// The do/while wrapper makes a call a single statement, so it can stand in an unbraced if/else.
// The arguments are evaluated just when debug is at least lvl, so they must have no side effects
// the code depends on.
#define DPRINTF(lvl, ...)                         \
    do {                                          \
        if (debug >= (lvl)) mprintf(__VA_ARGS__); \
    } while (0)

ctl_builder ctl_request;

u_int64 numctlreq, numctltooshort, numctlinputresp, numctlinputfrag, numctlinputerr,
    numctlbadoffset, numctlbadversion, numctldatatooshort, numctlbadop, numctlbadpkts,
    numctlerrors, numctlresponses, numctlfrags, numasyncmsgs;
u_long ctltimereset;

struct utsname utsnamebuf;

// Kept apart from control_calls so that control_reset can restore the real calls after a test has
// replaced some.
static const control_calls_t control_calls_default = {::uname, refclock_control, RAND_bytes,
                                                      config_remote_text};
control_calls_t control_calls = control_calls_default;

namespace {

// header field offsets
constexpr int OFF_LI_VN_MODE = 0;
constexpr int OFF_R_M_E_OP = 1;
constexpr int OFF_SEQUENCE = 2;
constexpr int OFF_STATUS = 4;
constexpr int OFF_ASSOCID = 6;
constexpr int OFF_OFFSET = 8;
constexpr int OFF_COUNT = 10;

// High octet first; bits of v above the low 16 are dropped. 0x1234 is stored as 0x12, 0x34.
inline void put16(u_char *p, u_int v) {
    p[0] = static_cast<u_char>(v >> 8);
    p[1] = static_cast<u_char>(v);
}
inline u_int get16(const u_char *p) { return (static_cast<u_int>(p[0]) << 8) | p[1]; }
// Each octet is widened to unsigned before its shift: p[0] would otherwise be promoted to a signed
// int, and an octet of 0x80 or more shifted by 24 would not fit it.
inline u_int32 get32(const u_char *p) {
    return (static_cast<u_int32>(p[0]) << 24) | (static_cast<u_int32>(p[1]) << 16) |
           (static_cast<u_int32>(p[2]) << 8) | p[3];
}

}  // namespace

// process_control searches this from the top until the -1 row, so that row must stay last. AUTH
// rows are refused unless the request was verified under the control key. CTL_OP_ASYNCMSG has no
// row: a request with opcode 7 is answered with CERR_BADOP.
const ctl_proc control_codes[] = {
    {CTL_OP_UNSPEC, NOAUTH, control_unspec},
    {CTL_OP_READSTAT, NOAUTH, read_status},
    {CTL_OP_READVAR, NOAUTH, read_variables},
    {CTL_OP_WRITEVAR, AUTH, write_variables},
    {CTL_OP_READCLOCK, NOAUTH, read_clockstatus},
    {CTL_OP_WRITECLOCK, NOAUTH, write_clockstatus},
    {CTL_OP_SETTRAP, AUTH, set_trap},
    {CTL_OP_CONFIGURE, AUTH, configure},
    {CTL_OP_SAVECONFIG, AUTH, save_config},
    {CTL_OP_READ_MRU, NOAUTH, read_mru_list},
    {CTL_OP_READ_ORDLIST_A, AUTH, read_ordlist},
    {CTL_OP_REQ_NONCE, NOAUTH, req_nonce},
    {CTL_OP_UNSETTRAP, AUTH, unset_trap},
    {-1, 0, nullptr},
};

void ctl_clr_stats(void) {
    ctltimereset = current_time;
    numctlreq = numctltooshort = numctlinputresp = numctlinputfrag = numctlinputerr = 0;
    numctlbadoffset = numctlbadversion = numctldatatooshort = numctlbadop = numctlbadpkts = 0;
    numctlerrors = numctlresponses = numctlfrags = numasyncmsgs = 0;
}

void init_control(void) {
    std::memset(&utsnamebuf, 0, sizeof(utsnamebuf));
    control_calls.uname(&utsnamebuf);
    ctl_clr_stats();
    ctl_auth_keyid = 0;
    ctl_sys_last_event = 0;
    ctl_sys_num_events = 0;
    control_traps_reset();
    nonce_salt_reset();
}

// Leaves the opcode, association id, version and both addresses alone, so callers may fill those
// before the call. Whatever it clears must be set after it: res_async, the MAC results, and reqpt
// and reqend, which are null until process_control attaches the request text.
void ctl_builder_init(ctl_builder &b) {
    b.res_frags = 1;
    b.res_offset = 0;
    b.res_async = 0;
    b.res_authenticate = 0;
    b.res_keyid = 0;
    b.res_authokay = 0;
    b.res_errsent = 0;
    b.datanotbinflag = 0;
    b.datalinelen = 0;
    b.datapt = b.rpkt + CTL_HEADER_LEN;
    b.dataend = b.datapt + CTL_MAX_DATA_LEN;
    b.reqpt = b.reqend = nullptr;
}

void ctl_builder_async(ctl_builder &b, associd_t associd) {
    std::memset(b.rpkt, 0, CTL_HEADER_LEN);
    b.res_opcode = CTL_OP_ASYNCMSG;
    b.res_associd = associd;
    b.res_version = 0;  // each slot's own
    put16(b.rpkt + OFF_ASSOCID, associd);
    ctl_builder_init(b);
    b.res_async = 1;
    b.rmt_addr = nullptr;
    b.lcl_inter = nullptr;
}

void ctl_setstatus(ctl_builder &b, u_short status) { put16(b.rpkt + OFF_STATUS, status); }

// Completes the header around the data gathered since the last flush, sends it, then rewinds
// datapt so the writers can fill the next fragment in the same buffer. datanotbinflag survives the
// rewind, so text put in an early fragment still gets its line end in the last one.
void ctl_flushpkt(ctl_builder &b, int more) {
    if (b.res_errsent) return;
    u_char *const data = b.rpkt + CTL_HEADER_LEN;
    int dlen = static_cast<int>(b.datapt - data);
    // The closing line end goes on the last fragment of a text reply and counts as data. It is
    // left out once the fragment holds 466 octets or more.
    if (!more && b.datanotbinflag && dlen + 2 < CTL_MAX_DATA_LEN) {
        data[dlen++] = '\r';
        data[dlen++] = '\n';
    }
    // Zero padding to a multiple of 4 is sent but not counted: with 5 data octets sendlen goes
    // from 17 to 20 while the count field stays 5.
    int sendlen = CTL_HEADER_LEN + dlen;
    while (sendlen & 3) b.rpkt[sendlen++] = 0;
    b.rpkt[OFF_R_M_E_OP] =
        static_cast<u_char>(CTL_RESPONSE | (more & CTL_MORE) | (b.res_opcode & CTL_OP_MASK));
    put16(b.rpkt + OFF_COUNT, static_cast<u_int>(dlen));
    put16(b.rpkt + OFF_OFFSET, static_cast<u_int>(b.res_offset));
    if (b.res_async) {
        // every receiver gets each fragment under its own version and
        // sequence; the sequence moves on once per message
        for (trap_slot &tp : ctl_traps) {
            if (!(tp.tr_flags & TRAP_INUSE)) continue;
            // Leap bits on top, then three version bits, then mode 6: leap 0 and version 2 give
            // 0x16.
            b.rpkt[OFF_LI_VN_MODE] =
                static_cast<u_char>(((sys_leap & 0x3) << 6) | ((tp.tr_version & 0x7) << 3) | 6);
            put16(b.rpkt + OFF_SEQUENCE, tp.tr_sequence);
            xmit_sendpkt(&tp.tr_addr, tp.tr_localaddr, 0, b.rpkt, sendlen);
            if (!more) tp.tr_sequence++;
            numasyncmsgs++;
        }
    } else {
        size_t totlen = static_cast<size_t>(sendlen);
        // The MAC must start on an 8-octet boundary, the same rule process_control uses to find a
        // request's trailer. A message of 20 octets is padded to 24 before authencrypt appends to
        // it.
        if (b.res_authenticate && sys_authenticate) {
            while (sendlen & 7) b.rpkt[sendlen++] = 0;
            totlen = static_cast<size_t>(sendlen) +
                     authencrypt(b.res_keyid, b.rpkt, static_cast<size_t>(sendlen));
        }
        xmit_sendpkt(b.rmt_addr, b.lcl_inter, 0, b.rpkt, static_cast<int>(totlen));
        if (more)
            numctlfrags++;
        else
            numctlresponses++;
    }
    b.res_frags++;
    // Advances by the data length without padding, so a receiver can join the fragments: after a
    // full first fragment the next one carries offset 468.
    b.res_offset += dlen;
    b.datapt = data;
}

// Sends a bare header in place of whatever data was pending; fragments already sent are not
// recalled. The sequence and association id are those already in rpkt, so the header must have
// been prepared. Needs a requester, which an asynchronous message lacks.
void ctl_error(ctl_builder &b, int code) {
    if (b.res_errsent) return;
    DPRINTF(3, "sending control error %u\n", static_cast<unsigned>(code));
    numctlerrors++;
    b.rpkt[OFF_R_M_E_OP] =
        static_cast<u_char>(CTL_RESPONSE | CTL_ERROR | (b.res_opcode & CTL_OP_MASK));
    // The code goes in the high octet: CERR_BADOP (3) gives status 0x0300.
    put16(b.rpkt + OFF_STATUS, static_cast<u_int>(code & 0xff) << 8);
    put16(b.rpkt + OFF_OFFSET, 0);
    put16(b.rpkt + OFF_COUNT, 0);
    size_t len = CTL_HEADER_LEN;
    if (b.res_authenticate && sys_authenticate) len += authencrypt(b.res_keyid, b.rpkt, len);
    xmit_sendpkt(b.rmt_addr, b.lcl_inter, 0, b.rpkt, static_cast<int>(len));
    // From here on ctl_flushpkt and ctl_error do nothing for this record, so a handler that
    // carries on after an error cannot send a second reply.
    b.res_errsent = 1;
}

// Checks run from the cheapest to the dearest. Packets failing the first two are counted and
// dropped in silence; once the reply header is built, failures are answered through ctl_error. The
// handler that is found must send the reply itself.
void process_control(recvbuf *rbufp, int restrict_mask) {
    ctl_builder &b = ctl_request;
    const u_char *const pkt = rbufp->recv_buffer;
    const int length = rbufp->recv_length < 0 ? 0 : rbufp->recv_length;
    // 1.
    DPRINTF(3, "in process_control()\n");
    numctlreq++;
    b.rmt_addr = &rbufp->recv_srcadr;
    b.lcl_inter = rbufp->dstadr;
    // 2. only octets that are present (a missing one counts as 0)
    const u_int op = length > 1 ? pkt[OFF_R_M_E_OP] : 0;
    u_int offset = 0;
    if (length > OFF_OFFSET) offset = static_cast<u_int>(pkt[OFF_OFFSET]) << 8;
    if (length > OFF_OFFSET + 1) offset |= pkt[OFF_OFFSET + 1];
    // One packet may raise several of these counters. Replies carry CTL_RESPONSE, so this test
    // also keeps two servers from answering each other's replies.
    if (length < CTL_HEADER_LEN || (op & (CTL_RESPONSE | CTL_MORE | CTL_ERROR)) || offset != 0) {
        DPRINTF(1, "invalid format in control packet\n");
        if (length < CTL_HEADER_LEN) numctltooshort++;
        if (op & CTL_RESPONSE) numctlinputresp++;
        if (op & CTL_MORE) numctlinputfrag++;
        if (op & CTL_ERROR) numctlinputerr++;
        if (offset != 0) numctlbadoffset++;
        return;
    }
    // 3.
    const int version = (pkt[OFF_LI_VN_MODE] >> 3) & 0x7;
    if (version == 0 || version > 4) {
        DPRINTF(1, "unknown version %d in control packet\n", version);
        numctlbadversion++;
        return;
    }
    // 4.
    b.rpkt[OFF_LI_VN_MODE] = static_cast<u_char>(((sys_leap & 0x3) << 6) | (version << 3) | 6);
    // Sequence and association id are echoed unchanged so that the requester can match the reply
    // to its request.
    b.rpkt[OFF_SEQUENCE] = pkt[OFF_SEQUENCE];
    b.rpkt[OFF_SEQUENCE + 1] = pkt[OFF_SEQUENCE + 1];
    put16(b.rpkt + OFF_STATUS, 0);
    b.rpkt[OFF_ASSOCID] = pkt[OFF_ASSOCID];
    b.rpkt[OFF_ASSOCID + 1] = pkt[OFF_ASSOCID + 1];
    b.res_opcode = static_cast<u_char>(op);
    b.res_associd = static_cast<associd_t>(get16(pkt + OFF_ASSOCID));
    b.res_version = static_cast<u_char>(version);
    // Must precede the first ctl_error: ctl_request is reused, and a res_errsent left by the
    // previous request would suppress this one's replies.
    ctl_builder_init(b);
    // 5.
    const int count = static_cast<int>(get16(pkt + OFF_COUNT));
    // count must fit in what follows the header. The error reply carries no MAC, as the trailer
    // has not been looked at yet.
    if (count > length - CTL_HEADER_LEN || (length & 0x3) != 0) {
        DPRINTF(3, "Control packet length %d unrounded\n", length);
        ctl_error(b, CERR_BADFMT);
        numctldatatooshort++;
        return;
    }
    // 6.-8.
    const int properlen = (CTL_HEADER_LEN + count + 7) & ~7;
    // What is left after header and data, rounded up to 8. With count 5 properlen is 24, so a
    // length of 44 leaves 20: a 4-octet key id and a 16-octet digest. It can be negative: length
    // 20 with count 5 gives -4, taken as no MAC.
    const int maclen = length - properlen;
    // The lower bound also ensures that the four key id octets read below are present. With
    // sys_authenticate off the trailer is ignored and res_authokay stays 0, so AUTH opcodes are
    // refused.
    if (maclen >= 4 && maclen <= 24 && sys_authenticate) {
        b.res_authenticate = 1;
        b.res_keyid = get32(pkt + properlen);
        DPRINTF(3, "recv_len %d, properlen %d, wants auth with keyid %08x, MAC length=%d\n",
                length, properlen, b.res_keyid, maclen);
        if (!authistrusted(b.res_keyid)) {
            DPRINTF(3, "invalid keyid %08x\n", b.res_keyid);
        } else if (authdecrypt(b.res_keyid, pkt, static_cast<size_t>(properlen),
                               static_cast<size_t>(maclen))) {
            DPRINTF(3, "authenticated okay\n");
            b.res_authokay = 1;
        } else {
            DPRINTF(3, "authentication failed\n");
            b.res_keyid = 0;
        }
    }
    // 9.
    b.reqpt = reinterpret_cast<const char *>(pkt + CTL_HEADER_LEN);
    // Ends at count, so padding and MAC are never parsed as request text. Both pointers lead into
    // rbufp and are valid just as long as that buffer.
    b.reqend = b.reqpt + count;
    // 10.-11.
    for (const ctl_proc *cc = control_codes; cc->control_code != -1; cc++) {
        if (cc->control_code != static_cast<int>(op & CTL_OP_MASK)) continue;
        // Both halves are needed. ctl_auth_keyid is 0 until configured and res_keyid is 0 after a
        // failed MAC, so equality alone would not do; res_authokay alone would admit any trusted
        // key.
        if ((cc->flags & AUTH) && !(b.res_authokay && b.res_keyid == ctl_auth_keyid)) {
            ctl_error(b, CERR_PERMISSION);
            return;
        }
        DPRINTF(3, "opcode %d, found command handler\n", cc->control_code);
        cc->handler(b, rbufp, restrict_mask);
        return;
    }
    numctlbadop++;
    ctl_error(b, CERR_BADOP);
}

// --- opcodes 0 and 1

peer *ctl_request_peer(ctl_builder &b) {
    // On null the error reply has already gone out, so the caller just returns.
    peer *p = findpeerbyassoc(b.res_associd);
    if (p == nullptr) ctl_error(b, CERR_BADASSOC);
    return p;
}

void control_unspec(ctl_builder &b, recvbuf *, int) {
    if (b.res_associd != 0) {
        peer *p = ctl_request_peer(b);
        if (p == nullptr) return;
        ctl_setstatus(b, ctlpeerstatus(p));
    } else {
        ctl_setstatus(b, ctlsysstatus());
    }
    ctl_flushpkt(b, 0);
}

void read_status(ctl_builder &b, recvbuf *, int) {
    if (b.res_associd != 0) {
        peer *p = ctl_request_peer(b);
        if (p == nullptr) return;
        ctl_setstatus(b, ctlpeerstatus(p));
        // Cleared after the status word was taken, and just for a verified request, so that an
        // unauthenticated query leaves the peer's event count as it was.
        if (b.res_authokay) p->event_count = 0;
        ctl_put_def_peer(b, p);
        ctl_flushpkt(b, 0);
        return;
    }
    ctl_setstatus(b, ctlsysstatus());
    // (association id, status) pairs, 117 to a fragment, no pair split
    constexpr int PAIRS = CTL_MAX_DATA_LEN / 4;
    u_char pairs[PAIRS * 4];
    int n = 0;
    // Pairs are gathered and handed over in full batches: 120 peers give one put of 468 octets and
    // a final one of 12. With no peers the reply has no data.
    for (peer *p = peer_list; p != nullptr; p = p->list_link) {
        put16(pairs + 4 * n, p->associd);
        put16(pairs + 4 * n + 2, ctlpeerstatus(p));
        if (++n == PAIRS) {
            ctl_putdata(b, reinterpret_cast<const char *>(pairs), sizeof(pairs), 1);
            n = 0;
        }
    }
    if (n != 0) ctl_putdata(b, reinterpret_cast<const char *>(pairs), static_cast<unsigned>(4 * n), 1);
    ctl_flushpkt(b, 0);
}

void control_reset(void) {
    std::memset(&ctl_request, 0, sizeof(ctl_request));
    control_calls = control_calls_default;
    std::memset(&utsnamebuf, 0, sizeof(utsnamebuf));
    ctl_clr_stats();
    // Comes after ctl_clr_stats, which has just set it to current_time.
    ctltimereset = 0;
    control_items_reset();
    control_vars_reset();
    control_traps_reset();
    nonce_salt_reset();
}
