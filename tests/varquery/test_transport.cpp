// varquery's mode 6 transport on a datagram socket pair: the test's end
// plays the server, writing replies and reading the requests.
#include <cstring>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "query_interrupt.h"
#include "query_test.h"
#include "socktoa.h"

namespace {

using querytest::Bytes;
using querytest::Frag;
using querytest::MemStream;
using querytest::QueryState;

class Mode6Transport : public querytest::PairedHost {
protected:
    // Sends one fragment as one datagram. A failed ASSERT leaves only this function, not the test
    // that called it.
    void serve(const Frag &f)
    {
        Bytes w = f.wire();
        ASSERT_EQ(static_cast<ssize_t>(w.size()), send(fds[1], w.data(), w.size(), 0));
    }
    void serve(std::initializer_list<Frag> frags)
    {
        for (const Frag &f : frags)
            serve(f);
    }
    // Every request varquery sent so far.
    std::vector<Bytes> requests() { return querytest::waiting_datagrams(fds[1]); }
    // Calls getresponse() without sending a request first. The test therefore sets sequence itself
    // to the number its fragments carry, 1 unless a fragment says otherwise.
    int get(size_t *size, Bytes *data, u_short *status = nullptr)
    {
        const char *rdata = nullptr;
        u_short st = 0;
        int res = getresponse(CTL_OP_READVAR, 0, &st, size, &rdata, 1);
        if (status)
            *status = st;
        *data = Bytes(rdata, *size);
        return res;
    }
    // Goes the whole way through doquery(): the request is sent, the reply awaited, a second try
    // made where one is due, and the failure reported on the error stream.
    int query(u_short *status = nullptr, Bytes *data = nullptr)
    {
        const char *rdata = nullptr;
        size_t size = 0;
        u_short st = 0;
        int res = doquery(CTL_OP_READVAR, 0, 0, 0, nullptr, &st, &size, &rdata);
        if (status)
            *status = st;
        if (data)
            *data = Bytes(rdata, size);
        return res;
    }
};

using querytest::hex;

TEST_F(Mode6Transport, FragmentsArrivingOutOfOrderReassemble)
{
    sequence = 1;
    debug = 1;
    // In order of offset the pieces are 0 to 6, 7 to 11 and 12, which gives 13 octets. The
    // fragment without the more flag marks the end, although it does not arrive last.
    serve({{.status = 0x1111, .offset = 7, .data = "world", .more = true},
           {.status = 0x0615, .offset = 12, .data = "!"},
           {.status = 0x2222, .offset = 0, .data = "hello, ", .more = true}});
    size_t size;
    Bytes data = {};
    u_short status;
    ASSERT_EQ(0, get(&size, &data, &status));
    EXPECT_EQ("hello, world!", data);
    EXPECT_EQ(0x0615, status);  // the final fragment's
    EXPECT_EQ("3 packets reassembled into response\n", out.text());
}

TEST_F(Mode6Transport, DuplicatesAndOverlapsAreDroppedWithTheirNotes)
{
    sequence = 1;
    debug = 1;
    const Bytes ten(10, 'a'), five(5, 'b');
    // The first two fragments cover 0 to 9 and 20 to 29. The one at 5 starts before 10, and the
    // one at 12 would reach 21, past the start at 20, so both are dropped. The one at 10 fills the
    // gap exactly and the last adds 30 to 34: four fragments kept, 35 octets.
    serve({{.offset = 0, .data = ten, .more = true},
           {.offset = 20, .data = ten, .more = true},
           {.offset = 0, .data = five, .more = true},   // duplicate
           {.offset = 5, .data = five, .more = true},   // overlaps the one before
           {.offset = 12, .data = ten, .more = true},   // overlaps the one after
           {.offset = 10, .data = ten, .more = true},
           {.offset = 30, .data = five}});
    size_t size;
    Bytes data = {};
    ASSERT_EQ(0, get(&size, &data));
    EXPECT_EQ(35u, size);
    EXPECT_EQ(Bytes(30, 'a') + five, data);
    EXPECT_EQ("duplicate 5 octets at 0 ignored, prior 10 at 0\n"
              "received frag at 5 overlaps with 10 octet frag at 0\n"
              "received 10 octet frag at 12 overlaps with frag at 20\n"
              "4 packets reassembled into response\n",
              out.text());
}

// Each datagram is dropped with its note, and the wait goes on to the
// good reply behind it.
TEST_F(Mode6Transport, StrayAndMalformedDatagramsAreDropped)
{
    // The notes follow from the sizes: 8 octets are less than the 12 of a header, and a header
    // with three octets of data and no padding is 15, not a multiple of 4.
    struct Case {
        Bytes bad;
        const char *note;
    } cases[] = {
        {Bytes("\x16\x82\0\1\0\0\0\0", 8), "Short (8 byte) packet received\n"},
        {Frag{.data = "x=1", .vn = 0}.wire(), "Packet received with version 0\n"},
        {Frag{.data = "x=1", .vn = 5}.wire(), "Packet received with version 5\n"},
        {Frag{.data = "x=1", .mode = 5}.wire(), "Packet received with mode 5\n"},
        {Frag{.data = "x=1", .resp = false}.wire(), "Received request packet, wanted response\n"},
        {Frag{.seq = 9, .data = "x=1"}.wire(), "Received sequnce number 9, wanted 1\n"},
        {Frag{.op = 3, .data = "x=1"}.wire(),
         "Received opcode 3, wanted 2 (sequence number okay)\n"},
        {Frag{.data = "x=1", .pad = false}.wire(), "Response packet not padded, size = 15\n"},
        {Frag{.data = "", .more = true}.wire(), "Received count of 0 in non-final fragment\n"},
    };
    for (const Case &c : cases) {
        // A fresh socket pair for each case keeps a datagram left over from one case out of the
        // next.
        reopen();
        sequence = 1;
        debug = 1;
        MemStream o;
        interp_stdout = o.fp();
        ASSERT_EQ(static_cast<ssize_t>(c.bad.size()), send(fds[1], c.bad.data(), c.bad.size(), 0));
        serve({.data = "a=1"});
        size_t size;
        Bytes data;
        EXPECT_EQ(0, get(&size, &data)) << c.note;
        EXPECT_EQ("a=1", data) << c.note;
        // The dropped datagram is not counted, hence one packet.
        EXPECT_EQ(std::string(c.note) + "1 packets reassembled into response\n", o.text());
        interp_stdout = out.fp();
    }
}

TEST_F(Mode6Transport, OtherAssociationAndSecondFinalFragment)
{
    sequence = 1;
    debug = 1;
    // A foreign association ID is only noted: the fragment with "tail" is still used and, being
    // final, fixes the end at 14 octets. The second final fragment is dropped, so two packets
    // remain.
    serve({{.assoc = 5, .offset = 10, .data = "tail"},
           {.offset = 20, .data = "late"},
           {.offset = 0, .data = "0123456789", .more = true}});
    size_t size;
    Bytes data = {};
    ASSERT_EQ(0, get(&size, &data));
    EXPECT_EQ("0123456789tail", data);
    EXPECT_EQ("Association ID 5 doesn't match expected 0\n"
              "Received second last fragment packet\n"
              "2 packets reassembled into response\n",
              out.text());
}

TEST_F(Mode6Transport, ServerErrorsAndOversizedRepliesEndTheQuery)
{
    // The high octet of the status is the server's error code, and it becomes the result: 0x0400
    // gives 4. Code 0 would look like success, so it is returned as CERR_UNSPEC.
    struct Case {
        Frag reply;
        int result;
        const char *message;
    } cases[] = {
        {{.status = 0x0000, .err = true}, CERR_UNSPEC, "***Server returned an unspecified error\n"},
        {{.status = 0x0100, .err = true}, 1, "***Server disallowed request (authentication?)\n"},
        {{.status = 0x0400, .err = true}, 4, "***Association ID 0 unknown to server\n"},
        {{.status = 0x0900, .err = true}, 9, "***Server returns unknown error code 9\n"},
        {{.offset = 15000, .data = Bytes(400, 'x'), .more = true}, ERR_TOOMUCH,
         "***Buffer size exceeded for returned data\n"},
    };
    for (const Case &c : cases) {
        reopen();
        MemStream e;
        interp_stderr = e.fp();
        Frag f = c.reply;
        // doquery() advances sequence before it sends, so the first request carries 1. The reply
        // can already wait in the socket, which makes a second thread unnecessary.
        f.seq = 1;
        serve(f);
        EXPECT_EQ(c.result, query()) << c.message;
        EXPECT_EQ(c.message, e.text());
        // One request shows that neither a server error nor an oversized reply leads to another
        // try.
        EXPECT_EQ(1u, requests().size());
        interp_stderr = err.fp();
    }

    // with several hosts every such line names the server
    numhosts = 2;
    sequence = 0;
    serve({.seq = 1, .status = 0x0000, .err = true});
    EXPECT_EQ(CERR_UNSPEC, query());
    EXPECT_EQ("server=127.0.0.1 ***Server returned an unspecified error\n", err.text());
}

TEST_F(Mode6Transport, TheThirtyThirdFragmentOverflows)
{
    sequence = 1;
    // A thread sends, because the socket may not queue 33 datagrams and send() would then block
    // until varquery reads. The data is just 330 octets, so it is the number of fragments that
    // ends the query.
    std::thread server([this] {
        for (unsigned i = 0; i < 33; i++)
            serve({.offset = 10 * i, .data = Bytes(10, 'f'), .more = true});
    });
    size_t size;
    Bytes data = {};
    EXPECT_EQ(ERR_TOOMUCH, get(&size, &data));
    // Reached even when the check above fails, since that is an EXPECT. Destroying a thread that
    // was not joined would end the program.
    server.join();
}

TEST_F(Mode6Transport, ClaimedCountBeyondTheDatagramIsIncomplete)
{
    sequence = 1;
    // Three octets of data and one of padding make the 4 received, against 400 claimed.
    serve({.data = "a=1", .count = 400});
    size_t size;
    Bytes data = {};
    EXPECT_EQ(ERR_INCOMPLETE, get(&size, &data));
    EXPECT_EQ("Response packet claims 400 octets payload, above 4 received\n", out.text());
}

TEST_F(Mode6Transport, SilenceAndIncompleteRepliesAreTriedOnceMore)
{
    // 50 ms for each try keeps the test short. With nothing received the request is repeated
    // unchanged, and the message comes once, after the second try.
    tvout = {0, 50000};
    EXPECT_EQ(ERR_TIMEOUT, query());
    std::vector<Bytes> sent = requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(sent[0], sent[1]);  // the same sequence
    EXPECT_EQ("127.0.0.1: timed out, nothing received\n***Request timed out\n", err.text());

    // fragment 0 of 2 answers each try: the resend takes the next sequence
    MemStream e;
    interp_stderr = e.fp();
    debug = 1;
    tvsout = {0, 50000};
    std::vector<Bytes> got;
    std::thread server([&] {
        char buf[1024];
        for (int i = 0; i < 2; i++) {
            ssize_t n = recv(fds[1], buf, sizeof(buf), 0);
            got.emplace_back(buf, static_cast<size_t>(n));
            // The sequence number stands in octets 2 and 3, high octet first. The casts keep a
            // char above 127 from being extended with its sign. Sending the number back makes the
            // reply fit whichever try is running.
            unsigned seq = (static_cast<u_char>(buf[2]) << 8) | static_cast<u_char>(buf[3]);
            serve({.seq = seq, .offset = 0, .data = "part", .more = true});
        }
    });
    EXPECT_EQ(ERR_INCOMPLETE, query());
    // The thread ends after two requests. Its vector got may be read only after this join.
    server.join();
    ASSERT_EQ(2u, got.size());
    // The silent query above used sequence 1 for both of its tries, so this one starts at 2, and
    // its resend carries 3.
    EXPECT_EQ(Bytes("\x00\x02", 2), got[0].substr(2, 2));
    EXPECT_EQ(Bytes("\x00\x03", 2), got[1].substr(2, 2));
    EXPECT_EQ("127.0.0.1: timed out with incomplete data\n"
              "***Response from server was incomplete\n",
              e.text());
    EXPECT_EQ("ERR_INCOMPLETE: Received fragments:\n 0:     0     4\t  4 octets\n"
              "last fragment not received\n"
              "ERR_INCOMPLETE: Received fragments:\n 0:     0     4\t  4 octets\n"
              "last fragment not received\n",
              out.text());
}

// A handler that waits for a reply when SIGINT comes: what it wrote stays,
// the command ends with the newline on the error stream, the next runs.
void waiting_handler(parsed_command *, FILE *fp)
{
    std::fputs("partial\n", fp);
    u_short st;
    size_t size;
    const char *data;
    // Only a failure together with the interrupted flag returns quietly. Each other outcome writes
    // the line below, which then shows up in the compared output.
    if (doquery(CTL_OP_READVAR, 0, 0, 0, nullptr, &st, &size, &data) != 0 && interrupted)
        return;
    std::fputs("not interrupted\n", fp);
}

TEST_F(Mode6Transport, InterruptEndsTheWaitingCommand)
{
    querytest::expect_interrupt_ends_waiting_command(varquery_profile, waiting_handler, out, err);
    // The interrupt ends the wait without the resend that a timeout would bring.
    EXPECT_EQ(1u, requests().size());
}

TEST_F(Mode6Transport, AuthenticatedRequestsCarryKeyIdAndMac)
{
    run({"keyid 1", "passwd abc"});
    sequence = 1;
    // sendrequest() takes sequence as it stands, hence the 0001 in the packet. 12 octets of header
    // and 7 of data are 19, padded with zeros to 24, while the count field still says 7. Behind
    // that come 4 octets of key ID and the 16-octet digest.
    ASSERT_EQ(0, sendrequest(CTL_OP_READVAR, 0, 1, 7, "version"));
    std::vector<Bytes> sent = requests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("160200010000000000000007"
              "76657273696f6e" "0000000000"
              "00000001"
              "198410d2664e3b9b809cc63b695d606a",
              hex(sent[0]));

    // key 1 again, now as SHA1: the same packet, a 20-octet digest
    run({"keytype sha1", "passwd abc"});
    ASSERT_EQ(0, sendrequest(CTL_OP_READVAR, 0, 1, 7, "version"));
    sent = requests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("00000001"
              "50b08a0c7b46a0c06d5f32c05cc99526a4f02123",
              hex(sent[0].substr(24)));
    EXPECT_EQ("", err.text());
}

TEST_F(Mode6Transport, LocalRefusalsSendNothing)
{
    // The password was installed while the type was still MD5. Changing the type alone leaves the
    // old key, whose MAC has 4 + 16 = 20 octets where SHA1 needs 4 + 20 = 24, so nothing is sent.
    run({"keyid 1", "passwd abc", "keytype sha1"});
    EXPECT_EQ(1, sendrequest(CTL_OP_READVAR, 0, 1, 7, "version"));
    EXPECT_EQ(1, sendrequest(CTL_OP_READVAR, 0, 0, 469, Bytes(469, 'x').data()));
    run({"keyid 3"});
    authtrust(3, 1);  // trusted, but no secret
    EXPECT_EQ(1, sendrequest(CTL_OP_READVAR, 0, 1, 7, "version"));
    // 468 octets are the most a request holds. Without authentication the missing secret of key 3
    // does not matter, and this is the one datagram that goes out.
    EXPECT_EQ(0, sendrequest(CTL_OP_READVAR, 0, 0, 468, Bytes(468, 'x').data()));
    EXPECT_EQ(1u, requests().size());
    EXPECT_EQ("20 octet MAC, 24 expected with 20 octet digest\n"
              "***Internal error!  qsize (469) too large\n"
              "Key not found\n",
              err.text());

    havehost = 0;
    EXPECT_EQ(-1, query());
    EXPECT_TRUE(err.text().ends_with("***No host open, use `host' command\n"));
}

TEST_F(Mode6Transport, SendFailureIsReported)
{
    close(fds[1]);
    // Marks the descriptor as closed, so that its number is not closed a second time.
    fds[1] = -1;
    EXPECT_EQ(-1, query());
    EXPECT_EQ("varquery: write to 127.0.0.1 failed: Connection refused\n", err.text());
}

TEST_F(Mode6Transport, AuthenticatedRepliesAreReportedAtDebugLevelThree)
{
    run({"keyid 1", "passwd abc"});
    // Builds a reply with a real MAC. authencrypt() writes key ID and digest behind the 16 octets
    // of the packet, so key 1 must be installed before this is called.
    auto signed_reply = [](keyid_t key, bool spoil) {
        Frag f{.data = "a=1"};
        Bytes w = f.wire();  // 16 octets, a MAC behind 16
        u_char buf[64] = {};
        std::memcpy(buf, w.data(), w.size());
        size_t maclen = authencrypt(key, buf, w.size());
        if (maclen == 0) {  // an unknown key: its id and any digest
            buf[16 + 3] = static_cast<u_char>(key);
            maclen = 20;
        }
        // Flips one bit in the first octet of the digest, behind the 4 octets of key ID. The key
        // is still found, so the verdict is a failed check and not an unknown key.
        if (spoil)
            buf[w.size() + 4] ^= 1;
        return Frag{.data = "a=1", .tail = Bytes(reinterpret_cast<char *>(buf) + 16, maclen)};
    };
    struct Case {
        Frag reply;
        const char *verdict;
    } cases[] = {
        {signed_reply(1, false), "Auth okay!\n"},
        {signed_reply(1, true), "Auth failed!\n"},
        {signed_reply(7, false), "We don't know that key\n"},
    };
    for (const Case &c : cases) {
        MemStream o;
        interp_stdout = o.fp();
        debug = 3;
        sequence = 1;
        serve(c.reply);
        size_t size;
        Bytes data;
        // The verdict is only reported: the reply is accepted with a wrong digest or an unknown
        // key as well.
        EXPECT_EQ(0, get(&size, &data));
        const std::string text = o.text();
        EXPECT_NE(std::string::npos,
                  text.find("Packet shows signs of authentication (total 36, data 16, mac 20)\n"))
            << text;
        EXPECT_NE(std::string::npos, text.find(c.verdict)) << text;
        interp_stdout = out.fp();
    }
}

TEST_F(Mode6Transport, AddressesAsDisplayTexts)
{
    // Cutting on the right keeps the first characters. Cutting on the left spends one column on
    // the underscore: width 5 leaves "_efgh". A text that just fits is unchanged.
    struct Cut {
        const char *text;
        size_t width;
        const char *right, *left;
    } cuts[] = {
        {"abcdefgh", 8, "abcdefgh", "abcdefgh"},
        {"abcdefgh", 5, "abcde", "_efgh"},
        {"abcdefgh", 2, "ab", "_h"},
    };
    for (const Cut &c : cuts) {
        EXPECT_STREQ(c.right, trunc_right(c.text, c.width));
        EXPECT_STREQ(c.left, trunc_left(c.text, c.width));
    }

    sockaddr_u a, clock;
    ASSERT_TRUE(decodenetnum("[2001:db8::1234]:4000", &a));
    ASSERT_TRUE(decodenetnum("127.127.1.0", &clock));
    showhostnames = 0;
    EXPECT_STREQ("2001:db8::1234", nntohost(&a));
    EXPECT_STREQ("2001:db", nntohost_col(&a, 7, 0));
    EXPECT_STREQ("_::1234", nntohost_col(&a, 7, 1));
    EXPECT_STREQ("[2001:db8::1234]:4000", nntohostp(&a));
    EXPECT_STREQ("127.127.1.0", nntohost(&clock));
    showhostnames = 1;
    // With host names shown, a reference clock's address is replaced by its clock text; with them
    // off it stays numeric, as checked above.
    EXPECT_STREQ(refnumtoa(&clock), nntohost(&clock));
    EXPECT_STREQ((std::string(refnumtoa(&clock)) + ":123").c_str(), nntohostp(&clock));

    sockaddr_u num;
    EXPECT_EQ(1, getnetnum("192.0.2.7", &num, nullptr, AF_UNSPEC));
    EXPECT_STREQ("192.0.2.7", socktoa(&num));
}

}  // namespace
