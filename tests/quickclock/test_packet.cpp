// quickclock's request, the validation of replies with its result codes,
// the offset arithmetic, the result line and the clock setting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "log_capture.h"
#include "model_clock_seam.h"
#include "qc_harness.h"
#include "socktoa.h"
#include "systime.h"

namespace {

using qctest::Bytes;

// A request as xmt sends it, at Unix second 1700000000 and 250000 us.
Bytes request(int key_id = -1, const key_entry *key = nullptr) {
    // The first resize cuts the buffer to the length generate_pkt returned, and the second pads it
    // back to QC_PKT_BUF with zeros, so every octet past the packet itself is zero.
    Bytes x(QC_PKT_BUF);
    // The seconds are already counted from 1900, as generate_pkt writes tv_sec into the packet
    // unchanged: 1700000000 + JAN_1970 is 0xe8fe6f80, and 250000 us become the fraction
    // 0x40000000.
    struct timeval tv = {1700000000 + JAN_1970, 250000};
    x.resize(static_cast<size_t>(generate_pkt(x.data(), &tv, key_id, key)));
    x.resize(QC_PKT_BUF);
    return x;
}

TEST(QuickclockRequest, HeaderFieldsAndTransmitFraction) {
    qctest::Engine engine;
    qctest::options({});
    ntpver = 4;
    // The fraction is usec * 2^32 / 1000000 rounded to nearest, not cut off: 1 us is 4294.97,
    // which must give 4295 = 0x10c7.
    const struct { long usec; u_int32 frac; } fractions[] = {
        {0, 0}, {1, 0x000010c7}, {500000, 0x80000000}, {999999, 0xffffef39}};
    for (const auto &f : fractions) {
        u_char x[QC_PKT_BUF];
        // The pattern makes the zero checks below meaningful, since they pass only if generate_pkt
        // clears the whole buffer itself, including the part after the 48 octets it reports.
        memset(x, 0x55, sizeof x);
        struct timeval tv = {0xdeadbeef, static_cast<suseconds_t>(f.usec)};
        ASSERT_EQ(generate_pkt(x, &tv, -1, nullptr), 48);
        // Leap 3, version 4 and mode 3 pack as 3 << 6 | 4 << 3 | 3 = 0xe3. With ntpver 3 the same
        // sum is 0xdb.
        EXPECT_EQ(x[0], 0xe3);
        EXPECT_EQ(x[1], 0);
        EXPECT_EQ(x[2], 8);
        for (int i = 3; i < 40; i++)
            EXPECT_EQ(x[i], 0) << i;
        EXPECT_EQ(get_be32(x + 40), 0xdeadbeefu);
        EXPECT_EQ(get_be32(x + 44), f.frac) << f.usec;
        for (int i = 48; i < QC_PKT_BUF; i++)
            EXPECT_EQ(x[i], 0) << i;
    }
    ntpver = 3;
    EXPECT_EQ(request()[0], 0xdb);
}

TEST(QuickclockRequest, FirstOctetClampsLeapVersionAndMode) {
    qctest::Engine engine;
    testsupport::LogCapture log("qc-lvm", testsupport::LogCapture::kNoStamps);
    u_char p[1];
    // Each field is corrected on its own: leap 5 becomes 3, version 9 becomes 4 and mode 8 becomes
    // 3, each with its own message.
    set_li_vn_mode(p, 5, 9, 8);
    EXPECT_EQ(p[0], PKT_LI_VN_MODE(3, 4, 3));
    set_li_vn_mode(p, 0, -1, 4);
    EXPECT_EQ(p[0], PKT_LI_VN_MODE(0, 4, 4));
    // Version 7 and mode 7 are the highest values that fit their three bits and must pass
    // unchanged.
    set_li_vn_mode(p, 1, 7, 7);
    EXPECT_EQ(p[0], PKT_LI_VN_MODE(1, 7, 7));
    for (const char *m : {"set_li_vn_mode: leap > 3, using max. 3",
                          "set_li_vn_mode: version < 0 or > 7, using 4",
                          "set_li_vn_mode: mode > 7, using client mode 3"})
        EXPECT_TRUE(log.contains(m)) << m;
}

// A key file for the authentication cases.
struct Keys {
    std::string path;
    key_entry *md5 = nullptr, *sha1 = nullptr, *md5_7 = nullptr;
    Keys() {
        // mkstemp writes the chosen name into its argument, so this must be a writable array, and
        // path can be copied from it only afterwards.
        char tmpl[] = "/tmp/qc-pkt-keys-XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        // Keys 1 and 7 share a type but not a secret, so a wrong digest of the right length can be
        // tested. Key 2 has a longer digest, and key 3 has a type that gives no usable digest.
        const char text[] = "1 MD5 abcdefgh\n2 SHA1 0102030405060708090a0b0c0d0e0f1011121314\n"
                            "7 MD5 seventh\n3 FOO unusable\n";
        ssize_t w = write(fd, text, sizeof text - 1);
        (void)w;
        close(fd);
        key_entry *keys = nullptr;
        auth_init(path.c_str(), &keys);
        // The lookups search what auth_init has just loaded, so they must follow it.
        get_key(1, &md5);
        get_key(2, &sha1);
        get_key(7, &md5_7);
    }
    ~Keys() { unlink(path.c_str()); }
};

TEST(QuickclockRequest, SignedRequestsCarryKeyIdAndDigest) {
    qctest::Engine engine;
    Keys keys;
    ntpver = 4;
    Bytes x = request(1, keys.md5);
    char digest[20];
    // The digest covers only the 48 octets of the header. It is computed here separately and
    // compared with what follows the key ID at octet 52.
    ASSERT_EQ(make_mac(x.data(), 48, 20, keys.md5, digest), 16);
    EXPECT_EQ(get_be32(x.data() + 48), 1u);
    EXPECT_EQ(memcmp(x.data() + 52, digest, 16), 0);
    u_char y[QC_PKT_BUF];
    struct timeval tv = {1, 2};
    // The length is header, key ID and digest: 48 + 4 + 16 = 68 for MD5 and 48 + 4 + 20 = 72 for
    // SHA1.
    EXPECT_EQ(generate_pkt(y, &tv, 1, keys.md5), 68);
    EXPECT_EQ(generate_pkt(y, &tv, 2, keys.sha1), 72);
    key_entry *unusable = nullptr;
    get_key(3, &unusable);
    // No digest can be made with key 3, so the request keeps its bare 48 octets although a key ID
    // was passed.
    EXPECT_EQ(generate_pkt(y, &tv, 3, unusable), 48);
}

// ---- validation

struct Validation : ::testing::Test {
    qctest::Engine engine;
    // Members are constructed in the order declared, so the log capture is already in place when
    // Keys loads its file.
    testsupport::LogCapture log{"qc-validate", testsupport::LogCapture::kNoStamps};
    Keys keys;
    sockaddr_u from;
    Bytes sent;
    void SetUp() override {
        decodenetnum("198.18.0.2", &from);
        ntpver = 4;
        sent = request();
    }
    // Runs one reply through process_pkt as if it came from the fixture's address. The result is
    // the reply's length if it is accepted, or a negative code if it is not.
    int check(const qctest::Reply &r) {
        return process_pkt(r.b.data(), &from, static_cast<int>(r.b.size()), QC_MODE_SERVER,
                           sent.data(), "sock_cb");
    }
};

TEST_F(Validation, BadRepliesGetTheirCodesAndMessages) {
    qctest::options({});
    for (const auto &c : qctest::reply_table(sent, "198.18.0.2")) {
        // The log is emptied for each case, so that a message from an earlier reply cannot satisfy
        // a later one.
        log.clear();
        testing::internal::CaptureStdout();
        int code = check(c.r);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, c.code) << c.what;
        // An empty message means that the table fixes only the code. Otherwise the text may appear
        // in the log or on stdout, and either will do.
        if (!c.message.empty()) {
            EXPECT_TRUE(log.contains(c.message) || out.find(c.message) != std::string::npos)
                << c.what << ": " << log.dump() << out;
        }
    }
    // the three origin lines
    log.clear();
    check(qctest::Reply(sent).origin_zero());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u) << log.dump();
    EXPECT_NE(lines[1].find("resp org: 00000000.00000000"), std::string::npos) << lines[1];
    // The line shows the transmit time of the request in seconds and fraction, which the reply
    // should have echoed as its origin: 1700000000 + JAN_1970 and a quarter second.
    EXPECT_NE(lines[2].find("sent xmt: e8fe6f80.40000000"), std::string::npos) << lines[2];
}

TEST_F(Validation, WithAKeyOnlyThatKeysMacOfItsLengthAuthenticates) {
    struct Case {
        const char *what;
        std::vector<std::string> opts;
        qctest::Reply r;
        int code;
    };
    // With -a only a full-length MAC by that very key passes. Without it, a MAC under a known key
    // is still checked, while one under an unknown key is accepted and merely reported. A positive
    // code is the full reply length, -3 an authentication failure.
    std::vector<Case> cases = {
        {"-a 1, signed with key 1", {"-a", "1"}, qctest::Reply(sent).mac(1, keys.md5), 68},
        {"-a 1, no MAC", {"-a", "1"}, qctest::Reply(sent), -3},
        {"-a 1, crypto-NAK", {"-a", "1"}, qctest::Reply(sent).words({0}), -3},
        {"-a 1, signed with key 2", {"-a", "1"}, qctest::Reply(sent).mac(2, keys.sha1), -3},
        {"-a 1, key 7's digest under id 1", {"-a", "1"}, qctest::Reply(sent).mac(1, keys.md5_7), -3},
        {"-a 1, bad digest", {"-a", "1"}, qctest::Reply(sent).mac(1, keys.md5, -1, true), -3},
        {"-a 1, unknown key 9", {"-a", "1"}, qctest::Reply(sent).mac(9, keys.md5), -3},
        {"-a 2, signed with key 2", {"-a", "2"}, qctest::Reply(sent).mac(2, keys.sha1), 72},
        {"-a 2, 16 octets of the digest", {"-a", "2"}, qctest::Reply(sent).mac(2, keys.sha1, 16), -3},
        {"-a 8, not in the file", {"-a", "8"}, qctest::Reply(sent).mac(1, keys.md5), -3},
        {"no -a, key 1", {}, qctest::Reply(sent).mac(1, keys.md5), 68},
        {"no -a, key 2", {}, qctest::Reply(sent).mac(2, keys.sha1), 72},
        {"no -a, bad digest of key 1", {}, qctest::Reply(sent).mac(1, keys.md5, -1, true), -3},
        {"no -a, SHA1 key with an MD5-sized MAC", {}, qctest::Reply(sent).mac(2, keys.sha1, 16), -3},
        {"no -a, unknown key 9", {}, qctest::Reply(sent).mac(9, keys.md5), 68},
    };
    for (auto &c : cases) {
        // The key wanted is not an argument of check, so the options have to be in place before
        // the call.
        qctest::options(c.opts);
        testing::internal::CaptureStdout();
        EXPECT_EQ(check(c.r), c.code) << c.what;
        std::string out = testing::internal::GetCapturedStdout();
        // This finds its cases by their label, both with and without -a, so rewording the labels
        // would silently drop the check.
        if (std::string(c.what).find("unknown key 9") != std::string::npos) {
            EXPECT_NE(out.find("unrecognized key ID = 0x00000009"), std::string::npos) << out;
        }
    }
}

// ---- offset and result line

TEST(QuickclockOffset, OffsetAndDistanceOfAVector) {
    // origin T, receive T + 0.5, transmit T + 0.5078125, arrival T + 15625 us,
    // root delay 0.5 s, root dispersion 0.25 s (exact in binary)
    const u_int32 T = 1700000000u + JAN_1970;
    u_char r[48] = {};
    r[0] = PKT_LI_VN_MODE(0, 4, 4);
    // The octet holds a signed power of two, so -20 stands for 2^-20 seconds.
    r[3] = static_cast<u_char>(-20);
    // Root delay and dispersion have 16 fraction bits: 0x8000 / 65536 is 0.5 and 0x4000 / 65536 is
    // 0.25.
    put_be32(r + 4, 0x00008000);
    put_be32(r + 8, 0x00004000);
    put_lfp(r + 24, l_fp{{T}, {0}});
    put_lfp(r + 32, l_fp{{T}, {0x80000000u}});
    put_lfp(r + 40, l_fp{{T}, {0x82000000u}});
    // The arrival time is in Unix seconds, unlike the time given to generate_pkt, while the
    // packet's stamps count from 1900.
    struct timeval dst = {1700000000, 15625};
    double offset, precision, distance;
    offset_calculation(r, 48, &dst, &offset, &precision, &distance);
    // The offset is the mean of receive - origin, 0.5, and transmit - arrival, 0.5078125 -
    // 0.015625 = 0.4921875.
    EXPECT_EQ(offset, 0.49609375);
    EXPECT_EQ(precision, std::ldexp(1.0, -20));
    // (|0.5 + 0.4921875| + 0.5) / 3 + 0.25 + 0.000015
    EXPECT_NEAR(distance, 0.747411, 5e-7);
    // This comparison is exact, so the terms must stay grouped this way; another order could round
    // differently in the last bit.
    EXPECT_EQ(distance, (0.9921875 + 0.5) / 3 + 0.25 + 0.000015);
}

struct ResultLine : ::testing::Test {
    qctest::Engine engine;
    testsupport::LogCapture log{"qc-line", testsupport::LogCapture::kNoStamps};
    sockaddr_u from;
    void SetUp() override {
        decodenetnum("198.18.0.2", &from);
        setenv("TZ", "UTC", 1);
        tzset();
        qctest::options({});
        // This fixes the second at which replies seem to arrive, so the date in the line can be
        // matched literally. The microseconds stay open in the pattern.
        setenv("QUICKCLOCK_PRETEND_TIME", "1700000000", 1);
    }
    // The environment outlasts the fixture, so the variable must be removed or later tests would
    // run at the pretend time.
    void TearDown() override { unsetenv("QUICKCLOCK_PRETEND_TIME"); }
    // The line of a reply whose receive and transmit times are the pretend
    // second, with the given precision and stratum.
    std::string line(int precision, int stratum, const char *name = "198.18.0.2") {
        u_char r[48] = {};
        r[0] = PKT_LI_VN_MODE(0, 4, 4);
        r[1] = static_cast<u_char>(stratum);
        r[3] = static_cast<u_char>(precision);
        const u_int32 T = 1700000000u + JAN_1970;
        put_lfp(r + 24, l_fp{{T}, {0}});
        put_lfp(r + 32, l_fp{{T}, {0}});
        put_lfp(r + 40, l_fp{{T}, {0}});
        log.clear();
        EXPECT_EQ(handle_pkt(48, r, &from, name), 0);
        auto lines = log.lines();
        // Only the last log line counts, cut after the "]: " that ends its prefix. If nothing was
        // logged the result is empty and matches no pattern.
        return lines.empty() ? "" : lines.back().substr(lines.back().find("]: ") + 3);
    }
};

TEST_F(ResultLine, DecimalsFollowThePrecision) {
    // The digits are the whole part of -log10 of the precision: 2^-20 gives 6.02, so 6; 2^-10
    // gives 3.01, so 3; 2^-4 gives 1.2, so 1; 2^-3 gives 0.9, so none.
    const struct { int precision; int digits; } cases[] = {{-20, 6}, {-10, 3}, {-4, 1}, {-3, 0}};
    for (const auto &c : cases) {
        std::string l = line(c.precision, 3);
        // With no digits the decimal point has to vanish too. The sign is always minus because the
        // server's stamps are a whole second and the arrival lies some microseconds after it.
        std::string pat = "^2023-11-14 22:13:20\\.\\d{6} \\(\\+0000\\) -[0-9]+" +
                          std::string(c.digits ? "\\.\\d{" + std::to_string(c.digits) + "}" : "") +
                          " \\+/- [0-9]+\\.\\d{6} 198\\.18\\.0\\.2 s3$";
        EXPECT_TRUE(std::regex_match(l, std::regex(pat))) << c.precision << ": " << l;
    }
    EXPECT_TRUE(time_derived);
}

TEST_F(ResultLine, StratumZeroShowsAs16AndLaterLinesAfterASettingAreExcess) {
    EXPECT_NE(line(-20, 0, "two.test").find(" two.test 198.18.0.2 s16"), std::string::npos);
    // Set by hand, this stands for an earlier reply that already set the clock.
    time_adjusted = TRUE;
    std::string l = line(-20, 3);
    EXPECT_EQ(l.substr(l.size() - 12), " s3 [excess]") << l;
}

// ---- setting the clock

struct SetTime : ::testing::Test {
    qctest::Engine engine;
    testsupport::LogCapture log{"qc-settime", testsupport::LogCapture::kNoStamps};
    // A pointer lets the model clock be created after systime_reset in SetUp and destroyed before
    // the one in TearDown.
    std::unique_ptr<modelclock::ModelClock> mc;
    void SetUp() override {
        systime_reset();
        mc = std::make_unique<modelclock::ModelClock>();
    }
    void TearDown() override {
        mc.reset();
        systime_reset();
    }
    // (call, seconds asked) of every change
    std::vector<std::pair<std::string, double>> changes() const {
        // Reads of the clock are left out because they change nothing. Calls other than adjtime
        // get 0 seconds, as only their names are compared.
        std::vector<std::pair<std::string, double>> out;
        for (const auto &e : mc->log())
            if (e.call == "adjtime")
                out.emplace_back(e.call, e.arg("sec") + e.arg("usec") * 1e-6);
            else if (e.call != "clock_gettime")
                out.emplace_back(e.call, 0);
        return out;
    }
};

TEST_F(SetTime, StepOrSlewByTheSwitchesAndTheLimitOnce) {
    struct Case {
        std::vector<std::string> opts;
        double offset;
        const char *call;
    };
    // The limit is in milliseconds and applies to the size of the offset: with 100, 0.05 s is
    // slewed while 0.2 s and -0.2 s are stepped. With one switch alone the offset does not matter,
    // and the largest limit must still work as a number.
    const Case cases[] = {
        {{"-S", "-s", "-M", "100"}, 0.05, "adjtime"},
        {{"-S", "-s", "-M", "100"}, 0.2, "clock_settime"},
        {{"-S", "-s", "-M", "100"}, -0.2, "clock_settime"},
        {{"-S"}, 0.05, "clock_settime"},
        {{"-s"}, 0.2, "adjtime"},
        {{"-s", "-M", "9223372036854775807"}, -3.5, "adjtime"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts.size() > 1 ? c.opts[1] : c.opts[0]);
        systime_reset();
        mc->clear_log();
        qctest::options(c.opts);
        // set_time compares against this global in seconds, so the option's milliseconds are
        // converted here for each case.
        steplimit = static_cast<double>(OPT_VALUE_STEPLIMIT) / 1000.0;
        // set_time does nothing once this flag is set, so each case has to clear it.
        time_adjusted = 0;
        EXPECT_EQ(set_time(c.offset), 0);
        EXPECT_TRUE(time_adjusted);
        auto ch = changes();
        if (std::string(c.call) == "adjtime") {
            ASSERT_EQ(ch.size(), 1u);
            EXPECT_EQ(ch[0].first, "adjtime");
            // adjtime takes whole microseconds, hence the small tolerance.
            EXPECT_NEAR(ch[0].second, c.offset, 2e-6);
        } else {
            ASSERT_FALSE(ch.empty());
            EXPECT_EQ(ch.back().first, "clock_settime");
        }
        mc->clear_log();
        EXPECT_EQ(set_time(c.offset), 0);   // once per run
        EXPECT_TRUE(changes().empty());
    }
}

TEST_F(SetTime, FailuresAndNoSwitch) {
    qctest::options({});
    // With neither switch the clock is left alone, and the code differs from the 1 of a failed
    // clock call.
    EXPECT_EQ(set_time(0.2), 70);
    EXPECT_TRUE(changes().empty());

    qctest::options({"-S"});
    // Refusing all three leaves no call through which the step could succeed.
    mc->refuse("clock_settime");
    mc->refuse("settimeofday");
    mc->refuse("stime");
    EXPECT_EQ(set_time(0.2), 1);
    // A failed attempt must not count as the one setting per run; the next set_time in this test
    // still makes a real attempt because of it.
    EXPECT_FALSE(time_adjusted);
    EXPECT_TRUE(log.contains("step-systime: Operation not permitted")) << log.dump();

    qctest::options({"-s"});
    EXPECT_EQ(set_time(3000), 1);    // beyond what adjtime takes
    EXPECT_FALSE(time_adjusted);
    EXPECT_TRUE(log.contains("adj_systime: Invalid argument")) << log.dump();
}

TEST(QuickclockOptions, GapAndLimits) {
    // The gap turns from milliseconds into microseconds and is held between 0 and 999999, just
    // under a second. The largest long must reach the upper limit without overflowing in the
    // multiplication.
    EXPECT_EQ(gap_usec(-5), 0);
    EXPECT_EQ(gap_usec(0), 0);
    EXPECT_EQ(gap_usec(50), 50000);
    EXPECT_EQ(gap_usec(999), 999000);
    EXPECT_EQ(gap_usec(5000), 999999);
    EXPECT_EQ(gap_usec(9223372036854775807L), 999999);
    qctest::options({"-M", "9223372036854775807", "-o", "7", "-g", "-5"});
    EXPECT_EQ(OPT_VALUE_STEPLIMIT, 9223372036854775807L);
    EXPECT_EQ(OPT_VALUE_NTPVERSION, 7);
    // The option keeps a negative gap as given; only gap_usec turns it into 0.
    EXPECT_EQ(OPT_VALUE_GAP, -5);
    // An empty list brings back the defaults, so nothing of the previous set may remain.
    qctest::options({});
    EXPECT_EQ(OPT_VALUE_GAP, 50);
    EXPECT_EQ(OPT_VALUE_TIMEOUT, 5);
    EXPECT_EQ(OPT_VALUE_NTPVERSION, 4);
    EXPECT_EQ(OPT_VALUE_STEPLIMIT, 0);
    EXPECT_STREQ(OPT_ARG(KOD), "/var/db/quickclock-kod");
}

}  // namespace
