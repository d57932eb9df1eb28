// ntp_random against the C library's random(), which is the same generator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "ntp_random.h"

namespace {

std::vector<long> draws(int n) {
    std::vector<long> v;
    for (int i = 0; i < n; ++i) v.push_back(ntp_random());
    return v;
}

std::vector<long> glibc_draws(unsigned seed, int n) {
    srandom(seed);
    std::vector<long> v;
    for (int i = 0; i < n; ++i) v.push_back(random());
    return v;
}

TEST(NtpRandom, seeded_draws_equal_the_c_library) {
    struct {
        unsigned seed;
        long first[3];
    } cases[] = {{1, {1804289383, 846930886, 1681692777}}, {12345, {383100999, 858300821, 357768173}}};
    for (const auto &c : cases) {
        ntp_srandom(c.seed);
        std::vector<long> ours = draws(1000);
        EXPECT_EQ(ours[0], c.first[0]) << c.seed;
        EXPECT_EQ(ours[1], c.first[1]) << c.seed;
        EXPECT_EQ(ours[2], c.first[2]) << c.seed;
        EXPECT_EQ(ours, glibc_draws(c.seed, 1000)) << c.seed;
    }
}

TEST(NtpRandom, unseeded_draws_like_seed_one) {
    ntp_random_reset();
    std::vector<long> unseeded = draws(500);
    ntp_srandom(1);
    EXPECT_EQ(unseeded, draws(500));
}

TEST(NtpRandom, seed_zero_is_kept) {
    ntp_srandom(0);
    std::vector<long> zero = draws(50);
    ntp_srandom(1);
    EXPECT_NE(zero, draws(50));
    EXPECT_NE(zero, glibc_draws(0, 50));  // the C library replaces 0 by 1
}

TEST(NtpRandom, every_draw_is_31_bits) {
    for (unsigned long seed : {0UL, 1UL, 0x7fffffffUL, 0x80000000UL, (1UL << 40) + 7, ~0UL}) {
        ntp_srandom(seed);
        for (int i = 0; i < 20000; ++i) {
            long r = ntp_random();
            ASSERT_GE(r, 0) << seed;
            ASSERT_LE(r, 2147483647L) << seed;
        }
    }
}

}  // namespace
