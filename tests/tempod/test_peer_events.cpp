// Event reporting (counting, log lines, protocol statistics) and the system
// and peer status words.
#include <gtest/gtest.h>

#include "assoc_harness.h"

namespace {

using namespace assoctest;

class peer_events : public Engine {};

TEST_F(peer_events, StatusWordBits) {
    local_interface *ep = make_iface("192.0.2.10");
    sockaddr_u s = addr("198.51.100.1");
    peer *p = peer_config(&s, nullptr, ep, MODE_CLIENT, 4, 0, 0, 0, 0, 5, nullptr);
    ASSERT_NE(p, nullptr);
    struct Row {
        u_int32 flags;
        u_char cast, reach, status;
        keyid_t key;
        u_short want_high;
    } rows[] = {
        {FLAG_CONFIG, MDF_UCAST, 0, 0, 0, 0x80},
        {FLAG_CONFIG | FLAG_AUTHENTIC, MDF_UCAST, 1, 6, 5, 0x80 | 0x40 | 0x20 | 0x10 | 6},
        {0, MDF_POOL, 0, 2, 0, 0x08 | 2},
        {0, MDF_UCLNT | MDF_UCAST, 0, 7, 0, 7},  // 0x40 (made from a reply) is not shown
    };
    for (const Row &r : rows) {
        p->flags = r.flags;
        p->cast_flags = r.cast;
        p->reach = r.reach;
        p->status = r.status;
        p->keyid = r.key;
        p->last_event = 4;
        p->event_count = 3;
        EXPECT_EQ(ctlpeerstatus(p), (r.want_high << 8) | 0x34) << std::hex << r.want_high;
    }
    sys_leap = 3;
    ctl_sys_num_events = 2;
    ctl_sys_last_event = 5;
    EXPECT_EQ(ctlsysstatus(), 0xc025);  // no system peer: source 0
    sys_peer = p;
    p->flags = 0;
    EXPECT_EQ(ctlsysstatus(), 0xc625);  // an NTP peer: source 6
    sys_peer = nullptr;
}

TEST_F(peer_events, CountingStopsAtFifteenAndRestartsOnANewCode) {
    LogFile log;
    ntp_syslogmask = ~0u;
    for (int i = 0; i < 17; i++) report_event(1, nullptr, nullptr);
    EXPECT_EQ(ctl_sys_num_events, 15);
    EXPECT_EQ(log.count(" 01 freq_not_set"), 15);
    report_event(2, nullptr, "x");
    EXPECT_EQ(ctl_sys_num_events, 1);
    EXPECT_EQ(ctl_sys_last_event, 2);
    EXPECT_TRUE(log.contains("0.0.0.0 c012 02 freq_set x"));

    local_interface *ep = make_iface("192.0.2.10");
    sockaddr_u s = addr("198.51.100.1");
    peer *p = peer_config(&s, nullptr, ep, MODE_CLIENT, 4, 0, 0, 0, 0, 0, nullptr);
    // newpeer reported "mobilize"; another one counts on, a new code
    // restarts the count
    EXPECT_EQ(p->last_event, 1);
    EXPECT_EQ(p->event_count, 1);
    EXPECT_TRUE(log.contains("198.51.100.1 8011 81 mobilize assoc " + std::to_string(p->associd)));
    report_event(PEVNT_MOBIL, p, nullptr);
    EXPECT_EQ(p->event_count, 2);
    report_event(PEVNT_REACH, p, nullptr);
    EXPECT_EQ(p->event_count, 1);
    EXPECT_EQ(p->last_event, 4);
    // peer events without the peer class in the mask are counted, not logged
    ntp_syslogmask = NLOG_SYSEVENT;
    report_event(PEVNT_UNREACH, p, nullptr);
    EXPECT_EQ(p->last_event, 3);
    EXPECT_FALSE(log.contains("unreachable"));
}

TEST_F(peer_events, PeerEventWithoutAssociationIsABrokenContract) {
    EXPECT_DEATH(report_event(PEVNT_REACH, nullptr, nullptr), "peer != 0L");
}

}  // namespace
