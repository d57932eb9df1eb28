// Selection, clustering, combining and the system peer update over small
// worlds of associations, with the clock discipline recorded.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "discipline_harness.h"
#include "events.h"
#include "exit_hook.h"
#include "keys.h"
#include "loopfilter.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "select.h"
#include "tempodmain.h"
#include "timer.h"

namespace {

// Carries the exit status out of clock_select as an exception. The exit hook must not return, and
// throwing lets the test go on after a fatal path.
struct Exit {
    int status;
};
[[noreturn]] void throw_exit(int status) { throw Exit{status}; }

std::vector<double> offsets;  // what local_clock was given
// What the recorded local_clock answers: SetUp makes it 1 for an ordinary update, and
// UpdateResults uses 2 for a step and -1 for a panic.
int clock_result;
std::vector<int> event_codes;
std::vector<int> leap_calls;  // 1 insert, 0 delete

int rec_local_clock(peer *, double offset) {
    offsets.push_back(offset);
    return clock_result;
}
void rec_event(int code, peer *, const char *) { event_codes.push_back(code); }
void rec_poll(peer *, u_char) {}
int rec_leap(int insert, u_int32, const time_t *) {
    leap_calls.push_back(insert);
    return TRUE;
}
void rec_crypto() {}

bool reported(int code) {
    for (int c : event_codes)
        if (c == code) return true;
    return false;
}

// Several tests call SetUp again for each table row, so it has to restore all the state a row can
// change. Pointers returned by add are dead after such a call, because world is emptied.
class selection : public ::testing::Test {
protected:
    void SetUp() override {
        disctest::reset_engine();
        // Set after reset_engine so that it holds. The precision is 2 to the power -30, about a
        // nanosecond, too small to disturb the offsets and distances used here.
        sys_precision = -30;
        offsets.clear();
        event_codes.clear();
        leap_calls.clear();
        clock_result = 1;
        // Everything is a recorder or a stub except clear_all, which stays real because
        // UpdateResults checks what a step does to the associations.
        select_calls = {rec_local_clock, rec_event, rec_poll,
                        select_calls_default.clear_all, rec_leap, rec_crypto};
        set_exit_hook(throw_exit);
        world.clear();
        peer_list = nullptr;
        current_time = 1000;
        orphwait = 0;
        leapsec = 0;
    }
    void TearDown() override {
        // Both pointers lead into world, which is destroyed with the fixture, so they must not
        // outlive it.
        peer_list = nullptr;
        sys_peer = nullptr;
        set_exit_hook(nullptr);
        disctest::reset_engine();
    }
    // An association at offset with root distance about lambda.
    peer *add(double offset, double lambda, u_int32 flags = 0) {
        // A deque leaves its elements in place when it grows at the end. The list links and the
        // pointers handed to the tests rely on that.
        world.emplace_back();
        peer *p = &world.back();
        std::memset(p, 0, sizeof(*p));
        SET_AF(&p->srcadr, AF_INET);
        p->srcadr.sa4.sin_addr.s_addr = htonl(0xC0000200u + static_cast<u_int32>(world.size()));
        p->associd = static_cast<associd_t>(world.size());
        p->leap = LEAP_NOWARNING;
        p->stratum = 1;
        p->reach = 1;
        p->hpoll = p->minpoll = 6;
        p->maxpoll = 10;
        p->precision = -30;
        p->offset = offset;
        // The delays stay zero from the memset, so the dispersion makes up nearly all of the root
        // distance.
        p->rootdisp = lambda;
        p->update = current_time;
        p->sample_time = current_time;
        p->flags = flags;
        p->refid = 0x01020304;
        // Appends at the tail, so the list keeps the order in which a test adds its associations.
        if (peer_list == nullptr) {
            peer_list = p;
        } else {
            peer *q = peer_list;
            while (q->list_link != nullptr) q = q->list_link;
            q->list_link = p;
        }
        return p;
    }
    // The next pass brings newer samples.
    void newer() {
        // clock_select does nothing when no sample is newer than before, so a test that wants
        // another full pass has to call this first.
        current_time++;
        for (auto &p : world) p.sample_time = p.update = current_time;
    }
    std::deque<peer> world;
};

TEST_F(selection, IntersectionDropsTheFalseticker) {
    // The intervals are -1 to 1, 0.5 to 2.5 and 10 to 12. The first two overlap between 0.5 and 1,
    // which makes a majority of two, and the third touches neither.
    peer *a = add(0, 1), *b = add(1.5, 1), *c = add(11, 1);
    clock_select();
    EXPECT_EQ(c->status, CTL_PST_SEL_SANE);
    EXPECT_GE(a->status, CTL_PST_SEL_SYNCCAND);
    EXPECT_GE(b->status, CTL_PST_SEL_SYNCCAND);
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_NEAR(offsets[0], 0.75, 1e-6);  // equal weights
    EXPECT_EQ(sys_survivors, 2);
    EXPECT_EQ(sys_peer, a);
}

TEST_F(selection, WhenEveryAttemptFailsOnlyTrueSurvives) {
    // Intervals of 0.1 either side of 0, 5 and 10 never meet, so no majority exists, and the
    // association with FLAG_TRUE is taken without one.
    peer *a = add(0, 0.1), *b = add(5, 0.1, FLAG_TRUE), *c = add(10, 0.1);
    clock_select();
    EXPECT_EQ(a->status, CTL_PST_SEL_SANE);
    EXPECT_EQ(c->status, CTL_PST_SEL_SANE);
    EXPECT_EQ(b->status, CTL_PST_SEL_SYSPEER);
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_NEAR(offsets[0], 5, 1e-9);
}

TEST_F(selection, UnfitAssociationsAreRejected) {
    struct Row {
        const char *name;
        void (*spoil)(peer *);
        int bit;
    } rows[] = {
        {"unsynchronised", [](peer *p) { p->leap = LEAP_NOTINSYNC; }, peer_stratum},
        {"stratum at the ceiling", [](peer *p) { p->stratum = 15; }, peer_stratum},
        {"too far", [](peer *p) { p->rootdisp = 1.6; }, peer_dist},
        {"unreachable", [](peer *p) { p->reach = 0; }, peer_unreach},
        {"noselect", [](peer *p) { p->flags |= FLAG_NOSELECT; }, peer_unreach},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        peer *p = add(0, 0.01);
        // peer_unfit has to add its own bit to flash without clearing bits left there by packet
        // checks.
        p->flash = pkt_dup;  // packet bits are kept
        r.spoil(p);
        EXPECT_EQ(peer_unfit(p), r.bit);
        EXPECT_EQ(p->flash, pkt_dup | static_cast<u_int32>(r.bit));
        clock_select();
        EXPECT_EQ(p->status, CTL_PST_SEL_REJECT);
        EXPECT_TRUE(offsets.empty());
    }
}

TEST_F(selection, ClockHopKeepsTheOldPeerWhileTheThresholdHalves) {
    // The offsets differ by 0.0003 and best has the shorter distance. The old peer is kept while
    // the difference is below the threshold, which goes 0.001, 0.0005, 0.00025, so the third pass
    // switches and sets the threshold back to 0.
    peer *old_peer = add(0.0002, 0.010);
    peer *best = add(0.0005, 0.005);
    sys_peer = old_peer;
    const double thresholds[] = {0.001, 0.0005};
    for (double t : thresholds) {
        clock_select();
        EXPECT_EQ(sys_peer, old_peer);
        EXPECT_DOUBLE_EQ(sys_clockhop, t);
        newer();
    }
    clock_select();  // threshold 0.00025 < 0.0003
    EXPECT_EQ(sys_peer, best);
    EXPECT_EQ(sys_clockhop, 0.0);
    EXPECT_TRUE(reported(PEVNT_NEWPEER));
}

TEST_F(selection, PpsCandidateBelowFourTenths) {
    struct Row {
        double offset;
        // The limit is exclusive and applies to the magnitude: 0.39 and -0.39 pass, 0.4 does not.
        // When the PPS source is refused, the clock gets the other association's offset alone.
        bool taken;
    } rows[] = {{0.39, true}, {0.4, false}, {-0.39, true}};
    for (const auto &r : rows) {
        SetUp();
        add(r.offset, 0.5);
        peer *pps = add(0.001, 0.5, FLAG_REFCLOCK | FLAG_PPS);
        pps->clock_type = 20;
        clock_select();
        EXPECT_EQ(pps->status == CTL_PST_SEL_PPS, r.taken) << r.offset;
        ASSERT_EQ(offsets.size(), 1u);
        EXPECT_DOUBLE_EQ(offsets[0], r.taken ? 0.001 : r.offset);
    }
    // the PPS driver needs a prefer peer, or no choice with minsane 0
    SetUp();
    // An offset of 0.01 is well inside the limit of 0.4, so the range cannot be what refuses the
    // PPS driver here.
    add(0.01, 0.5);
    peer *atom = add(0.001, 0.5, FLAG_REFCLOCK | FLAG_PPS);
    atom->clock_type = REFCLK_ATOM_PPS;
    clock_select();
    EXPECT_NE(atom->status, CTL_PST_SEL_PPS);
}

TEST_F(selection, LeapVoteByMajority) {
    struct Row {
        int survivors, votes;
        bool refclock;
        // Two votes of three are a majority, two of four are only a tie, and one of three is too
        // few unless it comes from a reference clock.
        bool added;
    } rows[] = {{3, 2, false, true}, {4, 2, false, false}, {3, 1, true, true}, {3, 1, false, false}};
    for (const auto &r : rows) {
        SetUp();
        for (int i = 0; i < r.survivors; i++) {
            peer *p = add(0.0001 * i, 0.01, (r.refclock && i == 0) ? FLAG_REFCLOCK : 0);
            // The offsets spread over 0.0003 at most, far below this jitter, so clustering has no
            // reason to drop a survivor and the vote counts stay as the row gives them.
            p->jitter = 0.01;  // no clustering
            p->clock_type = 20;
            if (i < r.votes) p->leap = LEAP_ADDSECOND;
        }
        clock_select();
        EXPECT_EQ(sys_survivors, r.survivors);
        EXPECT_EQ(leap_calls, r.added ? std::vector<int>{TRUE} : std::vector<int>{})
            << r.survivors << " " << r.votes;
    }
}

TEST_F(selection, FallbacksAfterOrphanWaitModemFirst) {
    peer *local = add(0.1, 0.01, FLAG_REFCLOCK);
    local->clock_type = REFCLK_LOCALCLOCK;
    peer *modem = add(0.2, 0.01, FLAG_REFCLOCK);
    modem->clock_type = REFCLK_ACTS;
    // With current_time at 1000 the wait is still running, so neither fallback may be used yet.
    orphwait = 2000;
    clock_select();
    EXPECT_EQ(sys_peer, nullptr);
    EXPECT_TRUE(offsets.empty());
    current_time = 2001;
    newer();
    clock_select();
    // The modem wins although the local clock comes first in the list, so the choice goes by kind
    // and not by order.
    EXPECT_EQ(sys_peer, modem);
    EXPECT_EQ(local->status, CTL_PST_SEL_REJECT);
    // without the modem the local clock is taken
    modem->flags |= FLAG_NOSELECT;
    newer();
    clock_select();
    EXPECT_EQ(sys_peer, local);
}

TEST_F(selection, NoSysPeerOnlyAfterASystemPeer) {
    peer *p = add(0, 0.01);
    p->reach = 0;
    // There was no system peer to lose, so no event is due. The second pass starts with one set by
    // hand, and losing it reports the event and starts a new orphan wait of 300 seconds.
    clock_select();
    EXPECT_FALSE(reported(EVNT_NOPEER));
    sys_peer = p;
    clock_select();
    EXPECT_TRUE(reported(EVNT_NOPEER));
    EXPECT_EQ(sys_peer, nullptr);
    EXPECT_EQ(orphwait, current_time + 300);
}

TEST_F(selection, NothingNewerChangesNothing) {
    peer *p = add(0.01, 0.01);
    clock_select();
    ASSERT_EQ(offsets.size(), 1u);
    // A marker: a full pass would set the status again, so finding 0 afterwards shows that the
    // pass stopped early.
    p->status = 0;
    p->offset = 5;  // a falseticker now, but the sample is the same
    add(0, 0.01);
    add(0, 0.01);
    world.back().sample_time = world.front().sample_time;
    world[1].sample_time = world.front().sample_time;
    clock_select();
    EXPECT_EQ(offsets.size(), 1u);
    EXPECT_EQ(p->status, 0);
}

TEST_F(selection, UpdateResults) {
    // first synchronisation closes the wait-sync pipe
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    waitsync_fd_to_close = fds[1];
    peer *a = add(0.01, 0.01);
    // Stratum 2 becomes 3, and the root delay is the sum 0.004 + 0.002 = 0.006.
    a->stratum = 2;
    a->delay = 0.004;
    a->rootdelay = 0.002;
    clock_select();
    EXPECT_EQ(sys_leap, LEAP_NOWARNING);
    EXPECT_EQ(sys_stratum, 3);
    EXPECT_EQ(sys_refid, addr2refid(&a->srcadr));
    EXPECT_DOUBLE_EQ(sys_rootdelay, 0.006);
    EXPECT_EQ(waitsync_fd_to_close, -1);
    char c[2];
    // Asking for two octets and getting one proves that a single octet was written. The 0 that
    // follows proves the write end was closed, since an open one would block the read.
    EXPECT_EQ(read(fds[0], c, 2), 1);  // the parent sees the octet, then the end
    EXPECT_EQ(read(fds[0], c, 2), 0);
    close(fds[0]);

    // a step: unsynchronised, "STEP", every unicast association reset
    peer *m = add(0.01, 0.01);
    m->cast_flags = MDF_MCAST;
    peer *pool = add(0.01, 0.01);
    pool->cast_flags = MDF_POOL;
    clock_result = 2;
    newer();
    clock_select();
    EXPECT_EQ(sys_leap, LEAP_NOTINSYNC);
    EXPECT_EQ(sys_stratum, STRATUM_UNSPEC);
    EXPECT_EQ(std::memcmp(&sys_refid, "STEP", 4), 0);
    EXPECT_EQ(sys_rootdelay, 0.0);
    EXPECT_EQ(sys_rootdisp, 0.0);
    // After a step the jitter falls back to the system precision, here 2 to the power -30.
    EXPECT_EQ(sys_jitter, std::ldexp(1.0, -30));
    EXPECT_EQ(std::memcmp(&a->refid, "STEP", 4), 0);
    EXPECT_EQ(a->stratum, STRATUM_UNSPEC);
    EXPECT_EQ(m->refid, 0x01020304u);
    EXPECT_EQ(pool->refid, 0x01020304u);

    // panic ends the daemon with 255
    SetUp();
    add(0.01, 0.01);
    clock_result = -1;
    // Starts at 0 so that a pass which returns without calling the exit hook fails the check
    // below.
    int status = 0;
    try {
        clock_select();
    } catch (const Exit &e) {
        status = e.status;
    }
    EXPECT_EQ(status, 255);
}

TEST_F(selection, CombineWeighsByInverseDistance) {
    peer *a = add(0.010, 0.001), *b = add(0.020, 0.003);
    // The weights are 1000 and 333.3, so the offset is 16.67 / 1333.3 = 0.0125. The spread is
    // measured from entry 0, the index passed below: 333.3 * 0.0001 / 1333.3 = 0.000025. Adding
    // the square of that entry's 0.005 gives 0.00005, and the root is about 0.00707. The 0.004 of
    // the second entry plays no part.
    peer_select list[] = {{a, 0.001, 0, 0.005}, {b, 0.003, 0, 0.004}};
    clock_combine(list, 2, 0);
    EXPECT_NEAR(sys_offset, (0.010 / 0.001 + 0.020 / 0.003) / (1 / 0.001 + 1 / 0.003), 1e-12);
    double w = (1 / 0.003) * 0.01 * 0.01 / (1 / 0.001 + 1 / 0.003);
    EXPECT_NEAR(sys_jitter, std::sqrt(w + 0.005 * 0.005), 1e-12);
}

}  // namespace
