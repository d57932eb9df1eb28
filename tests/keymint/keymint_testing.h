// What keymint's unit tests share: a fresh working directory per test with
// the program state of a run at 2027-01-01 00:00:00 UTC (host "alpha",
// password "pw"), and the exit hook that turns a status-255 exit into a
// value the test can check.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

#include <openssl/evp.h>

#include "exit_hook.h"
#include "keymint.h"

namespace keymintest {

constexpr time_t EPOCH_2027 = 1798761600;   // 2027-01-01 00:00:00 UTC
constexpr u_int32 STAMP_2027 = 4007750400U;  // its NTP seconds

struct exit_caught {
    int status;
};
[[noreturn]] inline void throwing_exit(int status) { throw exit_caught{status}; }

// The status f exits with, -1 when it returns.
template <class F>
int exit_status_of(F &&f)
{
    set_exit_hook(throwing_exit);
    int status = -1;
    try {
        f();
    } catch (const exit_caught &e) {
        status = e.status;
    }
    set_exit_hook(nullptr);
    return status;
}

class KeymintDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/keymint_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        setenv("TZ", "UTC", 1);
        tzset();
        keymint_reset();
        hostname = "alpha";
        groupname = "alpha";
        certname = "alpha";
        passwd1 = "pw";
        epoch = EPOCH_2027;
        fstamp = STAMP_2027;
        cipher = EVP_get_cipherbyname("des-ede3-cbc");
    }
    void TearDown() override
    {
        std::filesystem::current_path(old_cwd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        keymint_reset();
    }
    // The names in the working directory (hidden ones included).
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir_, ec))
            out.insert(e.path().filename().string());
        return out;
    }
    std::string dir_;
    std::filesystem::path old_cwd_;
};

}  // namespace keymintest
