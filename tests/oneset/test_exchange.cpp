// oneset's exchange: the request on the wire, the tick schedule, the reply
// checks, the sample arithmetic, the "RATE" kiss, servers found through a
// multicast address, the input handler on real sockets, and the start-up
// steps that end the program.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "interval_timer.h"
#include "log_capture.h"
#include "netns.h"
#include "numtoa.h"
#include "oneset_harness.h"
#include "systime.h"

namespace {

using namespace ostest;

// The tests here drive oneset's functions directly. A server record is made, a request is sent
// through a hook that records it or the ticks are run, and a reply built from the octets of that
// request is delivered with a chosen arrival time. The outcome is then read from the record (xmt,
// event_time, the filter arrays, trust) and from shared counters such as complete_servers. Since
// that state is global, tests that loop over cases reset it first and then set up again what the
// case needs, such as receive buffers, the recording hook and keys. A second fixture feeds the
// input handler from loopback sockets.
class oneset_exchange : public Oneset {};

TEST_F(oneset_exchange, ARequestCarriesOnesetsFields) {
    server_record *s = server("198.18.0.2");
    l_fp before;
    get_systime(&before);
    // The clock is read before the call, so the stamp in the request can be checked to be no
    // earlier than this moment.
    transmit(s);
    ASSERT_EQ(sent().size(), 1u);
    const Bytes &r = sent()[0].data;
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(r[0], 0xe3);  // leap 3, version 4, mode 3
    EXPECT_EQ(r[1], 0);     // stratum
    EXPECT_EQ(r[2], 3);     // poll
    // The precision is a signed octet: -6 is sent as 256 - 6 = 250, which is 0xfa.
    EXPECT_EQ(r[3], 0xfa);  // precision -6
    EXPECT_EQ(get_be32(&r[4]), 0x10000u);  // root delay 1.0 s
    EXPECT_EQ(get_be32(&r[8]), 0x10000u);  // root dispersion 1.0 s
    // Octets 12 to 39 hold the reference id and the reference, origin and receive time stamps. A
    // request leaves them all zero; only the transmit stamp at octet 40 is filled in.
    EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 40), Bytes(28, 0));
    l_fp xmt = get_lfp(&r[40]);
    // The record must keep exactly the stamp that went out, because a reply is matched by
    // comparing its origin with s->xmt.
    EXPECT_TRUE(L_ISEQU(&xmt, &s->xmt));
    EXPECT_TRUE(L_ISHIS(&xmt, &before));
    EXPECT_TRUE(SOCK_EQ(&sent()[0].dest, &s->srcadr));
    EXPECT_EQ(s->xmtcnt, 1);
    EXPECT_EQ(s->event_time, current_time + 10);

    // the version: only its low 3 bits
    for (auto [version, octet] : {std::pair{3, 0xdb}, {9, 0xcb}, {0, 0xc3}}) {
        // The first octet is leap 3 (0xc0), the version shifted left by 3, and mode 3. Version 9
        // is 1001 in binary, its low 3 bits are 1, so the octet is 0xc0 + 0x08 + 0x03 = 0xcb.
        sys_version = version;
        transmit(s);
        EXPECT_EQ(sent().back().data[0], octet) << version;
    }
}

TEST_F(oneset_exchange, SignedRequestsCarryTheKeyAndItsMac) {
    struct Case {
        keyid_t key;
        // The header has 48 octets and the key id 4. An MD5 digest adds 16, which gives 68, and a
        // SHA1 digest adds 20, which gives 72.
        size_t length;
        const char *md;
        const std::string *secret;
    } cases[] = {{1, 68, "MD5", &KEY1}, {2, 72, "SHA1", &KEY2}, {9, 48, nullptr, nullptr}};
    for (const Case &c : cases) {
        authenticate(c.key);
        server_record *s = server("198.18.0.2");
        transmit(s);
        const Bytes &r = sent().back().data;
        ASSERT_EQ(r.size(), c.length) << c.key;
        if (c.md == nullptr)
            continue;  // a key the file lacks: no MAC
        EXPECT_EQ(get_be32(&r[48]), c.key);
        // The digest covers the 48 header octets but not the key id, and starts right behind that
        // id at octet 52.
        EXPECT_EQ(Bytes(r.begin() + 52, r.end()), digest(c.md, *c.secret, Bytes(r.begin(), r.begin() + 48)));
    }

    // -e: the transmit time stamp is that much ahead
    sys_authdelay = 0x80000000u;
    // As a binary fraction of a second, 0x80000000 is one half, so the stamp should lie 0.5 s
    // ahead of the clock.
    server_record *s = server("198.18.0.2");
    l_fp before;
    get_systime(&before);
    transmit(s);
    l_fp after;
    get_systime(&after);
    l_fp xmt = get_lfp(&sent().back().data[40]);
    EXPECT_TRUE(L_ISEQU(&xmt, &s->xmt));
    // From here xmt holds a difference and no longer a time, so the comparison with s->xmt has to
    // come first. The clock read inside transmit() lies between before and after, which bounds the
    // difference by 0.5 s and 0.5 s plus the elapsed time.
    L_SUB(&xmt, &before);
    EXPECT_GE(lfptod(xmt), 0.5);
    L_SUB(&after, &before);
    EXPECT_LE(lfptod(xmt), 0.5 + lfptod(after));
}

// (tick, server) of every request sent while the ticks run up to last.
std::vector<std::pair<u_long, std::string>> ticks_until(u_long last) {
    // The run also stops as soon as every server is complete, so current_time is left at the tick
    // on which the last one ended. The result is taken from the whole record of sent requests,
    // including any made before this call.
    while (current_time < last && complete_servers < sys_numservers)
        timer();
    std::vector<std::pair<u_long, std::string>> out;
    for (const Sent &s : sent())
        out.emplace_back(s.tick, socktoa(&s.dest));
    return out;
}

TEST_F(oneset_exchange, TheNthServerStartsAtTickNAndSilentServersGiveUp) {
    server("198.18.0.2");
    server("198.18.0.4");
    server("198.18.0.5");
    auto sends = ticks_until(13);
    using P = std::pair<u_long, std::string>;
    // The time-out is 10 ticks, so server n sends at tick n and, without an answer, again at n +
    // 10. Tick 13 is thus the second request of the third server.
    EXPECT_EQ(sends, (std::vector<P>{{1, "198.18.0.2"}, {2, "198.18.0.4"}, {3, "198.18.0.5"},
                                     {11, "198.18.0.2"}, {12, "198.18.0.4"}, {13, "198.18.0.5"}}));

    // a silent server with -p 8: requests at ticks 1, 11, ..., 71, the end
    // at tick 81 with 8 empty samples; with 4 samples the end is at tick 41
    for (int samples : {8, 4}) {
        oneset_reset();
        set_xmit_sendpkt(record_sendpkt);
        // The list is emptied so that sent()[i] below is request i of this run alone.
        sent().clear();
        sys_samples = samples;
        server_record *s = server("198.18.0.6");
        // 200 is only an upper bound: the loop in ticks_until() ends earlier, when the single
        // server completes.
        ticks_until(200);
        EXPECT_EQ(current_time, static_cast<u_long>(10 * samples + 1));
        ASSERT_EQ(sent().size(), static_cast<size_t>(samples));
        for (int i = 0; i < samples; i++)
            EXPECT_EQ(sent()[i].tick, static_cast<u_long>(10 * i + 1));
        // An event_time of 0 marks a server with nothing more due. The time-outs themselves filled
        // the filter, so filter_nextpt equals the number of samples asked for.
        EXPECT_EQ(s->event_time, 0u);
        EXPECT_EQ(s->filter_nextpt, samples);
        EXPECT_EQ(complete_servers, 1);
    }
}

TEST_F(oneset_exchange, TheSampleArithmetic) {
    // Exact binary fractions (derived with Python's fractions): origin T,
    // receive T + 1/2, transmit T + 1/2 + 1/128, arrival T + 1/64 give the
    // offset 127/256 and the delay 1/128 (512 in 16.16), to which
    // 65536 >> -precision and 1679 are added.
    const l_fp T = lfp(0xee000000u, 0);
    struct Case {
        int precision;
        double arrival;        // after T
        double transmit;       // after T
        // The offset is half the sum of receive minus origin and transmit minus arrival. First
        // case: (1/2 + 1/2 + 1/128 - 1/64) / 2 = 127/256, whose fraction is 0x7f000000. Fourth
        // case: (1/2 + 1/2 + 1/128) / 2 = 129/256, or 0x81000000.
        u_int32 offset_frac;   // the l_fp offset (0 seconds)
        // With precision -20 the shift leaves 0, so the delay is 512 + 0 + 1679 = 2191; with -10
        // it leaves 64, which gives 2255. In the last case -1/16 is -4096, and -4096 + 1679 stays
        // below zero, so the sample is stored as zeros.
        s_fp delay;
    } cases[] = {
        {-20, 1.0 / 64, 0.5 + 1.0 / 128, 0x7f000000u, 2191},
        {-25, 1.0 / 64, 0.5 + 1.0 / 128, 0x7f000000u, 2191},
        {-10, 1.0 / 64, 0.5 + 1.0 / 128, 0x7f000000u, 2255},
        // the delay -1/128: 1167 is raised to 1311 (0.02 s)
        {-20, -1.0 / 128, 0.5, 0x81000000u, 1311},
        // the delay -1/16: not positive, offset and delay 0
        {-20, -1.0 / 16, 0.5, 0, 0},
    };
    for (const Case &c : cases) {
        oneset_reset();
        init_recvbuff(2);
        server_record *s = server("198.18.0.2");
        // The transmit time is set by hand rather than by transmit(), since a real clock reading
        // would not give exact fractions. The request built below carries the same T at octet 40,
        // from where the reply takes its origin.
        s->xmt = T;
        s->xmtcnt = 1;
        Bytes request(48, 0);
        put_lfp(request.data() + 40, T);
        Reply r(request, 0.5, c.transmit);
        r.precision(c.precision);
        deliver(r.b, s->srcadr, plus(T, c.arrival));
        // This has to be an ASSERT: the checks below read entry 0 of the filter, which is filled
        // only if the reply was taken.
        ASSERT_EQ(s->filter_nextpt, 1) << c.precision;
        EXPECT_EQ(s->filter_delay[0], c.delay) << c.precision << " " << c.arrival;
        EXPECT_EQ(s->filter_offset[0].l_ui, 0u);
        EXPECT_EQ(s->filter_offset[0].l_uf, c.offset_frac);
        // The short offset is 16.16, so it keeps the upper 16 bits of the fraction: 0x7f000000
        // becomes 0x7f00.
        EXPECT_EQ(s->filter_soffset[0], static_cast<s_fp>(c.offset_frac >> 16));
        EXPECT_EQ(s->filter_error[0], 0u);
        EXPECT_EQ(s->event_time, current_time + sys_timeout);
    }
    // the texts of the first case: quickclock reports the same reply as +0.496094
    EXPECT_STREQ(mfptoa(0, 0x7f000000u, 6), "0.496094");
    EXPECT_STREQ(fptoa(2191, 5), "0.03343");
}

TEST_F(oneset_exchange, TheReplyChecks) {
    // Each reply goes to a server whose trust register holds 1: a reply
    // that passes the version, mode, stratum and origin checks shifts it
    // (2 authentic, 3 not), a dropped one leaves it alone.
    using Make = std::function<Bytes(const Bytes &)>;
    // Turns a change to a reply into a function that builds the whole reply from a request. The
    // change is captured by value, because the returned function is called long after the
    // parameter f is gone.
    auto plain = [](std::function<void(Reply &)> f) {
        return Make([f](const Bytes &q) {
            Reply r(q);
            f(r);
            return r.b;
        });
    };
    auto none = [](Reply &) {};
    struct Case {
        const char *what;
        keyid_t key;  // -a key, 0 none
        Make reply;
        u_short port;
        bool sample;
        // The register starts at 1. Shifted left it becomes 2, and a reply that is not authentic
        // also sets the low bit, giving 3. A value of 2 with no sample means the checks passed but
        // the time stamps were unusable.
        u_char trust;
    } cases[] = {
        {"a good reply", 0, plain(none), 123, true, 2},
        {"47 octets", 0, plain([](Reply &r) { r.length(47); }), 123, false, 1},
        {"version 0", 0, plain([](Reply &r) { r.lvm(0, 0, 4); }), 123, false, 1},
        {"version 5", 0, plain([](Reply &r) { r.lvm(0, 5, 4); }), 123, false, 1},
        {"version 1", 0, plain([](Reply &r) { r.lvm(0, 1, 4); }), 123, true, 2},
        {"mode 1", 0, plain([](Reply &r) { r.lvm(0, 4, 1); }), 123, false, 1},
        {"mode 3", 0, plain([](Reply &r) { r.lvm(0, 4, 3); }), 123, false, 1},
        {"mode 5", 0, plain([](Reply &r) { r.lvm(0, 4, 5); }), 123, false, 1},
        {"mode 2", 0, plain([](Reply &r) { r.lvm(0, 4, 2); }), 123, true, 2},
        {"stratum 16", 0, plain([](Reply &r) { r.stratum(16); }), 123, false, 1},
        {"stratum 255", 0, plain([](Reply &r) { r.stratum(255); }), 123, false, 1},
        {"from port 1234", 0, plain(none), 1234, false, 1},
        {"a wrong origin", 0, plain([](Reply &r) { r.origin_off(1); }), 123, false, 1},
        {"a RATE kiss with a wrong origin", 0,
         plain([](Reply &r) { r.kiss("RATE").origin_off(1); }), 123, false, 1},
        {"a receive time of 0", 0, plain([](Reply &r) { r.stamp(32, lfp(0, 0)); }), 123, false, 2},
        {"received after it was sent", 0, Make([](const Bytes &q) { return Reply(q, 0.006, 0.005).b; }),
         123, false, 2},
        {"2120 octets", 0, plain([](Reply &r) { r.length(2120); }), 123, true, 2},
        {"3000 octets, cut to 2120", 0, plain([](Reply &r) { r.length(3000); }), 123, true, 2},
        {"-a: key 1's MAC", 1, plain([](Reply &r) { r.mac(1, "MD5", KEY1); }), 123, true, 2},
        {"-a: no MAC", 1, plain(none), 123, true, 3},
        {"-a: key 2's good MAC", 1, plain([](Reply &r) { r.mac(2, "SHA1", KEY2); }), 123, true, 3},
        {"-a: key 1's MAC under id 2", 1, plain([](Reply &r) { r.mac(2, "MD5", KEY1); }), 123,
         true, 3},
        {"-a: a bad MAC", 1, plain([](Reply &r) { r.mac(1, "MD5", KEY1, -1, true); }), 123, true,
         3},
        {"-a: a MAC cut to 8 octets", 1, plain([](Reply &r) { r.mac(1, "MD5", KEY1, 8); }), 123,
         true, 3},
        {"-a: a crypto-NAK", 1, plain([](Reply &r) { r.length(52); }), 123, true, 3},
        {"-a: two octets after the header", 1, plain([](Reply &r) { r.length(50); }), 123, true, 3},
        {"-a: 2120 octets", 1, plain([](Reply &r) { r.mac(1, "MD5", KEY1).length(2120); }), 123,
         true, 3},
    };
    testsupport::LogCapture log("oneset", testsupport::LogCapture::kNoStamps);
    for (const Case &c : cases) {
        oneset_reset();
        keys_reset();
        init_recvbuff(2);
        set_xmit_sendpkt(record_sendpkt);
        if (c.key != 0)
            authenticate(c.key);
        server_record *s = server("198.18.0.2");
        Bytes q = request(s);
        s->trust = 1;
        u_int64 due = s->event_time;
        // Moving the clock on after the request makes the two outcomes differ: a dropped reply
        // leaves the old due time, an accepted one sets 5 + sys_timeout.
        current_time = 5;
        sockaddr_u from = addr("198.18.0.2", c.port);
        deliver(c.reply(q), from, plus(s->xmt, 0.01));
        EXPECT_EQ(s->filter_nextpt, c.sample ? 1 : 0) << c.what;
        EXPECT_EQ(s->trust, c.trust) << c.what;
        // No single reply in the table ends a server, not even the RATE kiss, because its origin
        // is wrong.
        EXPECT_EQ(complete_servers, 0) << c.what;
        // a sample, or a reply that passes the checks without one, starts
        // the time-out again
        EXPECT_EQ(s->event_time, c.trust == 1 ? due : 5 + sys_timeout) << c.what;
    }
}

TEST_F(oneset_exchange, AReplyRecordsTheServersFields) {
    server_record *s = server("198.18.0.2");
    Bytes q = request(s);
    Reply r(q);
    r.lvm(1, 4, 4).stratum(0).precision(-23).refid("GPS\0");
    // Root delay and root dispersion get different values, so a mix-up of the two fields would
    // show.
    put_be32(r.b.data() + 4, 0x00001234);
    put_be32(r.b.data() + 8, 0x00005678);
    deliver(r.b, s->srcadr, plus(s->xmt, 0.01));
    EXPECT_EQ(s->leap, 1);
    EXPECT_EQ(s->stratum, 16);  // 0 is kept as 16
    EXPECT_EQ(s->precision, -23);
    EXPECT_EQ(s->rootdelay, 0x1234u);
    EXPECT_EQ(s->rootdisp, 0x5678u);
    // The reference id is compared as four raw octets, so it must be kept in the order in which it
    // arrived.
    EXPECT_EQ(std::memcmp(&s->refid, "GPS\0", 4), 0);
    l_fp ref = get_lfp(r.b.data() + 16), xmt = get_lfp(r.b.data() + 40);
    EXPECT_TRUE(L_ISEQU(&s->reftime, &ref));
    // The server's transmit time is what the record keeps as org.
    EXPECT_TRUE(L_ISEQU(&s->org, &xmt));
}

TEST_F(oneset_exchange, AServerThatSentNothingTakesNoReply) {
    // its own transmit time is still 0: a reply with origin 0 answers nothing
    server_record *s = server("198.18.0.2");
    Bytes none(48, 0);
    l_fp now;
    get_systime(&now);
    put_lfp(none.data() + 40, now);
    Reply r(none);
    // The reply took its origin from octet 40 of the made-up request; it is now overwritten with
    // 0. That equals the record's unset xmt, so a plain comparison of the two would let the reply
    // through.
    r.stamp(24, lfp(0, 0));
    deliver(r.b, s->srcadr, plus(now, 0.01));
    EXPECT_EQ(s->filter_nextpt, 0);
    EXPECT_EQ(s->trust, 0);
    // The trust register alone proves little, as 0 shifted is still 0. A stratum still at 0 shows
    // that no field was recorded, since a stratum of 0 from the wire would be kept as 16.
    EXPECT_EQ(s->stratum, 0);
}

TEST_F(oneset_exchange, ARateKissEndsTheServerAndKeepsItsSamples) {
    testsupport::LogCapture log("oneset", testsupport::LogCapture::kNoStamps);
    server_record *s = server("198.18.0.2");
    // This server stays unfinished, so one completed server does not end the whole run.
    server("198.18.0.4");
    for (int i = 0; i < 2; i++) {
        Bytes q = request(s);
        deliver(Reply(q).b, s->srcadr, plus(s->xmt, 0.01));
    }
    Bytes q = request(s);
    // The kiss answers the latest request and so has the right origin; with a wrong one it would
    // be dropped like any other reply.
    Bytes kiss = Reply(q).kiss("RATE").b;
    deliver(kiss, s->srcadr, plus(s->xmt, 0.01));
    EXPECT_TRUE(log.contains("198.18.0.2 rate limit response from server.")) << log.dump();
    EXPECT_EQ(s->event_time, 0u);
    // The two earlier samples stay and the kiss itself adds none.
    EXPECT_EQ(s->filter_nextpt, 2);
    EXPECT_EQ(complete_servers, 1);

    // the same datagram again, or a late answer: the server stays counted once
    deliver(kiss, s->srcadr, plus(s->xmt, 0.02));
    deliver(Reply(q).b, s->srcadr, plus(s->xmt, 0.03));
    EXPECT_EQ(complete_servers, 1);
    EXPECT_EQ(s->filter_nextpt, 2);
    EXPECT_EQ(s->event_time, 0u);
}

TEST_F(oneset_exchange, ALateReplyToAFinishedServerCountsItOnce) {
    sys_samples = 1;
    server_record *s = server("198.18.0.2");
    // This server starts at tick 2 and times out at tick 12, so at tick 11 only the first one is
    // complete.
    server("198.18.0.4");
    ticks_until(1);
    Bytes q = sent().front().data;
    ticks_until(11);  // the time-out: an empty sample, the server's end
    ASSERT_EQ(complete_servers, 1);
    // At five ticks a second the time-out of 10 ticks is 2 s, so an arrival 2.5 s after the
    // request is too late.
    deliver(Reply(q).b, s->srcadr, plus(s->xmt, 2.5));
    EXPECT_EQ(complete_servers, 1);
    EXPECT_EQ(s->filter_nextpt, 1);
    // The delay is still 0: the late reply neither replaced the empty sample nor added another.
    EXPECT_EQ(s->filter_delay[0], 0);
}

TEST_F(oneset_exchange, ServersFoundThroughAMulticastAddress) {
    // A reply from an unlisted port-123 sender that answers the multicast
    // address's request (and, with -a, authenticates) makes a server that
    // is asked at once; the multicast address is done. Eight at most.
    struct Case {
        const char *what;
        keyid_t key;
        std::function<void(Reply &)> change;
        u_short port;
        bool added;
    } cases[] = {
        {"the right origin", 0, [](Reply &) {}, 123, true},
        {"a wrong origin", 0, [](Reply &r) { r.origin_off(1); }, 123, false},
        {"from port 1234", 0, [](Reply &) {}, 1234, false},
        {"-a: key 1's MAC", 1, [](Reply &r) { r.mac(1, "MD5", KEY1); }, 123, true},
        {"-a: a bad MAC", 1, [](Reply &r) { r.mac(1, "MD5", KEY1, -1, true); }, 123, false},
        {"-a: no MAC", 1, [](Reply &) {}, 123, false},
    };
    for (const Case &c : cases) {
        oneset_reset();
        keys_reset();
        init_recvbuff(2);
        set_xmit_sendpkt(record_sendpkt);
        sent().clear();
        if (c.key != 0)
            authenticate(c.key);
        server_record *mc = server("224.0.1.1");
        Bytes q = request(mc);
        Reply r(q);
        c.change(r);
        current_time = 3;
        deliver(r.b, addr("198.18.0.7", c.port), plus(mc->xmt, 0.01));
        // An ASSERT, because mc->link is followed below and leads to a new record only if one was
        // added.
        ASSERT_EQ(sys_numservers, c.added ? 2 : 1) << c.what;
        EXPECT_EQ(complete_servers, c.added ? 1 : 0) << c.what;
        EXPECT_EQ(mc->event_time == 0, c.added) << c.what;
        EXPECT_EQ(mc->filter_nextpt, 0) << c.what;  // the reply is no sample
        if (!c.added)
            continue;
        server_record *found = mc->link;
        EXPECT_STREQ(socktoa(&found->srcadr), "198.18.0.7");
        EXPECT_EQ(SRCPORT(&found->srcadr), 123);
        // The first request went to the multicast address, the second to the new server within the
        // same delivery, without waiting for a tick.
        ASSERT_EQ(sent().size(), 2u);
        EXPECT_STREQ(socktoa(&sent().back().dest), "198.18.0.7");
        EXPECT_EQ(found->xmtcnt, 1);
        EXPECT_EQ(found->event_time, 3 + sys_timeout);
    }

    // nine senders answer: eight servers are made, the multicast address
    // is counted complete once
    oneset_reset();
    init_recvbuff(2);
    set_xmit_sendpkt(record_sendpkt);
    server_record *mc = server("224.0.1.1");
    Bytes q = request(mc);
    for (int i = 10; i < 19; i++) {
        std::string who = "198.18.0." + std::to_string(i);
        // Every sender answers the same request. The first reply completes the multicast address,
        // yet later ones must still match its xmt, or only one server would be made.
        deliver(Reply(q).b, addr(who.c_str()), plus(mc->xmt, 0.01));
    }
    EXPECT_EQ(sys_numservers, 1 + MAX_MCAST_SERVERS);
    EXPECT_EQ(complete_servers, 1);
    server_record *last = mc;
    while (last->link != nullptr)
        last = last->link;
    // New records are appended in order of arrival. The senders are .10 to .18, so the eighth is
    // .17 and the ninth, .18, is left out.
    EXPECT_STREQ(socktoa(&last->srcadr), "198.18.0.17");
}

// ---- input on real sockets, in a private network namespace -------------------

class oneset_input : public Oneset {
protected:
    void SetUp() override {
        Oneset::SetUp();
        std::string why;
        // Where a private namespace cannot be set up the tests are skipped. TearDown() still runs
        // then, with rx and tx at -1, which is why it checks tx before closing it.
        if (!testsupport::enter_private_netns(&why))
            GTEST_SKIP() << why;
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        to = addr("127.0.0.1", 0);
        ASSERT_EQ(bind(rx, &to.sa, SOCKLEN(&to)), 0);
        socklen_t len = SOCKLEN(&to);
        // Binding to port 0 lets the kernel choose a free port; this call writes the chosen one
        // back into to, which send_octets() uses as its destination.
        getsockname(rx, &to.sa, &len);
        fcntl(rx, F_SETFL, O_NONBLOCK);
        // The three arrays are parallel, one entry per socket, and nbsock tells how many entries
        // are in use. They must be filled before input_handler() is called.
        sock_fd[0] = rx;
        sock_family[0] = AF_INET;
        fdmask[0] = {rx, POLLIN, 0};
        nbsock = 1;
        // While this flag is set the handler throws datagrams away instead of queueing them.
        initializing = 0;
    }
    void TearDown() override {
        if (tx >= 0)
            close(tx);
        Oneset::TearDown();  // closes rx
    }
    void send_octets(size_t n) {
        Bytes b(n);
        // Each octet holds its own index modulo 256, so a test can tell where in the datagram a
        // received octet came from.
        for (size_t i = 0; i < n; i++)
            b[i] = static_cast<u_char>(i);
        ASSERT_EQ(sendto(tx, b.data(), n, 0, &to.sa, SOCKLEN(&to)), static_cast<ssize_t>(n));
    }
    // Polls with a time-out of 0, so it neither waits nor takes the datagram off the socket.
    bool pending() {
        struct pollfd p = {rx, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    int rx = -1, tx = -1;
    sockaddr_u to;
};

TEST_F(oneset_input, EveryDatagramIsQueuedAndNothingIsReadPastTheBuffer) {
    send_octets(3000);
    send_octets(48);
    l_fp before;
    get_systime(&before);
    // One call has to empty the socket: both datagrams are expected in the queue and nothing may
    // be left to read.
    input_handler();
    EXPECT_FALSE(pending());
    ASSERT_EQ(full_recvbuffs(), 2u);
    recvbuf *rb = get_full_recv_buffer();
    // Of the 3000 octets only the first 2120 fit. The rest of a datagram is discarded by the read,
    // so the next buffer starts cleanly with the one of 48 octets. Octet 2119 is 8 * 256 + 71, so
    // it holds 71.
    EXPECT_EQ(rb->recv_length, 2120);
    EXPECT_EQ(rb->recv_buffer[2119], static_cast<u_char>(2119));
    EXPECT_EQ(rb->used, 1);  // the field behind the data area is untouched
    EXPECT_EQ(rb->fd, rx);
    EXPECT_STREQ(socktoa(&rb->recv_srcadr), "127.0.0.1");
    EXPECT_TRUE(L_ISHIS(&rb->recv_time, &before));
    freerecvbuf(rb);
    rb = get_full_recv_buffer();
    EXPECT_EQ(rb->recv_length, 48);
    freerecvbuf(rb);
}

TEST_F(oneset_input, WithoutABufferOrWhileInitializingADatagramIsDropped) {
    initializing = 1;
    send_octets(48);
    input_handler();
    // The datagram is read even though it is not wanted; left on the socket, it would keep the
    // descriptor readable.
    EXPECT_FALSE(pending());
    EXPECT_EQ(full_recvbuffs(), 0u);

    initializing = 0;
    std::vector<recvbuf *> taken;
    // Takes every free buffer until the pool returns null, so the handler finds none. They are
    // handed back at the end of the test.
    while (recvbuf *rb = get_free_recv_buffer())
        taken.push_back(rb);
    send_octets(300);
    input_handler();
    EXPECT_FALSE(pending());
    EXPECT_EQ(full_recvbuffs(), 0u);
    for (recvbuf *rb : taken)
        freerecvbuf(rb);
}

TEST_F(oneset_input, APollFailureIsLoggedAndTheHandlerReturns) {
    testsupport::LogCapture log("oneset", testsupport::LogCapture::kNoStamps);
    send_octets(48);
    // more descriptors than the limit allows: EINVAL
    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    // Only the soft limit is lowered. With the hard limit unchanged, the old value can be restored
    // without privilege.
    struct rlimit one = {1, old.rlim_max};
    sock_fd[1] = rx;
    sock_family[1] = AF_INET;
    fdmask[1] = {rx, POLLIN, 0};
    // Two entries against a limit of one descriptor make poll() fail with EINVAL; both may name
    // the same socket, as only their number counts.
    nbsock = 2;
    setrlimit(RLIMIT_NOFILE, &one);
    input_handler();
    // Restored before any check, since no new descriptor could be opened under the lowered limit.
    // Descriptors already open are not affected by it.
    setrlimit(RLIMIT_NOFILE, &old);
    nbsock = 1;
    EXPECT_TRUE(log.contains("poll() error: Invalid argument")) << log.dump();
    EXPECT_EQ(full_recvbuffs(), 0u);
    // The datagram is still waiting, so the handler returned without reading after the failure.
    EXPECT_TRUE(pending());
}

// ---- steps that end the program -------------------------------------------------

TEST_F(oneset_exchange, WithoutTheTimerOrASocketTheProgramEnds) {
    interval_timer_calls.timer_create = [](clockid_t, sigevent *, timer_t *) {
        errno = EAGAIN;
        return -1;
    };
    testing::internal::CaptureStderr();
    int status = exit_status_of(init_alarm);
    std::string err = testing::internal::GetCapturedStderr();
    // The default calls are put back before the checks, so the failing timer_create does not reach
    // later tests.
    interval_timer_calls = interval_timer_calls_default;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "init_alarm(): timer_create (...) FAILED\n");

    testsupport::LogCapture log("oneset", testsupport::LogCapture::kNoStamps);
    // Without the recording hook, transmit() has to pick a socket itself. The only entry is
    // AF_INET and the server's address is IPv6, so none fits.
    set_xmit_sendpkt(nullptr);
    server_record *s = server("fd00::2");
    sock_family[0] = AF_INET;
    nbsock = 1;
    EXPECT_EQ(exit_status_of([s] { transmit(s); }), 1);
    EXPECT_TRUE(log.contains("cannot find family compatible socket to send ntp packet"));
    // Entry 0 was given a family but no socket, so it is withdrawn before the fixture cleans up.
    nbsock = 0;
}

}  // namespace
