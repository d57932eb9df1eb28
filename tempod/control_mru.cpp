// Mode 6 nonces, the MRU list request and the random tags (see
// control_handlers.h).
//
// A nonce binds a reply to the address and port that asked and to the
// arrival time of the request: the MD5 digest of a secret salt, the
// arrival time, the address, the port and the salt again. The salt comes
// from the cryptographic generator and is renewed every hour, which
// invalidates every nonce handed out before.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <syslog.h>
#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control.h"
#include "control_handlers.h"
#include "ifchoice.h"
#include "interface.h"
#include "logging.h"
#include "monitor.h"
#include "proto.h"
#include "recvbuf.h"
#include "restrict.h"
#include "socktoa.h"
#include "systime.h"
#include "timer.h"

namespace {

constexpr u_long SALT_LIFETIME = 3600;  // s between two renewals
constexpr int SALT_DRAWS = 8;           // draws while the first u32 comes out 0
// A request older than this is refused even when its digest matches. A salt renewal can end a
// nonce sooner, since validate_nonce derives again with whatever salt is then current.
constexpr u_int32 NONCE_MAX_AGE = 16;   // s a nonce stays valid
constexpr int MRU_PRIORS = 16;          // last.N and addr.N, N = 0..15
// Both the largest frags a client may ask for and the value used when it gives a limit alone.
constexpr u_int MRU_MAX_FRAGS = 128;
// Binds only a request without frags; with frags given, limit may be larger because the fragment
// count already bounds the reply.
constexpr u_int MRU_MAX_LIMIT = 256;

u_char salt[16];           // first four octets 0: no salt (renew before use)
u_long salt_renewed;       // current_time of the last renewal
bool salt_failure_logged;  // the generator failed and that was logged

// Testing four octets is enough because salt_ready never keeps a draw that begins with four zero
// octets; it draws again instead.
bool salt_missing() { return salt[0] == 0 && salt[1] == 0 && salt[2] == 0 && salt[3] == 0; }

// Renews the salt when it is due; false when there is none to use.
bool salt_ready() {
    // Both conditions matter: an empty salt is drawn at once whatever its age, and a present one
    // is replaced when it is 3600 s old. At an age of 3599 s it is still used.
    if (!salt_missing() && current_time - salt_renewed < SALT_LIFETIME) return true;
    for (int i = 0; i < SALT_DRAWS; i++) {
        // A return of 1 is the generator's only success value; 0 and -1 both mean the buffer must
        // not be used.
        if (control_calls.rand_bytes(salt, sizeof(salt)) != 1) {
            // Empties the OpenSSL error queue so that a later, unrelated OpenSSL call does not
            // find this failure there.
            ERR_clear_error();
            // Drops the previous salt as well as a partial draw. The salt then counts as missing,
            // so the next call tries the generator again instead of waiting for the hour to pass.
            std::memset(salt, 0, sizeof(salt));
            if (!salt_failure_logged)
                msyslog(LOG_ERR, "mode 6 nonce salt: no random bits from the cryptographic "
                                 "generator; MRU list and nonce requests go unanswered");
            salt_failure_logged = true;
            return false;
        }
        // A draw whose first four octets are zero would look like no salt, so it is discarded and
        // the loop goes round again.
        if (!salt_missing()) {
            salt_renewed = current_time;
            salt_failure_logged = false;
            return true;
        }
    }
    return false;
}

// --- the MRU request's parameters
enum mru_param {
    // The values double as row numbers in mru_names: 1 to 8 for the single parameters, then from
    // MRU_PRIOR0 = 9 on, last.N is 9 + 2N and addr.N is 10 + 2N.
    MRU_NONCE = 1,
    MRU_FRAGS,
    MRU_LIMIT,
    MRU_MINCOUNT,
    MRU_RESALL,
    MRU_RESANY,
    MRU_MAXLSTINT,
    MRU_LADDR,
    MRU_PRIOR0,  // last.0; then addr.0, last.1, addr.1, ...
};

// The names a MRU request may carry: padding row, the eight parameters,
// last.N and addr.N for N = 0..15, end row.
const control_variable *mru_names() {
    // Static because the rows keep pointers into it. Eight characters just hold the longest name,
    // "last.15", with its terminator; more than 100 priors would not fit.
    static char prior_names[2 * MRU_PRIORS][8];
    // One padding row, 8 parameters, 32 prior names and the end row make 42, with the end row at
    // index 41.
    static control_variable rows[1 + 8 + 2 * MRU_PRIORS + 1];
    static bool built = false;
    if (built) return rows;
    static const char *const params[] = {"nonce",  "frags",  "limit",     "mincount",
                                         "resall", "resany", "maxlstint", "laddr"};
    int r = 0;
    rows[r++] = {0, PADDING, ""};
    // The order of params must follow enum mru_param, since the code is computed from the
    // position: "limit" at i = 2 gets code 3, which is MRU_LIMIT.
    for (int i = 0; i < 8; i++, r++) rows[r] = {static_cast<u_short>(MRU_NONCE + i), CAN_READ, params[i]};
    for (int n = 0; n < MRU_PRIORS; n++) {
        std::snprintf(prior_names[2 * n], sizeof(prior_names[0]), "last.%d", n);
        std::snprintf(prior_names[2 * n + 1], sizeof(prior_names[0]), "addr.%d", n);
        rows[r] = {static_cast<u_short>(MRU_PRIOR0 + 2 * n), CAN_READ, prior_names[2 * n]};
        r++;
        rows[r] = {static_cast<u_short>(MRU_PRIOR0 + 2 * n + 1), CAN_READ, prior_names[2 * n + 1]};
        r++;
    }
    rows[r] = {0, EOV, nullptr};
    built = true;
    return rows;
}

// Returns -1 for anything that is not a hexadecimal digit, the terminating zero included, which is
// what stops read_hex at the end of the text.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to maxdigits hexadecimal digits at *p into *v; *p moves past them.
bool read_hex(const char *&p, int maxdigits, u_int32 *v) {
    u_int32 x = 0;
    int n = 0;
    // Callers ask for 8 digits at most, so the shifts never push a digit out of the 32 bits.
    // Further digits stay at *p for the caller to reject.
    for (; n < maxdigits && hexval(*p) >= 0; n++, p++) x = (x << 4) | static_cast<u_int32>(hexval(*p));
    *v = x;
    return n > 0;
}

// A decimal number of at most max, digits only, the whole text.
bool read_decimal(const char *text, unsigned long max, unsigned long *v) {
    // Without this test the empty text would pass the loop untouched and be read as 0.
    if (*text == '\0') return false;
    unsigned long x = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return false;
        x = x * 10 + static_cast<unsigned long>(*p - '0');
        // Testing after each digit keeps x small, however long the text is. With max 65535,
        // "65536" goes through 6553 to 65536 and is refused there.
        if (x > max) return false;
    }
    *v = x;
    return true;
}

// "0x" and 1 to 4 hexadecimal digits, the whole text.
bool read_hex16(const char *text, u_short *v) {
    if (text[0] != '0' || text[1] != 'x') return false;
    const char *p = text + 2;
    u_int32 x;
    // Text left after four digits fails the call, so "0x1f" gives 31 but "0x12345" is refused. On
    // failure *v keeps its former value, which read_mru_list relies on.
    if (!read_hex(p, 4, &x) || *p != '\0') return false;
    *v = static_cast<u_short>(x);
    return true;
}

// "0x%08x.%08x", the whole text.
bool read_stamp(const char *text, l_fp *ts) {
    if (text[0] != '0' || text[1] != 'x') return false;
    const char *p = text + 2;
    u_int32 s, f;
    // The tests run left to right and stop at the first mismatch, so p never moves beyond the
    // terminating zero. Both halves go through locals, leaving *ts unchanged on failure.
    if (!read_hex(p, 8, &s) || *p++ != '.' || !read_hex(p, 8, &f) || *p != '\0') return false;
    ts->l_ui = s;
    ts->l_uf = f;
    return true;
}

// A resumption point the client names: an entry it holds and the last
// arrival it knows of it.
struct mru_prior {
    l_fp last;
    sockaddr_u addr;
    // Tells a decoded address from the zeroed start value, so that last.N arriving after addr.N
    // knows the pair is complete.
    bool addr_set;
};

// The entry of the MRU hash with this address and port (and scope id).
mon_entry *mru_lookup(const sockaddr_u *addr) {
    if (mon_hash == nullptr) return nullptr;
    // Entries of different addresses can share a bucket, so the chain is searched with a full
    // comparison.
    for (mon_entry *m = mon_hash[mon_hash_index(addr)]; m != nullptr; m = m->hash_next)
        if (SOCK_EQ(&m->rmtadr, addr)) return m;
    return nullptr;
}

}  // namespace

// Used both to issue and to check: the same address, port, stamp and salt give the same 32 bits.
// It may renew the salt on the way, and it returns false, leaving *nonce unset, when there is no
// salt or the digest fails.
bool derive_nonce(const sockaddr_u *addr, u_int32 ts_i, u_int32 ts_f, u_int32 *nonce) {
    if (!salt_ready()) return false;
    // Sized for IPv6: salt, stamp, 16 address octets, port and salt make 58. With IPv4 only 46 are
    // filled, and n limits the digest to those.
    u_char msg[16 + 8 + 16 + 2 + 16];
    size_t n = 0;
    std::memcpy(msg, salt, 16);
    n += 16;
    const u_int32 be[2] = {htonl(ts_i), htonl(ts_f)};
    std::memcpy(msg + n, be, 8);
    n += 8;
    if (IS_IPV6(addr)) {
        std::memcpy(msg + n, &addr->sa6.sin6_addr, 16);
        n += 16;
    } else {
        std::memcpy(msg + n, &addr->sa4.sin_addr, 4);
        n += 4;
    }
    std::memcpy(msg + n, &addr->sa4.sin_port, 2);  // network order, IPv6 at the same place
    n += 2;
    std::memcpy(msg + n, salt, 16);
    n += 16;
    u_char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_Digest(msg, n, digest, &dlen, EVP_md5(), nullptr) != 1 || dlen < 4) {
        ERR_clear_error();
        return false;
    }
    *nonce = (static_cast<u_int32>(digest[0]) << 24) | (static_cast<u_int32>(digest[1]) << 16) |
             (static_cast<u_int32>(digest[2]) << 8) | digest[3];
    return true;
}

// Writes 24 hexadecimal digits: the arrival seconds, the fraction and the digest value. The fixed
// width lets validate_nonce split them without separators, and buf needs 25 characters to hold
// them whole.
bool generate_nonce(const recvbuf *rbufp, char *buf, size_t size) {
    u_int32 v;
    if (!derive_nonce(&rbufp->recv_srcadr, rbufp->recv_time.l_ui, rbufp->recv_time.l_uf, &v))
        return false;
    std::snprintf(buf, size, "%08x%08x%08x", static_cast<unsigned>(rbufp->recv_time.l_ui),
                  static_cast<unsigned>(rbufp->recv_time.l_uf), static_cast<unsigned>(v));
    return true;
}

// Keeps no list of issued nonces: the stamp is read from the text, the digest is derived again for
// the asking address and port, and the two values are compared before the age is tested.
int validate_nonce(const char *text, const recvbuf *rbufp) {
    unsigned int ts_i, ts_f, supposed;
    if (std::sscanf(text, "%08x%08x%08x", &ts_i, &ts_f, &supposed) != 3) return 0;
    u_int32 derived;
    if (!derive_nonce(&rbufp->recv_srcadr, ts_i, ts_f, &derived) || derived != supposed) return 0;
    l_fp now, issued;
    get_systime(&now);
    issued.l_ui = ts_i;
    issued.l_uf = ts_f;
    L_SUB(&now, &issued);
    // The difference is unsigned, so a stamp ahead of the clock wraps to a huge age and is refused
    // too. An age of 15.9 s passes, since only whole seconds count; 16.0 s does not.
    return now.l_ui < NONCE_MAX_AGE;
}

// The next derive_nonce finds no salt and draws one, so nonces issued before this call no longer
// match. A generator failure after it is logged anew.
void nonce_salt_reset(void) {
    std::memset(salt, 0, sizeof(salt));
    salt_renewed = 0;
    salt_failure_logged = false;
}

void req_nonce(ctl_builder &b, recvbuf *rbufp, int) {
    char buf[64];
    // Without a usable salt the client gets no reply at all, not an error.
    if (!generate_nonce(rbufp, buf, sizeof(buf))) return;
    ctl_putunqstr(b, "nonce", buf, std::strlen(buf));
    ctl_flushpkt(b, 0);
}

void send_random_tag_value(ctl_builder &b, int indx) {
    u_int32 noise = ctl_noise();
    char tag[32];
    char letters[3];
    for (char &c : letters) {
        // Each letter comes from the low bits, then five are dropped. Three letters use up 15 bits
        // and the remaining 17 become the value: noise 27 gives "baa" with value 0.
        c = static_cast<char>('a' + noise % 26);
        noise >>= 5;
    }
    std::snprintf(tag, sizeof(tag), "%c%c%c.%d", letters[0], letters[1], letters[2], indx);
    ctl_putuint(b, tag, noise);
}

// Count is the entry's number within this reply and ends each tag, so the client can put the
// fields together although their order varies.
void send_mru_entry(ctl_builder &b, const mon_entry *mon, int count) {
    ctl_random_order order(6, 3);
    char tag[32];
    for (int i = 0; i < 6; i++) {
        switch (order.next()) {
        case 0: {
            std::snprintf(tag, sizeof(tag), "addr.%d", count);
            const char *a = sockporttoa(&mon->rmtadr);
            ctl_putunqstr(b, tag, a, std::strlen(a));
            break;
        }
        case 1:
            std::snprintf(tag, sizeof(tag), "last.%d", count);
            ctl_putts(b, tag, &mon->last);
            break;
        case 2:
            std::snprintf(tag, sizeof(tag), "first.%d", count);
            ctl_putts(b, tag, &mon->first);
            break;
        case 3:
            std::snprintf(tag, sizeof(tag), "ct.%d", count);
            ctl_putint(b, tag, mon->count);
            break;
        case 4:
            std::snprintf(tag, sizeof(tag), "mv.%d", count);
            ctl_putuint(b, tag, mon->vn_mode);
            break;
        default:
            std::snprintf(tag, sizeof(tag), "rs.%d", count);
            ctl_puthex(b, tag, mon->flags);
            break;
        }
    }
}

// Checks the restriction, reads the parameters, checks the nonce, settles the bounds, finds the
// start, then sends entries from older to newer. The nonce is judged before any bounds or
// resumption error, so a request without a valid one learns nothing about the list.
void read_mru_list(ctl_builder &b, recvbuf *rbufp, int restrict_mask) {
    // 1.
    if (restrict_mask & RES_NOMRULIST) {
        ctl_error(b, CERR_PERMISSION);
        if (ntp_syslogmask & NLOG_SYSINFO)
            msyslog(LOG_NOTICE, "mrulist from %s rejected due to nomrulist restriction",
                    socktoa(&rbufp->recv_srcadr));
        sys_restricted++;
        return;
    }
    // 2.
    char nonce[128] = "";
    bool have_nonce = false;
    unsigned long frags = 0, limit = 0, maxlstint = 0;
    long mincount = 0;
    u_short resall = 0, resany = 0;
    local_interface *lcladr = nullptr;
    mru_prior prior[MRU_PRIORS] = {};
    int priors = 0;  // complete priors, numbered 0 .. priors - 1
    for (;;) {
        char *val;
        const control_variable *v = ctl_getitem(b, mru_names(), &val);
        if (v == nullptr) {
            if (b.res_errsent) return;  // an over-long value: its error is the reply
            break;
        }
        // A name outside the table ends the reading without an error; the parameters before it
        // still count.
        if (v->flags & EOV) break;
        unsigned long u;
        switch (v->code) {
        case MRU_NONCE:
            std::snprintf(nonce, sizeof(nonce), "%s", val);
            have_nonce = true;
            break;
        case MRU_FRAGS:
            // A malformed or too large number leaves the earlier value, 0 at first, which step 4
            // treats as not given.
            if (read_decimal(val, USHRT_MAX, &u)) frags = u;
            break;
        case MRU_LIMIT:
            if (read_decimal(val, UINT_MAX, &u)) limit = u;
            break;
        case MRU_MINCOUNT: {
            // "%d": an optional sign and digits; anything else, or a
            // negative count, is 0
            char *end;
            errno = 0;
            long c = std::strtol(val, &end, 10);
            mincount = (end == val || *end != '\0' || errno != 0 || c < 0 || c > INT_MAX) ? 0 : c;
            break;
        }
        case MRU_RESALL:
            read_hex16(val, &resall);
            break;
        case MRU_RESANY:
            read_hex16(val, &resany);
            break;
        case MRU_MAXLSTINT:
            if (read_decimal(val, UINT_MAX, &u)) maxlstint = u;
            break;
        case MRU_LADDR: {
            sockaddr_u a;
            // A null result, from bad text or an address with no interface found, leaves the
            // interface filter off.
            lcladr = decodenetnum(val, &a) ? getinterface(&a, 0) : nullptr;
            break;
        }
        default: {
            // Code 16 gives n = 3 with an odd remainder, so it is addr.3. The table ends at
            // addr.15, which keeps n below MRU_PRIORS.
            const int n = (v->code - MRU_PRIOR0) / 2;
            mru_prior &p = prior[n];
            if ((v->code - MRU_PRIOR0) % 2 == 0) {
                if (!read_stamp(val, &p.last)) break;
                // Pairs count only in rising order, so that slots 0 to priors - 1 are complete. If
                // pair 1 is completed before pair 0, priors does not move past it.
                if (p.addr_set && n == priors) priors++;
            } else {
                if (!decodenetnum(val, &p.addr)) break;
                p.addr_set = true;
                if (p.last.l_ui != 0 && p.last.l_uf != 0 && n == priors) priors++;
            }
            break;
        }
        }
    }
    // 3.
    if (!have_nonce || !validate_nonce(nonce, rbufp)) return;
    // 4.
    if ((frags == 0 && (limit < 1 || limit > MRU_MAX_LIMIT)) || frags > MRU_MAX_FRAGS) {
        ctl_error(b, CERR_BADVALUE);
        return;
    }
    if (limit == 0) limit = ULONG_MAX;
    if (frags == 0) frags = MRU_MAX_FRAGS;
    // 5.-6.
    mon_entry *const sentinel = &mon_mru_list;
    mon_entry *mon = sentinel->mru.prev;  // the oldest
    if (priors > 0) {
        mon_entry *match = nullptr;
        for (int i = 0; i < priors && match == nullptr; i++) {
            mon_entry *m = mru_lookup(&prior[i].addr);
            // The stamp must match as well: an entry heard from since has a newer last arrival and
            // another place in the list, so the client could not resume there. The next prior is
            // then tried.
            if (m != nullptr && L_ISEQU(&m->last, &prior[i].last)) match = m;
        }
        if (match == nullptr) {
            ctl_error(b, CERR_UNKNOWNVAR);
            return;
        }
        ctl_putts(b, "last.older", &match->last);
        const char *a = sockporttoa(&match->rmtadr);
        ctl_putunqstr(b, "addr.older", a, std::strlen(a));
        // Normally the reply continues with the next newer entry; with limit 1 it sends the
        // matched entry itself.
        mon = limit == 1 ? match : match->mru.prev;
    }
    // 7.
    l_fp now;
    // Taken once, so the age filter and the "now" sent at the end refer to the same moment.
    get_systime(&now);
    char fresh[64];
    if (!generate_nonce(rbufp, fresh, sizeof(fresh))) return;
    ctl_putunqstr(b, "nonce", fresh, std::strlen(fresh));
    // 8.
    unsigned long count = 0;
    const mon_entry *newest = nullptr;
    // Fragments are checked between entries, so an entry once begun is sent in full. Entries
    // skipped by the filters do not count towards limit.
    for (; mon != sentinel && b.res_frags < frags && count < limit; mon = mon->mru.prev) {
        if (mon->count < mincount) continue;
        // Resall needs every bit and resany at least one. Flags 0x12 against the mask 0x03 fail
        // resall, as only 0x02 is shared, but pass resany.
        if (resall != 0 && (mon->flags & resall) != resall) continue;
        if (resany != 0 && (mon->flags & resany) == 0) continue;
        if (maxlstint != 0 &&
            static_cast<long>(static_cast<int32>(now.l_ui - mon->last.l_ui)) > static_cast<long>(maxlstint))
            continue;
        if (lcladr != nullptr && mon->lcladr != lcladr) continue;
        send_mru_entry(b, mon, static_cast<int>(count));
        if (count == 0) send_random_tag_value(b, 0);
        newest = mon;
        count++;
    }
    // 9.
    if (mon == sentinel) {
        // With a single entry, index 0 already has its random tag from the loop.
        if (count > 1) send_random_tag_value(b, static_cast<int>(count - 1));
        ctl_putts(b, "now", &now);
        if (newest != nullptr) ctl_putts(b, "last.newest", &newest->last);
    }
    ctl_flushpkt(b, 0);
}
