// Parsing the model clock's configuration text (the MODELCLOCK variable).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "model_clock.h"

namespace modelclock {
namespace {

// The only call names a refuse item may carry; a name outside this table makes the item fail.
const char *const known_calls[] = {"clock_settime", "settimeofday", "adjtime",      "stime",
                                   "ntp_adjtime",   "adjtimex",     "clock_adjtime"};

// Signed decimal seconds with at most nine places, to nanoseconds.
bool parse_secs(const char *s, std::int64_t &out) {
    bool neg = false;
    if (*s == '-' || *s == '+') neg = *s++ == '-';
    if (!*s) return false;
    std::int64_t whole = 0, frac = 0;
    int places = 0, digits = 0;
    for (; *s >= '0' && *s <= '9'; ++s, ++digits) {
        // Checked before the multiply. With NS at 1000000000, INT64_MAX / NS is 9223372036 and the
        // bound 922337202, so whole ends at 9223372029 or less and whole * NS + frac below still
        // fits.
        if (whole > (INT64_MAX / NS - 9) / 10) return false;
        whole = whole * 10 + (*s - '0');
    }
    if (*s == '.') {
        for (++s; *s >= '0' && *s <= '9'; ++s, ++digits) {
            // A tenth place fails the parse, even a zero; it is not rounded away.
            if (++places > 9) return false;
            frac = frac * 10 + (*s - '0');
        }
    }
    // digits counts both sides of the point, so "5." and ".5" pass while "." fails, as does
    // anything left after the number.
    if (*s || digits == 0) return false;
    // Scales the fraction to nanoseconds: "1.5" has frac 5 after one place, and eight more tens
    // make it 500000000.
    for (; places < 9; ++places) frac *= 10;
    out = whole * NS + frac;
    // The sign goes on the sum, since "-0.5" has a whole part of zero that could not carry it.
    if (neg) out = -out;
    return true;
}

bool parse_double(const char *s, double &out) {
    if (!*s) return false;
    char *end = nullptr;
    // strtod reports a range error through errno and leaves it alone on success, so an old value
    // must be cleared first.
    errno = 0;
    out = std::strtod(s, &end);
    return errno == 0 && end && *end == '\0';
}

bool copy_path(const char *s, char *dst, std::size_t len) {
    if (!*s || std::strlen(s) >= len) return false;
    std::strcpy(dst, s);
    return true;
}

// A decimal count in [lo, 1000000] at s; end points past it.
bool parse_count(const char *s, const char **end, long lo, long &out) {
    // strtol would skip spaces and take a sign; asking for a digit first refuses both.
    if (*s < '0' || *s > '9') return false;
    char *e = nullptr;
    errno = 0;
    out = std::strtol(s, &e, 10);
    *end = e;
    return errno == 0 && out >= lo && out <= 1000000;
}

bool parse_item(const char *item, mc_config &cfg) {
    const char *eq = std::strchr(item, '=');
    if (!eq) return false;
    std::size_t klen = static_cast<std::size_t>(eq - item);
    const char *v = eq + 1;
    // The key is not terminated at the '=', so the length is compared too; otherwise "off=1" would
    // match "offset".
    auto key = [&](const char *k) { return std::strlen(k) == klen && std::strncmp(item, k, klen) == 0; };
    if (key("offset")) return parse_secs(v, cfg.offset_ns);
    if (key("freq")) return parse_double(v, cfg.freq_ppm);
    if (key("epoch")) return cfg.have_epoch = parse_secs(v, cfg.epoch_ns);
    if (key("origin")) return cfg.have_origin = parse_secs(v, cfg.origin_ns);
    if (key("state")) return copy_path(v, cfg.state_path, sizeof cfg.state_path);
    if (key("log")) return copy_path(v, cfg.log_path, sizeof cfg.log_path);
    // The comparison is also false for a NaN, which strtod accepts.
    if (key("noise")) return parse_double(v, cfg.noise_ns) && cfg.noise_ns >= 0;
    if (key("seed")) {
        if (!*v) return false;
        char *end = nullptr;
        errno = 0;
        cfg.seed = std::strtoull(v, &end, 10);
        return errno == 0 && *end == '\0';
    }
    if (key("kernel")) {
        if (!std::strcmp(v, "none")) cfg.kernel = KernelRefusal::none;
        else if (!std::strcmp(v, "eperm")) cfg.kernel = KernelRefusal::eperm;
        else if (!std::strcmp(v, "enosys")) cfg.kernel = KernelRefusal::enosys;
        else if (!std::strcmp(v, "sigsys")) cfg.kernel = KernelRefusal::sigsys;
        else return false;
        return true;
    }
    if (key("refuse")) {
        if (cfg.nrefuse == MC_MAX_REFUSE) return false;
        // The name runs to the first ':' or '@', or to the end when there is neither.
        std::size_t nlen = std::strcspn(v, ":@");
        bool known = false;
        for (const char *c : known_calls)
            if (std::strlen(c) == nlen && std::strncmp(c, v, nlen) == 0) known = true;
        if (!known) return false;
        // CALL[:N][@K]: N refusals (else all), after K calls that pass
        const char *rest = v + nlen;
        // "adjtime:2@3" gives count 2 and after 3; plain "adjtime" keeps -1, which stands for all.
        long count = -1, after = 0;
        // parse_count moves rest past the digits, so the parts must come in this order:
        // "adjtime@3:2" leaves ":2" and fails below. A count of 0 is refused, while an after of 0
        // is allowed.
        if (*rest == ':' && !parse_count(rest + 1, &rest, 1, count)) return false;
        if (*rest == '@' && !parse_count(rest + 1, &rest, 0, after)) return false;
        if (*rest) return false;
        // The slot is taken only once the whole item has passed, so a bad item leaves nrefuse as
        // it was.
        auto &r = cfg.refuse[cfg.nrefuse++];
        std::memcpy(r.call, v, nlen);
        r.call[nlen] = '\0';
        r.count = static_cast<int>(count);
        r.after = static_cast<int>(after);
        return true;
    }
    return false;
}

}  // namespace

bool mc_parse_config(const char *text, mc_config &cfg, char *bad, std::size_t badlen) {
    // Reset before the null test, so null or empty text yields the defaults. A failure later keeps
    // what earlier items set.
    cfg = mc_config{};
    if (!text) return true;
    char item[600];
    const char *s = text;
    while (*s) {
        const char *comma = std::strchr(s, ',');
        std::size_t n = comma ? static_cast<std::size_t>(comma - s) : std::strlen(s);
        bool ok = n < sizeof item;
        if (ok) {
            std::memcpy(item, s, n);
            item[n] = '\0';
            // An empty item fails, as in "freq=1,,seed=2".
            ok = n > 0 && parse_item(item, cfg);
        }
        if (!ok) {
            if (bad && badlen) {
                // The reported item is cut to leave room for the terminator.
                std::size_t m = n < badlen - 1 ? n : badlen - 1;
                std::memcpy(bad, s, m);
                bad[m] = '\0';
            }
            return false;
        }
        if (!comma) break;
        s = comma + 1;
        if (!*s) {  // a trailing comma
            if (bad && badlen) bad[0] = '\0';
            return false;
        }
    }
    return true;
}

}  // namespace modelclock
