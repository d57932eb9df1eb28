// Packet receive and dispatch (see receive.h).
#include "receive.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto.h"
#include "control.h"
#include "events.h"
#include "interface.h"
#include "keys.h"
#include "logging.h"
#include "monitor.h"
#include "ntp_random.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "request.h"
#include "restrict.h"
#include "socktoa.h"
#include "stubs.h"
#include "clockfilter.h"
#include "timer.h"
#include "transmit.h"

// The do/while makes the macro one statement, so it can stand in an unbraced if/else. Arguments
// are evaluated only at a high enough debug level.
#define DPRINTF(lvl, ...)                         \
    do {                                          \
        if (debug >= (lvl)) mprintf(__VA_ARGS__); \
    } while (0)

// Heap string released with free() in receive_reset, so whatever is stored here must come from
// malloc or a relative of it.
char *sys_ident;

void receive_reset(void) {
    std::free(sys_ident);
    sys_ident = nullptr;
}

// Returns 1 when the packet must be refused. A packet without a group passes, and so does one that
// names either our own group or ident. Callers pass a null ident where only our own group name may
// match.
int group_test(const char *grp, const char *ident) {
    if (grp == nullptr) return 0;
    if (sys_groupname != nullptr && std::strcmp(grp, sys_groupname) == 0) return 0;
    if (ident != nullptr && std::strcmp(grp, ident) == 0) return 0;
    return 1;
}

namespace {

// A poll exponent from the wire, in the daemon's range: 0 stays 0 ("not
// given"), 1 and 2 become 3, above 17 becomes 17.
u_char wire_poll(u_char v) {
    // Tested before the lower limit, which would otherwise turn "not given" into 3.
    if (v == 0) return 0;
    if (v < NTP_MINPOLL) return NTP_MINPOLL;
    if (v > NTP_MAXPOLL) return NTP_MAXPOLL;
    return v;
}

// The sequence number of an autokey_seq value (second big-endian word).
int32 get_seq(const u_char *value) { return static_cast<int32>(get_be32(value + 4)); }
// Writes bytes 4 to 7 only, so the key id in the first word stays intact.
void put_seq(u_char *value, int32 seq) { put_be32(value + 4, static_cast<u_int32>(seq)); }

// With x set, nothing but a verified MAC passes; without it a packet lacking a MAC passes too. A
// wrong digest or a crypto-NAK fails in both cases.
bool auth_passes(int auth_result, bool x) {
    return auth_result == AUTH_OK || (!x && auth_result == AUTH_NONE);
}

const char *lcl_text(const recvbuf *rbufp) {
    return rbufp->dstadr != nullptr ? socktoa(&rbufp->dstadr->sin) : "<null>";
}

// Drop or remove an association after a failed authentication; a packet
// whose origin test failed can be a forgery and removes nothing.
void auth_failure_cleanup(peer *p) {
    // A preemptible association is removed outright, so p may be gone on return and callers must
    // not touch it again. Others are kept and merely reset, and only if Autokey had state in them.
    if (p->flags & FLAG_PREEMPT) {
        if (!(p->flash & pkt_bogus)) unpeer(p);
    } else if (p->crypto_status) {
        peer_clear(p, "AUTH");
    }
}

}  // namespace

// Takes one packet through to its end. Steps 1 to 13 turn away what length, restrictions, version,
// layout or rate forbid. Step 14 looks up the association, step 15 checks the MAC, and step 16
// answers without state, creates an association or goes on with an existing one. Cases that break
// out of the switch leave p set and fall into step 17, which tests timestamps and authentication
// before it lets the packet change the association's timing. The order matters: cheap refusals
// come before key computations, and later steps rely on earlier ones.
void receive(recvbuf *rbufp) {
    sockaddr_u *src = &rbufp->recv_srcadr;
    const int length = rbufp->recv_length;
    const u_char *buf = rbufp->recv_buffer;

    // 1.
    sys_received++;
    // Guarantees that buf[0] exists and that the length does not exceed the receive buffer before
    // anything is decoded.
    if (SRCPORT(src) == 0 || length < 1 || length > RX_BUFF_SIZE) {
        sys_badlength++;
        return;
    }
    // 2.
    u_short restrict_mask = restrictions(src);
    DPRINTF(2, "receive: at %ld %s<-%s flags %x restrict %03x\n", current_time,
            lcl_text(rbufp), socktoa(src),
            rbufp->dstadr != nullptr ? rbufp->dstadr->flags : 0u, restrict_mask);
    // 3.
    int hisleap = PKT_LEAP(buf[0]);
    int hisversion = PKT_VERSION(buf[0]);
    int hismode = PKT_MODE(buf[0]);
    // A one-byte packet has passed the length test, so the second byte is read only when it is
    // there.
    int hisstratum = length >= 2 ? PKT_TO_STRATUM(buf[1]) : STRATUM_UNSPEC;
    // 4.
    if (restrict_mask & RES_IGNORE) {
        sys_restricted++;
        return;
    }
    // 5.
    if (hismode == MODE_PRIVATE) {
        // Mode 7 needs both the global switch and a source allowed to query. Leave to modify is
        // handed on separately, so a source can be allowed to read but not to change anything.
        if (ntp_mode7 && !(restrict_mask & RES_NOQUERY))
            process_private(rbufp, !(restrict_mask & RES_NOMODIFY));
        else
            sys_restricted++;
        return;
    }
    // 6.
    if (hismode == MODE_CONTROL) {
        // Modes 6 and 7 leave here, before the version, layout and rate checks meant for time
        // packets.
        if (restrict_mask & RES_NOQUERY)
            sys_restricted++;
        else
            process_control(rbufp, restrict_mask);
        return;
    }
    // 7.
    if (restrict_mask & RES_NOSERVE) {
        sys_restricted++;
        return;
    }
    // 8.
    if ((restrict_mask & RES_FLAKE) && static_cast<double>(ntp_random()) / 2147483647.0 < 0.1) {
        sys_restricted++;
        return;
    }
    // 9.
    if (hisversion == NTP_VERSION) {
        // RES_VERSION narrows the accepted versions to NTP_VERSION alone. Without it, whatever is
        // at least NTP_OLDVERSION passes and is counted as old.
        sys_newversion++;
    } else if (!(restrict_mask & RES_VERSION) && hisversion >= NTP_OLDVERSION) {
        sys_oldversion++;
    } else {
        sys_badlength++;
        return;
    }
    // 10.
    if (hismode == MODE_UNSPEC) {
        // A missing mode is accepted from the oldest version only and handled as a client request
        // from here on.
        if (hisversion == NTP_OLDVERSION) {
            hismode = MODE_CLIENT;
        } else {
            sys_badlength++;
            return;
        }
    }
    // 11.
    pkt_layout lay;
    // Fills lay with the places of the MAC, group and extension fields, which the steps below use
    // without parsing the packet again.
    switch (pkt_walk(buf, length, sys_groupname != nullptr, &lay)) {
    case WALK_OK:
        break;
    case WALK_BADLENGTH:
        sys_badlength++;
        return;
    case WALK_DECLINED:
        sys_declined++;
        return;
    }
    std::string group;
    // The group in the packet has a length but no promised terminator, and group_test uses strcmp;
    // the copy supplies one. grp points into this string, which therefore lives as long as the
    // function.
    if (lay.group != nullptr) group.assign(reinterpret_cast<const char *>(lay.group), lay.group_len);
    const char *grp = lay.group != nullptr ? group.c_str() : nullptr;
    const keyid_t skeyid = lay.mac_keyid;
    // 12.
    if ((restrict_mask & RES_NOTRUST) && lay.mac_length == 0) {
        // Without a MAC the packet could not pass the NOTRUST test later, so it ends before the
        // monitor and the key code see it.
        sys_restricted++;
        return;
    }
    // 13.
    restrict_mask = ntp_monitor(rbufp, restrict_mask);
    // Tests the mask that ntp_monitor returned, not the one from the restriction list.
    if (restrict_mask & RES_LIMITED) {
        sys_limitrejected++;
        // A kiss goes out only in answer to something that can be a request. Answering server or
        // broadcast packets could make two hosts reply to each other's replies.
        if ((restrict_mask & RES_KOD) && hismode != MODE_BROADCAST && hismode != MODE_SERVER) {
            fast_xmit(rbufp, hismode == MODE_CLIENT ? MODE_SERVER : MODE_ACTIVE, skeyid,
                      restrict_mask);
        } else if (hismode == MODE_SERVER) {
            DPRINTF(1, "Possibly self-induced rate limiting of MODE_SERVER from %s\n",
                    socktoa(src));
        }
        return;
    }
    // 14.
    restrict_mask &= ~RES_KOD;
    int retcode = AM_NOMATCH;
    // p can be null for the cases that answer without state or create an association; retcode
    // tells which case applies.
    peer *p = findpeer(rbufp, hismode, &retcode);
    pkt pk;
    pkt_decode(buf, &pk);
    const l_fp p_org = pk.org, p_rec = pk.rec, p_xmt = pk.xmt;
    // 15.
    restrict_mask &= ~RES_MSSNTP;
    int is_authentic;
    keyid_t tkeyid = 0;
    if (lay.mac_length == 0) {
        is_authentic = AUTH_NONE;
        DPRINTF(1, "receive: at %ld %s<-%s mode %d len %d\n", current_time, lcl_text(rbufp),
                socktoa(src), hismode, length);
    } else if (lay.mac_length == MIN_MAC_LEN) {
        // A MAC of the minimum length has a key id but no digest, so there is nothing to verify.
        // It is treated as a crypto-NAK and judged in 17.8.
        is_authentic = AUTH_CRYPTO;
        DPRINTF(1, "receive: at %ld %s<-%s mode %d keyid %08x len %d auth %d\n", current_time,
                lcl_text(rbufp), socktoa(src), hismode, skeyid, length, is_authentic);
    } else {
        // Key ids above NTP_MAXKEY belong to Autokey. Their keys are not in the key file but
        // derived from addresses, key id and cookie, so the key has to be made before authdecrypt
        // can use it.
        if (crypto_flags && skeyid > NTP_MAXKEY) {
            if (lay.mac_length < MAX_MAC_LEN - 4) {
                sys_badauth++;
                return;
            }
            sockaddr_u dstadr_sin;
            // Zeroed as a whole because the address goes into the key hash; without a local
            // interface it stays unspecified.
            ZERO_SOCK(&dstadr_sin);
            if (rbufp->dstadr != nullptr) dstadr_sin = rbufp->dstadr->sin;
            keyid_t pkeyid;
            if (hismode == MODE_BROADCAST) {
                if (rbufp->dstadr == nullptr || (rbufp->dstadr->flags & INT_WILDCARD)) {
                    sys_restricted++;
                    return;
                }
                pkeyid = 0;
                // Broadcast uses a zero cookie, and the destination in the hash is the broadcast
                // address the sender used, not our own.
                if (!SOCK_UNSPEC(&rbufp->dstadr->bcast)) dstadr_sin = rbufp->dstadr->bcast;
            } else if (p == nullptr) {
                // With no association, the cookie is recomputed from the addresses and our private
                // value, so a server needs no memory of its clients.
                pkeyid = session_key(src, &dstadr_sin, 0, sys_private, 0);
            } else {
                pkeyid = p->assoc_cookie;
            }
            if (lay.mac_offset > LEN_PKT_NOMAC && pkeyid != 0) {
                // Extension fields have to verify before the two sides share a cookie, so the
                // digest is checked with a key made from a zero cookie. This result is dropped;
                // the second call makes the cookie-based id kept in tkeyid for the key list search
                // in 17.13.
                session_key(src, &dstadr_sin, skeyid, 0, 2);
                tkeyid = session_key(src, &dstadr_sin, skeyid, pkeyid, 0);
            } else {
                tkeyid = session_key(src, &dstadr_sin, skeyid, pkeyid, 2);
            }
        }
        is_authentic = authdecrypt(skeyid, buf, static_cast<size_t>(lay.mac_offset),
                                   static_cast<size_t>(lay.mac_length))
                           ? AUTH_OK
                           : AUTH_ERROR;
        // A session key serves one packet; trust is withdrawn whether or not the digest was right.
        if (crypto_flags && skeyid > NTP_MAXKEY) authtrust(skeyid, 0);
        DPRINTF(1, "receive: at %ld %s<-%s mode %d keyid %08x len %d auth %d\n", current_time,
                lcl_text(rbufp), socktoa(src), hismode, skeyid, length, is_authentic);
    }

    // 16.
    const bool notrust = (restrict_mask & RES_NOTRUST) != 0;
    const bool nopeer = (restrict_mask & RES_NOPEER) != 0;
    const bool on_mcast = rbufp->dstadr != nullptr && (rbufp->dstadr->flags & INT_MCASTOPEN);
    // Cases that return are finished with the packet. Those that break have a valid p and want
    // this same packet processed.
    switch (retcode) {
    case AM_FXMIT:
        if (!on_mcast) {
            if (auth_passes(is_authentic, notrust)) {
                fast_xmit(rbufp, MODE_SERVER, skeyid, restrict_mask);
            } else if (is_authentic == AUTH_ERROR) {
                // A reply with key id 0 is the crypto-NAK that tells the client its key failed,
                // instead of leaving it to time out.
                fast_xmit(rbufp, MODE_SERVER, 0, restrict_mask);
                sys_badauth++;
            } else {
                sys_restricted++;
            }
            return;
        }
        if (!sys_manycastserver) {
            sys_restricted++;
            return;
        }
        if (group_test(grp, nullptr)) {
            sys_declined++;
            return;
        }
        // We offer ourselves only when synchronised and at a lower stratum than the client's. A
        // client whose reference id is our own address is turned down too, as it already follows
        // us.
        if (sys_leap == LEAP_NOTINSYNC || sys_stratum >= hisstratum ||
            (!sys_cohort && sys_stratum == hisstratum + 1) ||
            rbufp->dstadr->addr_refid == pk.refid) {
            sys_declined++;
            return;
        }
        // Failed authentication gets silence here; a multicast request reaches many servers, and
        // no crypto-NAK is sent.
        if (auth_passes(is_authentic, notrust)) fast_xmit(rbufp, MODE_SERVER, skeyid, restrict_mask);
        return;

    case AM_MANYCAST: {
        if (group_test(grp, nullptr)) {
            sys_declined++;
            return;
        }
        peer *sol = findmanycastpeer(rbufp);
        if (sol == nullptr) {
            sys_restricted++;
            return;
        }
        // Replies to a pool request are exempt from sys_authenticate, but NOPEER and NOTRUST still
        // demand a verified MAC.
        bool x = (!(sol->cast_flags & MDF_POOL) && sys_authenticate) || nopeer || notrust;
        if (!auth_passes(is_authentic, x)) {
            sys_restricted++;
            return;
        }
        // The floor is included and the ceiling is not: with 0 and 15, strata 0 to 14 pass.
        if (hisleap == LEAP_NOTINSYNC || hisstratum < sys_floor || hisstratum >= sys_ceiling) {
            sys_declined++;
            return;
        }
        // The new association is preemptible and inherits the poll limits of the one that asked.
        // This reply is not used as a sample; samples come from the association's own polls.
        peer *np = newpeer(src, nullptr, rbufp->dstadr, MODE_CLIENT, hisversion, sol->minpoll,
                           sol->maxpoll, FLAG_PREEMPT | (sol->flags & FLAG_IBURST),
                           MDF_UCAST | MDF_UCLNT, 0, skeyid, sys_ident);
        if (np == nullptr) {
            sys_declined++;
            return;
        }
        // A pool association asks again one second later, so further servers are found quickly.
        if (sol->cast_flags & MDF_POOL) sol->next_poll = current_time + 1;
        return;
    }

    case AM_NEWBCL: {
        if (group_test(grp, sys_ident)) {
            sys_declined++;
            return;
        }
        if (!sys_bclient) {
            sys_restricted++;
            return;
        }
        if (!auth_passes(is_authentic, sys_authenticate || nopeer || notrust)) {
            sys_restricted++;
            return;
        }
        if (hisleap == LEAP_NOTINSYNC || hisstratum < sys_floor || hisstratum >= sys_ceiling) {
            sys_declined++;
            return;
        }
        const bool autokey = crypto_flags && skeyid > NTP_MAXKEY;
        // Compares the upper half of the word only, so the lower half may hold anything.
        if (autokey && (lay.last_exten & 0xffff0000u) != 0x82010000u) {
            sys_declined++;
            return;
        }
        // For a multicast arrival no interface is passed on, as the one that received it is a
        // group socket and not a unicast address to poll from.
        local_interface *iface = on_mcast ? nullptr : rbufp->dstadr;
        u_char ppoll = wire_poll(pk.ppoll);
        // A configured delay replaces the measurement, so the association starts as a pure
        // listener. Autokey is refused because it needs an exchange with the server, which this
        // path skips.
        if (sys_bdelay != 0.0) {
            if (autokey) {
                sys_restricted++;
                return;
            }
            p = newpeer(src, nullptr, iface, MODE_BCLIENT, hisversion, ppoll, ppoll, FLAG_PREEMPT,
                        MDF_BCLNT, 0, skeyid, sys_ident);
            if (p == nullptr) {
                sys_restricted++;
                return;
            }
            // Set before processing, since no round trip will supply a delay.
            p->delay = sys_bdelay;
            break;  // process
        }
        // Without a configured delay the association starts as a client with a burst to measure
        // the path. The broadcast packet itself is not processed.
        p = newpeer(src, nullptr, iface, MODE_CLIENT, hisversion, ppoll, ppoll,
                    FLAG_PREEMPT | FLAG_BC_VOL | FLAG_IBURST, MDF_BCLNT, 0, skeyid, sys_ident);
        if (p == nullptr) {
            sys_restricted++;
            return;
        }
        if (autokey) crypto_recv(p, rbufp);
        return;
    }

    case AM_NEWPASS: {
        if (group_test(grp, sys_ident)) {
            sys_declined++;
            return;
        }
        if (!auth_passes(is_authentic, sys_authenticate || nopeer || notrust)) {
            // The packet lacks what a new association needs but may still deserve an answer. With
            // sys_authenticate set and no MAC, the strict test fails and this one passes unless
            // NOTRUST applies, so the sender gets a passive reply and no state is kept.
            if (auth_passes(is_authentic, notrust)) {
                fast_xmit(rbufp, MODE_PASSIVE, skeyid, restrict_mask);
            } else if (is_authentic == AUTH_ERROR) {
                fast_xmit(rbufp, MODE_ACTIVE, 0, restrict_mask);
                sys_restricted++;
            } else {
                sys_restricted++;
            }
            return;
        }
        if (hisleap == LEAP_NOTINSYNC || hisstratum < sys_floor || hisstratum >= sys_ceiling) {
            sys_declined++;
            return;
        }
        // The lower poll limit comes from the packet, brought into range by wire_poll, while the
        // upper one is our own default.
        p = newpeer(src, nullptr, rbufp->dstadr, MODE_PASSIVE, hisversion, wire_poll(pk.ppoll),
                    NTP_MAXDPOLL, 0, MDF_UCAST, 0, skeyid, sys_ident);
        if (p == nullptr) {
            sys_declined++;
            return;
        }
        break;  // process
    }

    case AM_PROCPKT:
        // Uses the association's own ident, whereas new associations are tested against sys_ident.
        if (group_test(grp, p->ident)) {
            sys_declined++;
            return;
        }
        break;  // process

    default:  // AM_ERR, AM_NOMATCH
        sys_declined++;
        return;
    }

    // 17. process
    // 17.1 key kind
    if (is_authentic != AUTH_CRYPTO &&
        (((p->flags & FLAG_SKEY) && skeyid <= NTP_MAXKEY) ||
         (!(p->flags & FLAG_SKEY) && skeyid > NTP_MAXKEY))) {
        // An Autokey association takes only ids above NTP_MAXKEY and others only ids up to it. A
        // crypto-NAK is exempt, as its key id says nothing about the key kind.
        sys_badauth++;
        return;
    }
    // 17.2
    p->received++;
    // Clears the packet test bits alone; other bits in flash outlive the packet.
    p->flash &= ~PKT_TEST_MASK;
    // 17.3
    if (p->flags & FLAG_XBOGUS) {
        p->flags &= ~FLAG_XBOGUS;
        // An interleaved packet that fails the origin test also spoils the one after it, since
        // timestamps in this mode span two packets.
        p->flash |= pkt_unsync;
    }
    // 17.4 - 17.6
    bool clear_org_a = false;
    if (L_ISZERO(&p_xmt)) {
        p->flash |= pkt_unsync;
    } else if (L_ISEQU(&p_xmt, &p->last_xmt)) {
        p->flash |= pkt_dup;
        p->oldpkt++;
        // A repeated transmit time ends here, before it can be counted as an authentication
        // failure or reach the filter.
        return;
    } else if (hismode == MODE_BROADCAST) {
        if (!L_ISZERO(&p_org) && !(p->flags & FLAG_XB)) {
            // A nonzero origin in a broadcast shows an interleaving server. The first such packet
            // supplies times for the next one and is not processed itself.
            p->flags |= FLAG_XB;
            p->org_a = p_xmt;
            p->org_b = rbufp->recv_time;
            report_event(PEVNT_XLEAVE, p, nullptr);
            return;
        }
    } else if (p->interleave == 0) {
        // a zero origin never matches: it is what an unsolicited packet has
        if (L_ISZERO(&p_org) || !L_ISEQU(&p_org, &p->org_a)) {
            p->bogusorg++;
            p->flash |= pkt_bogus;
            // The origin matches our last receive time instead of our transmit time, which means
            // the other side is interleaving. We switch to that mode, yet this packet stays marked
            // bogus.
            if (!L_ISZERO(&p->echo_rec) && L_ISEQU(&p_org, &p->echo_rec)) {
                p->interleave = 1;
                report_event(PEVNT_XLEAVE, p, nullptr);
            }
        } else {
            clear_org_a = true;  // once the packet has proved genuine
        }
    } else {
        if (L_ISZERO(&p_org) || L_ISZERO(&p_rec) || L_ISZERO(&p->echo_rec)) {
            // In interleaved mode the origin must echo our last receive time; with one of these
            // values zero there is nothing to compare, as at the start.
            p->flash |= pkt_unsync;
        } else if (!L_ISEQU(&p_org, &p->echo_rec)) {
            p->bogusorg++;
            p->flags |= FLAG_XBOGUS;
            p->flash |= pkt_bogus;
        }
    }
    // 17.8 crypto-NAK. It carries no key and, from a broadcast server,
    // answers no request: anyone who can send from a server's address could
    // make one. So it acts only on an association that uses a key or
    // Autokey, and on a reply only when that answers our last request (the
    // origin test passed); otherwise it is counted and dropped.
    if (is_authentic == AUTH_CRYPTO) {
        const bool keyed = p->keyid != 0 || (p->flags & FLAG_SKEY) || p->crypto_status != 0;
        const bool answers = hismode == MODE_BROADCAST || !(p->flash & (pkt_bogus | pkt_unsync));
        if (!keyed || !answers) {
            p->badauth++;
            return;
        }
        report_event(PEVNT_AUTH, p, "crypto_NAK");
        p->flash |= pkt_auth;
        p->badauth++;
        // p may no longer exist after this call, so nothing may follow but the return.
        auth_failure_cleanup(p);
        return;
    }
    // 17.9 authentication
    bool fail;
    // A packet with a MAC, from a NOTRUST source or for an association with a key must verify.
    // Otherwise a missing MAC is acceptable, which is why AUTH_NONE passes the second test.
    if (lay.mac_length > 0 || notrust || p->keyid != 0)
        fail = is_authentic != AUTH_OK;
    else
        fail = is_authentic == AUTH_ERROR;
    if (fail) {
        report_event(PEVNT_AUTH, p, "digest");
        p->flash |= pkt_auth;
        p->badauth++;
        // Tells a symmetric peer that its key failed. Servers and broadcasters get no such answer,
        // as their packets are not requests.
        if (hismode == MODE_ACTIVE || hismode == MODE_PASSIVE)
            fast_xmit(rbufp, MODE_ACTIVE, 0, restrict_mask);
        auth_failure_cleanup(p);
        return;
    }
    // A server packet that answers none of our requests (its origin is not
    // the last transmit, or it has no transmit time) may be a forgery from
    // anyone who knows the server's address: it is counted and changes
    // nothing else. Left to go on it would store its header values and
    // reschedule the poll (a stream of them keeps the client from ever
    // polling), and a "RATE" kiss without a transmit time would be obeyed.
    if (hismode == MODE_SERVER && p->interleave == 0 && (p->flash & (pkt_bogus | pkt_unsync))) {
        // The kiss is reported for the operator, but the poll interval is left alone.
        if (hisleap == LEAP_NOTINSYNC && pk.stratum == 0 && refid_is(pk.refid, "RATE")) {
            p->selbroken++;
            report_event(PEVNT_RATE, p, nullptr);
        }
        p->seldisp++;  // stopped by the packet tests
        return;
    }
    // 17.7 echo state, saved once the packet is known to be genuine; a
    // forged packet must not change what the real peer's reply is matched
    // against either, so the accepted origin is spent only now
    if (clear_org_a) L_CLR(&p->org_a);
    if (p->interleave == 0) {
        // Echo values feed the origin test on later packets: in basic mode echo_rec is what
        // reveals that a peer has started interleaving.
        if (hismode != MODE_BROADCAST) p->echo_org = p_xmt;
        p->echo_rec = rbufp->recv_time;
    }
    p->last_xmt = p_xmt;
    // 17.10
    u_char hispoll = wire_poll(pk.ppoll);
    // The peer's poll is held at or above our own minimum: with minpoll 6, a received 4 or 0 gives
    // 6, and 10 stays 10.
    p->ppoll = hispoll > p->minpoll ? hispoll : p->minpoll;
    // 17.11 rate kiss
    if (hismode == MODE_SERVER && hisleap == LEAP_NOTINSYNC && pk.stratum == 0 &&
        refid_is(pk.refid, "RATE")) {
        p->selbroken++;
        report_event(PEVNT_RATE, p, nullptr);
        // Only an association with interleave set can get here still marked bogus; the test above
        // has stopped the others.
        if (p->flash & pkt_bogus) return;  // not an answer to us
        // The minimum only rises: a kiss with a poll at or below ours leaves it as it is.
        if (hispoll > p->minpoll) p->minpoll = p->ppoll;
        p->burst = p->retry = 0;
        // Nine poll intervals, 576 for minpoll 6. The largest poll of 17 gives 1179648, which fits
        // an int.
        p->headway = 9 * static_cast<int>(static_cast<u_int64>(1) << p->minpoll);
        poll_update(p, hispoll);
        return;
    }
    // 17.12
    p->timerec = current_time;
    if (is_authentic == AUTH_OK)
        p->flags |= FLAG_AUTHENTIC;
    else
        p->flags &= ~FLAG_AUTHENTIC;
    // 17.13 Autokey
    if (p->flags & FLAG_SKEY) {
        // the received autokey values: key id and sequence, big-endian
        if (p->autokey_recv.ptr != nullptr && ntohl(p->autokey_recv.vallen) >= 8) {
            int32 seq = get_seq(p->autokey_recv.ptr);
            // One sequence number is spent per packet, before the search below, and the value
            // stops at zero. The length test above protects the reads of both words.
            if (seq > 0) put_seq(p->autokey_recv.ptr, seq - 1);
        }
        // Set in advance, so the packet counts as unproven until a match below, or crypto_recv,
        // clears it.
        p->flash |= pkt_autokey;
        int rval = crypto_recv(p, rbufp);
        if (rval == XEVNT_OK) {
            p->unreach = 0;
        } else if (rval == XEVNT_PER) {
            report_event(PEVNT_RESTART, p, "crypto error");
            peer_clear(p, "CRYP");
            // Marked after peer_clear so that the reset does not wipe it; unpeer comes last
            // because it ends p.
            p->flash |= pkt_crypto;
            if (p->flags & FLAG_PREEMPT) unpeer(p);
            return;
        } else {
            // Other errors cost this packet but keep the association.
            return;
        }
        if (hismode == MODE_SERVER && skeyid == p->keyid) {
            // A server reply that uses the key id of our request needs no key list.
            p->flash &= ~pkt_autokey;
        } else if (!(p->flash & pkt_autokey)) {
            // crypto_recv has cleared the flag itself, so this key id becomes the starting point
            // for the next search.
            p->last_keyid = skeyid;
        } else if (p->autokey_recv.ptr != nullptr && ntohl(p->autokey_recv.vallen) >= 8) {
            const keyid_t stored = get_be32(p->autokey_recv.ptr);
            int32 seq = get_seq(p->autokey_recv.ptr);
            sockaddr_u dstadr_sin;
            ZERO_SOCK(&dstadr_sin);
            if (rbufp->dstadr != nullptr) dstadr_sin = rbufp->dstadr->sin;
            // Key ids form a hash chain used in reverse, so hashing a new id forward leads to the
            // last one accepted. With no packet lost, tkeyid matches at i = 0; with one lost it
            // matches at i = 1, and the sequence drops by one more.
            for (int i = 0;; i++) {
                if (tkeyid == p->last_keyid || tkeyid == stored) {
                    p->flash &= ~pkt_autokey;
                    p->last_keyid = skeyid;
                    put_seq(p->autokey_recv.ptr, seq - i);
                    break;
                }
                // Bounds the search by the numbers left in the list. With seq 0, two candidates
                // are tried before it gives up.
                if (i > seq) {
                    p->crypto_status &= ~0x1000u;
                    break;
                }
                tkeyid = session_key(src, &dstadr_sin, tkeyid, p->assoc_cookie, 0);
            }
            if (p->flash & pkt_autokey) report_event(PEVNT_AUTH, p, "keylist");
        }
        // A match in the key list is not enough while this status bit is missing; the flag is put
        // back.
        if (!(p->crypto_status & 0x400u)) p->flash |= pkt_autokey;
        if (current_time > p->refresh_time) {
            report_event(PEVNT_RESTART, p, "crypto refresh");
            peer_clear(p, "TIME");
            return;
        }
    }
    // 17.14
    process_packet(p, &pk, static_cast<u_int>(length));
    // 17.15
    if (p->interleave != 0) {
        // Written after process_packet, which therefore still finds the previous exchange's values
        // in p. They become the reference for the next packet.
        p->echo_org = p_rec;
        p->echo_rec = rbufp->recv_time;
        int h = p->ppoll < p->hpoll ? p->ppoll : p->hpoll;
        // Signed, because next_poll may already lie in the past.
        int64 ahead = static_cast<int64>(p->next_poll) - static_cast<int64>(current_time);
        // Nudges our poll towards the middle of the interval so both sides do not send at once.
        // With h 6 the middle is 32: a poll 20 s ahead is moved one second later, one 40 s ahead a
        // second earlier.
        if (ahead < static_cast<int64>((static_cast<u_int64>(1) << h) / 2))
            p->next_poll++;
        else
            p->next_poll--;
    }
}
