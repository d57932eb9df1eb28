// Numbers, times and reference ids as text (see numtoa.h).
#include "numtoa.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cmn_assert.h"
#include "stringbuf.h"

static char *ring_buffer()
{
    char *buf;
    LIB_GETBUF(buf);
    return buf;
}

// Round the digit string at [0, last] up by one unit of its last digit.
static void round_up(u_char *digits, int last)
{
    for (int i = last; i >= 0; i--) {
        if (++digits[i] < 10)
            return;
        digits[i] = 0;
    }
}

// The decimal digits of v, right-aligned in digits[0, width).
static void integer_digits(u_char *digits, int width, u_int32 v)
{
    for (int i = width - 1; v != 0 && i >= 0; i--) {
        digits[i] = static_cast<u_char>(v % 10);
        v /= 10;
    }
}

// How many fraction digits to show: ndec (none when negative), three more
// for milliseconds, at most max_frac; and the point, after int_digits
// digits, three further right for milliseconds.
struct frac_layout {
    int count, point;
};
static frac_layout layout_fraction(short ndec, int msec, int int_digits, int max_frac)
{
    frac_layout f{(ndec < 0) ? 0 : ndec, int_digits};
    if (msec) {
        f.count += 3;
        f.point += 3;
    }
    if (f.count > max_frac)
        f.count = max_frac;
    return f;
}

// Digits [0, end) with the point before position point; leading zeros
// dropped down to one digit before the point.
static char *emit_digits(const u_char *digits, int point, int end, int neg)
{
    char *buf = ring_buffer();
    char *bp = buf;
    int start = 0;
    while (start < point - 1 && digits[start] == 0)
        start++;
    if (neg)
        *bp++ = '-';
    for (int i = start; i < end; i++) {
        if (i == point)
            *bp++ = '.';
        *bp++ = static_cast<char>('0' + digits[i]);
    }
    *bp = '\0';
    return buf;
}

char *dolfptoa(u_int32 fpi, u_int32 fpv, int neg, short ndec, int msec)
{
    constexpr int kPoint = 10;  // integer digits in [0, 10)
    constexpr int kMaxFrac = 14;
    u_char digits[kPoint + kMaxFrac] = {};

    integer_digits(digits, kPoint, fpi);
    const auto [count, point] = layout_fraction(ndec, msec, kPoint, kMaxFrac);

    int produced = 0;
    while (produced < count && fpv != 0) {
        const u_int64 t = static_cast<u_int64>(fpv) * 10;
        digits[kPoint + produced++] = static_cast<u_char>(t >> 32);
        fpv = static_cast<u_int32>(t);
    }
    if (produced == count && (fpv & 0x80000000u))
        round_up(digits, kPoint + count - 1);

    return emit_digits(digits, point, kPoint + count, neg);
}

// Magnitude of a two's complement l_fp.
static int lfp_magnitude(u_int32 *fpi, u_int32 *fpf)
{
    if ((*fpi & 0x80000000u) == 0)
        return 0;
    const u_int64 v = ~((static_cast<u_int64>(*fpi) << 32) | *fpf) + 1;
    *fpi = static_cast<u_int32>(v >> 32);
    *fpf = static_cast<u_int32>(v);
    return 1;
}

char *mfptoa(u_int32 fpi, u_int32 fpf, short ndec)
{
    const int neg = lfp_magnitude(&fpi, &fpf);
    return dolfptoa(fpi, fpf, neg, ndec, 0);
}

char *mfptoms(u_int32 fpi, u_int32 fpf, short ndec)
{
    const int neg = lfp_magnitude(&fpi, &fpf);
    return dolfptoa(fpi, fpf, neg, ndec, 1);
}

char *dofptoa(u_fp fpv, int neg, short ndec, int msec)
{
    constexpr int kPoint = 5; // integer digits in [0, 5)
    constexpr int kMaxFrac = 6;
    u_char digits[kPoint + 7] = {};

    integer_digits(digits, kPoint, fpv >> 16);
    const auto [count, point] = layout_fraction(ndec, msec, kPoint, kMaxFrac);

    u_int32 frac = fpv & 0xffffu;
    for (int i = 0; i < count; i++) {
        frac *= 10;
        digits[kPoint + i] = static_cast<u_char>(frac >> 16);
        frac &= 0xffffu;
    }
    if (frac & 0x8000u)
        round_up(digits, kPoint + count - 1);

    return emit_digits(digits, point, kPoint + count, neg);
}

char *fptoa(s_fp fpv, short ndec)
{
    if (fpv < 0)
        return dofptoa(0u - static_cast<u_int32>(fpv), 1, ndec, 0);
    return dofptoa(static_cast<u_int32>(fpv), 0, ndec, 0);
}

char *format_time_fraction(int64_t secs, long frac, int prec)
{
    REQUIRE(prec != 0);

    const bool want_unsigned = prec < 0;
    const int digits = want_unsigned ? -prec : prec;
    long fraclimit = 1;
    for (int i = 0; i < digits; i++) {
        if (fraclimit > LONG_MAX / 10)
            cmn_assertion_failed(__FILE__, __LINE__, CMN_ASSERTIONTYPE_REQUIRE,
                                 "fraclimit < fraclimit * 10");
        fraclimit *= 10;
    }

    // Whole multiples of 10^p move into the seconds (floor division).
    if (frac < 0 || frac >= fraclimit) {
        long q = frac / fraclimit;
        long r = frac % fraclimit;
        if (r < 0) {
            r += fraclimit;
            q--;
        }
        secs += q;
        frac = r;
    }

    // At most 18 fraction digits pass the check above (10^p fits a long).
    const int width = digits < 18 ? digits : 18;
    char *buf = ring_buffer();
    if (want_unsigned || secs >= 0) {
        snprintf(buf, LIB_BUFLENGTH, "%lu.%0*ld", static_cast<unsigned long>(secs),
                 width, frac);
    } else {
        u_int64 mag;
        if (frac != 0) {
            mag = static_cast<u_int64>(-(secs + 1));
            frac = fraclimit - frac;
        } else {
            mag = 0 - static_cast<u_int64>(secs);
        }
        snprintf(buf, LIB_BUFLENGTH, "-%lu.%0*ld", static_cast<unsigned long>(mag),
                 width, frac);
    }
    return buf;
}

char *numtoa(u_int32 num)
{
    const u_int32 v = ntohl(num);
    char *buf = ring_buffer();
    snprintf(buf, LIB_BUFLENGTH, "%lu.%lu.%lu.%lu",
             static_cast<unsigned long>((v >> 24) & 0xff),
             static_cast<unsigned long>((v >> 16) & 0xff),
             static_cast<unsigned long>((v >> 8) & 0xff),
             static_cast<unsigned long>(v & 0xff));
    return buf;
}

char *refid_str(u_int32 refid, int stratum)
{
    if (stratum > 1)
        return numtoa(refid);

    u_char octets[4];
    std::memcpy(octets, &refid, 4); // network order: first character first
    char *buf = ring_buffer();
    char *bp = buf;
    *bp++ = '.';
    // what a server sends reaches logs, statistics files and query texts:
    // an octet that is no printable ASCII character is shown as '.'
    for (int i = 0; i < 4 && octets[i] != 0; i++)
        *bp++ = octets[i] < 0x20 || octets[i] > 0x7e ? '.' : static_cast<char>(octets[i]);
    *bp++ = '.';
    *bp = '\0';
    return buf;
}

static const char *const mode_names[] = {
    "unspec", "sym_active", "sym_passive", "client", "server",
    "broadcast", "control", "private", "bclient",
};

const char *modetoa(int mode)
{
    if (mode >= 0 && mode < static_cast<int>(COUNTOF(mode_names)))
        return mode_names[mode];
    char *buf = ring_buffer();
    snprintf(buf, LIB_BUFLENGTH, "mode#%d", mode);
    return buf;
}
