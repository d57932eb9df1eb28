// Mode 7 system requests: the system record, the counter records, the
// clock discipline and kernel records, the interface records (also after
// a rescan that deletes the request's own interface), switching system
// options and clearing statistics groups.
#include <gtest/gtest.h>
#include <sys/timex.h>

#include <cerrno>

#include "clock_seam.h"
#include "loopfilter.h"
#include "mode7_harness.h"
#include "monitor.h"
#include "ntp_io.h"

namespace {

using namespace m7test;

// These tests set the daemon's global variables directly, send a mode 7 request through the
// harness, and compare the reply octet by octet at fixed big-endian offsets. The record helper
// handles the common case of one reply packet holding one item. Calls that would leave the request
// code go through function pointers in request_calls and proto_calls; a test swaps in lambdas that
// append a line to calls(), so both the choice and the order of calls can be compared. Because the
// state is global, a test's values must be set before its request, and some are put back by hand
// afterwards.
class mode7_sys : public Mode7 {
protected:
    // The one record of the reply to d.
    std::vector<u_char> record(const std::vector<u_char> &d, int size) {
        // The checks here are EXPECTs, so a wrong reply is reported but the test goes on. The
        // result is empty unless exactly one packet came, since rs[0] would otherwise not exist,
        // and its size can still differ from the one asked for.
        auto rs = ask(d);
        EXPECT_EQ(rs.size(), 1u);
        if (rs.size() != 1) return {};
        EXPECT_EQ(rs[0].err, 0);
        EXPECT_EQ(rs[0].nitems, 1);
        EXPECT_EQ(rs[0].itemsize, size);
        EXPECT_EQ(rs[0].data.size(), static_cast<size_t>(size));
        return rs[0].data;
    }
    static void record_proto_config() {
        request_calls.proto_config = [](int item, u_long value, double dvalue, sockaddr_u *a) {
            // A nonzero dvalue or a non-null address adds " ?" to the line, so an unexpected
            // argument makes the comparison with the expected list fail.
            calls().push_back("proto_config " + std::to_string(item) + " " + std::to_string(value) +
                              (dvalue == 0.0 && a == nullptr ? "" : " ?"));
        };
    }
    static void record_resets() {
        request_calls.peer_all_reset = [] { calls().push_back("peer_all_reset"); };
        request_calls.io_clr_stats = [] { calls().push_back("io_clr_stats"); };
        request_calls.proto_clr_stats = [] { calls().push_back("proto_clr_stats"); };
        request_calls.peer_clr_stats = [] { calls().push_back("peer_clr_stats"); };
        request_calls.timer_clr_stats = [] { calls().push_back("timer_clr_stats"); };
        request_calls.reset_auth_stats = [] { calls().push_back("reset_auth_stats"); };
        request_calls.ctl_clr_stats = [] { calls().push_back("ctl_clr_stats"); };
    }
};

TEST_F(mode7_sys, SysInfoRecord) {
    sys_leap = 3;
    sys_stratum = 16;
    sys_precision = -22;
    sys_rootdelay = -1.5;
    sys_rootdisp = 0.5;
    sys_refid = htonl(0x494e4954u);
    sys_reftime = lfp(0xe0000000u, 7);
    sys_poll = 6;
    sys_bdelay = 0.004;
    sys_jitter = 0.25;
    sys_authdelay = lfp(3, 0x1234);
    clock_stability = 20e-6;
    sys_authenticate = 1;
    ntp_enable = 1;
    kern_enable = 0;
    // Four of the on/off settings are on and kern_enable is off, which is why exactly four bits
    // are expected in the flags octet at 32.
    mon_enabled = MON_ON;
    stats_control = 1;
    auto r = record(request(3, REQ_SYS_INFO), 80);
    ASSERT_EQ(r.size(), 80u);
    // no system peer: address 0, mode 0, IPv6 flag 0
    EXPECT_EQ(be32(r, 0), 0u);
    EXPECT_EQ(r[4], 0);
    EXPECT_EQ(be32(r, 56), 0u);
    EXPECT_EQ(r[5], 3);
    EXPECT_EQ(r[6], 16);
    // -22 as one octet in two's complement: 256 - 22 = 234 = 0xea.
    EXPECT_EQ(r[7], 0xea);
    // Signed 16.16 fixed point: -1.5 * 65536 = -98304, which is 0xfffe8000. The dispersion of 0.5
    // becomes 0x8000 in the same way.
    EXPECT_EQ(be32(r, 8), 0xfffe8000u);
    EXPECT_EQ(be32(r, 12), 0x8000u);
    EXPECT_EQ(be32(r, 16), 0x494e4954u);
    EXPECT_EQ(be64(r, 20), 0xe000000000000007ull);
    EXPECT_EQ(be32(r, 28), 6u);
    EXPECT_EQ(r[32], 0x02 | 0x04 | 0x40 | 0x80);
    // 0.004 * 65536 = 262.144, cut to 262 = 0x106.
    EXPECT_EQ(be32(r, 36), 0x106u);
    EXPECT_EQ(be32(r, 40), 0x4000u);
    EXPECT_EQ(be64(r, 44), 0x1234ull);  // seconds word 0
    // The stability is sent in parts per million as 16.16 fixed point: 20e-6 is 20 ppm, so 20
    // stands in the upper 16 bits.
    EXPECT_EQ(be32(r, 52), 20u << 16);
    // an IPv6 system peer: its address at 64 for implementation 3, nothing
    // for implementation 2
    make_iface("2001:db8::10");
    sockaddr_u a = addr("2001:db8::1");
    sys_peer = peer_config(&a, nullptr, nullptr, MODE_CLIENT, 4, 6, 10, 0, 0, 0, nullptr);
    ASSERT_NE(sys_peer, nullptr);
    r = record(request(3, REQ_SYS_INFO), 80);
    EXPECT_EQ(be32(r, 0), 0u);
    EXPECT_EQ(r[4], MODE_CLIENT);
    EXPECT_EQ(be32(r, 56), 1u);
    // The address takes octets 64 to 79, the end of the 80-octet record. The IPv4 word at 0 stays
    // zero and the word at 56 tells the reader which one counts.
    EXPECT_EQ(std::memcmp(r.data() + 64, &a.sa6.sin6_addr, 16), 0);
    // The implementation 2 record ends at octet 56, just before the IPv6 flag, so an IPv6 peer can
    // only appear as address 0.
    r = record(request(2, REQ_SYS_INFO), 56);
    EXPECT_EQ(be32(r, 0), 0u);
    a = addr("192.0.2.1");
    sys_peer = peer_config(&a, nullptr, nullptr, MODE_ACTIVE, 4, 6, 10, 0, 0, 0, nullptr);
    r = record(request(2, REQ_SYS_INFO), 56);
    EXPECT_EQ(be32(r, 0), 0xc0000201u);
    EXPECT_EQ(r[4], MODE_ACTIVE);
    sys_peer = nullptr;
}

TEST_F(mode7_sys, CounterRecords) {
    current_time = 10000;
    sys_stattime = 9000;
    sys_restricted = 1;
    sys_oldversion = 2;
    sys_newversion = 3;
    sys_declined = 4;
    sys_badlength = 5;
    sys_processed = 6;
    sys_badauth = 7;
    sys_received = 8 + (1ull << 32);  // the low 32 bits
    sys_limitrejected = 9;
    auto r = record(request(3, REQ_SYS_STATS), 44);
    // sys_received counts this request too
    const u_int32 ss[] = {10000, 1000, 1, 2, 3, 4, 5, 6, 7, 9, 9};
    // Word 0 is the current time and word 1 the seconds since sys_stattime, 10000 - 9000. Of the
    // two nines, the first is sys_received, 8 in its low 32 bits plus this request, and the second
    // is sys_limitrejected.
    for (int i = 0; i < 11; i++) EXPECT_EQ(be32(r, 4 * i), ss[i]) << i;

    io_timereset = 9990;
    packets_dropped = 11;
    packets_ignored = 12;
    packets_received = 13;
    packets_sent = 14;
    packets_notsent = 15;
    handler_calls = 16;
    handler_pkts = 17;
    r = record(request(2, REQ_IO_STATS), 40);
    EXPECT_EQ(be32(r, 0), 10u);
    EXPECT_EQ(be16(r, 4), total_recvbuffs());
    // Seven counters in consecutive words from octet 12 to the end of the 40-octet record, set
    // above to 11 through 17.
    for (int i = 0; i < 7; i++) EXPECT_EQ(be32(r, 12 + 4 * i), 11u + i) << i;

    timer_timereset = 9500;
    alarm_overflow = 3;
    timer_xmtcalls = 4;
    r = record(request(3, REQ_TIMER_STATS), 16);
    EXPECT_EQ(be32(r, 0), 500u);
    EXPECT_EQ(be32(r, 4), 500u);  // the alarms: one a second since the reset
    EXPECT_EQ(be32(r, 8), 3u);
    EXPECT_EQ(be32(r, 12), 4u);

    ctltimereset = 9000;
    numctlreq = 21;
    numctlbadpkts = 22;
    numasyncmsgs = 35;
    r = record(request(3, REQ_GET_CTLSTATS), 60);
    EXPECT_EQ(be32(r, 0), 1000u);
    EXPECT_EQ(be32(r, 4), 21u);
    EXPECT_EQ(be32(r, 8), 22u);
    EXPECT_EQ(be32(r, 56), 35u);

    last_offset = -0.5;
    drift_comp = 20e-6;
    tc_counter = -3;
    sys_epoch = 9999;
    r = record(request(3, REQ_LOOP_INFO), 24);
    // Signed 32.32 fixed point: -0.5 is -1 in the seconds word plus a fraction of one half,
    // 0x80000000.
    EXPECT_EQ(be64(r, 0), 0xffffffff80000000ull);
    EXPECT_EQ(be64(r, 8), 0x0000001400000000ull);  // 20 ppm
    EXPECT_EQ(be32(r, 16), 0xfffffffdu);
    // Seconds since sys_epoch: 10000 - 9999.
    EXPECT_EQ(be32(r, 20), 1u);
}

TEST_F(mode7_sys, MemStatsBucketsStopAt255) {
    const int counts[4] = {0, 3, 255, 300};
    int saved[4];
    for (int i = 0; i < 4; i++) {
        saved[i] = peer_hash_count[i];
        peer_hash_count[i] = counts[i];
    }
    peer_timereset = 900;
    auto r = record(request(3, REQ_MEM_STATS), 148);
    // The real hash counts are put back before any check on the reply. Nothing between the change
    // and this line is an ASSERT, so a failed expectation cannot skip it.
    for (int i = 0; i < 4; i++) peer_hash_count[i] = saved[i];
    // This is current_time less peer_timereset, so it relies on the fixture starting the clock at
    // 1000.
    EXPECT_EQ(be32(r, 0), 100u);
    EXPECT_EQ(be16(r, 4), static_cast<u_int>(total_peer_structs));
    EXPECT_EQ(be32(r, 12), 0u);  // peer_allocations: never counted
    EXPECT_EQ(r[20], 0);
    EXPECT_EQ(r[21], 3);
    EXPECT_EQ(r[22], 255);
    // Each bucket has one octet. 300 must stop at 255; plain truncation would give 300 - 256 = 44.
    EXPECT_EQ(r[23], 255);
}

TEST_F(mode7_sys, SetAndClearSystemFlags) {
    LogFile log;
    record_proto_config();
    auto flag = [&](int code, u_int32 f) { return err_of(auth(request(3, code, 1, 4, u32_item(f)))); };
    // 0x100 is the first bit above the eight known flags, 0xff.
    EXPECT_EQ(flag(REQ_SET_SYS_FLAG, 0x100), 3);
    EXPECT_TRUE(log.contains("setclr_flags: extra flags: 0x100")) << log.dump();
    EXPECT_EQ(err_of(auth(request(3, REQ_CLR_SYS_FLAG, 2, 4, cat({u32_item(1), u32_item(2)})))), 3);
    EXPECT_TRUE(log.contains("setclr_flags: err_nitems > 1")) << log.dump();
    // Both bad requests must be refused before the first flag is applied, so neither leaves a
    // partial change.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(flag(REQ_SET_SYS_FLAG, 0x41), 0);
    // 0x41 has bits 0 and 6, which map to items 1 and 3. The second number is 1 for a set request
    // and 0 for a clear.
    EXPECT_EQ(calls(), (std::vector<std::string>{"proto_config 1 1", "proto_config 3 1"}));
    calls().clear();
    EXPECT_EQ(flag(REQ_CLR_SYS_FLAG, 0xff), 0);
    // The order follows the flag bits from lowest to highest, not the item numbers: item 3 comes
    // seventh because its flag is 0x40.
    EXPECT_EQ(calls(), (std::vector<std::string>{"proto_config 1 0", "proto_config 12 0",
                                                 "proto_config 8 0", "proto_config 9 0",
                                                 "proto_config 10 0", "proto_config 11 0",
                                                 "proto_config 3 0", "proto_config 13 0"}));
}

TEST_F(mode7_sys, SystemFlagsThroughTheRealProtoConfig) {
    // Only the two outward calls are replaced here; proto_config itself runs, so the globals
    // checked below really change.
    proto_calls.io_setbclient = [] { calls().push_back("io_setbclient"); };
    proto_calls.select_loop = [](int on) { calls().push_back("select_loop " + std::to_string(on)); };
    const int mon = mon_enabled;
    EXPECT_EQ(err_of(auth(request(3, REQ_SET_SYS_FLAG, 1, 4, u32_item(0x09)))), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"io_setbclient", "select_loop 1"}));
    EXPECT_EQ(sys_bclient, 1);
    // The monitor's flag was not in the mask, and a set request must leave settings outside its
    // mask alone.
    EXPECT_EQ(mon_enabled, mon);
    sys_authenticate = 1;
    EXPECT_EQ(err_of(auth(request(3, REQ_CLR_SYS_FLAG, 1, 4, u32_item(0x40)))), 0);
    EXPECT_EQ(sys_authenticate, 0);
}

TEST_F(mode7_sys, ResetStatsRunsTheGroupsInTableOrder) {
    LogFile log;
    record_resets();
    auto reset = [&](u_int32 f) { return err_of(auth(request(3, REQ_RESET_STATS, 1, 4, u32_item(f)))); };
    // Seven groups use bits 0x01 to 0x40, so 0x80 is the lowest bit that names none.
    EXPECT_EQ(reset(0x80), 3);
    EXPECT_TRUE(log.contains("reset_stats: reset leaves 0x80")) << log.dump();
    EXPECT_EQ(err_of(auth(request(2, REQ_RESET_STATS, 2, 4, cat({u32_item(1), u32_item(2)})))), 3);
    EXPECT_TRUE(log.contains("reset_stats: err_nitems > 1")) << log.dump();
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(reset(0x7f), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"peer_all_reset", "io_clr_stats", "proto_clr_stats",
                                                 "peer_clr_stats", "timer_clr_stats",
                                                 "reset_auth_stats", "ctl_clr_stats"}));
    calls().clear();
    // 0x50 is 0x10 plus 0x40, the fifth and seventh groups.
    EXPECT_EQ(reset(0x50), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"timer_clr_stats", "ctl_clr_stats"}));
    // the real functions by default
    request_reset();
    // Set again after request_reset so that the authenticated request below is accepted.
    info_auth_keyid = 15;
    numctlreq = 5;
    current_time = 4321;
    EXPECT_EQ(reset(0x40), 0);
    EXPECT_EQ(numctlreq, 0u);
    EXPECT_EQ(ctltimereset, 4321u);
}

// ---- interfaces

class mode7_ifstats : public mode7_sys {
protected:
    local_interface *any4 = nullptr;
    void SetUp() override {
        mode7_sys::SetUp();
        any4 = make_iface("0.0.0.0", INT_UP | INT_WILDCARD);
        any_interface = any4;
        for (int i = 1; i <= 11; i++) make_iface(("192.0.2." + std::to_string(20 + i)).c_str());
        make_iface("2001:db8::10");
    }
    void TearDown() override {
        // Cleared before the base teardown so that the global cannot be left pointing at an
        // interface that is gone.
        any_interface = nullptr;
        mode7_sys::TearDown();
    }
};

TEST_F(mode7_ifstats, RecordsByImplementation) {
    ep->bcast = addr("192.0.2.255");
    ep->mask = addr("255.255.255.0");
    ep->received = 0x100000007L;
    ep->num_mcast = 2;
    ep->ifindex = 4;
    std::memset(ep->name, 'n', sizeof(ep->name));  // even without its NUL: cut to 31
    auto rs = ask(auth(request(2, REQ_IF_STATS)));
    ASSERT_EQ(rs.size(), 2u);  // 13 IPv4 records (wildcard, ep, 11 more)
    // Ten 48-octet records take 480 octets, and an eleventh would make 528. In the longer layout
    // three records take 408 and a fourth would make 544, hence the limit of 3 below.
    EXPECT_EQ(rs[0].nitems, 10);
    EXPECT_EQ(rs[0].itemsize, 48);
    EXPECT_TRUE(rs[0].m);
    EXPECT_EQ(rs[1].nitems, 3);
    EXPECT_FALSE(rs[1].m);
    // ep_list order: ep first
    const auto r2 = rs[0].record(0);
    EXPECT_EQ(be32(r2, 0), 0xc000020au);
    // Each address field is 16 octets wide, at 0, 16 and 32; an IPv4 address fills the first four
    // and the rest is zero.
    EXPECT_EQ(be32(r2, 4), 0u);
    EXPECT_EQ(be32(r2, 16), 0xc00002ffu);
    EXPECT_EQ(be32(r2, 32), 0xffffff00u);
    rs = ask(auth(request(3, REQ_IF_STATS)));
    int n = 0;
    for (const auto &r : rs) {
        EXPECT_EQ(r.itemsize, 136);
        EXPECT_LE(r.nitems, 3);
        n += r.nitems;
    }
    EXPECT_EQ(n, 14);
    const auto r3 = rs[0].record(0);
    EXPECT_EQ(std::vector<u_char>(r3.begin(), r3.begin() + 48), r2);
    EXPECT_EQ(be32(r3, 48), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r3.data() + 52)), std::string(31, 'n'));
    EXPECT_EQ(r3[83], 0);
    EXPECT_EQ(be32(r3, 84), static_cast<u_int32>(INT_UP));
    EXPECT_EQ(be32(r3, 92), 2u);
    // The counter was set to 0x100000007, of which only the low 32 bits are sent.
    EXPECT_EQ(be32(r3, 96), 7u);
    EXPECT_EQ(be32(r3, 116), 4u);
    EXPECT_EQ(be32(r3, 120), ep->ifnum);
    EXPECT_EQ(be16(r3, 128), static_cast<u_int>(AF_INET));
    EXPECT_EQ(r3[131], IFS_EXISTS);
    // The IPv6 interface was made last, so it closes the list.
    const auto last = rs.back().record(rs.back().nitems - 1);
    EXPECT_EQ(be32(last, 48), 1u);
    EXPECT_EQ(be16(last, 128), static_cast<u_int>(AF_INET6));
    // without a MAC: error 7
    EXPECT_EQ(err_of(fixed(request(3, REQ_IF_STATS))), 7);
}

// A rescan that reports records, among them the request's own interface
// deleted (freed once its report returns, as the scan does).
std::vector<local_interface *> *rescan_reports;
// Still holds the address after the interface is freed; from then on it may be compared but not
// dereferenced.
local_interface *rescan_gone;

void fake_interface_update(interface_receiver_t receiver, void *data) {
    // Walks the test's own vector rather than ep_list, so freeing an interface inside the loop
    // does not break the iteration.
    for (local_interface *e : *rescan_reports) {
        interface_info ifi{e, static_cast<u_char>(e == rescan_gone ? IFS_DELETED : IFS_CREATED)};
        receiver(data, &ifi);
        if (e == rescan_gone) {
            remove_interface(e);
            delete_interface(e);
        }
    }
}

TEST_F(mode7_ifstats, ReplyGoesOnFromTheWildcardAfterItsInterfaceIsDeleted) {
    std::vector<local_interface *> reports;
    for (local_interface *e = ep_list; e != nullptr; e = e->link)
        if (e != any4 && e->family == AF_INET) reports.push_back(e);
    ASSERT_EQ(reports.size(), 12u);
    ASSERT_EQ(reports[0], ep);
    // ep is reported deleted in the middle of the second packet
    std::rotate(reports.begin(), reports.begin() + 1, reports.begin() + 5);
    // The rotation moved ep from index 0 to index 4. At three records a packet, the second packet
    // holds indexes 3 to 5, so ep is its record 1, and the 12 reports fill four packets.
    rescan_reports = &reports;
    rescan_gone = ep;
    request_calls.interface_update = fake_interface_update;
    auto rs = ask(auth(request(3, REQ_IF_RELOAD)));
    ep = nullptr;  // freed
    ASSERT_EQ(rs.size(), 4u);
    // The first packet was full and sent before ep was reported, so it still left from ep. The
    // second was only partly filled at that point and must already use the wildcard.
    EXPECT_EQ(sent_packets()[0].src, rescan_gone);
    for (size_t i = 1; i < 4; i++) EXPECT_EQ(sent_packets()[i].src, any4) << i;
    EXPECT_EQ(rs[1].record(1)[131], IFS_DELETED);
    EXPECT_EQ(rs[0].record(0)[131], IFS_CREATED);
    // nothing reported: error 4
    reports.clear();
    EXPECT_EQ(err_of(auth(request(3, REQ_IF_RELOAD))), 4);
}

// ---- kernel values

TEST_F(mode7_sys, KernelInfoRecord) {
    FakeKernel kernel;
    pll_control = 0;
    EXPECT_EQ(err_of(request(3, REQ_GET_KERNEL)), 4);
    // With pll_control off the request is refused without asking the kernel at all.
    EXPECT_EQ(FakeKernel::calls, 0);
    pll_control = 1;
    auto r = record(request(3, REQ_GET_KERNEL), 60);
    EXPECT_EQ(FakeKernel::calls, 1);
    ASSERT_EQ(r.size(), 60u);
    EXPECT_EQ(be32(r, 0), 0x23456789u);
    EXPECT_EQ(be32(r, 4), 0xffff0000u);
    EXPECT_EQ(be32(r, 8), 16000u);
    EXPECT_EQ(be32(r, 12), 1600u);
    EXPECT_EQ(be16(r, 16), static_cast<u_int>(STA_PLL | STA_NANO));
    EXPECT_EQ(be16(r, 18), 4u);
    const u_int32 rest[] = {2, 1, 32768000, 3, 250000, 5, 6, 7, 8, 9};
    // Ten 32-bit words from octet 20 to the end of the 60-octet record, after the two 16-bit
    // fields at 16 and 18.
    for (int i = 0; i < 10; i++) EXPECT_EQ(be32(r, 20 + 4 * i), rest[i]) << i;
    // a failing call: logged, and answered with what it left
    LogFile log;
    FakeKernel::fail = true;
    r = record(request(2, REQ_GET_KERNEL), 60);
    EXPECT_TRUE(log.contains("get_kernel_info: ntp_adjtime() failed: Operation not permitted"))
        << log.dump();
    EXPECT_EQ(be32(r, 8), 77u);
    // Zero here, not the value of the earlier successful reply, shows that nothing is carried over
    // from one request to the next.
    EXPECT_EQ(be32(r, 0), 0u);
    pll_control = 0;
}

}  // namespace
