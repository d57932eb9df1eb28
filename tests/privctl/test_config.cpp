// privctl's configuration requests over the socket pair: the items each
// command line builds, read back octet by octet at the offsets of the
// item layouts; the words refused before anything is sent; the older
// servers' layouts and fallbacks; "done!" and the server's results.
#include <arpa/inet.h>

#include "config.h"
#include "displays.h"
#include "privctl_test.h"
#include "records.h"

namespace {

using privtest::Bytes;
using privtest::get32;
using privtest::Packet;
using privtest::PrivctlState;
using privtest::put32;
using privtest::Request;

// Each octet goes through u_char first, since a plain char may be signed and 0xff would otherwise
// widen to a value with its high bits set. Octets 01 02 read as 258.
unsigned get16(const Bytes &b, size_t off)
{
    return (static_cast<unsigned>(static_cast<u_char>(b[off])) << 8) | static_cast<u_char>(b[off + 1]);
}

// A colon in the text selects the family, giving 16 octets for IPv6 and 4 for IPv4, in the network
// order the items use. The conversion's result is not checked, so callers must pass a well-formed
// address.
Bytes addr(const char *text)
{
    const bool v6 = std::strchr(text, ':') != nullptr;
    Bytes b(v6 ? 16 : 4, '\0');
    inet_pton(v6 ? AF_INET6 : AF_INET, text, b.data());
    return b;
}

// The request's item count, item size and items.
size_t nitems(const Request &r) { return get16(r.raw, 4) & 0xfff; }
// The mask drops the top four bits of the 16-bit field, which carry something other than the size;
// Packet::wire packs its mbz there, and its error code above the item count.
size_t itemsize(const Request &r) { return get16(r.raw, 6) & 0xfff; }
// Items follow the 8-octet header back to back, so item 1 of a request with 24-octet items starts
// at octet 32. The size comes from the request's own header; substr clips an item that runs past
// the packet and throws if its start lies beyond the end.
Bytes item(const Request &r, size_t i = 0)
{
    return r.raw.substr(8 + i * itemsize(r), itemsize(r));
}

std::string done_lines(size_t n)
{
    std::string s;
    // The test comes before the decrement, so n = 0 yields an empty text although size_t wraps
    // afterwards.
    while (n-- > 0)
        s += "done!\n";
    return s;
}

// Fixture for commands that must be signed. Each helper starts a fresh server thread, so a test
// can change the server's behaviour between command lines.
class privctl_config : public PrivctlState {
protected:
    void SetUp() override
    {
        // The base must run first: it resets the keys and opens the socket pair, and would wipe a
        // key id and password set before it.
        PrivctlState::SetUp();
        run({"keyid 1", "passwd secret"});
    }
    // Every request acknowledged with an empty response, or answered with
    // the error.
    void acknowledge(int err = 0)
    {
        // The error is captured by value because the script runs on the server thread after this
        // method has returned. Request code and implementation are echoed from the request, and
        // with no items the response is just the 8-octet header.
        answer([err](const Request &r, size_t) {
            return std::vector<Packet>{{.req = r.req(), .impl = r.impl(), .err = err}};
        });
    }
    // One command line against an acknowledging server: its requests.
    std::vector<Request> sent_by(const char *line)
    {
        // The server has to be running before the command, which waits for its response. Starting
        // it also clears the recorded requests, so the result belongs to this line alone.
        acknowledge();
        run({line});
        // This joins the server thread before its record is read, so the vector is no longer being
        // written to when it is copied.
        return requests();
    }
    // Lines refused locally: nothing sent, their messages on each stream.
    struct Refusal {
        // The two texts are compared in full, so an extra message on either stream fails the case
        // as well.
        const char *line;
        const char *out;
        const char *err;
    };
    void refused(const std::vector<Refusal> &cases)
    {
        for (const Refusal &c : cases) {
            // New streams for each case keep the messages of earlier lines out of the comparison.
            querytest::Streams s;
            // This is what runs the command, so it has to precede the two text checks. The server
            // would have acknowledged a request, so an empty list means the refusal was local.
            EXPECT_TRUE(sent_by(c.line).empty()) << c.line;
            EXPECT_EQ(c.out, s.out.text()) << c.line;
            EXPECT_EQ(c.err, s.err.text()) << c.line;
        }
    }
};

// The rows pin down the flag bits by combination: prefer alone gives 0x02, prefer with iburst
// 0x0a, so iburst is 0x08; burst with a key id gives 0x05, and a key id alone 0x01. In the addpeer
// row the first bare number is the key id and the second the version, while for addrefclock the
// bare number lands in the ttl octet.
TEST_F(privctl_config, AssociationWordsFillThePeerItem)
{
    struct Case {
        const char *line;
        int hmode, version, minpoll, maxpoll, flags, ttl;
        u_int32 keyid;
    } cases[] = {
        {"addserver 10.1.1.1 prefer iburst", 3, 3, 6, 10, 0x0a, 0, 0},
        {"addpeer 10.1.1.1 5 4", 1, 4, 6, 10, 0x01, 0, 5},
        {"addrefclock 127.127.20.0 7 prefer", 3, 3, 6, 10, 0x02, 7, 0},
        {"broadcast 10.1.1.1 9", 5, 3, 6, 10, 0x01, 0, 9},
        // the words set the next number's meaning, in any order
        {"addserver 10.1.1.1 version 2 burst keyid 2147483647 minpoll 3 maxpoll 17", 3, 2, 3, 17,
         0x05, 0, 2147483647},
        {"addpeer 10.1.1.1 maxpoll 4 minpoll 4", 1, 3, 4, 4, 0, 0, 0},
        {"addrefclock 127.127.20.0 0 minpoll 4", 3, 3, 4, 10, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const std::vector<Request> sent = sent_by(c.line);
        ASSERT_EQ(1u, sent.size()) << c.line;
        const Request &r = sent[0];
        EXPECT_EQ(REQ_CONFIG, r.req());
        EXPECT_TRUE(r.auth()) << c.line;
        ASSERT_EQ(1u, nitems(r));
        ASSERT_EQ(CONF_LEN, itemsize(r));
        const Bytes it = item(r);
        // The item's char is compared as a signed or unsigned number depending on the platform,
        // which makes no difference for the small values in these rows.
        EXPECT_EQ(c.hmode, it[4]) << c.line;
        EXPECT_EQ(c.version, it[5]) << c.line;
        EXPECT_EQ(c.minpoll, it[6]) << c.line;
        EXPECT_EQ(c.maxpoll, it[7]) << c.line;
        EXPECT_EQ(c.flags, it[8]) << c.line;
        EXPECT_EQ(c.ttl, it[9]) << c.line;
        EXPECT_EQ(c.keyid, get32(it, 12)) << c.line;
        // For an IPv4 association, octets 16 to 143 stay zero, and so does the IPv6 flag at 144
        // checked next.
        EXPECT_EQ(Bytes(128, '\0'), it.substr(16, 128)) << c.line;
        EXPECT_EQ(0u, get32(it, 144)) << c.line;
    }
    // Checked before the commands below, which add their own lines to the same stream.
    EXPECT_EQ(done_lines(std::size(cases)), out.text());

    // the whole item of an IPv6 server: address 0, the flag and the address
    const std::vector<Request> six = sent_by("addserver 2001:db8::7");
    ASSERT_EQ(1u, six.size());
    // 168 octets are the 144 of the older layout, a four-octet flag, four octets left zero and a
    // 16-octet address at 152.
    Bytes want(168, '\0');
    want[4] = 3, want[5] = 3, want[6] = 6, want[7] = 10;
    put32(want, 144, 1);
    want.replace(152, 16, addr("2001:db8::7"));
    EXPECT_EQ(privtest::hex(want), privtest::hex(item(six[0])));
    // The IPv4 item shares the modes and polls; it differs in having the address in the first four
    // octets and zeros from 144 to the end.
    Bytes four = want;
    four.replace(0, 4, addr("10.1.1.1"));
    four.replace(144, 24, Bytes(24, '\0'));
    EXPECT_EQ(privtest::hex(four), privtest::hex(item(sent_by("addserver 10.1.1.1")[0])));
}

// Several rows sit one step past a value accepted in the test above: minpoll 2 against 3, maxpoll
// 18 against 17, version 5 against 4, key id 2147483648 against 2147483647. The row with minpoll 8
// and maxpoll 6 has both in range and fails on their order. In "0 0" the first number is the key
// id, so it is the second that is refused as a version.
TEST_F(privctl_config, AssociationWordsRefusedSendNothing)
{
    refused({
        {"addpeer 10.1.1.1 5 4 6", "*** '6' not understood\n", ""},
        {"addpeer 10.1.1.1 minpoll 8 maxpoll 6", "***min/max-poll must be within 3..17\n", ""},
        {"addpeer 10.1.1.1 minpoll 2", "***min/max-poll must be within 3..17\n", ""},
        {"addserver 10.1.1.1 maxpoll 18", "***min/max-poll must be within 3..17\n", ""},
        {"addserver 10.1.1.1 version 5", "***invalid version number: 5\n", ""},
        {"addserver 10.1.1.1 0 0", "***invalid version number: 0\n", ""},
        {"addserver 10.1.1.1 fast", "*** 'fast' not understood\n", ""},
        {"addserver 10.1.1.1 2147483648", "*** '2147483648' not understood\n", ""},
        {"addserver 10.1.1.1 minpoll 6 7", "*** '7' not understood\n", ""},
        {"addserver 10.1.1.1 -3", "", "*** Value '-3' should be unsigned\n"},
        // the first word refused ends the command
        {"addserver 10.1.1.1 x version 9 y", "*** 'x' not understood\n", ""},
        {"addserver 10.1.1.1 version 9 maxpoll 2", "***invalid version number: 9\n"
                                                   "***min/max-poll must be within 3..17\n", ""},
        // the row's mode is a number: keyid is a text only after it
        {"addrefclock 127.127.20.0 7 keyid 3", "*** 'keyid' not understood\n", ""},
        {"addrefclock 127.127.20.0 keyid 3", "", "***Illegal integer value keyid\n"},
        {"addrefclock 127.127.20.0 7 version", "*** 'version' not understood\n", ""},
        {"addrefclock 127.127.20.0 256", "*** '256' not understood\n", ""},  // one octet
    });
}

// Every item of the other commands, field by field.
TEST_F(privctl_config, ItemsOfTheOtherRequests)
{
    // Expected items are written with explicit lengths, because a literal turned into a string
    // without one would end at its first zero octet. The enable and disable rows together use each
    // bit of the low octet once: 0x0c and 0xf3. Fudge times are fixed point with 32 fraction bits,
    // so 0.5 is 0 and 0x80000000, and -1.25 is -2 plus 0.75, giving 0xfffffffe and 0xc0000000. The
    // flags word is read as hex and cut to four bits: 1f becomes 0x0f.
    struct Case {
        const char *line;
        int req;
        size_t count, size;
        Bytes items;
    } cases[] = {
        {"unconfig 10.1.1.1 ::1", REQ_UNCONFIG, 2, 24,
         addr("10.1.1.1") + Bytes(20, '\0') + Bytes(4, '\0') + Bytes("\0\0\0\1", 4) +
             addr("::1")},
        {"preset 10.1.1.2", REQ_RESET_PEER, 1, 24, addr("10.1.1.2") + Bytes(20, '\0')},
        {"enable ntp kernel", REQ_SET_SYS_FLAG, 1, 4, Bytes("\0\0\0\x0c", 4)},
        {"disable auth bclient calibrate monitor pps stats", REQ_CLR_SYS_FLAG, 1, 4,
         Bytes("\0\0\0\xf3", 4)},
        {"reset io sys allpeers mem timer auth ctl", REQ_RESET_STATS, 1, 4, Bytes("\0\0\0\x7f", 4)},
        {"readkeys", REQ_REREAD_KEYS, 0, 0, ""},
        {"trustedkey 5 6", REQ_TRUSTKEY, 2, 8,
         Bytes("\0\0\0\0\0\0\0\5", 8) + Bytes("\0\0\0\0\0\0\0\6", 8)},
        // the words beyond the row's four are key ids too
        {"untrustedkey 1 2 3 4 4294967296", REQ_UNTRUSTKEY, 5, 8,
         Bytes("\0\0\0\0\0\0\0\1", 8) + Bytes("\0\0\0\0\0\0\0\2", 8) +
             Bytes("\0\0\0\0\0\0\0\3", 8) + Bytes("\0\0\0\0\0\0\0\4", 8) +
             Bytes("\0\0\0\1\0\0\0\0", 8)},
        {"requestkey 7", REQ_REQUEST_KEY, 1, 4, Bytes("\0\0\0\7", 4)},
        {"controlkey 4294967295", REQ_CONTROL_KEY, 1, 4, Bytes("\xff\xff\xff\xff", 4)},
        // restrictions: address, mask, access flags, match flags
        {"restrict 0.0.0.0 255.255.255.0 ignore", REQ_RESADDFLAGS, 1, 48,
         Bytes(8, '\0') + Bytes("\0\x01\0\0", 4) + Bytes(36, '\0')},
        {"unrestrict 10.0.0.0 255.255.0.0 noquery nomodify version kod flake", REQ_RESSUBFLAGS, 1,
         48, addr("10.0.0.0") + addr("255.255.0.0") + Bytes("\x14\xc8\0\0", 4) + Bytes(36, '\0')},
        {"delrestrict 10.0.0.0 255.0.0.0 ntpport", REQ_UNRESTRICT, 1, 48,
         addr("10.0.0.0") + addr("255.0.0.0") + Bytes("\0\0\x20\0", 4) + Bytes(36, '\0')},
        {"restrict 2001:db8:: ffff:ffff:: notrust ntpport", REQ_RESADDFLAGS, 1, 48,
         Bytes(8, '\0') + Bytes("\0\x04\x20\0", 4) + Bytes("\0\0\0\1", 4) + addr("2001:db8::") +
             addr("ffff:ffff::")},
        // traps: local address, trap address, port
        {"addtrap 10.1.1.1", REQ_ADD_TRAP, 1, 48,
         Bytes(4, '\0') + addr("10.1.1.1") + Bytes("\x48\x0f\0\0", 4) + Bytes(36, '\0')},
        {"clrtrap 10.1.1.1 1234 10.1.1.9", REQ_CLR_TRAP, 1, 48,
         addr("10.1.1.9") + addr("10.1.1.1") + Bytes("\x04\xd2\0\0", 4) + Bytes(36, '\0')},
        {"addtrap ::1 0 ::2", REQ_ADD_TRAP, 1, 48,
         Bytes(8, '\0') + Bytes(4, '\0') + Bytes("\0\0\0\1", 4) + addr("::2") + addr("::1")},
        // fudge: clock, which value, l_fp, integer
        {"fudge 127.127.20.0 flags 1f", REQ_SET_CLKFUDGE, 1, 20,
         addr("127.127.20.0") + Bytes("\0\0\0\5", 4) + Bytes(8, '\0') + Bytes("\0\0\0\x0f", 4)},
        {"fudge 127.127.20.0 time1 0.5", REQ_SET_CLKFUDGE, 1, 20,
         addr("127.127.20.0") + Bytes("\0\0\0\1", 4) + Bytes("\0\0\0\0\x80\0\0\0", 8) +
             Bytes(4, '\0')},
        {"fudge 127.127.20.0 time2 -1.25", REQ_SET_CLKFUDGE, 1, 20,
         addr("127.127.20.0") + Bytes("\0\0\0\2", 4) + Bytes("\xff\xff\xff\xfe\xc0\0\0\0", 8) +
             Bytes(4, '\0')},
        {"fudge 127.127.20.0 val1 -3", REQ_SET_CLKFUDGE, 1, 20,
         addr("127.127.20.0") + Bytes("\0\0\0\3", 4) + Bytes(8, '\0') + Bytes("\xff\xff\xff\xfd", 4)},
        {"fudge 127.127.20.0 val2 2147483647", REQ_SET_CLKFUDGE, 1, 20,
         addr("127.127.20.0") + Bytes("\0\0\0\4", 4) + Bytes(8, '\0') + Bytes("\x7f\xff\xff\xff", 4)},
    };
    for (const Case &c : cases) {
        const std::vector<Request> sent = sent_by(c.line);
        ASSERT_EQ(1u, sent.size()) << c.line;
        const Request &r = sent[0];
        EXPECT_EQ(c.req, r.req()) << c.line;
        EXPECT_EQ(IMPL_XNTPD, r.impl()) << c.line;
        EXPECT_TRUE(r.auth()) << c.line;
        EXPECT_EQ(212u, r.raw.size()) << c.line;  // 192 octets, key id and MD5 digest
        EXPECT_EQ(c.count, nitems(r)) << c.line;
        EXPECT_EQ(c.size, itemsize(r)) << c.line;
        // Compared as hex so that a failure prints readable octets. For readkeys both sides are
        // empty, and the next check then covers the whole data area.
        EXPECT_EQ(privtest::hex(c.items), privtest::hex(r.raw.substr(8, c.count * c.size)))
            << c.line;
        // The rest of the 176-octet data area must be zero, so nothing left from an earlier
        // command goes out: one 48-octet item leaves 128 zeros. The last 8 of the 192 octets are
        // not compared.
        EXPECT_EQ(Bytes(176 - c.count * c.size, '\0'), r.raw.substr(8 + c.count * c.size, 176 - c.count * c.size))
            << c.line;
    }
    EXPECT_EQ(done_lines(std::size(cases)), out.text());
    EXPECT_EQ("", err.text());
}

// A bad word among good ones stops the whole command, yet scanning goes on, so both foo and bar
// are reported. Limits depend on the field: 4294967296 is too large for requestkey's four octets
// though untrustedkey takes it in eight, and ignore is valid for restrict but not for delrestrict.
TEST_F(privctl_config, OtherWordsRefusedSendNothing)
{
    refused({
        {"enable pll", "Unknown flag pll\n", ""},
        {"disable ntp foo bar", "Unknown flag foo\nUnknown flag bar\n", ""},
        {"reset io foo", "Flag foo unknown\nNot done due to errors\n", ""},
        {"restrict 10.0.0.0 255.0.255.0 noquery", "Invalid mask 255.0.255.0\n", ""},
        {"restrict 10.0.0.0 255.0.0.0 interface", "Unknown flag interface\n", ""},
        {"unrestrict 10.0.0.0 255.0.0.0 nomodify bogus", "Unknown flag bogus\n", ""},
        {"delrestrict 10.0.0.0 255.0.0.0 ignore", "Flag ignore inappropriate\n", ""},
        {"restrict 10.0.0.0 ffff:: noquery", "", "***Cannot mix IPv4 and IPv6 addresses\n"},
        {"addtrap 10.1.1.1 1234 ::1", "", "***Cannot mix IPv4 and IPv6 addresses\n"},
        {"addtrap 10.1.1.1 65536", "", "***Illegal port number 65536\n"},
        {"fudge 127.127.20.0 time3 1", "", "What fudge is time3?\n"},
        {"fudge 127.127.20.0 flags 0x1f", "", "Unknown fudge parameter 0x1f\n"},
        {"fudge 127.127.20.0 time1 1e-3", "", "Unknown fudge parameter 1e-3\n"},
        {"fudge 127.127.20.0 val1 2147483648", "", "Unknown fudge parameter 2147483648\n"},
        {"fudge ::1 val1 1", "", "***Server doesn't understand IPv6 addresses\n"},
        {"requestkey 4294967296", "", "Invalid key identifier\n"},
        {"trustedkey 1 2 3 4 x", "", "***Illegal integer value x\n"},
        {"trustedkey -1", "", "***Value -1 should be unsigned\n"},
    });
}

// More than four addresses: the fifth is ignored.
TEST_F(privctl_config, FourAddressesAtMost)
{
    const std::vector<Request> sent = sent_by("unconfig 10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(4u, nitems(sent[0]));
    // Index 3 is the fourth address; an IPv4 address fills the first four octets of the 24-octet
    // item.
    EXPECT_EQ(addr("10.0.0.4"), item(sent[0], 3).substr(0, 4));
}

// A server of implementation 2: every request is retried once with the
// older items, and the retry starts again from the words.
TEST_F(privctl_config, ImplementationTwoServerGetsTheOlderItems)
{
    // Requests of implementation 3 get error 1 and others succeed, so the outcome depends on what
    // privctl sends and not on how many requests came before.
    answer([](const Request &r, size_t) {
        return std::vector<Packet>{{.req = r.req(), .impl = r.impl(), .err = r.impl() == 3 ? 1 : 0}};
    });
    // Seven commands make five requests: the first is sent twice, the next three once each because
    // the older implementation is remembered, and the last three are refused locally.
    run({"restrict 10.0.0.0 255.0.0.0 noquery", "addtrap 10.1.1.1 99 10.0.0.1",
         "unconfig 10.1.1.1", "addserver 10.1.1.1 iburst", "restrict 10.0.0.0 255.0.0.0 kod",
         "unconfig ::1", "addtrap ::1"});
    const std::vector<Request> sent = requests();
    ASSERT_EQ(5u, sent.size());
    EXPECT_EQ(3, sent[0].impl());
    for (size_t i = 1; i < sent.size(); i++)
        EXPECT_EQ(2, sent[i].impl());
    // 12 octets, noquery as that implementation numbers it
    EXPECT_EQ(12u, itemsize(sent[1]));
    EXPECT_EQ(addr("10.0.0.0") + addr("255.0.0.0") + Bytes("\0\x08\0\0", 4), item(sent[1]));
    EXPECT_EQ(12u, itemsize(sent[2]));
    // Local address, trap address and port, as in the newer layout but without the IPv6 part; port
    // 99 is 0x63.
    EXPECT_EQ(addr("10.0.0.1") + addr("10.1.1.1") + Bytes("\0\x63\0\0", 4), item(sent[2]));
    EXPECT_EQ(addr("10.1.1.1"), item(sent[3]));
    // The older peer item is the newer one without its last 24 octets, so iburst keeps its bit in
    // octet 8.
    EXPECT_EQ(144u, itemsize(sent[4]));
    EXPECT_EQ(0x08, item(sent[4])[8]);
    // kod is a known flag under implementation 3, as the unrestrict row above shows, but not once
    // the older one is in use. The refusal therefore proves that the words are looked up again for
    // the implementation in force.
    EXPECT_EQ("done!\ndone!\ndone!\ndone!\nUnknown flag kod\n", out.text());
    EXPECT_EQ("***Server doesn't understand IPv6 addresses\n"
              "***Server doesn't understand IPv6 addresses\n",
              err.text());
    EXPECT_EQ(IMPL_XNTPD_OLD, impl_ver);
}

// An old server refusing 168- and 144-octet items: the size fallback of
// the transport, then the 16-octet item.
TEST_F(privctl_config, FormatErrorsEndInTheOldestPeerItem)
{
    answer([](const Request &r, size_t) {
        // Octet 7 is the low half of the item size field. The sizes tried, 168, 144 and 16, all
        // fit in it, so it is enough to tell them apart.
        const bool small = (static_cast<u_char>(r.raw[7]) == 16);
        return std::vector<Packet>{{.req = r.req(), .impl = r.impl(), .err = small ? 0 : 3}};
    });
    run({"addserver 10.1.1.1 7 prefer"});
    const std::vector<Request> sent = requests();
    ASSERT_EQ(4u, sent.size());
    const std::pair<int, size_t> want[] = {{3, 168}, {2, 144}, {2, 144}, {2, 16}};
    // Each length includes 20 octets of key id and digest: 192, 160, 48 and 48 without them. The
    // third request still declares 144-octet items in the shortened packet, so its header is
    // checked but not its item.
    const size_t lengths[] = {212, 180, 68, 68};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(want[i].first, sent[i].impl()) << i;
        EXPECT_EQ(want[i].second, itemsize(sent[i])) << i;
        EXPECT_EQ(lengths[i], sent[i].raw.size()) << i;
    }
    // The first four octets after the address are mode, version, minpoll and maxpoll. Flags 0x03
    // combine the key id's 0x01 with prefer's 0x02, and key id 7 closes the item at octets 12 to
    // 15.
    Bytes oldest = addr("10.1.1.1") + Bytes("\x03\x03\x06\x0a\x03\0\0\0\0\0\0\7", 12);
    EXPECT_EQ(privtest::hex(oldest), privtest::hex(item(sent[3])));
    EXPECT_EQ("***Retrying command with old conf_peer size\ndone!\n", out.text());
    EXPECT_EQ("***Warning changing to older implementation\n"
              "***Warning changing the request packet size from 160 to 48\n"
              "***Server reports a format error in the received packet (shouldn't happen)\n",
              err.text());

    // a server refusing the oldest item too: its message, no "done!"
    req_pkt_size = REQ_LEN_NOMAC;  // as the host is opened again
    // The fallbacks above outlast their command. Without restoring both values the next one would
    // start at the older implementation and the short packet, and send fewer than four requests.
    impl_ver = IMPL_XNTPD;
    acknowledge(3);
    querytest::Streams s;
    run({"addpeer 10.1.1.1"});
    EXPECT_EQ(4u, requests().size());
    EXPECT_EQ("***Retrying command with old conf_peer size\n", s.out.text());
    const std::string format =
        "***Server reports a format error in the received packet (shouldn't happen)\n";
    // Of the four refusals, the first two appear as the fallback warnings and the last two as the
    // format error, once before the 16-octet retry and once after it.
    EXPECT_EQ("***Warning changing to older implementation\n"
              "***Warning changing the request packet size from 160 to 48\n" + format + format,
              s.err.text());
}

// The server's refusals are its messages, never "done!"; a refusal here
// never falls back.
TEST_F(privctl_config, ServerResultsAndLocalRefusals)
{
    struct Case {
        int err;
        const char *msg;
    } cases[] = {
        {INFO_ERR_AUTH, "***Permission denied\n"},
        {INFO_ERR_NODATA, "***Server reports data not found\n"},
        {INFO_ERR_REQ, "***Server doesn't implement this request\n"},
    };
    for (const Case &c : cases) {
        querytest::Streams s;
        acknowledge(c.err);
        run({"readkeys", "delrestrict 10.0.0.0 255.0.0.0"});
        // One request per command shows that none of these errors triggers a retry with an older
        // implementation or item.
        EXPECT_EQ(2u, requests().size());
        EXPECT_EQ("", s.out.text());
        EXPECT_EQ(std::string(c.msg) + c.msg, s.err.text());
    }

    // keyid 0: the request goes out unsigned, the server decides
    run({"keyid 0"});
    // Starting the server anew drops the requests recorded in the loop, so the count below is for
    // this command alone.
    const std::vector<Request> unsigned_req = sent_by("readkeys");
    ASSERT_EQ(1u, unsigned_req.size());
    EXPECT_FALSE(unsigned_req[0].auth());
    // 20 octets shorter than a signed request, as key id and digest are left off.
    EXPECT_EQ(192u, unsigned_req[0].raw.size());

    // a key the request cannot be signed with: one message, nothing sent,
    // still implementation 3
    run({"keyid 5"});
    // The password in SetUp was given while key 1 was selected; key 5 is marked trusted here but
    // gets no secret, so signing fails.
    authtrust(5, 1);
    refused({{"enable ntp", "", "Key not found\n"}});
    // A failure before sending must not be taken for a server that lacks implementation 3, or
    // later commands would use the older items.
    EXPECT_EQ(IMPL_XNTPD, impl_ver);
}

TEST_F(privctl_config, IfreloadPrintsTheInterfaceListWithoutFallback)
{
    Bytes ifr(IF_STATS_LEN, '\0');
    ifr.replace(0, 4, addr("10.0.0.1"));
    ifr.replace(32, 4, addr("255.0.0.0"));
    // No terminator is copied; the record was filled with zeros, so the name ends at the next
    // octet.
    std::memcpy(&ifr[52], "eth0", 4);
    ifr[131] = 2;
    // The record is captured by value for the server thread, and the same script serves both
    // commands, so any difference in their output comes from privctl.
    answer([ifr](const Request &r, size_t) {
        return privtest::reply(r.req(), {ifr}, 0, r.impl());
    });
    run({"ifreload", "ifstats"});
    std::vector<Request> sent = requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(REQ_IF_RELOAD, sent[0].req());
    EXPECT_TRUE(sent[0].auth());
    const std::string text = out.text();
    // Two identical listings must add up to an even length; with an odd one the halves below could
    // not be compared.
    ASSERT_EQ(0u, text.size() % 2);
    EXPECT_EQ(text.substr(0, text.size() / 2), text.substr(text.size() / 2))
        << "ifreload prints what ifstats does";
    EXPECT_NE(std::string::npos, text.find("10.0.0.1 A E"));
    EXPECT_NE(std::string::npos, text.find(" eth0 "));

    // an implementation 2 server: no second request, its message
    acknowledge(INFO_ERR_IMPL);
    run({"ifreload"});
    EXPECT_EQ(1u, requests().size());
    // The stream has collected errors since the start of the test, so this also shows that the two
    // successful commands printed none.
    EXPECT_EQ("***Server implementation incompatible with our own\n", err.text());
    EXPECT_EQ(IMPL_XNTPD, impl_ver);
}

}  // namespace
