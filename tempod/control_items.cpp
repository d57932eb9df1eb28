// Mode 6 items: the writers that append "name=value" items (or binary
// data) to a reply, the reader of the request's items and the name lists
// (see control.h). No writer writes past the 468-octet data area or past
// its own assembly buffer: a text item longer than an empty fragment holds
// is sent cut to 465 octets (a quoted value stays closed).
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "calendar.h"
#include "control.h"
#include "control_handlers.h"
#include "logging.h"
#include "numtoa.h"
#include "socktoa.h"
#include "timer.h"

namespace {

constexpr unsigned TEXT_OVERHEAD = 3;  // room for a separator after a text item
constexpr unsigned MAX_TEXT_ITEM = CTL_MAX_DATA_LEN - TEXT_OVERHEAD;  // 465
constexpr size_t STR_BUF = 512;    // string writers
constexpr size_t NUM_BUF = 200;    // numeric writers
constexpr size_t REFID_BUF = 16;   // ctl_putrefid
constexpr size_t VALUE_BUF = 128;  // ctl_getitem's value
constexpr u_long EXPLOIT_QUIET = 300;  // s between two exploit warnings

u_long exploit_quiet_until;  // current_time before which no warning is logged

inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

const control_variable end_row = {0, EOV, nullptr};

// tag=<quote>data<quote>, or the bare tag for no data; cut to the buffer.
void put_string(ctl_builder &b, const char *tag, const char *data, size_t len, bool quoted) {
    char buf[STR_BUF];
    size_t n = std::strlen(tag);
    if (n > sizeof(buf)) n = sizeof(buf);
    std::memcpy(buf, tag, n);
    if (len != 0 && n + 3 <= sizeof(buf)) {
        const size_t q = quoted ? 2 : 0;
        size_t room = sizeof(buf) - n - 1 - q;
        if (len > room) len = room;
        buf[n++] = '=';
        if (quoted) buf[n++] = '"';
        std::memcpy(buf + n, data, len);
        n += len;
        if (quoted) buf[n++] = '"';
    }
    ctl_putdata(b, buf, static_cast<unsigned>(n), 0);
}

// A numeric item assembled with snprintf (cut to the buffer).
void put_formatted(ctl_builder &b, const char *buf, int n) {
    if (n < 0) return;
    if (static_cast<size_t>(n) >= NUM_BUF) n = static_cast<int>(NUM_BUF - 1);
    ctl_putdata(b, buf, static_cast<unsigned>(n), 0);
}

}  // namespace

void ctl_putdata(ctl_builder &b, const char *dp, unsigned dlen, int bin) {
    u_char *const start = b.rpkt + CTL_HEADER_LEN;
    unsigned overhead = 0;
    bool cut = false;
    if (!bin) {
        b.datanotbinflag = 1;
        overhead = TEXT_OVERHEAD;
        if (dlen > MAX_TEXT_ITEM) {
            dlen = MAX_TEXT_ITEM;
            cut = true;
        }
        if (b.datapt != start) {
            // room for the separator is kept after every text item; only
            // binary data before can have used it
            if (b.dataend - b.datapt < static_cast<long>(TEXT_OVERHEAD)) {
                ctl_flushpkt(b, CTL_MORE);
            } else {
                *b.datapt++ = ',';
                b.datalinelen++;
                if (dlen + static_cast<unsigned>(b.datalinelen) + 1 < 72) {
                    *b.datapt++ = ' ';
                    b.datalinelen++;
                } else {
                    *b.datapt++ = '\r';
                    *b.datapt++ = '\n';
                    b.datalinelen = 0;
                }
            }
        }
    } else if (dlen > CTL_MAX_DATA_LEN) {
        dlen = CTL_MAX_DATA_LEN;
    }
    if (static_cast<unsigned long>(b.dataend - b.datapt) < dlen + overhead)
        ctl_flushpkt(b, CTL_MORE);
    std::memcpy(b.datapt, dp, dlen);
    // a cut inside a quoted value keeps the value closed: its last octet
    // becomes the quote
    if (cut && std::count(dp, dp + dlen, '"') % 2 != 0) b.datapt[dlen - 1] = '"';
    b.datapt += dlen;
    b.datalinelen += static_cast<int>(dlen);
}

void ctl_putstr(ctl_builder &b, const char *tag, const char *data, size_t len) {
    put_string(b, tag, data, len, true);
}

void ctl_putunqstr(ctl_builder &b, const char *tag, const char *data, size_t len) {
    put_string(b, tag, data, len, false);
}

void ctl_putdblf(ctl_builder &b, const char *tag, const char *fmt, double d) {
    char buf[NUM_BUF];
    int n = std::snprintf(buf, sizeof(buf), "%s=", tag);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int m = std::snprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), fmt, d);
#pragma GCC diagnostic pop
    if (m < 0) return;
    put_formatted(b, buf, n + m);
}

void ctl_putuint(ctl_builder &b, const char *tag, u_int64 uval) {
    char buf[NUM_BUF];
    put_formatted(b, buf, std::snprintf(buf, sizeof(buf), "%s=%lu", tag, static_cast<unsigned long>(uval)));
}

void ctl_putint(ctl_builder &b, const char *tag, int64 ival) {
    char buf[NUM_BUF];
    put_formatted(b, buf, std::snprintf(buf, sizeof(buf), "%s=%ld", tag, static_cast<long>(ival)));
}

void ctl_puthex(ctl_builder &b, const char *tag, u_int64 uval) {
    char buf[NUM_BUF];
    put_formatted(b, buf, std::snprintf(buf, sizeof(buf), "%s=0x%lx", tag, static_cast<unsigned long>(uval)));
}

void ctl_putts(ctl_builder &b, const char *tag, const l_fp *ts) {
    char buf[NUM_BUF];
    put_formatted(b, buf, std::snprintf(buf, sizeof(buf), "%s=0x%08x.%08x", tag,
                                        static_cast<unsigned>(ts->l_ui),
                                        static_cast<unsigned>(ts->l_uf)));
}

void ctl_putfs(ctl_builder &b, const char *tag, u_int32 uval) {
    // NTP seconds to Unix seconds, taken as unsigned 32 bits
    const u_int32 unix_secs = uval - 2208988800u;
    calendar cal;
    if (ntpcal_time_to_date(&cal, time_to_vint64(static_cast<time_t>(unix_secs))) < 0) return;
    char buf[NUM_BUF];
    put_formatted(b, buf, std::snprintf(buf, sizeof(buf), "%s=%04d%02d%02d%02d%02d", tag,
                                        static_cast<int>(cal.year), cal.month, cal.monthday,
                                        cal.hour, cal.minute));
}

void ctl_putadr(ctl_builder &b, const char *tag, u_int32 addr32, const sockaddr_u *addr) {
    const char *cq = addr != nullptr ? socktoa(addr) : numtoa(addr32);
    char buf[NUM_BUF];
    put_formatted(b, buf, std::snprintf(buf, sizeof(buf), "%s=%s", tag, cq));
}

void ctl_putrefid(ctl_builder &b, const char *tag, u_int32 refid) {
    char buf[REFID_BUF];
    size_t n = std::strlen(tag);
    if (n + 1 + 4 > sizeof(buf)) return;
    std::memcpy(buf, tag, n);
    buf[n++] = '=';
    u_char octets[4];
    std::memcpy(octets, &refid, 4);  // network order in memory
    for (u_char c : octets) {
        if (c == 0) break;
        buf[n++] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    ctl_putdata(b, buf, static_cast<unsigned>(n), 0);
}

void ctl_putarray(ctl_builder &b, const char *tag, const double *arr, int start) {
    char buf[NUM_BUF];
    int n = std::snprintf(buf, sizeof(buf), "%s=", tag);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return;
    int i = start;
    do {
        if (i == 0) i = 8;
        i--;
        int m = std::snprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), " %.2f", arr[i] * 1e3);
        if (m < 0 || static_cast<size_t>(n + m) >= sizeof(buf)) break;
        n += m;
    } while (i != start);
    put_formatted(b, buf, n);
}

void ctl_putnamelist(ctl_builder &b, const char *tag, const control_variable *fixed,
                     const control_variable *ext) {
    char buf[CTL_MAX_DATA_LEN];
    const size_t taglen = std::strlen(tag);
    if (taglen + 4 > sizeof(buf)) return;
    size_t pos = 0;
    std::memcpy(buf, tag, taglen);
    pos += taglen;
    buf[pos++] = '=';
    buf[pos++] = '"';
    const size_t first = pos;
    // a name of n octets goes in when its comma, the name and the closing
    // quote still fit an empty fragment, so the list is never cut; the
    // first that does not fit ends its part of the list
    auto add = [&](const char *name, size_t n) {
        if (pos + 1 + n + 1 > MAX_TEXT_ITEM) return false;
        if (pos != first) buf[pos++] = ',';
        std::memcpy(buf + pos, name, n);
        pos += n;
        return true;
    };
    for (const control_variable *k = fixed; k != nullptr && !(k->flags & EOV); k++) {
        if (k->flags & PADDING) continue;
        if (!add(k->text, std::strlen(k->text))) break;
    }
    for (const control_variable *k = ext; k != nullptr && !(k->flags & EOV); k++) {
        if ((k->flags & PADDING) || k->text == nullptr) continue;
        if (!add(k->text, std::strcspn(k->text, "="))) break;
    }
    buf[pos++] = '"';
    ctl_putdata(b, buf, static_cast<unsigned>(pos), 0);
}

const control_variable *ctl_getitem(ctl_builder &b, const control_variable *var_list,
                                    char **data) {
    static char buf[VALUE_BUF];
    buf[0] = '\0';
    *data = buf;
    // 1.
    while (b.reqpt < b.reqend && (*b.reqpt == ',' || is_blank(*b.reqpt))) b.reqpt++;
    if (b.reqpt >= b.reqend) return nullptr;
    // 2.
    if (var_list == nullptr) return &end_row;
    // 3.
    const control_variable *v = var_list;
    for (; !(v->flags & EOV); v++) {
        if ((v->flags & PADDING) || v->text == nullptr) continue;
        const char *cp = b.reqpt;
        const char *tp = v->text;
        while (*tp != '\0' && *tp != '=' && cp < b.reqend && *cp == *tp) {
            cp++;
            tp++;
        }
        if (*tp != '\0' && *tp != '=') continue;
        while (cp < b.reqend && is_blank(*cp)) cp++;
        if (cp == b.reqend || *cp == ',') {
            if (cp < b.reqend) cp++;
            b.reqpt = cp;
            return v;
        }
        if (*cp != '=') continue;
        cp++;
        while (cp < b.reqend && is_blank(*cp)) cp++;
        size_t n = 0;
        while (cp < b.reqend && *cp != ',') {
            buf[n++] = *cp++;
            if (n == sizeof(buf)) {
                ctl_error(b, CERR_BADFMT);
                numctlbadpkts++;
                if ((ntp_syslogmask & NLOG_SYSEVENT) && exploit_quiet_until <= current_time) {
                    exploit_quiet_until = current_time + EXPLOIT_QUIET;
                    msyslog(LOG_WARNING, "Possible 'tempodx' exploit from %s#%u (possibly spoofed)",
                            socktoa(b.rmt_addr), static_cast<unsigned>(SRCPORT(b.rmt_addr)));
                }
                buf[0] = '\0';
                return nullptr;
            }
        }
        if (cp < b.reqend) cp++;
        while (n > 0 && is_blank(buf[n - 1])) n--;
        buf[n] = '\0';
        b.reqpt = cp;
        return v;
    }
    return v;
}

void control_items_reset(void) { exploit_quiet_until = 0; }
