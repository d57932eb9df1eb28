// Packet processing and the clock filter: the timestamp arithmetic, the
// header tests, the filter's choice, dispersion and jitter, popcorn
// spikes and when the selection runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "clockfilter.h"
#include "discipline_harness.h"
#include "events.h"
#include "loopfilter.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "timer.h"

namespace {

// Feeds hand-made packets to process_packet and bare samples to clock_filter, and checks the
// offset, delay, dispersion and jitter left in one peer. The calls out of the filter go to small
// recorders, so selections, events and polls end up in the globals below. SetUp clears these
// together with the peer, and table tests call it again for a fresh start in each row. The time is
// whatever the test puts in current_time, which has to be set before the call that uses it.
struct Event {
    int code;
    std::string text;
};
std::vector<Event> events;
int selects;
int polls;

void rec_select() { selects++; }
// A null text is stored as an empty string, since a std::string cannot be built from a null
// pointer.
void rec_event(int code, peer *, const char *text) { events.push_back({code, text ? text : ""}); }
void rec_poll(peer *, u_char) { polls++; }

// Builds a timestamp from seconds and a fraction scaled by 2^32: 0.5 becomes 2147483648. The
// fraction must be at least 0 and below 1 to fit in 32 bits.
l_fp ts(u_int32 sec, double frac = 0) {
    l_fp v;
    v.l_ui = sec;
    v.l_uf = static_cast<u_int32>(frac * 4294967296.0);
    return v;
}

class filter : public ::testing::Test {
protected:
    // Also called from inside tests, so it has to bring back the complete starting state and not
    // rely on a new object. Values a test puts in the peer must be set after it.
    void SetUp() override {
        disctest::reset_engine();
        filter_calls = {rec_select, rec_event, rec_poll};
        events.clear();
        selects = polls = 0;
        std::memset(&p, 0, sizeof(p));
        p.minpoll = 6;
        p.maxpoll = 10;
        p.hmode = MODE_CLIENT;
        peer_clear(&p, "INIT");
    }
    void TearDown() override { disctest::reset_engine(); }
    // A server reply of stratum 1 with the four timestamps.
    pkt reply(l_fp org, l_fp rec, l_fp xmt) {
        pkt k;
        std::memset(&k, 0, sizeof(k));
        k.li_vn_mode = PKT_LI_VN_MODE(0, 4, MODE_SERVER);
        k.stratum = 1;
        k.precision = -20;
        k.org = org;
        k.rec = rec;
        k.xmt = xmt;
        return k;
    }
    // The sample stored last is one behind filter_next. Adding NTP_SHIFT - 1 avoids a negative
    // remainder: with 8 stages and filter_next 0 it gives 7.
    int newest() const { return (p.filter_next + NTP_SHIFT - 1) % NTP_SHIFT; }
    disctest::LogFile log;
    peer p;
};

// The reply arrives at .020, having been sent at .000, received at .060 and returned at .061. The
// differences are .060 - .000 = .060 and .061 - .020 = .041; half their sum is the offset 0.0505,
// and .060 - .041 is the delay 0.019.
TEST_F(filter, ClientReplyOffsetAndDelay) {
    p.echo_rec = ts(1000, 0.020);
    pkt k = reply(ts(1000, 0.0), ts(1000, 0.060), ts(1000, 0.061));
    current_time = 10;
    process_packet(&p, &k, LEN_PKT_NOMAC);
    int j = newest();
    EXPECT_NEAR(p.filtoffset[j], 0.0505, 1e-9);
    EXPECT_NEAR(p.filtdelay[j], 0.019, 1e-9);
    // Two clock precisions of 2^-20 s, plus 15 millionths of the delay for drift during the
    // exchange.
    EXPECT_NEAR(p.filtdisp[j], 2 * std::ldexp(1.0, -20) + 15e-6 * p.filtdelay[j], 1e-12);
    EXPECT_EQ(p.reach, 1);
    // The first reply takes reach from 0 to 1, and that change raises the event.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].code, PEVNT_REACH);
    EXPECT_EQ(p.timereach, 10u);
    EXPECT_EQ(p.stratum, 1);
    EXPECT_EQ(sys_processed, 1u);
    EXPECT_EQ(p.processed, 1u);
}

TEST_F(filter, TimestampsAcrossTheEraEdge) {
    // The seconds wrap between the two stamps. Taken modulo 2^32, the step from 0xFFFFFFFF.5 to
    // 0.25 is +0.75 s and not an offset of a whole era.
    l_fp org = ts(0xFFFFFFFFu, 0.5), rec = ts(0, 0.25);
    p.echo_rec = org;
    pkt k = reply(org, rec, rec);
    process_packet(&p, &k, LEN_PKT_NOMAC);
    EXPECT_NEAR(p.filtoffset[newest()], 0.75, 1e-9);      // t21 = t34 = +0.75 s
    EXPECT_DOUBLE_EQ(p.filtdelay[newest()], std::ldexp(1.0, -20));  // floored
}

TEST_F(filter, HeaderTests) {
    struct Row {
        const char *name;
        int leap, stratum, precision;
        // Seconds in 16.16 fixed point, hence the shifts by 16. The limit of 16 s is itself
        // refused: 20 / 2 + 6 = 16 fails, while 2 / 2 + 14.99998 = 15.99998 passes.
        u_int32 rootdelay, rootdisp;
        u_int32 flash;
        int stored_stratum;
    } rows[] = {
        // the test is delay / 2 + dispersion: 20 s of delay alone is 10 s
        {"root delay 20 s alone", 0, 1, -20, 20u << 16, 0, 0, 1},
        {"root delay 20 s, dispersion 6 s", 0, 1, -20, 20u << 16, 6u << 16, pkt_header, 1},
        {"root delay 32 s", 0, 1, -20, 32u << 16, 0, pkt_header, 1},
        {"2 s delay, 15 s dispersion", 0, 1, -20, 2u << 16, 15u << 16, pkt_header, 1},
        {"largest root values", 0, 1, -20, 0xFFFFFFFFu, 0xFFFFFFFFu, pkt_header, 1},
        {"stratum 0 reads as 16", 0, 0, -20, 0, 0, pkt_stratum, 16},
        {"stratum 15 at the ceiling", 0, 15, -20, 0, 0, pkt_stratum, 15},
        {"unsynchronised", 3, 2, -20, 0, 0, pkt_stratum, 2},
        {"precision -128 passes", 0, 2, -128, 0, 0, 0, 2},
        {"precision 127 passes", 0, 2, 127, 0, 0, 0, 2},
        {"just below 16 s", 0, 2, -20, 2u << 16, (14u << 16) | 0xFFFF, 0, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        pkt k = reply(ts(1000), ts(1000), ts(1000));
        k.li_vn_mode = PKT_LI_VN_MODE(r.leap, 4, MODE_SERVER);
        k.stratum = static_cast<u_char>(r.stratum);
        k.precision = static_cast<signed char>(r.precision);
        k.rootdelay = r.rootdelay;
        k.rootdisp = r.rootdisp;
        p.echo_rec = ts(1000);
        // Remembered because a refused packet must not use up a filter stage.
        int next = p.filter_next;
        process_packet(&p, &k, LEN_PKT_NOMAC);
        EXPECT_EQ(p.flash & PKT_TEST_MASK, r.flash);
        EXPECT_EQ(p.stratum, r.stored_stratum);
        EXPECT_EQ(p.rootdelay, r.rootdelay / 65536.0);  // stored even when failing
        EXPECT_EQ(p.seldisp, r.flash ? 1u : 0u);
        EXPECT_EQ(p.filter_next, r.flash ? next : (next + 1) % NTP_SHIFT);
        if (!r.flash) {
            // Matters for the row with precision 127: 2^127 s passes the header tests, so the
            // sample's dispersion has to be capped at 16 s.
            EXPECT_LE(p.filtdisp[newest()], 16.0);
        }
    }
}

TEST_F(filter, InterleaveTimingErrorsDiscardTheSample) {
    p.interleave = 1;
    p.org_b = ts(1000, 0.5);  // the previous transmit went after this receive
    p.echo_rec = ts(1000, 0.1);
    pkt k = reply(ts(1000), ts(1000, 0.2), ts(1000, 0.3));
    process_packet(&p, &k, LEN_PKT_NOMAC);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, PEVNT_XERR);
    // The first figure is the receive time less org_b, 0.2 - 0.5 = -0.3; the second is the
    // transmit time less the arrival, 0.3 - 0.1 = 0.2.
    EXPECT_EQ(events.back().text, "t21 -0.300000 t34 0.200000");
    EXPECT_EQ(p.filter_next, 0);

    // interleaved broadcast with a transmit more than 1 s back
    SetUp();
    // SetUp has emptied the event list, so the event checked below belongs to the broadcast.
    p.flags |= FLAG_XB;
    p.org_a = ts(998);
    p.org_b = ts(999);
    p.echo_rec = ts(1001);
    pkt b = reply(ts(1000), ts(0), ts(1001));
    // Replaces the server mode that reply puts in.
    b.li_vn_mode = PKT_LI_VN_MODE(0, 4, MODE_BROADCAST);
    process_packet(&p, &b, LEN_PKT_NOMAC);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, PEVNT_XERR);
    EXPECT_EQ(events.back().text, "offset 1.000000 delay 2.000000");
    EXPECT_EQ(p.filter_next, 0);
    EXPECT_EQ(p.org_a.l_ui, 1001u);  // the timestamps move on all the same
    EXPECT_EQ(p.org_b.l_ui, 1001u);
}

TEST_F(filter, BroadcastVolleyDelay) {
    // The volley measured 0.010 s offset over a 0.0004 s round trip; the
    // clock has since been slewed by 0.006 s, so the first broadcast shows
    // 0.004 s. Its delay stays the measured round trip (not |0.010 - 0.004|
    // x 2 = 0.012, which is the slew), and later broadcasts keep it.
    for (int i = 0; i < 2; i++) {
        // The volley's results are set before the first broadcast alone. The second round shows
        // that the delay lives on in the peer after the flag is cleared.
        if (i == 0) {
            p.flags |= FLAG_BC_VOL;
            p.offset = 0.010;
            p.delay = 0.0004;
        }
        p.echo_rec = ts(1000 + 64 * i);
        // Sent 0.0002 s, half the round trip, before it arrives, so the raw difference is 0.0038
        // s.
        pkt b = reply(ts(0), ts(0), ts(1000 + 64 * i, 0.004 - 0.0002));
        b.li_vn_mode = PKT_LI_VN_MODE(0, 4, MODE_BROADCAST);
        process_packet(&p, &b, LEN_PKT_NOMAC);
        EXPECT_FALSE(p.flags & FLAG_BC_VOL);
        EXPECT_NEAR(p.filtdelay[newest()], 0.0004, 1e-9) << i;
        EXPECT_NEAR(p.filtoffset[newest()], 0.004, 1e-9) << i;  // 0.0038 + 0.0004 / 2
    }
}

TEST_F(filter, BurstRestartOnReply) {
    struct Row {
        // For a reachable peer the counts fit 2^(hpoll - minpoll), at most 8, less one, with
        // minpoll 6: hpoll 8 gives 4 - 1 = 3, hpoll 12 gives 8 - 1 = 7 and hpoll 6 gives 0. An
        // unreachable peer gets 5.
        int reach, hpoll, burst;
    } rows[] = {{0, 6, 5}, {1, 8, 3}, {1, 12, 7}, {1, 6, 0}};
    for (const auto &r : rows) {
        SetUp();
        current_time = 77;
        p.reach = static_cast<u_char>(r.reach);
        p.hpoll = static_cast<u_char>(r.hpoll);
        p.retry = 2;
        p.next_poll = 500;
        p.echo_rec = ts(1000);
        pkt k = reply(ts(1000), ts(1000), ts(1000));
        process_packet(&p, &k, LEN_PKT_NOMAC);
        EXPECT_EQ(p.retry, 0);
        EXPECT_EQ(p.burst, r.burst) << r.reach << " " << r.hpoll;
        // A new burst is due at once, so next_poll moves to the present time; without a burst the
        // old schedule stays.
        EXPECT_EQ(p.next_poll, r.burst ? 77u : 500u);
    }
    // SetUp zeroes the counter in each row, so this sees the last row, where a poll is requested
    // although no burst starts.
    EXPECT_GT(polls, 0);
}

TEST_F(filter, BroadcastClientVolleyEnds) {
    p.flags |= FLAG_BC_VOL;
    // The peer already counts as reachable, which is what lets this reply end the volley.
    p.reach = 1;
    p.echo_rec = ts(1000);
    pkt k = reply(ts(1000), ts(1000), ts(1000));
    process_packet(&p, &k, LEN_PKT_NOMAC);
    EXPECT_EQ(p.hmode, MODE_BCLIENT);
    // an Autokey association waits for its whole exchange
    SetUp();
    p.flags |= FLAG_BC_VOL | FLAG_SKEY;
    p.reach = 1;
    p.echo_rec = ts(1000);
    process_packet(&p, &k, LEN_PKT_NOMAC);
    EXPECT_EQ(p.hmode, MODE_CLIENT);
}

// The filter vector: four samples 64 s apart after a reset at t 0.
TEST_F(filter, Vector) {
    // Expected dispersion halves the weight from stage to stage, and an empty stage counts 16 s.
    // After one sample that is 1e-5 / 2 plus 16 x (1/4 + ... + 1/256) = 7.9375, together 7.937505.
    // After the second, the first has aged 64 s at 15e-6 per second to 0.00097 and weighs 1/4:
    // 3.9375 + 0.0002425 + 0.000005 = 3.9377475.
    struct Row {
        u_long t;
        double offset, delay;
        // Jitter is the root mean square distance of the other samples from the chosen one, with
        // 2^-20 as the floor. In the third row the distances are 0.001 and 0.0005, and the root of
        // 1.25e-6 / 2 is 7.905694e-4.
        double e_offset, e_disp, e_jitter;
        // Stays at 2 because the sample of t 164 has the shortest delay from then on and is not
        // passed to selection again. The trace reports its age instead: 228 - 164 = 64, then 292 -
        // 164 = 128.
        int e_selects;
    } rows[] = {
        {100, 1e-3, 0.030, 0.001, 7.937505, std::ldexp(1.0, -20), 1},
        {164, 2e-3, 0.010, 0.002, 3.9377475, 0.001, 2},
        {228, 1.5e-3, 0.020, 0.002, 1.93822875, 7.905694e-4, 2},
        {292, 1.2e-3, 0.015, 0.002, 0.938769375, 7.937254e-4, 2},
    };
    // Turns on the trace lines checked below; it is set back to 0 after the loop so that later
    // tests stay quiet.
    debug = 2;
    std::string out;
    for (const auto &r : rows) {
        current_time = r.t;
        testing::internal::CaptureStdout();
        clock_filter(&p, r.offset, r.delay, 1e-5);
        out += testing::internal::GetCapturedStdout();
        EXPECT_DOUBLE_EQ(p.offset, r.e_offset) << r.t;
        EXPECT_NEAR(p.dispersion, r.e_disp, 1e-9) << r.t;
        EXPECT_NEAR(p.jitter, r.e_jitter, 1e-9) << r.t;
        EXPECT_EQ(selects, r.e_selects) << r.t;
    }
    debug = 0;
    EXPECT_NE(out.find("clock_filter: n 1 off 0.001000"), std::string::npos) << out;
    EXPECT_NE(out.find("clock_filter: n 2 off 0.002000"), std::string::npos) << out;
    EXPECT_NE(out.find("clock_filter: old sample 64\n"), std::string::npos) << out;
    EXPECT_NE(out.find("clock_filter: old sample 128\n"), std::string::npos) << out;
    EXPECT_EQ(p.sample_time, 164u);
}

// The delays are equal and the offsets rise by 0.001, so 0.008 identifies the eighth sample. Each
// new one becomes the best in turn, which is why selection runs every time.
TEST_F(filter, EqualDistancesChooseTheNewest) {
    for (int i = 0; i < NTP_SHIFT; i++) {
        current_time = 10 + i;
        clock_filter(&p, 0.001 * (i + 1), 0.010, 0);
    }
    EXPECT_DOUBLE_EQ(p.offset, 0.008);
    EXPECT_EQ(p.filtorder[0], newest());
    EXPECT_EQ(selects, NTP_SHIFT);
}

TEST_F(filter, WhileTheFrequencyIsMeasuredTheNewestIsChosen) {
    // A count above zero puts the filter in order of age: the second sample wins despite a delay
    // five times as long. With the count back at 0, the sample with delay 0.010 wins again.
    freq_cnt = 300;
    current_time = 10;
    clock_filter(&p, 0.001, 0.010, 0);
    current_time = 20;
    clock_filter(&p, 0.002, 0.050, 0);
    EXPECT_DOUBLE_EQ(p.offset, 0.002);
    EXPECT_DOUBLE_EQ(p.delay, 0.050);
    freq_cnt = 0;
    current_time = 30;
    clock_filter(&p, 0.003, 0.060, 0);
    EXPECT_DOUBLE_EQ(p.offset, 0.001);  // the shortest delay again
}

TEST_F(filter, UnansweredPollsNeverCount) {
    current_time = 64;
    // A dispersion of 16 s marks a poll that got no answer. Its delay of 0 would otherwise be the
    // shortest of all.
    clock_filter(&p, 0, 0, 16.0);
    EXPECT_EQ(selects, 1);  // nothing usable: selection all the same
    EXPECT_EQ(p.jitter, 0.0);
    EXPECT_EQ(p.sample_time, 0u);
    current_time = 128;
    clock_filter(&p, 0.004, 0.02, 1e-5);
    current_time = 192;
    clock_filter(&p, 0, 0, 16.0);
    EXPECT_DOUBLE_EQ(p.offset, 0.004);  // the unanswered stage (delay 0) is not chosen
    EXPECT_EQ(p.jitter, std::ldexp(1.0, -20));  // one counted stage
    EXPECT_EQ(selects, 2);  // the old sample is not selected again
}

TEST_F(filter, BurstOnASynchronisedSystemDefersSelection) {
    // Polls still to come in the burst hold selection back, so that it runs once on the best
    // sample at the end.
    p.burst = 3;
    sys_leap = LEAP_NOWARNING;
    current_time = 10;
    clock_filter(&p, 0.001, 0.01, 0);
    EXPECT_EQ(selects, 0);
    p.burst = 0;
    current_time = 12;
    // The delays shrink from call to call, making each new sample the best. A longer delay would
    // leave an old sample on top, and selection would be skipped for that reason instead.
    clock_filter(&p, 0.001, 0.005, 0);
    EXPECT_EQ(selects, 1);
    // unsynchronised: every new sample is selected
    sys_leap = LEAP_NOTINSYNC;
    p.burst = 3;
    current_time = 14;
    clock_filter(&p, 0.001, 0.004, 0);
    EXPECT_EQ(selects, 2);
}

// Seven stages near 1.000 s, peer offset 0, jitter about 1 ms; a new best
// sample 1 s from the peer offset soon after the last used one.
TEST_F(filter, PopcornSpike) {
    struct Row {
        const char *name;
        // 950 is 50 s before the new sample, well within two polls of 2^6 s. 1005 lies after it,
        // so an unsigned difference would wrap to a huge age; the spike must be suppressed there
        // too.
        u_long sample_time;
    } rows[] = {{"within two polls", 950}, {"last used sample newer than the best", 1005}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        for (int i = 0; i < NTP_SHIFT; i++) {
            // Offsets alternate between 0.999 and 1.001, which keeps the jitter near 1 ms.
            p.filtoffset[i] = 1.000 + ((i % 2) ? 0.001 : -0.001);
            p.filtdelay[i] = 0.030;
            p.filtdisp[i] = 0.001;
            p.filtepoch[i] = 990 + i;
        }
        // The new sample goes into stage 7 and leaves the seven prepared ones, 0 to 6, in place.
        p.filter_next = 7;
        // Equal to current_time, so the prepared dispersions do not grow before the comparison.
        p.update = 1000;
        p.offset = 0;
        p.jitter = 0.001;
        p.sample_time = r.sample_time;
        current_time = 1000;
        // The delay of 0.010 against 0.030 makes this the best sample, and its distance of 1 s
        // from the peer offset is a thousand times the jitter.
        clock_filter(&p, 1.000, 0.010, 0.001);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().code, PEVNT_POPCORN);
        EXPECT_EQ(events.back().text, "1.000000 s");
        EXPECT_EQ(selects, 0);
        // A suppressed spike must not count as the last used sample.
        EXPECT_EQ(p.sample_time, r.sample_time);
    }
}

}  // namespace
