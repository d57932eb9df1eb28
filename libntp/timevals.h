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

constexpr long MICROSECONDS = 1000000;
constexpr long NANOSECONDS = 1000000000;

// struct timeval and struct timespec differ only in the unit of their
// fraction member, so one body serves both: T the struct, Frac the pointer
// to its fraction member, Units the fractions in a second. The named
// functions below are the interface.
namespace timevals_impl {
template <typename T, auto Frac, long Units>
struct sec_frac {
    // Normalised: 0 <= fraction < Units, the seconds carry the sign.
    static T normalize(T x) {
        if (x.*Frac < -3 * Units || x.*Frac > 3 * Units) {
            x.tv_sec += x.*Frac / Units;
            x.*Frac %= Units;
        }
        while (x.*Frac < 0) {
            x.*Frac += Units;
            x.tv_sec--;
        }
        while (x.*Frac >= Units) {
            x.*Frac -= Units;
            x.tv_sec++;
        }
        return x;
    }
    static T add(T a, T b) {
        a.tv_sec += b.tv_sec;
        a.*Frac += b.*Frac;
        return normalize(a);
    }
    static T add_frac(T a, long f) {
        a.*Frac += f;
        return normalize(a);
    }
    static T sub(T a, T b) {
        a.tv_sec -= b.tv_sec;
        a.*Frac -= b.*Frac;
        return normalize(a);
    }
    static T sub_frac(T a, long f) {
        a.*Frac -= f;
        return normalize(a);
    }
    static T neg(T a) {
        a.tv_sec = -a.tv_sec;
        a.*Frac = -(a.*Frac);
        return normalize(a);
    }
    static T abs(T a) {
        a = normalize(a);
        if (a.tv_sec < 0) {
            if (a.*Frac != 0) {
                a.tv_sec = -a.tv_sec - 1;
                a.*Frac = Units - a.*Frac;
            } else {
                a.tv_sec = -a.tv_sec;
            }
        }
        return a;
    }
    static int cmp(T a, T b) {
        if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
        if (a.*Frac != b.*Frac) return a.*Frac < b.*Frac ? -1 : 1;
        return 0;
    }
    static int test(T a) {
        if (a.tv_sec != 0) return a.tv_sec < 0 ? -1 : 1;
        return a.*Frac > 0 ? 1 : 0;
    }
    // Fractions round to the nearest unit, halves up.
    static l_fp intv_to_lfp(T x) {
        x = normalize(x);
        l_fp y;
        y.l_uf = static_cast<u_int32>(((static_cast<u_int64>(x.*Frac) << 32) + Units / 2) / Units);
        y.l_ui = static_cast<u_int32>(static_cast<u_int64>(x.tv_sec));
        return y;
    }
    static l_fp stamp_to_lfp(T x) {
        l_fp y = intv_to_lfp(x);
        y.l_ui += JAN_1970;
        return y;
    }
    static long lfp_frac(u_int32 f) {
        return static_cast<long>((static_cast<u_int64>(f) * Units + 0x80000000u) >> 32);
    }
    static T from_lfp_intv(l_fp x) {
        bool neg = L_ISNEG(&x);
        if (neg) L_NEG(&x);
        T out;
        // The magnitude's seconds word taken unsigned: 0x80000000 is 2^31 s.
        out.tv_sec = static_cast<time_t>(x.l_ui);
        out.*Frac = lfp_frac(x.l_uf);
        if (neg) {
            out.tv_sec = -out.tv_sec;
            out.*Frac = -(out.*Frac);
        }
        return normalize(out);
    }
    static T from_lfp_uintv(l_fp x) {
        T out;
        out.tv_sec = static_cast<time_t>(x.l_ui);
        out.*Frac = lfp_frac(x.l_uf);
        return normalize(out);
    }
};
using tval = sec_frac<struct timeval, &timeval::tv_usec, MICROSECONDS>;
using tspec = sec_frac<struct timespec, &timespec::tv_nsec, NANOSECONDS>;
}  // namespace timevals_impl

// ---- struct timeval (microseconds) -----------------------------------------

// Normalised: 0 <= tv_usec < 1000000, the seconds carry the sign.
inline struct timeval normalize_tval(struct timeval x) { return timevals_impl::tval::normalize(x); }
inline struct timeval add_tval(struct timeval a, struct timeval b) {
    return timevals_impl::tval::add(a, b);
}
inline struct timeval add_tval_us(struct timeval a, long us) {
    return timevals_impl::tval::add_frac(a, us);
}
inline struct timeval sub_tval(struct timeval a, struct timeval b) {
    return timevals_impl::tval::sub(a, b);
}
inline struct timeval sub_tval_us(struct timeval a, long us) {
    return timevals_impl::tval::sub_frac(a, us);
}
inline struct timeval neg_tval(struct timeval a) { return timevals_impl::tval::neg(a); }
inline struct timeval abs_tval(struct timeval a) { return timevals_impl::tval::abs(a); }
inline int cmp_tval(struct timeval a, struct timeval b) { return timevals_impl::tval::cmp(a, b); }
inline int cmp_tval_denorm(struct timeval a, struct timeval b) {
    return cmp_tval(normalize_tval(a), normalize_tval(b));
}
inline int test_tval(struct timeval a) { return timevals_impl::tval::test(a); }
inline int test_tval_denorm(struct timeval a) { return test_tval(normalize_tval(a)); }

// Signed decimal seconds with 6 decimals, in a ring buffer.
const char *tvaltoa(struct timeval x);

// Interval conversions; fractions round to the nearest unit, halves up.
inline l_fp tval_intv_to_lfp(struct timeval x) { return timevals_impl::tval::intv_to_lfp(x); }
inline l_fp tval_stamp_to_lfp(struct timeval x) { return timevals_impl::tval::stamp_to_lfp(x); }
inline long lfp_frac_to_us(u_int32 f) { return timevals_impl::tval::lfp_frac(f); }
inline struct timeval lfp_intv_to_tval(l_fp x) { return timevals_impl::tval::from_lfp_intv(x); }
inline struct timeval lfp_uintv_to_tval(l_fp x) { return timevals_impl::tval::from_lfp_uintv(x); }
// The time stamp placed in the 2^32-second window around the pivot (Unix
// seconds; null for the current time).
struct timeval lfp_stamp_to_tval(l_fp x, const time_t *pivot);

// ---- struct timespec (nanoseconds) -----------------------------------------

inline struct timespec normalize_tspec(struct timespec x) {
    return timevals_impl::tspec::normalize(x);
}
inline struct timespec add_tspec(struct timespec a, struct timespec b) {
    return timevals_impl::tspec::add(a, b);
}
inline struct timespec add_tspec_ns(struct timespec a, long ns) {
    return timevals_impl::tspec::add_frac(a, ns);
}
inline struct timespec sub_tspec(struct timespec a, struct timespec b) {
    return timevals_impl::tspec::sub(a, b);
}
inline struct timespec sub_tspec_ns(struct timespec a, long ns) {
    return timevals_impl::tspec::sub_frac(a, ns);
}
inline struct timespec neg_tspec(struct timespec a) { return timevals_impl::tspec::neg(a); }
inline struct timespec abs_tspec(struct timespec a) { return timevals_impl::tspec::abs(a); }
inline int cmp_tspec(struct timespec a, struct timespec b) {
    return timevals_impl::tspec::cmp(a, b);
}
inline int cmp_tspec_denorm(struct timespec a, struct timespec b) {
    return cmp_tspec(normalize_tspec(a), normalize_tspec(b));
}
inline int test_tspec(struct timespec a) { return timevals_impl::tspec::test(a); }
inline int test_tspec_denorm(struct timespec a) { return test_tspec(normalize_tspec(a)); }

// Signed decimal seconds with 9 decimals, in a ring buffer.
const char *tspectoa(struct timespec x);

inline l_fp tspec_intv_to_lfp(struct timespec x) { return timevals_impl::tspec::intv_to_lfp(x); }
inline l_fp tspec_stamp_to_lfp(struct timespec x) { return timevals_impl::tspec::stamp_to_lfp(x); }
inline long lfp_frac_to_ns(u_int32 f) { return timevals_impl::tspec::lfp_frac(f); }
inline struct timespec lfp_intv_to_tspec(l_fp x) { return timevals_impl::tspec::from_lfp_intv(x); }
inline struct timespec lfp_uintv_to_tspec(l_fp x) {
    return timevals_impl::tspec::from_lfp_uintv(x);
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
