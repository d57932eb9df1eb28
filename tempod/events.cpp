// Event reporting and the status words (see events.h).
#include "events.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cmn_assert.h"
#include "control.h"
#include "logging.h"
#include "names.h"
#include "peer.h"
#include "proto.h"
#include "refclock.h"
#include "sockaddr.h"
#include "socktoa.h"
#include "stats.h"
#include "timer.h"

// Turns each reported event into a count in a status word, a log line, a statistics record and,
// when traps are set, a message to their receivers. report_event picks the system or the
// association side, updates that side's last code and count, and only then formats the status
// word, which must show the new values. A code repeated past 15 times in a row goes no further
// than the in-memory record. mprintf_event formats its text and hands it to report_event.
u_char ctl_sys_last_event;
u_char ctl_sys_num_events;

#define CTL_SYS_MAXEVENTS 15
#define CTL_PEER_MAXEVENTS 15

namespace {
constexpr int EVENT_LOG_MAX = 256;
event_note event_log[EVENT_LOG_MAX];
int event_log_count;

void note_event(int code, const peer *p, const char *str, int logged) {
    // A full record drops its oldest entry by moving the other 255 down, so the order stays oldest
    // first and the new entry lands at index 255.
    if (event_log_count == EVENT_LOG_MAX) {
        std::memmove(event_log, event_log + 1, sizeof(event_log[0]) * (EVENT_LOG_MAX - 1));
        event_log_count--;
    }
    event_note &n = event_log[event_log_count++];
    n.code = code;
    n.associd = p != nullptr ? p->associd : 0;
    std::snprintf(n.text, sizeof(n.text), "%s", str != nullptr ? str : "");
    n.logged = logged;
}

// Clock source of the system status word: the system peer's own source,
// else its clock type's entry (6, NTP, for an ordinary association, type 0).
int sys_clock_source(void) {
    if (sys_peer == nullptr) return 0;
    if (sys_peer->clock_source != 0) return sys_peer->clock_source;
    const u_char type = (sys_peer->flags & FLAG_REFCLOCK) ? sys_peer->clock_type : 0;
    // The bound is the table's 46 entries, so a clock type of 46 or more gives source 0 instead of
    // a read past the end.
    return type < sizeof(clocktypes) ? clocktypes[type] : 0;
}
}  // namespace

const u_char clocktypes[46] = {
    6, 5, 4, 3, 2, 4, 4, 3, 2, 2, 4, 4, 4, 1, 2, 6, 4, 4, 9, 3, 4, 4, 1,
    6, 6, 6, 4, 2, 4, 4, 4, 4, 2, 2, 2, 2, 3, 2, 4, 4, 2, 4, 4, 4, 4, 4,
};

// Packs the leap bits (2), clock source (6), event count (4) and event code (4). Leap 0, source 6,
// count 1 and code 5 give 0x0615.
u_short ctlsysstatus(void) {
    int src = sys_clock_source();
    return static_cast<u_short>(((sys_leap & 0x3) << 14) | ((src & 0x3f) << 8) |
                                ((ctl_sys_num_events & 0xf) << 4) | (ctl_sys_last_event & 0xf));
}

// The upper byte holds the flags above the three status bits. A configured, reachable peer with
// status 6, count 1 and code 4 has 0x80 | 0x10 | 0x06 = 0x96 there, so the word is 0x9614.
u_short ctlpeerstatus(peer *p) {
    u_short st = p->status & 0x7;
    if (p->flags & FLAG_CONFIG) st |= 0x80;
    if (p->keyid != 0) st |= 0x40;
    if (p->flags & FLAG_AUTHENTIC) st |= 0x20;
    if (p->reach != 0) st |= 0x10;
    if (p->cast_flags & (MDF_MCAST | MDF_BCAST | MDF_POOL | MDF_ACAST)) st |= 0x08;
    return static_cast<u_short>((st << 8) | ((p->event_count & 0xf) << 4) |
                                (p->last_event & 0xf));
}

// Only the low four bits of the count survive: 17 events with status 3 give 0x13.
u_short ctlclkstatus(const clock_control_record *clock_stat) {
    return static_cast<u_short>(((clock_stat->event_count << 4) & 0xf0) |
                                (clock_stat->current_status & 0x0f));
}

void report_event(int err, peer *p, const char *str) {
    char statstr[256];
    // Bit 0x80 alone makes this an association event, so such a code needs a non-null p or the
    // INSIST below fails. A code with 0x100 goes by whether p is given.
    const bool peer_event = (err & 0x80) || ((err & 0x100) && p != nullptr);
    if (!peer_event) {
        // system event (an Autokey result without association counts here too)
        if (ctl_sys_last_event != static_cast<u_char>(err)) ctl_sys_num_events = 0;
        // 15 is the largest count the status word's four bits can show. At the limit the return
        // skips log, statistics and traps; a different code has just reset the count and gets
        // through.
        if (ctl_sys_num_events >= CTL_SYS_MAXEVENTS) {
            note_event(err, p, str, FALSE);
            return;
        }
        ctl_sys_last_event = static_cast<u_char>(err);
        ctl_sys_num_events++;
        std::snprintf(statstr, sizeof(statstr), "0.0.0.0 %04x %02x %s", ctlsysstatus(), err,
                      eventstr(err));
        if (str != nullptr) {
            size_t len = std::strlen(statstr);
            std::snprintf(statstr + len, sizeof(statstr) - len, " %s", str);
        }
        if (ntp_syslogmask & NLOG_SYSEVENT) msyslog(LOG_INFO, "%s", statstr);
    } else {
        {
            const struct peer *peer = p;  // the assertion names it so
            INSIST(peer != 0L);
        }
        // as for system events, the count restarts on a new code, so a
        // peer that repeats one event floods nobody
        u_char e = static_cast<u_char>(err & ~0x80);
        if (p->last_event != e) p->event_count = 0;
        if (p->event_count >= CTL_PEER_MAXEVENTS) {
            note_event(err, p, str, FALSE);
            return;
        }
        p->last_event = e;
        p->event_count++;
        const char *src = (IS_IPV4(&p->srcadr) && (SRCADR(&p->srcadr) & 0xffff0000u) == 0x7f7f0000u)
                              ? refnumtoa(&p->srcadr)
                              : socktoa(&p->srcadr);
        std::snprintf(statstr, sizeof(statstr), "%s %04x %02x %s", src, ctlpeerstatus(p), err,
                      eventstr(err));
        if (str != nullptr) {
            size_t len = std::strlen(statstr);
            std::snprintf(statstr + len, sizeof(statstr) - len, " %s", str);
        }
        // The mask silences only the syslog line; the steps after it still see the event.
        if (ntp_syslogmask & NLOG_PEEREVENT) msyslog(LOG_INFO, "%s", statstr);
    }
    note_event(err, p, str, TRUE);
    record_proto_stats(statstr);
    if (debug >= 1) mprintf("event at %lu %s\n", current_time, statstr);

    // the traps: the message is built in a record of its own, so a request
    // being answered meanwhile keeps its reply as it was
    if (num_ctl_traps <= 0) return;
    ctl_builder b;
    if (err & 0x80) {
        ctl_builder_async(b, p->associd);
        ctl_setstatus(b, ctlpeerstatus(p));
        for (int i = 1; i <= CP_CANDIDATE; i++) ctl_putpeer(b, i, p);
        if (err == PEVNT_CLOCK) ctl_putclockevent(b, p);
    } else {
        // system events, and Autokey results with or without association
        ctl_builder_async(b, 0);
        ctl_setstatus(b, ctlsysstatus());
        for (int i = 1; i <= CS_VARLIST; i++) ctl_putsys(b, i);
    }
    ctl_flushpkt(b, 0);
}

// Text beyond 511 characters is cut here, and report_event cuts again, since its line and the
// record entry hold 255 each. The result is what mvsnprintf returned, even if the event was held
// back by the count.
int mprintf_event(int evcode, peer *p, const char *fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    report_event(evcode, p, msg);
    return rc;
}

// The pointer leads to the live array, whose entries shift once it is full, so read it before
// reporting further events.
const event_note *event_log_get(int *count) {
    *count = event_log_count;
    return event_log;
}

void event_log_clear(void) { event_log_count = 0; }

// The counts and last codes kept in each peer are not touched.
void events_reset(void) {
    ctl_sys_last_event = 0;
    ctl_sys_num_events = 0;
    event_log_count = 0;
}
