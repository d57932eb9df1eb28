// The message exchange between two hosts in two processes
// (tests/tempod/autokey_pair.h): a client of a server and two symmetric
// peers for the TC scheme and each identity scheme, a broadcast client,
// the refresh of an association and a key id from outside the list; the
// datagrams also go through tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "autokey_pair.h"

namespace {

using autokeypair::Datagram;
using autokeypair::fields_of;
using autokeypair::HostSpec;
using autokeypair::keyid_of;
using autokeypair::Pair;

constexpr const char *SRV = "192.0.2.1";
constexpr const char *CLI = "192.0.2.2";

bool complete(const std::string &report) {
    return (Pair::value(report, "status") & 0x7f00) == 0x7f00;
}

// The requests one side sent (fields without the response bit), each
// repetition of the one before counted once.
std::vector<u_int32> requests_of(const Pair &pair, int side) {
    std::vector<u_int32> out;
    for (const Datagram &d : pair.trace()) {
        if (d.from != side) continue;
        for (const auto &f : fields_of(d.data))
            if (!(f.first & CRYPTO_RESP) && (out.empty() || out.back() != f.first))
                out.push_back(f.first);
    }
    return out;
}

std::string names(const std::vector<u_int32> &ops) {
    std::string s;
    char buf[16];
    for (u_int32 op : ops) {
        std::snprintf(buf, sizeof(buf), " %08x", op);
        s += buf;
    }
    return s;
}

// What went over the wire, for the failure messages.
std::string wire(const Pair &pair) {
    std::string s;
    char line[64];
    for (const Datagram &d : pair.trace()) {
        std::snprintf(line, sizeof(line), "%lu %d len %zu key %08x:", d.tick, d.from,
                      d.data.size(), keyid_of(d.data));
        s += line;
        for (const auto &f : fields_of(d.data)) {
            std::snprintf(line, sizeof(line), " %08x/%u", f.first, f.second);
            s += line;
        }
        s += "\n";
    }
    return s;
}

u_int32 ident_opcode(const std::string &scheme) {
    return scheme == "iff" ? CRYPTO_IFF : scheme == "gq" ? CRYPTO_GQ : CRYPTO_MV;
}

class AutokeyExchangePair : public autokeytest::Host {
protected:
    std::string dir;
    void SetUp() override {
        Host::SetUp();
        char tmpl[] = "/tmp/autokey-pair.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        Host::TearDown();
    }
    // A directory of its own for the pair of one scheme ("" is TC).
    std::string dir_of(const std::string &scheme) {
        const std::string d = dir + "/" + (scheme.empty() ? "tc" : scheme);
        std::filesystem::create_directories(d);
        return d;
    }

    // A server synchronised as an orphan with the leap table, and a client
    // of it (autokey, ident grp, poll 16 s).
    static HostSpec server(const std::string &scheme) {
        return HostSpec{"srv", SRV, scheme, "", true, true, "", nullptr};
    }
    static HostSpec client(const std::string &scheme) {
        return HostSpec{"cli", CLI, "", scheme, false, false, "", [](local_interface *ep) {
                            sockaddr_u s = assoctest::addr(SRV);
                            peer_config(&s, nullptr, ep, MODE_CLIENT, 4, 4, 4,
                                        FLAG_CONFIG | FLAG_SKEY | FLAG_IBURST, 0, 0, "grp");
                        }};
    }
    // Symmetric peers: srv active towards peer, whose passive association
    // comes from the first packet (ident grp for it).
    static HostSpec active(const std::string &scheme) {
        return HostSpec{"srv", SRV, scheme, scheme, true, true, "", [](local_interface *ep) {
                            sockaddr_u s = assoctest::addr(CLI);
                            peer_config(&s, nullptr, ep, MODE_ACTIVE, 4, 4, 4,
                                        FLAG_CONFIG | FLAG_SKEY, 0, 0, "grp");
                        }};
    }
    static HostSpec passive(const std::string &scheme) {
        return HostSpec{"peer", CLI, scheme, scheme, true, false, "", [](local_interface *) {
                            sys_ident = estrdup("grp");
                        }};
    }
};

// A client runs its exchange with a server through to 0x7f00, one request
// per packet in the order of its host mode, each answered at once with one
// field; the server's leap values arrive.
TEST_F(AutokeyExchangePair, ClientOfAServerForEachScheme) {
    for (const std::string scheme : {"", "iff", "gq", "mv"}) {
        SCOPED_TRACE("scheme '" + scheme + "'");
        const std::string d = dir_of(scheme);
        Pair pair(d, &clock, server(scheme), client(scheme));
        pair.run(120, 1, complete);
        const std::string r = pair.report(1);
        ASSERT_TRUE(complete(r)) << r << pair.cryptostats(1) << wire(pair);
        EXPECT_EQ(Pair::value(r, "syspeer"), 1u) << r;
        EXPECT_EQ(Pair::value(r, "status") >> 16, static_cast<u_long>(NID_md5WithRSAEncryption));

        // the client's requests: no AUTO (the server's ASSOC stands for it)
        std::vector<u_int32> want = {CRYPTO_ASSOC, CRYPTO_CERT};
        if (!scheme.empty()) want.push_back(ident_opcode(scheme));
        want.insert(want.end(), {CRYPTO_COOK, CRYPTO_SIGN, CRYPTO_LEAP});
        EXPECT_EQ(names(requests_of(pair, 1)), names(want)) << wire(pair);

        // every reply answers the first field of the request before it
        const Datagram *last = nullptr;
        for (const Datagram &dg : pair.trace()) {
            if (dg.from == 1) {
                last = &dg;
                continue;
            }
            ASSERT_NE(last, nullptr);
            const auto asked = fields_of(last->data), got = fields_of(dg.data);
            if (asked.empty()) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            ASSERT_EQ(got.size(), 1u) << wire(pair);
            EXPECT_EQ(got[0].first, asked[0].first | CRYPTO_RESP) << wire(pair);
            EXPECT_EQ(keyid_of(dg.data), keyid_of(last->data));
        }

        const std::string stats = pair.cryptostats(1);
        for (const std::string line : {" assoc ", " cert srv@grp srv@grp 0x5 ", " cook ts ",
                                       " sign cli@grp srv@grp ",
                                       " leap TAI offset 37 at 3692217600 expire 3991593600 "})
            EXPECT_NE(stats.find(line), std::string::npos) << line << "\n" << stats;
        if (!scheme.empty()) {
            EXPECT_NE(stats.find(" " + scheme + " srv@grp fs 4007750400\n"), std::string::npos)
                << stats;
        }
        EXPECT_EQ(stats.find(" auto "), std::string::npos) << stats;
        EXPECT_NE(r.find("event 0xe 37 leap 201701010000 expire 202606280000"), std::string::npos)
            << r;
    }
}

// Two symmetric peers both reach 0x7f00, the passive one made by the first
// packet, each asking in the order of its host mode (the passive side
// takes the ASSOC request for its answer). Only srv has leap values, so
// only peer asks for them.
TEST_F(AutokeyExchangePair, SymmetricPeersForEachScheme) {
    for (const std::string scheme : {"", "iff", "gq", "mv"}) {
        SCOPED_TRACE("scheme '" + scheme + "'");
        const std::string d = dir_of(scheme);
        Pair pair(d, &clock, active(scheme), passive(scheme));
        pair.run(240, 1, [&](const std::string &r) {
            return complete(r) && complete(pair.report(0));
        });
        const std::string r0 = pair.report(0), r1 = pair.report(1);
        ASSERT_TRUE(complete(r0) && complete(r1)) << r0 << r1 << wire(pair);
        EXPECT_EQ(Pair::value(r0, "hmode"), static_cast<u_long>(MODE_ACTIVE));
        EXPECT_EQ(Pair::value(r1, "hmode"), static_cast<u_long>(MODE_PASSIVE));

        std::vector<u_int32> want = {CRYPTO_ASSOC, CRYPTO_CERT};
        if (!scheme.empty()) want.push_back(ident_opcode(scheme));
        want.insert(want.end(), {CRYPTO_COOK, CRYPTO_AUTO, CRYPTO_SIGN});
        EXPECT_EQ(names(requests_of(pair, 0)), names(want)) << wire(pair);
        // the passive side took its partner's ASSOC request as the answer
        want.erase(want.begin());
        want.push_back(CRYPTO_LEAP);
        EXPECT_EQ(names(requests_of(pair, 1)), names(want)) << wire(pair);
        EXPECT_NE(pair.cryptostats(1).find(" auto seq "), std::string::npos);
    }
}

// A broadcast client: the first broadcast of autokey values is declined,
// the association comes from the first that carries the ASSOC response,
// runs its client volley through the exchange (AUTO asked of the
// server's broadcast association) to 0x7f00 and then listens in host
// mode 6.
TEST_F(AutokeyExchangePair, BroadcastClientVolleyThenListens) {
    HostSpec srv{"srv", SRV, "", "", true, true, "192.0.2.255", [](local_interface *ep) {
                     sockaddr_u b = assoctest::addr("192.0.2.255");
                     peer_config(&b, nullptr, ep, MODE_BROADCAST, 4, 4, 4,
                                 FLAG_CONFIG | FLAG_SKEY, 0, 0, nullptr);
                 }};
    HostSpec cli{"cli", CLI, "", "", false, false, "192.0.2.255",
                 [](local_interface *) { sys_bclient = 1; }};
    Pair pair(dir, &clock, srv, cli);
    pair.run(300, 1, [](const std::string &r) {
        return Pair::value(r, "hmode") == static_cast<u_long>(MODE_BCLIENT);
    });
    const std::string r = pair.report(1);
    ASSERT_EQ(Pair::value(r, "hmode"), static_cast<u_long>(MODE_BCLIENT)) << r << wire(pair);
    EXPECT_TRUE(complete(r)) << r;

    // the broadcasts before the client's first request
    std::vector<u_int32> heard;
    for (const Datagram &d : pair.trace()) {
        if (d.from == 1) break;
        for (const auto &f : fields_of(d.data)) heard.push_back(f.first);
    }
    EXPECT_EQ(names(heard), names({CRYPTO_AUTO | CRYPTO_RESP, CRYPTO_ASSOC | CRYPTO_RESP}))
        << wire(pair);
    EXPECT_EQ(names(requests_of(pair, 1)),
              names({CRYPTO_CERT, CRYPTO_COOK, CRYPTO_AUTO, CRYPTO_SIGN, CRYPTO_LEAP}))
        << wire(pair);
    EXPECT_NE(pair.cryptostats(1).find(" auto seq "), std::string::npos);
    // listening: the client sends nothing more
    const size_t sent = requests_of(pair, 1).size();
    u_long last = 0;
    for (const Datagram &d : pair.trace())
        if (d.from == 1) last = d.tick;
    pair.run(100);
    for (const Datagram &d : pair.trace()) EXPECT_FALSE(d.from == 1 && d.tick > last);
    EXPECT_EQ(requests_of(pair, 1).size(), sent);
}

// 2^19 s after its reset an association restarts ("crypto refresh", kiss
// code TIME) and runs the exchange again.
TEST_F(AutokeyExchangePair, RefreshRunsTheExchangeAgain) {
    Pair pair(dir, &clock, server("iff"), client("iff"));
    pair.run(120, 1, complete);
    ASSERT_TRUE(complete(pair.report(1)));
    pair.command(1, "advance 524288");
    pair.run(60, 1, [](const std::string &r) { return !complete(r); });
    std::string r = pair.report(1);
    EXPECT_NE(r.find("event 0x85 crypto refresh"), std::string::npos) << r;
    pair.run(120, 1, complete);
    r = pair.report(1);
    EXPECT_TRUE(complete(r)) << r << wire(pair);
    const std::vector<u_int32> asked = requests_of(pair, 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), CRYPTO_ASSOC), 2) << names(asked);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), CRYPTO_IFF), 2) << names(asked);
}

// A packet under a key id that is not of the partner's list fails the
// chain walk ("keylist"): the autokey bit goes and AUTO is asked again,
// then the exchange is complete again.
TEST_F(AutokeyExchangePair, KeyIdOutsideTheListAsksForAutoAgain) {
    Pair pair(dir, &clock, active(""), passive(""));
    pair.run(240, 1, [&](const std::string &r) { return complete(r) && complete(pair.report(0)); });
    ASSERT_TRUE(complete(pair.report(1)));
    std::vector<u_int32> asked = requests_of(pair, 1);
    const size_t autos = static_cast<size_t>(std::count(asked.begin(), asked.end(), CRYPTO_AUTO));
    pair.command(0, "foreign");
    pair.run(60, 1, [](const std::string &r) { return !(Pair::value(r, "status") & 0x1000); });
    std::string r = pair.report(1);
    EXPECT_NE(r.find("event 0x8c keylist"), std::string::npos) << r;
    pair.run(120, 1, complete);
    r = pair.report(1);
    EXPECT_TRUE(complete(r)) << r << wire(pair);
    asked = requests_of(pair, 1);
    EXPECT_EQ(static_cast<size_t>(std::count(asked.begin(), asked.end(), CRYPTO_AUTO)), autos + 1)
        << names(asked);
}

// tshark decodes the harness's capture: the field types and lengths as
// the codec wrote them, for the packets whose fields are all 16 octets or
// longer, and key ids above 65535. It reads shorter fields (AUTO and LEAP
// requests, error responses) as a MAC: those packets by length only.
TEST_F(AutokeyExchangePair, TsharkReadsTheFields) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
    std::vector<std::string> want;  // per datagram: types, lengths, key id, UDP length
    {
        Pair pair(dir, &clock, server("iff"), client("iff"));
        pair.run(120, 1, complete);
        ASSERT_TRUE(complete(pair.report(1)));
        for (const Datagram &d : pair.trace()) {
            bool long_enough = true;
            std::string types, lengths;
            char buf[32];
            for (const auto &f : fields_of(d.data)) {
                long_enough = long_enough && f.second >= 16;
                std::snprintf(buf, sizeof(buf), "%s0x%04x", types.empty() ? "" : ",",
                              f.first >> 16);
                types += buf;
                lengths += (lengths.empty() ? "" : ",") + std::to_string(f.second);
            }
            EXPECT_GT(keyid_of(d.data), static_cast<keyid_t>(NTP_MAXKEY));
            std::snprintf(buf, sizeof(buf), "%08x", keyid_of(d.data));
            const std::string udp = std::to_string(d.data.size() + 8);
            want.push_back(long_enough ? types + "\t" + lengths + "\t" + buf + "\t" + udp
                                       : "*\t" + udp);
        }
    }
    const std::string out =
        testsupport::shell("tshark -r " + dir + "/pair.pcap -T fields -e ntp.ext.type -e "
                           "ntp.ext.length -e ntp.keyid -e udp.length 2>/dev/null");
    std::vector<std::string> got;
    size_t at = 0;
    for (size_t nl; at < out.size(); at = nl + 1) {
        nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        got.push_back(out.substr(at, nl - at));
    }
    ASSERT_EQ(got.size(), want.size()) << out;
    for (size_t i = 0; i < want.size(); i++) {
        if (want[i][0] == '*')
            EXPECT_EQ(got[i].substr(got[i].rfind('\t')), want[i].substr(1)) << i;
        else
            EXPECT_EQ(got[i], want[i]) << i;
    }
    for (const std::string type : {"0x0201", "0x8201", "0x0202", "0x8202", "0x0207", "0x8207",
                                   "0x0203", "0x8203", "0x0206", "0x8206", "0x8205"})
        EXPECT_NE(out.find(type + "\t"), std::string::npos) << type << "\n" << out;
}

}  // namespace
