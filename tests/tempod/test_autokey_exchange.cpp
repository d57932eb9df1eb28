// The message exchange in one process (tests/tempod/autokey_exchange.h):
// the codec and the packet limit, the checks of crypto_verify in their
// order, received fields (the bad input table and the protocol's edge cases), the
// request each host mode sends, the server's answers without association
// (the OAEP cookie against an independent decoder), and what receive does
// with the results.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <openssl/rsa.h>

#include "autokey_exchange.h"
#include "mode6_harness.h"

namespace {

using namespace exchangetest;
using testsupport::shell;
using testsupport::tohex;

constexpr u_int32 NOW = STAMP + 3600;  // the host's clock

// The last cryptostats line without its day and time.
std::string stats_tail(const std::string &all) {
    const size_t nl = all.rfind('\n', all.size() > 1 ? all.size() - 2 : 0);
    std::string line = nl == std::string::npos ? all : all.substr(nl + 1);
    for (int i = 0; i < 2; i++) line.erase(0, line.find(' ') + 1);
    return line;
}

// The first field of a datagram: word 0 and its octets.
u_int32 first_word(const std::vector<u_char> &d) { return get_be32(d.data() + LEN_PKT_NOMAC); }

// ---- the codec

class AutokeyExchangeCodec : public Exchange {};

TEST_F(AutokeyExchangeCodec, AssocRequestOfAlice) {
    free(hostval.ptr);
    hostval.ptr = reinterpret_cast<u_char *>(estrdup("alice"));
    hostval.vallen = htonl(5);
    void *args = crypto_args(p, CRYPTO_ASSOC, p->associd, "alice");
    u_char buf[NTP_MAXPKT] = {};
    ASSERT_EQ(crypto_xmit(p, buf, nullptr, LEN_PKT_NOMAC, args, 0), 32);
    EXPECT_EQ(p->crypto_request, CRYPTO_ASSOC | 29u);  // the record's word 0
    std::free(args);
    std::vector<u_char> want(32, 0);
    const u_int32 words[] = {0x02010020, p->associd, ntohl(hostval.tstamp), 0x80001, 5};
    for (int i = 0; i < 5; i++) put_be32(want.data() + 4 * i, words[i]);
    std::memcpy(want.data() + 20, "alice", 5);
    EXPECT_NE(words[2], 0u);
    EXPECT_EQ(tohex(buf + LEN_PKT_NOMAC, 32), tohex(want.data(), 32));
}

// A field may end at octet 2096 and not one octet word later; then the
// packet leaves without it. A request that cannot be built gives 0, a
// response that fails the 8-octet error field.
TEST_F(AutokeyExchangeCodec, LimitsAndFailures) {
    u_char buf[NTP_MAXPKT] = {};
    for (const auto &[textlen, want] : std::vector<std::pair<size_t, int>>{{2024, 2048}, {2028, 0}}) {
        void *args = crypto_args(p, CRYPTO_CERT, p->associd, std::string(textlen, 'x').c_str());
        EXPECT_EQ(crypto_xmit(p, buf, nullptr, LEN_PKT_NOMAC, args, 0), want) << textlen;
        std::free(args);
    }
    // IFF without parameters: not sent, and said so
    void *args = crypto_args(p, CRYPTO_IFF, p->associd, nullptr);
    EXPECT_EQ(crypto_xmit(p, buf, nullptr, LEN_PKT_NOMAC, args, 0), 0);
    std::free(args);
    EXPECT_EQ(stats_tail(cryptostats_text()),
              std::string("198.51.100.1 42070008 ") + std::to_string(p->associd) +
                  " 10e bad_or_missing_group key\n");
    // the values of an association that does not exist
    std::vector<u_char> req = bare(CRYPTO_AUTO | CRYPTO_RESP, 4242);
    EXPECT_EQ(crypto_xmit(nullptr, buf, nullptr, LEN_PKT_NOMAC, req.data(), 0), 8);
    EXPECT_EQ(get_be32(buf + LEN_PKT_NOMAC), 0xc2040008u);
    EXPECT_EQ(get_be32(buf + LEN_PKT_NOMAC + 4), 4242u);
}

// Together the answer to a pending request and this host's request may
// pass 2096 octets: the request stays out and the packet is sent.
TEST_F(AutokeyExchangeCodec, PendingAnswerAndRequestStayInThePacket) {
    testsupport::LogCapture log("exchange", testsupport::LogCapture::kNoStamps);
    for (const size_t name : {100, 1700}) {
        p->crypto_status = (NID_md5WithRSAEncryption << 16) | CRYPTO_FLAG_ENAB;
        std::free(p->issuer_name);
        p->issuer_name = estrdup(std::string(name, 'b').c_str());
        // the partner asks this host to sign a certificate (its own here)
        std::vector<u_char> want = field(CRYPTO_SIGN, 9, 0, 0,
                                         std::vector<u_char>(cert_host->cert.ptr,
                                                             cert_host->cert.ptr +
                                                                 ntohl(cert_host->cert.vallen)));
        p->pending_request = emalloc(want.size());
        std::memcpy(p->pending_request, want.data(), want.size());
        sent_packets().clear();
        peer_xmit(p);
        ASSERT_EQ(sent_packets().size(), 1u);
        const std::vector<u_char> &d = sent_packets()[0].data;
        EXPECT_LE(d.size(), static_cast<size_t>(NTP_MAXPKT));
        const u_int32 answer = get_be32(d.data() + LEN_PKT_NOMAC);
        EXPECT_EQ(answer & 0xffff0000u, CRYPTO_SIGN | CRYPTO_RESP);
        const size_t after = LEN_PKT_NOMAC + (answer & 0xffff);
        if (name == 100) {
            EXPECT_EQ(get_be32(d.data() + after), CRYPTO_CERT | (24 + 100)) << name;
        } else {
            EXPECT_GT(after + 24 + name, static_cast<size_t>(CRYPTO_MAXLEN));
            EXPECT_EQ(d.size(), after + 20) << name;  // the MAC follows the answer
        }
        EXPECT_EQ(p->pending_request, nullptr);
    }
    EXPECT_FALSE(log.contains("buffer overflow"));
}

// ---- crypto_verify: each row fails at its check, the ones before passed
// (every failing row also carries a broken signature, so a check skipped
// would end at 264 instead)

class AutokeyExchangeVerify : public Exchange {};

TEST_F(AutokeyExchangeVerify, ChecksInOrder) {
    known_partner();
    const std::vector<u_char> value = {0, 1, 0x11, 0x70, 0, 0, 0, 5};
    auto good = [&](u_int32 opcode = CRYPTO_AUTO | CRYPTO_RESP, u_int32 id = 0) {
        return field(opcode, id != 0 ? id : p->associd, NOW, STAMP, value, partner_key.get());
    };
    auto at = [](std::vector<u_char> &f, size_t off, u_int32 w) { put_be32(f.data() + off, w); };
    const size_t siglen_at = 28;  // 20 + the padded value
    const struct Row {
        const char *what;
        std::function<std::vector<u_char>()> make;
        autokey_value stored;
        int want;
    } rows[] = {
        {"error bit", [&] { auto f = good(); at(f, 0, get_be32(f.data()) | CRYPTO_ERROR); return f; },
         {}, XEVNT_PER},
        {"length 20", [&] { auto f = good(); at(f, 0, (CRYPTO_AUTO | CRYPTO_RESP) | 20); return f; },
         {}, XEVNT_LEN},
        {"another association", [&] { return good(CRYPTO_AUTO | CRYPTO_RESP, p->associd + 1); }, {},
         XEVNT_PER},
        {"vallen 0", [&] { auto f = good(); at(f, 16, 0); return f; }, {}, XEVNT_LEN},
        {"value past the field", [&] { auto f = good(); at(f, 16, 0xfffffff0u); return f; }, {},
         XEVNT_LEN},
        {"siglen past the field", [&] { auto f = good(); at(f, siglen_at, 68); return f; }, {},
         XEVNT_LEN},
        {"padded siglen wraps", [&] { auto f = good(); at(f, siglen_at, 0xfffffffdu); return f; },
         {}, XEVNT_LEN},
        {"tstamp 0", [&] { auto f = good(); at(f, 8, 0); return f; }, {}, XEVNT_TSP},
        {"tstamp below fstamp", [&] { auto f = good(); at(f, 12, NOW + 1); return f; }, {},
         XEVNT_TSP},
        {"older than stored", [&] { return good(); }, {htonl(NOW + 1), htonl(STAMP), 0, nullptr, 0, nullptr},
         XEVNT_TSP},
        {"file older than stored", [&] { return good(); },
         {htonl(NOW), htonl(STAMP + 1), 0, nullptr, 0, nullptr}, XEVNT_FSP},
        {"CERT unsigned", [&] {
             auto f = field(CRYPTO_CERT | CRYPTO_RESP, p->associd, NOW, STAMP, value);
             return f; }, {}, XEVNT_OK},
        {"siglen 0", [&] { return field(CRYPTO_AUTO | CRYPTO_RESP, p->associd, NOW, STAMP, value); },
         {}, XEVNT_PER},
        {"siglen not the key's", [&] {
             auto f = good();
             at(f, siglen_at, 60);
             f.resize(f.size() - 4);
             at(f, 0, static_cast<u_int32>((CRYPTO_AUTO | CRYPTO_RESP) | f.size()));
             return f; }, {}, XEVNT_SGL},
        {"signature", [&] { return good(); }, {}, XEVNT_SIG},
    };
    for (const Row &r : rows) {
        std::vector<u_char> f = r.make();
        if (r.want != XEVNT_OK && f.size() > 40) f.back() ^= 0x01;  // signature broken
        autokey_value stored = r.stored;
        EXPECT_EQ(crypto_verify(f.data(), stored.tstamp != 0 ? &stored : nullptr, p), r.want)
            << r.what;
    }
    // no key of the partner yet
    EVP_PKEY_free(p->server_pkey);
    p->server_pkey = nullptr;
    std::vector<u_char> f = good();
    f.back() ^= 1;
    EXPECT_EQ(crypto_verify(f.data(), nullptr, p), XEVNT_PER);
}

// A good signature; the proventic bit follows the identity bit. A
// broadcast partner's autokey values name its own association.
TEST_F(AutokeyExchangeVerify, ProventicAndBroadcastValues) {
    const std::vector<u_char> value = {0, 1, 0x11, 0x70, 0, 0, 0, 5};
    known_partner();
    const u_int32 status = p->crypto_status & ~(CRYPTO_FLAG_CERT | CRYPTO_FLAG_VRFY);
    for (const u_int32 progress : {CRYPTO_FLAG_CERT, CRYPTO_FLAG_CERT | CRYPTO_FLAG_VRFY}) {
        p->crypto_status = status | progress;
        std::vector<u_char> f = field(CRYPTO_COOK | CRYPTO_RESP, p->associd, NOW, STAMP, value,
                                      partner_key.get());
        EXPECT_EQ(crypto_verify(f.data(), nullptr, p), XEVNT_OK);
        EXPECT_EQ((p->crypto_status & CRYPTO_FLAG_PROV) != 0, (progress & CRYPTO_FLAG_VRFY) != 0);
    }
    for (const bool by_mode : {true, false}) {
        p->pmode = by_mode ? MODE_BROADCAST : MODE_SERVER;
        p->cast_flags = by_mode ? MDF_UCAST : MDF_BCLNT;
        std::vector<u_char> theirs = field(CRYPTO_AUTO | CRYPTO_RESP, p->remote_assoc, NOW, STAMP,
                                           value, partner_key.get());
        std::vector<u_char> ours = field(CRYPTO_AUTO | CRYPTO_RESP, p->associd, NOW, STAMP, value,
                                         partner_key.get());
        EXPECT_EQ(crypto_verify(theirs.data(), nullptr, p), XEVNT_OK) << by_mode;
        EXPECT_EQ(crypto_verify(ours.data(), nullptr, p), XEVNT_PER) << by_mode;
        // any other field keeps to this association's id
        std::vector<u_char> cook = field(CRYPTO_COOK | CRYPTO_RESP, p->remote_assoc, NOW, STAMP,
                                         value, partner_key.get());
        EXPECT_EQ(crypto_verify(cook.data(), nullptr, p), XEVNT_PER) << by_mode;
    }
}

// DSA: the DER signature, then zeros to the key's size.
class AutokeyExchangeVerifyDsa : public Exchange {
protected:
    const char *set() const override { return "dsa"; }
};

TEST_F(AutokeyExchangeVerifyDsa, DerThenZeros) {
    ASSERT_EQ(EVP_PKEY_get_base_id(sign_pkey), EVP_PKEY_DSA);
    EVP_PKEY_up_ref(sign_pkey);
    p->server_pkey = sign_pkey;
    p->server_digest = sign_digest;
    p->crypto_status = (113u << 16) | CRYPTO_FLAG_ENAB | CRYPTO_FLAG_CERT;
    // the host's own signing rule makes the partner's field
    autokey_value v{};
    v.tstamp = htonl(NOW);
    v.fstamp = htonl(STAMP);
    v.vallen = htonl(8);
    v.ptr = static_cast<u_char *>(emalloc_zero(8));
    // a signature with padding (DSA's DER is 46 to 48 octets)
    std::vector<u_char> f;
    size_t der = 48;
    for (int i = 0; i < 64 && der == 48; i++) {
        ASSERT_TRUE(crypto_sign_value(&v));
        ASSERT_EQ(v.siglen, 48u);
        f = bare(CRYPTO_COOK | CRYPTO_RESP, p->associd, 32 + 48);
        ASSERT_EQ(crypto_send(f.data(), &v, 0), 32 + 48);
        der = 2 + f[32 + 1];  // SEQUENCE, short form
    }
    ASSERT_LT(der, 48u);
    value_free(&v);
    EXPECT_EQ(crypto_verify(f.data(), nullptr, p), XEVNT_OK);
    const struct {
        const char *what;
        size_t at;
        u_char x;
        int want;
    } rows[] = {
        {"a padding octet not zero", 32 + 47, 0x01, XEVNT_SIG},
        {"DER longer than siglen", 32 + 1, 0x40, XEVNT_SIG},
        {"DER octet", 32 + der - 1, 0x01, XEVNT_SIG},
    };
    for (const auto &r : rows) {
        std::vector<u_char> g = f;
        g[r.at] ^= r.x;
        EXPECT_EQ(crypto_verify(g.data(), nullptr, p), r.want) << r.what;
    }
    std::vector<u_char> g = f;
    put_be32(g.data() + 28, 44);
    EXPECT_EQ(crypto_verify(g.data(), nullptr, p), XEVNT_SGL);
}

// ---- received fields

class AutokeyExchangeRecv : public Exchange {
protected:
    // The cookie encrypted with this host's key by OAEP (n octets of
    // plain text), as a partner answers.
    std::vector<u_char> sealed(size_t n = 4) {
        std::vector<u_char> plain(n, 0x5a), out(static_cast<size_t>(EVP_PKEY_get_size(host_pkey)));
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(host_pkey, nullptr);
        size_t len = out.size();
        EXPECT_TRUE(EVP_PKEY_encrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), n) == 1);
        EVP_PKEY_CTX_free(ctx);
        out.resize(len);
        return out;
    }
    std::vector<u_char> signed_by_partner(u_int32 opcode, const std::vector<u_char> &value,
                                          u_int32 tstamp = NOW) {
        return field(opcode, p->associd, tstamp, STAMP, value, partner_key.get());
    }
};

std::vector<u_char> words(std::initializer_list<u_int32> w) {
    std::vector<u_char> v(4 * w.size());
    size_t i = 0;
    for (u_int32 x : w) put_be32(v.data() + 4 * i++, x);
    return v;
}

// The bad input table: each field ends in its code, with its counter or
// cryptostats line; nothing past the datagram is read.
TEST_F(AutokeyExchangeRecv, BadInput) {
    known_partner();
    const struct Row {
        const char *what;
        std::function<std::vector<u_char>()> make;
        int want;
        const char *stats;  // the end of the last cryptostats line, or none
        bool badlength;
    } rows[] = {
        {"version 3", [] { return bare(0x03010000, 1, 32); }, XEVNT_PER,
         " 43010020 1 10f protocol_error\n", true},
        {"length 4", [] { return cat(bare(CRYPTO_ASSOC, 0, 4), std::vector<u_char>(4, 0)); },
         XEVNT_PER, " 42010004 0 10f protocol_error\n", true},
        {"CERT request of 20", [] { return bare(CRYPTO_CERT, 1, 20); }, XEVNT_LEN,
         " 2020014 1 101 bad_field_format_or_length\n", false},
        {"COOK request of 20", [] { return bare(CRYPTO_COOK, 1, 20); }, XEVNT_LEN, nullptr, false},
        {"SIGN request of 20", [] { return bare(CRYPTO_SIGN, 1, 20); }, XEVNT_LEN, nullptr, false},
        {"IFF request of 20", [] { return bare(CRYPTO_IFF, 1, 20); }, XEVNT_LEN, nullptr, false},
        {"GQ request of 20", [] { return bare(CRYPTO_GQ, 1, 20); }, XEVNT_LEN, nullptr, false},
        {"MV request of 20", [] { return bare(CRYPTO_MV, 1, 20); }, XEVNT_LEN, nullptr, false},
        {"CERT request, vallen 0xfffffff0",
         [] { auto f = bare(CRYPTO_CERT, 1, 24); put_be32(f.data() + 16, 0xfffffff0u); return f; },
         XEVNT_LEN, nullptr, false},
        {"SIGN request, vallen 0x7ffffffc",
         [] { auto f = bare(CRYPTO_SIGN, 1, 24); put_be32(f.data() + 16, 0x7ffffffcu); return f; },
         XEVNT_LEN, nullptr, false},
        {"COOK request, vallen 25",
         [] { auto f = bare(CRYPTO_COOK, 1, 24); put_be32(f.data() + 16, 25); return f; },
         XEVNT_LEN, nullptr, false},
        {"COOK response, vallen 0xfffffff0",
         [&] { auto f = bare(CRYPTO_COOK | CRYPTO_RESP, p->associd, 24); put_be32(f.data() + 16, 0xfffffff0u); return f; },
         XEVNT_LEN, nullptr, false},
        {"AUTO response, vallen 25 in 24",
         [&] { auto f = bare(CRYPTO_AUTO | CRYPTO_RESP, p->associd, 24); put_be32(f.data() + 8, NOW); put_be32(f.data() + 16, 25); return f; },
         XEVNT_LEN, nullptr, false},
        {"LEAP response, siglen past the field",
         [&] { auto f = bare(CRYPTO_LEAP | CRYPTO_RESP, p->associd, 40); put_be32(f.data() + 16, 12); put_be32(f.data() + 32, 0xfffffff8u); return f; },
         XEVNT_LEN, nullptr, false},
        {"error response", [] { return bare(CRYPTO_COOK | CRYPTO_RESP | CRYPTO_ERROR, 1); },
         XEVNT_PER, " c2030008 1 10f protocol_error\n", false},
        {"unknown response", [] { return bare(0x820a0000, 1); }, XEVNT_PER, nullptr, false},
        {"no-operation response", [] { return bare(CRYPTO_NULL | CRYPTO_RESP, 1); }, XEVNT_PER,
         nullptr, false},
        {"second ASSOC, other id",
         [] { return field(CRYPTO_ASSOC | CRYPTO_RESP, 78, 0, 0x80001, text("beta")); }, XEVNT_PER,
         nullptr, false},
    };
    for (const Row &r : rows) {
        const u_long bad = sys_badlength;
        EXPECT_EQ(recv(r.make()), r.want) << r.what;
        EXPECT_EQ(sys_badlength, bad + (r.badlength ? 1 : 0)) << r.what;
        if (r.stats != nullptr) {
            const std::string tail = stats_tail(cryptostats_text());
            EXPECT_EQ(tail.substr(tail.size() - std::strlen(r.stats)), r.stats) << r.what;
        }
        EXPECT_EQ(p->pending_request, nullptr) << r.what;
    }
    // AUTO and LEAP requests of 20 octets wait for the next packet
    for (const u_int32 op : {CRYPTO_AUTO, CRYPTO_LEAP}) {
        EXPECT_EQ(recv(bare(op, 1, 20)), XEVNT_OK);
        ASSERT_NE(p->pending_request, nullptr);
        EXPECT_EQ(get_be32(static_cast<u_char *>(p->pending_request)), op | 20);
        // a second request waits behind it: dropped
        EXPECT_EQ(recv(bare(CRYPTO_LEAP, 1)), XEVNT_OK);
        EXPECT_EQ(get_be32(static_cast<u_char *>(p->pending_request)), op | 20);
        std::free(p->pending_request);
        p->pending_request = nullptr;
    }
}

// Signed responses the partner got wrong: the cookie, the autokey values,
// the leap values.
TEST_F(AutokeyExchangeRecv, ValuesOfTheWrongSize) {
    known_partner();
    const struct Row {
        const char *what;
        u_int32 opcode;
        std::function<std::vector<u_char>()> value;
        int want;
    } rows[] = {
        {"cookie of another size", CRYPTO_COOK | CRYPTO_RESP,
         [&] { auto v = sealed(); v.resize(v.size() - 4); return v; }, XEVNT_CKY},
        {"cookie of 3 octets", CRYPTO_COOK | CRYPTO_RESP, [&] { return sealed(3); }, XEVNT_CKY},
        {"cookie of 5 octets", CRYPTO_COOK | CRYPTO_RESP, [&] { return sealed(5); }, XEVNT_CKY},
        {"autokey values of 9", CRYPTO_AUTO | CRYPTO_RESP,
         [] { return cat(words({0x12345678, 5}), {0}); }, XEVNT_LEN},
        {"sequence 100", CRYPTO_AUTO | CRYPTO_RESP, [] { return words({0x12345678, 100}); },
         XEVNT_LEN},
        {"sequence -1", CRYPTO_AUTO | CRYPTO_RESP, [] { return words({0x12345678, 0xffffffff}); },
         XEVNT_LEN},
        {"leap values of 11", CRYPTO_LEAP | CRYPTO_RESP,
         [] { auto v = words({37, 3692217600u, 3991593600u}); v.pop_back(); return v; }, XEVNT_LEN},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(recv(signed_by_partner(r.opcode, r.value())), r.want) << r.what;
        EXPECT_EQ(p->crypto_status & (CRYPTO_FLAG_COOK | CRYPTO_FLAG_AUTO | CRYPTO_FLAG_LEAPV), 0u)
            << r.what;
    }
    EXPECT_EQ(p->autokey_recv.ptr, nullptr);
    EXPECT_EQ(p->assoc_cookie, 0u);
}

// Unsolicited responses are taken like solicited ones; each stores what
// its opcode defines and clears the packet's Autokey test bit.
TEST_F(AutokeyExchangeRecv, ResponsesStoreTheirValues) {
    known_partner();
    p->host_cookie = 0x01010101;
    p->flash = pkt_autokey;
    // the cookie: a server's as it is, a symmetric peer's joined with ours
    ASSERT_EQ(recv(signed_by_partner(CRYPTO_COOK | CRYPTO_RESP, sealed())), XEVNT_OK);
    EXPECT_EQ(p->assoc_cookie, 0x5a5a5a5au);
    EXPECT_EQ(p->flash & pkt_autokey, 0u);
    p->crypto_status &= ~CRYPTO_FLAG_COOK;
    ASSERT_EQ(recv(signed_by_partner(CRYPTO_COOK | CRYPTO_RESP, sealed()), MODE_ACTIVE), XEVNT_OK);
    EXPECT_EQ(p->assoc_cookie, 0x5b5b5b5bu);
    // an older cookie than the last is refused
    EXPECT_EQ(recv(signed_by_partner(CRYPTO_COOK | CRYPTO_RESP, sealed(), NOW - 1)), XEVNT_TSP);
    EXPECT_NE(cryptostats_text().find(" cook ts " + std::to_string(NOW) + " fs " +
                                      std::to_string(STAMP) + "\n"),
              std::string::npos);

    // autokey values: ignored while the partner is unsynchronised
    EXPECT_EQ(recv(signed_by_partner(CRYPTO_AUTO | CRYPTO_RESP, words({0x23456789, 7}), 0)),
              XEVNT_OK);
    EXPECT_EQ(p->autokey_recv.ptr, nullptr);
    ASSERT_EQ(recv(signed_by_partner(CRYPTO_AUTO | CRYPTO_RESP, words({0x23456789, 99}))), XEVNT_OK);
    ASSERT_NE(p->autokey_recv.ptr, nullptr);
    EXPECT_EQ(tohex(p->autokey_recv.ptr, 8), "2345678900000063");  // as receive reads it
    EXPECT_EQ(ntohl(p->autokey_recv.tstamp), NOW);
    EXPECT_EQ(p->last_keyid, 0x23456789u);
    EXPECT_TRUE(p->crypto_status & CRYPTO_FLAG_AUTO);
    EXPECT_TRUE(stats_has("auto seq 99 key 23456789 ts " + std::to_string(NOW) + " fs " +
                          std::to_string(STAMP)));

    // leap values: an offset the table cannot hold is not offered
    const std::vector<u_char> leap = words({37, 3692217600u, 3991593600u});
    ASSERT_EQ(recv(signed_by_partner(CRYPTO_LEAP | CRYPTO_RESP, words({70000, 3692217600u, 3991593600u}))),
              XEVNT_OK);
    leap_signature_t sig;
    leapsec_getsig(&sig);
    EXPECT_EQ(sig.ttime, 0u);
    EXPECT_TRUE(p->crypto_status & CRYPTO_FLAG_LEAPV);
    EXPECT_TRUE(stats_has("leap TAI offset 70000 at 3692217600 expire 3991593600 fs " +
                          std::to_string(STAMP)));
    ASSERT_EQ(recv(signed_by_partner(CRYPTO_LEAP | CRYPTO_RESP, leap)), XEVNT_OK);
    leapsec_getsig(&sig);
    EXPECT_EQ(sig.taiof, 37);
    EXPECT_EQ(sig.ttime, 3692217600u);
    EXPECT_EQ(tohex(tai_leap.ptr, 12), tohex(leap.data(), 12));
    EXPECT_TRUE(crypto_flags & CRYPTO_FLAG_LEAP);
    int n;
    std::string ev;
    events_of(EVNT_TAI, &n, &ev);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ev, "37 leap 201701010000 expire 202606280000");
}

// What the mode 6 server reads of them: the stored values in their byte
// order (key id, sequence and stamp of the partner's autokey values).
TEST_F(AutokeyExchangeRecv, ModeSixReadsTheStoredValues) {
    known_partner();
    p->subject_name = estrdup("beta@grp");
    ASSERT_EQ(recv(signed_by_partner(CRYPTO_AUTO | CRYPTO_RESP, words({0x23456789, 99}))), XEVNT_OK);
    auto read = [&](u_int associd, const std::string &names) {
        sent_packets().clear();
        const std::vector<u_char> req = m6test::request(2, 1, associd, names);
        deliver(partner, ep, lfp(NOW), req.data(), static_cast<int>(req.size()));
        EXPECT_EQ(sent_packets().size(), 1u);
        return sent_packets().empty() ? std::string()
                                      : m6test::decode(sent_packets().back().data).data;
    };
    const auto peer_items = m6test::items(read(p->associd, "flags,host,initsequence,signature,ident"));
    const std::vector<std::pair<std::string, std::string>> want = {
        {"flags", "0x81701"}, {"host", "\"beta@grp\""}, {"initsequence", "99"},
        {"initkey", "0x23456789"}, {"timestamp", "202701010100"},
        {"signature", "\"md5WithRSAEncryption\""}, {"ident", "\"grp\""}};
    EXPECT_EQ(peer_items, want);
    const auto sys = m6test::items(read(0, "host,flags,digest"));
    const std::vector<std::pair<std::string, std::string>> sys_want = {
        {"flags", "0x80001"}, {"host", "\"alpha\""}, {"digest", "\"md5\""}};
    EXPECT_EQ(sys, sys_want);
}

// ASSOC: the partner's name, scheme, digest and status; a second answer
// with the same id changes nothing; names reach the statistics as
// printable text only.
TEST_F(AutokeyExchangeRecv, AssocResponses) {
    const u_int32 status = (NID_md5WithRSAEncryption << 16) | CRYPTO_FLAG_ENAB;
    std::vector<u_char> name = text("be\nta\x01x");
    name.push_back(0);
    name.push_back('z');
    ASSERT_EQ(recv(field(CRYPTO_ASSOC | CRYPTO_RESP, 77, 0, status, name)), XEVNT_OK);
    EXPECT_EQ(p->remote_assoc, 77);
    EXPECT_EQ(p->crypto_status, status | CRYPTO_FLAG_AUTO | CRYPTO_FLAG_LEAPV);
    EXPECT_EQ(std::string(p->subject_name), "be?ta?x");
    EXPECT_EQ(std::string(p->issuer_name), "be?ta?x");
    EXPECT_EQ(p->server_digest, EVP_md5());
    EXPECT_NE(p->host_cookie, 0u);
    EXPECT_EQ(stats_tail(cryptostats_text()),
              "198.51.100.1 assoc " + std::to_string(p->associd) +
                  " 77 host be?ta?x md5WithRSAEncryption\n");
    const u_int32 cookie = p->host_cookie;
    ASSERT_EQ(recv(field(CRYPTO_ASSOC | CRYPTO_RESP, 77, 0, status | CRYPTO_FLAG_IFF, text("gamma"))),
              XEVNT_OK);
    EXPECT_EQ(p->crypto_status, status | CRYPTO_FLAG_AUTO | CRYPTO_FLAG_LEAPV);
    EXPECT_EQ(std::string(p->subject_name), "be?ta?x");
    EXPECT_EQ(p->host_cookie, cookie);
}

TEST_F(AutokeyExchangeRecv, AssocDigestsAndSchemes) {
    const struct Row {
        const char *what;
        u_int32 status;
        int mode;
        size_t vallen;
        int want;
    } rows[] = {
        {"DSA-SHA1 partner", (113u << 16) | 1, MODE_SERVER, 4, XEVNT_OK},
        {"a NID without digest", (6u << 16) | 1, MODE_SERVER, 4, XEVNT_MD},
        {"symmetric, only the partner with a scheme", (8u << 16) | 0x21, MODE_ACTIVE, 4, XEVNT_KEY},
        {"server with a scheme", (8u << 16) | 0x21, MODE_SERVER, 4, XEVNT_OK},
        {"symmetric, neither", (8u << 16) | 1, MODE_PASSIVE, 4, XEVNT_OK},
        {"name of 513", (8u << 16) | 1, MODE_SERVER, 513, XEVNT_LEN},
        {"name of 512", (8u << 16) | 1, MODE_SERVER, 512, XEVNT_OK},
    };
    for (const Row &r : rows) {
        peer_clear(p, "TEST");
        EXPECT_EQ(recv(field(CRYPTO_ASSOC | CRYPTO_RESP, 77, 0, r.status,
                             std::vector<u_char>(r.vallen, 'n')),
                       r.mode),
                  r.want)
            << r.what;
        EXPECT_EQ(p->crypto_status != 0, r.want == XEVNT_OK) << r.what;
        if (r.want == XEVNT_OK) {
            EXPECT_EQ(p->server_digest, (r.status >> 16) == 113 ? EVP_sha1() : EVP_md5()) << r.what;
        }
    }
}

// An ASSOC request is answered with this association's id, and kept in
// place of an earlier request; once the trail is trusted it is an error.
TEST_F(AutokeyExchangeRecv, AssocRequests) {
    const u_int32 status = (NID_md5WithRSAEncryption << 16) | CRYPTO_FLAG_ENAB;
    // a request pending before the partner's ASSOC: its id is none yet
    ASSERT_EQ(recv(field(CRYPTO_CERT, 77, 0, 0, text("alpha"))), XEVNT_OK);
    EXPECT_EQ(recv(field(CRYPTO_ASSOC, 77, 0, status, text("beta")), MODE_ACTIVE), XEVNT_PER);
    std::free(p->pending_request);
    p->pending_request = nullptr;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(recv(field(CRYPTO_ASSOC, 77, 0, status, text("beta")), MODE_ACTIVE), XEVNT_OK);
        ASSERT_NE(p->pending_request, nullptr);
        const u_char *req = static_cast<u_char *>(p->pending_request);
        EXPECT_EQ(get_be32(req), CRYPTO_ASSOC | 28);
        EXPECT_EQ(get_be32(req + 4), p->associd);
        EXPECT_EQ(p->remote_assoc, 77);
        EXPECT_EQ(p->crypto_status, status | CRYPTO_FLAG_LEAPV);
        // the next replaces any other request pending
        std::free(p->pending_request);
        p->pending_request = emalloc_zero(24);
        put_be32(static_cast<u_char *>(p->pending_request), CRYPTO_LEAP | 24);
    }
    // pending, from another association
    EXPECT_EQ(recv(field(CRYPTO_ASSOC, 78, 0, status, text("beta")), MODE_ACTIVE), XEVNT_PER);
    p->crypto_status |= CRYPTO_FLAG_CERT;
    EXPECT_EQ(recv(field(CRYPTO_ASSOC, 77, 0, status, text("beta")), MODE_ACTIVE), XEVNT_PER);
}

// A host of the private certificate scheme needs the partner to have one:
// then no certificate, identity or sign exchange follows.
class AutokeyExchangePrivate : public Exchange {
protected:
    const char *set() const override { return "private"; }
};

TEST_F(AutokeyExchangePrivate, PartnerNeedsThePrivateBitAndSkipsThreeSteps) {
    ASSERT_TRUE(crypto_flags & CRYPTO_FLAG_PRIV);
    const u_int32 status = (NID_md5WithRSAEncryption << 16) | CRYPTO_FLAG_ENAB;
    EXPECT_EQ(recv(field(CRYPTO_ASSOC | CRYPTO_RESP, 77, 0, status, text("beta"))), XEVNT_KEY);
    EXPECT_EQ(p->crypto_status, 0u);
    ASSERT_EQ(recv(field(CRYPTO_ASSOC | CRYPTO_RESP, 77, 0, status | CRYPTO_FLAG_PRIV, text("beta"))),
              XEVNT_OK);
    EXPECT_EQ(p->crypto_status & 0x7f00u, 0x2300u | CRYPTO_FLAG_AUTO | CRYPTO_FLAG_LEAPV);
    // the requests that follow: the cookie only
    std::vector<u_int32> asked;
    for (int i = 0; i < 3; i++) {
        sent_packets().clear();
        peer_xmit(p);
        ASSERT_EQ(sent_packets().size(), 1u);
        const std::vector<u_char> &d = sent_packets()[0].data;
        if (d.size() > LEN_PKT_NOMAC + MAX_MAC_LEN) asked.push_back(first_word(d) & 0xffff0000u);
        if (i == 0) p->crypto_status |= CRYPTO_FLAG_COOK;
    }
    EXPECT_EQ(asked, std::vector<u_int32>{CRYPTO_COOK});
    // signatures are checked with this host's own key
    std::vector<u_char> f = field(CRYPTO_AUTO | CRYPTO_RESP, p->associd, NOW, STAMP,
                                  words({0x12345678, 3}), sign_pkey);
    EXPECT_EQ(crypto_verify(f.data(), nullptr, p), XEVNT_OK);
}

// ---- the identity request: parameters by the group name, no password; a
// file that cannot be used is no parameters, and the daemon goes on

class AutokeyExchangeIdent : public Exchange {};

TEST_F(AutokeyExchangeIdent, ParametersByGroupName) {
    testsupport::LogCapture log("exchange", testsupport::LogCapture::kNoStamps);
    const std::string keys = statdir + "keys/";
    std::filesystem::create_directories(keys);
    const std::string fx = fixture("exchange") + "/";
    std::filesystem::copy_file(fx + "ntpkey_iffpar_grp.4007750400", keys + "ntpkey_iffpar_grp");
    // the GQ server key exported under a password: not readable without
    std::filesystem::copy_file(fx + "ntpkey_gqkey_grp.4007750400", keys + "ntpkey_gqpar_grp");
    write_file(keys + "ntpkey_mvpar_grp", "# ntpkey_mvpar_grp.4007750400\nnot a key\n");
    set_keysdir(keys);
    const struct {
        u_int32 scheme;
        u_int32 want;
        const char *logged;  // crypto_key's line, or none
    } rows[] = {
        {CRYPTO_FLAG_IFF, CRYPTO_IFF, nullptr},
        {CRYPTO_FLAG_GQ, CRYPTO_NULL, "crypto_key: "},
        {CRYPTO_FLAG_MV, CRYPTO_NULL, "crypto_key: "},
        {0, CRYPTO_NULL, nullptr},
    };
    for (const auto &r : rows) {
        log.clear();
        p->ident_params = nullptr;
        p->crypto_status = (NID_md5WithRSAEncryption << 16) | CRYPTO_FLAG_ENAB | CRYPTO_FLAG_CERT |
                           r.scheme;
        EXPECT_EQ(crypto_ident(p), r.want) << std::hex << r.scheme;
        EXPECT_EQ(p->ident_params != nullptr, r.want != CRYPTO_NULL) << std::hex << r.scheme;
        EXPECT_EQ(log.contains("crypto_ident: no identity parameters found for group grp"),
                  r.want == CRYPTO_NULL)
            << log.dump();
        if (r.logged != nullptr) {
            EXPECT_TRUE(log.contains(r.logged)) << log.dump();
        }
    }
    // the parameters' statistics line names the association's partner
    EXPECT_TRUE(stats_has("ntpkey_iffpar_grp.4007750400 mod 512"));
    EXPECT_NE(cryptostats_text().find(" 198.51.100.1 ntpkey_iffpar_grp.4007750400 mod 512\n"),
              std::string::npos);
}

// ---- the request of each host mode, first rule that applies

class AutokeyExchangeRequests : public Exchange {};

TEST_F(AutokeyExchangeRequests, FirstMissingStepByHostMode) {
    const u_int32 base = (NID_md5WithRSAEncryption << 16) | CRYPTO_FLAG_ENAB;
    const u_int32 C = CRYPTO_FLAG_CERT, V = CRYPTO_FLAG_VRFY | CRYPTO_FLAG_PROV,
                  K = CRYPTO_FLAG_COOK, A = CRYPTO_FLAG_AUTO, S = CRYPTO_FLAG_SIGN,
                  L = CRYPTO_FLAG_LEAPV;
    const struct Row {
        int hmode;
        u_int32 progress;  // 0: no ASSOC yet
        bool synced, partner_synced, values_pending;
        u_int32 want;  // 0: no field
        associd_t to;  // 0: this association
    } rows[] = {
        {MODE_ACTIVE, 0, true, true, false, CRYPTO_ASSOC, 0},
        {MODE_ACTIVE, base, true, true, false, CRYPTO_CERT, 0},
        {MODE_ACTIVE, base | C | V, true, true, false, CRYPTO_COOK, 0},
        {MODE_ACTIVE, base | C | V, true, false, false, CRYPTO_AUTO, 0},
        {MODE_PASSIVE, base | C | V, false, true, false, CRYPTO_AUTO, 0},
        {MODE_PASSIVE, base | C | V | K | A | S, true, true, true, CRYPTO_AUTO | CRYPTO_RESP, 77},
        {MODE_PASSIVE, base | C | V | K | A, true, true, true, CRYPTO_SIGN, 0},
        {MODE_PASSIVE, base | C | V | K | A, false, true, false, 0, 0},
        {MODE_ACTIVE, base | C | V | K | A | S, true, true, false, CRYPTO_LEAP, 0},
        {MODE_ACTIVE, base | C | V | K | A | S | L, true, true, false, 0, 0},
        {MODE_CLIENT, 0, false, false, false, CRYPTO_ASSOC, 0},
        {MODE_CLIENT, base, false, false, false, CRYPTO_CERT, 0},
        {MODE_CLIENT, base | C | V, false, false, false, CRYPTO_COOK, 0},
        {MODE_CLIENT, base | C | V | K, false, false, false, CRYPTO_AUTO, 77},
        {MODE_CLIENT, base | C | V | K | A, false, false, false, 0, 0},
        {MODE_CLIENT, base | C | V | K | A, true, false, false, CRYPTO_SIGN, 0},
        {MODE_CLIENT, base | C | V | K | A | S, true, false, false, CRYPTO_LEAP, 0},
        {MODE_BROADCAST, 0, true, false, false, CRYPTO_ASSOC | CRYPTO_RESP, 0},
        {MODE_BROADCAST, 0, true, false, true, CRYPTO_AUTO | CRYPTO_RESP, 0},
    };
    std::free(p->issuer_name);
    p->issuer_name = estrdup("beta");
    for (const Row &r : rows) {
        p->hmode = static_cast<u_char>(r.hmode);
        sys_leap = r.synced ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        p->leap = r.partner_synced ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        key_expire(p);
        p->crypto_status = r.progress;
        p->remote_assoc = 77;
        p->assoc_cookie = 0;
        sent_packets().clear();
        // a key list whose values are signed or not, as the row wants
        p->key_index = 0;
        make_keylist(p, ep);
        if (r.values_pending)
            p->flags |= FLAG_ASSOC;
        else
            p->flags &= ~FLAG_ASSOC;
        p->key_index++;  // peer_xmit takes the top one
        peer_xmit(p);
        ASSERT_EQ(sent_packets().size(), 1u);
        const std::vector<u_char> &d = sent_packets()[0].data;
        const u_int32 got = d.size() > LEN_PKT_NOMAC + MAX_MAC_LEN ? first_word(d) & 0xffff0000u : 0;
        EXPECT_EQ(got, r.want) << "mode " << r.hmode << " progress 0x" << std::hex << r.progress;
        if (got != 0) {
            EXPECT_EQ(get_be32(d.data() + LEN_PKT_NOMAC + 4), r.to != 0 ? r.to : p->associd)
                << "mode " << r.hmode << " progress 0x" << std::hex << r.progress;
        }
    }
}

// ---- the server's answers without association

// The server srv of the exchange fixtures (a trusted certificate).
class AutokeyExchangeServer : public Exchange {
protected:
    const char *set() const override { return "exchange"; }
    const char *host() const override { return "srv"; }
};

TEST_F(AutokeyExchangeServer, AnswersTheFirstFieldOnly) {
    // two requests: the certificate of alpha, then a cookie
    std::vector<u_char> reply = ask(cat(field(CRYPTO_CERT, 9, 0, 0, text("srv@grp")),
                                        field(CRYPTO_COOK, 9, 0, 0, std::vector<u_char>(72, 1))));
    ASSERT_FALSE(reply.empty());
    const u_int32 w = first_word(reply);
    EXPECT_EQ(w & 0xffff0000u, CRYPTO_CERT | CRYPTO_RESP);
    const size_t len = w & 0xffff;
    EXPECT_EQ(len, 24 + pad4(ntohl(cert_host->cert.vallen)) + sign_siglen);
    EXPECT_EQ(reply.size(), LEN_PKT_NOMAC + len + 20);
    EXPECT_EQ(get_be32(reply.data() + LEN_PKT_NOMAC + 4), 9u);

    const struct Row {
        const char *what;
        std::vector<u_char> req;
        bool synced;
        u_int32 want;  // word 0 of the answer
    } rows[] = {
        {"unknown subject", field(CRYPTO_CERT, 9, 0, 0, text("nobody")), true,
         CRYPTO_CERT | CRYPTO_RESP | 8},
        {"subject while unsynchronised", field(CRYPTO_CERT, 9, 0, 0, text("srv@grp")), false,
         CRYPTO_CERT | CRYPTO_RESP | 8},
        {"AUTO of no association", bare(CRYPTO_AUTO, 4242), true,
         CRYPTO_AUTO | CRYPTO_RESP | CRYPTO_ERROR | 8},
        {"no operation", bare(CRYPTO_NULL, 9), true, CRYPTO_NULL | CRYPTO_RESP | CRYPTO_ERROR | 8},
        {"version 3", bare(0x03010000, 9), true, 0x83010000u | CRYPTO_ERROR | 8},
        {"unknown request", bare(0x020a0000, 9), true, 0x820a0000u | CRYPTO_ERROR | 8},
        {"COOK of a key that is none", field(CRYPTO_COOK, 9, 0, 0, text("not a key")), true,
         CRYPTO_COOK | CRYPTO_RESP | CRYPTO_ERROR | 8},
    };
    for (const Row &r : rows) {
        sys_leap = r.synced ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        reply = ask(r.req);
        ASSERT_EQ(reply.size(), static_cast<size_t>(LEN_PKT_NOMAC + 8 + 20)) << r.what;
        EXPECT_EQ(first_word(reply), r.want) << r.what;
    }
    EXPECT_TRUE(stats_has("c2030008 9 104 bad_or_missing_public_key"));
    // the values of an association, by its id
    sys_leap = LEAP_NOWARNING;
    ASSERT_EQ(make_keylist(p, ep), XEVNT_OK);
    ASSERT_TRUE(p->flags & FLAG_ASSOC);
    reply = ask(bare(CRYPTO_AUTO, p->associd));
    EXPECT_EQ(first_word(reply), CRYPTO_AUTO | CRYPTO_RESP | (24 + 8 + sign_siglen));
    EXPECT_EQ(tohex(reply.data() + LEN_PKT_NOMAC + 20, 8), tohex(p->autokey_sent.ptr, 8));
    EXPECT_FALSE(p->flags & FLAG_ASSOC);
}

// The cookie of a COOK answer, as an independent decoder reads it: the
// client's private key (keymint's file as it is) opens it under
// OAEP(MGF1(SHA1), SHA1) to the cookie the server computed, and the
// signature verifies with the openssl command and the server's key.
TEST_F(AutokeyExchangeServer, CookieAgainstAnIndependentDecoder) {
    const std::string keyfile = fixture("exchange") + "/ntpkey_host_cli";
    FILE *f = std::fopen(keyfile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    ossl_key_reader reader(f, "pw");
    ossl_pkey cli = reader.next();
    std::fclose(f);
    ASSERT_TRUE(cli);
    u_char *der = nullptr;
    const int derlen = i2d_PublicKey(cli.get(), &der);
    ASSERT_GT(derlen, 0);
    std::vector<u_char> pub(der, der + derlen);
    OPENSSL_free(der);

    std::vector<u_char> reply = ask(field(CRYPTO_COOK, 9, 0, 0, pub));
    ASSERT_FALSE(reply.empty());
    const u_char *fp = reply.data() + LEN_PKT_NOMAC;
    ASSERT_EQ(get_be32(fp), CRYPTO_COOK | CRYPTO_RESP | (24 + 64 + 64));
    EXPECT_EQ(get_be32(fp + 16), 64u);
    sockaddr_u client = addr("192.0.2.77");
    const keyid_t cookie = session_key(&client, &ep->sin, 0, sys_private, 0);
    char want[9];
    std::snprintf(want, sizeof(want), "%08x", cookie);
    const std::string oracle = shell(
        "/usr/bin/python3 -c '"
        "import sys\n"
        "from cryptography.hazmat.primitives import serialization, hashes\n"
        "from cryptography.hazmat.primitives.asymmetric import padding\n"
        "key = serialization.load_pem_private_key(open(sys.argv[1], \"rb\").read(), b\"pw\")\n"
        "print(key.decrypt(bytes.fromhex(sys.argv[2]), padding.OAEP("
        "mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)).hex())' " +
        keyfile + " " + tohex(fp + 20, 64) + " 2>&1");
    EXPECT_EQ(oracle, want);
    const std::vector<u_char> signed_part(fp + 8, fp + 20 + 64);
    EXPECT_EQ(get_be32(fp + 84), 64u);
    EXPECT_EQ(openssl_verify(statdir, host_pkey, "md5", signed_part, fp + 88, 64), "Verified OK");
}

// ---- what receive does with the results

class AutokeyExchangeEngine : public Exchange {
protected:
    // A server's answer to p's last request carrying fields, MACed with
    // the cookie-0 key (the association has no cookie yet).
    void answer(const std::vector<u_char> &fields, peer *q = nullptr) {
        q = q != nullptr ? q : p;
        q->org_a = lfp(NOW, 0x1000 + xmt_);
        std::vector<u_char> d = header(0, 4, MODE_SERVER, 2, 6, q->org_a, lfp(NOW), lfp(NOW, xmt_++));
        d.insert(d.end(), fields.begin(), fields.end());
        append_session_mac(&d, q->srcadr, ep->sin, 0x40000001, 0);
        Datagram dg(d, q->srcadr, ep);
        receive(dg.rb.get());
    }
    u_int32 xmt_ = 1;
};

TEST_F(AutokeyExchangeEngine, ResultsOfTheExchange) {
    ASSERT_TRUE(p->flags & FLAG_SKEY);
    // success: reachable again, and processed
    p->unreach = 5;
    answer(field(CRYPTO_ASSOC | CRYPTO_RESP, p->associd, 0, 0x80001, text("beta")));
    EXPECT_EQ(p->unreach, 0);
    EXPECT_NE(p->crypto_status, 0u);
    EXPECT_EQ(p->processed, 1u);
    // another failure: the packet goes no further
    p->unreach = 5;
    answer(field(CRYPTO_COOK | CRYPTO_RESP, p->associd, 0, STAMP, text("no time")));  // 258
    EXPECT_EQ(p->processed, 1u);
    EXPECT_EQ(p->unreach, 5);
    // a protocol error restarts the association
    answer(bare(CRYPTO_CERT | CRYPTO_RESP | CRYPTO_ERROR, p->associd));
    int n;
    std::string ev;
    events_of(PEVNT_RESTART, &n, &ev);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ev, "crypto error");
    EXPECT_EQ(p->crypto_status, 0u);
    EXPECT_EQ(p->subject_name, nullptr);
    EXPECT_TRUE(refid_is(p->refid, "CRYP"));
    EXPECT_TRUE(p->flash & pkt_crypto);
    // ... and removes a preemptible one
    sockaddr_u other = addr("198.51.100.2");
    peer *q = newpeer(&other, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_PREEMPT, MDF_UCAST, 0, 70000,
                      nullptr);
    ASSERT_NE(q, nullptr);
    const associd_t id = q->associd;
    answer(field(CRYPTO_ASSOC | CRYPTO_RESP, id, 0, 0x80001, text("gamma")), q);
    ASSERT_NE(q->crypto_status, 0u);
    answer(bare(0x820a0000, id), q);
    EXPECT_EQ(findpeerbyassoc(id), nullptr);
}

// A partner that never answers: each poll sends the request again and
// keeps nothing more (the sanitizer build's leak check sees the rest).
TEST_F(AutokeyExchangeEngine, NothingKeptPerUnansweredPoll) {
    answer(field(CRYPTO_ASSOC | CRYPTO_RESP, p->associd, 0, 0x80001, text("beta")));
    answer(field(CRYPTO_CERT, p->associd, 0, 0, text("alpha")));  // a request of its own
    ASSERT_NE(p->pending_request, nullptr);
    for (int i = 0; i < 50; i++) {
        sent_packets().clear();
        peer_xmit(p);
        ASSERT_EQ(sent_packets().size(), 1u);
        EXPECT_EQ(first_word(sent_packets()[0].data) & 0xffff0000u,
                  i == 0 ? CRYPTO_CERT | CRYPTO_RESP : CRYPTO_CERT);
        EXPECT_EQ(p->pending_request, nullptr);
    }
    EXPECT_EQ(std::string(p->issuer_name), "beta");
    peer_clear(p, "TEST");
    EXPECT_EQ(p->issuer_name, nullptr);
}

}  // namespace
