// Mode 6 ordered lists (the local interfaces and the restriction entries),
// remote configuration and saveconfig (see control_handlers.h). All three
// are reached only with a MAC under the control key (control_codes); a
// source restricted "nomodify" may neither configure nor save.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config_apply.h"
#include "config_tree.h"
#include "control.h"
#include "control_handlers.h"
#include "interface.h"
#include "logging.h"
#include "names.h"
#include "proto.h"
#include "recvbuf.h"
#include "restrict.h"
#include "socktoa.h"
#include "systime.h"
#include "timer.h"

namespace {

constexpr size_t REPLY_TEXT = 128;     // every saveconfig reply, its NUL included
// Must stay below REPLY_TEXT: save_config falls back to copying the unexpanded name into a buffer
// of that size, and 127 octets plus the NUL just fill its 128.
constexpr size_t ASKED_MAX = 127;      // octets of the requested file name used
constexpr size_t PATH_MAX_LEN = 512;   // saveconfigdir and the name, NUL included

// The text must not be null, since its length is taken here. An empty text yields the bare tag
// with no "=".
void put_unquoted(ctl_builder &b, const char *tag, const char *text) {
    ctl_putunqstr(b, tag, text, std::strlen(text));
}

// A reply text of at most 127 octets (cut there) that ends the reply: the
// text and, if given, a name behind it.
void reply_text(ctl_builder &b, const char *text, const char *name = "") {
    std::string t = std::string(text) + name;
    // The cut falls on the end of the name: "Configuration saved to " takes 23 octets, so only the
    // first 104 of a longer name are shown.
    if (t.size() > REPLY_TEXT - 1) t.resize(REPLY_TEXT - 1);
    ctl_putdata(b, t.data(), static_cast<unsigned>(t.size()), 0);
    ctl_flushpkt(b, 0);
}

void send_ifstats_entry(ctl_builder &b, const local_interface *la, u_int ifnum) {
    // Four bits give 0 to 15, which next() reduces modulo 12 and then moves on past items already
    // taken. The loop below must draw exactly 12 times: with all items taken, one more call of
    // next() would never return.
    ctl_random_order order(12, 4);
    char tag[32];
    for (int i = 0; i < 12; i++) {
        switch (order.next()) {
        case 0:
            std::snprintf(tag, sizeof(tag), "addr.%u", ifnum);
            put_unquoted(b, tag, sockporttoa(&la->sin));
            break;
        case 1:
            std::snprintf(tag, sizeof(tag), "bcast.%u", ifnum);
            // The bare tag goes out when INT_BCASTOPEN is clear. ctl_putunqstr is called directly
            // there because put_unquoted would take the length of the null pointer; with length 0
            // the pointer is never read.
            if (la->flags & INT_BCASTOPEN)
                put_unquoted(b, tag, sockporttoa(&la->bcast));
            else
                ctl_putunqstr(b, tag, nullptr, 0);
            break;
        case 2:
            std::snprintf(tag, sizeof(tag), "en.%u", ifnum);
            // Inverted: 1 means that packets on this interface are handled, 0 that they are
            // ignored.
            ctl_putint(b, tag, !la->ignore_packets);
            break;
        case 3:
            std::snprintf(tag, sizeof(tag), "name.%u", ifnum);
            ctl_putstr(b, tag, la->name, std::strlen(la->name));
            break;
        case 4:
            std::snprintf(tag, sizeof(tag), "flags.%u", ifnum);
            ctl_puthex(b, tag, la->flags);
            break;
        case 5:
            std::snprintf(tag, sizeof(tag), "tl.%u", ifnum);
            ctl_putint(b, tag, la->last_ttl);
            break;
        case 6:
            std::snprintf(tag, sizeof(tag), "mc.%u", ifnum);
            ctl_putint(b, tag, la->num_mcast);
            break;
        case 7:
            std::snprintf(tag, sizeof(tag), "rx.%u", ifnum);
            ctl_putint(b, tag, la->received);
            break;
        case 8:
            std::snprintf(tag, sizeof(tag), "tx.%u", ifnum);
            ctl_putint(b, tag, la->sent);
            break;
        case 9:
            std::snprintf(tag, sizeof(tag), "txerr.%u", ifnum);
            ctl_putint(b, tag, la->notsent);
            break;
        case 10:
            std::snprintf(tag, sizeof(tag), "pc.%u", ifnum);
            ctl_putuint(b, tag, la->peercnt);
            break;
        default:
            std::snprintf(tag, sizeof(tag), "up.%u", ifnum);
            // Seconds since the interface's start_time, not a time stamp.
            ctl_putuint(b, tag, current_time - la->start_time);
            break;
        }
    }
    send_random_tag_value(b, static_cast<int>(ifnum));
}

void read_ifstats(ctl_builder &b) {
    // by instance number, which is never reused
    for (u_int32 ifnum = 0; ifnum < sys_ifnum; ifnum++) {
        // The list is searched afresh for each number, so the reply runs in ascending order
        // whatever the order of ep_list. A number with no interface in the list is skipped, which
        // leaves a gap in the indices sent.
        const local_interface *la = ep_list;
        while (la != nullptr && la->ifnum != ifnum) la = la->link;
        if (la != nullptr) send_ifstats_entry(b, la, ifnum);
    }
    ctl_flushpkt(b, 0);
}

// An entry's address and mask as socket addresses of its family, port 0.
void sockaddrs_from_restrict_u(sockaddr_u *psaA, sockaddr_u *psaM, const restrict_entry *pres,
                               int ipv6) {
    // Clearing comes first, as the code below fills in only family and address; the port and the
    // other fields keep their zeros.
    ZERO_SOCK(psaA);
    ZERO_SOCK(psaM);
    // The flag alone selects the union member, as the entry itself is not asked for its family. It
    // has to match the list the entry came from.
    if (!ipv6) {
        SET_AF(psaA, AF_INET);
        SET_AF(psaM, AF_INET);
        SET_ADDR4(psaA, pres->u.v4.addr);
        SET_ADDR4(psaM, pres->u.v4.mask);
    } else {
        SET_AF(psaA, AF_INET6);
        SET_AF(psaM, AF_INET6);
        SOCK_ADDR6(psaA) = pres->u.v6.addr;
        SOCK_ADDR6(psaM) = pres->u.v6.mask;
    }
}

void send_restrict_entry(ctl_builder &b, const restrict_entry *pres, int ipv6, u_int idx) {
    // Two bits cover the four items exactly, and one refill of 31 bits is enough for all four
    // draws.
    ctl_random_order order(4, 2);
    char tag[32];
    sockaddr_u addr, mask;
    sockaddrs_from_restrict_u(&addr, &mask, pres, ipv6);
    for (int i = 0; i < 4; i++) {
        switch (order.next()) {
        case 0:
            std::snprintf(tag, sizeof(tag), "addr.%u", idx);
            put_unquoted(b, tag, socktoa(&addr));
            break;
        case 1:
            std::snprintf(tag, sizeof(tag), "mask.%u", idx);
            put_unquoted(b, tag, socktoa(&mask));
            break;
        case 2:
            std::snprintf(tag, sizeof(tag), "hits.%u", idx);
            ctl_putuint(b, tag, pres->count);
            break;
        default: {
            std::snprintf(tag, sizeof(tag), "flags.%u", idx);
            const char *access = res_access_flags(pres->flags);
            if (pres->mflags == 0) {
                put_unquoted(b, tag, access);
            } else {
                // Match flags go first, then a blank and the access flags, in a single item. An
                // entry without match flags takes the branch above, so its value has no leading
                // blank.
                std::string both = std::string(res_match_flags(pres->mflags)) + " " + access;
                put_unquoted(b, tag, both.c_str());
            }
            break;
        }
        }
    }
    send_random_tag_value(b, static_cast<int>(idx));
}

// The index is passed by pointer so that it runs on from one list to the next: after three IPv4
// entries numbered 0 to 2, the first IPv6 entry is number 3.
void send_restrict_list(ctl_builder &b, const restrict_entry *pres, int ipv6, u_int *pidx) {
    for (; pres != nullptr; pres = pres->link) {
        send_restrict_entry(b, pres, ipv6, *pidx);
        (*pidx)++;
    }
}

void read_addr_restrictions(ctl_builder &b) {
    u_int idx = 0;
    send_restrict_list(b, restrictlist4, 0, &idx);
    send_restrict_list(b, restrictlist6, 1, &idx);
    ctl_flushpkt(b, 0);
}

// The refusal of a nomodify source: reply, log line, count.
void refuse_nomodify(ctl_builder &b, const char *reply, const char *what, const sockaddr_u *who) {
    reply_text(b, reply);
    if (ntp_syslogmask & NLOG_SYSINFO)
        msyslog(LOG_NOTICE, "%s from %s rejected due to nomodify restriction", what, socktoa(who));
    // Counted whether or not the log mask lets the line above be written.
    sys_restricted++;
}

}  // namespace

void ctl_putwholetext(ctl_builder &b, const char *text, size_t len) {
    while (len > 0) {
        // A full fragment is sent only while text remains, so the last one is left for the caller
        // to send as final. From an empty fragment, 1000 octets go as 468, 468 and 64, and the 64
        // stay in the builder.
        if (b.datapt == b.dataend) ctl_flushpkt(b, CTL_MORE);
        const size_t room = static_cast<size_t>(b.dataend - b.datapt);
        const size_t n = len < room ? len : room;
        // Written as binary data, so that no comma or line break is put between pieces and the
        // 465-octet limit of text items does not apply. A piece never exceeds the room left, so
        // ctl_putdata neither cuts nor flushes it.
        ctl_putdata(b, text, static_cast<unsigned>(n), 1);
        text += n;
        len -= n;
    }
    // ctl_putdata sets this flag only for text items, so it is set by hand here, also for an empty
    // text.
    b.datanotbinflag = 1;
}

void read_ordlist(ctl_builder &b, recvbuf *, int) {
    // The request text is measured by its pointers and not taken to end in a NUL. Names must match
    // in full length, so a trailing blank makes one unknown; an empty request selects the
    // interface list.
    const size_t len = static_cast<size_t>(b.reqend - b.reqpt);
    if (len == 0 || (len == 7 && std::memcmp(b.reqpt, "ifstats", 7) == 0))
        read_ifstats(b);
    else if (len == 17 && std::memcmp(b.reqpt, "addr_restrictions", 17) == 0)
        read_addr_restrictions(b);
    else
        ctl_error(b, CERR_UNKNOWNVAR);
}

void configure(ctl_builder &b, recvbuf *rbufp, int restrict_mask) {
    // 1.
    if (b.res_associd != 0) {
        // Tested before the restriction, so a request naming an association gets this error even
        // from a nomodify source and is not counted in sys_restricted.
        ctl_error(b, CERR_BADVALUE);
        return;
    }
    // 2.
    if (restrict_mask & RES_NOMODIFY) {
        refuse_nomodify(b, "runtime configuration prohibited by restrict ... nomodify",
                        "runtime config", &rbufp->recv_srcadr);
        return;
    }
    // 3.-6.: exactly the request's count octets of text; events reported
    // while it is applied go out in messages of their own
    const std::string reply = control_calls.config_remote_text(
        b.reqpt, static_cast<size_t>(b.reqend - b.reqpt), &rbufp->recv_srcadr);
    ctl_putwholetext(b, reply.data(), reply.size());
    // Sends the last fragment, or an empty reply when there was no text.
    ctl_flushpkt(b, 0);
}

void save_config(ctl_builder &b, recvbuf *rbufp, int restrict_mask) {
    const sockaddr_u *who = &rbufp->recv_srcadr;
    // 1.
    if (restrict_mask & RES_NOMODIFY) {
        refuse_nomodify(b, "saveconfig prohibited by restrict ... nomodify", "saveconfig", who);
        return;
    }
    // 2.
    if (saveconfigdir == nullptr) {
        reply_text(b, "saveconfig prohibited, no saveconfigdir configured");
        if (ntp_syslogmask & NLOG_SYSINFO)
            msyslog(LOG_NOTICE, "saveconfig from %s rejected, no saveconfigdir", socktoa(who));
        return;
    }
    // 3.
    const size_t count = static_cast<size_t>(b.reqend - b.reqpt);
    if (count == 0) return;
    // 4.
    char asked[ASKED_MAX + 1];
    // A longer name is cut to 127 octets without an error.
    const size_t asked_len = count < ASKED_MAX ? count : ASKED_MAX;
    std::memcpy(asked, b.reqpt, asked_len);
    asked[asked_len] = '\0';
    char filename[REPLY_TEXT];
    struct timespec ts;
    get_ostime(&ts);
    struct tm tm;
    const time_t now = ts.tv_sec;
    size_t n = 0;
    if (localtime_r(&now, &tm) != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The requested name serves as a time format in local time: "%H%M.conf" at 14:05 becomes
        // "1405.conf".
        n = std::strftime(filename, sizeof(filename), asked, &tm);
#pragma GCC diagnostic pop
    }
    // strftime returns 0 when the result does not fit or is empty, and the buffer is then not to
    // be relied on. The name is used as it was asked, percent signs included.
    if (n == 0) std::snprintf(filename, sizeof(filename), "%s", asked);
    // 5.
    if (std::strchr(filename, '/') != nullptr || std::strchr(filename, '\\') != nullptr) {
        // The test follows the expansion because a conversion can bring in slashes that the
        // request did not hold, as %D does.
        reply_text(b, "saveconfig does not allow directory in filename");
        msyslog(LOG_NOTICE, "saveconfig with path from %s rejected", socktoa(who));
        return;
    }
    // 6. a path that does not fit is not cut: the cut could name another
    // file, outside the directory
    char fullpath[PATH_MAX_LEN];
    // Nothing is put between the two parts, so saveconfigdir has to bring its own trailing
    // separator.
    const int plen = std::snprintf(fullpath, sizeof(fullpath), "%s%s", saveconfigdir, filename);
    // snprintf returns the length the whole path needs, so 512 or more means it was cut: 400
    // octets of directory and 127 of name make 527. Nothing is written then, and the nonzero code
    // leads to the failure reply.
    const int rc = (plen < 0 || static_cast<size_t>(plen) >= sizeof(fullpath))
                       ? ENAMETOOLONG
                       : save_config_trees(fullpath, 1);
    if (rc == 0) {
        // 7.
        msyslog(LOG_NOTICE, "Configuration saved to %s (requested by %s)", fullpath, socktoa(who));
        // quoted: a name may hold commas, which would split an unquoted
        // value into items; at most 12 + 2 + 127 octets
        const std::string var = std::string("savedconfig=\"") + filename + "\"";
        // The length passed includes the NUL. The variable is set only after a successful save, so
        // a failed one leaves the earlier value in place.
        set_sys_var(var.c_str(), var.size() + 1, RO);
        reply_text(b, "Configuration saved to ", filename);
    } else {
        // 8.
        msyslog(LOG_ERR, "saveconfig %s from %s failed", filename, socktoa(who));
        reply_text(b, "Unable to save configuration to file ", filename);
    }
}
