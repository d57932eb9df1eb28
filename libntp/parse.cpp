// Text to numbers and times (see parse.h).
#include "parse.h"

#include <cctype>
#include <cstdint>

#include "cmn_assert.h"

// Converts text to 32-bit integers and to 64-bit fixed-point times. atoint() and atouint() share
// one decimal reader and differ in the limit they pass; hextoint() and octtoint() shift digits in
// and test the top bits first. atolfp() builds seconds and a binary fraction from decimal text.
// mstolfp() does no arithmetic of its own: it moves the decimal point in a local copy and hands
// that to atolfp(). Results are stored after the last check has passed.
static bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast matters: isspace() is undefined for negative values, which a plain char above 127 may
// have.
static bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
static bool at_end_or_blank(char c) { return c == '\0' || is_blank(c); }

// The terminating zero also gives -1, so callers stop there without a separate end test.
static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decimal digits only, value at most limit.
static bool decimal_u32(const char *cp, uint64_t limit, uint64_t *out)
{
    // Makes a lone "-" fail in atoint(), which has already skipped the sign.
    if (*cp == '\0')
        return false;
    uint64_t u = 0;
    for (; *cp != '\0'; cp++) {
        if (!is_digit(*cp))
            return false;
        // u is at most limit here, so the product stays far below 64 bits and the test that
        // follows sees the true value.
        u = u * 10 + static_cast<uint64_t>(*cp - '0');
        if (u > limit)
            return false;
    }
    *out = u;
    return true;
}

int atoint(const char *str, long *ival)
{
    bool neg = false;
    if (*str == '-') {
        neg = true;
        str++;
    }
    uint64_t u;
    // The negative side reaches one further: "-2147483648" passes, "2147483648" fails.
    if (!decimal_u32(str, neg ? 2147483648u : 2147483647u, &u))
        return 0;
    *ival = neg ? -static_cast<long>(u) : static_cast<long>(u);
    return 1;
}

int atouint(const char *str, unsigned long *uval)
{
    uint64_t u;
    if (!decimal_u32(str, 4294967295u, &u))
        return 0;
    *uval = static_cast<unsigned long>(u);
    return 1;
}

int hextoint(const char *str, unsigned long *uval)
{
    if (*str == '\0')
        return 0;
    u_int32 u = 0;
    for (; *str != '\0'; str++) {
        const int d = hexval(*str);
        // A set top digit would be shifted out. "ffffffff" passes because u is 0x0fffffff before
        // its last digit; a ninth digit fails. Leading zeros are unlimited.
        if (d < 0 || (u & 0xf0000000u) != 0)
            return 0;
        u = (u << 4) | static_cast<u_int32>(d);
    }
    *uval = u;
    return 1;
}

int octtoint(const char *str, unsigned long *uval)
{
    if (*str == '\0')
        return 0;
    u_int32 u = 0;
    for (; *str != '\0'; str++) {
        // Three bits must be free before the shift: 37777777777 is the largest value accepted.
        if (*str < '0' || *str > '7' || (u & 0xe0000000u) != 0)
            return 0;
        u = (u << 3) | static_cast<u_int32>(*str - '0');
    }
    *uval = u;
    return 1;
}

// Indexed by the number of fraction digits, 1 to 9; entry 0 is not used as a divisor.
static const u_int32 ten_to_the_n[10] = {
    0, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
};

int atolfp(const char *str, l_fp *lfp)
{
    REQUIRE(str != 0L);

    const char *cp = str;
    while (is_blank(*cp))
        cp++;
    bool neg = false;
    if (*cp == '-') {
        neg = true;
        cp++;
    }
    if (*cp == '+')
        cp++;
    if (*cp != '.' && !is_digit(*cp))
        return 0;

    // Integer part; anything beyond 32 bits fails (kept from overflowing).
    uint64_t dec_i = 0;
    for (; is_digit(*cp); cp++) {
        // Stops growing once too large, while the loop still consumes the digits.
        if (dec_i <= 0xffffffffu)
            dec_i = dec_i * 10 + static_cast<uint64_t>(*cp - '0');
    }
    if (dec_i > 0xffffffffu)
        return 0;

    u_int32 dec_f = 0;
    int ndig = 0;
    if (!at_end_or_blank(*cp)) {
        if (*cp != '.')
            return 0;
        cp++;
        for (; is_digit(*cp); cp++) {
            // Nine digits keep dec_f within 32 bits; later ones are skipped without rounding.
            if (ndig < 9) {
                dec_f = dec_f * 10 + static_cast<u_int32>(*cp - '0');
                ndig++;
            }
        }
        if (!at_end_or_blank(*cp))
            return 0;
    }

    // Binary fraction of dec_f / 10^ndig by long division, rounded.
    u_int32 frac = 0;
    if (ndig > 0) {
        const uint64_t ten = ten_to_the_n[ndig];
        uint64_t rem = dec_f;
        // Each round yields one bit, highest first. For ".5", rem goes from 5 to 10, reaches ten,
        // and sets bit 31: 0x80000000.
        for (int bit = 31; bit >= 0; bit--) {
            rem <<= 1;
            if (rem >= ten) {
                rem -= ten;
                frac |= 1u << bit;
            }
        }
        // Cannot wrap: even .999999999 lies about four units below 2^32.
        if (rem * 2 > ten)
            frac++;
    }

    uint64_t v = (dec_i << 32) | frac;
    if (neg) {
        if (v > (uint64_t{1} << 63))
            return 0; // below -2147483648 s
        // Two's complement over both words: "-0.5" becomes 0xffffffff80000000, that is -1 s plus
        // one half.
        v = ~v + 1;
    }
    *lfp = u64_to_lfp(v);
    return 1;
}

int hextolfp(const char *str, l_fp *lfp)
{
    const char *cp = str;
    while (is_blank(*cp))
        cp++;

    u_int32 words[2] = {0, 0};
    for (int w = 0; w < 2; w++) {
        if (w == 1 && *cp == '.')
            cp++;
        for (int i = 0; i < 8; i++, cp++) {
            const int d = hexval(*cp);
            if (d < 0)
                return 0;
            words[w] = (words[w] << 4) | static_cast<u_int32>(d);
        }
    }
    if (!at_end_or_blank(*cp))
        return 0;
    lfp->l_ui = words[0];
    lfp->l_uf = words[1];
    return 1;
}

int mstolfp(const char *str, l_fp *lfp)
{
    char buf[100]; // 99 characters and the terminating zero
    char *bp = buf;
    char *const blim = buf + sizeof(buf) - 1;
    auto put = [&](char c) {
        if (bp >= blim)
            return false;
        *bp++ = c;
        return true;
    };

    const char *cp = str;
    while (is_blank(*cp))
        cp++;
    if (*cp == '-' && !put(*cp++))
        return 0;
    if (*cp != '.' && !is_digit(*cp))
        return 0;

    // The last three integer digits become the first three decimals.
    const char *dstart = cp;
    while (is_digit(*cp))
        cp++;
    const long ndig = cp - dstart;
    const char *dp = dstart;
    // "1234.5" becomes "1.2345"; "5" becomes "0.005", with two padding zeros.
    if (ndig < 4) {
        if (!put('0'))
            return 0;
    } else {
        for (; dp < cp - 3; dp++)
            if (!put(*dp))
                return 0;
    }
    if (!put('.'))
        return 0;
    for (long z = ndig; z < 3; z++)
        if (!put('0'))
            return 0;
    for (; dp < cp; dp++)
        if (!put(*dp))
            return 0;

    if (*cp == '.') {
        cp++;
        for (; is_digit(*cp); cp++)
            if (!put(*cp))
                return 0;
    }
    if (!at_end_or_blank(*cp))
        return 0;
    *bp = '\0';
    return atolfp(buf, lfp);
}
