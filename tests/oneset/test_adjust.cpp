// oneset's filter, selection, report and clock adjustment; the clock is the
// in-process model clock behind the clock seam.
#include <string>
#include <vector>

#include "log_capture.h"
#include "model_clock_seam.h"
#include "oneset_harness.h"
#include "scoped_tz.h"

namespace {

using namespace ostest;
using modelclock::ModelClock;

class oneset_adjust : public Oneset {
protected:
    // A server that passes every selection test: stratum 2, synchronised
    // 10 s before its last reply, one sample of the given delay and offset.
    server_record *good(const char *text, s_fp delay = 2000, double offset = 0.0,
                        int stratum = 2) {
        server_record *s = server(text);
        s->stratum = static_cast<u_char>(stratum);
        s->precision = -20;
        s->org = lfp(0xee00000au, 0);
        s->reftime = lfp(0xee000000u, 0);
        s->xmtcnt = 1;
        l_fp off = dtolfp(offset);
        server_data(s, delay, &off, 0);
        return s;
    }
    // clock_filter on every server, then clock_select (sys_samples 1).
    server_record *select() {
        sys_samples = 1;
        for (server_record *s = sys_servers; s != nullptr; s = s->link)
            clock_filter(s);
        return clock_select();
    }
};

TEST_F(oneset_adjust, TheFilterTakesTheShortestDelayAndSumsTheSpread) {
    // expected dispersions computed with Python's fractions: d(k) is
    // |offset16(k) - offset16(first)|, 64 s for an empty sample, at most
    // 64 s, and the sum runs over d(k) >> k
    server_record *s = server("198.18.0.2");
    const double offsets[] = {0.1, 0.0, 0.12, 0.09, -100.0};
    const s_fp delays[] = {3000, 0, 2000, 2500, 4000};
    for (int i = 0; i < 5; i++) {
        l_fp off = dtolfp(offsets[i]);
        server_data(s, delays[i], &off, 0);
    }
    struct {
        int samples;
        u_fp dispersion;
    } cases[] = {{4, 525598}, {5, 787742}};
    for (const auto &c : cases) {
        sys_samples = c.samples;
        clock_filter(s);
        EXPECT_EQ(s->delay, 2000u) << c.samples;  // the sample at position 2
        EXPECT_EQ(s->offset.l_uf, 0x1eb851ebu);
        EXPECT_EQ(s->soffset, 0x1eb8);
        EXPECT_EQ(s->dispersion, c.dispersion) << c.samples;
    }

    // an empty sample first in the list still sorts last
    server_record *e = server("198.18.0.4");
    l_fp zero = {}, off = dtolfp(0.25);
    server_data(e, 0, &zero, 0);
    server_data(e, 1500, &off, 0);
    sys_samples = 2;
    clock_filter(e);
    EXPECT_EQ(e->delay, 1500u);
    EXPECT_EQ(e->soffset, 0x4000);
    EXPECT_EQ(e->dispersion, PEER_MAXDISP >> 1);

    // all empty: no data
    server_record *none = server("198.18.0.5");
    for (int i = 0; i < 4; i++)
        server_data(none, 0, &zero, 0);
    none->offset = off;
    sys_samples = 4;
    clock_filter(none);
    EXPECT_EQ(none->delay, 0u);
    EXPECT_TRUE(L_ISZERO(&none->offset));
    EXPECT_EQ(none->soffset, 0);
    EXPECT_EQ(none->dispersion, 0x400000u);
}

TEST_F(oneset_adjust, EveryDropTestWithItsMessage) {
    struct Case {
        const char *message;  // "" for a server that is kept
        void (*change)(server_record *);
    } cases[] = {
        {"", [](server_record *) {}},
        {"no data", [](server_record *s) { s->filter_delay[0] = 0; }},
        {"strata too high", [](server_record *s) { s->stratum = 16; }},
        {"", [](server_record *s) { s->stratum = 15; }},
        {"server too far away", [](server_record *s) { s->filter_delay[0] = 0x80001; }},
        {"", [](server_record *s) { s->filter_delay[0] = 0x80000; }},
        {"Leap not in sync", [](server_record *s) { s->leap = 3; }},
        {"", [](server_record *s) { s->leap = 2; }},
        {"server is very broken", [](server_record *s) { s->reftime = lfp(0xee00000au, 1); }},
        {"", [](server_record *s) { s->reftime = s->org; }},
        {"Server has gone too long without sync",
         [](server_record *s) { s->reftime = lfp(0xee00000au - 86400, 0); }},
        {"", [](server_record *s) { s->reftime = lfp(0xee00000au - 86399, 0); }},
        {"Server is untrusted", [](server_record *s) { s->trust = 0x10; }},
    };
    for (const Case &c : cases) {
        oneset_reset();
        server_record *s = good("198.18.0.2");
        c.change(s);
        debug = 1;
        testing::internal::CaptureStdout();
        server_record *chosen = select();
        std::string out = testing::internal::GetCapturedStdout();
        if (*c.message == '\0') {
            EXPECT_EQ(chosen, s) << out;
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(chosen, nullptr) << c.message;
            EXPECT_EQ(out, std::string("198.18.0.2: Server dropped: ") + c.message + "\n");
        }
    }
}

TEST_F(oneset_adjust, TheCandidateList) {
    // five candidates at most, by stratum, then badness (twice the
    // dispersion): a sixth worse one is never chosen, though its delay is
    // the shortest; a sixth better one pushes the worst out
    for (bool better : {false, true}) {
        oneset_reset();
        std::vector<server_record *> list;
        for (int i = 0; i < 5; i++) {
            std::string who = "198.18.0." + std::to_string(10 + i);
            list.push_back(good(who.c_str(), static_cast<s_fp>(3000 + 100 * i)));
        }
        server_record *sixth = good("198.18.0.16", 1500);
        sys_samples = 1;
        for (server_record *s = sys_servers; s != nullptr; s = s->link)
            clock_filter(s);
        for (int i = 0; i < 5; i++)
            list[i]->dispersion = static_cast<u_fp>(10 * (i + 1));
        sixth->dispersion = better ? 5 : 60;
        EXPECT_EQ(clock_select(), better ? sixth : list[0]) << better;
    }

    // strata 1, 2 and 3: the list ends before the stratum-3 server. With it,
    // the stratum-1 outlier would be pruned; without it, its stratum-2 partner is.
    oneset_reset();
    server_record *s1 = good("198.18.0.2", 2000, 1.5, 1);
    good("198.18.0.4", 2000, 0.0, 2);
    good("198.18.0.5", 2000, 0.0, 3);
    EXPECT_EQ(select(), s1);
}

TEST_F(oneset_adjust, PruningKeepsCloseCandidatesAndDropsAnOutlier) {
    // stratum 2, precision -20 (one unit: 0): offsets 1000 apart in 16.16
    // stay below 1679, and the one with the shorter delay is chosen
    server_record *a = good("198.18.0.2", 2000, 0.0);
    server_record *b = good("198.18.0.4", 2100, 1000.0 / 65536);
    EXPECT_EQ(select(), a);

    // a third candidate 100000 units away is pruned, though its delay is
    // the shortest: it comes first after the re-sort and has the largest
    // badness (130687 against 100562 and 99750)
    good("198.18.0.5", 1900, 100000.0 / 65536);
    EXPECT_EQ(select(), a);

    // at precision 0 one unit is 65536: 100000 apart is still too far,
    // 40000 apart is close (badness 51937), and its shorter delay wins
    for (server_record *s = sys_servers; s != nullptr; s = s->link)
        s->precision = 0;
    server_record *c = sys_servers->link->link;
    EXPECT_EQ(select(), a);
    l_fp near = dtolfp(40000.0 / 65536);
    c->filter_offset[0] = near;
    c->filter_soffset[0] = lfp_to_sfp(&near);
    EXPECT_EQ(select(), c);
    (void)b;
}

TEST_F(oneset_adjust, TheSlewWithItsOvershoot) {
    struct Case {
        double offset;
        long sec, usec;  // the adjtime asked; sec 99: no call
    } cases[] = {
        {0.4, 0, 462500},    {0.1, 0, 150000},     {-0.7, 0, -762500},
        {127.0 / 256, 0, 558594},  // the sample vector's offset
        {0.9375, 1, 0},      // whole seconds after the overshoot: slewed too
        {-2.5, -2, -562500}, {0.0, 99, 0},
    };
    for (const Case &c : cases) {
        ModelClock mc;
        l_fp off = dtolfp(c.offset);
        EXPECT_EQ(l_adj_systime(&off), 1);
        if (c.sec == 99) {
            EXPECT_EQ(mc.count("adjtime"), 0u) << c.offset;
            continue;
        }
        ASSERT_EQ(mc.log().size(), 1u) << c.offset;
        EXPECT_EQ(mc.log()[0].call, "adjtime");
        EXPECT_EQ(mc.log()[0].arg("sec"), c.sec) << c.offset;
        EXPECT_EQ(mc.log()[0].arg("usec"), c.usec) << c.offset;
    }
    // with -d nothing reaches the clock
    ModelClock mc;
    debug = 1;
    l_fp off = dtolfp(0.4);
    EXPECT_EQ(l_adj_systime(&off), 1);
    EXPECT_TRUE(mc.log().empty());
}

TEST_F(oneset_adjust, StepOrSlew) {
    // 0.5 s (32768 in 16.16) and more is stepped, less slewed; -b always
    // steps, -B never; -q and -d log the line and leave the clock alone
    struct Case {
        s_fp offset16;
        int *flag;  // set to 1 for the case, or none
        const char *call;  // what reaches the clock, "" nothing
        const char *line;
    } cases[] = {
        {32768, nullptr, "clock_settime", "step time server 198.18.0.2 offset 0.500000 sec"},
        {-32768, nullptr, "clock_settime", "step time server 198.18.0.2 offset -0.500000 sec"},
        {32512, nullptr, "adjtime", "adjust time server 198.18.0.2 offset 0.496094 sec"},
        {32512, &always_step, "clock_settime", "step time server 198.18.0.2 offset 0.496094 sec"},
        {32768, &never_step, "adjtime", "adjust time server 198.18.0.2 offset 0.500000 sec"},
        {32768, &simple_query, "", "step time server 198.18.0.2 offset 0.500000 sec"},
        {32512, &simple_query, "", "adjust time server 198.18.0.2 offset 0.496094 sec"},
        {32768, &debug, "", "step time server 198.18.0.2 offset 0.500000 sec"},
    };
    for (const Case &c : cases) {
        oneset_reset();
        testsupport::LogCapture log("oneset", testsupport::LogCapture::kNoStamps);
        ModelClock mc;
        good("198.18.0.2", 2000, c.offset16 / 65536.0);
        sys_samples = 1;
        if (c.flag != nullptr)
            *c.flag = 1;
        testing::internal::CaptureStdout();
        int status = clock_adjust();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << log.dump();
        std::vector<std::string> calls;
        for (const auto &e : mc.log())
            calls.push_back(e.call);
        EXPECT_EQ(calls, *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{})
            << c.line;
    }
}

TEST_F(oneset_adjust, FailuresOfTheClockAndOfTheSelection) {
    testsupport::LogCapture log("oneset", testsupport::LogCapture::kNoStamps);
    sys_samples = 1;
    {
        // a refused step: status 1, the library's message, no step line
        ModelClock mc;
        for (const char *call : {"clock_settime", "settimeofday", "stime"})
            mc.refuse(call);
        good("198.18.0.2", 2000, 0.7);
        EXPECT_EQ(clock_adjust(), 1);
        EXPECT_TRUE(log.contains("step-systime: Operation not permitted")) << log.dump();
        EXPECT_FALSE(log.contains("step time server"));
    }
    {
        // a slew the kernel refuses ends the program
        oneset_reset();
        ModelClock mc;
        good("198.18.0.2", 2000, -3000.0);
        never_step = 1;
        EXPECT_EQ(exit_status_of([] { clock_adjust(); }), 1);
        EXPECT_TRUE(log.contains("Can't adjust the time of day: Invalid argument"));
        ASSERT_EQ(mc.log().size(), 1u);
        EXPECT_EQ(mc.log()[0].result, -1);
    }
    {
        // no usable server
        oneset_reset();
        ModelClock mc;
        server("198.18.0.2");
        EXPECT_EQ(clock_adjust(), 1);
        EXPECT_TRUE(log.contains("no server suitable for synchronization found"));
        EXPECT_TRUE(mc.log().empty());
    }
}

TEST_F(oneset_adjust, TheReportInBothLayouts) {
    testsupport::ScopedTz utc("UTC");
    server_record *s = server("198.18.0.2");
    s->stratum = 1;
    s->precision = -20;
    s->refid = kiss_code("GPS\0");
    s->reftime = lfp(0xee000000u, 0);
    s->org = lfp(0xee00000au, 0x80000000u);
    s->xmt = lfp(0xee00000au, 0x40000000u);
    s->xmtcnt = 4;
    const s_fp delays[] = {2191, 2255, 0, 3000};
    const double offsets[] = {127.0 / 256, -0.25, 0.0, 0.125};
    for (int i = 0; i < 4; i++) {
        l_fp off = dtolfp(offsets[i]);
        server_data(s, delays[i], &off, 0);
    }
    s->delay = 2191;
    s->dispersion = 525598;
    s->offset = dtolfp(127.0 / 256);

    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    printserver(s, f);
    debug = 1;
    printserver(s, f);
    s->stratum = 3;  // above stratum 1 the server's address stands for the refid
    printserver(s, f);
    fclose(f);
    const std::string block =
        "stratum %s, precision -20, leap 00, trust 000\n"
        "refid [%s], delay 0.03343, dispersion 8.01999\n"
        "transmitted 4, in filter 4\n"
        "reference time:    ee000000.00000000  Tue, Jul 14 2026  0:23:28.000\n"
        "originate timestamp: ee00000a.80000000  Tue, Jul 14 2026  0:23:38.500\n"
        "transmit timestamp:  ee00000a.40000000  Tue, Jul 14 2026  0:23:38.250\n"
        "filter delay:  0.03343  0.03441  0.00000  0.04578 \n"
        "         0.00000  0.00000  0.00000  0.00000 \n"
        "filter offset: 0.496094 -0.25000 0.000000 0.125000\n"
        "         0.000000 0.000000 0.000000 0.000000\n"
        "delay 0.03343, dispersion 8.01999\n"
        "offset 0.496094\n\n";
    auto fill = [&](const char *stratum, const char *refid) {
        std::string out = block;
        out.replace(out.find("%s"), 2, stratum);
        out.replace(out.find("%s"), 2, refid);
        return "server 198.18.0.2, port 123\n" + out;
    };
    EXPECT_EQ(std::string(text, len),
              "server 198.18.0.2, stratum 1, offset 0.496094, delay 0.03343\n" + fill("1", "GPS") +
                  fill("3", "198.18.0.2"));
    free(text);
}

}  // namespace
