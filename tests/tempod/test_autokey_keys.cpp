// Autokey session keys and key lists: the digest against Python's hashlib,
// installed lifetimes, the key list's chain and lifetimes, and the engine
// paths that use them (server replies under the cookie key, the broadcast
// rule, the chain walk, transmit from the top of the list, the release of
// an association's Autokey block).
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "autokey_harness.h"

namespace {

using namespace assoctest;
using namespace autokeytest;
using testsupport::shell;

using testsupport::tohex;

// The plain host fixture is enough here, because these tests call session_key and the key table
// directly, with no association.
class AutokeySessionKey : public Host {};

// Each row is checked three ways: the recorded digest (where given) against hashlib, the id that
// session_key returns, and the secret it installs. The input is source address, destination
// address, key id and private value in network order, so 70000 appears as 00011170 after the two
// addresses.
TEST_F(AutokeySessionKey, DigestInputsMatchHashlib) {
    const struct {
        const char *src, *dst;
        keyid_t keyid;
        keyid_t priv;
        const char *input;     // the digest input Autokey defines, hex
        const char *digest;    // MD5 of it (hashlib)
        keyid_t next;
    } rows[] = {
        {"192.0.2.1", "192.0.2.2", 70000, 0x01020304, "c0000201c00002020001117001020304",
         "e166104dc8ca1b9efe6ebd02c18926a7", 0xe166104d},
        {"192.0.2.2", "192.0.2.1", 0, 0x01020304, "c0000202c00002010000000001020304", nullptr,
         0x3708785e},
        {"2001:db8::1", "2001:db8::2", 70000, 0x01020304,
         "20010db8000000000000000000000001" "20010db8000000000000000000000002" "0001117001020304",
         "efd7478b03f2f242857aa9ab42d74f01", 0xefd7478b},
    };
    for (const auto &r : rows) {
        sockaddr_u s = addr(r.src), d = addr(r.dst);
        // The oracle hashes the hex written in the row, not anything built by session_key, so a
        // wrong field order or byte order in the code cannot cancel itself out.
        const std::string oracle = shell(
            "/usr/bin/python3 -c 'import hashlib,sys; "
            "print(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest())' " +
            std::string(r.input));
        if (r.digest != nullptr) {
            EXPECT_EQ(oracle, r.digest) << r.src;
        }
        // The returned id is the first four octets of the digest read big-endian: e166104d...
        // gives 0xe166104d. Lifetime 0 asks for this value without putting a key into the table.
        EXPECT_EQ(session_key(&s, &d, r.keyid, r.priv, 0), r.next) << r.src;
        EXPECT_EQ(std::stoul(oracle.substr(0, 8), nullptr, 16), r.next) << r.src;
        // Key id 0 is the form used to derive a cookie (see ServerAnswersUnderTheCookieKey), so
        // that row has its returned value checked and no installed key.
        if (r.keyid == 0) continue;
        // Both rows that install a key use id 70000, so the table is emptied first; otherwise the
        // lookup could find the key of an earlier row.
        keys_reset();
        session_key(&s, &d, r.keyid, r.priv, 100);
        symkey *sk = find_symkey(r.keyid);
        ASSERT_NE(sk, nullptr) << r.src;
        EXPECT_EQ(tohex(sk->secret, sk->secret_len), oracle) << r.src;
        EXPECT_EQ(sk->digest_type, NID_md5);
    }
}

// Without a destination there is nothing to derive: the result is 0 and no key is installed, even
// though the lifetime of 100 asks for one.
TEST_F(AutokeySessionKey, NoDestinationAndOtherFamilies) {
    sockaddr_u s = addr("192.0.2.1");
    EXPECT_EQ(session_key(&s, nullptr, 70000, 1, 100), 0u);
    EXPECT_FALSE(auth_havekey(70000));
    // another family digests an empty input: MD5("") = d41d8cd9...
    sockaddr_u none;
    ZERO_SOCK(&none);
    EXPECT_EQ(session_key(&none, &s, 70000, 1, 0), 0xd41d8cd9u);
}

TEST_F(AutokeySessionKey, LifetimesAndBothSidesOfAMac) {
    sockaddr_u a = addr("192.0.2.1"), b = addr("192.0.2.2");
    // A fixed clock makes the stored lifetime predictable: it is an absolute time, so 300 s asked
    // for at 5000 is stored as 5300.
    current_time = 5000;
    session_key(&a, &b, 70000, 0xabcdef, 0);
    EXPECT_FALSE(auth_havekey(70000));  // lifetime 0 installs nothing
    session_key(&a, &b, 70000, 0xabcdef, 300);
    symkey *sk = find_symkey(70000);
    ASSERT_NE(sk, nullptr);
    EXPECT_TRUE(authistrusted(70000));
    EXPECT_EQ(sk->lifetime, 5300u);

    // one side MACs, the other installs from the same four values
    std::vector<u_char> pkt = header(0, 4, 3);
    // authencrypt writes the MAC behind the header in the same buffer, so the room must exist
    // before the call. The MAC is 20 octets, a 4-octet key id and the 16-octet MD5 digest.
    pkt.resize(LEN_PKT_NOMAC + MAX_MAC_LEN);
    size_t maclen = authencrypt(70000, pkt.data(), LEN_PKT_NOMAC);
    ASSERT_EQ(maclen, 20u);
    // Trust time 0 drops the session key from the table. The check below then depends on the key
    // that the second side derives for itself, not on one left over from the sending side.
    authtrust(70000, 0);
    EXPECT_FALSE(auth_havekey(70000));
    session_key(&a, &b, 70000, 0xabcdef, 2);
    EXPECT_TRUE(authdecrypt(70000, pkt.data(), LEN_PKT_NOMAC, maclen));
    session_key(&a, &b, 70000, 0xabcdee, 2);  // another cookie: another key
    EXPECT_FALSE(authdecrypt(70000, pkt.data(), LEN_PKT_NOMAC, maclen));
    authtrust(70000, 0);
    EXPECT_FALSE(auth_havekey(70000));
}

// --- key lists

std::deque<long> draws;
// Queued draws come out first and in order; once the queue is empty the real generator takes over,
// so a test need queue just the values it cares about.
long fake_random() {
    if (draws.empty()) return ntp_random();
    long v = draws.front();
    draws.pop_front();
    return v;
}

// Gives each test a client association on a local interface, with poll exponent 6 on both sides
// and a nonzero cookie, so that lists made with the cookie differ from lists made with cookie 0.
class AutokeyKeylist : public Host {
protected:
    local_interface *ep = nullptr;
    peer *p = nullptr;
    void SetUp() override {
        Host::SetUp();
        ep = make_iface("192.0.2.10");
        // newpeer refuses a key id above NTP_MAXKEY while Autokey is off, so the flag has to be
        // set before the association with id 70000 is made.
        crypto_flags = CRYPTO_FLAG_ENAB;
        sockaddr_u srv = addr("198.51.100.1");
        p = newpeer(&srv, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_CONFIG, MDF_UCAST, 0, 70000,
                    nullptr);
        ASSERT_NE(p, nullptr);
        p->ppoll = 6;
        p->hpoll = 6;
        p->assoc_cookie = 0x5eed;
        draws.clear();
    }
    void TearDown() override {
        // The random source and sys_automax are process-wide, so they are put back before the next
        // test runs.
        set_keylist_random(nullptr);
        sys_automax = 12;
        Host::TearDown();
    }
    // Computes one step of the chain, with the local address as source and the peer as
    // destination. Lifetime 0 matters: an installed id would itself end a list that reaches it.
    keyid_t next_of(keyid_t id, keyid_t cookie) {
        return session_key(&ep->sin, &p->srcadr, id, cookie, 0);
    }
};

// The expected span is the smaller of 2^automax seconds and 100 polls, and the first key lives one
// poll longer. With automax 12 and poll 6 that is 4096 + 64 = 4160 s and 65 ids. With automax 13,
// 100 polls of 64 s are shorter than 8192 s, giving 6400 + 64 and the cap of 100 ids. Poll 3 gives
// 800 + 8 = 808.
TEST_F(AutokeyKeylist, LengthsAndLifetimes) {
    const struct {
        int automax, ppoll, hpoll;
        int ids;
        u_long first_life;
    } rows[] = {
        {12, 6, 6, 65, 4160},
        {13, 6, 6, 100, 6400 + 64},
        {12, 8, 6, 65, 4160},   // the smaller exponent counts
        {12, 3, 3, 100, 808},   // 100 polls are shorter than 2^12 s
    };
    for (const auto &r : rows) {
        // The previous row's list and its keys must go first, since an id found in the table would
        // cut the new list short.
        key_expire(p);
        keys_reset();
        sys_automax = static_cast<u_char>(r.automax);
        p->ppoll = static_cast<u_char>(r.ppoll);
        p->hpoll = static_cast<u_char>(r.hpoll);
        ASSERT_EQ(make_keylist(p, ep), XEVNT_OK);
        const u_long mpoll = 1UL << (r.ppoll < r.hpoll ? r.ppoll : r.hpoll);
        EXPECT_EQ(p->key_index, r.ids - 1) << r.automax;
        for (int i = 0; i <= p->key_index; i++) {
            keyid_t id = p->key_list[i];
            EXPECT_GT(id, static_cast<keyid_t>(NTP_MAXKEY));
            symkey *sk = find_symkey(id);
            ASSERT_NE(sk, nullptr) << i;
            // The list is used from its last index down, so key 0 is needed longest and every
            // later index lives one poll less. In the first row index 64 is left with 4160 - 64 *
            // 64 = 64 s.
            EXPECT_EQ(sk->lifetime, current_time + r.first_life - i * mpoll) << r.automax << " " << i;
            if (i > 0) {
                EXPECT_EQ(next_of(p->key_list[i - 1], p->assoc_cookie), id) << i;
            }
        }
        // the autokey values: the id after the last, and the last index
        ASSERT_NE(p->autokey_sent.ptr, nullptr);
        EXPECT_EQ(ntohl(p->autokey_sent.vallen), 8u);
        // The value is two 32-bit words in network order. A receiver that hashes the first key id
        // it hears gets the first word, and the second word tells it how many ids remain below.
        EXPECT_EQ(get_be32(p->autokey_sent.ptr), next_of(p->key_list[p->key_index], p->assoc_cookie));
        EXPECT_EQ(static_cast<int>(get_be32(p->autokey_sent.ptr + 4)), p->key_index);
        EXPECT_EQ(ntohl(p->autokey_sent.tstamp), STAMP + 3600);
    }
}

TEST_F(AutokeyKeylist, SignedValuesOnlyWhenSynchronised) {
    crypto_flags = 0;  // (set for newpeer) a real set-up instead
    ASSERT_TRUE(setup("plain"));
    crypto_update();
    ASSERT_EQ(make_keylist(p, ep), XEVNT_OK);
    EXPECT_EQ(p->autokey_sent.siglen, sign_siglen);
    EXPECT_EQ(p->autokey_sent.fstamp, hostval.tstamp);
    EXPECT_TRUE(p->flags & FLAG_ASSOC);

    key_expire(p);
    // The same call on an unsynchronised host still has to yield a usable key, so it makes a list
    // of a single id, but with no timestamp and no signature, and the flag set by the signed list
    // is cleared.
    sys_leap = LEAP_NOTINSYNC;
    ASSERT_EQ(make_keylist(p, ep), XEVNT_OK);
    EXPECT_EQ(p->key_index, 0);  // one id
    EXPECT_EQ(p->autokey_sent.tstamp, 0u);
    EXPECT_EQ(p->autokey_sent.siglen, 0u);
    EXPECT_FALSE(p->flags & FLAG_ASSOC);
}

// The association keeps its cookie 0x5eed while the mode changes, so the second check shows that
// the cookie is ignored and does not merely happen to be zero.
TEST_F(AutokeyKeylist, BroadcastKeysWithCookieZero) {
    p->hmode = MODE_BROADCAST;
    ASSERT_EQ(make_keylist(p, ep), XEVNT_OK);
    EXPECT_EQ(p->key_list[1], next_of(p->key_list[0], 0));
    EXPECT_NE(p->key_list[1], next_of(p->key_list[0], p->assoc_cookie));
}

TEST_F(AutokeyKeylist, FirstIdDrawsAgainAndNextIdInTableEndsTheList) {
    set_keylist_random(fake_random);
    authtrust(0x40000000, 100);  // present, trusted: not a first id
    MD5auth_setkey(0x40000000, NID_md5, reinterpret_cast<const u_char *>("k"), 1);
    // 65535 is refused because it is not above NTP_MAXKEY, 0x40000000 because it is already in the
    // table, and 0x40000001 is taken. The empty queue afterwards shows that both refusals led to
    // another draw.
    draws = {65535, 0x40000000, 0x40000001};
    ASSERT_EQ(make_keylist(p, ep), XEVNT_OK);
    EXPECT_EQ(p->key_list[0], 0x40000001u);
    EXPECT_TRUE(draws.empty());

    // a next id already in the table (any entry) ends the list
    key_expire(p);
    const keyid_t first = 0x40000002;
    // The successor of the coming first id is computed in advance and planted in the table, so the
    // list has to stop after one id, at index 0.
    MD5auth_setkey(next_of(first, p->assoc_cookie), NID_md5, reinterpret_cast<const u_char *>("x"),
                   1);
    draws = {static_cast<long>(first)};
    ASSERT_EQ(make_keylist(p, ep), XEVNT_OK);
    EXPECT_EQ(p->key_index, 0);
    EXPECT_EQ(p->key_list[0], first);
}

TEST_F(AutokeyKeylist, NoInterfaceAndTransmitFromTheTop) {
    // With no interface there is no source address to hash, so the call reports an error and
    // leaves the association without a list.
    EXPECT_EQ(make_keylist(p, nullptr), XEVNT_PER);
    EXPECT_EQ(p->key_list, nullptr);

    p->crypto_status = 0x7f00;  // the exchange done: no extension fields
    // No list exists at this point, so the transmit makes one itself before it sends.
    peer_xmit(p);
    ASSERT_EQ(sent_packets().size(), 1u);
    ASSERT_NE(p->key_list, nullptr);
    // The index still names the key just used; it moves down at the start of the next transmit,
    // which is why the second packet goes out under key 63.
    EXPECT_EQ(p->key_index, 64);
    const std::vector<u_char> &d = sent_packets()[0].data;
    ASSERT_EQ(d.size(), static_cast<size_t>(LEN_PKT_NOMAC + 20));
    EXPECT_EQ(get_be32(d.data() + LEN_PKT_NOMAC), p->key_list[64]);
    EXPECT_FALSE(authistrusted(p->key_list[64]));  // used once, then untrusted
    peer_xmit(p);
    EXPECT_EQ(get_be32(sent_packets()[1].data.data() + LEN_PKT_NOMAC), p->key_list[63]);
    EXPECT_EQ(p->keyid, p->key_list[63]);
}

// --- the engine's paths

class AutokeyEngine : public Host {
protected:
    local_interface *ep = nullptr;
    sockaddr_u cli;
    void SetUp() override {
        Host::SetUp();
        ep = make_iface("192.0.2.10");
        cli = addr("198.51.100.1");
        crypto_flags = CRYPTO_FLAG_ENAB;
    }
    // A packet MACed with the session key of the four values.
    std::vector<u_char> macd(std::vector<u_char> pkt, sockaddr_u *s, sockaddr_u *d, keyid_t id,
                             keyid_t cookie) {
        append_session_mac(&pkt, *s, *d, id, cookie);
        return pkt;
    }
};

TEST_F(AutokeyEngine, ServerAnswersUnderTheCookieKey) {
    // The client's cookie is the session key of client, server, key id 0 and the server's private
    // value. The server can compute it again from the request's addresses, so it needs no
    // association, and peer state plays no part in this test.
    const keyid_t cookie = session_key(&cli, &ep->sin, 0, sys_private, 0);
    std::vector<u_char> req = macd(header(0, 4, MODE_CLIENT), &cli, &ep->sin, 70000, cookie);
    deliver(cli, ep, lfp(STAMP + 3600), req.data(), static_cast<int>(req.size()));
    ASSERT_EQ(sent_packets().size(), 1u);
    const std::vector<u_char> &r = sent_packets()[0].data;
    ASSERT_EQ(r.size(), static_cast<size_t>(LEN_PKT_NOMAC + 20));
    EXPECT_EQ(get_be32(r.data() + LEN_PKT_NOMAC), 70000u);
    EXPECT_EQ(trusted_session_keys(), 0);
    // The reply keeps the request's key id but travels the other way, so its key is derived with
    // source and destination swapped.
    session_key(&ep->sin, &cli, 70000, cookie, 2);
    EXPECT_TRUE(authdecrypt(70000, r.data(), LEN_PKT_NOMAC, 20));
    // Installing under the same id replaces the key, so this failure shows that the MAC depends on
    // the cookie.
    session_key(&ep->sin, &cli, 70000, 0, 2);  // not the cookie-0 key
    EXPECT_FALSE(authdecrypt(70000, r.data(), LEN_PKT_NOMAC, 20));
}

TEST_F(AutokeyEngine, BroadcastOnTheWildcardIsDropped) {
    local_interface *wild = make_iface("0.0.0.0", INT_UP | INT_WILDCARD);
    // The MAC is made with the wildcard's own address, so the drop below comes from the rule about
    // the interface and not from a digest that does not match.
    std::vector<u_char> b = macd(header(0, 4, MODE_BROADCAST), &cli, &wild->sin, 70000, 0);
    u_long restricted = sys_restricted;
    deliver(cli, wild, lfp(STAMP + 3600), b.data(), static_cast<int>(b.size()));
    EXPECT_EQ(sys_restricted, restricted + 1);
    EXPECT_EQ(trusted_session_keys(), 0);
    EXPECT_EQ(peer_list, nullptr);
}

// Autokey can be requested by a key id above NTP_MAXKEY or by FLAG_SKEY with id 0, and both are
// refused while it is off. Once it is on, the id alone is enough and newpeer sets the flag itself.
TEST_F(AutokeyEngine, NewpeerRefusesAutokeyOnlyWithoutIt) {
    testsupport::LogCapture log("autokey", testsupport::LogCapture::kNoStamps);
    crypto_flags = 0;
    EXPECT_EQ(newpeer(&cli, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_CONFIG, MDF_UCAST, 0, 70000,
                      nullptr),
              nullptr);
    EXPECT_EQ(newpeer(&cli, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_CONFIG | FLAG_SKEY, MDF_UCAST,
                      0, 0, nullptr),
              nullptr);
    EXPECT_TRUE(log.contains("Autokey not configured"));
    crypto_flags = CRYPTO_FLAG_ENAB;
    peer *p = newpeer(&cli, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_CONFIG, MDF_UCAST, 0, 70000,
                      nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->flags & FLAG_SKEY);
}

// The client's side of a server's key list: the ids arrive from the top
// down, each checked against the one before; a gap of one id is walked.
TEST_F(AutokeyEngine, ChainWalkTakesTheListsIds) {
    const keyid_t cookie = 0x0badcafe;
    keyid_t ids[5];
    ids[0] = 0x12345678;
    // Each id is the hash of the one below it. The list proper is ids[0] to ids[3]; ids[4] is the
    // value that the sender announces along with index 3.
    for (int i = 1; i < 5; i++) ids[i] = session_key(&cli, &ep->sin, ids[i - 1], cookie, 0);
    peer *p = newpeer(&cli, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_CONFIG, MDF_UCAST, 0, 70000,
                      nullptr);
    ASSERT_NE(p, nullptr);
    p->assoc_cookie = cookie;
    // the server's values: the id after its last (index 3) and that index
    p->autokey_recv.ptr = static_cast<u_char *>(emalloc(8));
    put_be32(p->autokey_recv.ptr, ids[4]);
    put_be32(p->autokey_recv.ptr + 4, 3);
    p->autokey_recv.vallen = htonl(8);
    p->crypto_status = CRYPTO_FLAG_AUTO;

    int auth_events = 0;
    // An accepted id lowers the sequence by the number of hashes needed to reach the last known
    // id. ids[3] takes one, 3 to 2, and ids[2] takes it to 1. ids[0] takes two, through ids[1] to
    // ids[2], so it ends at -1. A failed walk leaves both the sequence and the last id as they
    // were.
    const struct {
        keyid_t id;
        bool passes;
        int seq_after;
        keyid_t last_after;
    } steps[] = {
        {ids[3], true, 2, ids[3]},      // the top: its next id is the stored one
        {ids[2], true, 1, ids[2]},
        {ids[0], true, -1, ids[0]},     // ids[1] skipped: one more hash
        {0x7654321, false, -1, ids[0]}, // not of the chain: the walk fails
    };
    // Every reply gets a fresh transmit timestamp and echoes the origin stored in the association,
    // so it is neither dropped as a duplicate nor as an answer to another request before the key
    // check.
    u_int32 xmt = 0xe0000000u;
    for (const auto &s : steps) {
        p->org_a = lfp(0xd0000000u, xmt);
        std::vector<u_char> pkt =
            macd(header(0, 4, MODE_SERVER, 2, 6, p->org_a, lfp(STAMP), lfp(xmt++)), &cli, &ep->sin,
                 s.id, cookie);
        deliver(cli, ep, lfp(STAMP + 3600), pkt.data(), static_cast<int>(pkt.size()));
        // The cast is needed because the sequence can fall to -1, which the 32-bit read returns as
        // a large unsigned number.
        EXPECT_EQ(static_cast<int32>(get_be32(p->autokey_recv.ptr + 4)), s.seq_after) << s.id;
        EXPECT_EQ(p->last_keyid, s.last_after) << s.id;
        int n;
        std::string text;
        events_of(PEVNT_AUTH, &n, &text);
        // The event count is cumulative, so it is compared with the count after the previous step:
        // unchanged for an accepted id, one more for the refused one.
        EXPECT_EQ(n, auth_events + (s.passes ? 0 : 1)) << s.id;
        if (!s.passes) {
            EXPECT_EQ(text, "keylist");
        }
        auth_events = n;
        EXPECT_EQ((p->crypto_status & CRYPTO_FLAG_AUTO) != 0, s.passes) << s.id;
    }
    EXPECT_EQ(trusted_session_keys(), 0);
}

// Server keys freed: the library keeps references the leak checker
// follows, so each key counts its own end.
int server_keys_freed = 0;
// OpenSSL calls this when the last reference to a key goes, so a release that drops one reference
// but leaves another is not counted.
void count_free(void *, void *, CRYPTO_EX_DATA *, int, long, void *) { server_keys_freed++; }

// Everything an association's Autokey block owns goes with a reset and
// with a removal (the sanitizer build reports what leaks).
TEST_F(AutokeyEngine, ResetAndRemovalReleaseTheBlock) {
    crypto_flags = 0;  // a real set-up instead
    ASSERT_TRUE(setup("plain"));
    ASSERT_NE(cert_host, nullptr);
    // The index is static so that the callback is registered once per process; a second
    // registration in a repeated run would count every key twice.
    static const int ex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_EVP_PKEY, 0, nullptr, nullptr,
                                                  nullptr, count_free);
    server_keys_freed = 0;
    // Fills the block's pointers by hand, without running an exchange. An ASSERT inside leaves
    // just this lambda, not the test.
    auto fill = [&](peer *p) {
        ASSERT_EQ(make_keylist(p, ep), XEVNT_OK);
        // Both associations point at the one certificate that cert_host also holds, so a release
        // has to clear this pointer without destroying the certificate.
        p->trail_cert = cert_host;
        // d2i_PublicKey advances the pointer it is given, so a local copy is passed and pubkey.ptr
        // keeps its start for the second association.
        const u_char *der = pubkey.ptr;  // as a partner's key arrives
        p->server_pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &der, ntohl(pubkey.vallen));
        ASSERT_NE(p->server_pkey, nullptr);
        EVP_PKEY_set_ex_data(p->server_pkey, ex, p);
        p->ident_group = BN_new();
        BN_set_word(p->ident_group, 7);
        p->ident_challenge = BN_new();
        p->subject_name = estrdup("beta");
        p->issuer_name = estrdup("beta");
        p->pending_request = emalloc_zero(24);
        p->cookie_value.ptr = static_cast<u_char *>(emalloc(4));
    };
    sockaddr_u other = addr("198.51.100.2");
    peer *a = newpeer(&cli, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_CONFIG, MDF_UCAST, 0, 70000,
                      nullptr);
    // FLAG_PREEMPT in place of FLAG_CONFIG is what lets a failed MAC remove this association
    // later, while the configured one is reset explicitly.
    peer *b = newpeer(&other, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_PREEMPT, MDF_UCAST, 0, 70000,
                      nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    fill(a);
    fill(b);
    EXPECT_GT(trusted_session_keys(), 0);

    // A reset empties the block but keeps the association, which is still on peer_list at the end.
    peer_clear(a, "TEST");
    EXPECT_EQ(a->key_list, nullptr);
    EXPECT_EQ(a->server_pkey, nullptr);
    EXPECT_EQ(a->trail_cert, nullptr);

    // b: a reply with a MAC that fails removes the preemptible association
    b->org_a = lfp(0xd0000000u, 1);
    // The reply's origin matches b's, so it gets as far as the MAC, which was made with cookie
    // 0x1111, a value not given to b.
    std::vector<u_char> bad = macd(header(0, 4, MODE_SERVER, 2, 6, b->org_a, lfp(STAMP),
                                          lfp(0xe0000000u, 5)),
                                   &other, &ep->sin, 70000, 0x1111);
    // The id is copied first because the packet frees b, after which the pointer must not be read.
    const associd_t b_id = b->associd;
    deliver(other, ep, lfp(STAMP + 3600), bad.data(), static_cast<int>(bad.size()));
    EXPECT_EQ(findpeerbyassoc(b_id), nullptr);
    EXPECT_EQ(peer_list, a);
    EXPECT_EQ(trusted_session_keys(), 0);
    // One key from the reset of a and one from the removal of b.
    EXPECT_EQ(server_keys_freed, 2);
}

}  // namespace
