// l_fp, s_fp, u_fp and the timeval/timespec helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <limits>
#include <random>

#include "timevals.h"

namespace {

l_fp mk(u_int32 s, u_int32 f) {
    l_fp v;
    v.l_ui = s;
    v.l_uf = f;
    return v;
}
// Stores the fields as given, without normalising, because several tests need microseconds that
// are negative or above 999999.
struct timeval tv(long s, long us) {
    struct timeval v;
    v.tv_sec = s;
    v.tv_usec = us;
    return v;
}
struct timespec ts(long s, long ns) {
    struct timespec v;
    v.tv_sec = s;
    v.tv_nsec = ns;
    return v;
}

// The argument is copied into v_ first, so it is evaluated once although two fields are checked.
// The do-while makes the macro act as a single statement.
#define EXPECT_TV(v, s, us)          \
    do {                             \
        struct timeval v_ = (v);     \
        EXPECT_EQ(v_.tv_sec, (s));   \
        EXPECT_EQ(v_.tv_usec, (us)); \
    } while (0)
#define EXPECT_TS(v, s, ns)          \
    do {                             \
        struct timespec v_ = (v);    \
        EXPECT_EQ(v_.tv_sec, (s));   \
        EXPECT_EQ(v_.tv_nsec, (ns)); \
    } while (0)
// Each check prints both words in hex, since one word alone seldom shows whether a carry or a sign
// went wrong.
#define EXPECT_LFP(v, s, f)       \
    do {                          \
        l_fp v_ = (v);            \
        EXPECT_EQ(v_.l_ui, (s)) << std::hex << v_.l_ui << "." << v_.l_uf; \
        EXPECT_EQ(v_.l_uf, (f)) << std::hex << v_.l_ui << "." << v_.l_uf; \
    } while (0)

TEST(TimevalHelpers, NormaliseCarriesEitherWay) {
    // In normal form the microseconds lie in 0 to 999999 and only the seconds carry the sign. So
    // -3500000 us becomes -4 s plus 500000 us, and not -3 s minus 500000 us.
    struct {
        long s, us, es, eus;
    } cases[] = {
        {0, -1, -1, 999999},       {5, 3500000, 8, 500000},  {0, -3500000, -4, 500000},
        {1, 1000000, 2, 0},        {0, 2999999, 2, 999999},  {-1, -1000000, -2, 0},
        {0, 999999, 0, 999999},    {3, 0, 3, 0},             {0, -7000001, -8, 999999},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << " s " << c.us << " us");
        EXPECT_TV(normalize_tval(tv(c.s, c.us)), c.es, c.eus);
        // The same rows serve for nanoseconds after scaling by 1000. -7000001000 does not fit 32
        // bits, so this relies on a 64-bit long.
        EXPECT_TS(normalize_tspec(ts(c.s, c.us * 1000)), c.es, c.eus * 1000);
    }
}

TEST(TimevalHelpers, ArithmeticSignAndCompare) {
    EXPECT_TV(add_tval(tv(1, 600000), tv(2, 700000)), 4, 300000);
    // 1.2 s - 2.7 s is -1.5 s, which in normal form is -2 s plus 500000 us.
    EXPECT_TV(sub_tval(tv(1, 200000), tv(2, 700000)), -2, 500000);
    EXPECT_TV(add_tval_us(tv(1, 0), -1), 0, 999999);
    EXPECT_TV(sub_tval_us(tv(0, 0), 1500000), -2, 500000);
    EXPECT_TV(neg_tval(tv(1, 250000)), -2, 750000);
    EXPECT_TV(abs_tval(tv(-2, 500000)), 1, 500000);
    EXPECT_TV(abs_tval(tv(-3, 0)), 3, 0);
    // The input is not in normal form: its seconds are zero and only the microseconds are
    // negative, so looking at the seconds alone would miss the sign.
    EXPECT_TV(abs_tval(tv(0, -1)), 0, 1);
    EXPECT_TV(abs_tval(tv(4, 5)), 4, 5);

    EXPECT_EQ(test_tval(tv(0, 0)), 0);
    EXPECT_EQ(test_tval(tv(0, 1)), 1);
    EXPECT_EQ(test_tval(tv(-1, 999999)), -1);
    // 1 s - 1000001 us is -1 us, so the sign is the opposite of what the seconds field suggests.
    // The denorm variants must settle the carry before they judge.
    EXPECT_EQ(test_tval_denorm(tv(1, -1000001)), -1);
    EXPECT_EQ(cmp_tval(tv(1, 5), tv(1, 6)), -1);
    EXPECT_EQ(cmp_tval(tv(2, 0), tv(1, 999999)), 1);
    EXPECT_EQ(cmp_tval(tv(-1, 3), tv(-1, 3)), 0);
    EXPECT_EQ(cmp_tval_denorm(tv(0, 1000000), tv(1, 0)), 0);

    EXPECT_TS(add_tspec(ts(1, 600000000), ts(2, 700000000)), 4, 300000000);
    EXPECT_TS(sub_tspec_ns(ts(0, 0), 1), -1, 999999999);
    EXPECT_TS(add_tspec_ns(ts(0, 999999999), 1), 1, 0);
    EXPECT_TS(sub_tspec(ts(0, 0), ts(0, 1)), -1, 999999999);
    EXPECT_TS(neg_tspec(ts(0, 1)), -1, 999999999);
    EXPECT_TS(abs_tspec(ts(-2, 500000000)), 1, 500000000);
    EXPECT_EQ(test_tspec(ts(-1, 999999999)), -1);
    EXPECT_EQ(test_tspec_denorm(ts(0, 0)), 0);
    EXPECT_EQ(cmp_tspec(ts(0, 2), ts(0, 1)), 1);
    EXPECT_EQ(cmp_tspec_denorm(ts(2, -1), ts(1, 999999999)), 0);
}

TEST(TimevalToLfp, RoundsToNearestUnit) {
    // One microsecond is 4294.967 units of 2^-32 s, which rounds up to 4295. One nanosecond is
    // 4.29 units and rounds down to 4.
    EXPECT_LFP(tval_intv_to_lfp(tv(0, 1)), 0u, 4295u);
    EXPECT_LFP(tval_intv_to_lfp(tv(0, 999999)), 0u, 0xFFFFEF39u);
    EXPECT_LFP(tval_intv_to_lfp(tv(-1, 500000)), 0xFFFFFFFFu, 0x80000000u);
    EXPECT_LFP(tval_intv_to_lfp(tv(0, -500000)), 0xFFFFFFFFu, 0x80000000u);
    EXPECT_LFP(tspec_intv_to_lfp(ts(0, 1)), 0u, 4u);
    EXPECT_LFP(tspec_intv_to_lfp(ts(-1, 0)), 0xFFFFFFFFu, 0u);
    // 2208988800 is the number of seconds from 1900, where NTP time starts, to 1970. The stamp
    // functions add it, the interval functions do not. 2085978496 + 2208988800 is exactly 2^32,
    // which leaves 0 in the seconds word.
    EXPECT_LFP(tval_stamp_to_lfp(tv(0, 0)), 2208988800u, 0u);
    EXPECT_LFP(tspec_stamp_to_lfp(ts(0, 0)), 2208988800u, 0u);
    // Unix time past the end of the NTP era wraps the seconds word.
    EXPECT_LFP(tval_stamp_to_lfp(tv(2085978496L, 500000)), 0u, 0x80000000u);
}

TEST(LfpToTimeval, NegativeIntervalsAndCarriedWholeSeconds) {
    EXPECT_TV(lfp_intv_to_tval(mk(0xFFFFFFFFu, 0x80000000u)), -1, 500000);
    EXPECT_TS(lfp_intv_to_tspec(mk(0xFFFFFFFFu, 0x80000000u)), -1, 500000000);
    // 0x1000 is 4096 units, or 0.95 us, and rounds to 1. The fraction counts upwards from -1 s
    // even though the interval is negative.
    EXPECT_TV(lfp_intv_to_tval(mk(0xFFFFFFFFu, 0x00001000u)), -1, 1);
    EXPECT_TV(lfp_intv_to_tval(mk(0xFFFFFFFFu, 0x00000001u)), -1, 0);  // rounds to -1 s
    // The most negative interval keeps its sign.
    EXPECT_TV(lfp_intv_to_tval(mk(0x80000000u, 0)), -2147483648L, 0);
    EXPECT_TS(lfp_intv_to_tspec(mk(0x80000000u, 0)), -2147483648L, 0);
    EXPECT_TV(lfp_intv_to_tval(mk(0x7FFFFFFFu, 0)), 2147483647L, 0);

    // The microsecond fraction carries at 0xFFFFF79D, the nanosecond one at
    // 0xFFFFFFFE; the whole second moves into the seconds.
    EXPECT_TV(lfp_intv_to_tval(mk(1, 0xFFFFF79Cu)), 1, 999999);
    // Half a microsecond is 2147.48 units. 0xFFFFF79D lies 2147 units below the full second and
    // rounds up to it, while 0xFFFFF79C lies 2148 below and stays at 999999.
    EXPECT_TV(lfp_intv_to_tval(mk(1, 0xFFFFF79Du)), 2, 0);
    EXPECT_TV(lfp_uintv_to_tval(mk(3, 0xFFFFFFFFu)), 4, 0);
    // The same word that gives -2147483648 as a signed interval is positive here.
    EXPECT_TV(lfp_uintv_to_tval(mk(0x80000000u, 0)), 2147483648L, 0);
    EXPECT_TS(lfp_uintv_to_tspec(mk(3, 0xFFFFFFFEu)), 4, 0);
    EXPECT_TS(lfp_uintv_to_tspec(mk(3, 0xFFFFFFFDu)), 3, 999999999);

    // A stamp holds only 32 bits of seconds, so the pivot decides which era is meant. Seen from
    // 1400000000, word 0 is about 686 million seconds ahead in the next era, but some 3.6 billion
    // behind in the current one.
    time_t pivot = 1400000000;
    l_fp stamp = mk(JAN_1970 + 1400000000u, 0xFFFFFFFFu);
    EXPECT_TV(lfp_stamp_to_tval(stamp, &pivot), 1400000001L, 0);
    stamp.l_uf = 0xFFFFFFFEu;
    EXPECT_TS(lfp_stamp_to_tspec(stamp, &pivot), 1400000001L, 0);
    stamp.l_uf = 0xFFFFFFFDu;
    EXPECT_TS(lfp_stamp_to_tspec(stamp, &pivot), 1400000000L, 999999999);
    // Seconds word 0 lies in the next era seen from 2014.
    EXPECT_TV(lfp_stamp_to_tval(mk(0, 0), &pivot), 2085978496L, 0);
}

TEST(LfpToTimeval, EveryMicrosecondSurvivesTheRoundTrip) {
    for (long us = 0; us < 1000000; us++) {
        // A microsecond spans about 4295 units, so the rounding error of at most half a unit on
        // the way in cannot move the result to a neighbour on the way back.
        struct timeval back = lfp_intv_to_tval(tval_intv_to_lfp(tv(-7, us)));
        ASSERT_EQ(back.tv_sec, -7) << us;
        ASSERT_EQ(back.tv_usec, us);
    }
    // A billion nanosecond values are too many to try, so a sample is drawn, with a fixed seed to
    // keep failures repeatable.
    std::mt19937 rng(7);
    for (int i = 0; i < 100000; i++) {
        long ns = static_cast<long>(rng() % 1000000000u);
        struct timespec back = lfp_intv_to_tspec(tspec_intv_to_lfp(ts(12, ns)));
        ASSERT_EQ(back.tv_sec, 12) << ns;
        ASSERT_EQ(back.tv_nsec, ns);
    }
}

TEST(LfpArithmetic, TwosComplementOnThePair) {
    l_fp a = mk(1, 0xC0000000u), b = mk(2, 0x80000000u);
    // 1.75 + 2.5 = 4.25: the fractions add up to more than 32 bits hold, and the carry must reach
    // the seconds. The subtraction then has to borrow it back.
    L_ADD(&a, &b);
    EXPECT_LFP(a, 4u, 0x40000000u);
    L_SUB(&a, &b);
    EXPECT_LFP(a, 1u, 0xC0000000u);
    l_fp c = mk(0, 0);
    L_SUB(&c, &b);
    EXPECT_LFP(c, 0xFFFFFFFDu, 0x80000000u);
    EXPECT_TRUE(L_ISNEG(&c));
    L_NEG(&c);
    EXPECT_LFP(c, 2u, 0x80000000u);
    l_fp z = mk(0, 0);
    L_NEG(&z);
    EXPECT_TRUE(L_ISZERO(&z));
    l_fp one = mk(0, 1);
    L_NEG(&one);
    EXPECT_LFP(one, 0xFFFFFFFFu, 0xFFFFFFFFu);
    l_fp whole = mk(5, 0);
    // With a zero fraction, the one added after inverting the bits carries into the seconds.
    // Without that carry the result would be 0xFFFFFFFA, which is -6.
    L_NEG(&whole);
    EXPECT_LFP(whole, 0xFFFFFFFBu, 0u);
    L_ABS(&whole);
    EXPECT_LFP(whole, 5u, 0u);
    l_fp wrap = mk(0xFFFFFFFFu, 0xFFFFFFFFu), tick = mk(0, 1);
    L_ADD(&wrap, &tick);
    EXPECT_TRUE(L_ISZERO(&wrap));
    L_CLR(&a);
    EXPECT_TRUE(L_ISZERO(&a));

    l_fp neg = mk(0x80000000u, 0), pos = mk(0x7FFFFFFFu, 0xFFFFFFFFu);
    EXPECT_TRUE(L_ISGT(&pos, &neg));    // signed: -2^31 < 2^31 - 2^-32
    EXPECT_TRUE(L_ISGTU(&neg, &pos));   // unsigned: the other way round
    EXPECT_FALSE(L_ISGEQ(&neg, &pos));
    EXPECT_TRUE(L_ISHIS(&neg, &neg));
    // The seconds are equal, so the fractions decide. They must be compared unsigned even in the
    // signed comparison, or 0x80000000 would count as negative.
    l_fp f1 = mk(3, 1), f2 = mk(3, 0x80000000u);
    EXPECT_EQ(lfp_signed_cmp(&f1, &f2), -1);
    EXPECT_EQ(lfp_unsigned_cmp(&f2, &f1), 1);
    EXPECT_EQ(lfp_signed_cmp(&f1, &f1), 0);
    EXPECT_TRUE(L_ISEQU(&f1, &f1));
    EXPECT_FALSE(L_ISEQU(&f1, &f2));
}

TEST(LfpDouble, ExactBelowTwoToTheTwentyOneAndTruncating) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 10000; i++) {
        // A double holds 53 significant bits. 32 of them go to the fraction, which leaves 21 for
        // the seconds, so these values convert without loss.
        u_int64 m = rng() & ((u_int64(1) << 53) - 1);  // below 2^21 s
        l_fp v = u64_to_lfp(m);
        if (i & 1) L_NEG(&v);
        double d;
        LFPTOD(&v, d);
        l_fp back;
        DTOLFP(d, &back);
        ASSERT_TRUE(L_ISEQU(&v, &back)) << std::hex << v.l_ui << "." << v.l_uf;
    }
    EXPECT_LFP(dtolfp(-0.5), 0xFFFFFFFFu, 0x80000000u);
    EXPECT_LFP(dtolfp(1e-10), 0u, 0u);
    // This is -0.43 units. Rounding down instead of towards zero would give -1 unit, with all bits
    // set in both words.
    EXPECT_LFP(dtolfp(-1e-10), 0u, 0u);
    EXPECT_LFP(dtolfp(1.5), 1u, 0x80000000u);
    EXPECT_LFP(dtolfp(4294967295.5), 0xFFFFFFFFu, 0x80000000u);  // a time stamp
    EXPECT_DOUBLE_EQ(lfptod(mk(0xFFFFFFFFu, 0x80000000u)), -0.5);
    EXPECT_DOUBLE_EQ(lfptod(mk(0x80000000u, 0)), -2147483648.0);
}

TEST(LfpDouble, OutOfRangeDoublesSaturate) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The accepted range joins the signed and unsigned readings: from -2^31 up to just below 2^32.
    // Values outside go to the nearer end, and NaN gives 0.
    struct {
        double d;
        u_int32 s, f;
    } cases[] = {
        {4294967296.0, 0xFFFFFFFFu, 0xFFFFFFFFu}, {1e300, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {inf, 0xFFFFFFFFu, 0xFFFFFFFFu},          {-2147483648.0, 0x80000000u, 0},
        {-2147483648.5, 0x80000000u, 0},          {-1e300, 0x80000000u, 0},
        {-inf, 0x80000000u, 0},                   {nan, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.d);
        EXPECT_LFP(dtolfp(c.d), c.s, c.f);
    }

    // These formats have 16 fraction bits, so 1.5 is 1.5 x 65536 = 98304. The signed one saturates
    // just below 32768, the unsigned one just below 65536 and at 0.
    EXPECT_EQ(DTOFP(1.5), 98304);
    EXPECT_EQ(DTOFP(-1.5), -98304);
    EXPECT_EQ(DTOFP(1.0 / 131072.0), 0);  // truncates towards zero
    EXPECT_EQ(DTOFP(-1.0 / 131072.0), 0);
    EXPECT_EQ(DTOFP(40000.0), INT32_MAX);
    EXPECT_EQ(DTOFP(-40000.0), INT32_MIN);
    EXPECT_EQ(DTOFP(inf), INT32_MAX);
    EXPECT_EQ(DTOFP(nan), 0);
    EXPECT_EQ(DTOUFP(1.5), 98304u);
    EXPECT_EQ(DTOUFP(65535.99), 4294966640u);
    EXPECT_EQ(DTOUFP(70000.0), UINT32_MAX);
    EXPECT_EQ(DTOUFP(-1.0), 0u);
    EXPECT_EQ(DTOUFP(-inf), 0u);
    EXPECT_EQ(DTOUFP(nan), 0u);
    EXPECT_DOUBLE_EQ(FPTOD(-98304), -1.5);
    EXPECT_DOUBLE_EQ(UFPTOD(0xFFFFFFFFu), 4294967295.0 / 65536.0);
}

TEST(LfpWire, EachWordInNetworkOrder) {
    l_fp h = mk(0x01020304u, 0x05060708u), n, back;
    HTONL_FP(&h, &n);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&n);
    // The octets must run from 1 to 8: the seconds word comes first, and each word has its highest
    // octet in front.
    for (int i = 0; i < 8; i++) EXPECT_EQ(p[i], i + 1);
    NTOHL_FP(&n, &back);
    EXPECT_TRUE(L_ISEQU(&h, &back));
}

TEST(AlignedPtr, RoundsUpToEightAndCountsZeroAsOne) {
    // The alignment is needed because the expected results are fixed offsets from buf.
    alignas(8) char buf[64];
    EXPECT_EQ(aligned_ptr(buf, 0), buf + 8);
    EXPECT_EQ(aligned_ptr(buf, 1), buf + 8);
    EXPECT_EQ(aligned_ptr(buf, 8), buf + 8);
    EXPECT_EQ(aligned_ptr(buf, 9), buf + 16);
    EXPECT_EQ(aligned_ptr(buf, 17), buf + 24);
}

}  // namespace
