// Closed-loop runs of the engine against the in-process model clock: model
// servers answer each poll, process_packet, the filter, the selection and
// the discipline run as in the daemon, one tick per virtual second.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "clockfilter.h"
#include "discipline_harness.h"
#include "events.h"
#include "exit_hook.h"
#include "loopfilter.h"
#include "model_clock_seam.h"
#include "ntp_random.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "select.h"
#include "systime.h"
#include "timer.h"
#include "transmit.h"

namespace {

using modelclock::ModelClock;
using modelclock::NS;

struct Exit {
    int status;
};
// Thrown from deep inside process_packet, this passes through tick() and run_until() up to the
// test, which ends the run at that virtual second.
[[noreturn]] void throw_exit(int status) { throw Exit{status}; }

struct Event {
    // The virtual second at which the event was recorded, so that tests can check the time between
    // state changes.
    u_long at;
    int code;
    std::string text;
};
std::vector<Event> events;
void rec_event(int code, peer *, const char *text) {
    events.push_back({current_time, code, text ? text : ""});
}

// A model server: its clock is true time plus server_offset.
struct Server {
    double server_offset = 0;  // s
    // Used for both directions, so paths are symmetric and the measured offset carries no error
    // from the path.
    double prop_delay = 0.001; // one way, s
    double proc_delay = 0.0001;
};

// Owns the clock, the peers and their servers. servers[i] answers peers[i], so the two grow
// together in add_server. The engine's state is global, so one world at a time can run.
class SimWorld {
public:
    SimWorld(double theta0, double freq_offset, std::uint64_t seed = 1)
        : clock(1767225600 * NS, static_cast<std::int64_t>(theta0 * 1e9)) {
        // In PPM, positive for a clock that runs fast. The drift value that cancels +50 is
        // therefore -50.
        clock.set_freq_error(freq_offset);
        ntp_srandom(static_cast<unsigned long>(seed));
    }
    peer *add_server(const Server &s) {
        servers.push_back(s);
        peers.emplace_back();
        peer *p = &peers.back();
        std::memset(p, 0, sizeof(*p));
        SET_AF(&p->srcadr, AF_INET);
        // Each peer gets an address of its own, counted up from the first, so that the engine can
        // tell them apart.
        p->srcadr.sa4.sin_addr.s_addr = htonl(0x7f000002u + static_cast<u_int32>(peers.size() - 1));
        SET_PORT(&p->srcadr, 123);
        p->associd = static_cast<associd_t>(peers.size());
        p->hmode = MODE_CLIENT;
        p->version = 4;
        p->minpoll = 6;
        p->maxpoll = 10;
        peer_clear(p, "INIT");
        p->list_link = nullptr;
        // Appended at the end, so the engine walks the peers in the order they were added.
        if (peer_list == nullptr) {
            peer_list = p;
        } else {
            peer *q = peer_list;
            while (q->list_link != nullptr) q = q->list_link;
            q->list_link = p;
        }
        return p;
    }
    // Start-up: the discipline from the drift value (none: NaN), the
    // daemon's own slew unless the kernel loop is asked for.
    void start(double drift_ppm = NAN, bool kernel = false) {
        init_loopfilter();
        kern_enable = kernel ? 1 : 0;
        // NaN stands for no drift file. LOOP_FREQ is then skipped and the discipline starts in
        // NSET, where it has to measure the frequency first.
        if (!std::isnan(drift_ppm)) loop_config(LOOP_FREQ, drift_ppm);
        loop_config(LOOP_DRIFTINIT, 0);
    }
    // One virtual second.
    void tick() {
        // Exchanges move the clock forward themselves, and the rest of the second is made up
        // afterwards, so a tick is one second of true time. A default server takes 2 x 1 ms + 0.1
        // ms = 2.1 ms, which leaves 997.9 ms. The exchanges in a tick must stay below one second
        // together.
        std::int64_t spent = 0;
        for (size_t i = 0; i < peers.size(); i++) {
            peer *p = &peers[i];
            if (p->next_poll > current_time) continue;
            spent += exchange(p, servers[i]);
        }
        clock.advance(NS - spent);
        current_time++;
        // Comes after the replies, so an offset accepted in this tick is already being slewed at
        // its end.
        adj_host_clock();
    }
    void run_until(u_long t) {
        while (current_time < t) tick();
    }
    // Local clock minus true time: a clock ahead by 0.5 s gives +0.5, and the engine measures
    // -0.5.
    double theta() const { return clock.theta_ns() / 1e9; }
    size_t steps() const { return clock.count("clock_settime") + clock.count("settimeofday"); }
    ModelClock clock;
    // A deque, because peer_list, the list links and sys_peer point into it: adding at its end
    // does not move the elements, as a growing vector would.
    std::deque<peer> peers;
    std::vector<Server> servers;

private:
    // Unix nanoseconds to an NTP timestamp: the seconds move to the 1900 epoch, the fraction is
    // scaled by 2^32. Half a second, 500000000 ns, becomes 2147483648. The time must not be
    // negative, or the remainder would be too.
    static l_fp at_true(std::int64_t true_ns) {
        l_fp v;
        std::int64_t sec = true_ns / NS, frac = true_ns % NS;
        v.l_ui = static_cast<u_int32>(sec + JAN_1970);
        v.l_uf = static_cast<u_int32>(static_cast<double>(frac) / 1e9 * 4294967296.0);
        return v;
    }
    // A poll and its reply; returns the nanoseconds it took.
    std::int64_t exchange(peer *p, const Server &s) {
        p->reach = static_cast<u_char>(p->reach << 1);
        p->last_poll = current_time;
        p->sent++;
        l_fp t1, t4;
        // Read through the engine, so t1 carries the error of the local clock, while the server's
        // stamps are built from true time. With equal paths the offset comes out as server_offset
        // minus theta.
        get_systime(&t1);
        std::int64_t T = clock.true_ns();
        std::int64_t srv = static_cast<std::int64_t>(s.server_offset * 1e9);
        std::int64_t prop = static_cast<std::int64_t>(s.prop_delay * 1e9);
        std::int64_t proc = static_cast<std::int64_t>(s.proc_delay * 1e9);
        pkt k;
        std::memset(&k, 0, sizeof(k));
        k.li_vn_mode = PKT_LI_VN_MODE(0, 4, MODE_SERVER);
        k.stratum = 1;
        k.ppoll = p->hpoll;
        k.precision = -20;
        k.rootdisp = 0x10;  // 0.24 ms
        std::memcpy(&k.refid, "GPS\0", 4);
        k.org = t1;
        k.rec = at_true(T + prop + srv);
        k.xmt = at_true(T + prop + proc + srv);
        k.reftime = k.xmt;
        // The whole round trip passes before t4 is read, and the local clock runs at its own rate
        // meanwhile. The delay seen is then 2 x prop_delay, since the processing time cancels.
        clock.advance(2 * prop + proc);
        get_systime(&t4);
        // The arrival time must be in place before process_packet, which works out offset and
        // delay from it.
        p->echo_rec = t4;
        p->flash = 0;
        process_packet(p, &k, LEN_PKT_NOMAC);
        // Sets the next poll. Without it the peer would stay due and be polled again at the next
        // tick.
        poll_update(p, p->hpoll);
        return 2 * prop + proc;
    }
};

class sim_world : public ::testing::Test {
protected:
    void SetUp() override {
        disctest::reset_engine();
        events.clear();
        loop_calls.report_event = rec_event;
        loop_calls.reinit_timer = [] {};  // no interval timer here
        filter_calls.report_event = rec_event;
        select_calls.report_event = rec_event;
        set_exit_hook(throw_exit);
        peer_list = nullptr;
    }
    void TearDown() override {
        // The SimWorld is a local of the test body and is gone by now, so these pointers into its
        // peers must not outlive the test.
        peer_list = nullptr;
        sys_peer = nullptr;
        set_exit_hook(nullptr);
        disctest::reset_engine();
    }
    // Points into the events vector, so the result is good until another event is recorded. Tests
    // call it once the run is over.
    static const Event *first(int code, const std::string &text = "") {
        for (const auto &e : events)
            if (e.code == code && (text.empty() || e.text == text)) return &e;
        return nullptr;
    }
    static int count(int code) {
        int n = 0;
        for (const auto &e : events) n += e.code == code;
        return n;
    }
};

// One noiseless server, symmetric path; +50 ms, +50 PPM, no drift file.
TEST_F(sim_world, A_ConvergesWithoutAStep) {
    // 50 ms is below the step threshold of 128 ms, so the offset has to be slewed away.
    SimWorld w(+0.050, +50);
    w.add_server({});
    w.start();
    double drift_at_sync = 0;
    u_long sync_at = 0;
    double worst_after_15min = 0;
    while (current_time < 3600) {
        w.tick();
        // Catches the first tick in SYNC alone, where drift_comp is still the directly measured
        // frequency, before the loop refines it.
        if (!sync_at && state == EVNT_SYNC) {
            sync_at = current_time;
            drift_at_sync = drift_comp;
        }
        if (current_time >= 900) worst_after_15min = std::max(worst_after_15min, std::fabs(w.theta()));
    }
    const Event *freq = first(EVNT_FREQ), *sync = first(EVNT_SYNC);
    ASSERT_NE(freq, nullptr);
    ASSERT_NE(sync, nullptr);
    EXPECT_LE(freq->at, 6u);  // the first update
    EXPECT_GE(sync->at, freq->at + 300);
    // The measurement ends at the first update once 300 s have passed. With a poll every 64 s, two
    // intervals are room enough.
    EXPECT_LT(sync->at, freq->at + 300 + 2 * 64);
    EXPECT_LT(std::fabs(drift_at_sync * 1e6 + 50), 0.5) << drift_at_sync * 1e6;
    EXPECT_EQ(w.steps(), 0u);
    EXPECT_LT(worst_after_15min, 1e-3);
    EXPECT_LT(std::fabs(w.theta()), 300e-6);
    EXPECT_GE(sys_poll, 8);
    EXPECT_EQ(sys_peer, &w.peers[0]);
    EXPECT_EQ(sys_leap, LEAP_NOWARNING);
    // One more than the server's stratum of 1.
    EXPECT_EQ(sys_stratum, 2);
}

TEST_F(sim_world, B_LargeOffsetStepsOnce) {
    SimWorld w(+0.5, +50);
    w.add_server({});
    w.start();
    w.run_until(3600);
    EXPECT_EQ(w.steps(), 1u);
    const Event *step = first(EVNT_CLOCKRESET);
    ASSERT_NE(step, nullptr);
    EXPECT_LE(step->at, 6u);
    // The clock is 0.5 s ahead, so the step goes back. The digits after that depend on the drift
    // up to the first update.
    EXPECT_EQ(step->text.rfind("-0.5", 0), 0u) << step->text;
    EXPECT_LT(std::fabs(w.theta()), 300e-6);
}

TEST_F(sim_world, B_SmallerOffsetIsSlewed) {
    SimWorld w(+0.1, +50);
    w.add_server({});
    w.start();
    w.run_until(1800);
    EXPECT_EQ(w.steps(), 0u);
    EXPECT_LT(std::fabs(w.theta()), 1e-3);
}

TEST_F(sim_world, B_KnownFrequencyConvergesQuickly) {
    SimWorld w(+0.050, +50);
    w.add_server({});
    // The drift value matches the clock's error, so no 300 s of measuring are needed and the
    // offset is gone within that time.
    w.start(-50.0);
    EXPECT_EQ(state, EVNT_FSET);
    w.run_until(300);
    EXPECT_LT(std::fabs(w.theta()), 1e-3);
    EXPECT_EQ(w.steps(), 0u);
}

TEST_F(sim_world, B_ReadNoiseStillFindsTheFrequency) {
    SimWorld w(+0.050, +50, 7);
    w.clock.noise(100e3, 7);
    w.add_server({});
    w.start();
    double drift_at_sync = 0;
    while (current_time < 1000 && state != EVNT_SYNC) w.tick();
    ASSERT_EQ(state, EVNT_SYNC);
    drift_at_sync = drift_comp;
    // Noise in the readings goes into the measured offset and so into the frequency, hence twice
    // the tolerance of the noiseless run.
    EXPECT_LT(std::fabs(drift_at_sync * 1e6 + 50), 1.0) << drift_at_sync * 1e6;
}

TEST_F(sim_world, B_ServerJumpIsHeldOffThenStepped) {
    SimWorld w(0, 0);
    w.add_server({});
    w.start(0.0);
    w.run_until(1200);
    ASSERT_EQ(state, EVNT_SYNC);
    w.servers[0].server_offset = 0.3;
    // equal delays: the filter holds on to the older samples for a while
    w.run_until(6000);
    const Event *spike = first(EVNT_SPIK, "+0.300000 s");
    ASSERT_NE(spike, nullptr);
    EXPECT_EQ(w.steps(), 1u);
    const Event *step = first(EVNT_CLOCKRESET);
    ASSERT_NE(step, nullptr);
    // the next update: more than the stepout after the last one used
    EXPECT_GT(step->at, spike->at);
    // By now the poll interval may have risen to 1024 s, so the update that steps can come well
    // after the stepout.
    EXPECT_LT(step->at, spike->at + 2 * 1024);
    // The clock follows its server, so it ends 0.3 s away from true time.
    EXPECT_LT(std::fabs(w.theta() - 0.3), 1e-3);
}

TEST_F(sim_world, B_OneOutlierIsNoStep) {
    SimWorld w(0, 0);
    w.add_server({});
    w.start(0.0);
    w.run_until(1200);
    ASSERT_EQ(state, EVNT_SYNC);
    // run_until stops before the tick in which this poll happens. The changed server therefore
    // answers just that one poll, in the single tick() below, and is put back before the next.
    u_long at = w.peers[0].next_poll;
    w.run_until(at);
    w.servers[0] = {0.3, 0.002, 0.0001};  // late, on a slower path
    w.tick();
    w.servers[0] = {};
    w.run_until(3000);
    EXPECT_EQ(w.steps(), 0u);
    EXPECT_LT(std::fabs(w.theta()), 1e-3);
}

TEST_F(sim_world, B_FalsetickerIsNeverTheSystemPeer) {
    SimWorld w(+0.020, +10);
    w.add_server({0.0000, 0.001, 0.0001});
    w.add_server({0.0005, 0.0012, 0.0001});
    w.add_server({-0.0005, 0.0009, 0.0001});
    // 50 ms off, while the other three agree within 0.5 ms of true time and so form the majority.
    peer *bad = w.add_server({0.050, 0.001, 0.0001});
    w.start();
    bool ever = false;
    while (current_time < 3600) {
        w.tick();
        // Gathered at each tick, since a look at the end alone would miss a peer chosen for a
        // while and then dropped.
        ever |= sys_peer == bad;
    }
    EXPECT_FALSE(ever);
    EXPECT_TRUE(bad->status == CTL_PST_SEL_SANE || bad->status == CTL_PST_SEL_SELCAND)
        << int(bad->status);
}

TEST_F(sim_world, PanicStopsWithoutAStep) {
    SimWorld w(+2000, 0);
    w.add_server({});
    w.start();
    // Stays 0 if the daemon does not exit, which fails the check for 255.
    int status = 0;
    try {
        w.run_until(200);
    } catch (const Exit &e) {
        status = e.status;
    }
    EXPECT_EQ(status, 255);
    ASSERT_NE(first(EVNT_SYSFAULT), nullptr);
    EXPECT_EQ(first(EVNT_SYSFAULT)->text, "-2000 s; set clock manually within 1000 s.");
    EXPECT_EQ(w.steps(), 0u);
}

// "tinker panic 0", the kernel loop, and a synchronised server that jumps
// 5000 s: after the spike interval the step comes from the synchronised
// state, and that update then hands the kernel its error estimates, whose
// root dispersion holds the 5000 s offset: 5e9 us, past the 32-bit field
// (undefined once converted). They reach the kernel within its 16 s limit.
TEST_F(sim_world, AServerFarOffWithoutPanicGivesTheKernelBoundedErrors) {
    SimWorld w(0, 0);
    w.add_server({});
    // Set ahead of start() and has to outlast its init_loopfilter call. At the default of 1000 s
    // the jump would end the run with an Exit.
    loop_config(LOOP_PANIC, 0);
    w.start(0.0, true);
    w.run_until(1200);
    ASSERT_EQ(state, EVNT_SYNC);
    w.servers[0].server_offset = 5000;
    w.run_until(6000);
    ASSERT_EQ(w.steps(), 1u);
    EXPECT_LT(std::fabs(w.theta() - 5000), 1e-2);
    std::int64_t largest = 0;
    for (const auto &r : w.clock.log()) {
        // A call that set no maxerror reads as INT64_MIN and is left out.
        if (r.call != "ntp_adjtime" || r.arg("maxerror") == INT64_MIN) continue;
        largest = std::max(largest, r.arg("maxerror"));
        EXPECT_LE(r.arg("esterror"), 16000000);
    }
    EXPECT_EQ(largest, 16000000);  // the step's update, clamped
    EXPECT_TRUE(sys_peer == nullptr || sys_peer == &w.peers[0]);
}

TEST_F(sim_world, PanicAllowedOnceWithMinusG) {
    SimWorld w(+2000, 0);
    w.add_server({});
    allow_panic = 1;
    w.start();
    w.run_until(1800);
    EXPECT_EQ(w.steps(), 1u);
    EXPECT_LT(std::fabs(w.theta()), 1e-3);
    // Used up by the one large step, so a later offset past the limit stops the daemon again.
    EXPECT_EQ(allow_panic, 0);
}

}  // namespace
