// Appliers of the protocol, discipline and system option statements:
// interface rules, tos, tinker, rlimit, enable/disable, logconfig, phone,
// setvar, ttl and the broadcast/manycast/multicast modes.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn_assert.h"
#include "config_apply.h"
#include "config_parser.hpp"
#include "exit_hook.h"
#include "loopfilter.h"
#include "logging.h"
#include "nic_rules.h"
#include "proto.h"
#include "tempodmain.h"
#include "timer.h"

// Translates option lists from a parsed config tree into protocol, loop filter, interface and
// resource settings. Most functions follow one pattern: return if the list is absent, map each
// entry's token to a code, then pass code and value on through apply_calls. The phone, ttl and
// logconfig handlers write global state directly instead, and resource limits go to setrlimit.
// User input that cannot be used is reported through config_refusal or a log message, while tokens
// the parser should not produce mostly trip an INSIST.
char *sys_phone[10];

// --- interface rules

void config_nic_rules(config_tree *ptree, int from_file) {
    // An empty list returns before the command line check, so the interface options conflict only
    // with a config that really contains rules.
    nic_rule_node *curr = fifo_head(ptree->nic_rules);
    if (curr == nullptr) return;
    if (apply_calls.iface_opts_given()) {
        config_refusal(LOG_ERR,
                       "interface/nic rules are not allowed with --interface (-I) or "
                       "--novirtualips (-L)%s",
                       from_file ? ", exiting" : "");
        // The conflict is fatal only for a config file; rules from another source are refused and
        // the daemon keeps running.
        if (from_file) lib_exit(1);
        return;
    }
    for (; curr != nullptr; curr = curr->link) {
        int match_class = MATCH_ALL;
        std::string text;
        bool has_text = false;
        // A prefix length of -1 means none was given or it could not be read.
        int prefixlen = -1;
        switch (curr->match_class) {
        case T_All: match_class = MATCH_ALL; break;
        case T_Ipv4: match_class = MATCH_IPV4; break;
        case T_Ipv6: match_class = MATCH_IPV6; break;
        case T_Wildcard: match_class = MATCH_WILDCARD; break;
        default: {
            INSIST(curr->if_name != nullptr);
            std::string whole = curr->if_name;
            size_t slash = whole.find('/');
            // When there is no slash, find returns npos and substr yields the whole string, so a
            // plain address takes the same path.
            std::string before = whole.substr(0, slash);
            sockaddr_u addr;
            if (is_ip_address(before.c_str(), AF_UNSPEC, &addr)) {
                match_class = MATCH_IFADDR;
                text = before;
                if (slash != std::string::npos) {
                    char *end = nullptr;
                    const char *rest = whole.c_str() + slash + 1;
                    long v = std::strtol(rest, &end, 10);
                    // The number must exist and reach the end of the text. "/24" is accepted,
                    // while "/" and "/24x" leave the length at -1.
                    if (end != rest && *end == '\0') {
                        long width = IS_IPV6(&addr) ? 128 : 32;
                        if (v < -1) v = -1;
                        if (v > width) v = width;
                        prefixlen = static_cast<int>(v);
                    }
                }
            } else {
                match_class = MATCH_IFNAME;
                // If the part before the slash is not an address, the full text is kept as the
                // interface name, slash included.
                text = whole;
            }
            has_text = true;
            break;
        }
        }
        int action = ACTION_LISTEN;
        switch (curr->action) {
        case T_Listen: action = ACTION_LISTEN; break;
        case T_Ignore: action = ACTION_IGNORE; break;
        case T_Drop: action = ACTION_DROP; break;
        default: INSIST(!"unknown nic rule action");
        }
        // Class rules such as ipv4 or wildcard pass a null text, so the text is present only for
        // an address or a name.
        apply_calls.add_nic_rule(match_class, has_text ? text.c_str() : nullptr, prefixlen,
                                 action);
        // The interface timer is set to just ahead of the current time, so new rules take effect
        // soon instead of at the next regular scan.
        apply_calls.timer_interfacetimeout(current_time + 2);
    }
}

// --- tos, tinker

void config_tos(config_tree *ptree) {
    if (ptree->tos_opts == nullptr) return;
    for (attr_val *tos = fifo_head(ptree->tos_opts); tos != nullptr; tos = tos->link) {
        // All tos values are read as doubles, including those that are whole numbers by nature,
        // because proto_config takes its value that way.
        double val = tos->value.d;
        int item = 0;
        switch (tos->attr) {
        case T_Ceiling:
            item = PROTO_CEILING;
            // A ceiling above 15 is lowered with a warning and still applied, so 20 acts as 15.
            // The other options are passed on unchanged.
            if (val > 15) {
                msyslog(LOG_WARNING, "Using maximum tos ceiling %d, %g requested", 15, val);
                val = 15;
            }
            break;
        case T_Floor: item = PROTO_FLOOR; break;
        case T_Cohort: item = PROTO_COHORT; break;
        case T_Orphan: item = PROTO_ORPHAN; break;
        case T_Orphanwait: item = PROTO_ORPHWAIT; break;
        case T_Mindist: item = PROTO_MINDISP; break;
        case T_Maxdist: item = PROTO_MAXDIST; break;
        case T_Minclock: item = PROTO_MINCLOCK; break;
        case T_Maxclock: item = PROTO_MAXCLOCK; break;
        case T_Minsane: item = PROTO_MINSANE; break;
        case T_Beacon: item = PROTO_BEACON; break;
        default: INSIST(!"unexpected tos option");
        }
        apply_calls.proto_config(item, 0, val, nullptr);
    }
}

// Maps each tinker token to a loop filter item. The names do not always line up: step sets
// LOOP_MAX and stepout sets LOOP_MINSTEP.
void config_tinker(config_tree *ptree) {
    if (ptree->tinker == nullptr) return;
    for (attr_val *t = fifo_head(ptree->tinker); t != nullptr; t = t->link) {
        int item = 0;
        switch (t->attr) {
        case T_Allan: item = LOOP_ALLAN; break;
        case T_Dispersion: item = LOOP_PHI; break;
        case T_Freq: item = LOOP_FREQ; break;
        case T_Huffpuff: item = LOOP_HUFFPUFF; break;
        case T_Panic: item = LOOP_PANIC; break;
        case T_Step: item = LOOP_MAX; break;
        case T_Stepout: item = LOOP_MINSTEP; break;
        case T_Tick: item = LOOP_TICK; break;
        default: INSIST(!"unexpected tinker option");
        }
        apply_calls.loop_config(item, t->value.d);
    }
}

// --- resource limits

void ntp_rlimit(int resource, long long value, int unit, const char *unit_text) {
    struct rlimit rl;
    switch (resource) {
    case RLIMIT_NOFILE:
        if (debug > 1)
            mprintf("ntp_rlimit: NOFILE: %d %s\n", static_cast<int>(value / unit), unit_text);
        // The soft and hard limits are both set to the value, in contrast to the stack case, which
        // leaves the hard limit as it was.
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(value);
        if (setrlimit(RLIMIT_NOFILE, &rl) == -1)
            config_refusal(LOG_ERR, "Cannot set RLIMIT_NOFILE: %m");
        break;
    case RLIMIT_STACK:
        if (debug > 1)
            mprintf("ntp_rlimit: STACK: %d %s pages\n", static_cast<int>(value / unit),
                    unit_text);
        if (getrlimit(RLIMIT_STACK, &rl) == -1) {
            config_refusal(LOG_ERR, "getrlimit() failed: %m");
            break;
        }
        // A request above the hard limit is reduced to it. With a hard limit of 8388608 bytes,
        // 4096 pages ask for 16777216 and get 8388608. RLIM_INFINITY means there is no cap to
        // compare with.
        if (rl.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(value) > rl.rlim_max) {
            msyslog(LOG_WARNING, "ntp_rlimit: using maximum allowed stack limit %lu instead of %lu.",
                    static_cast<u_long>(rl.rlim_max), static_cast<u_long>(value));
            value = static_cast<long long>(rl.rlim_max);
        }
        // rlim_max still holds what getrlimit returned, so only the soft limit changes.
        rl.rlim_cur = static_cast<rlim_t>(value);
        if (setrlimit(RLIMIT_STACK, &rl) == -1)
            config_refusal(LOG_ERR, "ntp_rlimit: Cannot adjust stack limit: %m");
        break;
    default:
        INSIST(!"Unexpected setrlimit() case!");
    }
}

void config_rlimit(config_tree *ptree) {
    if (ptree->rlimit == nullptr) return;
    for (attr_val *r = fifo_head(ptree->rlimit); r != nullptr; r = r->link) {
        switch (r->attr) {
        case T_Filenum: ntp_rlimit(RLIMIT_NOFILE, r->value.i, 1, ""); break;
        case T_Memlock:
            if (r->value.i == 0)
                do_memlock = 0;
            else
                msyslog(LOG_WARNING,
                        "'rlimit memlock' specified but is not available on this system.");
            break;
        case T_Stacksize:
            // The size is given in 4096-byte pages, so 50 becomes 204800 bytes. Widening before
            // the multiplication matters: 524288 pages make 2147483648, which is too large for a
            // 32-bit int.
            ntp_rlimit(RLIMIT_STACK, static_cast<long long>(r->value.i) * 4096, 4096, "4k");
            break;
        default: INSIST(!"unexpected rlimit option");
        }
    }
}

// --- enable, disable

void apply_enable_disable(attr_val_fifo *fifo, int enable) {
    if (fifo == nullptr) return;
    for (attr_val *f = fifo_head(fifo); f != nullptr; f = f->link) {
        int code = 0;
        switch (f->value.i) {
        case T_Auth: code = PROTO_AUTHENTICATE; break;
        case T_Bclient: code = PROTO_BROADCLIENT; break;
        case T_Calibrate: code = PROTO_CAL; break;
        case T_Kernel: code = PROTO_KERNEL; break;
        case T_Mode7: code = PROTO_MODE7; break;
        case T_Monitor: code = PROTO_MONITOR; break;
        case T_Ntp: code = PROTO_NTP; break;
        case T_Stats: code = PROTO_STATS; break;
        default:
            config_refusal(LOG_ERR, "can not apply enable/disable token %d, unknown",
                           f->value.i);
            continue;
        }
        apply_calls.proto_config(code, static_cast<u_long>(enable), 0., nullptr);
    }
}

void config_system_opts(config_tree *ptree) {
    // Enables are applied before disables, so an option that appears in both lists ends up
    // disabled.
    apply_enable_disable(ptree->enable_opts, 1);
    apply_enable_disable(ptree->disable_opts, 0);
}

// --- log categories

struct masks {
    const char *name;
    u_int32 mask;
};

static const masks logcfg_noclass_items[] = {
    {"allall", 0xffff},        {"allinfo", 0x1111},  {"allevents", 0x2222},
    {"allstatus", 0x4444},     {"allstatistics", 0x8888}, {"allclock", 0x0f00},
    {"allpeer", 0x00f0},       {"allsys", 0x000f},   {"allsync", 0xf000},
    {nullptr, 0},
};
// The second field holds a bit position here, not a mask: get_logmask uses it as a shift count for
// the masks in logcfg_class_items.
static const masks logcfg_class[] = {
    {"clock", NLOG_OCLOCK}, {"peer", NLOG_OPEER}, {"sync", NLOG_OSYNC}, {"sys", NLOG_OSYS},
    {nullptr, 0},
};
static const masks logcfg_class_items[] = {
    {"all", 0xf}, {"info", 0x1}, {"events", 0x2}, {"status", 0x4}, {"statistics", 0x8},
    {nullptr, 0},
};

// Exact lookup; 0 when absent.
static u_int32 get_match(const char *str, const masks *m) {
    for (; m->name != nullptr; m++)
        if (std::strcmp(str, m->name) == 0) return m->mask;
    return 0;
}

// First entry that is a prefix of *s (advancing *s past it); 0 when none.
static u_int32 get_pfxmatch(const char **s, const masks *m) {
    // The first match wins, so a name that begins with another entry's full name would have to
    // come before it in the table.
    for (; m->name != nullptr; m++) {
        size_t len = std::strlen(m->name);
        if (std::strncmp(*s, m->name, len) == 0) {
            *s += len;
            return m->mask;
        }
    }
    return 0;
}

// Tries the keyword as a whole first, then as a class followed by an item. For "clockevents" the
// prefix "clock" is stripped, "events" gives 0x2, and the result is 0x2 << NLOG_OCLOCK. Without a
// class the shift is 0, so plain "events" gives 0x2.
u_int32 get_logmask(const char *str) {
    u_int32 mask = get_match(str, logcfg_noclass_items);
    if (mask != 0) return mask;
    const char *t = str;
    int shift = static_cast<int>(get_pfxmatch(&t, logcfg_class));
    mask = get_match(t, logcfg_class_items);
    if (mask != 0) return mask << shift;
    config_refusal(LOG_ERR, "logconfig: '%s' not recognized - ignored", str);
    return 0;
}

void config_logconfig(config_tree *ptree) {
    if (ptree->logconfig == nullptr) return;
    for (attr_val *l = fifo_head(ptree->logconfig); l != nullptr; l = l->link) {
        u_int32 mask = get_logmask(l->value.s);
        // The attribute is the prefix character itself. Entries build on one another in order, so
        // an '=' entry discards what came before it and a following '+' adds to the new mask.
        switch (l->attr) {
        case '+': ntp_syslogmask |= mask; break;
        case '-': ntp_syslogmask &= ~mask; break;
        case '=': ntp_syslogmask = mask; break;
        default: INSIST(!"unexpected logconfig prefix");
        }
    }
}

// --- phone, setvar, ttl, other modes

void config_phone(config_tree *ptree) {
    if (ptree->phone == nullptr) return;
    size_t i = 0;
    for (string_node *sn = fifo_head(ptree->phone); sn != nullptr; sn = sn->link) {
        // The last slot is kept for the null that ends the list, which leaves nine usable entries
        // out of ten.
        if (i < COUNTOF(sys_phone) - 1) {
            std::free(sys_phone[i]);
            sys_phone[i++] = estrdup(sn->s);
            // The slot after the newest entry is cleared each time, so the list is properly ended
            // at every step and a shorter list hides what is left of an older, longer one.
            std::free(sys_phone[i]);
            sys_phone[i] = nullptr;
        } else {
            config_refusal(LOG_INFO, "phone: Number of phone entries exceeds %lu. Ignoring phone %s...",
                           static_cast<u_long>(COUNTOF(sys_phone) - 1), sn->s);
        }
    }
}

void config_setvar(config_tree *ptree) {
    if (ptree->setvar == nullptr) return;
    for (setvar_node *sv = fifo_head(ptree->setvar); sv != nullptr; sv = sv->link) {
        // The length passed on counts the terminating zero: "foo" and "bar" give "foo=bar", 7
        // characters and a length of 8.
        std::string text = std::string(sv->var) + "=" + sv->val;
        apply_calls.set_sys_var(text.c_str(), text.size() + 1, sv->isdefault ? 0x20 : 0);
    }
}

void config_ttl(config_tree *ptree) {
    if (ptree->ttl == nullptr) return;
    size_t i = 0;
    for (int_node *n = fifo_head(ptree->ttl); n != nullptr; n = n->link) {
        if (i < COUNTOF(sys_ttl))
            sys_ttl[i++] = static_cast<u_char>(n->i);
        else
            config_refusal(LOG_INFO, "ttl: Number of TTL entries exceeds %lu. Ignoring TTL %d...",
                           static_cast<u_long>(COUNTOF(sys_ttl)), n->i);
    }
    // sys_ttlmax is the index of the last entry, not a count, so three values set it to 2. An
    // empty list leaves the earlier setting alone.
    if (i > 0) sys_ttlmax = static_cast<int>(i) - 1;
}

void config_other_modes(config_tree *ptree) {
    if (ptree->broadcastclient) apply_calls.proto_config(PROTO_BROADCLIENT, 1, 0., nullptr);
    if (ptree->manycastserver != nullptr) {
        for (address_node *a = fifo_head(ptree->manycastserver); a != nullptr; a = a->link) {
            sockaddr_u addr;
            ZERO_SOCK(&addr);
            SET_AF(&addr, a->type);
            // Only entries that getnetnum converts are used; no lookup is queued, so another name
            // is passed over. sys_manycastserver is therefore set only once a group address has
            // been handed on.
            if (getnetnum(a->address, &addr, 1, 0) == 1) {
                apply_calls.proto_config(PROTO_MULTICAST_ADD, 0, 0., &addr);
                sys_manycastserver = 1;
            }
        }
    }
    if (ptree->multicastclient != nullptr) {
        bool any = false;
        for (address_node *a = fifo_head(ptree->multicastclient); a != nullptr; a = a->link) {
            sockaddr_u addr;
            ZERO_SOCK(&addr);
            SET_AF(&addr, a->type);
            if (getnetnum(a->address, &addr, 1, 0) == 1) {
                apply_calls.proto_config(PROTO_MULTICAST_ADD, 0, 0., &addr);
                any = true;
            }
        }
        if (fifo_head(ptree->multicastclient) != nullptr) {
            (void)any;
            apply_calls.proto_config(PROTO_MULTICAST_ADD, 1, 0., nullptr);
        }
    }
}

void config_apply_sys_reset(void) {
    // Iterating by reference lets the assignment clear the array slot itself. After this the list
    // is empty and may be filled or reset again.
    for (char *&slot : sys_phone) {
        std::free(slot);
        slot = nullptr;
    }
}
