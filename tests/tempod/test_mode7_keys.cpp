// Mode 7 key requests: trusting and untrusting keys by the low 32 bits of
// their items, re-reading the key file (also when it is gone), the key
// table counters and clearing them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mode7_harness.h"
#include "stats.h"

namespace {

using namespace m7test;

std::vector<u_char> key_item(u_int64 v) {
    std::vector<u_char> it(8);
    set32(it, 0, static_cast<u_int32>(v >> 32));
    set32(it, 4, static_cast<u_int32>(v));
    return it;
}

class mode7_keys : public Mode7 {
protected:
    std::string dir;
    void SetUp() override {
        Mode7::SetUp();
        char tmpl[] = "/tmp/mode7-keys.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        stats_reset();  // the key file's name
        std::filesystem::remove_all(dir);
        Mode7::TearDown();
    }
    int keys_request(int code, std::initializer_list<u_int64> ids) {
        std::vector<u_char> items;
        for (u_int64 id : ids) {
            auto it = key_item(id);
            items.insert(items.end(), it.begin(), it.end());
        }
        return err_of(auth(request(3, code, static_cast<int>(ids.size()), 8, items)));
    }
    void write_keys(const std::string &text) { std::ofstream(dir + "/keys") << text; }
};

TEST_F(mode7_keys, TrustAndUntrustByTheLowWord) {
    MD5auth_setkey(7, NID_md5, reinterpret_cast<const u_char *>("seven"), 5);
    MD5auth_setkey(8, NID_md5, reinterpret_cast<const u_char *>("eight"), 5);
    ASSERT_FALSE(authistrusted(7));
    EXPECT_EQ(keys_request(REQ_TRUSTKEY, {0x0000000100000007ull, 0xffffffff00000008ull}), 0);
    EXPECT_TRUE(authistrusted(7));
    EXPECT_TRUE(authhavekey(7));
    EXPECT_TRUE(authistrusted(8));
    EXPECT_FALSE(authistrusted(1));  // the high word names no key
    // untrusting removes the key and its secret
    const u_long keys = authnumkeys;
    EXPECT_EQ(keys_request(REQ_UNTRUSTKEY, {0x0000000100000007ull}), 0);
    EXPECT_FALSE(auth_havekey(7));
    EXPECT_EQ(authnumkeys, keys - 1);
    EXPECT_TRUE(authistrusted(8));
    // unknown ids are acknowledged; trusting one makes a trusted key
    // without a secret, which no MAC can use
    EXPECT_EQ(keys_request(REQ_UNTRUSTKEY, {99}), 0);
    EXPECT_EQ(keys_request(REQ_TRUSTKEY, {99}), 0);
    EXPECT_TRUE(authistrusted(99));
    EXPECT_FALSE(authhavekey(99));
    // ids outside the key file's range are handed over as they are
    EXPECT_EQ(keys_request(REQ_TRUSTKEY, {0, 70000}), 0);
    EXPECT_TRUE(authistrusted(70000));
    EXPECT_EQ(keys_request(REQ_UNTRUSTKEY, {0, 70000}), 0);
    EXPECT_FALSE(auth_havekey(70000));
    // the request key itself can be untrusted: later changes are refused
    EXPECT_EQ(keys_request(REQ_UNTRUSTKEY, {15}), 0);
    EXPECT_EQ(keys_request(REQ_TRUSTKEY, {7}), INFO_ERR_AUTH);
}

TEST_F(mode7_keys, RereadKeepsTrustAndSurvivesAMissingFile) {
    write_keys("15 MD5 secret\n16 SHA1 xyz\n");
    getauthkeys((dir + "/keys").c_str());
    ASSERT_TRUE(authhavekey(15));
    ASSERT_TRUE(authhavekey(16));
    // a key added to the file appears; the trusted ones stay trusted
    write_keys("15 MD5 secret\n16 SHA1 xyz\n17 MD5 new\n");
    EXPECT_EQ(err_of(auth(request(3, REQ_REREAD_KEYS))), 0);
    EXPECT_TRUE(auth_havekey(17));
    EXPECT_FALSE(authistrusted(17));
    EXPECT_TRUE(authhavekey(15));
    EXPECT_TRUE(authhavekey(16));
    // the file gone: the table as it was, still acknowledged
    LogFile log;
    const u_long keys = authnumkeys;
    std::filesystem::remove(dir + "/keys");
    EXPECT_EQ(err_of(auth(request(2, REQ_REREAD_KEYS))), 0);
    EXPECT_TRUE(log.contains("authreadkeys: file " + dir + "/keys")) << log.dump();
    EXPECT_EQ(authnumkeys, keys);
    EXPECT_TRUE(auth_havekey(17));
    EXPECT_TRUE(authhavekey(15));
}

TEST_F(mode7_keys, CountersInOrderAndTheirReset) {
    current_time = 5000;
    auth_timereset = 1000;
    authkeylookups = 11;
    authkeynotfound = 12;
    authencryptions = 13;
    authdecryptions = 14;
    authkeyexpired = 15;
    authkeyuncached = 16 + (1ull << 32);  // the low 32 bits
    authnokey = 99;                       // not reported
    auto rs = ask(request(3, REQ_AUTHINFO));
    ASSERT_EQ(rs.size(), 1u);
    ASSERT_EQ(rs[0].itemsize, 36);
    ASSERT_EQ(rs[0].nitems, 1);
    const u_int32 want[] = {4000,           static_cast<u_int32>(authnumkeys),
                            static_cast<u_int32>(authnumfreekeys), 11, 12, 13, 14, 15, 16};
    ASSERT_GT(authnumkeys, 0u);
    for (int i = 0; i < 9; i++) EXPECT_EQ(be32(rs[0].data, 4 * i), want[i]) << i;

    // the reset, directly and through request 21's bit 0x20
    const u_long keys = authnumkeys;
    const int free_keys = authnumfreekeys;
    for (bool by_request : {false, true}) {
        SCOPED_TRACE(by_request);
        current_time += 100;
        authkeylookups = authkeynotfound = authencryptions = authdecryptions = 5;
        authkeyuncached = 5;
        if (by_request)
            EXPECT_EQ(err_of(auth(request(3, REQ_RESET_STATS, 1, 4, u32_item(0x20)))), 0);
        else
            reset_auth_stats();
        EXPECT_EQ(authkeylookups + authkeynotfound + authencryptions + authdecryptions +
                      authkeyuncached,
                  0u);
        EXPECT_EQ(auth_timereset, current_time);
        EXPECT_EQ(authnumkeys, keys);
        EXPECT_EQ(authnumfreekeys, free_keys);
        EXPECT_EQ(authkeyexpired, 15u);
    }
    rs = ask(request(2, REQ_AUTHINFO));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(be32(rs[0].data, 0), 0u);
}

}  // namespace
