// Leap-second table and leap file.
#include "leapsec.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "calendar.h"
#include "clock_seam.h"

namespace {

constexpr u_int64 UNSET = ~u_int64(0);  // an unset window time
constexpr u_int32 SECSPERDAY = 86400;
constexpr int32 DAY_NTP_STARTS = 693596;  // rata die of 1900-01-01
constexpr size_t LINE_SIZE = 50;          // leap file line buffer

// An empty table whose window is unset, so that the first query computes
// it (a window of zeros would look like a transition already due).
leap_table_t empty_table() {
    leap_table_t t{};
    t.head.ebase = t.head.stime = t.head.ttime = t.head.dtime = UNSET;
    return t;
}

leap_table_t _ltab[2] = {empty_table(), empty_table()};
leap_table_t *_lptr = &_ltab[0];
int _electric = 0;

// The current Unix time, read through the clock seam.
time_t seam_now() {
    struct timespec ts {};
    seam_clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

u_int64 unfold(u_int32 t32, const time_t *pivot) {
    time_t p = pivot ? *pivot : seam_now();
    return static_cast<u_int64>(ntpcal_ntp_to_ntp(t32, &p));
}

// Days after 1900-01-01 of 65535-01-01: later dates do not fit the
// calendar's year (or its next month does not).
u_int64 calendar_days_limit() {
    static const u_int64 limit = [] {
        struct calendar end {};
        end.year = 65535;
        end.month = 1;
        end.monthday = 1;
        return static_cast<u_int64>(static_cast<int64>(ntpcal_date_to_rd(&end)) - DAY_NTP_STARTS);
    }();
    return limit;
}

// The UTC date and time of day of a 64-bit NTP time; FALSE (and nothing
// set) for a time whose date the calendar cannot hold.
bool date_of(struct calendar *cal, u_int64 t) {
    u_int64 days = t / SECSPERDAY;
    if (days >= calendar_days_limit()) return false;
    u_int32 secs = static_cast<u_int32>(t % SECSPERDAY);
    std::memset(cal, 0, sizeof(*cal));
    ntpcal_rd_to_date(cal, static_cast<int32>(static_cast<int64>(days) + DAY_NTP_STARTS));
    cal->hour = static_cast<u_char>(secs / 3600);
    cal->minute = static_cast<u_char>(secs / 60 % 60);
    cal->second = static_cast<u_char>(secs % 60);
    return true;
}

// The 64-bit NTP time of a date and time of day.
u_int64 time_of(const struct calendar *cal) {
    int64 days = static_cast<int64>(ntpcal_date_to_rd(cal)) - DAY_NTP_STARTS;
    return static_cast<u_int64>(days * SECSPERDAY + cal->hour * 3600 + cal->minute * 60 +
                                cal->second);
}

// 00:00:00 of the first day of the month that holds t, shifted by
// 'months' months (-1 the previous, +1 the next); UNSET when the date of t
// does not fit the calendar (callers check it with date_of first).
u_int64 month_start(u_int64 t, int months) {
    struct calendar cal;
    if (!date_of(&cal, t)) return UNSET;
    int m = cal.month - 1 + months;
    int y = cal.year;
    while (m < 0) {
        m += 12;
        --y;
    }
    while (m > 11) {
        m -= 12;
        ++y;
    }
    cal.year = static_cast<u_short>(y);
    cal.month = static_cast<u_char>(m + 1);
    cal.monthday = 1;
    cal.hour = cal.minute = cal.second = 0;
    return time_of(&cal);
}

// Is x in [lo, hi) on the 32-bit circle?
bool betweenu32(u_int32 lo, u_int32 x, u_int32 hi) {
    if (lo <= hi) return lo <= x && x < hi;
    return lo <= x || x < hi;
}

void reset_times(leap_table_t *pt) {
    pt->head.ebase = UNSET;
    pt->head.stime = UNSET;
    pt->head.ttime = UNSET;
    pt->head.dtime = UNSET;
}

// Put an entry first, dropping the oldest one of a full table.
int add_range(leap_table_t *pt, const leap_info_t *pi) {
    if (pt->head.size >= MAX_HIST) {
        pt->head.size = MAX_HIST - 1;
        pt->head.base_tai = pt->info[pt->head.size].taiof;
    }
    std::memmove(&pt->info[1], &pt->info[0], pt->head.size * sizeof(pt->info[0]));
    pt->info[0] = *pi;
    pt->head.size++;
    reset_times(pt);
    return TRUE;
}

// The window (frame) around t: the last transition passed and the next one.
void reload_limits(leap_table_t *pt, u_int64 t) {
    int idx = 0;
    while (idx < pt->head.size && t < pt->info[idx].ttime) ++idx;

    if (idx >= pt->head.size) {
        pt->head.ebase = 0;
        pt->head.this_tai = pt->head.base_tai;
    } else {
        pt->head.ebase = pt->info[idx].ttime;
        pt->head.this_tai = pt->info[idx].taiof;
    }
    if (--idx >= 0) {
        const leap_info_t &next = pt->info[idx];
        pt->head.next_tai = next.taiof;
        pt->head.dynls = next.dynls;
        pt->head.ttime = next.ttime;
        pt->head.dtime = next.ttime;
        if (!_electric)
            pt->head.dtime += static_cast<int64>(pt->head.next_tai - pt->head.this_tai);
        pt->head.stime = next.ttime - next.stime;
    } else {
        pt->head.ttime = UNSET;
        pt->head.stime = UNSET;
        pt->head.dtime = UNSET;
        pt->head.next_tai = pt->head.this_tai;
        pt->head.dynls = 0;
    }
}

// An entry from a file or from Autokey.
int leapsec_raw(leap_table_t *pt, u_int64 ttime, int taiof, int dynls) {
    if (pt->head.size && ttime <= pt->info[0].ttime) {
        errno = ERANGE;
        return FALSE;
    }
    struct calendar cal;
    if (!date_of(&cal, ttime)) {
        errno = EILSEQ;  // a time no calendar date holds: a bad line
        return FALSE;
    }
    if (cal.monthday != 1 || cal.hour || cal.minute || cal.second) {
        errno = EINVAL;
        return FALSE;
    }
    leap_info_t li{};
    li.ttime = ttime;
    li.stime = static_cast<u_int32>(ttime - month_start(ttime, -1));
    li.taiof = static_cast<int16_t>(taiof);
    li.dynls = static_cast<u_char>(dynls != 0);
    return add_range(pt, &li);
}

// A dynamic entry: a leap second at the end of the month that holds now.
int leapsec_add(leap_table_t *pt, u_int64 now, int insert) {
    if (now < pt->head.expire || (pt->head.size && now <= pt->info[0].ttime)) {
        errno = ERANGE;
        return FALSE;
    }
    struct calendar cal;
    if (!date_of(&cal, now)) {
        errno = ERANGE;
        return FALSE;
    }
    if (cal.monthday == 1 && cal.hour == 0) {
        errno = EINVAL;
        return FALSE;
    }
    u_int64 start = month_start(now, 0);
    leap_info_t li{};
    li.ttime = month_start(now, 1);
    li.stime = static_cast<u_int32>(li.ttime - start);
    int base = pt->head.size ? pt->info[0].taiof : pt->head.base_tai;
    li.taiof = static_cast<int16_t>(base + (insert ? 1 : -1));
    li.dynls = 1;
    return add_range(pt, &li);
}

// One line of the leap file: at most LINE_SIZE - 1 characters are kept,
// the rest of a longer line is dropped. 'cut' gets the first dropped
// character (or 0). FALSE at the end of the input with nothing read.
bool get_line(leapsec_reader func, void *farg, char *buf, size_t *kept, int *cut) {
    size_t n = 0;
    bool any = false;
    int ch;
    *cut = 0;
    while ((ch = func(farg)) != EOF) {
        any = true;
        if (ch == '\n') break;
        if (n < LINE_SIZE - 1)
            buf[n++] = static_cast<char>(ch);
        else if (!*cut)
            *cut = ch;
    }
    *kept = n;
    while (n > 0 && std::isspace(static_cast<unsigned char>(buf[n - 1]))) --n;
    buf[n] = '\0';
    return any;
}

// The text after a number may be the end of the line, a comment or white
// space. At the cut of an over-long line the first dropped character
// stands for the end, so a number that the cut shortened is refused.
bool good_follower(const char *p, const char *cut_at, int cut) {
    if (p == cut_at && cut) return cut == '#' || std::isspace(static_cast<unsigned char>(cut));
    return *p == '\0' || *p == '#' || std::isspace(static_cast<unsigned char>(*p));
}

// A decimal number after optional white space and an optional sign.
// FALSE without digits, on 64-bit overflow or with bad text after it.
bool parsefail_or_number(const char *&cp, const char *cut_at, int cut, u_int64 *value,
                         bool *neg) {
    while (*cp && std::isspace(static_cast<unsigned char>(*cp))) ++cp;
    *neg = false;
    if (*cp == '-' || *cp == '+') *neg = (*cp++ == '-');
    u_int64 v = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*cp))) {
        u_int64 d = static_cast<u_int64>(*cp++ - '0');
        if (v > (UNSET - d) / 10) return false;
        v = v * 10 + d;
        ++digits;
    }
    if (!digits || !good_follower(cp, cut_at, cut)) return false;
    *value = *neg ? (~v + 1) : v;
    return true;
}

struct stdio_reader {
    static int get(void *arg) { return std::getc(static_cast<FILE *>(arg)); }
};

}  // namespace

leap_table_t *leapsec_get_table(int alternate) {
    leap_table_t *p1 = _lptr;
    if (!alternate) return p1;
    leap_table_t *p2 = (p1 == &_ltab[0]) ? &_ltab[1] : &_ltab[0];
    *p2 = *p1;
    return p2;
}

int leapsec_set_table(leap_table_t *pt) {
    if (pt != &_ltab[0] && pt != &_ltab[1]) return FALSE;
    _lptr = pt;
    return TRUE;
}

int leapsec_electric(int on) {
    int prev = _electric;
    if (on < 0) return prev;
    _electric = (on != 0);
    if (_electric != prev && _lptr) reset_times(_lptr);
    return prev;
}

void leapsec_clear(leap_table_t *pt) {
    std::memset(&pt->lsig, 0, sizeof(pt->lsig));
    std::memset(&pt->head, 0, sizeof(pt->head));
    reset_times(pt);
}

int leapsec_load(leap_table_t *pt, leapsec_reader func, void *farg, int use_build_limit) {
    leapsec_clear(pt);

    u_int64 limit = 0;
    struct calendar build;
    if (use_build_limit && ntpcal_get_build_date(&build)) limit = time_of(&build);

    char line[LINE_SIZE];
    size_t kept;
    int cut;
    while (get_line(func, farg, line, &kept, &cut)) {
        const char *cut_at = line + kept;  // only reached when nothing was trimmed
        const char *cp = line;
        u_int64 value;
        bool neg;
        if (line[0] == '#') {
            if (line[1] != '@' && line[1] != '$') continue;  // a comment
            cp = line + 2;
            if (!parsefail_or_number(cp, cut_at, cut, &value, &neg)) goto fail_bad;
            if (line[1] == '@') {
                pt->head.expire = value;
                pt->lsig.etime = static_cast<u_int32>(value);
            } else {
                pt->head.update = value;
            }
        } else if (std::isdigit(static_cast<unsigned char>(line[0]))) {
            u_int64 ttime;
            if (!parsefail_or_number(cp, cut_at, cut, &ttime, &neg)) goto fail_bad;
            if (!parsefail_or_number(cp, cut_at, cut, &value, &neg)) goto fail_bad;
            int64 taiof = static_cast<int64>(value);
            if (taiof < -32768 || taiof > 32767) goto fail_bad;
            if (ttime < limit) {
                pt->head.base_tai = static_cast<int16_t>(taiof);
            } else if (!leapsec_raw(pt, ttime, static_cast<int>(taiof), FALSE)) {
                int err = errno;
                leapsec_clear(pt);
                errno = err;
                return FALSE;
            }
            pt->lsig.ttime = static_cast<u_int32>(ttime);
            pt->lsig.taiof = static_cast<int16_t>(taiof);
        }
        // Anything else (an empty line included) is ignored.
    }
    return TRUE;

fail_bad:
    leapsec_clear(pt);
    errno = EILSEQ;
    return FALSE;
}

int leapsec_load_file(FILE *fp, int use_build_limit) {
    leap_table_t *pt = leapsec_get_table(TRUE);
    if (!leapsec_load(pt, stdio_reader::get, fp, use_build_limit)) return FALSE;
    return leapsec_set_table(pt);
}

int leapsec_query(leap_result_t *qr, u_int32 ts32, const time_t *pivot) {
    u_int64 ts64 = unfold(ts32, pivot);
    std::memset(qr, 0, sizeof(*qr));
    leap_table_t *pt = leapsec_get_table(FALSE);
    int fired = FALSE;

    if (ts64 < pt->head.ebase) {
        reload_limits(pt, ts64);
    } else if (ts64 >= pt->head.dtime) {
        int16_t warped = static_cast<int16_t>(static_cast<u_int32>(pt->head.ttime) -
                                              static_cast<u_int32>(pt->head.dtime));
        u_int64 last = pt->head.ttime;
        u_int64 target = ts64 + static_cast<int64>(warped);
        reload_limits(pt, target);
        fired = (pt->head.ebase == last);
        if (fired) {
            ts64 = target;
            ts32 = static_cast<u_int32>(target);
            qr->warped = warped;
        }
    }

    qr->tai_offs = pt->head.this_tai;
    if (ts64 < pt->head.stime) return fired;

    qr->tai_diff = static_cast<int16_t>(pt->head.next_tai - pt->head.this_tai);
    qr->ttime = pt->head.ttime;
    u_int32 due32 = static_cast<u_int32>(pt->head.dtime);
    qr->ddist = due32 - ts32;
    qr->dynamic = pt->head.dynls;
    qr->proximity = LSPROX_SCHEDULE;
    if (betweenu32(due32 - SECSPERDAY, ts32, due32)) {
        qr->proximity = LSPROX_ANNOUNCE;
        if (betweenu32(due32 - 10, ts32, due32)) qr->proximity = LSPROX_ALERT;
    }
    return fired;
}

void leapsec_reset_frame(void) { reset_times(leapsec_get_table(FALSE)); }

void leapsec_getsig(leap_signature_t *psig) { *psig = leapsec_get_table(FALSE)->lsig; }

int leapsec_expired(u_int32 when, const time_t *pivot) {
    return unfold(when, pivot) >= leapsec_get_table(FALSE)->head.expire;
}

int32 leapsec_daystolive(u_int32 when, const time_t *pivot) {
    int64 diff =
        static_cast<int64>(leapsec_get_table(FALSE)->head.expire - unfold(when, pivot));
    int64 days = diff / SECSPERDAY;
    if (diff % SECSPERDAY < 0) --days;  // round down
    return static_cast<int32>(days);
}

int leapsec_add_fix(int total, u_int32 ttime, u_int32 etime, const time_t *pivot) {
    time_t p = pivot ? *pivot : seam_now();
    u_int64 tt64 = unfold(ttime, &p);
    u_int64 et64 = unfold(etime, &p);
    leap_table_t *pt = leapsec_get_table(TRUE);
    if (et64 <= pt->head.expire || !leapsec_raw(pt, tt64, total, FALSE)) return FALSE;
    pt->lsig.etime = etime;
    pt->lsig.ttime = ttime;
    pt->lsig.taiof = static_cast<int16_t>(total);
    pt->head.expire = et64;
    return leapsec_set_table(pt);
}

int leapsec_add_dyn(int insert, u_int32 ntp_now, const time_t *pivot) {
    u_int64 now64 = unfold(ntp_now, pivot);
    leap_table_t *pt = leapsec_get_table(TRUE);
    return leapsec_add(pt, now64, insert) && leapsec_set_table(pt);
}

void leapsec_reset(void) {
    _ltab[0] = _ltab[1] = empty_table();
    _lptr = &_ltab[0];
    _electric = 0;
}
