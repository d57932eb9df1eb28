// Transmit, poll and server replies (see transmit.h).
#include "transmit.h"

#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "events.h"
#include "exit_hook.h"
#include "ifchoice.h"
#include "interface.h"
#include "keys.h"
#include "logging.h"
#include "loopfilter.h"
#include "monitor.h"
#include "ntp_io.h"
#include "ntp_random.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "resolver.h"
#include "restrict.h"
#include "socktoa.h"
#include "stubs.h"
#include "clockfilter.h"
#include "select.h"
#include "systime.h"
#include "timer.h"

// Builds and sends the daemon's NTP packets: polls and broadcasts of associations, replies to
// received requests, and solicitations of pool servers. For an association that is due, transmit()
// updates the reach and burst state, sends through peer_xmit() or pool_xmit(), and lets
// poll_update() choose next_poll; it skips that last step when the association is removed.
// fast_xmit() answers straight from a receive buffer without an association. Each path encodes the
// header into a byte buffer and hands it to xmit_sendpkt. Where a MAC is needed it is computed
// last, because it covers the header and the extension fields.
#define DPRINTF(lvl, ...)                         \
    do {                                          \
        if (debug >= (lvl)) mprintf(__VA_ARGS__); \
    } while (0)

l_fp sys_authdelay;
sendpkt_fn xmit_sendpkt = sendpkt;

// Returns the function in use before, so a caller can put it back later; null selects sendpkt.
sendpkt_fn set_xmit_sendpkt(sendpkt_fn fn) {
    sendpkt_fn old = xmit_sendpkt;
    xmit_sendpkt = fn != nullptr ? fn : sendpkt;
    return old;
}

void transmit_reset(void) {
    L_CLR(&sys_authdelay);
    xmit_sendpkt = sendpkt;
}

// 2^e in 64 bits; exponents are clamped to what a u_int64 holds.
static u_int64 pow2(int e) {
    if (e < 0) e = 0;
    if (e > 62) e = 62;
    return static_cast<u_int64>(1) << e;
}

// The TTL of a broadcast or manycast send; the association's ttl may be
// any configured value, the table has sys_ttlmax + 1 entries.
static int peer_ttl(const peer *p) {
    u_int32 i = p->ttl;
    // A negative sys_ttlmax counts as an empty table and gives TTL 0. With sys_ttlmax 7, a ttl of
    // 200 reads entry 7.
    if (sys_ttlmax < 0) return 0;
    if (i > static_cast<u_int32>(sys_ttlmax)) i = static_cast<u_int32>(sys_ttlmax);
    if (i >= MAX_TTL) i = MAX_TTL - 1;
    return sys_ttl[i];
}

static s_fp root_delay_bits(double d) {
    // Fixed point with 16 fraction bits: 0.5 s becomes 32768.
    double v = d * 65536.0;
    // Written as a negated comparison so that NaN is caught too. Converting an out-of-range double
    // to an integer is undefined, hence the limits before the cast.
    if (!(v > -2147483648.0)) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<s_fp>(v);
}

static u_fp root_disp_bits(double d) {
    double v = d * 65536.0;
    // NaN, zero and negative dispersions all become 0, since the result is unsigned.
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 0xffffffffu;
    return static_cast<u_fp>(v);
}

// The system part of every header we send.
static void sys_header(pkt *x, int version, int mode, u_char poll) {
    // Clearing first leaves the origin, receive and transmit times at zero until the caller fills
    // them in.
    std::memset(x, 0, sizeof(*x));
    x->li_vn_mode = PKT_LI_VN_MODE(sys_leap, version, mode);
    x->stratum = STRATUM_TO_PKT(sys_stratum);
    x->ppoll = poll;
    x->precision = sys_precision;
    x->refid = sys_refid;
    x->rootdelay = static_cast<u_int32>(root_delay_bits(sys_rootdelay));
    x->rootdisp = root_disp_bits(sys_rootdisp);
    x->reftime = sys_reftime;
}

// A packet too long for the send buffer ends the daemon; checked before a
// MAC (up to MAX_MAC_LEN octets) is written at `length`.
static void check_room(size_t length) {
    if (length + MAX_MAC_LEN > NTP_MAXPKT) {
        msyslog(LOG_ERR, "proto: buffer overflow %u", static_cast<u_int>(length + MAX_MAC_LEN));
        lib_exit(-1);
    }
}

void key_expire(peer *p) {
    if (p->key_list != nullptr) {
        // Indexes are used from high to low, so 0 to key_index covers the keys still unused. Those
        // above lost their trust when peer_xmit() sent with them.
        for (int i = 0; i <= p->key_index && i < NTP_MAXSESSION; i++) authtrust(p->key_list[i], 0);
        std::free(p->key_list);
        p->key_list = nullptr;
    }
    value_free(&p->autokey_sent);
    // Index 0 makes the next peer_xmit() build a new key list.
    p->key_index = 0;
    p->flags &= ~FLAG_ASSOC;
    DPRINTF(1, "key_expire: at %lu associd %d\n", current_time, p->associd);
}

void poll_update(peer *p, u_char mpoll) {
    // The upper limit is applied before the lower one, so minpoll wins if the two conflict.
    u_char hpoll = mpoll < p->maxpoll ? mpoll : p->maxpoll;
    if (hpoll < p->minpoll) hpoll = p->minpoll;
    // A changed poll interval discards the Autokey list; peer_xmit() builds another for the next
    // packet.
    if ((p->flags & FLAG_SKEY) && hpoll != p->hpoll) key_expire(p);
    p->hpoll = hpoll;

    // headway may run up to seven minimum intervals before it delays anything. With minpoll 6 the
    // allowance is 448, so a headway of 460 asks for a wait of 12 s, or ntp_minpkt if that is
    // more. The sum is signed because it is usually negative.
    int64 head = static_cast<int64>(p->headway) - 7 * static_cast<int64>(pow2(p->minpoll));
    if (head < ntp_minpkt) head = ntp_minpkt;
    u_long earliest = current_time + static_cast<u_long>(head);

    if (p->burst > 0) {
        // Within a burst a time already set in the future stands, so repeated calls do not push
        // the next packet back.
        if (p->next_poll > current_time) return;
        p->next_poll = (p->flags & FLAG_REFCLOCK) ? current_time + 1 : earliest;
    } else if (p->pending_request != nullptr) {
        // A stored request waits for its answer, so the poll interval is bypassed and the next
        // packet goes out at the earliest time allowed.
        if (!(p->next_poll > current_time && p->next_poll + ntp_minpkt == earliest))
            p->next_poll = earliest;
    } else {
        int e;
        // Retries go at the minimum interval. A reachable peer is polled at the shorter of its
        // interval and ours, an unreachable one at ours.
        if (p->retry > 0)
            e = p->minpoll;
        else if (p->reach)
            e = p->ppoll < p->hpoll ? p->ppoll : p->hpoll;
        else
            e = p->hpoll;
        u_int64 interval;
        // Other peers get up to about 6 % added at random, which keeps hosts from polling in step:
        // exponent 6 gives 64 to 67 s. Reference clocks keep the exact interval.
        if (p->flags & FLAG_REFCLOCK)
            interval = pow2(e);
        else
            interval = ((static_cast<u_int64>(ntp_random()) % 256) + 4096) * pow2(e) / 4096;
        u_long next = p->last_poll + interval;
        // The interval counts from the last poll, so a late call does not stretch it, but the
        // headway limit still holds.
        p->next_poll = next > earliest ? next : earliest;
        if (p->headway > 0 && static_cast<u_int64>(p->headway) > pow2(p->minpoll))
            p->next_poll += static_cast<u_long>(ntp_minpkt);
    }
    DPRINTF(2, "poll_update: at %lu %s poll %d burst %d retry %d head %d early %lu next %lu\n",
            current_time, socktoa(&p->srcadr), p->hpoll, p->burst, p->retry, p->headway,
            earliest - current_time, p->next_poll - current_time);
}

// Removes an ephemeral or surplus association after too many polls.
static void timeout_peer(peer *p) {
    // The report and the clearing need the association, so unpeer() comes last. The caller must
    // not touch p afterwards, which is why transmit() returns at once.
    report_event(PEVNT_RESTART, p, "timeout");
    peer_clear(p, "TIME");
    unpeer(p);
}

void transmit(peer *p) {
    u_char hpoll = p->hpoll;

    if (p->cast_flags & (MDF_BCAST | MDF_MCAST)) {
        // last_poll is set before poll_update(), which computes the next time from it. An
        // unsynchronised server sends nothing but stays on schedule.
        p->last_poll = current_time;
        if (sys_leap != LEAP_NOTINSYNC) peer_xmit(p);
        poll_update(p, hpoll);
        return;
    }
    if (p->cast_flags & MDF_ACAST) {
        p->last_poll = current_time;
        // An expanding search: after more than sys_beacon polls it starts again from ttl index 0.
        // In between, each poll that still needs servers reaches one index further, up to
        // sys_ttlmax.
        if (p->unreach > sys_beacon) {
            p->unreach = 0;
            p->ttl = 0;
            peer_xmit(p);
        } else if (sys_survivors < sys_minclock || peer_associations < sys_maxclock) {
            if (p->ttl < static_cast<u_int32>(sys_ttlmax > 0 ? sys_ttlmax : 0)) p->ttl++;
            peer_xmit(p);
        }
        p->unreach++;
        poll_update(p, hpoll);
        return;
    }
    if (p->cast_flags & MDF_POOL) {
        p->last_poll = current_time;
        // With sys_maxclock 10, fewer than 10 associations always solicit, 10 to 20 do so only
        // while survivors are short, and from 21 on nothing is sent.
        if (peer_associations <= 2 * sys_maxclock &&
            (peer_associations < sys_maxclock || sys_survivors < sys_minclock))
            pool_xmit(p);
        poll_update(p, hpoll);
        return;
    }

    // Packets inside a burst leave reach, unreach and last_poll alone, so a whole burst counts as
    // one poll.
    if (p->burst > 0) {
        p->burst--;
        // In this mode each association whose burst runs out is taken off the count, and the last
        // one ends the program with status 0.
        if (p->burst == 0 && mode_oneset) {
            peer_oneset--;
            if (peer_oneset <= 0) {
                msyslog(LOG_NOTICE, "tempod: no servers found");
                if (!msyslog_term) {
                    std::printf("tempod: no servers found\n");
                    std::fflush(stdout);
                }
                lib_exit(0);
            }
        }
    } else {
        // The value before the shift is kept so that the loss of a peer is reported once, on the
        // poll where reach becomes 0.
        u_char oreach = p->reach;
        p->last_poll = current_time;
        p->unreach++;
        // An eight-bit history with one bit for each poll. A single answer, 0x01, has moved to
        // 0x80 after seven more polls and drops out on the eighth.
        p->reach = static_cast<u_char>(p->reach << 1);
        if (p->reach) {
            hpoll = sys_poll;
            if (!(p->flags & FLAG_PREEMPT)) p->unreach = 0;
            if ((p->flags & FLAG_BURST) && p->retry == 0 && !peer_unfit(p)) p->retry = 3;
        } else {
            // A dummy sample with dispersion 16 pushes older samples out of the filter while no
            // answers come.
            clock_filter(p, 0.0, 0.0, 16.0);
            if (oreach) {
                peer_unfit(p);
                report_event(PEVNT_UNREACH, p, nullptr);
            }
            if ((p->flags & FLAG_IBURST) && p->retry == 0) p->retry = 3;
        }
        // Ten polls without contact remove an association that is neither configured nor
        // preemptible. The others back off by one exponent a poll, which poll_update() holds to
        // maxpoll. A preemptible one goes only if there are too many associations and score_all()
        // agrees.
        if (p->unreach >= 10) {
            if (!(p->flags & (FLAG_CONFIG | FLAG_PREEMPT))) {
                timeout_peer(p);
                return;
            }
            hpoll++;
            if ((p->flags & FLAG_PREEMPT) && peer_associations > sys_maxclock &&
                score_all(p)) {
                timeout_peer(p);
                return;
            }
        }
    }
    // The packet sent now uses up one retry, so a value of 3 set above leaves 2.
    if (p->retry > 0) p->retry--;
    // A broadcast client only listens; it is rescheduled without sending.
    if (p->hmode != MODE_BCLIENT) peer_xmit(p);
    poll_update(p, hpoll);
}

// Transmit timestamp and origin of an association's packet; org_a in
// basic mode.
static void set_xmit_times(peer *p, pkt *x, const l_fp &t1) {
    // Basic mode sends t1 and keeps it in org_a. Interleaved mode sends the time recorded after
    // the previous packet: with interleave positive that is org_b, while after_send() fills org_a
    // and flips the sign, so the next packet reads org_a.
    if (p->interleave == 0) {
        p->org_a = t1;
        x->xmt = t1;
    } else if (p->hmode == MODE_BROADCAST) {
        x->xmt = t1;
        x->org = p->interleave > 0 ? p->org_b : p->org_a;
    } else {
        x->xmt = p->interleave > 0 ? p->org_b : p->org_a;
    }
}

static void after_send(peer *p, const l_fp &t1) {
    p->sent++;
    // Charges the packet against the sending allowance, 62 for minpoll 6; timer() takes off one a
    // second.
    p->headway += static_cast<int>(pow2(p->minpoll)) - 2;
    l_fp t2;
    get_systime(&t2);
    if (p->interleave != 0) {
        if (p->interleave > 0)
            p->org_a = t2;
        else
            p->org_b = t2;
        p->interleave = -p->interleave;
    }
    // Time from the transmit timestamp to the return of the send call, including the computation
    // of any MAC.
    l_fp d = t2;
    L_SUB(&d, &t1);
    p->xleave = lfptod(d);
}

// The Autokey request of an association's next packet (crypto_args; an
// all-zero record when there is none), the first step its progress in
// crypto_status lacks. A client asks no AUTO of a server (its ASSOC
// answer stands for it) and a broadcast server only announces.
static void *autokey_request(peer *p) {
    const u_int32 st = p->crypto_status;
    const char *host = reinterpret_cast<const char *>(hostval.ptr);
    const bool synced = sys_leap != LEAP_NOTINSYNC;
    u_int opcode = 0;
    associd_t to = p->associd;
    const char *text = nullptr;
    switch (p->hmode) {
    case MODE_BROADCAST:
        opcode = (p->flags & FLAG_ASSOC) ? CRYPTO_AUTO | CRYPTO_RESP : CRYPTO_ASSOC | CRYPTO_RESP;
        break;
    case MODE_ACTIVE:
    case MODE_PASSIVE:
    case MODE_CLIENT: {
        // a symmetric peer asks for the cookie only while both sides are
        // synchronised, and pushes its new autokey values; a client asks
        // for those of the server's association
        const bool sym = p->hmode != MODE_CLIENT;
        // The tests follow the order of the exchange, and the first step whose status bit is
        // missing decides. A status of 0 means that nothing has been exchanged yet.
        if (st == 0) {
            opcode = CRYPTO_ASSOC;
            text = host;
        } else if (!(st & CRYPTO_FLAG_CERT)) {
            opcode = CRYPTO_CERT;
            text = p->issuer_name;
        } else if (!(st & CRYPTO_FLAG_VRFY)) {
            opcode = crypto_ident(p);
        } else if (!(st & CRYPTO_FLAG_COOK) && (!sym || (synced && p->leap != LEAP_NOTINSYNC))) {
            opcode = CRYPTO_COOK;
        } else if (!(st & CRYPTO_FLAG_AUTO)) {
            opcode = CRYPTO_AUTO;
            if (!sym) to = p->remote_assoc;
        } else if (sym && (p->flags & FLAG_ASSOC) && (st & CRYPTO_FLAG_SIGN)) {
            opcode = CRYPTO_AUTO | CRYPTO_RESP;
            to = p->remote_assoc;
        } else if (!synced) {
            // The signature and leap-second steps wait until this host is synchronised; until then
            // no request is made.
            opcode = 0;
        } else if (!(st & CRYPTO_FLAG_SIGN)) {
            opcode = CRYPTO_SIGN;
            text = host;
        } else if (!(st & CRYPTO_FLAG_LEAPV)) {
            opcode = CRYPTO_LEAP;
        }
        break;
    }
    default:
        break;
    }
    DPRINTF(1, "autokey_request: associd %d status 0x%x request 0x%x\n", p->associd, st, opcode);
    // The record belongs to the caller; peer_xmit() frees it.
    return crypto_args(p, opcode, to, text);
}

void peer_xmit(peer *p) {
    // Without a local interface nothing is sent and no counter changes.
    if (p->dstadr == nullptr) return;
    alignas(8) u_char buf[NTP_MAXPKT];
    std::memset(buf, 0, sizeof(buf));
    pkt x;
    sys_header(&x, p->version, p->hmode, p->hpoll);
    x.org = p->echo_org;
    x.rec = p->echo_rec;

    // Key id 0 without Autokey means no authentication: the packet is the bare header.
    if (!(p->flags & FLAG_SKEY) && p->keyid == 0) {
        l_fp t1;
        get_systime(&t1);
        set_xmit_times(p, &x, t1);
        pkt_encode(&x, buf);
        xmit_sendpkt(&p->srcadr, p->dstadr, peer_ttl(p), buf, LEN_PKT_NOMAC);
        after_send(p, t1);
        DPRINTF(1, "transmit: at %ld %s->%s mode %d len %d\n", current_time,
                localaddrtoa(p->dstadr), socktoa(&p->srcadr), p->hmode, LEN_PKT_NOMAC);
        return;
    }

    size_t sendlen = LEN_PKT_NOMAC;
    if (p->flags & FLAG_SKEY) {
        // next session key of the list (Autokey)
        for (;;) {
            // The list is consumed downwards, and index 0 means it is used up. A key no longer
            // trusted makes key_expire() reset the index, so the next pass builds a fresh list. If
            // no list results, the loop ends with keyid unchanged.
            if (p->key_index == 0)
                make_keylist(p, p->dstadr);
            else
                p->key_index--;
            if (p->key_list == nullptr) break;
            keyid_t k = p->key_list[p->key_index];
            if (authistrusted(k)) {
                p->keyid = k;
                break;
            }
            key_expire(p);
        }
        // the answer to the request received last, then this host's next
        // request; without a cookie on either side's key while fields go
        void *exten = autokey_request(p);
        if (p->pending_request != nullptr) {
            u_char *req = static_cast<u_char *>(p->pending_request);
            // The stored request becomes its own answer by setting the response bit in its first
            // word. It is freed after this packet, so it is answered once.
            put_be32(req, get_be32(req) | CRYPTO_RESP);
            sendlen += static_cast<size_t>(crypto_xmit(p, buf, nullptr, static_cast<int>(sendlen),
                                                       req, 0));
            std::free(p->pending_request);
            p->pending_request = nullptr;
        }
        // A first word of zero means there is no request to send. The field goes behind the
        // answer, at the sendlen reached so far.
        if (get_be32(static_cast<u_char *>(exten)) != 0)
            sendlen += static_cast<size_t>(crypto_xmit(p, buf, nullptr, static_cast<int>(sendlen),
                                                       exten, 0));
        std::free(exten);
        if (sendlen > LEN_PKT_NOMAC) session_key(&p->dstadr->sin, &p->srcadr, p->keyid, 0, 2);
    }
    l_fp t1;
    // Read after the extension fields are built, so the time spent on them does not age the
    // transmit timestamp.
    get_systime(&t1);
    set_xmit_times(p, &x, t1);
    pkt_encode(&x, buf);
    // authencrypt() writes the MAC behind the data, so the room is checked before and not after.
    check_room(sendlen);
    size_t authlen = authencrypt(p->keyid, buf, sendlen);
    // Without a usable key nothing is sent, and after_send() is skipped, so the sent count and
    // headway stay as they were.
    if (authlen == 0) {
        report_event(PEVNT_AUTH, p, "no key");
        p->flash |= pkt_auth;
        p->badauth++;
        return;
    }
    sendlen += authlen;
    // Ids above NTP_MAXKEY are session keys, good for one packet; configured keys keep their
    // trust.
    if (p->keyid > NTP_MAXKEY) authtrust(p->keyid, 0);
    if (sendlen > NTP_MAXPKT) {
        msyslog(LOG_ERR, "proto: buffer overflow %u", static_cast<u_int>(sendlen));
        lib_exit(-1);
    }
    xmit_sendpkt(&p->srcadr, p->dstadr, peer_ttl(p), buf, static_cast<int>(sendlen));
    after_send(p, t1);
    DPRINTF(1, "transmit: at %ld %s->%s mode %d keyid %08x len %d index %d\n", current_time,
            localaddrtoa(p->dstadr), socktoa(&p->srcadr), p->hmode, p->keyid,
            static_cast<int>(sendlen), p->key_index);
}

void fast_xmit(recvbuf *rbufp, int xmode, keyid_t xkeyid, int flags) {
    local_interface *iface = rbufp->dstadr;
    // A request that came in on a multicast socket is answered from the interface found for the
    // client's address.
    if (iface != nullptr && (iface->flags & INT_MCASTOPEN))
        iface = findinterface(&rbufp->recv_srcadr);
    pkt rpkt;
    pkt_decode(rbufp->recv_buffer, &rpkt);
    alignas(8) u_char buf[NTP_MAXPKT];
    std::memset(buf, 0, sizeof(buf));
    pkt x;
    std::memset(&x, 0, sizeof(x));
    u_char poll = rpkt.ppoll > ntp_minpoll ? rpkt.ppoll : ntp_minpoll;
    // A kiss-of-death reply repeats the client's own header values and puts its transmit time in
    // all three timestamps, so it carries nothing of this host's clock state.
    if (flags & RES_KOD) {
        sys_kodsent++;
        x.li_vn_mode = PKT_LI_VN_MODE(LEAP_NOTINSYNC, PKT_VERSION(rpkt.li_vn_mode), xmode);
        x.stratum = STRATUM_PKT_UNSPEC;
        x.ppoll = poll;
        x.precision = rpkt.precision;
        x.rootdelay = rpkt.rootdelay;
        x.rootdisp = rpkt.rootdisp;
        x.reftime = rpkt.reftime;
        x.refid = kiss_code("RATE");
        x.org = x.rec = x.xmt = rpkt.xmt;
    } else {
        sys_header(&x, PKT_VERSION(rpkt.li_vn_mode), xmode, poll);
        // The client's transmit time comes back as origin, which lets the client match the answer
        // to its request.
        x.org = rpkt.xmt;
        x.rec = rbufp->recv_time;
        get_systime(&x.xmt);
    }
    // A request of exactly header length carries no MAC, so its answer has none either.
    if (rbufp->recv_length == LEN_PKT_NOMAC) {
        pkt_encode(&x, buf);
        xmit_sendpkt(&rbufp->recv_srcadr, iface, 0, buf, LEN_PKT_NOMAC);
        DPRINTF(1, "transmit: at %ld %s->%s mode %d len %d\n", current_time, localaddrtoa(iface),
                socktoa(&rbufp->recv_srcadr), xmode, LEN_PKT_NOMAC);
        return;
    }
    size_t sendlen = LEN_PKT_NOMAC;
    if (xkeyid > NTP_MAXKEY && crypto_flags != 0 && iface != nullptr) {
        // The cookie is computed from both addresses and sys_private on each request, so no state
        // per client is kept.
        keyid_t cookie = session_key(&rbufp->recv_srcadr, &iface->sin, 0, sys_private, 0);
        // Anything longer than a header with the largest MAC holds an extension field. That answer
        // is keyed with cookie 0 and the cookie is handed to crypto_xmit(); without a field, the
        // cookie goes into the session key.
        if (rbufp->recv_length > LEN_PKT_NOMAC + MAX_MAC_LEN) {
            session_key(&iface->sin, &rbufp->recv_srcadr, xkeyid, 0, 2);
            pkt_encode(&x, buf);
            u_int32 first = get_be32(rbufp->recv_buffer + LEN_PKT_NOMAC) | 0x80000000u;
            u_char *ep = rbufp->recv_buffer + LEN_PKT_NOMAC;
            // The top bit is set in the receive buffer itself, so the request there is changed
            // from now on.
            put_be32(ep, first);
            sendlen += static_cast<size_t>(crypto_xmit(nullptr, buf, rbufp, LEN_PKT_NOMAC, ep, cookie));
        } else {
            session_key(&iface->sin, &rbufp->recv_srcadr, xkeyid, cookie, 2);
        }
    }
    l_fp t1;
    get_systime(&t1);
    // With extension fields the header was encoded above, before crypto_xmit() appended to the
    // buffer.
    if (sendlen == LEN_PKT_NOMAC) pkt_encode(&x, buf);
    check_room(sendlen);
    sendlen += authencrypt(xkeyid, buf, sendlen);
    if (xkeyid > NTP_MAXKEY) authtrust(xkeyid, 0);
    xmit_sendpkt(&rbufp->recv_srcadr, iface, 0, buf, static_cast<int>(sendlen));
    // The span from t1 covers the MAC and the send call, and is kept as sys_authdelay.
    l_fp t2;
    get_systime(&t2);
    L_SUB(&t2, &t1);
    sys_authdelay = t2;
    DPRINTF(1, "transmit: at %ld %s->%s mode %d keyid %08x len %d\n", current_time,
            localaddrtoa(iface), socktoa(&rbufp->recv_srcadr), xmode, xkeyid,
            static_cast<int>(sendlen));
}

void pool_xmit(peer *pool) {
    // With no address left, this call only starts a name lookup and sends nothing.
    // pool_name_resolved() later fills the list and calls back here to send.
    if (pool->pool_next == nullptr) {
        std::free(pool->pool_addrs);
        pool->pool_addrs = nullptr;
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF(&pool->srcadr);
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        // The association id is passed instead of the pointer, because the association may be gone
        // when the lookup finishes.
        void *ctx = reinterpret_cast<void *>(static_cast<uintptr_t>(pool->associd));
        if (getaddrinfo_sometime(pool->hostname, "ntp", &hints, 0, pool_name_resolved, ctx) == 0)
            DPRINTF(1, "pool DNS lookup %s started\n", pool->hostname);
        else
            msyslog(LOG_ERR, "unable to start pool DNS %s %m", pool->hostname);
        return;
    }
    sockaddr_u addr;
    peer *found;
    // Skips addresses that already have an association. pool_next moves on with each one tried, so
    // an address is used once per lookup.
    do {
        const struct addrinfo *ai = pool->pool_next;
        pool->pool_next = ai->ai_next;
        ZERO_SOCK(&addr);
        // The copy is limited to the size of the address union, whatever length the resolver
        // reports.
        size_t n = ai->ai_addrlen < sizeof(addr) ? ai->ai_addrlen : sizeof(addr);
        if (ai->ai_addr != nullptr) std::memcpy(&addr, ai->ai_addr, n);
        found = findexistingpeer(&addr, nullptr, nullptr, MODE_CLIENT, 0);
    } while (found != nullptr && pool->pool_next != nullptr);
    // Every remaining address was known already. pool_next is null now, so the next poll starts a
    // new lookup.
    if (found != nullptr) return;

    if (restrictions(&addr) & 0x3f) restrict_source(&addr, FALSE, current_time + 9);
    local_interface *lcladr = findinterface(&addr);
    alignas(8) u_char buf[LEN_PKT_NOMAC];
    pkt x;
    sys_header(&x, pool->version, MODE_CLIENT, pool->hpoll);
    // The send time is kept in the pool association itself, and the next solicitation overwrites
    // it.
    get_systime(&pool->org_a);
    x.xmt = pool->org_a;
    pkt_encode(&x, buf);
    xmit_sendpkt(&addr, lcladr, peer_ttl(pool), buf, LEN_PKT_NOMAC);
    pool->sent++;
    // The same charge as in after_send(), which is not used here because a solicitation has no
    // interleave state.
    pool->headway += static_cast<int>(pow2(pool->minpoll)) - 2;
    DPRINTF(1, "transmit: at %ld %s->%s pool\n", current_time, localaddrtoa(lcladr),
            socktoa(&addr));
    msyslog(LOG_INFO, "Soliciting pool server %s", socktoa(&addr));
}

void pool_name_resolved(int rescode, int, void *context, const char *name, const char *,
                        const struct addrinfo *, const struct addrinfo *res) {
    // The address list stays as it was, so a later poll of the pool can try the lookup again.
    if (rescode != 0) {
        msyslog(LOG_ERR, "error resolving pool %s: %s (%d)", name, gai_strerror(rescode),
                rescode);
        return;
    }
    associd_t assoc = static_cast<associd_t>(reinterpret_cast<uintptr_t>(context));
    peer *pool = findpeerbyassoc(assoc);
    if (pool == nullptr) {
        msyslog(LOG_ERR, "Could not find assoc %u for pool DNS %s", assoc, name);
        return;
    }
    DPRINTF(1, "pool DNS %s completed\n", name);
    // The pool keeps its own copy of the result: pool_addrs is the head to free, pool_next the
    // position in it. The old list must go first, or it would leak.
    std::free(pool->pool_addrs);
    pool->pool_addrs = pool->pool_next = copy_addrinfo_list_impl(res);
    pool_xmit(pool);
}
