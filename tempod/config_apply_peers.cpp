// Appliers of the association, unpeer, trap, fudge, miscellaneous variable
// and reset statements, with the completions of their name lookups (run on
// the main loop, between receive buffers).
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cmn_assert.h"
#include "config_apply.h"
#include "config_parser.hpp"
#include "config_scanner.h"
#include "exit_hook.h"
#include "init_lib.h"
#include "interface.h"
#include "logging.h"
#include "loopfilter.h"
#include "peer.h"
#include "proto.h"
#include "receive.h"
#include "refclock.h"
#include "socktoa.h"
#include "stats.h"
#include "stubs.h"

// Walks the lists of a parsed config tree and turns their entries into calls through apply_calls;
// a refused entry is skipped and the walk goes on. Peers, unpeers and traps share a pattern: an
// address that getnetnum converts is applied at once, while another name is queued with
// getaddrinfo_sometime and finished in a *_name_resolved callback. Pool entries are the exception,
// since their name goes straight to peer_config. State for a callback travels in a heap context,
// which the callback frees, or the caller if queuing fails. Fudge, variable and reset entries are
// settled within the walk itself.
char *saveconfigdir;

// Carries the settings of one association across an asynchronous lookup. start_peer_lookup makes
// the heap copy, and peer_name_resolved frees it on both of its exits.
struct peer_lookup_context {
    u_int32 flags;
    // The config token, such as T_Server, is kept beside hmode because is_sane_resolved_address
    // compares tokens while peer_config takes the mode number.
    int host_mode_token;
    // This is the family asked of the resolver, so with AF_UNSPEC the log line in
    // peer_name_resolved carries no record tag.
    u_short family;
    u_int32 keyid;
    u_char hmode;
    u_char version;
    u_char minpoll;
    u_char maxpoll;
    u_int32 ttl;
    const char *ident;
};

// Holds the interface choice of a trap whose host name is still being resolved. It stores the
// interface's address, not a pointer, so the callback has to look the interface up again.
struct trap_lookup_context {
    sockaddr_u ifaddr;
    // Zero means the statement named no interface, which is also the state emalloc_zero leaves;
    // ifaddr has meaning only when this is 1.
    int ifaddr_nonnull;
};

// Folds the option list into one FLAG_ bit mask by OR, so order and repetition do not matter:
// burst, iburst, burst gives FLAG_BURST | FLAG_IBURST. An empty list gives 0.
int peerflag_bits(peer_node *pn) {
    int flags = 0;
    for (attr_val *o = fifo_head(pn->flags); o != nullptr; o = o->link) {
        switch (o->value.i) {
        case T_Autokey: flags |= FLAG_SKEY; break;
        case T_Burst: flags |= FLAG_BURST; break;
        case T_Iburst: flags |= FLAG_IBURST; break;
        case T_Noselect: flags |= FLAG_NOSELECT; break;
        case T_Preempt: flags |= FLAG_PREEMPT; break;
        case T_Prefer: flags |= FLAG_PREFER; break;
        case T_True: flags |= FLAG_TRUE; break;
        case T_Xleave: flags |= FLAG_XLEAVE; break;
        // A negated string literal is always false, so a token with no case here trips the
        // assertion, and its text appears in the condition.
        default: INSIST(!"unexpected peer flag");
        }
    }
    return flags;
}

// Maps the statement's token to the mode number for peer_config. Three tokens share mode 3, so the
// number alone cannot tell a pool from a server; 0 means the token has no mode, and config_peers
// asserts against it.
int get_correct_host_mode(int token) {
    switch (token) {
    case T_Server:
    case T_Pool:
    case T_Manycastclient: return 3;
    case T_Peer: return 1;
    case T_Broadcast: return 5;
    default: return 0;
    }
}

// Decides whether an address may be used for the given kind of association. Despite its name,
// hmode takes a config token such as T_Server, not the number from get_correct_host_mode. Both
// directly converted addresses and lookup answers pass through here before peer_config.
int is_sane_resolved_address(sockaddr_u *peeraddr, int hmode) {
    bool refused = false;
    if (IS_IPV4(peeraddr) && (SRCADR(peeraddr) & 0xff000000U) == 0x7f000000U &&
        SRCADR(peeraddr) != 0x7f000001U && !ISREFCLOCKADR(peeraddr))
        refused = true;
    else if ((hmode == T_Server || hmode == T_Peer || hmode == T_Pool) && IS_MCAST(peeraddr))
        refused = true;
    else if (hmode == T_Manycastclient && !IS_MCAST(peeraddr))
        refused = true;
    if (refused) {
        config_refusal(LOG_ERR, "attempt to configure invalid address %s", socktoa(peeraddr));
        return 0;
    }
    // An IPv6 address on a host without working IPv6 is turned down without a message, because the
    // address itself is not at fault.
    if (IS_IPV6(peeraddr) && !ipv6_works) return 0;
    return 1;
}

// --- associations

static void start_peer_lookup(const char *name, const peer_lookup_context &values) {
    // The callback runs after this function has returned, so the caller's stack copy cannot be
    // handed over. Once queuing succeeds, the heap copy belongs to peer_name_resolved.
    peer_lookup_context *ctx =
        static_cast<peer_lookup_context *>(emalloc_zero(sizeof(peer_lookup_context)));
    *ctx = values;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = values.family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    if (apply_calls.getaddrinfo_sometime(name, "ntp", &hints, 2, peer_name_resolved, ctx) != 0)
        std::free(ctx);  // never queued: no completion will free it
}

void config_peers(config_tree *ptree) {
    // The loop uses up the global count and pointer as it goes. After the first call the count is
    // 0, so applying another config tree does not add the command line servers a second time.
    for (; cmdline_server_count > 0; cmdline_server_count--, cmdline_servers++) {
        const char *name = *cmdline_servers;
        sockaddr_u addr;
        ZERO_SOCK(&addr);
        if (getnetnum(name, &addr, 1, 0) == 1) {
            if (is_sane_resolved_address(&addr, T_Server))
                apply_calls.peer_config(&addr, nullptr, nullptr, 3, 4, 0, 0, FLAG_IBURST, 0, 0,
                                        nullptr);
        } else {
            // Value initialisation leaves keyid, minpoll, maxpoll, ttl and ident at zero or null,
            // matching the zeros passed in the direct call above.
            peer_lookup_context v{};
            v.host_mode_token = T_Server;
            v.family = AF_UNSPEC;
            v.flags = FLAG_IBURST;
            v.hmode = 3;
            v.version = 4;
            start_peer_lookup(name, v);
        }
    }

    for (peer_node *pn = fifo_head(ptree->peers); pn != nullptr; pn = pn->link) {
        int hmode = get_correct_host_mode(pn->client_type);
        // Mode 0 would mean a statement kind that get_correct_host_mode does not know, so it must
        // not get as far as peer_config.
        INSIST(hmode != 0);
        int flags = peerflag_bits(pn);
        sockaddr_u addr;
        ZERO_SOCK(&addr);
        // The family is set before getnetnum runs, and for a pool it is the only part of addr that
        // is filled in.
        SET_AF(&addr, pn->addr->type);
        // A pool passes its name in place of an address, so neither a lookup nor the sanity check
        // happens here.
        if (pn->client_type == T_Pool) {
            apply_calls.peer_config(&addr, pn->addr->address, nullptr, hmode, pn->version,
                                    pn->minpoll, pn->maxpoll, flags, pn->ttl, pn->key,
                                    pn->ident);
        } else if (getnetnum(pn->addr->address, &addr, 1, 0) == 1) {
            // The check gets client_type rather than hmode, because servers, pools and manycast
            // clients share mode 3 but have different multicast rules.
            if (is_sane_resolved_address(&addr, pn->client_type))
                apply_calls.peer_config(&addr, nullptr, nullptr, hmode, pn->version, pn->minpoll,
                                        pn->maxpoll, flags, pn->ttl, pn->key, pn->ident);
        } else {
            peer_lookup_context v{};
            // The callback repeats the sanity check on each answer it tries, so it needs the
            // original token as well as the mode number.
            v.host_mode_token = pn->client_type;
            v.family = pn->addr->type;
            v.flags = static_cast<u_int32>(flags);
            v.keyid = pn->key;
            v.hmode = static_cast<u_char>(hmode);
            v.version = pn->version;
            v.minpoll = pn->minpoll;
            v.maxpoll = pn->maxpoll;
            v.ttl = pn->ttl;
            v.ident = pn->ident;
            start_peer_lookup(pn->addr->address, v);
        }
    }
}

// The address of a lookup answer, cut to what a sockaddr_u holds.
static sockaddr_u address_of(const struct addrinfo *ai) {
    sockaddr_u addr;
    ZERO_SOCK(&addr);
    // Taking the smaller length keeps the copy inside addr and inside the resolver's buffer. A
    // short answer, such as a 16-byte IPv4 sockaddr, leaves the rest of addr as ZERO_SOCK set it.
    std::memcpy(&addr, ai->ai_addr,
                ai->ai_addrlen < sizeof(addr) ? ai->ai_addrlen : sizeof(addr));
    return addr;
}

// The tags end in a space so they fit directly before the arrow in the log format; an unspecified
// family gives an empty string and the line still reads properly.
static const char *family_tag(int af) {
    return af == AF_INET6 ? "(AAAA) " : af == AF_INET ? "(A) " : "";
}

// Completes a lookup queued by start_peer_lookup. It tries the answers in resolver order and
// configures the first one that passes the sanity check, then frees the context. If no answer
// passes, no association is made.
void peer_name_resolved(int rescode, int, void *context, const char *name, const char *,
                        const struct addrinfo *, const struct addrinfo *res) {
    peer_lookup_context *ctx = static_cast<peer_lookup_context *>(context);
    if (debug > 0) mprintf("peer_name_resolved(%s) rescode %d\n", name, rescode);
    if (rescode != 0) {
        msyslog(LOG_ERR, "giving up resolving host %s: %s (%d)", name, gai_strerror(rescode),
                rescode);
        std::free(ctx);
        return;
    }
    for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        sockaddr_u addr = address_of(ai);
        // An unsuitable answer only moves the loop on, so a usable address later in the list can
        // still be chosen.
        if (!is_sane_resolved_address(&addr, ctx->host_mode_token)) continue;
        if (ntp_syslogmask & NLOG_SYSINFO)
            msyslog(LOG_INFO, "DNS %s %s-> %s", name, family_tag(ctx->family), socktoa(&addr));
        apply_calls.peer_config(&addr, nullptr, nullptr, ctx->hmode, ctx->version, ctx->minpoll,
                                ctx->maxpoll, static_cast<int>(ctx->flags), ctx->ttl,
                                ctx->keyid, ctx->ident);
        // One name in a server or peer statement yields one association, even when the resolver
        // returns several addresses.
        break;
    }
    std::free(ctx);
}

// --- unpeer

static void remove_peer(peer *p, const char *shown) {
    // The message comes first because shown may describe the peer that the next two calls take
    // down. Callers must not use p after this returns.
    msyslog(LOG_NOTICE, "unpeered %s", shown);
    apply_calls.peer_clear(p, "GONE");
    apply_calls.unpeer(p);
}

// Handles three forms of the statement: an association id when addr is null, an address that
// getnetnum converts, and a host name. An id or address that matches no association is passed over
// quietly.
void config_unpeers(config_tree *ptree) {
    for (unpeer_node *un = fifo_head(ptree->unpeers); un != nullptr; un = un->link) {
        if (un->addr == nullptr) {
            // Zero is rejected before the search, so findpeerbyassoc is never asked for it.
            if (un->assoc_id == 0) {
                config_refusal(LOG_ERR, "unpeer: invalid association id 0, ignored");
                continue;
            }
            peer *p = apply_calls.findpeerbyassoc(un->assoc_id);
            if (p != nullptr) remove_peer(p, socktoa(&p->srcadr));
            continue;
        }
        sockaddr_u addr;
        ZERO_SOCK(&addr);
        SET_AF(&addr, un->addr->type);
        if (getnetnum(un->addr->address, &addr, 1, 0) == 1) {
            if (debug > 0) mprintf("unpeer: searching for %s\n", socktoa(&addr));
            peer *p = apply_calls.findexistingpeer(&addr, nullptr, nullptr, -1, 0);
            if (p != nullptr) remove_peer(p, socktoa(&addr));
            continue;
        }
        // A name is first compared, ignoring case, with the host names stored on existing
        // associations, which needs no resolver.
        for (peer *p = peer_list; p != nullptr; p = p->list_link) {
            if (p->hostname != nullptr && strcasecmp(p->hostname, un->addr->address) == 0) {
                remove_peer(p, un->addr->address);
                // Leaving the loop here matters, since its step would otherwise read list_link
                // from a peer that has just been removed.
                break;
            }
        }
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = un->addr->type;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        // The callback needs nothing beyond the name it is given, so the context is null and there
        // is nothing to free.
        apply_calls.getaddrinfo_sometime(un->addr->address, "ntp", &hints, 2,
                                         unpeer_name_resolved, nullptr);
    }
}

void unpeer_name_resolved(int rescode, int, void *, const char *name, const char *,
                          const struct addrinfo *, const struct addrinfo *res) {
    if (debug > 0) mprintf("unpeer_name_resolved(%s) rescode %d\n", name, rescode);
    if (rescode != 0) {
        msyslog(LOG_ERR, "giving up resolving unpeer %s: %s (%d)", name, gai_strerror(rescode),
                rescode);
        return;
    }
    // Unlike peer_name_resolved, this loop does not stop at the first hit. If a name resolves to
    // two addresses and both have associations, both are removed.
    for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        sockaddr_u addr = address_of(ai);
        if (debug > 0) mprintf("unpeer: searching for peer %s\n", socktoa(&addr));
        peer *p = apply_calls.findexistingpeer(&addr, nullptr, nullptr, -1, 0);
        if (p != nullptr) {
            msyslog(LOG_NOTICE, "unpeered %s %s-> %s", name, family_tag(AF(&addr)), socktoa(&addr));
            apply_calls.peer_clear(p, "GONE");
            apply_calls.unpeer(p);
        }
    }
}

// --- traps

static local_interface *wildcard_for(const sockaddr_u *addr) {
    return IS_IPV4(addr) ? any_interface : any6_interface;
}

static void set_trap(sockaddr_u *addr, local_interface *iface) {
    // A zero return means the trap was not set. The interface may be null here, so the message has
    // a "(none)" text for that case.
    if (!apply_calls.ctlsettrap(addr, iface, 0, 4)) {
        std::string from = iface != nullptr ? socktoa(&iface->sin) : "(none)";
        config_refusal(LOG_ERR, "set trap %s -> %s failed.", from.c_str(), socktoa(addr));
    }
}

void config_trap(config_tree *ptree) {
    for (addr_opts_node *t = fifo_head(ptree->trap); t != nullptr; t = t->link) {
        bool ignore = false;
        // This port applies when the statement gives none; if several port options are given, the
        // last valid one wins.
        int port = 18447;
        local_interface *iface = nullptr;
        sockaddr_u ifaddr;
        ZERO_SOCK(&ifaddr);
        bool have_if = false;
        for (attr_val *o = fifo_head(t->options); o != nullptr && !ignore; o = o->link) {
            if (o->attr == T_Port) {
                // A bad port drops the whole trap instead of falling back to the default, so traps
                // are not sent to a port nobody asked for.
                if (o->value.i < 1 || o->value.i > 65535) {
                    config_refusal(LOG_ERR, "invalid port number %d, trap ignored", o->value.i);
                    ignore = true;
                } else {
                    port = o->value.i;
                }
            } else if (o->attr == T_Interface) {
                ZERO_SOCK(&ifaddr);
                if (getnetnum(o->value.s, &ifaddr, 1, 0) != 1) {
                    ignore = true;
                    break;
                }
                iface = apply_calls.findinterface(&ifaddr);
                if (iface == nullptr) {
                    config_refusal(LOG_ERR, "can't find interface with address %s",
                                   socktoa(&ifaddr));
                    ignore = true;
                }
                // This is set even when findinterface failed, but ignore is set as well in that
                // case. Past the check after the loop, have_if therefore implies that iface is not
                // null, and the code below dereferences it on that basis.
                have_if = true;
            }
        }
        if (ignore) continue;

        sockaddr_u addr;
        ZERO_SOCK(&addr);
        if (getnetnum(t->addr->address, &addr, 1, 0) == 1) {
            // The converted address gets its port here, whereas on the lookup path the port goes
            // in as the service string.
            SET_PORT(&addr, static_cast<u_short>(port));
            if (have_if) {
                // the trap address must be of the interface's family
                if (AF(&iface->sin) != AF(&addr)) {
                    config_refusal(LOG_ERR,
                                   "trap %s: interface %s is of another address family, trap "
                                   "ignored",
                                   t->addr->address, socktoa(&iface->sin));
                    continue;
                }
            } else {
                // With no interface option the choice must wait until the address is known,
                // because it depends on the family.
                iface = wildcard_for(&addr);
            }
            set_trap(&addr, iface);
            continue;
        }
        trap_lookup_context *ctx =
            static_cast<trap_lookup_context *>(emalloc_zero(sizeof(trap_lookup_context)));
        // The port was limited to 65535, so at most five digits and the terminator are written,
        // which fits in eight bytes.
        char service[8];
        std::snprintf(service, sizeof(service), "%d", port);
        if (have_if) {
            // Only the address is saved, because the interface pointer may no longer be valid when
            // the answer arrives.
            ctx->ifaddr = iface->sin;
            ctx->ifaddr_nonnull = 1;
        }
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        // Limiting the lookup to the interface's family does the job of the family comparison on
        // the direct path. Without an interface, either family will do.
        hints.ai_family = have_if ? AF(&iface->sin) : AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        if (apply_calls.getaddrinfo_sometime(t->addr->address, service, &hints, 2,
                                             trap_name_resolved, ctx) != 0) {
            config_refusal(LOG_ERR, "config_trap: getaddrinfo_sometime(%s,%s): %m",
                           t->addr->address, service);
            // A nonzero return means the request was not queued, so the callback will not run and
            // the context is still owned here.
            std::free(ctx);
        }
    }
}

void trap_name_resolved(int rescode, int, void *context, const char *name, const char *,
                        const struct addrinfo *, const struct addrinfo *res) {
    trap_lookup_context *ctx = static_cast<trap_lookup_context *>(context);
    // An empty answer list counts as failure too, since the code below reads the first entry
    // without a further test.
    if (rescode != 0 || res == nullptr) {
        msyslog(LOG_ERR, "giving up resolving trap host %s: %s (%d)", name,
                gai_strerror(rescode), rescode);
        std::free(ctx);
        return;
    }
    // Only the first answer is used. Its port is already set, because config_trap passed the
    // number as the service name.
    sockaddr_u addr = address_of(res);
    local_interface *iface = nullptr;
    if (ctx->ifaddr_nonnull) iface = apply_calls.findinterface(&ctx->ifaddr);
    // This covers both a trap without an interface option and one whose interface has disappeared
    // during the lookup.
    if (iface == nullptr) iface = wildcard_for(&addr);
    set_trap(&addr, iface);
    std::free(ctx);
}

// --- fudge

void config_fudge(config_tree *ptree) {
    // Each statement is applied as a whole or not at all: options are gathered in rec, and
    // refclock_control runs only if no error was seen.
    for (addr_opts_node *f = fifo_head(ptree->fudge); f != nullptr; f = f->link) {
        bool err = false;
        sockaddr_u addr;
        ZERO_SOCK(&addr);
        if (getnetnum(f->addr->address, &addr, 1, 0) != 1) {
            config_refusal(LOG_ERR, "unrecognized fudge reference clock address %s, line ignored",
                           f->addr->address);
            err = true;
        }
        if (!ISREFCLOCKADR(&addr)) {
            config_refusal(LOG_ERR, "inappropriate address %s for the fudge command, line ignored",
                           f->addr->address);
            err = true;
        }
        clock_control_record rec;
        // Starting from zero means have_flags marks just the fields this statement supplies, so a
        // time of 0.0 can be told from a time not given.
        std::memset(&rec, 0, sizeof(rec));
        for (attr_val *o = fifo_head(f->options); o != nullptr && !err; o = o->link) {
            switch (o->attr) {
            case T_Time1:
                rec.have_flags |= CLK_HAVETIME1;
                rec.fudgetime1 = o->value.d;
                break;
            case T_Time2:
                rec.have_flags |= CLK_HAVETIME2;
                rec.fudgetime2 = o->value.d;
                break;
            case T_Stratum:
                rec.have_flags |= CLK_HAVEVAL1;
                rec.fudgeval1 = o->value.i;
                break;
            case T_Refid: {
                rec.have_flags |= CLK_HAVEVAL2;
                // Up to four characters are taken and the rest stay zero. "GPS" becomes the bytes
                // 47 50 53 00 in hex, and a longer string is cut after the fourth.
                u_char id[4] = {0, 0, 0, 0};
                for (size_t i = 0; i < sizeof id && o->value.s[i] != '\0'; i++)
                    id[i] = static_cast<u_char>(o->value.s[i]);
                u_int32 v;
                // Copying the bytes keeps them in string order in memory on hosts of either byte
                // order, which a shift-based build of the number would not.
                std::memcpy(&v, id, 4);
                rec.fudgeval2 = v;
                break;
            }
            case T_Flag1:
            case T_Flag2:
            case T_Flag3:
            case T_Flag4: {
                static const u_char have[] = {CLK_HAVEFLAG1, CLK_HAVEFLAG2, CLK_HAVEFLAG3,
                                              CLK_HAVEFLAG4};
                static const u_char bit[] = {CLK_FLAG1, CLK_FLAG2, CLK_FLAG3, CLK_FLAG4};
                int k = o->attr == T_Flag1 ? 0 : o->attr == T_Flag2 ? 1 : o->attr == T_Flag3 ? 2 : 3;
                // The have bit is set for a value of 0 too, so the driver can tell "turn this flag
                // off" from "flag not mentioned".
                rec.have_flags |= have[k];
                // Clearing matters when a flag is repeated: flag1 1 followed by flag1 0 ends with
                // the bit off, so the last setting wins.
                if (o->value.i)
                    rec.fudge_flags |= bit[k];
                else
                    rec.fudge_flags &= static_cast<u_char>(~bit[k]);
                break;
            }
            default:
                // an unknown factor skips the statement, the daemon runs on
                config_refusal(LOG_ERR, "Unexpected fudge flag %s (%d) for %s",
                               token_name(o->attr), o->attr, f->addr->address);
                err = true;
                break;
            }
        }
        if (!err) apply_calls.refclock_control(&addr, &rec, nullptr);
    }
}

// --- miscellaneous variables

void config_vars(config_tree *ptree) {
    // Entries take effect in list order, so a later setting of the same variable replaces an
    // earlier one. An unknown token is logged and the loop goes on.
    for (attr_val *v = fifo_head(ptree->vars); v != nullptr; v = v->link) {
        switch (v->attr) {
        case T_Automax: sys_automax = static_cast<u_char>(v->value.i); break;
        case T_Broadcastdelay: apply_calls.proto_config(PROTO_BROADDELAY, 0, v->value.d, nullptr); break;
        case T_Driftfile:
            if (v->value.s[0] != '\0') {
                apply_calls.stats_config(STATS_FREQ_FILE, v->value.s);
            } else {
                // An empty name turns the drift file off by dropping the stored path; the null
                // pointer guards against a later use or second free.
                std::free(stats_drift_file);
                stats_drift_file = nullptr;
                msyslog(LOG_INFO, "config: driftfile disabled");
            }
            break;
        case T_WanderThreshold: wander_threshold = v->value.d; break;
        case T_Ident:
            std::free(sys_ident);
            sys_ident = estrdup(v->value.s);
            break;
        case T_Leapfile: apply_calls.stats_config(STATS_LEAP_FILE, v->value.s); break;
        case T_Logfile:
            if (apply_calls.change_logfile(v->value.s, 1) != 0)
                config_refusal(LOG_ERR, "Cannot open logfile %s: %m", v->value.s);
            break;
        case T_Pidfile: apply_calls.stats_config(STATS_PID_FILE, v->value.s); break;
        case T_Saveconfigdir: {
            std::free(saveconfigdir);
            // The old value is cleared before the new one is examined, so an empty string leaves
            // saveconfigdir null.
            saveconfigdir = nullptr;
            size_t len = std::strlen(v->value.s);
            // This test must come before the look at the last character, where len - 1 would wrap
            // around for an empty string.
            if (len == 0) break;
            if (v->value.s[len - 1] == '/') {
                saveconfigdir = estrdup(v->value.s);
            } else {
                // The stored directory always ends in a slash, so a file name can be appended
                // directly. The two extra bytes hold the slash and the terminator: "/etc/conf" has
                // 9 characters and needs 11 bytes.
                saveconfigdir = static_cast<char *>(emalloc(len + 2));
                std::memcpy(saveconfigdir, v->value.s, len);
                saveconfigdir[len] = '/';
                saveconfigdir[len + 1] = '\0';
            }
            break;
        }
        case T_Tick: apply_calls.loop_config(LOOP_TICK, v->value.d); break;
        default: msyslog(LOG_ERR, "config_vars(): unexpected token %d", v->attr); break;
        }
    }
}

// --- reset

void config_reset_counters(config_tree *ptree) {
    // Each listed token clears one group of counters, and a repeated token simply clears it again.
    // An unknown token is reported only when debugging is on.
    for (int_node *n = fifo_head(ptree->reset_counters); n != nullptr; n = n->link) {
        switch (n->i) {
        case T_Allpeers: apply_calls.peer_all_reset(); break;
        case T_Auth: apply_calls.reset_auth_stats(); break;
        case T_Ctl: apply_calls.ctl_clr_stats(); break;
        case T_Io: apply_calls.io_clr_stats(); break;
        case T_Mem: apply_calls.peer_clr_stats(); break;
        case T_Sys: apply_calls.proto_clr_stats(); break;
        case T_Timer: apply_calls.timer_clr_stats(); break;
        default:
            if (debug > 0)
                mprintf("config_reset_counters %s (%d) invalid\n", keyword(n->i), n->i);
            break;
        }
    }
}

// Frees the one string this code owns. Nulling the pointer makes a second call harmless, since
// free accepts null.
void config_apply_peers_reset(void) {
    std::free(saveconfigdir);
    saveconfigdir = nullptr;
}
