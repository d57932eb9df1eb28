// The library's once-per-process start.
#include <gtest/gtest.h>

#include "cmn_interface.h"
#include "init_lib.h"
#include "systime.h"

namespace {

TEST(InitLib, RunsOnceAndTakesTheProbeResults) {
    EXPECT_FALSE(lib_inited);
    init_lib();
    EXPECT_TRUE(lib_inited);
    EXPECT_TRUE(systime_init_done);
    EXPECT_EQ(ipv4_works, cmn_net_probeipv4() == CMN_R_SUCCESS);
    EXPECT_EQ(ipv6_works, cmn_net_probeipv6() == CMN_R_SUCCESS);

    // A later call does nothing, even after the daemon narrowed a family.
    ipv6_works = 0;
    systime_init_done = 0;
    init_lib();
    EXPECT_EQ(ipv6_works, 0);
    EXPECT_EQ(systime_init_done, 0);
}

TEST(InitLib, FindConfigReturnsTheSameName) {
    const char *name = "/etc/tempod.conf";
    EXPECT_EQ(FindConfig(name), name);
}

}  // namespace
