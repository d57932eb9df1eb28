// Appliers of the statistics, authentication and access control
// statements: statsdir/statistics/filegen, crypto and keys, mru, discard
// and restrict.
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmn_assert.h"
#include "config_apply.h"
#include "config_parser.hpp"
#include "config_scanner.h"
#include "crypto.h"
#include "exit_hook.h"
#include "filegen.h"
#include "logging.h"
#include "monitor.h"
#include "request.h"
#include "restrict.h"
#include "socktoa.h"
#include "stats.h"

// Carries the statistics, key, monitoring and restriction statements of a parsed tree into module
// settings and calls through apply_calls. Each applier walks its lists in statement order, so a
// later value for the same setting wins. A value that can be refused is reported through
// config_refusal and skipped, while an option token without a case mostly ends the daemon.
// Settings absent from a tree keep their earlier value, which lets a remote text change one of
// them alone. The two path settings own heap copies once they have been set.
static const char keysdir_default[] = "/usr/local/etc";
static char signd_default[] = "";
// Points either to the built-in array or to a heap copy. The address, not the text, tells which,
// so the built-in must never be freed or written through this pointer.
char *keysdir = const_cast<char *>(keysdir_default);
char *ntp_signd_socket = signd_default;
// Stays 1 after the first successful crypto_setup, so later trees don't run the set-up again.
int cryptosw;
u_int32 ctl_auth_keyid;
// An exponent: 17 means 2^17 = 131072 seconds, about 36 hours.
u_char sys_revoke = 17;

// --- statistics

static void filegen_config_call(FILEGEN *gen, const char *fname, u_int type, u_int flag) {
    // statsdir is read at the time of the call, so a directory set earlier in the same tree is the
    // one passed on.
    apply_calls.filegen_config(gen, statsdir, fname, type, flag);
}

void config_monitor(config_tree *ptree) {
    // Comes first because the generator calls below pass statsdir along.
    if (ptree->stats_dir != nullptr) apply_calls.stats_config(STATS_STATSDIR, ptree->stats_dir);

    for (int_node *n = fifo_head(ptree->stats_list); n != nullptr; n = n->link) {
        // The keyword serves both as the key for finding the generator and as its file name.
        const char *name = keyword(n->i);
        FILEGEN *gen = filegen_get(name);
        if (gen == nullptr) {
            config_refusal(LOG_ERR, "stats %s unrecognized", name);
            continue;
        }
        if (debug > 3)
            mprintf("enabling filegen for %s statistics '%s%s'\n", name,
                    gen->dir != nullptr ? gen->dir : "", gen->fname != nullptr ? gen->fname : "");
        // Keeps the generator's type and other flags and only adds the enabled bit.
        filegen_config_call(gen, name, gen->type, gen->flag | FGEN_FLAG_ENABLED);
    }

    // Runs after the statistics list, so for a generator named in both, the filegen options have
    // the last word: one enabled above can be disabled here.
    for (filegen_node *fn = fifo_head(ptree->filegen_opts); fn != nullptr; fn = fn->link) {
        const char *name = keyword(fn->stat);
        FILEGEN *gen = filegen_get(name);
        if (gen == nullptr) {
            config_refusal(LOG_ERR, "filegen category '%s' unrecognized", name);
            continue;
        }
        // The file name starts from the keyword, not from the generator's current name, so a
        // statement without a file option goes back to the default name. Type and flags do start
        // from the current values.
        const char *fname = name;
        u_int type = gen->type;
        // Naming a generator enables it unless a disable option follows. Options act in order, so
        // disable and then enable leaves it on.
        u_int flag = gen->flag | FGEN_FLAG_ENABLED;
        for (attr_val *o = fifo_head(fn->options); o != nullptr; o = o->link) {
            switch (o->attr) {
            case T_File: fname = o->value.s; break;
            case T_Type:
                switch (o->value.i) {
                case T_None: type = FILEGEN_NONE; break;
                case T_Pid: type = FILEGEN_PID; break;
                case T_Day: type = FILEGEN_DAY; break;
                case T_Week: type = FILEGEN_WEEK; break;
                case T_Month: type = FILEGEN_MONTH; break;
                case T_Year: type = FILEGEN_YEAR; break;
                case T_Age: type = FILEGEN_AGE; break;
                default:
                    msyslog(LOG_ERR, "Unknown filegen option token %d", o->value.i);
                    lib_exit(1);
                }
                break;
            case T_Flag:
                switch (o->value.i) {
                case T_Link: flag |= FGEN_FLAG_LINK; break;
                case T_Nolink: flag &= ~FGEN_FLAG_LINK; break;
                case T_Enable: flag |= FGEN_FLAG_ENABLED; break;
                case T_Disable: flag &= ~FGEN_FLAG_ENABLED; break;
                default:
                    msyslog(LOG_ERR, "Unknown filegen flag token %d", o->value.i);
                    lib_exit(1);
                }
                break;
            default:
                msyslog(LOG_ERR, "Unknown filegen option token %d", o->attr);
                lib_exit(1);
            }
        }
        filegen_config_call(gen, fname, type, flag);
    }
}

// --- authentication

static void replace_text(char **slot, const char *builtin, const char *value) {
    // Only a heap copy may be freed, and comparing with the built-in's address tells the two
    // apart. The old text goes before the new one is copied, so value must not point into *slot.
    if (*slot != builtin) std::free(*slot);
    *slot = estrdup(value);
}

void config_auth(config_tree *ptree) {
    int have_crypto = 0;
    // Options are handed over before crypto_setup runs below, so that it finds them set.
    for (attr_val *c = fifo_head(ptree->auth.crypto_opts); c != nullptr; c = c->link) {
        int item;
        switch (c->attr) {
        case T_Host: item = CRYPTO_CONF_PRIV; break;
        case T_Ident: item = CRYPTO_CONF_IDENT; break;
        case T_Randfile: item = CRYPTO_CONF_RAND; break;
        case T_Pw: item = CRYPTO_CONF_PW; break;
        case T_Digest: item = CRYPTO_CONF_NID; break;
        // Inside the switch, continue moves on to the next option of the list, so crypto_config is
        // never called with item unset.
        default: continue;  // refused remotely by the grammar
        }
        apply_calls.crypto_config(item, c->value.s);
    }
    if (ptree->auth.keysdir != nullptr) replace_text(&keysdir, keysdir_default, ptree->auth.keysdir);
    if (ptree->auth.signd_socket != nullptr)
        replace_text(&ntp_signd_socket, signd_default, ptree->auth.signd_socket);

    // Decided by the statement count, not by whether the option list holds anything.
    have_crypto = ptree->auth.crypto_count > 0;
    if (have_crypto && !cryptosw) {
        // A non-zero result means success. On failure a start-up file ends the daemon with status
        // 255, while a remote text only gets a refusal and the daemon goes on. cryptosw then stays
        // 0, so a later crypto statement tries again.
        if (apply_calls.crypto_setup()) {
            cryptosw = 1;
        } else if (input_from_file) {
            lib_exit(255);
        } else {
            config_refusal(LOG_ERR, "crypto_setup: Autokey set-up failed");
        }
    }

    // A first pass only sizes the key storage. The range 10 ... 14 adds 5, and an invalid range
    // adds nothing, by the same test as the trusting loop below. Single ids are counted unchecked
    // and duplicates count twice, so the sum is an upper bound on the distinct keys.
    int count = 0;
    for (attr_val *k = fifo_head(ptree->auth.trusted_keys); k != nullptr; k = k->link) {
        if (k->type == T_Intrange) {
            if (k->value.r.first <= k->value.r.last && k->value.r.first >= 1 &&
                k->value.r.last <= 65535)
                count += k->value.r.last - k->value.r.first + 1;
        } else {
            count++;
        }
    }
    apply_calls.auth_prealloc_symkeys(count);

    // The key file is read after the preallocation and before any id is marked trusted.
    if (ptree->auth.keys != nullptr) apply_calls.getauthkeys(ptree->auth.keys);
    // Zero means that the tree names no control key, and the present one stays. The request key
    // and the revoke value follow the same rule.
    if (ptree->auth.control_key) ctl_auth_keyid = static_cast<u_int32>(ptree->auth.control_key);
    if (ptree->auth.request_key) {
        if (debug > 3)
            mprintf("set info_auth_keyid to %08lx\n", static_cast<u_long>(ptree->auth.request_key));
        info_auth_keyid = static_cast<u_int32>(ptree->auth.request_key);
    }

    for (attr_val *k = fifo_head(ptree->auth.trusted_keys); k != nullptr; k = k->link) {
        if (k->type == T_Intrange) {
            int first = k->value.r.first, last = k->value.r.last;
            // A range is taken whole or not at all: 65530 ... 65540 trusts no key, not even the
            // six valid ones.
            if (first > last || first < 1 || last > 65535) {
                config_refusal(LOG_NOTICE,
                               "Ignoring invalid trustedkey range %d ... %d, min 1 max %d.",
                               first, last, 65535);
                continue;
            }
            // The counter is an int so that it can step past 65535 and end the loop. A 16-bit one
            // would wrap to 0 and never finish.
            for (int id = first; id <= last; id++)
                apply_calls.authtrust(static_cast<keyid_t>(id), 1);
        } else {
            int id = k->value.i;
            if (id < 1 || id > 65535) {
                config_refusal(LOG_NOTICE, "Ignoring invalid trustedkey %d, min 1 max %d.", id,
                               65535);
                continue;
            }
            apply_calls.authtrust(static_cast<keyid_t>(id), 1);
        }
    }

    if (ptree->auth.revoke) sys_revoke = static_cast<u_char>(ptree->auth.revoke);
}

// --- access

static void host_mask(sockaddr_u *mask, int af) {
    // Builds the mask that matches exactly one address, with all 32 or all 128 bits set. The IPv4
    // constant is the same in either byte order.
    ZERO_SOCK(mask);
    SET_AF(mask, af);
    if (af == AF_INET)
        SET_ADDR4N(mask, 0xffffffffU);
    else
        std::memset(&SOCK_ADDR6(mask), 0xff, sizeof(struct in6_addr));
}

static const char *mru_word(int attr) { return keyword(attr); }

void config_access(config_tree *ptree) {
    for (attr_val *m = fifo_head(ptree->mru_opts); m != nullptr; m = m->link) {
        int v = m->value.i;
        // Converts a memory size in units of 1024 octets to whole entries, rounding down: if an
        // entry took 100 octets, a value of 10 would give 10240 / 100 = 102. The product is formed
        // in 64 bits because an int would overflow from 2097152 upwards. Negative values count as
        // 0 here. Only the memory options use the result.
        u_int entries = static_cast<u_int>((static_cast<unsigned long long>(v < 0 ? 0 : v) * 1024) /
                                           sizeof(mon_entry));
        switch (m->attr) {
        case T_Incalloc:
        case T_Incmem:
        case T_Initalloc:
        case T_Initmem:
        case T_Mindepth:
            // These settings are unsigned, so a negative number would turn into a huge one.
            if (v < 0) {
                config_refusal(LOG_ERR, "mru %s %d out of range, ignored.", mru_word(m->attr), v);
                break;
            }
            // Just one of these tests matches. The count and memory forms write the same variable,
            // so whichever comes later in the list wins.
            if (m->attr == T_Incalloc) mru_incalloc = static_cast<u_int>(v);
            if (m->attr == T_Incmem) mru_incalloc = entries;
            if (m->attr == T_Initalloc) mru_initalloc = static_cast<u_int>(v);
            if (m->attr == T_Initmem) mru_initalloc = entries;
            if (m->attr == T_Mindepth) mru_mindepth = static_cast<u_int>(v);
            break;
        case T_Maxdepth:
        case T_Maxmem:
            // A negative value selects the largest 32-bit number, in effect no limit on depth. For
            // the options above it is refused instead.
            if (v < 0)
                mru_maxdepth = 4294967295U;
            else
                mru_maxdepth = m->attr == T_Maxdepth ? static_cast<u_int>(v) : entries;
            break;
        case T_Maxage: mru_maxage = v; break;
        default:
            msyslog(LOG_ERR, "Unknown mru option %s (%d)", keyword(m->attr), m->attr);
            lib_exit(1);
        }
    }

    for (attr_val *d = fifo_head(ptree->discard_opts); d != nullptr; d = d->link) {
        int v = d->value.i;
        switch (d->attr) {
        case T_Average:
            // The setting is stored in one octet: without the check, 256 would become 0.
            if (v < 0 || v > 255)
                config_refusal(LOG_ERR, "discard average %d out of range, ignored.", v);
            else
                ntp_minpoll = static_cast<u_char>(v);
            break;
        case T_Minimum: ntp_minpkt = v; break;
        case T_Monitor: mon_age = v; break;
        default:
            msyslog(LOG_ERR, "Unknown discard option %s (%d)", keyword(d->attr), d->attr);
            lib_exit(1);
        }
    }

    // Static, so the warning appears once however many lines or later trees carry the flag.
    static bool warned_signd;
    for (restrict_node *r = fifo_head(ptree->restrict_opts); r != nullptr; r = r->link) {
        // Two separate sets: flags holds the restrictions to impose, mflags qualifies what the
        // entry matches (NTP port only, or the source template).
        u_short flags = 0, mflags = 0;
        for (int_node *f = fifo_head(r->flags); f != nullptr; f = f->link) {
            switch (f->i) {
            case T_Ignore: flags |= RES_IGNORE; break;
            case T_Noserve: flags |= RES_NOSERVE; break;
            case T_Notrust: flags |= RES_NOTRUST; break;
            case T_Version: flags |= RES_VERSION; break;
            case T_Nopeer: flags |= RES_NOPEER; break;
            case T_Limited: flags |= RES_LIMITED; break;
            case T_Noquery: flags |= RES_NOQUERY; break;
            case T_Nomodify: flags |= RES_NOMODIFY; break;
            case T_Notrap: flags |= RES_NOTRAP; break;
            case T_Lowpriotrap: flags |= RES_LPTRAP; break;
            case T_Kod: flags |= RES_KOD; break;
            case T_Mssntp: flags |= RES_MSSNTP; break;
            case T_Flake: flags |= RES_FLAKE; break;
            case T_Nomrulist: flags |= RES_NOMRULIST; break;
            case T_Ntpport: mflags |= RESM_NTPONLY; break;
            case T_Source: mflags |= RESM_SOURCE; break;
            // A negated string literal is false, so reaching this case fails the assertion and
            // shows the text.
            default: INSIST(!"unexpected restrict flag");
            }
        }
        if ((flags & RES_MSSNTP) && !warned_signd) {
            warned_signd = true;
            const char *msg =
                "mssntp restrict bit ignored, this tempod was built without signd support.";
            std::fprintf(stderr, "%s\n", msg);
            msyslog(LOG_WARNING, "%s", msg);
        }
        // Only a warning: the entry is still installed with the flags as written. The name shown
        // is the address if there is one, otherwise source or default.
        if ((flags & RES_KOD) && !(flags & RES_LIMITED)) {
            const char *who = r->addr != nullptr ? r->addr->address
                              : (mflags & RESM_SOURCE) ? "source"
                                                       : "default";
            const char *kod = "KOD does nothing without LIMITED.";
            std::fprintf(stderr, "restrict %s: %s\n", who, kod);
            msyslog(LOG_WARNING, "restrict %s: %s", who, kod);
        }

        // Must be tested before the plain missing address below, which would otherwise install the
        // template as the default entry. The template has no address or mask, hence the two null
        // pointers.
        if (r->addr == nullptr && (mflags & RESM_SOURCE)) {
            if (debug > 0)
                mprintf("restrict source template mflags %x flags %x\n", mflags, flags);
            apply_calls.hack_restrict(1, nullptr, nullptr, mflags, flags, 0);
            continue;
        }
        // The default entry: a zero address under a zero mask matches every address of its family,
        // so it takes one call for IPv4 and one for IPv6.
        if (r->addr == nullptr) {
            sockaddr_u addr, mask;
            ZERO_SOCK(&addr);
            ZERO_SOCK(&mask);
            SET_AF(&addr, AF_INET);
            SET_AF(&mask, AF_INET);
            apply_calls.hack_restrict(1, &addr, &mask, mflags, flags, 0);
            ZERO_SOCK(&addr);
            ZERO_SOCK(&mask);
            SET_AF(&addr, AF_INET6);
            SET_AF(&mask, AF_INET6);
            apply_calls.hack_restrict(1, &addr, &mask, mflags, flags, 0);
            continue;
        }

        sockaddr_u addr, mask;
        ZERO_SOCK(&addr);
        // The family is preset from the statement because getnetnum reads it as a restriction on
        // what it accepts.
        SET_AF(&addr, r->addr->type);
        struct addrinfo *ai_list = nullptr;
        // Both 0 (not numeric) and -1 (IPv6 not working) lead to the resolver. getaddrinfo is
        // synchronous, so the daemon waits here for the answer.
        if (getnetnum(r->addr->address, &addr, 1, 0) != 1) {
            struct addrinfo hints;
            std::memset(&hints, 0, sizeof(hints));
            hints.ai_family = r->addr->type;
            // Fixing the socket type and protocol keeps the resolver from listing the same address
            // once per socket type.
            hints.ai_socktype = SOCK_DGRAM;
            hints.ai_protocol = IPPROTO_UDP;
            int rc = getaddrinfo(r->addr->address, "ntp", &hints, &ai_list);
            if (rc != 0 || ai_list == nullptr) {
                config_refusal(LOG_ERR, "restrict: ignoring line %d, address/host '%s' unusable.",
                               r->line_no, r->addr->address);
                if (rc == 0 && ai_list != nullptr) freeaddrinfo(ai_list);
                continue;
            }
            // Clears what the failed numeric attempt may have left. The copy is then limited to
            // the smaller of the two sizes, and the rest stays zero.
            ZERO_SOCK(&addr);
            std::memcpy(&addr, ai_list->ai_addr,
                        ai_list->ai_addrlen < sizeof(addr) ? ai_list->ai_addrlen : sizeof(addr));
        }
        if (r->mask != nullptr) {
            ZERO_SOCK(&mask);
            SET_AF(&mask, r->mask->type);
            // a mask must be of the address's family
            if (getnetnum(r->mask->address, &mask, 1, 0) != 1 || AF(&mask) != AF(&addr)) {
                config_refusal(LOG_ERR, "restrict: ignoring line %d, mask '%s' unusable.",
                               r->line_no, r->mask->address);
                // The continue skips the release at the end of the loop body, so a resolved list
                // has to be freed here.
                if (ai_list != nullptr) freeaddrinfo(ai_list);
                continue;
            }
        } else {
            // Without a mask the entry covers the single address.
            host_mask(&mask, AF(&addr));
        }
        apply_calls.hack_restrict(1, &addr, &mask, mflags, flags, 0);
        if (ai_list != nullptr) {
            // A name can resolve to several addresses. The first was installed above, and each
            // further one gets its own entry. The mask is rebuilt every time because the family
            // may change from one result to the next.
            for (struct addrinfo *ai = ai_list->ai_next; ai != nullptr; ai = ai->ai_next) {
                sockaddr_u more;
                ZERO_SOCK(&more);
                std::memcpy(&more, ai->ai_addr,
                            ai->ai_addrlen < sizeof(more) ? ai->ai_addrlen : sizeof(more));
                host_mask(&mask, AF(&more));
                apply_calls.hack_restrict(1, &more, &mask, mflags, flags, 0);
            }
            freeaddrinfo(ai_list);
        }
    }
}

void config_apply_access_reset(void) {
    // Heap copies are freed before the pointers return to the built-ins. Dropping the address test
    // would pass a static array to free.
    if (keysdir != keysdir_default) std::free(keysdir);
    keysdir = const_cast<char *>(keysdir_default);
    if (ntp_signd_socket != signd_default) std::free(ntp_signd_socket);
    ntp_signd_socket = signd_default;
    cryptosw = 0;
    ctl_auth_keyid = 0;
    info_auth_keyid = 0;
    sys_revoke = 17;
}
