// Mode 7 reference clock requests through fakes of the clock check and
// the clock: the information record of a clock (its driver variables
// freed), the debug record with its counts capped, setting each fudge
// value, and the clock check, which ends a request with error 4 and sends
// none of the records of the packet being filled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode7_fake_clock.h"

namespace {

using namespace m7test;

std::vector<u_char> fudge_item(const char *text, u_int32 which, u_int64 time, u_int32 value) {
    auto it = clock_item(text);
    it.resize(20);
    set32(it, 4, which);
    set32(it, 8, static_cast<u_int32>(time >> 32));
    set32(it, 12, static_cast<u_int32>(time));
    set32(it, 16, value);
    return it;
}

class mode7_clock : public Mode7 {
protected:
    FakeClock clk;
    void SetUp() override {
        Mode7::SetUp();
        clk.install();
    }
    std::vector<reply> clock_request(int code, const std::vector<const char *> &clocks) {
        std::vector<u_char> items;
        for (const char *c : clocks) {
            auto it = clock_item(c);
            items.insert(items.end(), it.begin(), it.end());
        }
        return ask(request(3, code, static_cast<int>(clocks.size()), 4, items));
    }
    int fudge(std::initializer_list<std::vector<u_char>> items) {
        return err_of(auth(request(3, REQ_SET_CLKFUDGE, static_cast<int>(items.size()), 20, cat(items))));
    }
};

TEST_F(mode7_clock, InformationRecordOfAClock) {
    auto rs = clock_request(REQ_GET_CLOCKINFO, {"127.127.1.0"});
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].err, 0);
    EXPECT_EQ(rs[0].itemsize, 52);
    ASSERT_EQ(rs[0].nitems, 1);
    EXPECT_EQ(to_hex(rs[0].data),
              "7f7f0100"           // the clock
              "01"                 // type
              "09"                 // flags 1 and 4
              "03"                 // last event
              "02"                 // current status
              "10000001" "00000002" "00000003" "00000004"
              "00000e10"           // 3600 s since start
              "0000000080000000"   // fudge time 1, 0.5 s
              "ffffffffc0000000"   // fudge time 2, -0.25 s
              "ffffffff"           // fudge value 1
              "4c4f434c");         // "LOCL", as the clock has it
    EXPECT_EQ(clk.lookups, std::vector<std::string>{"127.127.1.0 123"});
    EXPECT_EQ(clk.reports, 1);
    // two items, two records; implementation 2 gets the same record
    EXPECT_EQ(clock_request(REQ_GET_CLOCKINFO, {"127.127.1.0", "127.127.1.0"})[0].nitems, 2);
    auto old = ask(request(2, REQ_GET_CLOCKINFO, 1, 4, clock_item("127.127.1.0")));
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].data, rs[0].data);
}

TEST_F(mode7_clock, TheClockCheckEndsTheRequest) {
    struct row {
        const char *what;
        int code;
        std::vector<const char *> clocks;
        std::vector<std::string> lookups;  // findexistingpeer is asked only in 127.127.0.0/16
    } rows[] = {
        {"not a clock address", REQ_GET_CLOCKINFO, {"127.0.0.1"}, {}},
        {"no association", REQ_GET_CLOCKINFO, {"127.127.8.0"}, {"127.127.8.0 123"}},
        {"the second item", REQ_GET_CLOCKINFO, {"127.127.1.0", "127.0.0.1"}, {"127.127.1.0 123"}},
        {"debug: not a clock address", REQ_GET_CLKBUGINFO, {"192.0.2.1"}, {}},
        {"debug: the second item", REQ_GET_CLKBUGINFO, {"127.127.1.0", "127.127.1.1"},
         {"127.127.1.0 123", "127.127.1.1 123"}},
    };
    clk.bug.value_count = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        clk.lookups.clear();
        auto rs = clock_request(r.code, r.clocks);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(to_hex(rs[0].raw), std::string("970003") + (r.code == REQ_GET_CLOCKINFO ? "24" : "27") +
                                         "40000000");
        EXPECT_EQ(clk.lookups, r.lookups);
    }
    // packets already sent stay sent: nine records fill the first
    auto rs = clock_request(REQ_GET_CLOCKINFO, {"127.127.1.0", "127.127.1.0", "127.127.1.0", "127.127.1.0",
                                                "127.127.1.0", "127.127.1.0", "127.127.1.0", "127.127.1.0",
                                                "127.127.1.0", "127.127.1.0", "127.127.2.0"});
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].nitems, 9);
    EXPECT_TRUE(rs[0].m);
    EXPECT_EQ(rs[1].err, INFO_ERR_NODATA);
    EXPECT_EQ(rs[1].raw.size(), 8u);
    // no item: nothing to report
    EXPECT_EQ(err_of(request(3, REQ_GET_CLOCKINFO, 0, 4)), INFO_ERR_NODATA);
    EXPECT_EQ(err_of(request(3, REQ_GET_CLKBUGINFO, 0, 4)), INFO_ERR_NODATA);
}

TEST_F(mode7_clock, FudgeValuesOneByOne) {
    LogFile log;
    struct row {
        u_int32 which;
        u_int64 time;
        u_int32 value;
        u_char have;
        double t1, t2;
        int32 v1;
        u_int32 v2;  // network order octets
        u_char flags;
    } rows[] = {
        {1, 0xffffffff80000000ull, 7, CLK_HAVETIME1, -0.5, 0, 0, 0, 0},
        {2, 0x0000000140000000ull, 7, CLK_HAVETIME2, 0, 1.25, 0, 0, 0},
        {3, 5, 0xffffffffu, CLK_HAVEVAL1, 0, 0, -1, 0, 0},
        {4, 5, 0x47505300u, CLK_HAVEVAL2, 0, 0, 0, htonl(0x47505300u), 0},
        {5, 5, 0x13, 0xf0, 0, 0, 0, 0, 0x3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.which);
        clk.settings.clear();
        EXPECT_EQ(fudge({fudge_item("127.127.1.0", r.which, r.time, r.value)}), 0);
        ASSERT_EQ(clk.settings.size(), 1u);
        const clock_control_record &s = clk.settings[0];
        EXPECT_EQ(s.have_flags, r.have);
        EXPECT_EQ(s.fudgetime1, r.t1);
        EXPECT_EQ(s.fudgetime2, r.t2);
        EXPECT_EQ(s.fudgeval1, r.v1);
        EXPECT_EQ(s.fudgeval2, r.v2);
        EXPECT_EQ(s.fudge_flags, r.flags);
        EXPECT_EQ(s.variables, nullptr);
    }
    EXPECT_EQ(clk.reports, 0);  // no report asked for
    // other selectors: error 3 and the line, nothing handed over
    for (u_int32 which : {0u, 6u, 0xffffffffu}) {
        SCOPED_TRACE(which);
        clk.settings.clear();
        log.clear();
        EXPECT_EQ(fudge({fudge_item("127.127.1.0", which, 0, 0)}), INFO_ERR_FMT);
        EXPECT_TRUE(log.contains("set_clock_fudge: default!")) << log.dump();
        EXPECT_TRUE(clk.settings.empty());
    }
    // items in order: a failing one leaves the earlier ones applied
    clk.settings.clear();
    EXPECT_EQ(fudge({fudge_item("127.127.1.0", 3, 0, 4), fudge_item("127.127.1.0", 9, 0, 0),
                     fudge_item("127.127.1.0", 3, 0, 5)}),
              INFO_ERR_FMT);
    EXPECT_EQ(clk.settings.size(), 1u);
    clk.settings.clear();
    EXPECT_EQ(fudge({fudge_item("127.127.1.0", 3, 0, 4), fudge_item("127.127.8.0", 3, 0, 5)}),
              INFO_ERR_NODATA);
    EXPECT_EQ(clk.settings.size(), 1u);
    // the clock check comes before the selector
    EXPECT_EQ(fudge({fudge_item("127.0.0.1", 6, 0, 0)}), INFO_ERR_NODATA);
    // no item: acknowledged
    EXPECT_EQ(err_of(auth(request(3, REQ_SET_CLKFUDGE, 0, 20))), 0);
}

TEST_F(mode7_clock, DebugRecordsCappedToTheirRoom) {
    struct row {
        u_char nvalues, ntimes;
        u_int want_values, want_times;
    } rows[] = {{20, 40, 16, 32}, {200, 200, 16, 32}, {3, 0, 3, 0}, {0, 2, 0, 2}, {16, 32, 16, 32}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.nvalues) + " " + std::to_string(r.ntimes));
        clk.bug = clock_debug_record{};
        clk.bug.value_count = r.nvalues;
        clk.bug.time_count = r.ntimes;
        clk.bug.value_signed = 0xabcd;
        clk.bug.time_signed = 0x89abcdefu;
        for (int i = 0; i < 16; i++) clk.bug.values[i] = 0x01000000u + i;
        for (int i = 0; i < 32; i++) clk.bug.times[i] = lfp(0xe0000000u + i, 0x80000000u - i);
        auto rs = clock_request(REQ_GET_CLKBUGINFO, {"127.127.1.0"});
        ASSERT_EQ(rs.size(), 1u);
        ASSERT_EQ(rs[0].itemsize, 332);
        ASSERT_EQ(rs[0].nitems, 1);
        const auto &b = rs[0].data;
        EXPECT_EQ(be32(b, 0), 0x7f7f0100u);
        EXPECT_EQ(b[4], r.want_values);
        EXPECT_EQ(b[5], r.want_times);
        EXPECT_EQ(be16(b, 6), 0xabcdu & ((1u << r.want_values) - 1));
        EXPECT_EQ(be32(b, 8), 0x89abcdefu);
        for (u_int i = 0; i < 16; i++) EXPECT_EQ(be32(b, 12 + 4 * i), i < r.want_values ? 0x01000000u + i : 0u) << i;
        for (u_int i = 0; i < 32; i++)
            EXPECT_EQ(be64(b, 76 + 8 * i),
                      i < r.want_times ? (static_cast<u_int64>(0xe0000000u + i) << 32) | (0x80000000u - i) : 0u)
                << i;
    }
    // a clock whose debug record stays empty
    clk.bug = clock_debug_record{};
    EXPECT_EQ(err_of(request(3, REQ_GET_CLKBUGINFO, 1, 4, clock_item("127.127.1.0"))), INFO_ERR_NODATA);
}

}  // namespace
