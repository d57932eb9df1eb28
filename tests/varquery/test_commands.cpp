// varquery's operational commands in process: the billboard's interval,
// last-heard and address-type rules, the variable list's bounds, and the
// MRU retrieval against a scripted server on a datagram socket pair (its
// malformed replies, row items in any order, the row limit's floor).
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "query_test.h"
#include "socktoa.h"

namespace {

using querytest::Bytes;
using querytest::Frag;
using querytest::QueryState;

class QueryCommands : public QueryState {};

TEST_F(QueryCommands, IntervalsLastHeardAndAddressTypes)
{
    // The neighbours 2048/2049, 18030/18031 and 347430/347431 sit on either side of a change of
    // unit. Values are rounded, not cut: 400000 seconds are about 4.6 days and show as 5d. Zero
    // and negative intervals show as a dash.
    const struct {
        long seconds;
        const char *shown;
    } intervals[] = {{-5, "-"},      {0, "-"},     {1, "1"},       {2048, "2048"},
                     {2049, "34m"},  {18030, "300m"}, {18031, "5h"}, {347430, "96h"},
                     {347431, "4d"}, {400000, "5d"}};
    for (const auto &c : intervals) {
        char buf[32];
        EXPECT_STREQ(c.shown, prettyinterval(buf, sizeof(buf), c.seconds)) << c.seconds;
    }

    const l_fp now = {{3000000000u}, 0}, rec = {{2999999000u}, 5}, ref = {{2999990000u}, 0},
               zero = {};
    // The second argument wins when it is set: 3000000000 - 2999999000 = 1000. If it is zero the
    // third one counts, giving 10000, and with both zero the result is 0.
    EXPECT_EQ(1000, when(&now, &rec, &ref));
    EXPECT_EQ(10000, when(&now, &zero, &ref));
    EXPECT_EQ(0, when(&now, &zero, &zero));

    const struct {
        const char *addr;
        char type;
    } types[] = {{"224.0.1.1", 'm'}, {"239.255.255.255", 'm'}, {"198.51.100.255", 'b'},
                 {"127.0.0.1", 'l'}, {"0.0.0.31", '-'},        {"0.0.0.32", 'u'},
                 {"198.51.100.1", 'u'}, {"ff02::101", 'm'},    {"2001:db8::1", 'u'}};
    for (const auto &c : types) {
        sockaddr_u a;
        ASSERT_TRUE(decodenetnum(c.addr, &a)) << c.addr;
        EXPECT_EQ(c.type, decodeaddrtype(&a)) << c.addr;
    }
    // A zeroed address has no valid family and must still give a dash.
    sockaddr_u none{};
    EXPECT_EQ('-', decodeaddrtype(&none));
}

TEST_F(QueryCommands, VariableListBounds)
{
    variable_list list{};
    // Fills every slot, so that a name not in the list has nowhere to go while known names are
    // still found.
    for (int i = 0; i < MAXLIST; i++)
        doaddvlist(list, ("n" + std::to_string(i) + "=" + std::to_string(i)).c_str());
    EXPECT_EQ(nullptr, findlistvar(list, "another"));
    EXPECT_EQ(&list[5], findlistvar(list, "n5"));
    doaddvlist(list, "n3,another,n4");  // n3 found, another does not fit: n4 is not reached
    EXPECT_EQ("Variable list full\n", err.text());
    // Naming n3 without a value cleared the "3" it had; n4 keeps its "4" because the loop over the
    // names stopped at the one that did not fit.
    EXPECT_EQ(nullptr, list[3].value);
    EXPECT_STREQ("4", list[4].value);

    // the text is cut after the last whole entry that fits
    dormvlist(list, "n0");
    // Removal closes the gap: n1 moves down to slot 0 and the last slot becomes free.
    EXPECT_STREQ("n1", list[0].name);
    EXPECT_EQ(nullptr, list[MAXLIST - 1].name);
    char data[32];
    // size is the room on entry and the length used on return. The text is "n1=1,n2=2," (10) plus
    // "n3" (2), so 12 is just enough; with 11 the entry goes together with its comma and 9 octets
    // remain.
    size_t size = 12;  // "n1=1,n2=2,n3" is 12
    makequerydata(list, &size, data);
    EXPECT_EQ("n1=1,n2=2,n3", Bytes(data, size));
    size = 11;
    makequerydata(list, &size, data);
    EXPECT_EQ("n1=1,n2=2", Bytes(data, size));
    doclearvlist(list);
    size = sizeof(data);
    makequerydata(list, &size, data);
    EXPECT_EQ(0u, size);
}

// A scripted server on the far end of a socket pair: each request is
// recorded and answered by script(request data, opcode, index of that
// opcode) with reply texts (an int error code as "!<code>").
class MruRetrieval : public querytest::PairedHost {
protected:
    using Script = std::function<std::vector<Bytes>(const Bytes &data, int op, int index)>;
    void TearDown() override
    {
        // The thread polls fds[1], so it must have ended before the base class closes the pair.
        stop_server();
        PairedHost::TearDown();
    }
    // A fresh pair and no server.
    void restart()
    {
        // The order matters: join the thread, replace the sockets it used, then lower the flag
        // that stop_server raised, or the next server would leave its loop at once. With no thread
        // running, requests can be cleared without the lock.
        stop_server();
        reopen();
        stop = false;
        requests.clear();
    }
    // Call it only when no server is running: assigning to a std::thread that is still joinable
    // ends the program. The script is copied into the thread, so the caller's may go out of scope.
    void serve(Script script)
    {
        server = std::thread([this, script] {
            // One counter for each opcode; the mask 0x1f below keeps the index under 32.
            int counts[32] = {};
            while (!stop) {
                struct pollfd pfd = {fds[1], POLLIN, 0};
                // The short time-out lets the loop look at stop even if no request arrives.
                if (poll(&pfd, 1, 10) <= 0)
                    continue;
                char req[1024];
                const ssize_t n = recv(fds[1], req, sizeof(req), 0);
                // Drops anything shorter than the 12-octet header, and a failed recv (-1) as well.
                if (n < 12)
                    continue;
                const unsigned op = req[1] & 0x1f;
                // The casts to u_char keep octets of 0x80 and above from being sign-extended into
                // the sequence number.
                const unsigned seq = (static_cast<u_char>(req[2]) << 8) | static_cast<u_char>(req[3]);
                const size_t count = (static_cast<u_char>(req[10]) << 8) | static_cast<u_char>(req[11]);
                // The count field is limited to what really arrived after the header, so a wrong
                // count cannot read past the datagram.
                const Bytes data(req + 12, std::min<size_t>(count, static_cast<size_t>(n) - 12));
                {
                    // Held only for the recording, so the script and the sends run without the
                    // lock.
                    std::lock_guard<std::mutex> lock(mu);
                    requests.emplace_back(op, data);
                }
                // Each text becomes a complete reply of its own, with offset 0 and no more bit; an
                // empty vector leaves the request unanswered.
                for (const Bytes &text : script(data, static_cast<int>(op), counts[op]++)) {
                    Frag f{.seq = seq, .op = op};
                    if (!text.empty() && text[0] == '!') {
                        f.err = true;
                        // The error code is the high octet of the status word: "!5" becomes
                        // 0x0500.
                        f.status = static_cast<unsigned>(std::stoi(text.substr(1))) << 8;
                    } else {
                        f.data = text;
                    }
                    const Bytes w = f.wire();
                    (void)send(fds[1], w.data(), w.size(), 0);
                }
            }
        });
    }
    // May be called again after the server has ended, as TearDown does after tests that stop it
    // themselves; joinable is then false.
    void stop_server()
    {
        stop = true;
        if (server.joinable())
            server.join();
    }
    // The data of the read-MRU requests.
    std::vector<Bytes> mru_requests()
    {
        // The server may still be appending while a test asks.
        std::lock_guard<std::mutex> lock(mu);
        std::vector<Bytes> out;
        for (const auto &[op, data] : requests)
            if (op == CTL_OP_READ_MRU)
                out.push_back(data);
        return out;
    }
    // MRU replies from the list texts (the last one again after them);
    // nonce requests get "nonce=abc".
    static Script mru(std::vector<Bytes> replies)
    {
        return [replies](const Bytes &, int op, int index) -> std::vector<Bytes> {
            if (op == CTL_OP_REQ_NONCE)
                return {"nonce=abc\r\n"};
            // index counts this opcode only, so nonce requests use up no reply. replies must not
            // be empty, or size() - 1 would wrap round.
            return {replies[std::min<size_t>(static_cast<size_t>(index), replies.size() - 1)]};
        };
    }
    std::thread server;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::pair<unsigned, Bytes>> requests;
};

// A complete row 0 without now= or last.newest, which the cases add as they need them.
const char ROW_A[] = "addr.0=198.51.100.1:1000, last.0=0xe8fe6f10.00000000, "
                     "first.0=0xe8fe6e00.00000000, ct.0=5, mv.0=35, rs.0=0x0";

TEST_F(MruRetrieval, MalformedRepliesEndTheRetrievalWithNothingKept)
{
    const Bytes row_a = ROW_A;
    // Two texts in replies answer two successive requests: the second case with row_a names the
    // right address but a last time of ...11 where the row had ...10. The mismatch in last.newest
    // is a single unit of the fraction.
    const struct Case {
        std::vector<Bytes> replies;
        const char *message;
    } cases[] = {
        {{"addr.older=198.51.100.1:1000"}, "addr.older 198.51.100.1:1000 before last.older\n"},
        {{"last.older=zzz"}, "last.older zzz garbled\n"},
        {{"last.older=0xe8fe6f10.00000000, addr.older=nowhere"}, "addr.older nowhere garbled\n"},
        {{"last.older=0xe8fe6f10.00000000, addr.older=198.51.100.9:123"},
         "addr.older 198.51.100.9:123 not in hash table\n"},
        {{row_a, "last.older=0xe8fe6f11.00000000, addr.older=198.51.100.1:1000"},
         "last.older e8fe6f11.00000000 mismatches e8fe6f10.00000000 expected.\n"},
        {{"addr.0=198.51.100.1:1000, ct.0=1, last.newest=0xe8fe6f10.00000000"},
         "last.newest 0xe8fe6f10.00000000 before complete row, got = 0x21\n"},
        {{"last.newest=0xe8fe6f10.00000000"}, "last.newest 0xe8fe6f10.00000000 before now=\n"},
        {{row_a + ", now=0xe8fe6f80.00000000, last.newest=0xe8fe6f10.00000001"},
         "last.newest 0xe8fe6f10.00000001 mismatches e8fe6f10.00000000"},
        {{row_a, "now=0xe8fe6f80.00000000"},
         "addr.older missing from the reply to 1 prior entries\n"},
        {{"!5"}, "CERR_UNKNOWNVAR from tempod but no priors given.\n"},
        {{"!1"}, "***Server disallowed request (authentication?)\n"},
    };
    for (const Case &c : cases) {
        // Every case needs its own server and sockets, so that no late reply of one case reaches
        // the next.
        restart();
        querytest::MemStream e;
        interp_stderr = e.fp();
        serve(mru(c.replies));
        l_fp now;
        EXPECT_EQ(0, collect_mru_list("", &now)) << c.message;
        stop_server();
        // The whole stream is compared, so a further message after the expected one would fail the
        // test.
        EXPECT_EQ("Ctrl-C will stop MRU retrieval and display partial results.\n" +
                      std::string(c.message),
                  e.text());
        EXPECT_EQ(nullptr, hash_table);
        // A list head that points to itself is the empty list.
        EXPECT_EQ(&mru_list, mru_list.mlink_next);
        struct sigaction sa;
        // With a null new action sigaction only reports the current one: the handler for Ctrl-C
        // must be gone after a failed retrieval too.
        sigaction(SIGINT, nullptr, &sa);
        EXPECT_EQ(SIG_DFL, sa.sa_handler) << c.message;
    }
}

TEST_F(MruRetrieval, NonceReplies)
{
    const struct {
        Bytes reply;
        const char *message;
    } cases[] = {
        {"nonsense", "unexpected nonce response format: nonsense\n"},
        {"nonce=", "unexpected nonce response format: nonce=\n"},
        {"nonce=" + Bytes(130, 'x'), nullptr},  // too long for the buffer
        {"!1", "***Server disallowed request (authentication?)\nnonce request failed\n"},
    };
    for (const auto &c : cases) {
        restart();
        querytest::MemStream e;
        interp_stderr = e.fp();
        const Bytes reply = c.reply;
        serve([reply](const Bytes &, int, int) -> std::vector<Bytes> { return {reply}; });
        // 130 octets of nonce cannot fit in these 128. Its message repeats the reply, so the
        // expected text is put together below rather than in the table.
        char nonce[128];
        EXPECT_EQ(0, fetch_nonce(nonce, sizeof(nonce)));
        stop_server();
        const Bytes want = c.message != nullptr ? c.message
                                                : "unexpected nonce response format: " + c.reply + "\n";
        EXPECT_EQ(want, e.text());
    }
    restart();
    serve([](const Bytes &, int, int) -> std::vector<Bytes> { return {"nonce=0123abcd\r\n"}; });
    char nonce[128];
    ASSERT_EQ(1, fetch_nonce(nonce, sizeof(nonce)));
    // The line end that came with the reply is not part of the nonce.
    EXPECT_STREQ("0123abcd", nonce);
}

TEST_F(MruRetrieval, RowItemsInAnyOrderAndStrayItems)
{
    // the items of row 0 shuffled, among them one of another index and
    // values that do not decode, which count for nothing
    serve(mru({"nonce=n2, ct.1=9, rs.0=0x400, ct.0=0, mv.0=35, last.0=0xe8fe6f10.80000000, "
               "addr.0=nowhere, first.0=0xe8fe6e00.00000000, rs.0=0x12345, ct.0=7, "
               "addr.0=[2001:db8::7]:123, tag.0=1, now=0xe8fe6f80.00000000, "
               "last.newest=0xe8fe6f10.80000000"}));
    l_fp now;
    // The text is appended to the request as it stands, so it brings its own leading comma.
    ASSERT_EQ(1, collect_mru_list(", mincount=2", &now));
    stop_server();
    EXPECT_EQ(1u, mru_count);
    const mru_entry *e = mru_list.mlink_next;
    ASSERT_NE(&mru_list, e);
    EXPECT_EQ("[2001:db8::7]:123", std::string(sockporttoa(&e->addr)));
    // ct.0=0 and ct.1=9 came earlier and did not count; 7 is the first usable count for row 0.
    EXPECT_EQ(7, e->count);
    // mv.0=35 is 4 * 8 + 3: version 4 in the upper bits, mode 3 in the low three.
    EXPECT_EQ(3, e->mode);
    EXPECT_EQ(4, e->ver);
    // The later 0x12345 does not fit in 16 bits and leaves the earlier value in place.
    EXPECT_EQ(0x400, e->rs);
    EXPECT_EQ(0xe8fe6f10u, e->last.l_ui);
    EXPECT_EQ(0x80000000u, e->last.l_uf);
    EXPECT_EQ(0xe8fe6e00u, e->first.l_ui);
    EXPECT_EQ(0xe8fe6f80u, now.l_ui);
    // A single request: now= and a matching last.newest in the first reply complete the retrieval.
    EXPECT_EQ(std::vector<Bytes>{"nonce=abc, frags=32, mincount=2"}, mru_requests());
}

TEST_F(MruRetrieval, RowLimitNeverFallsBelowOne)
{
    mru_row_limit_ceiling = 3;
    serve([](const Bytes &, int op, int index) -> std::vector<Bytes> {
        if (op == CTL_OP_REQ_NONCE)
            return {"nonce=abc"};
        // Refuses the first six MRU requests, indexes 0 to 5; the seventh is answered with now=
        // and no rows, which ends the retrieval with success.
        if (index < 6)
            return {"!6"};
        return {"nonce=abc, now=0xe8fe6f80.00000000"};
    });
    l_fp now;
    ASSERT_EQ(1, collect_mru_list("", &now));
    stop_server();
    // The first refusal replaces frags=32 by a limit at the ceiling of 3. The next two lower it to
    // 2 and 1, and the remaining ones repeat 1 rather than reach 0.
    const std::vector<Bytes> want = {"nonce=abc, frags=32", "nonce=abc, limit=3",
                                     "nonce=abc, limit=2", "nonce=abc, limit=1",
                                     "nonce=abc, limit=1", "nonce=abc, limit=1",
                                     "nonce=abc, limit=1"};
    EXPECT_EQ(want, mru_requests());
    EXPECT_EQ(1, mru_row_limit_ceiling);
}

}  // namespace
