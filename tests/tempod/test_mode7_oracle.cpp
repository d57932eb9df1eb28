// Mode 7 records as independent decoders read them: one seeded engine
// (two associations, one of them IPv6 and the system peer the other, an
// IPv4 and an IPv6 interface, every counter a distinct value, a fake
// kernel state) answers every record request in both layouts; requests
// and replies go into a pcap and the seed into a JSON file, and
// data/mode7/check_records.py decodes the replies with scapy and tshark
// and computes every field from the seed on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "loopfilter.h"
#include "mode7_harness.h"
#include "monitor.h"
#include "ntp_io.h"
#include "pcap_writer.h"
#include "select.h"
#include "test_paths.h"

namespace {

using namespace m7test;

// Seeding and recording go side by side: a value is assigned to an engine global, an association
// or an interface, and the put helpers write it into one flat JSON object held in json. seed_peer
// and seed_counters do both steps for associations and counter tables, the test body does it for
// the rest. Ages are taken against current_time, so the clock is fixed before the first value. The
// JSON is complete before the first request goes out; ask_into then sends the requests and stores
// them with their replies in the capture. The script runs last, on both finished files.
class mode7_oracle : public Mode7 {
protected:
    std::ostringstream json;
    // Cleared by whichever put runs first, so that a comma goes before later members but not
    // before the first. The test writes the braces itself.
    bool first = true;
    // Seventeen significant digits let a double be read back bit for bit. Integers also come
    // through here by conversion, which is exact up to 2 to the 53rd.
    void put(const std::string &name, double v) {
        json << (first ? "" : ",\n") << "\"" << name << "\": " << std::setprecision(17) << v;
        first = false;
    }
    // Takes string literals too, since a char pointer converts to std::string but not to double.
    // The text is not escaped, so a value must hold no quote or backslash.
    void put(const std::string &name, const std::string &v) {
        json << (first ? "" : ",\n") << "\"" << name << "\": \"" << v << "\"";
        first = false;
    }
    // Written as a 64-bit integer because a double would drop low bits: 0xe000000100000002, the
    // first association's origin time, needs 63 significant bits and a double has 53.
    void put_lfp(const std::string &name, const l_fp &v) {
        json << (first ? "" : ",\n") << "\"" << name << "\": " << lfp_to_u64(v);
        first = false;
    }
    // Each counter of the table its own value, from base on, recorded
    // under its name.
    template <typename T, size_t N>
    void seed_counters(const std::string &prefix, const std::pair<const char *, T *> (&table)[N],
                       u_int64 base) {
        // The value is read back after the cast, so the JSON gets what the counter really stores.
        // With base 1000 the first entry gets 1000, and received, eighth in the system table, gets
        // 1007.
        for (const auto &c : table) {
            *c.second = static_cast<T>(base++);
            put(prefix + c.first, static_cast<double>(*c.second));
        }
    }
    // The association's values, set and recorded under prefix.
    void seed_peer(peer *p, const std::string &px, int k) {
        // k is 0 for the first association and 1 for the second. It shifts each field set here, so
        // a reply that took a field from the wrong association would not match.
        p->leap = static_cast<u_char>(k);
        p->stratum = static_cast<u_char>(2 + k);
        p->hpoll = static_cast<u_char>(7 + k);
        p->ppoll = static_cast<u_char>(8 + k);
        p->precision = static_cast<signed char>(-20 - k);
        p->reach = static_cast<u_char>(0x7f - k);
        // 0x103 is 259, more than one byte can hold, unlike the reach value above.
        p->unreach = 0x103 + k;
        p->flash = 0x1234u + static_cast<u_int>(k);
        p->ttl = 5u + k;
        p->keyid = 0x0a0b0c01u + k;
        p->refid = htonl(0xc0000263u + k);
        p->rootdelay = 0.125 + k;
        p->rootdisp = 0.0625 + k;
        p->reftime = lfp(0xe0000000u + k, 0x1000);
        // The seconds run 1, 2, 3 above 0xe0000000 for the origin, receive and transmit times, so
        // swapping two of them changes the record.
        p->org_a = lfp(0xe0000001u, 2u + k);
        p->echo_rec = lfp(0xe0000002u, 3u + k);
        p->last_xmt = lfp(0xe0000003u, 4u + k);
        p->filter_next = 3 + k;
        for (int j = 0; j < NTP_SHIFT; j++) {
            // With k = 1 the delays turn negative, -0.999 for the first stage, and the offsets
            // take both signs: about 0.083 at j = 0 and -0.167 at j = 1.
            p->filtdelay[j] = (j + 1) / 1000.0 - k;
            p->filtoffset[j] = -(j + 1) * 0.25 + k / 3.0;
            // A step of 3 shares no factor with eight stages, so the indices form a permutation: 0
            // 3 6 1 4 7 2 5 for k = 0.
            p->filtorder[j] = static_cast<u_char>((j * 3 + k) % NTP_SHIFT);
        }
        p->delay = -1.5 + k;
        p->offset = -0.5 + k;
        p->dispersion = 4.0 + k;
        p->jitter = 0.25 + k;
        // Stored as absolute times around current_time but recorded below as differences: for k =
        // 0 the receive time is 99990 and the JSON gets 10. The clock must stand still from here
        // to the last reply, or the ages move.
        p->timerec = current_time - 10 - k;
        p->next_poll = current_time + 16 + k;
        p->timereach = current_time - 1000 - k;
        p->sent = 21u + k;
        p->badauth = 23u + k;
        p->bogusorg = 24u + k;
        p->oldpkt = 25u + k;
        p->seldisp = 26u + k;
        p->selbroken = 27u + k;
        put(px + "addr", socktoa(&p->srcadr));
        put(px + "leap", p->leap);
        // Mode, version, association id, processed count, status and flags are not assigned in
        // this function. They are recorded as found, so they have to be final before the call.
        put(px + "hmode", p->hmode);
        put(px + "stratum", p->stratum);
        put(px + "hpoll", p->hpoll);
        put(px + "ppoll", p->ppoll);
        put(px + "precision", p->precision);
        put(px + "version", p->version);
        put(px + "reach", p->reach);
        put(px + "unreach", p->unreach);
        put(px + "flash", p->flash);
        put(px + "ttl", p->ttl);
        put(px + "associd", p->associd);
        put(px + "keyid", p->keyid);
        put(px + "refid", "192.0.2." + std::to_string(99 + k));
        put(px + "rootdelay", p->rootdelay);
        put(px + "rootdisp", p->rootdisp);
        put_lfp(px + "reftime", p->reftime);
        put_lfp(px + "org", p->org_a);
        put_lfp(px + "rec", p->echo_rec);
        put_lfp(px + "xmt", p->last_xmt);
        put(px + "filter_next", p->filter_next);
        for (int j = 0; j < NTP_SHIFT; j++) {
            put(px + "filtdelay" + std::to_string(j), p->filtdelay[j]);
            put(px + "filtoffset" + std::to_string(j), p->filtoffset[j]);
            put(px + "filtorder" + std::to_string(j), p->filtorder[j]);
        }
        put(px + "delay", p->delay);
        put(px + "offset", p->offset);
        put(px + "dispersion", p->dispersion);
        put(px + "jitter", p->jitter);
        put(px + "port", SRCPORT(&p->srcadr));
        put(px + "timereceived", static_cast<double>(current_time - p->timerec));
        put(px + "timetosend", static_cast<double>(p->next_poll - current_time));
        put(px + "timereachable", static_cast<double>(current_time - p->timereach));
        put(px + "sent", static_cast<double>(p->sent));
        put(px + "processed", static_cast<double>(p->processed));
        put(px + "badauth", static_cast<double>(p->badauth));
        put(px + "bogusorg", static_cast<double>(p->bogusorg));
        put(px + "oldpkt", static_cast<double>(p->oldpkt));
        put(px + "seldisp", static_cast<double>(p->seldisp));
        put(px + "selbroken", static_cast<double>(p->selbroken));
        put(px + "status", p->status);
        put(px + "peerflags", p->flags);
        // sys_peer must be assigned before this runs, or both associations would be recorded as 0.
        put(px + "syspeer", p == sys_peer ? 1 : 0);
    }
};

TEST_F(mode7_oracle, ScapyAndTsharkDecodeEveryRecord) {
    FakeKernel kernel;
    current_time = 100000;
    local_interface *ep6 = make_iface("2001:db8::10");
    ep->bcast = addr("192.0.2.255");
    ep->mask = addr("255.255.255.0");
    ep6->mask = addr("ffff:ffff:ffff:ffff::");
    sockaddr_u a4 = addr("192.0.2.1"), a6 = addr("2001:db8::1");
    // The two associations differ in mode, version and flags as well as in family: client with
    // version 4 here, symmetric active with version 3 below.
    peer *p4 = peer_config(&a4, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_PREFER | FLAG_IBURST, 0, 0, nullptr);
    peer *p6 = peer_config(&a6, nullptr, ep6, MODE_ACTIVE, 3, 6, 10, FLAG_BURST, 0, 0, nullptr);
    ASSERT_NE(p4, nullptr);
    ASSERT_NE(p6, nullptr);
    p4->status = CTL_PST_SEL_SYSPEER;
    p6->status = CTL_PST_SEL_SYNCCAND;
    p6->processed = 9;
    sys_peer = p4;
    json << "{\n";
    put("now", static_cast<double>(current_time));
    seed_peer(p4, "p4.", 0);
    seed_peer(p6, "p6.", 1);
    put("local4", "192.0.2.10");
    put("local6", "2001:db8::10");
    // system values
    sys_leap = 1;
    sys_stratum = 3;
    sys_precision = -22;
    sys_rootdelay = 0.0078125;
    sys_rootdisp = 0.5;
    sys_refid = htonl(0xc0000201u);
    sys_reftime = lfp(0xe0000010u, 0x20);
    sys_poll = 6;
    sys_bclient = 0;
    sys_authenticate = 1;
    ntp_enable = 1;
    kern_enable = 0;
    mon_enabled = MON_ON;
    stats_control = 1;
    sys_bdelay = 0.004;
    sys_jitter = 0.001;
    sys_authdelay = lfp(0, 0x1234);
    clock_stability = 20e-6;
    put("sys.leap", sys_leap);
    put("sys.stratum", sys_stratum);
    put("sys.precision", sys_precision);
    put("sys.rootdelay", sys_rootdelay);
    put("sys.rootdisp", sys_rootdisp);
    put("sys.refid", "192.0.2.1");
    put_lfp("sys.reftime", sys_reftime);
    put("sys.poll", sys_poll);
    // The expected word is spelled out, not derived: 0xc6, four bits for the four switches set to
    // nonzero above, with sys_bclient and kern_enable adding none. Changing a switch means
    // changing this line too.
    put("sys.flags", 0x02 | 0x04 | 0x40 | 0x80);
    put("sys.bdelay", sys_bdelay);
    put("sys.jitter", sys_jitter);
    // Only the fraction half is recorded; the seconds half was set to 0.
    put("sys.authdelay_frac", sys_authdelay.l_uf);
    put("sys.stability_ppm", clock_stability * 1e6);
    // counters: each its own value
    sys_stattime = current_time - 500;
    // The ages of the counter groups rise in steps of 100, from 500 here to 900 for the control
    // counters, so a reply that used another group's reset time stands out.
    put("sys.stattime_age", 500);
    // Each table holds pointers of one type, which seed_counters deduces: u_long here, u_int64 for
    // the control counters. The bases keep the groups apart: 1000 to 1008, 2000 to 2006 and 5000
    // to 5013.
    const std::pair<const char *, u_long *> sys_counters[] = {
        {"restricted", &sys_restricted}, {"oldversion", &sys_oldversion},
        {"newversion", &sys_newversion}, {"declined", &sys_declined},
        {"badlength", &sys_badlength},   {"processed", &sys_processed},
        {"badauth", &sys_badauth},       {"received", &sys_received},
        {"limitrejected", &sys_limitrejected}};
    seed_counters("sys.", sys_counters, 1000);
    io_timereset = current_time - 600;
    put("io.age", 600);
    const std::pair<const char *, u_long *> io_counters[] = {
        {"dropped", &packets_dropped}, {"ignored", &packets_ignored}, {"received", &packets_received},
        {"sent", &packets_sent},       {"notsent", &packets_notsent}, {"calls", &handler_calls},
        {"pkts", &handler_pkts}};
    seed_counters("io.", io_counters, 2000);
    peer_timereset = current_time - 700;
    // Assigned after both associations exist, so whatever creating them did to these counts is
    // overwritten.
    findpeer_calls = 3001;
    peer_demobilizations = 3003;
    put("mem.age", 700);
    put("mem.findpeer_calls", 3001);
    put("mem.demobilizations", 3003);
    timer_timereset = current_time - 800;
    alarm_overflow = 4001;
    timer_xmtcalls = 4002;
    put("timer.age", 800);
    put("timer.overflows", 4001);
    put("timer.xmtcalls", 4002);
    ctltimereset = current_time - 900;
    put("ctl.ctltimereset", 900);
    const std::pair<const char *, u_int64 *> ctl_counters[] = {
        {"numctlreq", &numctlreq},           {"numctlbadpkts", &numctlbadpkts},
        {"numctlresponses", &numctlresponses}, {"numctlfrags", &numctlfrags},
        {"numctlerrors", &numctlerrors},     {"numctltooshort", &numctltooshort},
        {"numctlinputresp", &numctlinputresp}, {"numctlinputfrag", &numctlinputfrag},
        {"numctlinputerr", &numctlinputerr}, {"numctlbadoffset", &numctlbadoffset},
        {"numctlbadversion", &numctlbadversion}, {"numctldatatooshort", &numctldatatooshort},
        {"numctlbadop", &numctlbadop},       {"numasyncmsgs", &numasyncmsgs}};
    seed_counters("ctl.", ctl_counters, 5000);
    // the fake kernel's answer
    struct timex tx;
    // Cleared first, so that a member the fake leaves alone reads as 0.
    std::memset(&tx, 0, sizeof(tx));
    FakeKernel::adjtime(&tx);
    // The fake was called directly to learn what it reports; its static call count starts again
    // from 0 for the requests.
    FakeKernel::calls = 0;
    const std::pair<const char *, long> kernel_values[] = {
        {"offset", tx.offset},       {"freq", tx.freq},         {"maxerror", tx.maxerror},
        {"esterror", tx.esterror},   {"status", tx.status},     {"shift", tx.shift},
        {"constant", tx.constant},   {"precision", tx.precision}, {"tolerance", tx.tolerance},
        {"ppsfreq", tx.ppsfreq},     {"jitter", tx.jitter},     {"stabil", tx.stabil},
        {"jitcnt", tx.jitcnt},       {"calcnt", tx.calcnt},     {"errcnt", tx.errcnt},
        {"stbcnt", tx.stbcnt}};
    for (const auto &k : kernel_values) put(std::string("kernel.") + k.first, static_cast<double>(k.second));
    last_offset = -0.5;
    drift_comp = 20e-6;
    tc_counter = 4;
    sys_epoch = current_time - 64;
    pll_control = 1;
    put("loop.last_offset", last_offset);
    put("loop.drift_ppm", drift_comp * 1e6);
    put("loop.tc_counter", tc_counter);
    put("loop.since", 64);
    // From here on, live values are recorded as they stand instead of being seeded. They are read
    // after the associations are made, and have to stay the same until the replies are built.
    put("mem.total", total_peer_structs);
    put("mem.free", peer_free_count);
    std::string counts;
    // Joined into one string such as 0,1,0 with one number per bucket and no leading comma. The
    // JSON member is a string, not an array.
    for (int i = 0; i < NTP_HASH_SIZE; i++) counts += (i ? "," : "") + std::to_string(peer_hash_count[i]);
    put("mem.hashcount", counts);
    put("io.total", static_cast<double>(total_recvbuffs()));
    put("io.free", static_cast<double>(free_recvbuffs()));
    put("io.full", static_cast<double>(full_recvbuffs()));
    put("io.lowater", static_cast<double>(lowater_additions()));
    // interfaces
    ep->received = 11;
    ep->sent = 12;
    ep->notsent = 13;
    ep->ifindex = 2;
    ep->last_ttl = 3;
    ep->start_time = current_time - 50;
    // The IPv6 interface gets fewer values of its own; its sent, notsent and last_ttl are recorded
    // below as they stand.
    ep6->received = 21;
    ep6->ifindex = 4;
    ep6->start_time = current_time - 60;
    for (local_interface *e : {ep, ep6}) {
        const std::string px = e == ep ? "if4." : "if6.";
        put(px + "name", e->name);
        put(px + "flags", e->flags);
        put(px + "received", static_cast<double>(e->received));
        put(px + "sent", static_cast<double>(e->sent));
        put(px + "notsent", static_cast<double>(e->notsent));
        put(px + "uptime", static_cast<double>(current_time - e->start_time));
        put(px + "ifindex", e->ifindex);
        put(px + "ifnum", e->ifnum);
        put(px + "peercnt", e->peercnt);
        put(px + "last_ttl", e->last_ttl);
        put(px + "family", e->family);
    }
    json << "\n}\n";

    const std::string pcap_path = testsupport::binary_path("mode7_records.pcap");
    const std::string seed_path = testsupport::binary_path("mode7_records.json");
    {
        // The stream is a temporary, so the file is closed when this statement ends. The block
        // around it ends the capture's life before the script runs.
        std::ofstream(seed_path) << json.str();
        testsupport::Pcap pcap(pcap_path);
        auto ask_into = [&](const std::vector<u_char> &d) {
            // The JSON has 1007 for this counter. Without the reset it would go on growing over
            // the exchanges, and the two statistics replies, one per layout, would differ.
            sys_received = 1007;  // the request makes it 1008
            auto rs = ask(d);
            // The request is framed first and its replies follow with the endpoints swapped, so a
            // decoder meets the request before what answers it.
            pcap.frame(src, ep->sin, d);
            for (const auto &s : sent_packets()) pcap.frame(ep->sin, src, s.data);
            return rs;
        };
        for (int impl : {3, 2}) {
            // These ten requests carry no items, and each has to be answered in a single packet
            // with error 0.
            for (int code : {REQ_PEER_LIST, REQ_PEER_LIST_SUM, REQ_SYS_INFO, REQ_SYS_STATS, REQ_IO_STATS,
                             REQ_MEM_STATS, REQ_LOOP_INFO, REQ_TIMER_STATS, REQ_GET_CTLSTATS,
                             REQ_GET_KERNEL}) {
                SCOPED_TRACE(code);
                auto rs = ask_into(request(impl, code));
                ASSERT_EQ(rs.size(), 1u);
                EXPECT_EQ(rs[0].err, 0);
            }
            for (int code : {REQ_PEER_INFO, REQ_PEER_STATS}) {
                // Both associations are asked for, in items of 32 bytes. The layout of
                // implementation 2 reports just one of them, hence 1 against 2. The items are
                // summed over the packets, so a split reply counts too.
                auto items = cat({list_item("192.0.2.1"), list_item("2001:db8::1")});
                int n = 0;
                for (const reply &r : ask_into(request(impl, code, 2, 32, items))) n += r.nitems;
                EXPECT_EQ(n, impl == 3 ? 2 : 1);
            }
            // Sent with authentication, unlike the requests above. The same split applies: two
            // interfaces for implementation 3, one for 2.
            auto rs = ask_into(auth(request(impl, REQ_IF_STATS)));
            ASSERT_EQ(rs.size(), 1u);
            EXPECT_EQ(rs[0].nitems, impl == 3 ? 2 : 1);
        }
    }
    const std::string cmd = "/usr/bin/python3 " +
                            testsupport::source_path("tests/tempod/data/mode7/check_records.py") +
                            " " + pcap_path + " " + seed_path;
    // The result is 0 when the script ran and exited with 0. A missing interpreter or a failed
    // check gives another value, and the command is printed so that it can be run by hand.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // These globals outlive the test: sys_peer still points at p4, and pll_control was set to 1
    // above.
    sys_peer = nullptr;
    pll_control = 0;
}

}  // namespace
