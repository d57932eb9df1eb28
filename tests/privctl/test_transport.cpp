// privctl's mode 7 transport on a datagram socket pair: the test's end
// plays the server. Reassembly, the packets it drops, the size and
// implementation fallbacks, the request layouts and MACs, the local
// refusals, the messages of the result codes, and an interrupted wait.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <pthread.h>

#include "displays.h"
#include "fixed_clock.h"
#include "iosignal.h"
#include "ntp_libopts.h"
#include "privctl_test.h"

namespace {

using privtest::Bytes;
using privtest::Packet;
using privtest::PrivctlState;
using privtest::Request;

// Records of the given size whose octets name their record and place.
Bytes record(size_t size, int id)
{
    Bytes r(size, '\0');
    for (size_t i = 0; i < size; i++)
        r[i] = static_cast<char>(id * 16 + i % 16);
    return r;
}

class privctl_transport : public PrivctlState {
protected:
    // Calls getresponse directly and sends no request, so the packets must already be queued with
    // serve(). They have to answer implementation 3 and REQ_SYS_INFO to be accepted.
    int get(size_t esize, size_t *items, size_t *size, Bytes *data)
    {
        const char *rdata = nullptr;
        int res = getresponse(IMPL_XNTPD, REQ_SYS_INFO, items, size, &rdata, esize);
        *data = Bytes(rdata, *items * *size);
        return res;
    }
    // The whole path instead: a request goes out, so the replies are set up with answer() or
    // answer_with() beforehand.
    int query(int req = REQ_SYS_INFO, int auth = 0, size_t esize = 4)
    {
        size_t items, size;
        const char *data;
        return query_with_fallback(req, auth, nullptr, nullptr, &items, &size, &data, 0, esize);
    }
};

TEST_F(privctl_transport, PacketsInAnyOrderCompleteWithItemsInArrivalOrder)
{
    Packet p0{.seq = 0, .more = true, .items = {record(4, 0)}};
    Packet p1{.seq = 1, .more = true, .items = {record(4, 1), record(4, 2)}};
    Packet p2{.seq = 2, .items = {record(4, 3)}};
    // The final packet, number 2, comes first. It tells that three packets are needed, so the wait
    // ends when 0 and 1 have come too.
    serve({p2, p0, p1});
    size_t items, size;
    Bytes data;
    ASSERT_EQ(0, get(4, &items, &size, &data));
    EXPECT_EQ(4u, items);
    EXPECT_EQ(4u, size);
    // The items are appended as packets arrive and are not sorted by sequence number. Within a
    // packet they keep their order.
    EXPECT_EQ(record(4, 3) + record(4, 0) + record(4, 1) + record(4, 2), data);
    EXPECT_EQ("", out.text() + err.text());
}

TEST_F(privctl_transport, ShorterItemsArePaddedToTheExpectedSize)
{
    serve({Packet{.seq = 0, .items = {record(240, 1), record(240, 2)}}});
    size_t items, size;
    Bytes data;
    // Each 240-octet item gets 40 zero octets of its own, and the size reported is the 280 asked
    // for, not the one on the wire. A display can then step through the records at its own size.
    ASSERT_EQ(0, get(280, &items, &size, &data));
    EXPECT_EQ(280u, size);
    EXPECT_EQ(record(240, 1) + Bytes(40, '\0') + record(240, 2) + Bytes(40, '\0'), data);
}

// Each bad packet is dropped (its note shows at debug level 1) and the
// wait goes on: the good final packet behind it completes the response.
TEST_F(privctl_transport, BadPacketsAreDroppedAndTheWaitGoesOn)
{
    const Packet good{.seq = 0, .items = {record(8, 1)}};
    // Changes one field of a copy of the good packet, so each case is refused for that field
    // alone.
    auto with = [&](auto change) {
        Packet p = good;
        change(p);
        return p;
    };
    // The first datagram is one octet short of the eight-octet header and has its length given
    // because it contains NULs. The last ones claim more items than they carry: two of 8 octets
    // need 16 where 8 came, and six of 100 need 600 where 500 are left of the 508 read.
    struct Case {
        Bytes datagram;
        const char *note;
    } cases[] = {
        {Bytes("\x97\x00\x03\x04\x00\x01\x00", 7), "Short (7 byte) packet received\n"},
        {with([](Packet &p) { p.vn = 5; }).wire(), "Packet received with version 5\n"},
        {with([](Packet &p) { p.vn = 0; }).wire(), "Packet received with version 0\n"},
        {with([](Packet &p) { p.mode = 6; }).wire(), "Packet received with mode 6\n"},
        {with([](Packet &p) { p.auth = true; }).wire(), "Encrypted packet received\n"},
        {with([](Packet &p) { p.resp = false; }).wire(),
         "Received request packet, wanted response\n"},
        {with([](Packet &p) { p.mbz = 1; }).wire(), "Received packet with nonzero MBZ field!\n"},
        {with([](Packet &p) { p.impl = 2; }).wire(),
         "Received implementation/request of 2/4, wanted 3/4"},
        {with([](Packet &p) { p.req = 5; }).wire(),
         "Received implementation/request of 3/5, wanted 3/4"},
        {with([](Packet &p) { p.count = 2; }).wire(),
         "Received items 2, size 8 (total 16), data in packet is 8\n"},
        {with([](Packet &p) { p.items = {}; p.count = 4000; p.size = 0; }).wire(),
         "Received items 4000, size 0 (total 0), data in packet is 0\n"},
        // only 508 octets are read of a longer datagram
        {with([](Packet &p) { p.items = {record(100, 1)}; p.count = 6; p.tail = Bytes(500, 'x'); })
             .wire(),
         "Received items 6, size 100 (total 600), data in packet is 500\n"},
    };
    debug = 1;
    for (const Case &c : cases) {
        querytest::MemStream o;
        interp_stdout = o.fp();
        // Sent raw from the server's end because the short datagram cannot be built as a Packet.
        // It is queued before the good packet, so it is read first.
        ASSERT_EQ(static_cast<ssize_t>(c.datagram.size()),
                  send(fds[1], c.datagram.data(), c.datagram.size(), 0));
        serve({good});
        size_t items, size;
        Bytes data;
        ASSERT_EQ(0, get(8, &items, &size, &data)) << c.note;
        EXPECT_EQ(1u, items) << c.note;
        // The data must be the good packet's alone, with nothing left over from the dropped one.
        EXPECT_EQ(record(8, 1), data) << c.note;
        EXPECT_EQ(c.note, o.text());
    }
    interp_stdout = out.fp();

    // later packets: an item size unlike the first's, a duplicate sequence
    // number, a second final packet (that one shown at any debug level)
    debug = 0;
    // Packet 0 sets the item size 8. The packet of 12-octet items is dropped without using up
    // number 1, the second packet 0 is a duplicate, 2 is the end, and 3 is refused as a second
    // end. The last packet then supplies number 1 and completes the response, leaving records 1, 4
    // and 6.
    serve({Packet{.seq = 0, .more = true, .items = {record(8, 1)}},
           Packet{.seq = 1, .more = true, .items = {record(12, 2)}},
           Packet{.seq = 0, .more = true, .items = {record(8, 3)}},
           Packet{.seq = 2, .items = {record(8, 4)}},
           Packet{.seq = 3, .items = {record(8, 5)}},
           Packet{.seq = 1, .more = true, .items = {record(8, 6)}}});
    size_t items, size;
    Bytes data;
    ASSERT_EQ(0, get(8, &items, &size, &data));
    EXPECT_EQ(record(8, 1) + record(8, 4) + record(8, 6), data);
    EXPECT_EQ("Received second end sequence packet\n", out.text());
}

TEST_F(privctl_transport, ReassemblyGrowsForTheLongestResponse)
{
    // 128 packets of five 100-octet items: 64000 octets
    std::vector<Packet> packets;
    Bytes want;
    for (int seq = 0; seq < 128; seq++) {
        // Numbers run from 0 to 127, and the last packet alone has no more flag.
        Packet p{.seq = seq, .more = seq < 127};
        for (int k = 0; k < 5; k++) {
            p.items.push_back(record(100, (seq * 5 + k) % 16));
            want += p.items.back();
        }
        packets.push_back(p);
    }
    // arriving in reverse: the final one first
    std::reverse(packets.begin(), packets.end());
    std::reverse(want.begin(), want.end());
    serve(packets);
    size_t items, size;
    Bytes data;
    ASSERT_EQ(0, get(100, &items, &size, &data));
    EXPECT_EQ(640u, items);
    // The buffer starts at INITDATASIZE and grows in whole steps of INCDATASIZE, so its final size
    // shows how many steps 64000 octets took.
    EXPECT_EQ(INITDATASIZE + 14 * INCDATASIZE, pktdatasize);
    // the items of each packet keep their order, the packets came reversed
    Bytes expect;
    for (int seq = 127; seq >= 0; seq--)
        for (int k = 0; k < 5; k++)
            expect += record(100, (seq * 5 + k) % 16);
    EXPECT_EQ(expect, data);
}

TEST_F(privctl_transport, TimeOutsAndServerErrorsPrintTheirMessages)
{
    // quiet is a mask with one bit per error code: 1 << 4 silences error 4, but the code is still
    // returned. A packet that promises more and is followed by silence is incomplete, which is
    // reported differently from no packet at all.
    struct Case {
        std::vector<Packet> reply;  // none: silence
        int quiet;
        int result;
        const char *err;
    } cases[] = {
        {{}, 0, ERR_TIMEOUT, "127.0.0.1: timed out, nothing received\n***Request timed out\n"},
        {{Packet{.seq = 0, .more = true, .items = {record(4, 1)}}}, 0, ERR_INCOMPLETE,
         "127.0.0.1: timed out with incomplete data\n***Response from server was incomplete\n"},
        {{Packet{.err = 2}}, 0, 2, "***Server doesn't implement this request\n"},
        {{Packet{.err = 4}}, 0, 4, "***Server reports data not found\n"},
        {{Packet{.err = 4}}, 1 << 4, 4, ""},
        {{Packet{.err = 7}}, 0, 7, "***Permission denied\n"},
        {{Packet{.err = 9}}, 0, 9, "***Server returns unknown error code 9\n"},
    };
    for (const Case &c : cases) {
        querytest::MemStream e;
        interp_stderr = e.fp();
        answer_with(c.reply);
        size_t items, size;
        const char *data;
        EXPECT_EQ(c.result, doquery(IMPL_XNTPD, REQ_SYS_INFO, 0, 0, 0, nullptr, &items, &size,
                                    &data, c.quiet, 4));
        // The server's side is ended before the next case installs its own reply.
        stop();
        EXPECT_EQ(c.err, e.text());
    }
    interp_stderr = err.fp();

    // with several hosts the message names the server; error 1 under
    // implementation 2 has its message too
    numhosts = 2;
    // The reply does not depend on the number of hosts; only the prefix of the message does.
    answer_with({Packet{.err = 1}});
    size_t items, size;
    const char *data;
    EXPECT_EQ(1, doquery(IMPL_XNTPD_OLD, REQ_SYS_INFO, 0, 0, 0, nullptr, &items, &size, &data, 0,
                         4));
    EXPECT_EQ("server=127.0.0.1 ***Server implementation incompatible with our own\n",
              err.text());

    // a debug level shows the sequence numbers of an incomplete response
    numhosts = 1;
    debug = 1;
    // The packets arrive as 3 and then 1, but the note lists the numbers in rising order.
    answer_with({Packet{.seq = 3, .more = true, .items = {record(4, 1)}},
                 Packet{.seq = 1, .more = true, .items = {record(4, 1)}}});
    EXPECT_EQ(ERR_INCOMPLETE, query());
    EXPECT_EQ("Received sequence numbers 1, 3, last frame not received\n", out.text());
}

TEST_F(privctl_transport, FormatErrorsShrinkTheRequestThenDropTheImplementation)
{
    // The error repeats at each attempt, so the query runs through its whole chain of fallbacks.
    answer([](const Request &req, size_t) { return std::vector<Packet>{{.req = req.req(), .impl = req.impl(), .err = 3}}; });
    EXPECT_EQ(3, query());
    const std::vector<Request> sent = requests();
    ASSERT_EQ(3u, sent.size());
    // The first format error lowers the implementation, and with it the packet from 192 to 160
    // octets. The second shrinks the packet to 48. After the third nothing smaller is left, and
    // the error is reported.
    EXPECT_EQ((std::vector<size_t>{192, 160, 48}),
              (std::vector<size_t>{sent[0].raw.size(), sent[1].raw.size(), sent[2].raw.size()}));
    EXPECT_EQ((std::vector<int>{3, 2, 2}),
              (std::vector<int>{sent[0].impl(), sent[1].impl(), sent[2].impl()}));
    EXPECT_EQ("***Warning changing to older implementation\n"
              "***Warning changing the request packet size from 160 to 48\n"
              "***Server reports a format error in the received packet (shouldn't happen)\n",
              err.text());
    // What was learned is kept: the next query starts with the older implementation and the
    // smallest packet.
    EXPECT_EQ(IMPL_XNTPD_OLD, impl_ver);
    EXPECT_EQ(REQ_LEN_OLDEST, req_pkt_size);
}

TEST_F(privctl_transport, StaleDatagramsAreDrainedBeforeTheRequest)
{
    // This packet matches the coming request in implementation, number and sequence, so nothing in
    // it would tell it from the real answer. It has to be read away before sending.
    serve({Packet{.items = {record(4, 9)}}});  // a late answer to an abandoned query
    answer_with({Packet{.items = {record(4, 1)}}});
    size_t items, size;
    const char *data;
    ASSERT_EQ(0, query_with_fallback(REQ_SYS_INFO, 0, nullptr, nullptr, &items, &size, &data, 0,
                                     4));
    EXPECT_EQ(record(4, 1), Bytes(data, 4));
}

TEST_F(privctl_transport, UnsignedRequestLayout)
{
    const char items[] = "\x0a\x00\x00\x01";
    // The request is filled with zeros to 192 octets: 8 of header, 4 of item and 180 more, which
    // are 360 hex digits.
    ASSERT_EQ(0, sendrequest(IMPL_XNTPD, REQ_GET_CLOCKINFO, 0, 1, 4, items));
    // after "keyid 0" a request to be signed goes out unsigned
    run({"keyid 0"});
    // The third argument asks for a signature. Key 0 overrides it, so the second octet stays 00
    // and no MAC follows.
    ASSERT_EQ(0, sendrequest(IMPL_XNTPD, REQ_IF_STATS, 1, 0, 0, nullptr));
    const std::vector<Request> sent = requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("17000324000100040a000001" + std::string(360, '0'), privtest::hex(sent[0].raw));
    EXPECT_EQ("1700032c00000000" + std::string(368, '0'), privtest::hex(sent[1].raw));
}

// Request 33 with the item 9, key 15 "secret", no delay, the clock at
// e0000000.80000000: the digests as Python's hashlib gives them.
TEST_F(privctl_transport, SignedRequestLayoutsOfBothDigestLengths)
{
    testsupport::FixedClock clock;
    // 500000000 nanoseconds are half a second, which is the fraction 80000000.
    clock.set_ntp(0xe0000000u, 500000000);
    struct Case {
        const char *keytype;
        size_t length, stamp_at;
        const char *digest;
    } cases[] = {
        {"md5", 212, 184, "257c9fe0303cac231fdd10f95e6ef783"},
        {"sha1", 44, 12, "380be0d4dc60bb973f2f27ad6104d28aa81c381f"},
    };
    for (const Case &c : cases) {
        // The key table and the clock state are rebuilt each round, so the second digest type does
        // not meet the key stored under the first.
        keys_reset();
        init_auth();
        systime_reset();
        init_systime();
        const std::string keytype = std::string("keytype ") + c.keytype;
        // The key type comes before the password so that the key is stored with that type.
        run({keytype.c_str(), "keyid 15", "passwd secret", "delay 0"});
        ASSERT_EQ(0, sendrequest(IMPL_XNTPD, 33, 1, 1, 4, "\0\0\0\x09"));
        const std::vector<Request> sent = requests();
        ASSERT_EQ(1u, sent.size()) << c.keytype;
        const Bytes &raw = sent[0].raw;
        ASSERT_EQ(c.length, raw.size()) << c.keytype;
        // The 80 in the second octet marks the request as authenticated, and 0x21 is request 33.
        EXPECT_EQ("17800321" "00010004" "00000009", privtest::hex(raw.substr(0, 12)));
        // Filler between item and stamp: 172 zero octets for MD5 and none for SHA1.
        EXPECT_EQ(Bytes(c.stamp_at - 12, '\0'), raw.substr(12, c.stamp_at - 12)) << c.keytype;
        EXPECT_EQ("e000000080000000", privtest::hex(raw.substr(c.stamp_at, 8))) << c.keytype;
        EXPECT_EQ(15u, privtest::get32(raw, c.stamp_at + 8)) << c.keytype;
        EXPECT_EQ(c.digest, privtest::hex(raw.substr(c.stamp_at + 12))) << c.keytype;
    }
    // the delay goes into the time stamp
    systime_reset();
    init_systime();
    run({"delay 600"});
    ASSERT_EQ(0, sendrequest(IMPL_XNTPD, 33, 1, 1, 4, "\0\0\0\x09"));
    // 0.5 s and 600 ms make 1.1 s: the seconds go up by one and the fraction is just under a tenth
    // of 2^32, which is 0x19999999. The stamp is at 12 because the SHA1 key type of the last round
    // is still set.
    EXPECT_EQ("e0000001" "199998e8", privtest::hex(requests()[0].raw.substr(12, 8)));
}

// Refusals send nothing, print their one message, keep implementation 3
// and never ask again under implementation 2.
TEST_F(privctl_transport, LocalRefusalsAreNotServerErrors)
{
    struct Case {
        std::vector<const char *> lines;
        size_t pkt_size;
        const char *err;
    } cases[] = {
        // trusted but without a secret: not found in the key table
        {{"keyid 5"}, 192, "Key not found\n"},
        // an MD5 key while 20-octet digests are asked for
        {{"keyid 6", "passwd abc", "keytype sha1"}, 192, "20 octet MAC, 24 expected with 20 octet digest\n"},
        {{"keytype sha1", "keyid 7", "passwd abc"}, 160,
         "***Request not sent: 20 octet digest needs the 192-octet request\n"},
    };
    for (const Case &c : cases) {
        havehost = 0;  // the pair stays open
        reset_transport();
        keys_reset();
        init_auth();
        authtrust(5, 1);
        // The reset drops the connection, so the socket of the pair is put back as the open host.
        sockfd = fds[0];
        havehost = 1;
        querytest::MemStream e;
        interp_stderr = e.fp();
        for (const char *line : c.lines)
            docmd(line);
        req_pkt_size = c.pkt_size;
        // Error 1 is the reply that starts the fallback. Should a request slip out, it would show
        // in requests() and in impl_ver.
        answer_with({Packet{.err = 1}});
        EXPECT_EQ(REQ_REFUSED, query(REQ_IF_STATS, 1)) << c.lines[0];
        EXPECT_TRUE(requests().empty()) << c.lines[0];
        EXPECT_EQ(IMPL_XNTPD, impl_ver);
        EXPECT_EQ(c.err, e.text()) << c.lines[0];
    }
    interp_stderr = err.fp();
}

TEST_F(privctl_transport, ImplementationErrorFallsBackOnceWithRebuiltItems)
{
    answer([](const Request &req, size_t) {
        // The older implementation is answered normally, so the second attempt succeeds.
        if (req.impl() == IMPL_XNTPD)
            return std::vector<Packet>{{.req = req.req(), .impl = req.impl(), .err = 1}};
        return std::vector<Packet>{{.req = req.req(), .impl = req.impl(), .items = {record(8, 1)}}};
    });
    // Static, so that the lambda can count without a capture and still be passed as a plain
    // function. It is set to 0 separately because it keeps its value when the test is repeated.
    static int builds;
    builds = 0;
    // The builder is called for each attempt with the implementation in use, which lets the item
    // size change from 32 to 8.
    auto build = [](int impl, const void *, request_items *items) {
        builds++;
        items->count = 1;
        items->size = impl == IMPL_XNTPD ? 32 : 8;
        return true;
    };
    size_t items, size;
    const char *data;
    EXPECT_EQ(0, query_with_fallback(REQ_PEER_INFO, 0, build, nullptr, &items, &size, &data, 0,
                                     8));
    const std::vector<Request> sent = requests();
    ASSERT_EQ(2u, sent.size());
    // Octet 7 is the low octet of the item size in the header.
    EXPECT_EQ(32, static_cast<u_char>(sent[0].raw[7]));
    EXPECT_EQ(8, static_cast<u_char>(sent[1].raw[7]));
    EXPECT_EQ(2, builds);
    EXPECT_EQ(IMPL_XNTPD_OLD, impl_ver);
    EXPECT_EQ("", err.text()) << "the fallback is silent";
}

// A command waiting for a reply when SIGINT comes ends quietly; the next
// command runs.
void waiting_handler(parsed_command *, FILE *fp)
{
    // Written before the wait, to show that output made before the interrupt is kept.
    std::fputs("partial\n", fp);
    size_t items, size;
    const char *data;
    // Both conditions are needed: a query that fails for another reason goes on to the last line,
    // which the test would see.
    if (query_with_fallback(REQ_SYS_INFO, 0, nullptr, nullptr, &items, &size, &data, 0, 80) !=
            0 &&
        interrupted)
        return;
    std::fputs("not interrupted\n", fp);
}

TEST_F(privctl_transport, InterruptEndsTheWaitingCommand)
{
    // The row with the null keyword ends the table.
    static const command_entry rows[] = {
        {"wait", waiting_handler, {0, 0, 0, 0}, {"", "", "", ""}, ""},
        {nullptr, nullptr, {0, 0, 0, 0}, {"", "", "", ""}, ""},
    };
    interp_profile profile = privctl_profile;
    profile.opcmds = rows;
    interp_use(&profile);
    interactive = 1;
    // Thirty seconds is well beyond the ten allowed below, so a wait that ends by time-out cannot
    // pass for an interrupted one.
    tvout = {30, 0};
    struct sigaction old {};
    // The old handler is saved first and put back at the end, so later tests do not run with
    // abortcmd installed.
    sigaction(SIGINT, nullptr, &old);
    signal_no_reset(SIGINT, abortcmd);

    // The signal is aimed at this thread, which sits in the wait. Sent to the process, it could be
    // delivered to another thread and leave the wait undisturbed.
    pthread_t waiter = pthread_self();
    std::thread poke([waiter] {
        // Gives docmd time to send its request and start waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(waiter, SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    docmd("wait");
    poke.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The flag is cleared by the time the command is over, so it does not end the next one.
    EXPECT_EQ(0, interrupted);
    EXPECT_EQ("partial\n", out.text());
    EXPECT_EQ("\n", err.text());  // no "select fails", no time-out report
    // The request did go out, so the interrupt came after sending and not before.
    EXPECT_EQ(1u, requests().size());
    // The next command runs normally. out still holds the first text, so the version follows
    // "partial".
    docmd("version");
    EXPECT_EQ("partial\n" + std::string(Version) + "\n", out.text());
    sigaction(SIGINT, &old, nullptr);
}

}  // namespace
