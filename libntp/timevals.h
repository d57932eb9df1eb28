// Time values: the 64-bit fixed-point time stamp/interval l_fp, the 16.16
// fixed-point s_fp and u_fp, helpers on struct timeval and struct timespec,
// the exact conversions between those and l_fp, and aligned_ptr.
//
// l_fp holds the seconds word first and the fraction word (units of 2^-32 s)
// second. As a time stamp the seconds count from 1900-01-01 00:00 UTC modulo
// 2^32; as an interval both words form one signed 64-bit two's-complement
// number. All arithmetic below is exactly that of 64-bit two's complement.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ntp_types.h"

struct l_fp {
    union {
        u_int32 l_ui;  // seconds, unsigned view
        int32 l_i;     // seconds, signed view (intervals)
    };
    union {
        u_int32 l_uf;  // fraction, unsigned view
        int32 l_f;
    };
};

typedef int32 s_fp;    // signed 16.16 fixed point
typedef u_int32 u_fp;  // unsigned 16.16 fixed point

// Seconds from 1900-01-01 (NTP epoch) to 1970-01-01 (Unix epoch).
constexpr u_int32 JAN_1970 = 2208988800u;

// ---- l_fp arithmetic (modulo 2^64) ---------------------------------------

inline u_int64 lfp_to_u64(const l_fp &v) { return (static_cast<u_int64>(v.l_ui) << 32) | v.l_uf; }
inline l_fp u64_to_lfp(u_int64 m) {
    l_fp v;
    v.l_ui = static_cast<u_int32>(m >> 32);
    v.l_uf = static_cast<u_int32>(m);
    return v;
}

inline void L_ADD(l_fp *r, const l_fp *a) { *r = u64_to_lfp(lfp_to_u64(*r) + lfp_to_u64(*a)); }
inline void L_SUB(l_fp *r, const l_fp *a) { *r = u64_to_lfp(lfp_to_u64(*r) - lfp_to_u64(*a)); }
inline void L_NEG(l_fp *v) { *v = u64_to_lfp(0 - lfp_to_u64(*v)); }
inline bool L_ISNEG(const l_fp *v) { return (v->l_ui & 0x80000000u) != 0; }
inline void L_ABS(l_fp *v) {
    if (L_ISNEG(v)) L_NEG(v);
}
inline void L_CLR(l_fp *v) { v->l_ui = v->l_uf = 0; }
inline bool L_ISZERO(const l_fp *v) { return v->l_ui == 0 && v->l_uf == 0; }
inline bool L_ISEQU(const l_fp *a, const l_fp *b) { return a->l_ui == b->l_ui && a->l_uf == b->l_uf; }

// Three-way compares: -1, 0, 1. Signed: seconds as int32; unsigned: as u_int32.
inline int lfp_signed_cmp(const l_fp *a, const l_fp *b) {
    int32 as = static_cast<int32>(a->l_ui), bs = static_cast<int32>(b->l_ui);
    if (as != bs) return as < bs ? -1 : 1;
    if (a->l_uf != b->l_uf) return a->l_uf < b->l_uf ? -1 : 1;
    return 0;
}
inline int lfp_unsigned_cmp(const l_fp *a, const l_fp *b) {
    if (a->l_ui != b->l_ui) return a->l_ui < b->l_ui ? -1 : 1;
    if (a->l_uf != b->l_uf) return a->l_uf < b->l_uf ? -1 : 1;
    return 0;
}
inline bool L_ISGT(const l_fp *a, const l_fp *b) { return lfp_signed_cmp(a, b) > 0; }
inline bool L_ISGEQ(const l_fp *a, const l_fp *b) { return lfp_signed_cmp(a, b) >= 0; }
inline bool L_ISGTU(const l_fp *a, const l_fp *b) { return lfp_unsigned_cmp(a, b) > 0; }
inline bool L_ISHIS(const l_fp *a, const l_fp *b) { return lfp_unsigned_cmp(a, b) >= 0; }

// ---- conversions with double -----------------------------------------------

// l_fp (signed interval) to double, exact up to the double's precision.
inline double lfptod(l_fp v) {
    bool neg = L_ISNEG(&v);
    if (neg) L_NEG(&v);
    double d = std::ldexp(static_cast<double>(v.l_uf) + static_cast<double>(v.l_ui) * 4294967296.0, -32);
    return neg ? -d : d;
}

// double to l_fp, truncating the magnitude to 2^-32 s. The representable
// range is [-2^31, 2^32) s (negative intervals, or unsigned time stamps);
// values outside it saturate: above to 0xFFFFFFFF.FFFFFFFF, below to
// 0x80000000.00000000; NaN gives 0.
inline l_fp dtolfp(double d) {
    if (std::isnan(d)) return u64_to_lfp(0);
    if (d >= 4294967296.0) return u64_to_lfp(~u_int64(0));
    if (d < -2147483648.0) return u64_to_lfp(u_int64(1) << 63);
    bool neg = d < 0;
    u_int64 m = static_cast<u_int64>(std::ldexp(neg ? -d : d, 32));
    return u64_to_lfp(neg ? 0 - m : m);
}

inline void LFPTOD(const l_fp *r, double &d) { d = lfptod(*r); }
inline void DTOLFP(double d, l_fp *r) { *r = dtolfp(d); }

// s_fp / u_fp from double: times 65536 truncated towards zero; out-of-range
// values saturate at the type's limits, NaN gives 0.
inline s_fp DTOFP(double d) {
    double v = d * 65536.0;
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<s_fp>(v);
}
inline u_fp DTOUFP(double d) {
    double v = d * 65536.0;
    if (std::isnan(v) || v <= 0.0) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<u_fp>(v);
}
inline double FPTOD(s_fp v) { return static_cast<double>(v) / 65536.0; }
inline double UFPTOD(u_fp v) { return static_cast<double>(v) / 65536.0; }

// ---- network byte order (each word on its own) -----------------------------

void HTONL_FP(const l_fp *host, l_fp *net);
void NTOHL_FP(const l_fp *net, l_fp *host);

// ---- struct timeval (microseconds) -----------------------------------------

constexpr long MICROSECONDS = 1000000;
constexpr long NANOSECONDS = 1000000000;

// Normalised: 0 <= tv_usec < 1000000, the seconds carry the sign.
inline struct timeval normalize_tval(struct timeval x) {
    if (x.tv_usec < -3 * MICROSECONDS || x.tv_usec > 3 * MICROSECONDS) {
        x.tv_sec += x.tv_usec / MICROSECONDS;
        x.tv_usec %= MICROSECONDS;
    }
    while (x.tv_usec < 0) {
        x.tv_usec += MICROSECONDS;
        x.tv_sec--;
    }
    while (x.tv_usec >= MICROSECONDS) {
        x.tv_usec -= MICROSECONDS;
        x.tv_sec++;
    }
    return x;
}
inline struct timeval add_tval(struct timeval a, struct timeval b) {
    a.tv_sec += b.tv_sec;
    a.tv_usec += b.tv_usec;
    return normalize_tval(a);
}
inline struct timeval add_tval_us(struct timeval a, long us) {
    a.tv_usec += us;
    return normalize_tval(a);
}
inline struct timeval sub_tval(struct timeval a, struct timeval b) {
    a.tv_sec -= b.tv_sec;
    a.tv_usec -= b.tv_usec;
    return normalize_tval(a);
}
inline struct timeval sub_tval_us(struct timeval a, long us) {
    a.tv_usec -= us;
    return normalize_tval(a);
}
inline struct timeval neg_tval(struct timeval a) {
    a.tv_sec = -a.tv_sec;
    a.tv_usec = -a.tv_usec;
    return normalize_tval(a);
}
inline struct timeval abs_tval(struct timeval a) {
    a = normalize_tval(a);
    if (a.tv_sec < 0) {
        if (a.tv_usec != 0) {
            a.tv_sec = -a.tv_sec - 1;
            a.tv_usec = MICROSECONDS - a.tv_usec;
        } else {
            a.tv_sec = -a.tv_sec;
        }
    }
    return a;
}
inline int cmp_tval(struct timeval a, struct timeval b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
    return 0;
}
inline int cmp_tval_denorm(struct timeval a, struct timeval b) {
    return cmp_tval(normalize_tval(a), normalize_tval(b));
}
inline int test_tval(struct timeval a) {
    if (a.tv_sec != 0) return a.tv_sec < 0 ? -1 : 1;
    return a.tv_usec > 0 ? 1 : 0;
}
inline int test_tval_denorm(struct timeval a) { return test_tval(normalize_tval(a)); }

// Signed decimal seconds with 6 decimals, in a ring buffer.
const char *tvaltoa(struct timeval x);

// Interval conversions; fractions round to the nearest unit, halves up.
inline l_fp tval_intv_to_lfp(struct timeval x) {
    x = normalize_tval(x);
    l_fp y;
    y.l_uf = static_cast<u_int32>(((static_cast<u_int64>(x.tv_usec) << 32) + MICROSECONDS / 2) /
                                  MICROSECONDS);
    y.l_ui = static_cast<u_int32>(static_cast<u_int64>(x.tv_sec));
    return y;
}
inline l_fp tval_stamp_to_lfp(struct timeval x) {
    l_fp y = tval_intv_to_lfp(x);
    y.l_ui += JAN_1970;
    return y;
}
inline long lfp_frac_to_us(u_int32 f) {
    return static_cast<long>((static_cast<u_int64>(f) * MICROSECONDS + 0x80000000u) >> 32);
}
inline struct timeval lfp_intv_to_tval(l_fp x) {
    bool neg = L_ISNEG(&x);
    if (neg) L_NEG(&x);
    struct timeval out;
    // The magnitude's seconds word taken unsigned: 0x80000000 is 2^31 s.
    out.tv_sec = static_cast<time_t>(x.l_ui);
    out.tv_usec = lfp_frac_to_us(x.l_uf);
    if (neg) {
        out.tv_sec = -out.tv_sec;
        out.tv_usec = -out.tv_usec;
    }
    return normalize_tval(out);
}
inline struct timeval lfp_uintv_to_tval(l_fp x) {
    struct timeval out;
    out.tv_sec = static_cast<time_t>(x.l_ui);
    out.tv_usec = lfp_frac_to_us(x.l_uf);
    return normalize_tval(out);
}
// The time stamp placed in the 2^32-second window around the pivot (Unix
// seconds; null for the current time).
struct timeval lfp_stamp_to_tval(l_fp x, const time_t *pivot);

// ---- struct timespec (nanoseconds) -----------------------------------------

inline struct timespec normalize_tspec(struct timespec x) {
    if (x.tv_nsec < -3 * NANOSECONDS || x.tv_nsec > 3 * NANOSECONDS) {
        x.tv_sec += x.tv_nsec / NANOSECONDS;
        x.tv_nsec %= NANOSECONDS;
    }
    while (x.tv_nsec < 0) {
        x.tv_nsec += NANOSECONDS;
        x.tv_sec--;
    }
    while (x.tv_nsec >= NANOSECONDS) {
        x.tv_nsec -= NANOSECONDS;
        x.tv_sec++;
    }
    return x;
}
inline struct timespec add_tspec(struct timespec a, struct timespec b) {
    a.tv_sec += b.tv_sec;
    a.tv_nsec += b.tv_nsec;
    return normalize_tspec(a);
}
inline struct timespec add_tspec_ns(struct timespec a, long ns) {
    a.tv_nsec += ns;
    return normalize_tspec(a);
}
inline struct timespec sub_tspec(struct timespec a, struct timespec b) {
    a.tv_sec -= b.tv_sec;
    a.tv_nsec -= b.tv_nsec;
    return normalize_tspec(a);
}
inline struct timespec sub_tspec_ns(struct timespec a, long ns) {
    a.tv_nsec -= ns;
    return normalize_tspec(a);
}
inline struct timespec neg_tspec(struct timespec a) {
    a.tv_sec = -a.tv_sec;
    a.tv_nsec = -a.tv_nsec;
    return normalize_tspec(a);
}
inline struct timespec abs_tspec(struct timespec a) {
    a = normalize_tspec(a);
    if (a.tv_sec < 0) {
        if (a.tv_nsec != 0) {
            a.tv_sec = -a.tv_sec - 1;
            a.tv_nsec = NANOSECONDS - a.tv_nsec;
        } else {
            a.tv_sec = -a.tv_sec;
        }
    }
    return a;
}
inline int cmp_tspec(struct timespec a, struct timespec b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
    return 0;
}
inline int cmp_tspec_denorm(struct timespec a, struct timespec b) {
    return cmp_tspec(normalize_tspec(a), normalize_tspec(b));
}
inline int test_tspec(struct timespec a) {
    if (a.tv_sec != 0) return a.tv_sec < 0 ? -1 : 1;
    return a.tv_nsec > 0 ? 1 : 0;
}
inline int test_tspec_denorm(struct timespec a) { return test_tspec(normalize_tspec(a)); }

// Signed decimal seconds with 9 decimals, in a ring buffer.
const char *tspectoa(struct timespec x);

inline l_fp tspec_intv_to_lfp(struct timespec x) {
    x = normalize_tspec(x);
    l_fp y;
    y.l_uf = static_cast<u_int32>(((static_cast<u_int64>(x.tv_nsec) << 32) + NANOSECONDS / 2) /
                                  NANOSECONDS);
    y.l_ui = static_cast<u_int32>(static_cast<u_int64>(x.tv_sec));
    return y;
}
inline l_fp tspec_stamp_to_lfp(struct timespec x) {
    l_fp y = tspec_intv_to_lfp(x);
    y.l_ui += JAN_1970;
    return y;
}
inline long lfp_frac_to_ns(u_int32 f) {
    return static_cast<long>((static_cast<u_int64>(f) * NANOSECONDS + 0x80000000u) >> 32);
}
inline struct timespec lfp_intv_to_tspec(l_fp x) {
    bool neg = L_ISNEG(&x);
    if (neg) L_NEG(&x);
    struct timespec out;
    out.tv_sec = static_cast<time_t>(x.l_ui);
    out.tv_nsec = lfp_frac_to_ns(x.l_uf);
    if (neg) {
        out.tv_sec = -out.tv_sec;
        out.tv_nsec = -out.tv_nsec;
    }
    return normalize_tspec(out);
}
inline struct timespec lfp_uintv_to_tspec(l_fp x) {
    struct timespec out;
    out.tv_sec = static_cast<time_t>(x.l_ui);
    out.tv_nsec = lfp_frac_to_ns(x.l_uf);
    return normalize_tspec(out);
}
struct timespec lfp_stamp_to_tspec(l_fp x, const time_t *pivot);

// ---- aligned_ptr -------------------------------------------------------------

// base + size rounded up to a multiple of 8 (a size of 0 counts as 1): the
// place of the next array when several are laid into one allocation.
inline void *aligned_ptr(void *base, size_t size) {
    size_t step = ((size ? size : 1) + 7) & ~static_cast<size_t>(7);
    return static_cast<char *>(base) + step;
}
inline const void *aligned_ptr(const void *base, size_t size) {
    return aligned_ptr(const_cast<void *>(base), size);
}
